/*
 * Provides the base for the program's list views, together with the delegate, item model and
 * sorting proxy they use. Rows live in a QStandardItemModel, possibly behind a proxy, so indexes
 * from the view have to be mapped before an item is reached. An edit goes from the delegate to the
 * view and on to the window as a label for the key in the cell's user role. A refresh wanted while
 * the view is hidden or an editor is open is remembered and run later, which relies on the flags
 * shared by the delegate and the view. Filtering hides rows in the view and leaves the model
 * alone.
 */
#include "gui/qt/my_tree_view.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QShowEvent>

#include "core/logging.h"
#include "gui/qt/util.h"

namespace vantorel::qt {

// ---------------------------------------------------------------------------
// VantorelItemDelegate

VantorelItemDelegate::VantorelItemDelegate(MyTreeView* tv) : QStyledItemDelegate(tv), tv_(tv) {
  connect(this, &QAbstractItemDelegate::closeEditor, this,
          guarded(tv, [this](QWidget* editor, QAbstractItemDelegate::EndEditHint hint) {
            on_closeEditor(editor, hint);
          }));
}

QWidget* VantorelItemDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                                            const QModelIndex& index) const {
  // A persistent index follows its cell when rows move while the editor is open, and turns invalid
  // if the row is removed; on_commitData tests for that.
  opened_ = QPersistentModelIndex(index);
  // While this is set, maybe_defer_update postpones refreshes that could pull the row from under
  // the editor, and keyPressEvent ignores keys.
  tv_->is_editor_open_ = true;
  return QStyledItemDelegate::createEditor(parent, option, index);
}

void VantorelItemDelegate::on_closeEditor(QWidget*, QAbstractItemDelegate::EndEditHint) {
  opened_.reset();
  // The flag has to be cleared before the pending update runs, or maybe_defer_update would answer
  // that it must wait again.
  tv_->is_editor_open_ = false;
  tv_->run_pending_update();
}

// Qt's delegate emits commitData before closeEditor, so opened_ still names the edited cell here.
// With no open cell, or one whose row is gone, the edit is dropped.
void VantorelItemDelegate::on_commitData(QWidget* editor) {
  if (!opened_ || !opened_->isValid()) return;
  const QModelIndex idx(*opened_);
  auto [new_text, user_role] = tv_->get_text_and_userrole_from_coordinate(idx.row(), idx.column());
  if (!user_role.isValid()) {
    get_logger("gui.qt").warning("an edited cell has no key: the edit is ignored");
    return;
  }
  // What was typed: a model that keeps no edits of its own (the history's)
  // still shows the old text.
  if (const auto* line = qobject_cast<const QLineEdit*>(editor)) new_text = line->text();
  tv_->on_edited(idx, user_role, new_text);
}

// ---------------------------------------------------------------------------
// MyTreeView

MyTreeView::MyTreeView(TreeViewOwner* window, CreateMenu create_menu, std::optional<int> stretch_column,
                       std::optional<std::vector<int>> editable_columns, QWidget* parent)
    : QTreeView(parent), window_(window), create_menu_(std::move(create_menu)), stretch_column_(stretch_column) {
  if (window_ != nullptr) config_ = window_->config();
  setContextMenuPolicy(Qt::CustomContextMenu);
  connect(this, &QWidget::customContextMenuRequested, this, guarded(this, [this](const QPoint& position) {
            if (create_menu_) create_menu_(position);
          }));
  setUniformRowHeights(true);
  setRootIsDecorated(false);
  // Only the visible rows are measured for the column widths.
  header()->setResizeContentsPrecision(0);
  // An empty list and a missing one differ: an empty list makes no column editable, while a
  // missing one makes the stretch column editable, if there is one.
  if (editable_columns)
    editable_columns_ = std::set<int>(editable_columns->begin(), editable_columns->end());
  else if (stretch_column_)
    editable_columns_ = {*stretch_column_};
  auto* delegate = new VantorelItemDelegate(this);
  setItemDelegate(delegate);
  // After the view's own connection, so that the model holds the new text
  // when on_edited reads it.
  connect(delegate, &QAbstractItemDelegate::commitData, this,
          guarded(this, [delegate](QWidget* editor) { delegate->on_commitData(editor); }));
}

// The list is taken as one row, with each item's position as its column number. Null entries are
// skipped.
void MyTreeView::set_editability(const QList<QStandardItem*>& items) const {
  for (qsizetype col = 0; col < items.size(); ++col)
    if (items[col] != nullptr) items[col]->setEditable(editable_columns_.count(static_cast<int>(col)) > 0);
}

QModelIndexList MyTreeView::selected_in_column(int column) const {
  if (selectionModel() == nullptr) return {};
  return selectionModel()->selectedRows(column);
}

// The role is read from the given column of the current row, whichever cell of that row is
// current. An invalid QVariant means no current row or no item there.
QVariant MyTreeView::current_item_user_role(int column) const {
  if (selectionModel() == nullptr) return {};
  const QModelIndex idx = selectionModel()->currentIndex();
  if (!idx.isValid()) return {};
  QStandardItem* item = item_from_index(idx.sibling(idx.row(), column));
  return item != nullptr ? item->data(Qt::UserRole) : QVariant();
}

// The index must belong to the view's own model. With a proxy it is first mapped to the source,
// since row 0 on screen may be another row there. The result is null if the model underneath is
// not a QStandardItemModel.
QStandardItem* MyTreeView::item_from_index(const QModelIndex& idx) const {
  QModelIndex source = idx;
  QAbstractItemModel* m = model();
  if (auto* proxy = qobject_cast<QSortFilterProxyModel*>(m)) {
    source = proxy->mapToSource(idx);
    m = proxy->sourceModel();
  }
  auto* standard = qobject_cast<QStandardItemModel*>(m);
  return standard != nullptr ? standard->itemFromIndex(source) : nullptr;
}

QStandardItemModel* MyTreeView::original_model() const {
  QAbstractItemModel* m = model();
  if (auto* proxy = qobject_cast<QSortFilterProxyModel*>(m)) m = proxy->sourceModel();
  return qobject_cast<QStandardItemModel*>(m);
}

void MyTreeView::replace_source_model(QSortFilterProxyModel& proxy, QStandardItemModel*& current,
                                      QStandardItemModel* fresh) {
  QStandardItemModel* old = current;
  // Unsorted while it maps the new rows: they are sorted once, by
  // sort_rows, when the list is filled.
  proxy.setDynamicSortFilter(false);
  // Column -1 takes the proxy back to the source order, so putting in the new model triggers no
  // sort.
  proxy.sort(-1);
  proxy.setSourceModel(fresh);
  current = fresh;
  // The old model is deleted last, when neither the proxy nor the caller's pointer, updated
  // through the reference, points to it any more.
  delete old;
}

void MyTreeView::sort_rows(QSortFilterProxyModel& proxy, int column, Qt::SortOrder order) {
  // Dynamic sorting is switched back on after replace_source_model turned it off, so later changes
  // to the rows keep them in order.
  proxy.setDynamicSortFilter(true);
  // The header's indicator sorts the proxy when it changes; otherwise the
  // proxy is sorted here.
  header()->setSortIndicator(column, order);
  if (proxy.sortColumn() != column || proxy.sortOrder() != order) proxy.sort(column, order);
}

// An empty index, or one whose row has been removed, leaves the current selection as it is.
void MyTreeView::set_current_idx(const std::optional<QPersistentModelIndex>& idx) {
  if (!idx || !idx->isValid() || selectionModel() == nullptr) return;
  selectionModel()->setCurrentIndex(QModelIndex(*idx), QItemSelectionModel::SelectCurrent | QItemSelectionModel::Rows);
}

void MyTreeView::update_headers(const std::vector<QString>& headers) {
  std::map<int, QString> by_column;
  for (std::size_t i = 0; i < headers.size(); ++i) by_column[static_cast<int>(i)] = headers[i];
  update_headers(by_column);
}

QStringList MyTreeView::header_titles(const std::map<int, QString>& headers) {
  QStringList titles;
  for (const auto& entry : headers) titles << entry.second;
  return titles;
}

// Keys should run from 0 without gaps. The item model takes the titles by position, so keys 0, 1
// and 3 would put the third title on column 2, and set_header_modes gets just the number of
// titles.
void MyTreeView::update_headers(const std::map<int, QString>& headers) {
  const QStringList titles = header_titles(headers);
  if (QStandardItemModel* m = original_model())
    m->setHorizontalHeaderLabels(titles);
  else if (model() != nullptr)
    for (const auto& [column, title] : headers) model()->setHeaderData(column, Qt::Horizontal, title);
  set_header_modes(static_cast<int>(titles.size()));
}

void MyTreeView::set_header_modes(int columns) {
  // Otherwise the last section would stretch as well and take space meant for the stretch column.
  header()->setStretchLastSection(false);
  for (int col = 0; col < columns; ++col) {
    const auto mode = stretch_column_ && col == *stretch_column_ ? QHeaderView::Stretch : QHeaderView::ResizeToContents;
    header()->setSectionResizeMode(col, mode);
  }
}

void MyTreeView::keyPressEvent(QKeyEvent* event) {
  guarded_call(this, [&] {
    if (is_editor_open_) return;
    const int key = event->key();
    // These keys open the row's context menu by way of on_activated; they start no edit.
    if ((key == Qt::Key_F2 || key == Qt::Key_Return || key == Qt::Key_Enter) && currentIndex().isValid()) {
      on_activated(currentIndex());
      return;
    }
    QTreeView::keyPressEvent(event);
  });
}

// Emits the same signal as a right click, so the menu is built by the same handler. The fixed x
// places it at the same distance from the left edge whatever the column.
void MyTreeView::on_activated(const QModelIndex& idx) {
  QPoint pt = visualRect(idx).bottomLeft();
  pt.setX(50);
  Q_EMIT customContextMenuRequested(pt);
}

bool MyTreeView::edit(const QModelIndex& idx, EditTrigger trigger, QEvent* event) {
  // The trigger is passed on: the view's own edit triggers decide, so that
  // moving the current cell onto an editable one opens no editor.  The
  // one-argument edit(index) of the menus asks with every trigger.
  return QTreeView::edit(idx, trigger, event);
}

// The user role is the key under which the window stores the label. A view without a window drops
// the edit.
void MyTreeView::on_edited(const QModelIndex&, const QVariant& user_role, const QString& text) {
  if (window_ == nullptr) return;
  window_->set_label(user_role.toString().toStdString(), text.toStdString());
  window_->after_label_edited();
}

std::optional<bool> MyTreeView::should_hide(int) const { return false; }

std::pair<QString, QVariant> MyTreeView::get_text_and_userrole_from_coordinate(int row, int column) const {
  const QAbstractItemModel* m = model();
  if (m == nullptr) return {};
  const QModelIndex idx = m->index(row, column);
  return {m->data(idx, Qt::DisplayRole).toString(), m->data(idx, Qt::UserRole)};
}

// A row is visible only if some filter column contains the filter text and should_hide does not
// object. A match alone does not bring back a row the list wants hidden.
void MyTreeView::hide_row(int row) {
  const std::optional<bool> hide = should_hide(row);
  // Every text contains the empty filter: the list's own answer decides.
  if (current_filter_.isEmpty()) {
    setRowHidden(row, QModelIndex(), hide.value_or(false));
    return;
  }
  for (int column : filter_columns) {
    // The cell is lowered to match the filter, which is stored in lower case: the filter "Rent" is
    // kept as "rent" and finds "RENT May".
    const QString txt = get_text_and_userrole_from_coordinate(row, column).first.toLower();
    if (txt.contains(current_filter_)) {
      setRowHidden(row, QModelIndex(), hide.value_or(false));
      return;
    }
  }
  setRowHidden(row, QModelIndex(), true);
}

// No text applies the present filter again, for instance after a refill, while an empty text
// clears it.
void MyTreeView::filter(const std::optional<QString>& text) {
  if (text) current_filter_ = text->toLower();
  hide_rows();
}

void MyTreeView::hide_rows() {
  if (model() == nullptr) return;
  const int rows = model()->rowCount();
  for (int row = 0; row < rows; ++row) hide_row(row);
}

// The layout is returned without a parent, so the caller has to install it. The config pointer is
// kept by the hide button's handler and must stay valid as long as the button can be pressed.
QHBoxLayout* MyTreeView::create_toolbar(SimpleConfig* config) {
  auto* hbox = new QHBoxLayout;
  std::vector<QWidget*> buttons = get_toolbar_buttons();
  for (QWidget* b : buttons) {
    b->setVisible(false);
    hbox->addWidget(b);
  }
  auto* hide_button = new QPushButton(QStringLiteral("x"));
  hide_button->setAccessibleName(qtr("Hide the filter bar"));
  hide_button->setVisible(false);
  connect(hide_button, &QPushButton::pressed, this, guarded(this, [this, config] { show_toolbar(false, config); }));
  // The hide button joins the list as well, so show_toolbar shows and hides it together with the
  // others.
  buttons.push_back(hide_button);
  toolbar_buttons_ = buttons;
  hbox->addStretch();
  hbox->addWidget(hide_button);
  return hbox;
}

void MyTreeView::save_toolbar_state(bool, SimpleConfig*) {}

void MyTreeView::show_toolbar(bool state, SimpleConfig* config) {
  // Stopping when nothing changes means that the state is saved and on_hide_toolbar called only
  // for a real change.
  if (state == toolbar_shown_) return;
  toolbar_shown_ = state;
  if (config != nullptr) save_toolbar_state(state, config);
  for (QWidget* b : toolbar_buttons_) b->setVisible(state);
  if (!state) on_hide_toolbar();
}

void MyTreeView::toggle_toolbar(SimpleConfig* config) { show_toolbar(!toolbar_shown_, config); }

std::vector<int> MyTreeView::columns() const {
  std::vector<int> out;
  if (model() == nullptr) return out;
  for (int c = 0; c < model()->columnCount(); ++c) out.push_back(c);
  return out;
}

void MyTreeView::add_copy_menu(QMenu* menu, const QModelIndex& idx) {
  QMenu* cc = menu->addMenu(qtr("Copy"));
  for (int column : columns()) {
    const QString column_title = model()->headerData(column, Qt::Horizontal).toString();
    const QModelIndex idx2 = idx.sibling(idx.row(), column);
    const QVariant clipboard_data = model()->data(idx2, ROLE_CLIPBOARD_DATA);
    // The text is fetched while the menu is being built, so the action copies what the row held
    // then, even if the model is refreshed while the menu is open. A value under the clipboard
    // role is used as it is; only the displayed text is trimmed.
    const QString text =
        clipboard_data.isValid() ? clipboard_data.toString() : model()->data(idx2).toString().trimmed();
    cc->addAction(column_title, this, guarded(this, [this, text, column_title] {
                    place_text_on_clipboard(text, column_title);
                  }));
  }
}

void MyTreeView::place_text_on_clipboard(const QString& text, const QString& title) {
  if (window_ != nullptr)
    window_->do_copy(text, title);
  else
    QGuiApplication::clipboard()->setText(text);
}

void MyTreeView::showEvent(QShowEvent* event) {
  QTreeView::showEvent(event);
  if (event->isAccepted() && pending_update_) {
    guarded_call(this, [this] {
      // The flag makes maybe_defer_update answer false and clear the pending mark. It is reset on
      // both paths, because if it stayed set after an exception, later updates would run even in a
      // hidden view.
      forced_update_ = true;
      try {
        update();
      } catch (...) {
        forced_update_ = false;
        throw;
      }
      forced_update_ = false;
    });
  }
}

// The answer is also stored as the pending mark, so each call replaces the earlier state: true
// leaves the refresh to showEvent or to the closing of the editor, false clears it.
bool MyTreeView::maybe_defer_update() {
  bool defer = false;
  if (!forced_update_) defer = !isVisible() || is_editor_open_;
  pending_update_ = defer;
  return defer;
}

// This does not force the update, so a view that is hidden when its editor closes can still put it
// off until it is shown.
void MyTreeView::run_pending_update() {
  if (pending_update_) update();
}

// ---------------------------------------------------------------------------
// ListItemModel

ListItemModel::ListItemModel(std::shared_ptr<const ColumnStyle> style, QObject* parent)
    : QStandardItemModel(parent), style_(std::move(style)) {}

// A value is looked up in three steps: the item's own, then the item's value under the column's
// substitute role, then the column's default. Styles shared by a whole column thus need not be
// stored in each item. The style pointer is used unchecked and must not be null.
QVariant ListItemModel::data(const QModelIndex& index, int role) const {
  QVariant value = QStandardItemModel::data(index, role);
  if (value.isValid() || !index.isValid()) return value;
  if (const auto column = style_->fallback_roles.find(index.column()); column != style_->fallback_roles.end()) {
    if (const auto other = column->second.find(role); other != column->second.end()) {
      value = QStandardItemModel::data(index, other->second);
      if (value.isValid()) return value;
    }
  }
  const auto column = style_->defaults.find(index.column());
  if (column == style_->defaults.end()) return value;
  const auto found = column->second.find(role);
  return found != column->second.end() ? found->second : value;
}

// QStandardItemModel's own multiData reads the items directly, and Qt's views fetch through it.
// Without this override the fallbacks and defaults in data would not reach the screen.
void ListItemModel::multiData(const QModelIndex& index, QModelRoleDataSpan roles) const {
  for (QModelRoleData& r : roles) r.setData(data(index, r.role()));
}

Qt::ItemFlags ListItemModel::flags(const QModelIndex& index) const {
  Qt::ItemFlags f = QStandardItemModel::flags(index);
  // The column rule only takes the flag away. An item marked as not editable stays so even in an
  // editable column.
  if (index.isValid() && !style_->editable_columns.contains(index.column())) f &= ~Qt::ItemIsEditable;
  return f;
}

// ---------------------------------------------------------------------------
// MySortModel

namespace {

// A decimal number as its significant digits (no leading or trailing
// zeros; none for zero), its sign and the power of ten of the last digit.
struct DecimalText {
  bool negative = false;
  // The value is digits times ten to the exponent: "1200" becomes "12" with exponent 2, and "0.05"
  // becomes "5" with exponent -2. Equal numbers thus get equal fields however they were written.
  std::string digits;
  long long exponent = 0;
};

// The whole trimmed text must be a number with an optional sign, point and exponent. Trailing
// words or grouping commas, as in "12 abc" or "1,000", give no result.
std::optional<DecimalText> parse_decimal(const QString& s) {
  const QString t = s.trimmed();
  qsizetype i = 0;
  const qsizetype n = t.size();
  DecimalText d;
  if (i < n && (t[i] == u'+' || t[i] == u'-')) d.negative = t[i++] == u'-';
  std::size_t fraction_digits = 0;
  bool any_digit = false, point = false;
  for (; i < n; ++i) {
    const QChar c = t[i];
    if (c >= u'0' && c <= u'9') {
      any_digit = true;
      if (!(d.digits.empty() && c == u'0')) d.digits.push_back(static_cast<char>(c.unicode()));
      // Fraction digits are counted even when the zero itself was dropped. "0.050" keeps "50" with
      // three fraction digits, so exponent -3; removing the last zero leaves "5" and -2.
      if (point) ++fraction_digits;
    } else if (c == u'.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (!any_digit) return std::nullopt;
  long long exponent = 0;
  if (i < n && (t[i] == u'e' || t[i] == u'E')) {
    ++i;
    bool negative_exponent = false;
    if (i < n && (t[i] == u'+' || t[i] == u'-')) negative_exponent = t[i++] == u'-';
    bool exponent_digit = false;
    for (; i < n && t[i] >= u'0' && t[i] <= u'9'; ++i) {
      exponent_digit = true;
      // No more digits are added once the exponent reaches 1,000,000,000, which keeps it below ten
      // billion and far from overflow. Further digits are still consumed, so the text remains a
      // valid number.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (t[i].unicode() - u'0');
    }
    if (!exponent_digit) return std::nullopt;
    if (negative_exponent) exponent = -exponent;
  }
  if (i != n) return std::nullopt;
  // Leading zeros of the fraction were dropped with the integer's: the
  // digit count still fixes the scale.
  d.exponent = exponent - static_cast<long long>(fraction_digits);
  while (!d.digits.empty() && d.digits.back() == '0') {
    d.digits.pop_back();
    ++d.exponent;
  }
  // Zero has no digits and no sign, so "-0.0" equals "0".
  if (d.digits.empty()) d.negative = false;
  return d;
}

int compare_decimal(const DecimalText& a, const DecimalText& b) {
  const int sa = a.digits.empty() ? 0 : (a.negative ? -1 : 1);
  const int sb = b.digits.empty() ? 0 : (b.negative ? -1 : 1);
  if (sa != sb) return sa < sb ? -1 : 1;
  if (sa == 0) return 0;
  int magnitude = 0;
  // Digit count plus exponent gives the place of the leading digit. 1200 is "12" with exponent 2,
  // so 4; 950 is "95" with exponent 1, so 3, and 1200 is larger without a look at the digits.
  const long long ma = static_cast<long long>(a.digits.size()) + a.exponent;
  const long long mb = static_cast<long long>(b.digits.size()) + b.exponent;
  if (ma != mb) {
    magnitude = ma < mb ? -1 : 1;
  } else {
    // With the leading digits in the same place, text order is number order: for 1.2 and 1.25,
    // "12" is a prefix of "125" and sorts first.
    const int c = a.digits.compare(b.digits);
    magnitude = c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  // For two negative numbers the larger magnitude is the smaller value, so the sign turns the
  // result round.
  return sa * magnitude;
}

}  // namespace

MySortModel::MySortModel(QObject* parent, int sort_role) : QSortFilterProxyModel(parent), sort_role_(sort_role) {}

// Values under the sort role decide if both exist and QVariant can order them. Otherwise the
// displayed texts are compared, as numbers if both parse and as plain strings if not. As numbers
// "9" comes before "10"; as strings it would come after.
bool MySortModel::lessThan(const QModelIndex& left, const QModelIndex& right) const {
  const QAbstractItemModel* m = sourceModel();
  const QVariant v1 = m->data(left, sort_role_);
  const QVariant v2 = m->data(right, sort_role_);
  if (v1.isValid() && v2.isValid()) {
    const QPartialOrdering order = QVariant::compare(v1, v2);
    if (order != QPartialOrdering::Unordered) return order == QPartialOrdering::Less;
  }
  const QString t1 = m->data(left, Qt::DisplayRole).toString();
  const QString t2 = m->data(right, Qt::DisplayRole).toString();
  const std::optional<DecimalText> d1 = parse_decimal(t1);
  if (d1) {
    if (const std::optional<DecimalText> d2 = parse_decimal(t2)) return compare_decimal(*d1, *d2) < 0;
  }
  return t1 < t2;
}

}  // namespace vantorel::qt
