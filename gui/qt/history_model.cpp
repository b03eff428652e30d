// The history model: the tree of history items, its cells, its rebuild
// from the wallet and the in-place updates of rows; and its sort proxy.
#include <stdexcept>

#include <QBrush>
#include <QColor>
#include <QCoreApplication>
#include <QFont>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QThread>

#include "core/format.h"
#include "core/json.h"
#include "core/threads.h"
#include "gui/interfaces/node.h"
#include "gui/interfaces/wallet.h"
#include "gui/qt/history_list.h"
#include "gui/qt/main_window.h"
#include "gui/qt/utxo_list.h"

namespace vantorel::qt {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// A valid QVariant that holds nullptr, not an empty QVariant. HistorySortModel::lessThan logs an
// error for an empty one, but sorts this one as minus infinity, so a cell without a value must
// return this for Qt::UserRole.
const QVariant& none_value() {
  static const QVariant none = QVariant::fromValue(nullptr);
  return none;
}

QVariant decimal_or_none(const std::optional<Decimal>& d) {
  return d ? QVariant::fromValue(*d) : none_value();
}

// Sums the on-chain and Lightning parts, a missing part counting as 0. A group with -100000 on
// chain and 99000 over Lightning gives -1000.
std::int64_t amount_of(const interfaces::HistoryEntry& item) {
  return item.bc_value.value_or(0) + item.ln_value.value_or(0);
}

// Callers dereference the txid once this holds, so the test for its presence must stay. An item
// flagged as Lightning does not count even if it carries a txid.
bool is_onchain(const interfaces::HistoryEntry& item) { return !item.lightning && item.txid.has_value(); }

// The status code of a transaction known only to this machine.
constexpr int kStatusLocal = 3;

}  // namespace

const std::map<int, std::string>& TX_ICONS() {
  static const std::map<int, std::string> icons = {
      {0, "unconfirmed.png"}, {1, "warning.png"}, {2, "unconfirmed.png"}, {3, "offline_tx.png"},
      {4, "clock1.png"},      {5, "clock2.png"},  {6, "clock3.png"},      {7, "clock4.png"},
      {8, "clock5.png"},      {9, "confirmed.png"},
  };
  return icons;
}

// Falls back to the item's own key when there is neither txid nor payment hash. The result can
// differ from item.key, which is what position_ is indexed by, so the two are not interchangeable.
std::string get_item_key(const interfaces::HistoryEntry& item) {
  if (item.txid) return *item.txid;
  return item.payment_hash.value_or(item.key);
}

// ---------------------------------------------------------------------------
// HistoryNode

HistoryNode::HistoryNode(HistoryModel* model, interfaces::HistoryEntry data)
    : CustomNode(model), history_model_(model), data_(std::move(data)) {}

// Only the row and column of the index are used; the content comes from this node's own copy of
// the item. Qt::UserRole returns raw values for sorting and the display role returns formatted
// text, so a new column needs a case in both switches.
QVariant HistoryNode::get_data_for_role(const QModelIndex& index, int role) const {
  const interfaces::HistoryEntry& item = data_;
  const int col = index.column();
  const bool is_lightning = item.lightning;
  VantorelWindow* window = history_model_->window();

  // Evaluated only by the roles that need it, since a cache miss in tx_status asks the wallet. A
  // Lightning item never reaches that cache: its text is its time, or "unconfirmed" without one.
  const auto status = [&]() -> interfaces::TxStatus {
    if (is_lightning) return {0, item.timestamp ? format_time(item.timestamp) : std::string("unconfirmed")};
    return history_model_->tx_status(item);
  };

  if (role == Qt::UserRole) {
    switch (col) {
      // The row counts within its parent in the source model. Three rows get 0, -1 and -2, so an
      // ascending sort shows row 2, then 1, then 0.
      case HistoryColumns::STATUS:
        // Ascending order puts the last (newest) rows first.
        return QVariant::fromValue(qlonglong(-index.row()));
      case HistoryColumns::DESCRIPTION:
        return item.label ? QVariant(q(*item.label)) : none_value();
      case HistoryColumns::AMOUNT:
        return QVariant::fromValue(qlonglong(amount_of(item)));
      case HistoryColumns::BALANCE:
        return QVariant::fromValue(qlonglong(item.balance));
      case HistoryColumns::FIAT_VALUE:
        return decimal_or_none(item.fiat_value);
      case HistoryColumns::FIAT_ACQ_PRICE:
        return decimal_or_none(item.acquisition_price);
      case HistoryColumns::FIAT_CAP_GAINS:
        return decimal_or_none(item.capital_gain);
      case HistoryColumns::TXID:
        return !is_lightning && item.txid ? QVariant(q(*item.txid)) : none_value();
      default:
        return {};
    }
  }
  if (role == Qt::DecorationRole) {
    if (col != HistoryColumns::STATUS) return {};
    if (is_lightning) return read_QIcon("lightning.png");
    // A status code that is not in the table leaves the cell without an icon.
    const auto icon = TX_ICONS().find(status().first);
    return icon != TX_ICONS().end() ? QVariant(read_QIcon(icon->second)) : QVariant();
  }
  if (role == Qt::ToolTipRole) {
    if (col != HistoryColumns::STATUS) return {};
    if (is_lightning) return qtr("lightning transaction");
    if (status().first == kStatusLocal) {
      return qtr("This transaction is only available on your local machine.") + "\n" +
             qtr("The currently connected server does not know about it.") + "\n" +
             qtr("You can either broadcast it now, or simply remove it.");
    }
    // A missing count reads as "0 confirmations"; only exactly 1 takes the singular.
    const int conf = item.confirmations.value_or(0);
    return QString::number(conf) + (conf == 1 ? qtr(" confirmation") : qtr(" confirmations"));
  }
  if (col > HistoryColumns::DESCRIPTION && role == Qt::TextAlignmentRole) {
    return static_cast<int>(Qt::AlignRight | Qt::AlignVCenter);
  }
  if (col > HistoryColumns::DESCRIPTION && role == Qt::FontRole) return QFont(MONOSPACE_FONT);
  if (role == Qt::ForegroundRole) {
    // The colour follows item.value, not the sum that amount_of shows. On a group row that value
    // is the total accumulated in refresh.
    if ((col == HistoryColumns::DESCRIPTION || col == HistoryColumns::AMOUNT) && item.value < 0)
      return QBrush(QColor("#BC1E1E"));
    if (col == HistoryColumns::FIAT_VALUE && item.fiat_value && item.fiat_default == false)
      return QBrush(QColor("#1E1EFF"));
    return {};
  }
  // The edit role shares the display text, so an editor opens with what the cell shows.
  if (role != Qt::DisplayRole && role != Qt::EditRole) return {};
  switch (col) {
    case HistoryColumns::STATUS:
      return q(status().second);
    case HistoryColumns::DESCRIPTION:
      return q(item.label.value_or(""));
    case HistoryColumns::AMOUNT:
      return window->format_amount(amount_of(item), /*is_diff=*/true, /*whitespaces=*/true);
    case HistoryColumns::BALANCE:
      return window->format_amount(item.balance, false, true);
    case HistoryColumns::FIAT_VALUE:
      if (item.fiat_value) return q(interfaces::format_fiat(&window->node, *item.fiat_value));
      return {};
    case HistoryColumns::FIAT_ACQ_PRICE:
      // Shown only for items with a negative value; other rows leave the cell empty even if a
      // price is set.
      if (item.value < 0 && item.acquisition_price)
        return q(interfaces::format_fiat(&window->node, *item.acquisition_price));
      return {};
    case HistoryColumns::FIAT_CAP_GAINS:
      if (item.capital_gain) return q(interfaces::format_fiat(&window->node, *item.capital_gain));
      return {};
    case HistoryColumns::TXID:
      return !is_lightning && item.txid ? q(*item.txid) : QString();
    default:
      return {};
  }
}

// ---------------------------------------------------------------------------
// HistoryModel

HistoryModel::HistoryModel(VantorelWindow* window)
    : CustomModel(window, HistoryColumns::count), Logger("gui.qt.history_list.HistoryModel"), window_(window) {}

HistoryModel::~HistoryModel() = default;

// Must run before the first refresh, which throws while no view is set.
void HistoryModel::set_view(HistoryList* history_list) {
  view_ = history_list;
  set_visibility_of_columns();
}

// The key is the entry's own key field. The pointer goes into transactions_ and is dangling once a
// refresh replaces that vector, so it must not be kept.
const interfaces::HistoryEntry* HistoryModel::transaction(const std::string& key) const {
  const auto it = position_.find(key);
  return it == position_.end() ? nullptr : &transactions_[it->second];
}

// Carries over height, confirmations and timestamp only; the block position and header hash keep
// their defaults.
TxMinedInfo HistoryModel::tx_mined_info_from_tx_item(const interfaces::HistoryEntry& item) {
  TxMinedInfo info;
  info.height = item.height;
  info.conf = item.confirmations;
  info.timestamp = item.timestamp;
  return info;
}

// The cache is mutable so that const painting code can fill it on a miss. An entry then stays
// until refresh rebuilds the cache or update_tx_mined_status overwrites it, so a change of status
// must go through one of those.
interfaces::TxStatus HistoryModel::tx_status(const interfaces::HistoryEntry& item) const {
  const std::string txid = item.txid.value_or(item.key);
  const auto it = tx_status_cache_.find(txid);
  if (it != tx_status_cache_.end()) return it->second;
  interfaces::TxStatus status = interfaces::get_tx_status(window_->wallet(), txid, tx_mined_info_from_tx_item(item));
  tx_status_cache_[txid] = status;
  return status;
}

void HistoryModel::set_visibility_of_columns() {
  const interfaces::HistoryFiat fiat = interfaces::get_history_fiat(&window_->node);
  // Compared before fiat_ is overwritten, because headerData builds the fiat titles from fiat_ and
  // the header must be told when they change. This also works before a view is bound; only the
  // hiding of columns needs one.
  const bool headers_changed = fiat.show_history != fiat_.show_history || fiat.currency != fiat_.currency;
  fiat_ = fiat;
  if (headers_changed) Q_EMIT headerDataChanged(Qt::Horizontal, HistoryColumns::FIAT_VALUE, HistoryColumns::FIAT_CAP_GAINS);
  if (view_ == nullptr) return;
  // Both settings are needed. With the fiat history on and capital gains off, the value column
  // shows while the acquisition price and gains columns stay hidden.
  const bool cap_gains = fiat_.show_history && fiat_.capital_gains;
  view_->setColumnHidden(HistoryColumns::TXID, true);
  view_->setColumnHidden(HistoryColumns::FIAT_VALUE, !fiat_.show_history);
  view_->setColumnHidden(HistoryColumns::FIAT_ACQ_PRICE, !cap_gains);
  view_->setColumnHidden(HistoryColumns::FIAT_CAP_GAINS, !cap_gains);
}

// Replaces the whole tree rather than patching it: it remembers the current row, fetches the
// history, removes the old rows, inserts a tree built apart and then restores the row. Throws
// std::logic_error off the GUI thread or without a view. When the view defers the update, it
// returns before anything has changed.
void HistoryModel::refresh(const std::string& reason) {
  logger().info("refreshing... reason: " + reason);
  if (QThread::currentThread() != QCoreApplication::instance()->thread())
    throw std::logic_error("must be called from GUI thread");
  if (view_ == nullptr) throw std::logic_error("view not set");
  ScopedProfiler timer("HistoryModel.refresh");
  if (view_->maybe_defer_update()) return;

  // The current row, as a path of row positions from the top.
  std::vector<int> selected_path;
  // These are rows of the view's model, so sorting is already included, and the path must be
  // resolved through that same model later. The second child of the third top row gives [2, 1].
  // The path records positions, not items.
  if (QItemSelectionModel* sel = view_->selectionModel()) {
    for (QModelIndex i = sel->currentIndex(); i.isValid(); i = i.parent())
      selected_path.insert(selected_path.begin(), i.row());
  }
  interfaces::clear_fx_history_used_spot(&window_->node);
  set_visibility_of_columns();

  std::vector<interfaces::HistoryEntry> transactions = interfaces::get_full_history(
      &window_->node, window_->wallet(), get_domain(), should_include_lightning_payments());
  // An unchanged history keeps its nodes, and with them the selection. This relies on the in-place
  // updates writing to transactions_ as well as to the nodes; otherwise the next refresh would
  // rebuild for a change already on screen. Column visibility was applied above, so a settings
  // change takes effect even on this path.
  if (transactions == transactions_) return;
  ++rebuilds_;

  // Removing rows needs a valid range, so an empty tree skips this block. nodes_by_txid_ holds raw
  // pointers into the old tree and has to be emptied together with it.
  if (const int old_count = root()->childCount(); old_count > 0) {
    beginRemoveRows(QModelIndex(), 0, old_count - 1);
    transactions_.clear();
    position_.clear();
    nodes_by_txid_.clear();
    reset_root();
    endRemoveRows();
  }

  // The new tree is built apart and takes the root's place inside the
  // insertion, so that the model never shows rows it has not announced.
  std::unique_ptr<CustomNode> new_root = make_empty_root();
  // Maps each group id to its top-level row. The pointers are not owning; new_root owns the nodes.
  std::unordered_map<std::string, HistoryNode*> parents;
  for (const interfaces::HistoryEntry& item : transactions) {
    auto node = std::make_unique<HistoryNode>(this, item);
    if (!item.group_id) {
      new_root->addChild(std::move(node));
      continue;
    }
    const auto found = parents.find(*item.group_id);
    if (found == parents.end()) {
      // The first item of a group goes in as a plain top-level row. If no second item follows, it
      // stays one and never gets a child.
      parents[*item.group_id] = static_cast<HistoryNode*>(new_root->addChild(std::move(node)));
      continue;
    }
    HistoryNode* parent = found->second;
    interfaces::HistoryEntry& group = parent->get_data();
    if (parent->childCount() == 0) {
      // The parent's own item becomes its first child; the parent row now
      // stands for the group.
      interfaces::HistoryEntry first = group;
      // `group` refers to the parent's data, so the item had to be copied before these lines
      // overwrite it. Value, balance and fiat value are left as they are: they already hold the
      // first item's share, to which the later items are added.
      group.label = first.group_label;
      group.bc_value = first.bc_value.value_or(0);
      group.ln_value = first.ln_value.value_or(0);
      parent->addChild(std::make_unique<HistoryNode>(this, std::move(first)));
    }
    // `node` is moved away here, but `item` refers to the fetched list and stays usable below.
    parent->addChild(std::move(node));
    // Overwritten rather than summed, so the group shows the balance after its last item in the
    // wallet's order.
    group.balance = item.balance;
    group.value += item.value;
    if (item.group_label) group.label = item.group_label;
    // Parts are summed separately. A first item of -100000 on chain starts the group at -100000
    // and 0; a second of 99000 over Lightning makes that -100000 and 99000, which amount_of shows
    // as -1000.
    if (item.bc_value) group.bc_value = group.bc_value.value_or(0) + *item.bc_value;
    if (item.ln_value) group.ln_value = group.ln_value.value_or(0) + *item.ln_value;
    // A missing fiat value adds nothing and does not erase the sum: 20, none and 5 give 25.
    if (item.fiat_value) group.fiat_value = group.fiat_value ? *group.fiat_value + *item.fiat_value : *item.fiat_value;
    // The transaction that the group is named after lends the parent its txid, time and
    // confirmations, so the parent shows an on-chain status and is indexed under that txid below.
    // If this transaction came first, the parent already has them from its own item.
    if (item.txid && item.txid == item.group_id) {
      group.lightning = false;
      group.txid = item.txid;
      group.timestamp = item.timestamp;
      group.height = item.height;
      group.confirmations = item.confirmations;
    }
  }

  std::unordered_multimap<std::string, HistoryNode*> by_txid;
  // Walks the new tree with an explicit stack. The root is not a HistoryNode, so only its
  // descendants are cast. A parent and its child can share a txid, which is why the index is a
  // multimap.
  std::vector<CustomNode*> pending{new_root.get()};
  while (!pending.empty()) {
    CustomNode* n = pending.back();
    pending.pop_back();
    for (int r = 0; r < n->childCount(); ++r) {
      auto* child = static_cast<HistoryNode*>(n->child(r));
      if (is_onchain(child->get_data())) by_txid.emplace(*child->get_data().txid, child);
      pending.push_back(child);
    }
  }

  // Counted before new_root is moved away. An empty history still gets its new root, but announces
  // no rows, since a range from 0 to -1 would be invalid.
  const int new_count = new_root->childCount();
  if (new_count > 0) beginInsertRows(QModelIndex(), 0, new_count - 1);
  set_root(std::move(new_root));
  transactions_ = std::move(transactions);
  position_.clear();
  position_.reserve(transactions_.size());
  // emplace keeps the first position if a key occurs twice.
  for (std::size_t i = 0; i < transactions_.size(); ++i) position_.emplace(transactions_[i].key, i);
  nodes_by_txid_ = std::move(by_txid);
  // Before the rows show: painting and filtering read the statuses.
  rebuild_status_cache();
  if (new_count > 0) endInsertRows();

  if (!selected_path.empty() && view_->selectionModel() != nullptr) {
    QModelIndex idx;
    // Starts from the invalid index, which stands for the top level, and goes down one level per
    // entry. If the path leads nowhere in the new tree, no row is selected.
    for (int r : selected_path) {
      idx = view_->model()->index(r, 0, idx);
      if (!idx.isValid()) break;
    }
    if (idx.isValid())
      view_->selectionModel()->setCurrentIndex(idx, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  }
  view_->filter();
  view_->fill_years();
}

// Asks the wallet for all statuses in one call instead of one per painted row. Statuses are
// matched to items by position, so the order of `items` must not change between the call and the
// loop.
void HistoryModel::rebuild_status_cache() {
  std::vector<std::pair<std::string, TxMinedInfo>> items;
  items.reserve(transactions_.size());
  for (const interfaces::HistoryEntry& item : transactions_)
    if (is_onchain(item)) items.emplace_back(*item.txid, tx_mined_info_from_tx_item(item));
  std::vector<interfaces::TxStatus> statuses = interfaces::get_tx_statuses(window_->wallet(), items);
  tx_status_cache_.clear();
  tx_status_cache_.reserve(statuses.size());
  // Stops at the shorter list; an item left without a status is looked up by tx_status when first
  // needed.
  for (std::size_t i = 0; i < statuses.size() && i < items.size(); ++i)
    tx_status_cache_[items[i].first] = std::move(statuses[i]);
}

void HistoryModel::rows_changed(const std::string& txid) {
  // One txid can have several rows, such as a group's parent and the child below it, and each
  // needs its own signal. An unknown txid gives an empty range and no signal.
  const auto [begin, end] = nodes_by_txid_.equal_range(txid);
  for (auto it = begin; it != end; ++it)
    Q_EMIT dataChanged(index_of(it->second, 0), index_of(it->second, HistoryColumns::count - 1));
}

void HistoryModel::update_label(const QModelIndex& index) {
  if (!index.isValid()) return;
  auto* node = static_cast<HistoryNode*>(node_of(index));
  interfaces::HistoryEntry& item = node->get_data();
  // The wallet looks the label up by txid or payment hash, while position_ below is searched by
  // item.key.
  const std::string key = get_item_key(item);
  item.label = interfaces::get_label_for_txid(window_->wallet(), key);
  // The current history follows, so that the next refresh does not see a
  // change that is already shown.
  if (const auto pos = position_.find(item.key); pos != position_.end()) transactions_[pos->second].label = item.label;
  const QModelIndex cell = index_of(node, HistoryColumns::DESCRIPTION);
  Q_EMIT dataChanged(cell, cell, {Qt::DisplayRole});
  if (window_->utxo_list != nullptr) window_->utxo_list->update();
}

void HistoryModel::update_fiat(const QModelIndex& index) {
  if (!index.isValid()) return;
  auto* node = static_cast<HistoryNode*>(node_of(index));
  interfaces::HistoryEntry& item = node->get_data();
  // A Lightning payment has no transaction whose fiat fields the wallet
  // could compute: its row keeps what it shows.
  if (!item.txid) return;
  // No result leaves the row as it was and sends no signal.
  const std::optional<interfaces::TxItemFiat> fiat =
      interfaces::get_tx_item_fiat(&window_->node, window_->wallet(), *item.txid, item.value, item.fee_sat);
  if (!fiat) return;
  // The fiat value and its default flag are always replaced, even by an empty value, while the
  // acquisition price and gain are replaced only when the wallet returns them. It runs on the node
  // and on the stored history alike, so that the next refresh finds them equal.
  const auto merge = [&fiat](interfaces::HistoryEntry& e) {
    e.fiat_value = fiat->fiat_value;
    e.fiat_default = fiat->fiat_default;
    if (fiat->acquisition_price) e.acquisition_price = fiat->acquisition_price;
    if (fiat->capital_gain) e.capital_gain = fiat->capital_gain;
  };
  merge(item);
  if (const auto pos = position_.find(item.key); pos != position_.end()) merge(transactions_[pos->second]);
  // The capital gain follows the fiat value: its cells change too.
  Q_EMIT dataChanged(index_of(node, HistoryColumns::FIAT_VALUE), index_of(node, HistoryColumns::FIAT_CAP_GAINS),
                     {Qt::DisplayRole, Qt::ForegroundRole});
}

// Changes an item in three places: the status cache, the stored history and the nodes that show
// it. The signal comes last, because repainting reads the cache and the nodes. A hash that is not
// in the current history is ignored.
void HistoryModel::update_tx_mined_status(const std::string& tx_hash, const TxMinedInfo& tx_mined_info) {
  const auto pos = position_.find(tx_hash);
  if (pos == position_.end()) return;
  tx_status_cache_[tx_hash] = interfaces::get_tx_status(window_->wallet(), tx_hash, tx_mined_info);
  const auto apply = [&tx_mined_info](interfaces::HistoryEntry& e) {
    e.height = tx_mined_info.height;
    e.confirmations = tx_mined_info.conf;
    e.timestamp = tx_mined_info.timestamp;
    e.txpos_in_block = tx_mined_info.txpos;
  };
  apply(transactions_[pos->second]);
  const auto [begin, end] = nodes_by_txid_.equal_range(tx_hash);
  // Each node holds its own copy of the item, so changing transactions_ alone would not alter what
  // is shown.
  for (auto it = begin; it != end; ++it) apply(it->second->get_data());
  rows_changed(tx_hash);
}

void HistoryModel::update_tx_mined_status_json(const QString& tx_hash, const QString& mined_info_json) {
  const json info = json_decode(mined_info_json.toStdString());
  TxMinedInfo mined;
  if (info.is_array()) {
    // Reading past the end yields null, which fails the type checks below. A short array, or a
    // field of another type, therefore leaves the default in place: [800000, 1, null, 5] sets
    // height, confirmations and block position but not the timestamp. Text that decodes to
    // something other than an array leaves all the defaults.
    const auto at = [&info](std::size_t i) { return i < info.size() ? info[i] : json(nullptr); };
    if (at(0).is_number_integer()) mined.height = at(0).get<int>();
    if (at(1).is_number_integer()) mined.conf = at(1).get<int>();
    if (at(2).is_number_integer()) mined.timestamp = at(2).get<std::int64_t>();
    if (at(3).is_number_integer()) mined.txpos = at(3).get<int>();
    if (at(4).is_string()) mined.header_hash = at(4).get<std::string>();
  }
  update_tx_mined_status(tx_hash.toStdString(), mined);
}

void HistoryModel::on_fee_histogram() {
  // The rows themselves change while walking: take the list first.
  std::vector<std::pair<std::string, TxMinedInfo>> unconfirmed;
  // Passes each unconfirmed transaction through update_tx_mined_status with the mined info it
  // already has, so that its status is asked from the wallet again instead of coming from the
  // cache. A missing confirmation count is treated as 0.
  for (const interfaces::HistoryEntry& item : transactions_) {
    if (!is_onchain(item) || item.confirmations.value_or(0) > 0) continue;
    unconfirmed.emplace_back(*item.txid, tx_mined_info_from_tx_item(item));
  }
  for (const auto& [txid, info] : unconfirmed) update_tx_mined_status(txid, info);
}

QVariant HistoryModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  // Reads the fiat settings stored by set_visibility_of_columns, so a new currency appears here
  // only after that has run. With EUR and the fiat history on, the first fiat column is titled
  // "EUR Value".
  const bool fiat = fiat_.show_history;
  const QString ccy = q(fiat_.currency);
  switch (section) {
    case HistoryColumns::STATUS:
      return qtr("Date");
    case HistoryColumns::DESCRIPTION:
      return qtr("Description");
    case HistoryColumns::AMOUNT:
      return qtr("Amount");
    case HistoryColumns::BALANCE:
      return qtr("Balance");
    case HistoryColumns::FIAT_VALUE:
      return fiat ? ccy + " " + qtr("Value") : qtr("n/a fiat value");
    case HistoryColumns::FIAT_ACQ_PRICE:
      return fiat ? ccy + " " + qtr("Acquisition price") : qtr("n/a fiat acquisition price");
    case HistoryColumns::FIAT_CAP_GAINS:
      return fiat ? ccy + " " + qtr("Capital Gains") : qtr("n/a fiat capital gains");
    case HistoryColumns::TXID:
      return QStringLiteral("TXID");
    default:
      return {};
  }
}

Qt::ItemFlags HistoryModel::flags(const QModelIndex& index) const {
  Qt::ItemFlags f = CustomModel::flags(index);
  // The view decides which columns can be edited; until one is bound, the base flags apply
  // unchanged.
  if (index.isValid() && view_ != nullptr && view_->editable_columns().contains(index.column()))
    f |= Qt::ItemIsEditable;
  return f;
}

// ---------------------------------------------------------------------------
// AddressHistoryModel

AddressHistoryModel::AddressHistoryModel(VantorelWindow* window, std::string address)
    : HistoryModel(window), address_(std::move(address)) {}

// ---------------------------------------------------------------------------
// HistorySortModel

namespace {

// A sort value as the comparison sees it: none and NaN are minus infinity.
struct SortKey {
  // OTHER is the default and covers the types that sort_key does not handle; such a value is never
  // less than another.
  enum Kind { MINUS_INFINITY, INTEGER, DECIMAL, TEXT, OTHER } kind = OTHER;
  qlonglong integer = 0;
  Decimal decimal;
  QString text;
};

// Goes by the exact type stored in the variant, so a new sort value type needs a branch here. NaN
// joins the missing values because it has no place in an ordering of numbers.
SortKey sort_key(const QVariant& v) {
  SortKey k;
  const QMetaType type = v.metaType();
  if (type == QMetaType::fromType<std::nullptr_t>()) {
    k.kind = SortKey::MINUS_INFINITY;
  } else if (type == QMetaType::fromType<Decimal>()) {
    k.decimal = v.value<Decimal>();
    k.kind = k.decimal.is_nan() ? SortKey::MINUS_INFINITY : SortKey::DECIMAL;
  } else if (type == QMetaType::fromType<qlonglong>() || type == QMetaType::fromType<int>()) {
    k.kind = SortKey::INTEGER;
    k.integer = v.toLongLong();
  } else if (type == QMetaType::fromType<QString>()) {
    k.kind = SortKey::TEXT;
    k.text = v.toString();
  }
  return k;
}

bool is_number(const SortKey& k) { return k.kind == SortKey::INTEGER || k.kind == SortKey::DECIMAL; }

// Expects a key for which is_number holds; other kinds would turn into 0.
Decimal as_decimal(const SortKey& k) { return k.kind == SortKey::DECIMAL ? k.decimal : Decimal(static_cast<std::int64_t>(k.integer)); }

}  // namespace

// Compares the raw Qt::UserRole values, not the display text, so amounts sort by size and not by
// their formatted digits.
bool HistorySortModel::lessThan(const QModelIndex& source_left, const QModelIndex& source_right) const {
  const QVariant v1 = sourceModel()->data(source_left, Qt::UserRole);
  const QVariant v2 = sourceModel()->data(source_right, Qt::UserRole);
  if (!v1.isValid() || !v2.isValid()) {
    // The model sets a sort value on every cell: this is a fault of the
    // model, and Qt's sorting cannot carry an exception through.
    get_logger("gui.qt.history_list").error("UserRole not set for column " + std::to_string(source_left.column()));
    return false;
  }
  const SortKey a = sort_key(v1), b = sort_key(v2);
  // A missing value sorts below a number, and two missing values are equal: none < 5 is true,
  // while 5 < none and none < none are false.
  if (a.kind == SortKey::MINUS_INFINITY) return is_number(b);
  if (b.kind == SortKey::MINUS_INFINITY) return false;
  if (a.kind == SortKey::INTEGER && b.kind == SortKey::INTEGER) return a.integer < b.integer;
  // Reached with at least one decimal, as two integers were compared directly above. The integer
  // is converted, so 2 sorts below 2.5.
  if (is_number(a) && is_number(b)) return as_decimal(a) < as_decimal(b);
  // QString compares by character code, so case matters: "Z" comes before "a".
  if (a.kind == SortKey::TEXT && b.kind == SortKey::TEXT) return a.text < b.text;
  // Values that cannot be compared count as not less.
  return false;
}

}  // namespace vantorel::qt
