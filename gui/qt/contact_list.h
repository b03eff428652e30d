// The Contacts tab: the wallet's contact book, names editable in place for
// address contacts.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "gui/qt/my_tree_view.h"

namespace vantorel::qt {

class VantorelWindow;

class ContactList : public MyTreeView {
  Q_OBJECT

 public:
  // The values are the model's column positions, so update() must build its rows in this order.
  enum Columns { NAME = 0, ADDRESS = 1 };

  explicit ContactList(VantorelWindow* window);

  void update() override;
  void on_edited(const QModelIndex& idx, const QVariant& user_role, const QString& text) override;

  QStandardItemModel* std_model() const { return std_model_; }
  std::size_t rebuilds() const { return rebuilds_; }

 protected:
  std::vector<int> columns() const override { return {NAME, ADDRESS}; }

 private:
  void create_menu(const QPoint& position);

  VantorelWindow* window_;
  // A child object of this view, which deletes it.
  QStandardItemModel* std_model_ = nullptr;
  // Counts completed passes into the rebuild; a deferred update() returns before raising it.
  std::size_t rebuilds_ = 0;
};

}  // namespace vantorel::qt
