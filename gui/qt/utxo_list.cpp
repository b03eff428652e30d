/*
 * Shows the wallet's coins as a table and lets the user choose which of them to spend (coin
 * control), freeze or inspect. A refresh fetches the rows, drops a spend list that no longer
 * holds, then either patches texts in the existing model or builds a new model and swaps it in
 * under the sorting proxy. The outpoint string ties the parts together: it keys the row data,
 * records the wallet's order, names the listed coins and travels in the cells, so that a selection
 * leads back to its rows. Menu actions change the spend list here, or pass freezing on to the
 * window.
 */
#include "gui/qt/utxo_list.h"

#include <QAction>
#include <QFont>
#include <QHeaderView>
#include <QMenu>
#include <QSortFilterProxyModel>
#include <QStandardItem>

#include "core/psbt.h"
#include "gui/qt/main_window.h"
#include "gui/qt/transaction_dialog.h"

namespace vantorel::qt {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// Either freeze is enough to rule a coin out, so a coin on a frozen address is refused even if it
// was never frozen itself.
bool is_spendable(const interfaces::CoinRow& c) { return !c.frozen_address && !c.frozen_coin; }

}  // namespace

UTXOList::UTXOList(VantorelWindow* window)
    : MyTreeView(window->list_owner(), [this](const QPoint& p) { create_menu(p); }, LABEL, std::vector<int>{}),
      window_(window) {
  setObjectName("utxo_list");
  setAccessibleName(qtr("Coins"));
  filter_columns = {ADDRESS, LABEL, OUTPOINT};
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  std_model_ = new QStandardItemModel(this);
  // Sorted by the cells' texts when the user asks; the wallet's order until
  // then.
  proxy_ = new QSortFilterProxyModel(this);
  proxy_->setSourceModel(std_model_);
  setModel(proxy_);
  // Must come before sorting is enabled, because enabling it sorts at once by the indicated
  // column. Section -1 means no column and leaves the rows in source order.
  header()->setSortIndicator(-1, Qt::AscendingOrder);
  setSortingEnabled(true);
  update_headers(headers());
}

std::map<int, QString> UTXOList::headers() {
  return {{OUTPOINT, qtr("Output point")},
          {ADDRESS, qtr("Address")},
          {LABEL, qtr("Label")},
          {AMOUNT, qtr("Amount")},
          {HEIGHT, qtr("Height")}};
}

std::vector<int> UTXOList::columns() const { return {OUTPOINT, ADDRESS, LABEL, AMOUNT, HEIGHT}; }

// Brings table, colours and coin control message in line with the wallet. The spend list is
// checked first, because both the in-place path and the rebuild compare or paint against it.
void UTXOList::update() {
  std::vector<interfaces::CoinRow> utxos = interfaces::get_coin_rows(window_->wallet());
  if (spend_list_) {
    std::set<std::string> present;
    for (const auto& c : utxos) present.insert(c.outpoint);
    for (const std::string& o : *spend_list_) {
      if (!present.contains(o)) {
        // A listed coin was spent elsewhere (or vanished in a reorg): coin
        // control ends rather than silently spending fewer coins.
        spend_list_.reset();
        // The reset destroyed the set this loop walks, so it must not take another step.
        break;
      }
    }
  }
  if (update_in_place(utxos)) {
    update_coincontrol_bar();
    return;
  }
  // Read before the model is swapped and applied again afterwards, so the user's sorting outlives
  // a rebuild.
  const int sort_column = header()->sortIndicatorSection();
  const Qt::SortOrder sort_order = header()->sortIndicatorOrder();
  utxo_dict_.clear();
  utxo_order_.clear();
  // The monospace font of three columns, and that no cell is edited, are
  // the columns' own.
  static const auto style = [] {
    // Built once, on the first rebuild, and shared by later models, which saves setting fonts cell
    // by cell.
    auto st = std::make_shared<ListItemModel::ColumnStyle>();
    const QVariant mono = QFont(MONOSPACE_FONT);
    for (int column : {OUTPOINT, ADDRESS, AMOUNT}) st->defaults[column][Qt::FontRole] = mono;
    // An output point's tool tip is the whole output point, unless it
    // says more.
    st->fallback_roles[OUTPOINT][Qt::ToolTipRole] = ROLE_CLIPBOARD_DATA;
    return std::shared_ptr<const ListItemModel::ColumnStyle>(std::move(st));
  }();
  // The rows go into a model the proxy does not use yet, so the view keeps showing the old one
  // until the new one is complete.
  auto* fresh = new ListItemModel(style, this);
  fresh->setHorizontalHeaderLabels(header_titles(headers()));
  const QColor green = ColorScheme::GREEN.as_color(true);
  const QColor blue = ColorScheme::BLUE.as_color(true);
  const QString selected_tip = qtr("Coin selected to be spent");
  const QString frozen_address_tip = qtr("Address is frozen");
  const QString frozen_coin_tip = qtr("Coin is frozen");
  const auto amount_format = window_->amount_format();
  utxo_order_.reserve(utxos.size());
  for (interfaces::CoinRow& c : utxos) {
    const QString outpoint = q(c.outpoint);
    // The first 16 characters of the txid and the output index: output 1 of
    // 0123456789abcdef0123... reads "0123456789abcdef...:1". The full outpoint is kept as data,
    // since this text cannot identify a coin.
    const QString short_name = q(c.txid.substr(0, 16)) + "..." + ":" + QString::number(c.out_idx);
    auto* outpoint_item = new QStandardItem(short_name);
    outpoint_item->setData(outpoint, ROLE_CLIPBOARD_DATA);
    auto* address_item = new QStandardItem(q(c.address));
    // get_selected_outpoints reads the outpoint back from this role, so it has to stay on the
    // address cell.
    address_item->setData(outpoint, Qt::UserRole);
    auto* label_item = new QStandardItem(q(c.label));
    auto* amount_item = new QStandardItem(amount_format(c.amount));
    auto* height_item = new QStandardItem(QString::number(c.height));
    // appendRow places cells by position, so this order must agree with the column constants that
    // update_in_place uses to find a cell.
    const QList<QStandardItem*> items{outpoint_item, address_item, label_item, amount_item, height_item};
    const bool listed = spend_list_ && spend_list_->contains(c.outpoint);
    if (listed) {
      for (QStandardItem* item : items) {
        item->setBackground(green);
        // The outpoint cell is left out because its tip must also carry the full outpoint; it is
        // set further down.
        if (item != outpoint_item) item->setToolTip(selected_tip);
      }
    }
    // Runs after the green pass so that blue wins on this cell. A listed coin can get here if its
    // address was frozen after it was listed.
    if (c.frozen_address) {
      address_item->setBackground(blue);
      address_item->setToolTip(frozen_address_tip);
    }
    if (c.frozen_coin) {
      outpoint_item->setBackground(blue);
      outpoint_item->setToolTip(outpoint + "\n" + frozen_coin_tip);
    } else if (listed) {
      outpoint_item->setToolTip(outpoint + "\n" + selected_tip);
    }
    fresh->appendRow(items);
    utxo_order_.push_back(c.outpoint);
    // The outpoint is stored in utxo_order_ first, because this call moves the row's contents
    // away.
    utxo_dict_.emplace(c.outpoint, std::move(c));
  }
  replace_source_model(*proxy_, std_model_, fresh);
  set_header_modes(static_cast<int>(columns().size()));
  filter();
  // The wallet's order unless the user sorted by a column.
  sort_rows(*proxy_, sort_column, sort_order);
  // Records what the rows were painted with; update_in_place compares against both values to
  // decide whether the cells still fit.
  shown_spend_list_ = spend_list_;
  shown_units_ = window_->amount_units();
  update_coincontrol_bar();
}

// Returns false when a rebuild is needed. The first loop only compares, so on false neither the
// table nor utxos has been touched and update can still use the rows. The second loop writes the
// changed cells and moves the new rows into utxo_dict_.
bool UTXOList::update_in_place(std::vector<interfaces::CoinRow>& utxos) {
  // The same coins in the same order, with the same colours: only texts
  // can differ.  Anything else is a rebuild.
  if (std_model_->rowCount() != static_cast<int>(utxos.size()) || utxo_order_.size() != utxos.size()) return false;
  // A new unit changes the amount texts although the amounts are equal, which the comparison by
  // row would miss.
  if (shown_spend_list_ != spend_list_ || shown_units_ != window_->amount_units()) return false;
  std::vector<interfaces::CoinRow*> shown;
  shown.reserve(utxos.size());
  for (std::size_t i = 0; i < utxos.size(); ++i) {
    const interfaces::CoinRow& c = utxos[i];
    if (utxo_order_[i] != c.outpoint) return false;
    auto it = utxo_dict_.find(c.outpoint);
    if (it == utxo_dict_.end()) return false;
    const interfaces::CoinRow& before = it->second;
    if (before.frozen_coin != c.frozen_coin || before.frozen_address != c.frozen_address || before.address != c.address)
      return false;
    shown.push_back(&it->second);
  }
  const auto amount_format = window_->amount_format();
  bool labels_changed = false;
  for (std::size_t i = 0; i < utxos.size(); ++i) {
    interfaces::CoinRow& c = utxos[i];
    interfaces::CoinRow& before = *shown[i];
    // Index i is a row of the source model, which keeps the wallet's order; the user's sorting
    // exists only in the proxy.
    const int row = static_cast<int>(i);
    if (c.label != before.label) {
      std_model_->item(row, LABEL)->setText(q(c.label));
      labels_changed = true;
    }
    if (c.amount != before.amount) std_model_->item(row, AMOUNT)->setText(amount_format(c.amount));
    if (c.height != before.height) std_model_->item(row, HEIGHT)->setText(QString::number(c.height));
    // Also refreshes the fields that have no cell, such as the coin handed out by get_spend_list.
    // The pointer into utxo_dict_ is still good because nothing was inserted or erased since it
    // was taken.
    before = std::move(c);
  }
  // Amount and height are not among the filter columns, and a changed address forces a rebuild, so
  // a label is the one edit here that can alter which rows match.
  if (labels_changed) filter();
  return true;
}

// Reads utxo_dict_, so it has to run after the rows are refreshed. An empty message stands for
// coin control being off.
void UTXOList::update_coincontrol_bar() {
  if (!spend_list_) {
    window_->set_coincontrol_msg(QString());
    return;
  }
  std::size_t kept = 0;
  std::int64_t amount = 0;
  for (const std::string& o : *spend_list_) {
    auto it = utxo_dict_.find(o);
    // A coin may have been frozen since it was listed; it then counts neither towards the number
    // nor the amount.
    if (it == utxo_dict_.end() || !is_spendable(it->second)) continue;
    ++kept;
    amount += it->second.amount;
  }
  QString text = qtr("{} outputs available ({} total)");
  // Each pass fills the first placeholder left, so the order of the arguments matters: 2 usable
  // coins out of 5 give "2 outputs available (5 total)". A translation without placeholders stays
  // as it is.
  for (const QString& arg : {QString::number(kept), QString::number(utxo_dict_.size())}) {
    const qsizetype at = text.indexOf("{}");
    if (at >= 0) text.replace(at, 2, arg);
  }
  window_->set_coincontrol_msg(qtr("Coin control active") + ": " + text + ", " +
                               window_->format_amount_and_units(amount));
}

// No value turns coin control off, while an empty vector turns it on with nothing to spend. Frozen
// coins are dropped, so a list made up of them also ends as an empty set, not as off.
void UTXOList::set_spend_list(const std::optional<std::vector<interfaces::CoinRow>>& coins) {
  if (!coins) {
    spend_list_.reset();
  } else {
    std::set<std::string> listed;
    for (const auto& c : *coins)
      if (is_spendable(c)) listed.insert(c.outpoint);
    spend_list_ = std::move(listed);
  }
  update();
}

// Keeps the same distinction: nullopt when coin control is off, an empty vector when it is on
// without coins. The inputs come in the wallet's order, and each is a copy, so a caller's changes
// do not reach the stored rows.
std::optional<std::vector<std::shared_ptr<PartialTxInput>>> UTXOList::get_spend_list() const {
  if (!spend_list_) return std::nullopt;
  std::vector<std::shared_ptr<PartialTxInput>> coins;
  for (const std::string& o : utxo_order_) {
    if (!spend_list_->contains(o)) continue;
    // Cannot throw for a missing key, because a rebuild fills utxo_order_ and utxo_dict_ with the
    // same outpoints.
    const auto& c = utxo_dict_.at(o);
    if (c.coin) coins.push_back(std::make_shared<PartialTxInput>(*c.coin));
  }
  return coins;
}

std::vector<std::string> UTXOList::get_selected_outpoints() const {
  std::vector<std::string> out;
  for (const QModelIndex& idx : selected_in_column(ADDRESS)) out.push_back(idx.data(Qt::UserRole).toString().toStdString());
  return out;
}

void UTXOList::create_menu(const QPoint& position) {
  // Copies, not references: the open menu runs an event loop, and a refresh during it may clear
  // utxo_dict_.
  std::vector<interfaces::CoinRow> coins;
  for (const std::string& o : get_selected_outpoints()) {
    auto it = utxo_dict_.find(o);
    if (it != utxo_dict_.end()) coins.push_back(it->second);
  }
  QMenu menu;
  // Lets the branches below add separators freely; neighbouring ones merge, and those at either
  // end are hidden.
  menu.setSeparatorsCollapsible(true);
  if (coins.empty()) {
    menu.addAction(qtr("Spend (select none)"), this,
                   guarded(this, [this] { set_spend_list(std::vector<interfaces::CoinRow>{}); }));
  } else {
    menu.addAction(qtr("Spend"), this, guarded(this, [this, coins] { set_spend_list(coins); }));
  }
  if (coins.size() == 1) {
    const interfaces::CoinRow& utxo = coins.front();
    // Cuts at the last colon: "ab12:1" gives "ab12".
    const std::string txid = utxo.outpoint.substr(0, utxo.outpoint.rfind(':'));
    if (std::shared_ptr<const Transaction> tx = interfaces::get_wallet_transaction(window_->wallet(), txid)) {
      menu.addAction(qtr("Details"), this, guarded(this, [this, tx, txid] {
                       show_transaction(*tx, *window_, QString::fromStdString(window_->wallet().get_label(txid)));
                     }));
    }
    const QModelIndex idx = indexAt(position);
    // With one coin selected, a click beside the rows shows no menu at all, as there is no cell to
    // copy from.
    if (!idx.isValid()) return;
    add_copy_menu(&menu, idx);
    const std::string outpoint = utxo.outpoint, address = utxo.address;
    if (!utxo.frozen_coin) {
      menu.addAction(qtr("Freeze Coin"), this,
                     guarded(this, [this, outpoint] { window_->set_frozen_state_of_coins({outpoint}, true); }));
    } else {
      menu.addSeparator();
      menu.addAction(qtr("Coin is frozen"))->setEnabled(false);
      menu.addAction(qtr("Unfreeze Coin"), this,
                     guarded(this, [this, outpoint] { window_->set_frozen_state_of_coins({outpoint}, false); }));
      menu.addSeparator();
    }
    if (!utxo.frozen_address) {
      menu.addAction(qtr("Freeze Address"), this,
                     guarded(this, [this, address] { window_->set_frozen_state_of_addresses({address}, true); }));
    } else {
      menu.addSeparator();
      menu.addAction(qtr("Address is frozen"))->setEnabled(false);
      menu.addAction(qtr("Unfreeze Address"), this,
                     guarded(this, [this, address] { window_->set_frozen_state_of_addresses({address}, false); }));
      menu.addSeparator();
    }
  } else if (coins.size() > 1) {
    menu.addSeparator();
    std::vector<std::string> outpoints, addresses;
    // The "any" flags start false and the "all" flags true. With one of three coins frozen, both
    // the freeze and the unfreeze entry appear.
    bool any_frozen = false, all_frozen = true, any_address_frozen = false, all_addresses_frozen = true;
    std::set<std::string> seen;
    for (const auto& c : coins) {
      outpoints.push_back(c.outpoint);
      any_frozen |= c.frozen_coin;
      all_frozen &= c.frozen_coin;
      any_address_frozen |= c.frozen_address;
      all_addresses_frozen &= c.frozen_address;
      // Several coins can share an address; it is passed on once, at its first appearance.
      if (seen.insert(c.address).second) addresses.push_back(c.address);
    }
    if (!all_frozen)
      menu.addAction(qtr("Freeze Coins"), this,
                     guarded(this, [this, outpoints] { window_->set_frozen_state_of_coins(outpoints, true); }));
    if (any_frozen)
      menu.addAction(qtr("Unfreeze Coins"), this,
                     guarded(this, [this, outpoints] { window_->set_frozen_state_of_coins(outpoints, false); }));
    if (!all_addresses_frozen)
      menu.addAction(qtr("Freeze Addresses"), this,
                     guarded(this, [this, addresses] { window_->set_frozen_state_of_addresses(addresses, true); }));
    if (any_address_frozen)
      menu.addAction(qtr("Unfreeze Addresses"), this,
                     guarded(this, [this, addresses] { window_->set_frozen_state_of_addresses(addresses, false); }));
  }
  // The position is relative to the viewport, as indexAt expects, so it is mapped from there and
  // not from the whole widget. The call returns when the menu closes.
  menu.exec(viewport()->mapToGlobal(position));
}

}  // namespace vantorel::qt
