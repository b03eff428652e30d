// The history view: its toolbar and date filter, editing, activation, the
// context menu, removing local transactions, dropped transaction files,
// the summary window and the history export.
#include "gui/qt/history_list.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <stdexcept>

#include <QCalendarWidget>
#include <QComboBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "core/block_explorer.h"
#include "core/exceptions.h"
#include "core/format.h"
#include "core/simple_config.h"
#include "core/transaction.h"
#include "gui/interfaces/node.h"
#include "gui/interfaces/transactions.h"
#include "gui/interfaces/wallet.h"
#include "gui/qt/history_plot.h"
#include "gui/qt/main_window.h"
#include "gui/qt/transaction_dialog.h"

namespace vantorel::qt {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// Empty for an entry without a timestamp; should_hide keeps such entries visible and fill_years
// counts them in the current year.
std::optional<QDateTime> date_of(const interfaces::HistoryEntry& item) {
  if (!item.timestamp) return std::nullopt;
  return QDateTime::fromSecsSinceEpoch(*item.timestamp);
}

// A CSV field: quoted (inner quotes doubled) only when it holds the
// separator, a quote or a line break.
std::string csv_field(const std::string& text) {
  // For example, a,b is written as "a,b" in quotes, while plain text stays as it is.
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// A text member, or an empty text for a missing or null one.
std::string text_field(const json& item, const char* key) {
  const auto it = item.find(key);
  if (it == item.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  // Numbers and other values that are not strings are written in their JSON form.
  return json_encode(*it);
}

// The local date and time of a block, to the second.
std::string local_seconds(const json& item) {
  const auto it = item.find("timestamp");
  // A transaction without an integer timestamp gets an empty field, which keeps the number of
  // columns the same.
  if (it == item.end() || !it->is_number_integer()) return {};
  const std::optional<std::tm> tm = timestamp_to_datetime(it->get<std::int64_t>());
  if (!tm) return {};
  char buf[32];
  // strftime returns 0 when the buffer is too small; this format needs 19 characters and the
  // terminator, so 32 are enough.
  if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &*tm) == 0) return {};
  return buf;
}

}  // namespace

QString format_date(const std::optional<QDateTime>& date) {
  if (!date) return QStringLiteral("None");
  return date->date().toString(QStringLiteral("yyyy-MM-dd"));
}

std::string history_to_csv(const json& transactions) {
  // The names must stay in the order of `fields` below. Some differ from the keys they are filled
  // from: transaction_hash comes from txid and value from bc_value.
  std::string out = "transaction_hash,label,confirmations,value,fiat_value,fee,fiat_fee,timestamp\n";
  // Input that is no array gives the header line alone.
  if (!transactions.is_array()) return out;
  for (const json& item : transactions) {
    const std::vector<std::string> fields = {
        text_field(item, "txid"),  text_field(item, "label"), text_field(item, "confirmations"),
        text_field(item, "bc_value"), text_field(item, "fiat_value"), text_field(item, "fee"),
        text_field(item, "fiat_fee"), local_seconds(item),
    };
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i) out += ',';
      out += csv_field(fields[i]);
    }
    out += '\n';
  }
  return out;
}

std::string history_to_json(const json& transactions) {
  // Input that is no array is written as an empty array, so a reader of the export finds an array
  // either way.
  return json_encode(transactions.is_array() ? transactions : json::array());
}

// ---------------------------------------------------------------------------
// HistoryList

HistoryList::HistoryList(VantorelWindow* window, HistoryModel* model)
    : MyTreeView(window->list_owner(), [this](const QPoint& p) { create_menu(p); }, HistoryColumns::DESCRIPTION,
                 std::vector<int>{HistoryColumns::DESCRIPTION, HistoryColumns::FIAT_VALUE}),
      AcceptFileDragDrop(this, QStringLiteral(".txn")),
      window_(window),
      hm_(model) {
  setObjectName("history_list");
  setAccessibleName(qtr("History"));
  filter_columns = {HistoryColumns::STATUS, HistoryColumns::DESCRIPTION, HistoryColumns::AMOUNT,
                    HistoryColumns::TXID};
  proxy_ = new HistorySortModel(this);
  // The view shows the sorted proxy, while hm_ knows only source indexes. An index from the view
  // must go through mapToSource before hm_ can use it.
  proxy_->setSourceModel(hm_);
  setModel(proxy_);
  hm_->set_view(this);
  setRootIsDecorated(true);
  setSortingEnabled(true);
  sortByColumn(HistoryColumns::STATUS, Qt::AscendingOrder);
  set_header_modes(HistoryColumns::count);

  period_combo_ = new QComboBox(this);
  period_combo_->setAccessibleName(qtr("Period"));
  period_combo_->addItems({qtr("All"), qtr("Custom")});
  // `activated` fires for the user's choice only, so the years inserted by fill_years do not run
  // on_combo.
  connect(period_combo_, &QComboBox::activated, this, guarded(this, [this](int i) { on_combo(i); }));
  start_button_ = new QPushButton(QStringLiteral("-"), this);
  start_button_->setAccessibleName(qtr("Start date"));
  // The date buttons are disabled until on_combo sees "Custom".
  start_button_->setEnabled(false);
  connect(start_button_, &QPushButton::pressed, this, guarded(this, [this] { select_start_date(); }));
  end_button_ = new QPushButton(QStringLiteral("-"), this);
  end_button_->setAccessibleName(qtr("End date"));
  end_button_->setEnabled(false);
  connect(end_button_, &QPushButton::pressed, this, guarded(this, [this] { select_end_date(); }));
}

HistoryList::~HistoryList() = default;

void HistoryList::update() { hm_->refresh("HistoryList.update()"); }

std::vector<QWidget*> HistoryList::get_toolbar_buttons() { return {period_combo_, start_button_, end_button_}; }

void HistoryList::on_hide_toolbar() {
  // With no dates set, should_hide reports that there is no filter.
  start_date_.reset();
  end_date_.reset();
  hide_rows();
}

void HistoryList::save_toolbar_state(bool state, SimpleConfig* config) {
  if (config != nullptr) config->set_key("show_toolbar_history", state);
}

std::vector<int> HistoryList::columns() const {
  std::vector<int> out;
  for (int c = 0; c < HistoryColumns::count; ++c) out.push_back(c);
  return out;
}

// Maps a view index to its tree node, or null when it is invalid or has no source. The node
// belongs to the model and can go away when the history is refreshed, so code that opens a menu or
// a window copies the entry first.
HistoryNode* HistoryList::node_at(const QModelIndex& view_index) const {
  if (!view_index.isValid()) return nullptr;
  const QModelIndex source = proxy_->mapToSource(view_index);
  if (!source.isValid()) return nullptr;
  return static_cast<HistoryNode*>(hm_->node_of(source));
}

// ---- the date filter

void HistoryList::on_combo(int index) {
  // Choices are told apart by text, since the position of "Custom" shifts with the number of years
  // inserted before it.
  const QString s = period_combo_->itemText(index);
  const bool custom = s == qtr("Custom");
  start_button_->setEnabled(custom);
  end_button_->setEnabled(custom);
  if (s == qtr("All")) {
    start_date_.reset();
    end_date_.reset();
    start_button_->setText(QStringLiteral("-"));
    end_button_->setText(QStringLiteral("-"));
  } else if (!custom) {
    bool ok = false;
    // Whatever is neither "All" nor "Custom" has to be a year; text that is no number leaves the
    // filter as it was.
    const int year = s.toInt(&ok);
    if (!ok) return;
    // Choosing 2021 sets the bounds to 2021-01-01 00:00 and 2022-01-01 00:00, local time.
    start_date_ = QDateTime(QDate(year, 1, 1), QTime(0, 0));
    end_date_ = QDateTime(QDate(year + 1, 1, 1), QTime(0, 0));
    start_button_->setText(qtr("From") + " " + format_date(start_date_));
    end_button_->setText(qtr("To") + " " + format_date(end_date_));
  }
  hide_rows();
}

std::optional<QDateTime> HistoryList::select_date(QPushButton* button) {
  WindowModalDialog d(this, qtr("Select date"));
  d.setObjectName("select_date_dialog");
  d.setMinimumSize(600, 150);
  std::optional<QDate> chosen;
  auto* vbox = new QVBoxLayout(&d);
  auto* cal = new QCalendarWidget(&d);
  cal->setGridVisible(true);
  // Only a click sets `chosen`. The dialog lives on this stack frame, so the captured reference
  // stays valid for as long as the signal can fire.
  connect(cal, &QCalendarWidget::clicked, &d, [&chosen](QDate date) { chosen = date; });
  vbox->addWidget(cal);
  vbox->addLayout(Buttons({OkButton(&d), CancelButton(&d)}));
  // Accepting without having clicked a day counts as no choice, like cancelling.
  if (d.exec() != QDialog::Accepted || !chosen) return std::nullopt;
  const QDateTime date(*chosen, QTime(0, 0));
  button->setText(format_date(date));
  return date;
}

void HistoryList::select_start_date() {
  start_date_ = select_date(start_button_);
  hide_rows();
}

void HistoryList::select_end_date() {
  end_date_ = select_date(end_button_);
  hide_rows();
}

void HistoryList::fill_years() {
  // The years are inserted once. While the history is still empty, years_ stays empty too and a
  // later call tries again.
  if (!years_.empty()) return;
  const std::vector<interfaces::HistoryEntry>& items = hm_->transactions();
  if (items.empty()) return;
  const int this_year = QDate::currentDate().year();
  const auto year_of = [this_year](const interfaces::HistoryEntry& item) {
    const std::optional<QDateTime> d = date_of(item);
    return d ? d->date().year() : this_year;
  };
  // Takes the first entry as the oldest and the last as the newest. A history from 2019 to 2021
  // gives three years, inserted at positions 1 to 3; an unconfirmed last entry extends the range
  // to the current year.
  const int first = year_of(items.front());
  const int last = year_of(items.back());
  for (int y = first; y <= last; ++y) years_.push_back(QString::number(y));
  // After "All", before "Custom".
  for (std::size_t i = 0; i < years_.size(); ++i) period_combo_->insertItem(static_cast<int>(i) + 1, years_[i]);
}

std::optional<bool> HistoryList::should_hide(int row) const {
  // An empty result means that no filter is active, which differs from false, "filter active, keep
  // this row". One date alone does not filter.
  if (!start_date_ || !end_date_) return std::nullopt;
  const HistoryNode* node = node_at(model()->index(row, 0));
  if (node == nullptr) return false;
  const std::optional<QDateTime> date = date_of(node->get_data());
  // Entries without a date, such as unconfirmed ones, are kept under any filter.
  if (!date) return false;
  // Both bounds are inclusive: an entry exactly on either one stays visible.
  return *date < *start_date_ || *date > *end_date_;
}

// Returns the cell's shown text and the key of its entry, the same key on_edited stores labels and
// fiat values under. A row without a node gives an empty pair.
std::pair<QString, QVariant> HistoryList::get_text_and_userrole_from_coordinate(int row, int column) const {
  const QModelIndex idx = model()->index(row, column);
  const HistoryNode* node = node_at(idx);
  if (node == nullptr) return {};
  return {idx.data(Qt::DisplayRole).toString(), q(get_item_key(node->get_data()))};
}

// ---- editing and activation

void HistoryList::on_edited(const QModelIndex& index, const QVariant&, const QString& text) {
  // The edited cell itself, not the row of its number at the top: a
  // child row has the number of its place under its parent.
  const QModelIndex source = proxy_->mapToSource(index);
  // node_at does its own mapping and takes the view index; `source` is for the column test and the
  // model's update calls.
  HistoryNode* node = node_at(index);
  if (node == nullptr) return;
  const interfaces::HistoryEntry& item = node->get_data();
  const std::string key = get_item_key(item);
  if (source.column() == HistoryColumns::DESCRIPTION) {
    // The cell and the completions are refreshed only when set_label reports true.
    if (window_->wallet().set_label(key, text.toStdString())) {
      hm_->update_label(source);
      window_->update_completions();
    }
  } else if (source.column() == HistoryColumns::FIAT_VALUE) {
    interfaces::set_fiat_value(&window_->node, window_->wallet(), key, text.toStdString(), item.value);
    hm_->update_fiat(source);
  }
}

void HistoryList::mouseDoubleClickEvent(QMouseEvent* event) {
  guarded_call(this, [&] {
    const QModelIndex idx = indexAt(event->pos());
    if (!idx.isValid()) return;
    // A double click on an editable cell is left to the base class; on other cells it opens the
    // entry.
    if (hm_->flags(proxy_->mapToSource(idx)) & Qt::ItemIsEditable) {
      MyTreeView::mouseDoubleClickEvent(event);
      return;
    }
    on_activated_row(idx);
  });
}

void HistoryList::on_activated_row(const QModelIndex& view_index) {
  const HistoryNode* node = node_at(view_index);
  if (node == nullptr) return;
  // Copied, because the node may be replaced by a refresh while a window opened from here is
  // running.
  const interfaces::HistoryEntry item = node->get_data();
  // The handlers in `ops` are optional. A Lightning entry that is no payment, or one without a
  // handler set, does nothing here.
  if (item.lightning) {
    if (item.type == "payment" && ops.show_lightning_transaction) ops.show_lightning_transaction(item);
    return;
  }
  if (!item.txid) return;
  const std::shared_ptr<const Transaction> tx = interfaces::get_history_transaction(window_->wallet(), *item.txid, false);
  if (!tx) return;
  show_transaction(item, *tx);
}

void HistoryList::show_transaction(const interfaces::HistoryEntry& item, const Transaction& tx) {
  // The qualification is needed: inside the class the plain name finds only this member, not the
  // free function that opens the dialog.
  qt::show_transaction(tx, *window_, q(item.label.value_or("")));
}

// ---- the context menu

QMenu* HistoryList::add_history_copy_menu(QMenu* menu, const QModelIndex& index) {
  QMenu* cc = menu->addMenu(qtr("Copy"));
  for (int column = 0; column < HistoryColumns::count; ++column) {
    if (isColumnHidden(column)) continue;
    const QString title = model()->headerData(column, Qt::Horizontal).toString();
    // sibling() stays under the same parent, so a child row copies its own cells. Trimming removes
    // padding from the shown text.
    const QString text = index.sibling(index.row(), column).data(Qt::DisplayRole).toString().trimmed();
    cc->addAction(title, this, guarded(this, [this, text, title] { place_text_on_clipboard(text, title); }));
  }
  // Returned so that create_menu can append entries for hashes and ids that have no visible column
  // of their own.
  return cc;
}

void HistoryList::add_copy_menu(QMenu* menu, const QModelIndex& index) { add_history_copy_menu(menu, index); }

void HistoryList::create_menu(const QPoint& position) {
  const QModelIndex org_idx = indexAt(position);
  const HistoryNode* node = node_at(org_idx);
  if (node == nullptr) return;
  // A copy, since the menu runs an event loop in which the history can be refreshed and the node
  // freed; the actions capture this copy.
  const interfaces::HistoryEntry item = node->get_data();
  interfaces::Wallet& wallet = window_->wallet();
  QMenu menu;
  // `title` is the menu's text and `copy_title` the name passed along with the clipboard text;
  // "Transaction ID" in the menu goes with "TXID" there.
  const auto copy_action = [this](QMenu* m, const QString& title, const QString& text, const QString& copy_title) {
    m->addAction(title, this, guarded(this, [this, text, copy_title] { place_text_on_clipboard(text, copy_title); }));
  };
  // Lightning payments get a short menu of their own and return, as the rest of this method needs
  // an on-chain transaction.
  if (item.lightning && item.type == "payment") {
    if (ops.show_lightning_transaction) {
      menu.addAction(qtr("View Payment"), this,
                     guarded(this, [this, item] { ops.show_lightning_transaction(item); }));
    }
    QMenu* cc = add_history_copy_menu(&menu, org_idx);
    copy_action(cc, qtr("Payment Hash"), q(item.payment_hash.value_or("")), qtr("Payment Hash"));
    copy_action(cc, qtr("Preimage"), q(item.preimage.value_or("")), qtr("Preimage"));
    menu.exec(viewport()->mapToGlobal(position));
    return;
  }
  if (!item.txid) return;
  const std::string tx_hash = *item.txid;
  const std::shared_ptr<const Transaction> tx = interfaces::get_history_transaction(wallet, tx_hash, item.lightning);
  // From here on `tx` is set. The actions capture the shared pointer, which keeps the transaction
  // alive until they run.
  if (!tx) return;
  const interfaces::TxDetails details = interfaces::get_tx_details(wallet, *tx);
  // Mined transactions have positive heights; zero and negative ones count as unconfirmed.
  const bool is_unconfirmed = item.height <= 0;

  if (details.can_remove)
    menu.addAction(qtr("Remove"), this, guarded(this, [this, tx_hash] { remove_local_tx(tx_hash); }));
  QMenu* cc = add_history_copy_menu(&menu, org_idx);
  copy_action(cc, qtr("Transaction ID"), q(tx_hash), QStringLiteral("TXID"));
  for (int column : editable_columns()) {
    if (isColumnHidden(column)) continue;
    const QString label = model()->headerData(column, Qt::Horizontal).toString();
    // Persistent, so the edit follows the cell if rows are sorted or inserted while the menu is
    // open, and gets an invalid index if the cell is gone.
    const QPersistentModelIndex cell(org_idx.sibling(org_idx.row(), column));
    menu.addAction(fill1(qtr("Edit {}"), label), this, guarded(this, [this, cell] { edit(QModelIndex(cell)); }));
  }
  menu.addAction(qtr("View Transaction"), this, guarded(this, [this, item, tx] { show_transaction(item, *tx); }));
  if (item.channel_id && ops.show_channel) {
    menu.addAction(qtr("View Channel"), this,
                   guarded(this, [this, id = *item.channel_id] { ops.show_channel(id); }));
  }
  if (is_unconfirmed) {
    // Replacing a transaction needs its fee.
    if (details.can_bump && details.fee) {
      if (ops.bump_fee_dialog)
        menu.addAction(qtr("Increase fee"), this, guarded(this, [this, tx] { ops.bump_fee_dialog(*tx); }));
    } else if (ops.cpfp) {
      // Tried only when raising the fee is ruled out. The child is built in advance to learn
      // whether one is possible: null leaves the entry out, otherwise this same child goes to the
      // handler.
      if (std::shared_ptr<Transaction> child = interfaces::make_cpfp(wallet, *tx, 0)) {
        menu.addAction(qtr("Child pays for parent"), this,
                       guarded(this, [this, tx, child] { ops.cpfp(*tx, *child); }));
      }
    }
    if (details.can_dscancel && details.fee && ops.dscancel_dialog)
      menu.addAction(qtr("Cancel (double-spend)"), this, guarded(this, [this, tx] { ops.dscancel_dialog(*tx); }));
  }
  if (ops.show_onchain_invoice) {
    const std::vector<std::string> invoices = interfaces::get_relevant_invoice_ids(wallet, *tx);
    // One invoice gets a direct entry, several share a submenu, and none adds nothing.
    if (invoices.size() == 1) {
      menu.addAction(qtr("View invoice"), this,
                     guarded(this, [this, id = invoices.front()] { ops.show_onchain_invoice(id); }));
    } else if (invoices.size() > 1) {
      QMenu* related = menu.addMenu(qtr("Related invoices"));
      for (const std::string& id : invoices)
        related->addAction(qtr("View invoice"), this, guarded(this, [this, id] { ops.show_onchain_invoice(id); }));
    }
  }
  if (const auto url = block_explorer_URL(window_->config, "tx", tx_hash))
    menu.addAction(qtr("View on block explorer"), this, guarded(this, [u = q(*url)] { webopen(u); }));
  menu.exec(viewport()->mapToGlobal(position));
}

void HistoryList::remove_local_tx(const std::string& tx_hash) {
  // A set, so a transaction reported more than once is counted and removed once.
  std::set<std::string> to_delete{tx_hash};
  for (const std::string& child : interfaces::get_depending_transactions(window_->wallet(), tx_hash))
    to_delete.insert(child);
  // Leaves out the transaction itself: with two dependents the set holds three ids and the
  // question speaks of 2 child transactions.
  const std::size_t num_child_txs = to_delete.size() - 1;
  QString question = qtr("Are you sure you want to remove this transaction?");
  if (num_child_txs > 0) {
    question = fill1(qtr("Are you sure you want to remove this transaction and {} child transactions?"),
                     QString::number(num_child_txs));
  }
  // Nothing has been changed up to here, so declining leaves the wallet as it was.
  if (!window_->question(question, nullptr, qtr("Please confirm"))) return;
  for (const std::string& txid : to_delete) interfaces::remove_transaction(window_->wallet(), txid);
  // Saved once after the whole group is removed, not after each transaction.
  window_->wallet().save_db();
  // The history, the coins and the addresses all change.
  window_->set_need_update();
}

// ---- dropped files

void HistoryList::dragEnterEvent(QDragEnterEvent* event) { handle_drag(event); }
void HistoryList::dragMoveEvent(QDragMoveEvent* event) { handle_drag(event); }
void HistoryList::dropEvent(QDropEvent* event) {
  guarded_call(this, [&] { handle_drop(event); });
}

void HistoryList::onFileAdded(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    window_->show_error(file.errorString());
    return;
  }
  const QByteArray data = file.readAll();
  // readAll returns what it got before a failure, so the error state is checked before the data is
  // used.
  if (file.error() != QFileDevice::NoError) {
    window_->show_error(file.errorString());
    return;
  }
  const std::shared_ptr<Transaction> tx = window_->tx_from_text(QString::fromUtf8(data));
  // Text that yields no transaction ends here and the wallet is not touched.
  if (!tx) return;
  window_->save_transaction_into_wallet(*tx);
}

// ---- summary, plot and export

void HistoryList::show_summary() {
  const interfaces::HistorySummary s = interfaces::get_history_summary(&window_->node, window_->wallet());
  // Checked before the dialog is built, so an empty history brings only the message.
  if (s.empty) {
    window_->show_message(qtr("Nothing to summarize."));
    return;
  }
  WindowModalDialog d(this, qtr("Summary"));
  d.setObjectName("history_summary");
  d.setMinimumSize(600, 150);
  auto* vbox = new QVBoxLayout(&d);
  auto* grid = new QGridLayout;
  const QString unit = window_->base_unit();
  const auto amount = [this, &unit](std::int64_t sat) { return window_->format_amount(sat) + " " + unit; };
  const auto put = [grid](int row, int column, const QString& text) {
    auto* label = new QLabel(text);
    // Plain text keeps Qt from reading markup characters in a value as rich text.
    label->setTextFormat(Qt::PlainText);
    grid->addWidget(label, row, column);
  };
  const auto fiat = [&s](const std::string& text, const QString& suffix = QString()) {
    // Without fiat data the fiat cells stay blank, suffix included.
    return s.has_fiat ? q(text) + suffix : QString();
  };
  const auto date = [](const std::optional<std::string>& d) { return d ? q(*d) : QStringLiteral("None"); };
  put(0, 0, qtr("Start"));
  put(0, 1, date(s.start_date));
  put(0, 2, fiat(s.fiat_start_value, "/LTC"));
  put(1, 0, qtr("Initial balance"));
  put(1, 1, amount(s.start_balance));
  put(1, 2, fiat(s.fiat_start_balance));
  put(2, 0, qtr("End"));
  put(2, 1, date(s.end_date));
  put(2, 2, fiat(s.fiat_end_value, "/LTC"));
  // Row 3 is left unused; the two gains rows below have no amount in column 1, only a fiat value.
  put(4, 0, qtr("Final balance"));
  put(4, 1, amount(s.end_balance));
  put(4, 2, fiat(s.fiat_end_balance));
  put(5, 0, qtr("Income"));
  put(5, 1, amount(s.incoming));
  put(5, 2, fiat(s.fiat_incoming));
  put(6, 0, qtr("Expenditures"));
  put(6, 1, amount(s.outgoing));
  put(6, 2, fiat(s.fiat_outgoing));
  put(7, 0, qtr("Capital gains"));
  put(7, 2, fiat(s.fiat_capital_gains));
  put(8, 0, qtr("Unrealized gains"));
  put(8, 2, fiat(s.fiat_unrealized_gains));
  vbox->addLayout(grid);
  vbox->addLayout(Buttons({CloseButton(&d)}));
  d.exec();
}

void HistoryList::plot_history_dialog() {
  try {
    QWidget* chart = plot_history(hm_->transactions(), this);
    chart->show();
  } catch (const NothingToPlotException& e) {
    window_->show_message(q(e.what()));
  }
}

void HistoryList::export_history_dialog() {
  WindowModalDialog d(this, qtr("Export History"));
  d.setObjectName("export_history_dialog");
  d.setMinimumSize(400, 200);
  auto* vbox = new QVBoxLayout(&d);
  const QString defaultname = QDir(QDir::homePath()).filePath(QStringLiteral("vantorel-ltc-history.csv"));
  const QString select_msg = qtr("Select file to export your wallet transactions to");
  const FilenameField field = filename_field(&d, window_->config, defaultname, select_msg);
  vbox->addLayout(field.layout);
  vbox->addStretch(1);
  vbox->addLayout(Buttons({CancelButton(&d), OkButton(&d, qtr("Export"))}));
  update();
  if (d.exec() != QDialog::Accepted) return;
  const QString filename = field.filename_e->text();
  // An empty file name ends the export silently, like cancelling.
  if (filename.isEmpty()) return;
  try {
    // Failures arrive as exceptions, so the success message below is reached only after a complete
    // write.
    do_export_history(filename, field.b_csv->isChecked());
  } catch (const std::exception& e) {
    window_->show_critical(qtr("Vantorel was unable to produce a transaction export.") + "\n" + q(e.what()), nullptr,
                           qtr("Unable to export history"));
    return;
  }
  window_->show_message(qtr("Your wallet history has been successfully exported."));
}

void HistoryList::do_export_history(const QString& file_name, bool is_csv) {
  const json detailed = interfaces::get_detailed_history(&window_->node, window_->wallet());
  // The two branches give a temporary, whose life the reference extends to the end of the
  // function. A result without "transactions" exports as an empty history.
  const json& transactions = detailed.contains("transactions") ? detailed["transactions"] : json::array();
  const std::string text = is_csv ? history_to_csv(transactions) : history_to_json(transactions);
  const std::string path = file_name.toStdString();
  // The reason of a failure is the system's, with the file's name.
  const auto failed = [&path] { return std::runtime_error(std::string(std::strerror(errno)) + ": '" + path + "'"); };
  // Cleared so that a failure is not explained by an error left over from an earlier call.
  errno = 0;
  // Opening empties an existing file. Binary mode keeps the line ends as the text has them on
  // every platform.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw failed();
  out << text;
  // Forces the buffered text out while its result can still be checked; the stream's destructor
  // would swallow a write error such as a full disk.
  out.flush();
  if (!out) throw failed();
}

}  // namespace vantorel::qt
