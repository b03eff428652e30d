/*
 * Shows the wallet's addresses in a table that can be sorted, filtered and edited by label.
 * Changes of content go through update(): it takes a snapshot of the rows, applies the usage
 * filter, then either patches the texts of the model on show or builds a new model and swaps it in
 * behind the sort proxy. shown_rows_, shown_units_, fiat_on_ and fiat_currency_ record what the
 * table displays, and update_in_place() compares the snapshot with them, so they must stay in step
 * with the model. The toolbar boxes set the two filters and call update() again.
 */
#include "gui/qt/address_list.h"

#include <utility>

#include <QComboBox>
#include <QFont>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPersistentModelIndex>
#include <QStandardItem>

#include "core/bitcoin.h"
#include "core/block_explorer.h"
#include "core/exceptions.h"
#include "core/logging.h"
#include "core/simple_config.h"
#include "core/threads.h"
#include "gui/interfaces/addresses.h"
#include "gui/interfaces/wallet.h"
#include "gui/qt/main_window.h"
#include "gui/qt/utxo_list.h"

namespace vantorel::qt {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// The sort value of the type cell: receiving addresses before change
// addresses, each in order of number; an imported address by its key.
QVariant index_sort_value(const interfaces::AddressRow& row) {
  // The first number fills the upper 32 bits and the second the lower ones: {0, 5} gives 5 and {1,
  // 2} gives 4294967298, so the first number decides and the second breaks ties.
  if (row.index) return QVariant::fromValue((qlonglong(row.index->first) << 32) | qlonglong(row.index->second));
  if (row.pubkey) return q(*row.pubkey);
  return {};
}

}  // namespace

AddressList::AddressList(VantorelWindow* window)
    : MyTreeView(window->list_owner(), [this](const QPoint& p) { create_menu(p); }, LABEL), window_(window) {
  setObjectName("address_list");
  setAccessibleName(qtr("Addresses"));
  filter_columns = {TYPE, ADDRESS, LABEL, COIN_BALANCE};
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setSortingEnabled(true);
  {
    // The same for every row: the alignment, the monospace font of the
    // address and number columns, and that only labels are edited.
    auto style = std::make_shared<ListItemModel::ColumnStyle>();
    const QVariant mono = QFont(MONOSPACE_FONT);
    for (int column : columns()) {
      const Qt::Alignment alignment =
          column == FIAT_BALANCE ? Qt::AlignRight | Qt::AlignVCenter : Qt::Alignment(Qt::AlignVCenter);
      style->defaults[column][Qt::TextAlignmentRole] = static_cast<int>(alignment);
      if (column != TYPE && column != LABEL) style->defaults[column][Qt::FontRole] = mono;
    }
    style->editable_columns = editable_columns();
    // Kept as a member because each model that update() builds is given this same style, which
    // spares setting these values item by item.
    style_ = std::move(style);
  }
  std_model_ = new QStandardItemModel(this);
  // The proxy sorts by ROLE_SORT_ORDER, which lets a cell sort by a value other than its text. The
  // view sees only the proxy, so source rows keep their order whatever the user sorts by.
  proxy_ = new MySortModel(this, ROLE_SORT_ORDER);
  proxy_->setSourceModel(std_model_);
  setModel(proxy_);
  refresh_headers();
  sortByColumn(TYPE, Qt::AscendingOrder);

  change_button_ = new QComboBox(this);
  change_button_->setAccessibleName(qtr("Address type"));
  // The entries must stand in the order of AddressTypeFilter's values, because toggle_change()
  // casts the box's index straight to that type. The signal is connected after filling, since
  // adding the first entry already changes the current index.
  for (const char* t : {"All", "Receiving", "Change"}) change_button_->addItem(qtr(t));
  connect(change_button_, &QComboBox::currentIndexChanged, this, guarded(this, [this](int i) { toggle_change(i); }));
  used_button_ = new QComboBox(this);
  used_button_->setAccessibleName(qtr("Address usage"));
  // The same holds here for AddressUsageStateFilter and toggle_used().
  for (const char* t : {"All", "Unused", "Funded", "Used"}) used_button_->addItem(qtr(t));
  connect(used_button_, &QComboBox::currentIndexChanged, this, guarded(this, [this](int i) { toggle_used(i); }));
}

// The label is made anew on each call and has no parent yet, while the two boxes are children of
// this list and are reused.
std::vector<QWidget*> AddressList::get_toolbar_buttons() {
  auto* label = new QLabel(qtr("Filter:"));
  return {label, change_button_, used_button_};
}

void AddressList::on_hide_toolbar() {
  // Both filters are reset before the boxes, so the one update() at the end covers the two changes
  // together.
  show_change_ = AddressTypeFilter::ALL;
  show_used_ = AddressUsageStateFilter::ALL;
  {
    // The boxes show the reset state without re-entering the toggles.
    const QSignalBlocker b1(change_button_), b2(used_button_);
    change_button_->setCurrentIndex(0);
    used_button_->setCurrentIndex(0);
  }
  update();
}

void AddressList::save_toolbar_state(bool state, SimpleConfig* config) {
  if (config != nullptr) config->set_key("show_toolbar_addresses", state);
}

std::map<int, QString> AddressList::headers() const {
  // Depends on fiat_on_ and fiat_currency_, so update() sets these before it asks for the headers.
  // With the fiat display on and the currency EUR the title is "EUR Balance", otherwise "Fiat
  // Balance".
  const QString fiat_title = (fiat_on_ ? fiat_currency_ : qtr("Fiat")) + " " + qtr("Balance");
  return {{TYPE, qtr("Type")},          {ADDRESS, qtr("Address")},   {LABEL, qtr("Label")},
          {COIN_BALANCE, qtr("Balance")}, {FIAT_BALANCE, fiat_title}, {NUM_TXS, qtr("Tx")}};
}

void AddressList::refresh_headers() { update_headers(headers()); }

void AddressList::toggle_change(int index) {
  const auto value = static_cast<AddressTypeFilter>(index);
  // An unchanged choice returns early and saves taking a new snapshot.
  if (value == show_change_) return;
  show_change_ = value;
  update();
}

void AddressList::toggle_used(int index) {
  const auto value = static_cast<AddressUsageStateFilter>(index);
  if (value == show_used_) return;
  show_used_ = value;
  update();
}

std::vector<int> AddressList::columns() const {
  return {TYPE, ADDRESS, LABEL, COIN_BALANCE, FIAT_BALANCE, NUM_TXS};
}

void AddressList::update() {
  if (maybe_defer_update()) return;
  // Read before the rebuild, because replacing the model loses the current item. The label column
  // is asked because its items carry the address in Qt::UserRole.
  const QVariant current_address = current_item_user_role(LABEL);
  // The user's sort, kept across the rebuild.
  const int sort_column = header()->sortIndicatorSection();
  const Qt::SortOrder sort_order = header()->sortIndicatorOrder();
  // Receiving or change is chosen when the snapshot is taken; the usage filter is applied to its
  // rows further down.
  const auto kind = show_change_ == AddressTypeFilter::RECEIVING ? interfaces::AddressRowsKind::RECEIVING
                    : show_change_ == AddressTypeFilter::CHANGE  ? interfaces::AddressRowsKind::CHANGE
                                                                 : interfaces::AddressRowsKind::ALL;
  const interfaces::AddressSnapshot snapshot = interfaces::get_address_snapshot(&window_->node, window_->wallet(), kind);
  // Counts each update that was not deferred, including those that update_in_place() then settles
  // without a new model.
  ++rebuilds_;
  // Pointers into snapshot.rows, valid only while the local snapshot lives; what must outlast this
  // call is copied into shown_rows_.
  std::vector<const interfaces::AddressRow*> rows;
  rows.reserve(snapshot.rows.size());
  for (const interfaces::AddressRow& row : snapshot.rows) {
    const bool has_balance = row.balance != 0;
    // A continue here skips the row in the enclosing loop. A row with balance 0 and used_and_empty
    // set shows under Used but not under Unused or Funded; with balance 0 and the flag clear it
    // shows under Unused only, apart from All.
    switch (show_used_) {
      case AddressUsageStateFilter::UNUSED:
        if (has_balance || row.used_and_empty) continue;
        break;
      case AddressUsageStateFilter::FUNDED:
        if (!has_balance) continue;
        break;
      case AddressUsageStateFilter::USED_AND_EMPTY:
        if (!row.used_and_empty) continue;
        break;
      case AddressUsageStateFilter::ALL:
        break;
    }
    rows.push_back(&row);
  }
  // Must come before the fiat members are overwritten below, as it compares the snapshot with
  // their old values. Patching in place leaves the model standing, and with it the selection and
  // the current item.
  if (update_in_place(snapshot, rows)) return;
  auto* fresh = new ListItemModel(style_, this);
  fiat_on_ = snapshot.fiat_on;
  fiat_currency_ = q(snapshot.fiat_currency);
  fresh->setHorizontalHeaderLabels(header_titles(headers()));
  const auto amount_format = window_->amount_format();

  const QColor yellow = ColorScheme::YELLOW.as_color(true);
  const QColor green = ColorScheme::GREEN.as_color(true);
  const QColor red = ColorScheme::RED.as_color(true);
  const QColor blue = ColorScheme::BLUE.as_color(true);
  const QString change_text = qtr("change"), receiving_text = qtr("receiving");
  const QString frozen_tip = qtr("Address is frozen");
  const QString beyond_tip = qtr("Address is beyond the gap limit");
  // The type cells are copies of one cell of each kind: their text and
  // colour are shared, and only the sort value and the tool tip are set
  // per row.
  QStandardItem receiving_cell(receiving_text), change_cell(change_text);
  for (auto [cell, colour] : {std::pair{&receiving_cell, green}, std::pair{&change_cell, yellow}}) {
    cell->setBackground(colour);
    // A placeholder: each clone gets its own sort value in the loop.
    cell->setData(QVariant::fromValue(qlonglong(0)), ROLE_SORT_ORDER);
    cell->setToolTip(QString());
  }
  int current_row = -1;
  int row_number = 0;
  shown_rows_.clear();
  shown_rows_.reserve(rows.size());
  for (const interfaces::AddressRow* shown_row : rows) {
    const interfaces::AddressRow& row = *shown_row;
    // Pushed in the same order as the model's rows, so that shown_rows_[i] describes source row i;
    // update_in_place() relies on this.
    shown_rows_.push_back(row);
    const QString address = q(row.address);
    QList<QStandardItem*> items;
    items.reserve(6);
    QStandardItem* type_item = (row.is_change ? change_cell : receiving_cell).clone();
    type_item->setData(index_sort_value(row), ROLE_SORT_ORDER);
    if (row.derivation_path) type_item->setToolTip(q(*row.derivation_path));
    auto* address_item = new QStandardItem(address);
    auto* label_item = new QStandardItem(q(row.label));
    // Lets the row's address be found from its label cell, as the lookup of the current item at
    // the top of update() does.
    label_item->setData(address, Qt::UserRole);
    auto* balance_item = new QStandardItem(amount_format(row.balance));
    auto* fiat_item = new QStandardItem(row.fiat_balance ? q(*row.fiat_balance) : QString());
    // Fiat amounts sort by the coin balance behind them. Sorted as text, "1000.00" would come
    // before "9.00".
    fiat_item->setData(QVariant::fromValue(qlonglong(row.balance)), ROLE_SORT_ORDER);
    auto* txs_item = new QStandardItem(QString::number(row.num_txs));
    items << type_item << address_item << label_item << balance_item << fiat_item << txs_item;
    // Red wins over blue: an address beyond the gap limit may not be found
    // again from the seed, which matters more than its being frozen.
    if (row.beyond_gap_limit) {
      address_item->setBackground(red);
      address_item->setToolTip(row.frozen ? beyond_tip + "\n" + frozen_tip : beyond_tip);
    } else if (row.frozen) {
      address_item->setBackground(blue);
      address_item->setToolTip(frozen_tip);
    }
    fresh->appendRow(items);
    if (current_address.isValid() && current_address.toString() == address) current_row = row_number;
    ++row_number;
  }
  // From here on std_model_ has to be the new model: the index below and the next
  // update_in_place() address its rows through it.
  replace_source_model(*proxy_, std_model_, fresh);
  set_header_modes(static_cast<int>(columns().size()));
  // Only when the address is still among the rows. The index is mapped because the view works with
  // the proxy's indexes, and it is persistent so that it follows the row through the sort below.
  if (current_row >= 0)
    set_current_idx(QPersistentModelIndex(proxy_->mapFromSource(std_model_->index(current_row, TYPE))));
  // Records the unit the amounts were formatted in. If the user changes it, update_in_place()
  // declines and all the amounts are written again.
  shown_units_ = window_->amount_units();
  setColumnHidden(FIAT_BALANCE, !fiat_on_);
  filter();
  // The sort read at the start is applied to the new rows.
  sort_rows(*proxy_, sort_column, sort_order);
}

// Returns false before anything is written, so the caller can rebuild from an untouched state. All
// rows are compared in a first pass and patched in a second; a mismatch in the last row therefore
// cannot leave the earlier ones half changed.
bool AddressList::update_in_place(const interfaces::AddressSnapshot& snapshot,
                                  const std::vector<const interfaces::AddressRow*>& rows) {
  // The same addresses in the same order, with the same kinds and colours,
  // the same unit and fiat column: only texts can differ.  Anything else
  // is a rebuild.
  if (std_model_->rowCount() != static_cast<int>(rows.size()) || shown_rows_.size() != rows.size()) return false;
  if (snapshot.fiat_on != fiat_on_ || q(snapshot.fiat_currency) != fiat_currency_ ||
      shown_units_ != window_->amount_units())
    return false;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const interfaces::AddressRow& now = *rows[i];
    const interfaces::AddressRow& before = shown_rows_[i];
    if (now.address != before.address || now.is_change != before.is_change || now.index != before.index ||
        now.pubkey != before.pubkey || now.derivation_path != before.derivation_path || now.frozen != before.frozen ||
        now.beyond_gap_limit != before.beyond_gap_limit)
      return false;
  }
  const auto amount_format = window_->amount_format();
  bool labels_changed = false;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const interfaces::AddressRow& now = *rows[i];
    interfaces::AddressRow& before = shown_rows_[i];
    // A source row, not a row of the view: sorting happens in the proxy and does not move it.
    const int row = static_cast<int>(i);
    if (now.label != before.label) {
      std_model_->item(row, LABEL)->setText(q(now.label));
      labels_changed = true;
    }
    // The fiat cell's sort value is the coin balance, so it has to change together with the
    // balance text.
    if (now.balance != before.balance) {
      std_model_->item(row, COIN_BALANCE)->setText(amount_format(now.balance));
      std_model_->item(row, FIAT_BALANCE)->setData(QVariant::fromValue(qlonglong(now.balance)), ROLE_SORT_ORDER);
    }
    // Compared apart from the balance, because the fiat text can change with the exchange rate
    // while the coins stay the same.
    if (now.fiat_balance != before.fiat_balance)
      std_model_->item(row, FIAT_BALANCE)->setText(now.fiat_balance ? q(*now.fiat_balance) : QString());
    if (now.num_txs != before.num_txs) std_model_->item(row, NUM_TXS)->setText(QString::number(now.num_txs));
    // Takes over the whole row, so the next update compares with what is now on show.
    before = now;
  }
  if (labels_changed) filter();
  return true;
}

void AddressList::place_text_on_clipboard(const QString& text, const QString& title) {
  // Text from other columns, such as a label or an amount, is not an address and goes straight to
  // the base class.
  if (is_address(text.toStdString())) {
    try {
      interfaces::check_address_for_corruption(window_->wallet(), text.toStdString());
    } catch (const VantorelError& e) {
      // Only this kind of error is handled here; others go on to the caller.
      if (std::string(e.kind()) != "InternalAddressCorruption") throw;
      // Shown here and reported; the address is not copied.
      window_->show_error(q(e.what()));
      send_exception_to_crash_reporter(std::current_exception());
      return;
    }
  }
  MyTreeView::place_text_on_clipboard(text, title);
}

void AddressList::create_menu(const QPoint& position) {
  // One index per selected row, which makes the size the number of addresses.
  const QModelIndexList selected = selected_in_column(ADDRESS);
  if (selected.isEmpty()) return;
  std::vector<std::string> addrs;
  for (const QModelIndex& idx : selected) addrs.push_back(idx.data().toString().toStdString());
  QMenu menu;
  interfaces::Wallet& wallet = window_->wallet();
  if (selected.size() == 1) {
    const QModelIndex idx = indexAt(position);
    // The click can land on empty space below the rows while a row is still selected; no menu is
    // shown then.
    if (!idx.isValid() || item_from_index(idx) == nullptr) return;
    const std::string addr = addrs.front();
    add_copy_menu(&menu, idx);
    menu.addAction(qtr("Details"), this, guarded(this, [this, addr] { window_->show_address(addr); }));
    const QString label_header = model()->headerData(LABEL, Qt::Horizontal).toString();
    // Persistent because the edit runs later: the index follows its row if the list is sorted
    // while the menu is open, and turns invalid if the row goes away.
    const QPersistentModelIndex label_idx(idx.sibling(idx.row(), LABEL));
    menu.addAction(qtr("Edit {}").replace("{}", label_header), this,
                   guarded(this, [this, label_idx] { edit(QModelIndex(label_idx)); }));
    if (interfaces::can_delete_address(wallet))
      menu.addAction(qtr("Remove from wallet"), this,
                     guarded(this, [this, addr] { window_->remove_address(addr); }));
    if (const auto url = block_explorer_URL(window_->config, "addr", addr))
      menu.addAction(qtr("View on block explorer"), this, guarded(this, [u = q(*url)] { webopen(u); }));
    // Read once, so the action does what its text says even if the state changes while the menu is
    // open.
    const bool frozen = interfaces::is_frozen_address(wallet, addr);
    menu.addAction(frozen ? qtr("Unfreeze") : qtr("Freeze"), this, guarded(this, [this, addr, frozen] {
                     window_->set_frozen_state_of_addresses({addr}, !frozen);
                   }));
  }
  // Covers all the selected addresses, so this action is offered for a multiple selection as well.
  // With no spendable coins it is left out.
  std::vector<interfaces::CoinRow> coins = interfaces::get_spendable_coin_rows(wallet, addrs);
  if (!coins.empty() && window_->utxo_list != nullptr) {
    // The coins are moved into the action and must not be used after this point. What gets spent
    // from is the list as it was when the menu opened.
    menu.addAction(qtr("Spend from"), this, guarded(this, [this, coins = std::move(coins)] {
                     window_->utxo_list->set_spend_list(coins);
                   }));
  }
  // Runs before exec(), so that whatever the hook adds is there when the menu appears.
  interfaces::hook_receive_menu(wallet, menu, addrs);
  // The position is relative to the viewport, while exec() expects screen coordinates. It blocks
  // until the menu closes, which keeps the local menu alive long enough.
  menu.exec(viewport()->mapToGlobal(position));
}

}  // namespace vantorel::qt
