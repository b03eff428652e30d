// The Addresses tab: every address of the wallet with its type, label,
// balance and number of transactions, filtered by type and by usage.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QString>

#include "gui/interfaces/addresses.h"
#include "gui/qt/my_tree_view.h"

class QComboBox;

namespace vantorel::qt {

class VantorelWindow;

class AddressList : public MyTreeView {
  Q_OBJECT

 public:
  enum Columns { TYPE = 0, ADDRESS = 1, LABEL = 2, COIN_BALANCE = 3, FIAT_BALANCE = 4, NUM_TXS = 5 };
  enum class AddressTypeFilter { ALL = 0, RECEIVING = 1, CHANGE = 2 };
  enum class AddressUsageStateFilter { ALL = 0, UNUSED = 1, FUNDED = 2, USED_AND_EMPTY = 3 };
  static constexpr int ROLE_SORT_ORDER = Qt::UserRole + 1000;

  explicit AddressList(VantorelWindow* window);

  void update() override;
  void refresh_headers();
  void toggle_change(int index);
  void toggle_used(int index);
  void save_toolbar_state(bool state, SimpleConfig* config) override;
  void place_text_on_clipboard(const QString& text, const QString& title = QString()) override;

  AddressTypeFilter show_change() const { return show_change_; }
  AddressUsageStateFilter show_used() const { return show_used_; }
  QComboBox* change_button() const { return change_button_; }
  QComboBox* used_button() const { return used_button_; }
  MySortModel* proxy() const { return proxy_; }
  QStandardItemModel* std_model() const { return std_model_; }
  // How many times the rows were rebuilt (deferred updates do not count).
  std::size_t rebuilds() const { return rebuilds_; }

 protected:
  std::vector<QWidget*> get_toolbar_buttons() override;
  void on_hide_toolbar() override;
  std::vector<int> columns() const override;

 private:
  void create_menu(const QPoint& position);
  std::map<int, QString> headers() const;
  // Brings the shown rows up to date without rebuilding them when the
  // addresses, their order and their colours are those shown; false when
  // a rebuild is needed.
  bool update_in_place(const interfaces::AddressSnapshot& snapshot,
                       const std::vector<const interfaces::AddressRow*>& rows);

  VantorelWindow* window_;
  std::shared_ptr<const ListItemModel::ColumnStyle> style_;
  QStandardItemModel* std_model_ = nullptr;
  MySortModel* proxy_ = nullptr;
  QComboBox* change_button_ = nullptr;
  QComboBox* used_button_ = nullptr;
  AddressTypeFilter show_change_ = AddressTypeFilter::ALL;
  AddressUsageStateFilter show_used_ = AddressUsageStateFilter::ALL;
  bool fiat_on_ = false;
  QString fiat_currency_;
  std::size_t rebuilds_ = 0;
  // The rows shown and the unit (decimal point, zeros) they were built in.
  std::vector<interfaces::AddressRow> shown_rows_;
  std::pair<int, int> shown_units_{-1, -1};
};

}  // namespace vantorel::qt
