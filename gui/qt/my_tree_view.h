// The base of every list view: filtering, in-place label editing, deferred
// updates, a filter bar and copy menus; and its sort proxy.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QModelIndex>
#include <QPersistentModelIndex>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>
#include <QString>
#include <QStyledItemDelegate>
#include <QTreeView>
#include <QVariant>

class QHBoxLayout;
class QMenu;
class QPushButton;

namespace vantorel {
class SimpleConfig;
}

namespace vantorel::qt {

// What a list view needs of its window (the wallet window implements it).
class TreeViewOwner {
 public:
  virtual ~TreeViewOwner() = default;
  // The wallet label of `key` set to `text`.
  virtual void set_label(const std::string& key, const std::string& text) = 0;
  // After a label edit: the history refreshed, the coin list and the pay-to
  // completions updated.
  virtual void after_label_edited() = 0;
  virtual SimpleConfig* config() = 0;
  virtual void do_copy(const QString& text, const QString& title) = 0;
};

class MyTreeView;

class VantorelItemDelegate : public QStyledItemDelegate {
  Q_OBJECT

 public:
  explicit VantorelItemDelegate(MyTreeView* tv);
  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 private:
  friend class MyTreeView;
  void on_closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint);
  void on_commitData(QWidget* editor);

  MyTreeView* tv_;
  mutable std::optional<QPersistentModelIndex> opened_;
};

class MyTreeView : public QTreeView {
  Q_OBJECT

 public:
  static constexpr int ROLE_CLIPBOARD_DATA = Qt::UserRole + 100;
  using CreateMenu = std::function<void(const QPoint&)>;

  MyTreeView(TreeViewOwner* window, CreateMenu create_menu, std::optional<int> stretch_column = std::nullopt,
             std::optional<std::vector<int>> editable_columns = std::nullopt, QWidget* parent = nullptr);

  void set_editability(const QList<QStandardItem*>& items) const;
  QModelIndexList selected_in_column(int column) const;
  QVariant current_item_user_role(int column) const;
  QStandardItem* item_from_index(const QModelIndex& idx) const;
  QStandardItemModel* original_model() const;
  void set_current_idx(const std::optional<QPersistentModelIndex>& idx);
  // Shows `fresh` through `proxy` in place of `current`, which is deleted.
  // A list fills its new rows into a model that nothing watches yet, so
  // that the proxy and the view take them in one reset rather than one
  // signal (and one re-layout) per row.
  static void replace_source_model(QSortFilterProxyModel& proxy, QStandardItemModel*& current,
                                   QStandardItemModel* fresh);
  // After replace_source_model: dynamic sorting back on, and the rows
  // sorted by `column` (-1: the model's order), once.
  void sort_rows(QSortFilterProxyModel& proxy, int column, Qt::SortOrder order);
  // The header titles in column order, as update_headers sets them; a
  // list gives them to its new model before showing it, and then sets
  // the columns' resize modes with set_header_modes.
  static QStringList header_titles(const std::map<int, QString>& headers);
  void set_header_modes(int columns);
  void update_headers(const std::vector<QString>& headers);
  void update_headers(const std::map<int, QString>& headers);
  void on_activated(const QModelIndex& idx);
  using QTreeView::edit;
  bool edit(const QModelIndex& idx, EditTrigger trigger, QEvent* event) override;
  virtual void on_edited(const QModelIndex& idx, const QVariant& user_role, const QString& text);
  virtual std::optional<bool> should_hide(int row) const;
  virtual std::pair<QString, QVariant> get_text_and_userrole_from_coordinate(int row, int column) const;
  void hide_row(int row);
  // A given text becomes the filter (lower-cased); then every row is
  // re-examined.
  void filter(const std::optional<QString>& text = std::nullopt);
  void hide_rows();
  QHBoxLayout* create_toolbar(SimpleConfig* config = nullptr);
  virtual void save_toolbar_state(bool state, SimpleConfig* config);
  void show_toolbar(bool state, SimpleConfig* config = nullptr);
  void toggle_toolbar(SimpleConfig* config = nullptr);
  virtual void add_copy_menu(QMenu* menu, const QModelIndex& idx);
  virtual void place_text_on_clipboard(const QString& text, const QString& title = QString());
  // Defers the update (unless forced) while hidden or while an editor is
  // open; returns whether it did.
  bool maybe_defer_update();

  // Rebuilds the rows; lists that defer ask maybe_defer_update first.
  using QTreeView::update;
  virtual void update() {}

  TreeViewOwner* parent_window() const { return window_; }
  const QString& current_filter() const { return current_filter_; }
  bool is_editor_open() const { return is_editor_open_; }
  bool update_pending() const { return pending_update_; }
  bool toolbar_shown() const { return toolbar_shown_; }
  const std::set<int>& editable_columns() const { return editable_columns_; }
  std::optional<int> stretch_column() const { return stretch_column_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;
  virtual std::vector<QWidget*> get_toolbar_buttons() { return {}; }
  virtual void on_hide_toolbar() {}
  // The columns of the copy menu, in display order (all model columns by
  // default).
  virtual std::vector<int> columns() const;

  // The columns the filter searches.
  std::vector<int> filter_columns;

 private:
  friend class VantorelItemDelegate;
  void run_pending_update();

  TreeViewOwner* window_;
  SimpleConfig* config_ = nullptr;
  CreateMenu create_menu_;
  std::optional<int> stretch_column_;
  std::set<int> editable_columns_;
  QString current_filter_;
  bool is_editor_open_ = false;
  bool toolbar_shown_ = false;
  std::vector<QWidget*> toolbar_buttons_;
  bool pending_update_ = false;
  bool forced_update_ = false;
};

// The model of a large list: what is the same for every cell of a column
// (its font, its alignment, whether it can be edited) is kept once for
// the column rather than on each item, so that a rebuild sets only what
// differs from row to row.  A value an item sets itself wins.
class ListItemModel : public QStandardItemModel {
  Q_OBJECT

 public:
  struct ColumnStyle {
    std::map<int, std::map<int, QVariant>> defaults;  // column -> role -> value
    // column -> role -> the role whose value an item without one shows
    std::map<int, std::map<int, int>> fallback_roles;
    std::set<int> editable_columns;
  };
  ListItemModel(std::shared_ptr<const ColumnStyle> style, QObject* parent);

  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  // What the item delegates ask for: the same answers as data().
  void multiData(const QModelIndex& index, QModelRoleDataSpan roles) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

 private:
  std::shared_ptr<const ColumnStyle> style_;
};

// Sorts by the sort role's data when both items have it, else by their
// texts as decimal numbers, else by the texts.
class MySortModel : public QSortFilterProxyModel {
  Q_OBJECT

 public:
  MySortModel(QObject* parent, int sort_role);

 protected:
  bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;

 private:
  int sort_role_;
};

}  // namespace vantorel::qt
