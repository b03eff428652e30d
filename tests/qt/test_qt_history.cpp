// The History tab over a real wallet of an offline daemon (with a
// Lightning worker whose payments and swap items the test sets, and the
// fiat-rate job reading a rate cache the test writes): the tree and its
// groups, the cells, sorting, the date filter, label and fiat editing in
// place, the in-place updates of verified rows, deferred refreshes, the
// context menu, removing local transactions, the summary, the export files
// read back, the chart's figures and the address window; and a payment of
// litecoind on regtest as it reaches the view.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <QAbstractItemModelTester>
#include <QAction>
#include <QApplication>
#include <QBrush>
#include <QCalendarWidget>
#include <QChartView>
#include <QColor>
#include <QComboBox>
#include <QDir>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include "app/daemon.h"
#include "core/bitcoin.h"
#include "core/decimal.h"
#include "core/format.h"
#include "core/json.h"
#include "core/simple_config.h"
#include "core/transaction.h"
#include "gui/interfaces/history.h"
#include "gui/interfaces/node.h"
#include "gui/qt/address_dialog.h"
#include "gui/qt/history_list.h"
#include "gui/qt/history_plot.h"
#include "gui/qt/main_window.h"
#include "gui/qt/qt_gui.h"
#include "tests/qt/qt_regtest_window.h"
#include "tests/qt/qt_test_util.h"
#include "tests/support/litecoind_node.h"
#include "tests/support/loop_scope.h"
#include "tests/support/network_env.h"
#include "tests/support/test_util.h"
#include "tests/support/wallet_server.h"
#include "tests/support/wallet_test_util.h"
#include "wallet/wallet.h"
#include "wallet/wallet_services.h"

namespace vantorel::qt {
namespace {

using namespace std::chrono_literals;
using test::process_until;
using Col = HistoryColumns;

QString q(const std::string& s) { return QString::fromStdString(s); }

// A fixed time zone while it lives: dates and rates are those of UTC.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

std::int64_t utc(int year, int month, int day, int hour = 12, int minute = 0, int second = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return static_cast<std::int64_t>(::timegm(&tm));
}

// The Lightning worker of the wallet: its payments and on-chain items are
// what the test sets.
class HistoryWorker : public LightningWorkerBase {
 public:
  json onchain = json::object();
  json payments = json::object();
  // Items without a label of their own get the wallet's, as the node's do.
  std::function<std::string(const std::string& key)> label_of;
  void start_network(WalletNetwork&) override {}
  void stop() override {}
  bool has_channels() const override { return false; }
  std::vector<std::string> channel_funding_txids() const override { return {}; }
  json get_onchain_history() const override { return labelled(onchain); }
  json get_lightning_history() const override { return labelled(payments); }
  std::map<std::string, json> create_channel_backups() const override { return {}; }

 private:
  json labelled(json items) const {
    for (auto& [key, item] : items.items())
      if (!item.contains("label") && label_of) item["label"] = label_of(key);
    return items;
  }
};

class WorkerFactoryScope {
 public:
  explicit WorkerFactoryScope(std::shared_ptr<HistoryWorker> worker) : previous_(lightning_worker_factory()) {
    if (worker) set_lightning_worker_factory([worker](Abstract_Wallet&, const std::string&) { return worker; });
  }
  ~WorkerFactoryScope() { set_lightning_worker_factory(previous_); }

 private:
  LightningWorkerFactory previous_;
};

struct Options {
  bool fiat = true;
  bool capital_gains = false;
  bool lightning = true;
};

// A wallet window of an offline daemon.  Rates (EUR per coin) by UTC day:
// 2020-01-05 100, 2020-01-20 150, 2020-02-10 200.
class HistoryWindow {
 public:
  explicit HistoryWindow(Options options = {})
      : worker(options.lightning ? std::make_shared<HistoryWorker>() : nullptr),
        factory_(worker),
        env_(json{{"check_updates", false}}) {
    // Set as the user's settings (not fixed like command-line options),
    // so that the tests can change them.
    env_.config().set_key("use_exchange_rate", options.fiat);
    env_.config().set_key("history_rates", options.fiat);
    env_.config().set_key("history_rates_capital_gains", options.capital_gains);
    env_.config().set_key("currency", "EUR");
    env_.config().set_key("use_exchange", "Kraken");
    std::filesystem::create_directories(env_.dir().path() / "cache");
    std::ofstream(env_.dir().path() / "cache" / "Kraken_EUR")
        << R"({"2020-01-05": "100", "2020-01-20": "150", "2020-02-10": "200"})";
    path_ = (env_.dir().path() / "history_wallet").string();
    create_new_wallet(path_, env_.config(), std::nullopt, std::nullopt, false).wallet->stop();
    daemon_ = std::make_unique<Daemon>(env_.config(), std::nullopt, /*listen_jsonrpc=*/false);
    gui_ = std::make_unique<VantorelGui>(env_.config(), interfaces::make_node(*daemon_, nullptr));
    gui_->set_quit_function([] {});
    window = gui_->start_new_window(path_, std::nullopt);
    wallet = daemon_->get_wallet(path_);
    if (window == nullptr || wallet == nullptr) throw std::runtime_error("no window");
    test_support::set_local_height(*wallet, 1000);
    if (worker) {
      worker->label_of = [weak = std::weak_ptr<Abstract_Wallet>(wallet)](const std::string& key) {
        const auto live = weak.lock();
        return live ? live->get_label(key) : std::string();
      };
    }
    foreign_ = test_support::make_standard_wallet(Bytes(32, 9), "p2wpkh", env_.config())->get_receiving_addresses().at(0);
    process_until([&] { return list().isVisible(); });
  }
  ~HistoryWindow() {
    if (window) window->close();
    gui_.reset();
    QApplication::processEvents();
    wallet.reset();
    if (daemon_) daemon_->on_stop();
  }

  HistoryList& list() const { return *window->history_list; }
  HistoryModel& model() const { return *window->history_model; }
  SimpleConfig& config() { return env_.config(); }
  std::string receiving(int n) const { return wallet->get_receiving_addresses().at(static_cast<std::size_t>(n)); }
  const std::string& foreign() const { return foreign_; }

  static TxMinedInfo mined(int height, std::int64_t timestamp) {
    TxMinedInfo info;
    info.height = height;
    info.timestamp = timestamp;
    info.txpos = 1;
    info.header_hash = std::string(64, 'a');
    return info;
  }
  // A payment of `value` from outside to the n-th receiving address.
  Transaction incoming(std::int64_t value, int n = 0) {
    const std::string outside = std::string(60, '0') + std::to_string(1000 + ++made_);
    return test_support::make_test_tx({outside + ":0"}, {{receiving(n), value}});
  }
  // Delivered in a block (mined) or to the mempool (none).
  std::string deliver(const Transaction& tx, const std::optional<TxMinedInfo>& info) {
    if (info)
      test_support::deliver_mined_tx(*wallet, tx, *info);
    else
      test_support::deliver_tx(*wallet, tx, 0);
    return *tx.txid();
  }
  void refresh() { model().refresh("test"); }

  // The keys of the top-level rows as the view shows them (sorted,
  // without hidden rows).
  std::vector<std::string> shown_keys() const {
    std::vector<std::string> out;
    const QAbstractItemModel* m = list().model();
    for (int r = 0; r < m->rowCount(); ++r) {
      if (list().isRowHidden(r, QModelIndex())) continue;
      out.push_back(list().get_text_and_userrole_from_coordinate(r, 0).second.toString().toStdString());
    }
    return out;
  }
  // The view's index of the child of `parent` (a view index) that shows
  // `key`, at `column`.
  QModelIndex child_of(const QModelIndex& parent, const std::string& key, int column = 0) const {
    const QAbstractItemModel* m = list().model();
    for (int r = 0; r < m->rowCount(parent); ++r) {
      const QModelIndex idx = m->index(r, column, parent);
      const auto* node = static_cast<const HistoryNode*>(model().node_of(list().proxy()->mapToSource(idx)));
      if (node != nullptr && get_item_key(node->get_data()) == key) return idx;
    }
    return {};
  }
  // The view's index of the top-level row of `key`, at `column`.
  QModelIndex row_of(const std::string& key, int column = 0) const {
    const QAbstractItemModel* m = list().model();
    for (int r = 0; r < m->rowCount(); ++r)
      if (list().get_text_and_userrole_from_coordinate(r, 0).second.toString().toStdString() == key)
        return m->index(r, column);
    return {};
  }

  std::shared_ptr<HistoryWorker> worker;
  VantorelWindow* window = nullptr;
  std::shared_ptr<Abstract_Wallet> wallet;

 private:
  ScopedTimeZone tz_{"UTC"};
  WorkerFactoryScope factory_;
  test_support::LoopScope loop_;
  test_support::WalletTestConfig env_;
  std::string path_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<VantorelGui> gui_;
  std::string foreign_;
  int made_ = 0;
};

// The three transactions most tests use: 1 coin in (2020-01-05), 0.31 out
// of it with a fee of 0.01 (2020-02-10), and 0.5 in to the second address
// in the mempool.
struct ThreeTxs {
  std::string in, out, pending;
  explicit ThreeTxs(HistoryWindow& w) {
    const Transaction first = w.incoming(COIN);
    in = w.deliver(first, HistoryWindow::mined(900, utc(2020, 1, 5)));
    const Transaction spend = test_support::make_test_tx(
        {in + ":0"}, {{w.foreign(), 30'000'000}, {w.wallet->get_change_addresses().at(0), 69'000'000}});
    out = w.deliver(spend, HistoryWindow::mined(950, utc(2020, 2, 10)));
    pending = w.deliver(w.incoming(COIN / 2, 1), std::nullopt);
    w.wallet->set_label(in, "salary, \"big\"");
    w.wallet->set_label(out, "rent");
  }
};

// Answers every message box while it lives: records title and text, and
// presses Yes where there is one (when `yes`), else OK.
class BoxAnswerer {
 public:
  explicit BoxAnswerer(bool yes = true) : yes_(yes) {
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (box == nullptr || !box->isVisible()) continue;
        titles.push_back(box->windowTitle());
        texts.push_back(box->text());
        QAbstractButton* b = yes_ && box->button(QMessageBox::Yes) ? box->button(QMessageBox::Yes)
                             : box->button(QMessageBox::No)       ? box->button(QMessageBox::No)
                                                                  : box->button(QMessageBox::Ok);
        if (b)
          b->click();
        else
          box->done(0);
        return;
      }
    });
    timer_.start();
  }
  std::vector<QString> titles, texts;

 private:
  bool yes_;
  QTimer timer_;
};

// Runs `open`, which shows a dialog named `name`; `inspect` sees it, then
// it is closed (unless `inspect` did).
void with_dialog(const char* name, const std::function<void()>& open, const std::function<void(QDialog&)>& inspect) {
  bool seen = false;
  QTimer timer;
  timer.setInterval(5);
  QObject::connect(&timer, &QTimer::timeout, [&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* d = qobject_cast<QDialog*>(w);
      if (d == nullptr || !d->isVisible() || d->objectName() != name) continue;
      timer.stop();
      seen = true;
      inspect(*d);
      if (d->isVisible()) d->reject();
      return;
    }
  });
  timer.start();
  open();
  timer.stop();
  EXPECT_TRUE(seen) << name << " did not show";
}

// The entries of the context menu that `open` pops up (sub-menus by
// their title); the menu is closed.
std::vector<std::string> menu_entries(const std::function<void()>& open, std::vector<std::string>* copy_entries = nullptr) {
  std::vector<std::string> texts;
  QTimer timer;
  timer.setInterval(5);
  QObject::connect(&timer, &QTimer::timeout, [&] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (!menu) return;
    for (QAction* a : menu->actions()) {
      if (a->isSeparator()) continue;
      texts.push_back(a->text().toStdString());
      if (copy_entries && a->menu() && a->text() == "Copy")
        for (QAction* c : a->menu()->actions()) copy_entries->push_back(c->text().toStdString());
    }
    timer.stop();
    menu->close();
  });
  timer.start();
  open();
  timer.stop();
  return texts;
}

void open_menu_at(HistoryList& list, const QModelIndex& idx) {
  list.scrollTo(idx);
  const QPoint pos = list.visualRect(idx).center();
  list.create_menu(pos);
}

// Collects the model tester's failures (it reports them as Qt warnings)
// while it lives.
class QtWarnings {
 public:
  QtWarnings() {
    seen().clear();
    previous_ = qInstallMessageHandler(&QtWarnings::handler);
  }
  ~QtWarnings() { qInstallMessageHandler(previous_); }
  static std::vector<std::string>& seen() {
    static std::vector<std::string> messages;
    return messages;
  }

 private:
  static void handler(QtMsgType type, const QMessageLogContext&, const QString& msg) {
    if (type != QtDebugMsg && type != QtInfoMsg && msg.contains("FAIL!")) seen().push_back(msg.toStdString());
  }
  QtMessageHandler previous_ = nullptr;
};

// ---------------------------------------------------------------------------
// The tree

// A swap: its Lightning payment comes first, its funding transaction (the
// group's id) later.  One parent row stands for both, on-chain once the
// funding transaction belongs to it, with the group's label and the sum of
// the values; its first child is a copy of its own first item.  The model
// keeps Qt's index, parent and row-count rules throughout rebuilds.
TEST(QtHistory, GroupsNestUnderOneParentAndTheTreeIsConsistent) {
  HistoryWindow w;
  QtWarnings warnings;
  QAbstractItemModelTester tester(&w.model(), QAbstractItemModelTester::FailureReportingMode::Warning);
  const std::string plain = w.deliver(w.incoming(COIN), HistoryWindow::mined(800, utc(2020, 1, 1)));
  const Transaction funding = w.incoming(2 * COIN, 1);
  const std::string group = *funding.txid();
  const std::string hash(64, '1');
  w.worker->payments = {{hash, {{"payment_hash", hash}, {"amount_msat", -50'000'000'000}, {"timestamp", utc(2020, 1, 4)},
                               {"label", "swap payment"}, {"type", "swap"}, {"group_id", group},
                               {"group_label", "Submarine swap"}}}};
  w.refresh();
  ASSERT_EQ(w.model().rowCount(), 2);  // the payment alone is its own group's parent so far
  w.worker->onchain = {{group, {{"group_id", group}, {"label", "swap funding"}, {"type", "swap"}, {"amount_msat", 0}}}};
  w.deliver(funding, HistoryWindow::mined(900, utc(2020, 1, 5)));
  w.refresh();

  const CustomNode* root = w.model().root();
  ASSERT_EQ(root->childCount(), 2);
  const auto* first = static_cast<const HistoryNode*>(root->child(0));
  const auto* parent = static_cast<const HistoryNode*>(root->child(1));
  EXPECT_EQ(first->get_data().key, plain);
  EXPECT_EQ(first->childCount(), 0);
  ASSERT_EQ(parent->childCount(), 2);
  const interfaces::HistoryEntry& g = parent->get_data();
  EXPECT_FALSE(g.lightning);
  EXPECT_EQ(g.txid, group);
  EXPECT_EQ(g.label, "Submarine swap");
  EXPECT_EQ(g.value, 2 * COIN - 50'000'000);
  EXPECT_EQ(g.balance, 3 * COIN - 50'000'000);
  EXPECT_EQ(g.height, 900);
  EXPECT_EQ(g.timestamp, utc(2020, 1, 5));
  const auto* copy = static_cast<const HistoryNode*>(parent->child(0));
  const auto* second = static_cast<const HistoryNode*>(parent->child(1));
  EXPECT_EQ(copy->get_data().key, hash);
  EXPECT_TRUE(copy->get_data().lightning);
  EXPECT_EQ(copy->get_data().label, "swap payment");
  EXPECT_EQ(second->get_data().key, group);
  EXPECT_EQ(second->get_data().label, "swap funding");
  for (const CustomNode* n : {static_cast<const CustomNode*>(first), static_cast<const CustomNode*>(parent)})
    EXPECT_EQ(n->parent(), root);
  EXPECT_EQ(copy->parent(), parent);
  EXPECT_EQ(second->row(), 1);

  // Indexes: children under their parent's first column, nothing beyond.
  HistoryModel& m = w.model();
  const QModelIndex p = m.index(1, 0);
  EXPECT_EQ(m.rowCount(p), 2);
  EXPECT_EQ(m.rowCount(m.index(1, Col::AMOUNT)), 0);
  EXPECT_EQ(m.parent(m.index(1, Col::AMOUNT, p)), p);
  EXPECT_FALSE(m.parent(p).isValid());
  EXPECT_FALSE(m.index(2, 0, p).isValid());
  EXPECT_FALSE(m.index(0, Col::count).isValid());
  EXPECT_FALSE(m.data(QModelIndex()).isValid());
  // The parent's cells: on-chain status, the sum as its amount.
  EXPECT_EQ(m.index(1, Col::TXID).data().toString(), q(group));
  EXPECT_EQ(m.index(1, Col::AMOUNT).data().toString(), w.window->format_amount(2 * COIN - 50'000'000, true, true));
  EXPECT_EQ(m.index(0, Col::DESCRIPTION, p).data().toString(), "swap payment");
  EXPECT_EQ(m.index(0, Col::STATUS, p).data(Qt::ToolTipRole).toString(), "lightning transaction");
  // One more rebuild for the tester to watch.
  w.deliver(w.incoming(COIN / 10, 2), std::nullopt);
  w.refresh();
  EXPECT_EQ(m.rowCount(), 3);
  EXPECT_TRUE(warnings.seen().empty()) << ::testing::PrintToString(warnings.seen());
}

// Cells of confirmed, outgoing, local and Lightning rows: status icons
// and tool tips, colours, alignment and the fiat headers and columns.
TEST(QtHistory, CellsColoursToolTipsAndFiatColumns) {
  HistoryWindow w({.fiat = true, .capital_gains = true});
  ThreeTxs t(w);
  const Transaction local = w.incoming(COIN / 4, 3);
  ASSERT_TRUE(w.wallet->add_transaction(local));
  const std::string one_conf = w.deliver(w.incoming(1000, 4), HistoryWindow::mined(1000, utc(2020, 3, 1)));
  w.refresh();
  const auto cell = [&](const std::string& key, int column, int role = Qt::DisplayRole) {
    return w.row_of(key, column).data(role);
  };
  EXPECT_EQ(cell(t.in, Col::STATUS).toString(), "2020-01-05 12:00");
  EXPECT_EQ(cell(t.in, Col::STATUS, Qt::ToolTipRole).toString(), "101 confirmations");
  EXPECT_EQ(cell(one_conf, Col::STATUS, Qt::ToolTipRole).toString(), "1 confirmation");
  EXPECT_EQ(cell(t.pending, Col::STATUS).toString().left(11), "Unconfirmed");
  EXPECT_EQ(cell(*local.txid(), Col::STATUS).toString().left(5), "Local");
  EXPECT_EQ(cell(*local.txid(), Col::STATUS, Qt::ToolTipRole).toString(),
            "This transaction is only available on your local machine.\n"
            "The currently connected server does not know about it.\n"
            "You can either broadcast it now, or simply remove it.");
  // Outgoing in red, incoming in the default colour.
  for (int column : {int(Col::DESCRIPTION), int(Col::AMOUNT)}) {
    EXPECT_EQ(cell(t.out, column, Qt::ForegroundRole).value<QBrush>().color(), QColor("#BC1E1E"));
    EXPECT_FALSE(cell(t.in, column, Qt::ForegroundRole).isValid());
  }
  EXPECT_EQ(cell(t.out, Col::AMOUNT).toString(), w.window->format_amount(-31'000'000, true, true));
  EXPECT_EQ(cell(t.out, Col::AMOUNT, Qt::TextAlignmentRole).toInt(), int(Qt::AlignRight | Qt::AlignVCenter));
  EXPECT_FALSE(cell(t.out, Col::DESCRIPTION, Qt::TextAlignmentRole).isValid());
  // Fiat: the value at the day's rate, the acquisition price and the gain
  // of the outgoing one only.
  EXPECT_EQ(cell(t.in, Col::FIAT_VALUE).toString(), "100.00");
  EXPECT_EQ(cell(t.out, Col::FIAT_VALUE).toString(), "-62.00");
  EXPECT_EQ(cell(t.out, Col::FIAT_ACQ_PRICE).toString(), "31.00");
  EXPECT_EQ(cell(t.out, Col::FIAT_CAP_GAINS).toString(), "31.00");
  EXPECT_EQ(cell(t.in, Col::FIAT_ACQ_PRICE).toString(), "");
  EXPECT_EQ(cell(t.pending, Col::FIAT_VALUE).toString(), "No data");
  const QAbstractItemModel& m = w.model();
  EXPECT_EQ(m.headerData(Col::STATUS, Qt::Horizontal).toString(), "Date");
  EXPECT_EQ(m.headerData(Col::FIAT_VALUE, Qt::Horizontal).toString(), "EUR Value");
  EXPECT_EQ(m.headerData(Col::FIAT_ACQ_PRICE, Qt::Horizontal).toString(), "EUR Acquisition price");
  EXPECT_EQ(m.headerData(Col::FIAT_CAP_GAINS, Qt::Horizontal).toString(), "EUR Capital Gains");
  EXPECT_FALSE(m.headerData(Col::STATUS, Qt::Horizontal, Qt::ToolTipRole).isValid());
  EXPECT_TRUE(w.list().isColumnHidden(Col::TXID));
  EXPECT_FALSE(w.list().isColumnHidden(Col::FIAT_CAP_GAINS));
  // Capital gains off: those two columns go; fiat history off: all go.
  w.config().set_key("history_rates_capital_gains", false);
  w.refresh();
  EXPECT_FALSE(w.list().isColumnHidden(Col::FIAT_VALUE));
  EXPECT_TRUE(w.list().isColumnHidden(Col::FIAT_ACQ_PRICE));
  w.config().set_key("history_rates", false);
  w.refresh();
  EXPECT_TRUE(w.list().isColumnHidden(Col::FIAT_VALUE));
  EXPECT_EQ(m.headerData(Col::FIAT_VALUE, Qt::Horizontal).toString(), "n/a fiat value");
  EXPECT_FALSE(cell(t.in, Col::FIAT_VALUE).isValid());
}

// One table: the order of the rows for each column and direction; the
// default puts the newest first, and rows without a fiat value (no rate)
// lead an ascending fiat sort.
TEST(QtHistory, SortOrderByEachColumn) {
  HistoryWindow w;
  ThreeTxs t(w);
  const std::string ph(64, '2');
  w.worker->payments = {{ph, {{"payment_hash", ph}, {"amount_msat", 100'000'000}, {"timestamp", utc(2020, 1, 20)},
                             {"label", "coffee"}, {"type", "payment"}}}};
  w.refresh();
  // History order: in (01-05), ph (01-20), out (02-10), pending.
  EXPECT_EQ(w.shown_keys(), (std::vector<std::string>{t.pending, t.out, ph, t.in}));
  struct Case {
    int column;
    Qt::SortOrder order;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {Col::STATUS, Qt::DescendingOrder, {t.in, ph, t.out, t.pending}},
      {Col::AMOUNT, Qt::AscendingOrder, {t.out, ph, t.pending, t.in}},
      {Col::AMOUNT, Qt::DescendingOrder, {t.in, t.pending, ph, t.out}},
      // Balances: 1, 1.001, 0.691, 1.191.
      {Col::BALANCE, Qt::AscendingOrder, {t.out, t.in, ph, t.pending}},
      // Labels: "", "coffee", "rent", "salary...".
      {Col::DESCRIPTION, Qt::AscendingOrder, {t.pending, ph, t.out, t.in}},
      // Fiat: none (no rate) for the pending one, -62, 0.15, 100.
      {Col::FIAT_VALUE, Qt::AscendingOrder, {t.pending, t.out, ph, t.in}},
      {Col::FIAT_VALUE, Qt::DescendingOrder, {t.in, ph, t.out, t.pending}},
      {Col::STATUS, Qt::AscendingOrder, {t.pending, t.out, ph, t.in}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "column " << c.column << " order " << c.order);
    w.list().sortByColumn(c.column, c.order);
    EXPECT_EQ(w.shown_keys(), c.expected);
  }
}

// A refresh that finds the history unchanged touches nothing (the tree,
// the current row); a changed one rebuilds and selects the row position
// that was current again, the first row included.
TEST(QtHistory, RefreshKeepsAnUnchangedTreeAndReselectsTheRow) {
  HistoryWindow w;
  ThreeTxs t(w);
  w.refresh();
  const std::size_t built = w.model().rebuilds();
  QItemSelectionModel* sel = w.list().selectionModel();
  sel->setCurrentIndex(w.row_of(t.out), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  const QPersistentModelIndex current(sel->currentIndex());
  const auto* node_before = w.model().root()->child(0);
  w.refresh();
  EXPECT_EQ(w.model().rebuilds(), built);
  EXPECT_EQ(w.model().root()->child(0), node_before);
  EXPECT_TRUE(current.isValid());
  EXPECT_EQ(QModelIndex(current), sel->currentIndex());

  for (int row : {0, 2}) {
    SCOPED_TRACE(row);
    sel->setCurrentIndex(w.list().model()->index(row, 0), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    w.deliver(w.incoming(1000 + row, 5 + row), std::nullopt);
    w.refresh();
    EXPECT_GT(w.model().rebuilds(), built);
    EXPECT_EQ(sel->currentIndex().row(), row);
    EXPECT_TRUE(sel->isRowSelected(row, QModelIndex()));
  }
}

// While another tab is current the history does not rebuild; it does when
// the tab shows again.
TEST(QtHistory, HiddenViewDefersTheRefresh) {
  HistoryWindow w;
  const std::string first = w.deliver(w.incoming(COIN), HistoryWindow::mined(900, utc(2020, 1, 5)));
  w.refresh();
  ASSERT_EQ(w.shown_keys(), std::vector<std::string>{first});
  w.window->tabs()->setCurrentIndex(1);
  ASSERT_TRUE(process_until([&] { return !w.list().isVisible(); }));
  const std::string second = w.deliver(w.incoming(COIN, 1), std::nullopt);
  w.refresh();
  EXPECT_TRUE(w.list().update_pending());
  EXPECT_EQ(w.model().rowCount(), 1);
  w.window->tabs()->setCurrentIndex(0);
  ASSERT_TRUE(process_until([&] { return w.model().rowCount() == 2; }));
  EXPECT_EQ(w.shown_keys(), (std::vector<std::string>{second, first}));
}

// ---------------------------------------------------------------------------
// The date filter

TEST(QtHistory, YearsAndDatesFilterTheRows) {
  HistoryWindow w({.fiat = false});
  const std::int64_t new_year_2020 = QDateTime(QDate(2020, 1, 1), QTime(0, 0)).toSecsSinceEpoch();
  const std::int64_t new_year_2021 = QDateTime(QDate(2021, 1, 1), QTime(0, 0)).toSecsSinceEpoch();
  const std::string before = w.deliver(w.incoming(1000, 0), HistoryWindow::mined(800, new_year_2020 - 1));
  const std::string at_start = w.deliver(w.incoming(1000, 1), HistoryWindow::mined(801, new_year_2020));
  const std::string at_end = w.deliver(w.incoming(1000, 2), HistoryWindow::mined(802, new_year_2021));
  const std::string after = w.deliver(w.incoming(1000, 3), HistoryWindow::mined(803, new_year_2021 + 1));
  const std::string pending = w.deliver(w.incoming(1000, 4), std::nullopt);
  w.list().show_toolbar(true, &w.config());
  EXPECT_TRUE(w.config().get_bool("show_toolbar_history", false));
  w.refresh();

  // The years from the first item's to today's (the last has no date),
  // after "All" and before "Custom".
  QComboBox& combo = *w.list().period_combo();
  const int this_year = QDate::currentDate().year();
  ASSERT_EQ(combo.count(), 2 + (this_year - 2019 + 1));
  EXPECT_EQ(combo.itemText(0), "All");
  EXPECT_EQ(combo.itemText(1), "2019");
  EXPECT_EQ(combo.itemText(combo.count() - 1), "Custom");
  EXPECT_FALSE(w.list().start_button()->isEnabled());
  EXPECT_EQ(w.list().start_button()->text(), "-");

  const std::vector<std::string> all = {pending, after, at_end, at_start, before};
  EXPECT_EQ(w.shown_keys(), all);
  w.list().on_combo(combo.findText("2020"));
  EXPECT_EQ(w.shown_keys(), (std::vector<std::string>{pending, at_end, at_start}));
  EXPECT_EQ(w.list().start_button()->text(), "From 2020-01-01");
  EXPECT_EQ(w.list().end_button()->text(), "To 2021-01-01");
  EXPECT_FALSE(w.list().end_button()->isEnabled());
  // Another refresh neither adds the years again nor drops the filter.
  w.deliver(w.incoming(1000, 5), HistoryWindow::mined(804, new_year_2020 + 86400));
  w.refresh();
  EXPECT_EQ(combo.count(), 2 + (this_year - 2019 + 1));
  EXPECT_EQ(w.shown_keys().size(), 4u);
  // The text filter still applies inside the date window.
  w.list().filter(q(at_end.substr(10, 12)).toUpper());
  EXPECT_EQ(w.shown_keys(), std::vector<std::string>{at_end});
  w.list().filter(QString());

  w.list().on_combo(combo.findText("All"));
  EXPECT_EQ(w.shown_keys().size(), 6u);
  EXPECT_FALSE(w.list().start_date());

  // Custom: the buttons ask for dates; a clicked date is taken at
  // midnight, OK without a click clears that end.
  w.list().on_combo(combo.findText("Custom"));
  EXPECT_TRUE(w.list().start_button()->isEnabled());
  with_dialog(
      "select_date_dialog", [&] { w.list().select_start_date(); },
      [](QDialog& d) {
        EXPECT_EQ(d.windowTitle(), "Select date");
        auto* cal = d.findChild<QCalendarWidget*>();
        ASSERT_NE(cal, nullptr);
        EXPECT_TRUE(cal->isGridVisible());
        Q_EMIT cal->clicked(QDate(2021, 1, 1));
        d.accept();
      });
  ASSERT_TRUE(w.list().start_date());
  EXPECT_EQ(*w.list().start_date(), QDateTime(QDate(2021, 1, 1), QTime(0, 0)));
  EXPECT_EQ(w.list().start_button()->text(), "2021-01-01");
  // One end only: no date window yet.
  EXPECT_EQ(w.shown_keys().size(), 6u);
  with_dialog(
      "select_date_dialog", [&] { w.list().select_end_date(); },
      [](QDialog& d) {
        Q_EMIT d.findChild<QCalendarWidget*>()->clicked(QDate(2030, 6, 1));
        d.accept();
      });
  EXPECT_EQ(w.shown_keys(), (std::vector<std::string>{pending, after, at_end}));
  with_dialog("select_date_dialog", [&] { w.list().select_end_date(); }, [](QDialog& d) { d.accept(); });
  EXPECT_FALSE(w.list().end_date());
  EXPECT_EQ(w.shown_keys().size(), 6u);
  // Hiding the bar clears the window.
  w.list().on_combo(combo.findText("2020"));
  EXPECT_EQ(w.shown_keys().size(), 4u);
  w.list().show_toolbar(false, &w.config());
  EXPECT_FALSE(w.list().start_date());
  EXPECT_EQ(w.shown_keys().size(), 6u);
  EXPECT_FALSE(w.config().get_bool("show_toolbar_history", true));
}

// ---------------------------------------------------------------------------
// Editing

// A label typed into a child row goes to that row's item in the wallet and
// shows at once, without a rebuild; a fiat value typed is stored as the
// user's (shown in blue), and the default again resets it.
TEST(QtHistory, LabelAndFiatEditsReachTheWallet) {
  HistoryWindow w;
  const Transaction funding = w.incoming(2 * COIN, 1);
  const std::string group = *funding.txid();
  const std::string hash(64, '3');
  const std::string plain = w.deliver(w.incoming(COIN), HistoryWindow::mined(800, utc(2020, 1, 5)));
  w.worker->payments = {{hash, {{"payment_hash", hash}, {"amount_msat", -1'000'000}, {"timestamp", utc(2020, 1, 6)},
                               {"label", "swap payment"}, {"type", "swap"}, {"group_id", group}}}};
  w.worker->onchain = {{group, {{"group_id", group}, {"type", "swap"}, {"amount_msat", 0}}}};
  w.deliver(funding, HistoryWindow::mined(900, utc(2020, 1, 20)));
  w.refresh();
  const std::size_t built = w.model().rebuilds();

  HistoryList& list = w.list();
  const QModelIndex parent = w.row_of(group);
  ASSERT_TRUE(parent.isValid());
  list.expand(parent);
  // The funding item, under the payment's copy (the group's first item).
  const QModelIndex child = w.child_of(parent, group, Col::DESCRIPTION);
  ASSERT_TRUE(child.isValid());
  ASSERT_EQ(child.data().toString(), "");
  const auto type_into = [&](const QModelIndex& idx, const QString& text) {
    list.scrollTo(idx);
    list.edit(idx);
    QLineEdit* editor = nullptr;
    // The editor of this edit: the one shown (a closed one may wait for
    // its deletion).
    const auto shown_editor = [&]() -> QLineEdit* {
      for (QLineEdit* e : list.viewport()->findChildren<QLineEdit*>())
        if (e->isVisible()) return e;
      return nullptr;
    };
    ASSERT_TRUE(process_until([&] { return (editor = shown_editor()) != nullptr; }));
    editor->selectAll();
    QTest::keyClicks(editor, text);
    QTest::keyClick(editor, Qt::Key_Return);
    ASSERT_TRUE(process_until([&] { return !list.is_editor_open(); }));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  };
  type_into(child, "funding of the swap");
  EXPECT_EQ(w.wallet->get_label(group), "funding of the swap");
  EXPECT_EQ(w.wallet->get_label(plain), "");
  EXPECT_EQ(w.wallet->get_label(hash), "");
  EXPECT_EQ(w.child_of(parent, group, Col::DESCRIPTION).data().toString(), "funding of the swap");
  EXPECT_EQ(w.child_of(parent, hash, Col::DESCRIPTION).data().toString(), "swap payment");
  EXPECT_EQ(w.model().rebuilds(), built);
  // The next refresh finds what is shown.
  w.refresh();
  EXPECT_EQ(w.model().rebuilds(), built);

  const QModelIndex fiat = w.row_of(plain, Col::FIAT_VALUE);
  EXPECT_EQ(fiat.data().toString(), "100.00");
  type_into(fiat, "123.45");
  EXPECT_EQ(w.wallet->get_fiat_value(plain, "EUR"), Decimal::from_string("123.45"));
  EXPECT_EQ(w.row_of(plain, Col::FIAT_VALUE).data().toString(), "123.45");
  EXPECT_EQ(w.row_of(plain, Col::FIAT_VALUE).data(Qt::ForegroundRole).value<QBrush>().color(), QColor("#1E1EFF"));
  type_into(w.row_of(plain, Col::FIAT_VALUE), "100");
  EXPECT_FALSE(w.wallet->get_fiat_value(plain, "EUR"));
  EXPECT_FALSE(w.row_of(plain, Col::FIAT_VALUE).data(Qt::ForegroundRole).isValid());
  // Only the description and the fiat value are editable.
  EXPECT_TRUE(w.model().flags(w.model().index(0, Col::DESCRIPTION)) & Qt::ItemIsEditable);
  EXPECT_FALSE(w.model().flags(w.model().index(0, Col::AMOUNT)) & Qt::ItemIsEditable);
}

// ---------------------------------------------------------------------------
// In-place updates

// A verification updates the rows that show the transaction at their own
// places in the tree (a child and its group's parent here), with the new
// status; the fee histogram recomputes the unconfirmed ones.
TEST(QtHistory, VerifiedRowsChangeInPlace) {
  HistoryWindow w;
  const Transaction funding = w.incoming(2 * COIN, 1);
  const std::string group = *funding.txid();
  const std::string hash(64, '4');
  w.worker->payments = {{hash, {{"payment_hash", hash}, {"amount_msat", -1'000'000}, {"timestamp", utc(2020, 1, 6)},
                               {"type", "swap"}, {"group_id", group}}}};
  w.worker->onchain = {{group, {{"group_id", group}, {"type", "swap"}, {"amount_msat", 0}}}};
  const std::string before = w.deliver(w.incoming(COIN), std::nullopt);
  w.deliver(funding, std::nullopt);
  w.refresh();
  const std::size_t built = w.model().rebuilds();
  HistoryModel& m = w.model();
  // The payment is older: its group's row comes first, then `before`.
  ASSERT_EQ(m.rowCount(), 2);
  const QModelIndex parent = m.index(0, 0);
  ASSERT_EQ(m.rowCount(parent), 2);
  ASSERT_EQ(m.index(1, Col::TXID).data().toString(), q(before));
  EXPECT_EQ(m.index(1, Col::STATUS, parent).data().toString().left(11), "Unconfirmed");

  QSignalSpy changed(&m, &QAbstractItemModel::dataChanged);
  Q_EMIT w.window->tx_mined_status_signal(q(group), q(json::array({990, 11, utc(2020, 2, 1), 3, nullptr}).dump()));
  EXPECT_EQ(m.rebuilds(), built);
  std::vector<std::pair<int, bool>> rows;  // (row, is a child)
  for (const QList<QVariant>& args : changed) {
    const QModelIndex top_left = args.at(0).value<QModelIndex>();
    EXPECT_EQ(top_left.column(), 0);
    EXPECT_EQ(args.at(1).value<QModelIndex>().column(), Col::count - 1);
    rows.emplace_back(top_left.row(), top_left.parent().isValid());
  }
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::pair<int, bool>>{{0, false}, {1, true}}));
  for (const QModelIndex& idx : {m.index(0, Col::STATUS), m.index(1, Col::STATUS, parent)}) {
    EXPECT_EQ(idx.data().toString(), "2020-02-01 12:00");
    EXPECT_EQ(idx.data(Qt::ToolTipRole).toString(), "11 confirmations");
  }
  EXPECT_EQ(m.index(1, Col::STATUS).data().toString().left(11), "Unconfirmed");
  // Another wallet's transaction changes nothing.
  changed.clear();
  Q_EMIT w.window->tx_mined_status_signal(q(std::string(64, 'f')), "[1, 1, 1, 1, null]");
  EXPECT_TRUE(changed.isEmpty());
  // The fee histogram: only the unconfirmed row is recomputed.
  Q_EMIT w.window->fee_histogram_signal();
  ASSERT_EQ(changed.size(), 1);
  EXPECT_EQ(changed.at(0).at(0).value<QModelIndex>(), m.index(1, 0));
  EXPECT_EQ(m.transaction(before)->confirmations.value_or(-1), 0);
}

// ---------------------------------------------------------------------------
// The menu and removing

TEST(QtHistory, ContextMenuOfLocalAndLightningRows) {
  HistoryWindow w;
  const Transaction local = w.incoming(COIN / 4);
  ASSERT_TRUE(w.wallet->add_transaction(local));
  const std::string ph(64, '5');
  w.worker->payments = {{ph, {{"payment_hash", ph}, {"amount_msat", 1'000'000}, {"timestamp", utc(2020, 1, 6)},
                             {"type", "payment"}, {"preimage", std::string(64, '6')}}}};
  w.refresh();

  std::vector<std::string> copies;
  const auto local_menu = menu_entries([&] { open_menu_at(w.list(), w.row_of(*local.txid())); }, &copies);
  ASSERT_GE(local_menu.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(local_menu.begin(), local_menu.begin() + 5),
            (std::vector<std::string>{"Remove", "Copy", "Edit Description", "Edit EUR Value", "View Transaction"}));
  // No replacement entries: nothing of the transaction is the wallet's to
  // spend again, and the window offers no fee dialogs.
  for (const char* absent : {"Increase fee", "Child pays for parent", "Cancel (double-spend)", "View Channel"})
    EXPECT_EQ(std::count(local_menu.begin(), local_menu.end(), absent), 0) << absent;
  EXPECT_EQ(copies, (std::vector<std::string>{"Date", "Description", "Amount", "Balance", "EUR Value",
                                              "Transaction ID"}));

  copies.clear();
  const auto ln_menu = menu_entries([&] { open_menu_at(w.list(), w.row_of(ph)); }, &copies);
  EXPECT_EQ(ln_menu, std::vector<std::string>{"Copy"});
  EXPECT_EQ(copies, (std::vector<std::string>{"Date", "Description", "Amount", "Balance", "EUR Value",
                                              "Payment Hash", "Preimage"}));
  // With the window's payment view the entry appears and opens the row's
  // item.
  std::optional<std::string> viewed;
  w.list().ops.show_lightning_transaction = [&](const interfaces::HistoryEntry& item) { viewed = item.key; };
  EXPECT_EQ(menu_entries([&] { open_menu_at(w.list(), w.row_of(ph)); }).front(), "View Payment");
  const QModelIndex ln_row = w.row_of(ph, Col::AMOUNT);
  w.list().scrollTo(ln_row);
  QTest::mouseDClick(w.list().viewport(), Qt::LeftButton, {}, w.list().visualRect(ln_row).center());
  EXPECT_EQ(viewed, ph);
  // An empty spot: no menu.
  EXPECT_TRUE(menu_entries([&] { w.list().create_menu(QPoint(5, w.list().viewport()->height() - 2)); }).empty());
}

// Removing a local transaction with two that depend on it asks for all
// three and removes them from the wallet.
TEST(QtHistory, RemovingALocalTransactionWithItsChildren) {
  HistoryWindow w;
  const Transaction first = w.incoming(COIN / 2);
  const Transaction second = test_support::make_test_tx({*first.txid() + ":0"}, {{w.receiving(1), COIN / 2 - 1000}});
  const Transaction third = test_support::make_test_tx({*second.txid() + ":0"}, {{w.receiving(2), COIN / 2 - 2000}});
  for (const Transaction* tx : {&first, &second, &third}) ASSERT_TRUE(w.wallet->add_transaction(*tx));
  const std::string alone_tx = w.deliver(w.incoming(1000, 3), std::nullopt);
  (void)alone_tx;
  w.refresh();
  ASSERT_EQ(w.model().rowCount(), 4);
  {
    BoxAnswerer no(false);
    w.list().remove_local_tx(*first.txid());
    ASSERT_EQ(no.texts.size(), 1u);
    EXPECT_EQ(no.texts[0], "Are you sure you want to remove this transaction and 2 child transactions?");
    EXPECT_EQ(no.titles[0], "Please confirm");
  }
  EXPECT_NE(w.wallet->db()->get_transaction(*first.txid()), nullptr);
  {
    BoxAnswerer yes;
    w.list().remove_local_tx(*third.txid());
    ASSERT_EQ(yes.texts.size(), 1u);
    EXPECT_EQ(yes.texts[0], "Are you sure you want to remove this transaction?");
    w.list().remove_local_tx(*first.txid());
  }
  for (const Transaction* tx : {&first, &second, &third}) EXPECT_EQ(w.wallet->db()->get_transaction(*tx->txid()), nullptr);
  EXPECT_TRUE(w.window->need_update());
  w.refresh();
  EXPECT_EQ(w.model().rowCount(), 1);
}

// ---------------------------------------------------------------------------
// Summary, export, plot

std::string grid_text(QDialog& d, int row, int column) {
  auto* grid = d.findChild<QGridLayout*>();
  if (grid == nullptr) return "<no grid>";
  QLayoutItem* item = grid->itemAtPosition(row, column);
  if (item == nullptr || item->widget() == nullptr) return "";
  auto* label = qobject_cast<QLabel*>(item->widget());
  return label ? label->text().toStdString() : "<not a label>";
}

TEST(QtHistory, SummaryFigures) {
  for (const bool fiat : {true, false}) {
    SCOPED_TRACE(fiat);
    HistoryWindow w({.fiat = fiat});
    {
      BoxAnswerer boxes;
      w.list().show_summary();
      EXPECT_EQ(boxes.texts, std::vector<QString>{"Nothing to summarize."});
    }
    const std::string in = w.deliver(w.incoming(COIN), HistoryWindow::mined(900, utc(2020, 1, 5)));
    const Transaction spend = test_support::make_test_tx(
        {in + ":0"}, {{w.foreign(), 30'000'000}, {w.wallet->get_change_addresses().at(0), 69'000'000}});
    w.deliver(spend, HistoryWindow::mined(950, utc(2020, 2, 10)));
    const auto amount = [&](std::int64_t sat) {
      return (w.window->format_amount(sat) + " " + w.window->base_unit()).toStdString();
    };
    const auto f = [fiat](const char* text) { return fiat ? std::string(text) : std::string(); };
    with_dialog(
        "history_summary", [&] { w.list().show_summary(); },
        [&](QDialog& d) {
          EXPECT_EQ(d.windowTitle(), "Summary");
          const std::vector<std::vector<std::string>> expected = {
              {"Start", "None", f("No Data/LTC")},
              {"Initial balance", amount(0), f("No Data")},
              {"End", "None", f("No Data/LTC")},
              {"", "", ""},
              {"Final balance", amount(69'000'000), f("No Data")},
              {"Income", amount(COIN), f("100.00")},
              {"Expenditures", amount(31'000'000), f("62.00")},
              {"Capital gains", "", f("31.00")},
              {"Unrealized gains", "", f("No Data")},
          };
          for (int row = 0; row < static_cast<int>(expected.size()); ++row)
            for (int column = 0; column < 3; ++column)
              EXPECT_EQ(grid_text(d, row, column), expected[row][column]) << row << "," << column;
        });
  }
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The CSV and JSON files read back: the header, the forms of amounts,
// fees, fiat values and dates, quoting, and the unconfirmed transaction's
// empty time.  Lightning payments are not exported.
TEST(QtHistory, ExportFilesReadBack) {
  HistoryWindow w;
  ThreeTxs t(w);
  const std::string ph(64, '7');
  w.worker->payments = {{ph, {{"payment_hash", ph}, {"amount_msat", 1'000'000}, {"timestamp", utc(2020, 1, 6)},
                             {"type", "payment"}}}};
  test_support::TempDir dir;
  const std::filesystem::path csv = dir.path() / "history.csv";
  const std::filesystem::path js = dir.path() / "history.json";
  w.list().do_export_history(q(csv.string()), true);
  w.list().do_export_history(q(js.string()), false);

  const std::string expected_csv =
      "transaction_hash,label,confirmations,value,fiat_value,fee,fiat_fee,timestamp\n" + t.in +
      ",\"salary, \"\"big\"\"\",101,1.,100.00,,,2020-01-05 12:00:00\n" + t.out +
      ",rent,51,-0.31,-62.00,0.01,2.00,2020-02-10 12:00:00\n" + t.pending + ",,0,0.5,No Data,,,\n";
  EXPECT_EQ(read_file(csv), expected_csv);

  const std::string text = read_file(js);
  EXPECT_EQ(text.rfind("[\n    {\n        \"bc_balance\": \"1.\",\n        \"bc_value\": \"1.\",\n", 0), 0u) << text;
  const json items = json_decode(text);
  ASSERT_TRUE(items.is_array());
  ASSERT_EQ(items.size(), 3u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : items[1].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"acquisition_price", "bc_balance", "bc_value", "capital_gain",
                                            "confirmations", "date", "fee", "fee_sat", "fiat_currency", "fiat_default",
                                            "fiat_fee", "fiat_rate", "fiat_value", "height", "incoming", "label",
                                            "monotonic_timestamp", "timestamp", "txid", "txpos_in_block"}));
  const json& out = items[1];
  EXPECT_EQ(out["txid"], t.out);
  EXPECT_EQ(out["bc_value"], "-0.31");
  EXPECT_EQ(out["bc_balance"], "0.69");
  EXPECT_EQ(out["fee"], "0.01");
  EXPECT_EQ(out["fee_sat"], 1'000'000);
  EXPECT_EQ(out["fiat_value"], "-62.00");
  EXPECT_EQ(out["fiat_rate"], "200.00");
  EXPECT_EQ(out["acquisition_price"], "31.00");
  EXPECT_EQ(out["capital_gain"], "31.00");
  EXPECT_EQ(out["date"], "2020-02-10 12:00");
  EXPECT_EQ(out["timestamp"], utc(2020, 2, 10));
  EXPECT_EQ(out["incoming"], false);
  EXPECT_EQ(out["fiat_default"], true);
  EXPECT_FALSE(items[0].contains("acquisition_price"));
  EXPECT_TRUE(items[0]["fee"].is_null());
  EXPECT_TRUE(items[2]["timestamp"].is_null());
  EXPECT_TRUE(items[2]["date"].is_null());
  EXPECT_EQ(items[2]["fiat_value"], "No Data");

  // Without fiat history the fiat fields are empty (CSV) or absent (JSON).
  w.config().set_key("history_rates", false);
  w.list().do_export_history(q(csv.string()), true);
  EXPECT_NE(read_file(csv).find(t.in + ",\"salary, \"\"big\"\"\",101,1.,,,,2020-01-05 12:00:00\n"), std::string::npos);
  EXPECT_NE(read_file(csv).find(t.out + ",rent,51,-0.31,,0.01,,2020-02-10 12:00:00\n"), std::string::npos);
  w.list().do_export_history(q(js.string()), false);
  EXPECT_FALSE(json_decode(read_file(js))[0].contains("fiat_value"));

  // The dialog: a file that cannot be written is reported.
  BoxAnswerer boxes;
  with_dialog(
      "export_history_dialog", [&] { w.list().export_history_dialog(); },
      [&](QDialog& d) {
        EXPECT_EQ(d.windowTitle(), "Export History");
        auto* name = d.findChild<QLineEdit*>();
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(name->text(), QDir(QDir::homePath()).filePath("vantorel-ltc-history.csv"));
        name->setText(q((dir.path() / "no_such_dir" / "h.csv").string()));
        for (QPushButton* b : d.findChildren<QPushButton*>())
          if (b->text() == "Export") b->click();
      });
  ASSERT_TRUE(process_until([&] { return !boxes.texts.empty(); }));
  EXPECT_EQ(boxes.titles[0], "Unable to export history");
  EXPECT_TRUE(boxes.texts[0].startsWith("Vantorel was unable to produce a transaction export.\n")) << boxes.texts[0].toStdString();
  EXPECT_TRUE(boxes.texts[0].contains("no_such_dir"));
}

TEST(QtHistory, ChartFiguresAndNothingToPlot) {
  HistoryWindow w;
  // Only a Lightning payment and an unconfirmed transaction: nothing.
  const std::string ph(64, '8');
  w.worker->payments = {{ph, {{"payment_hash", ph}, {"amount_msat", 1'000'000}, {"timestamp", utc(2020, 1, 6)},
                             {"type", "payment"}}}};
  w.deliver(w.incoming(COIN / 2, 1), std::nullopt);
  w.refresh();
  EXPECT_THROW(plot_history(w.model().transactions(), nullptr), NothingToPlotException);
  EXPECT_THROW(plot_history({}, nullptr), NothingToPlotException);
  {
    BoxAnswerer boxes;
    w.list().plot_history_dialog();
    EXPECT_EQ(boxes.texts, std::vector<QString>{"Nothing to plot."});
  }
  const std::string in = w.deliver(w.incoming(COIN), HistoryWindow::mined(900, utc(2020, 1, 5)));
  w.deliver(w.incoming(COIN / 4, 2), HistoryWindow::mined(901, utc(2020, 1, 31, 23, 59, 59)));
  const Transaction spend = test_support::make_test_tx(
      {in + ":0"}, {{w.foreign(), 30'000'000}, {w.wallet->get_change_addresses().at(0), 69'000'000}});
  w.deliver(spend, HistoryWindow::mined(950, utc(2020, 3, 10)));
  w.refresh();
  const std::vector<MonthlyVolume> months = monthly_volume(w.model().transactions());
  ASSERT_EQ(months.size(), 2u);
  EXPECT_EQ(months[0].month, QDate(2020, 1, 1));
  EXPECT_EQ(months[0].incoming, Decimal::from_string("1.25"));
  EXPECT_TRUE(months[0].outgoing.is_zero());
  EXPECT_EQ(months[1].month, QDate(2020, 3, 1));
  EXPECT_EQ(months[1].outgoing, Decimal::from_string("0.31"));
  std::unique_ptr<QWidget> chart(plot_history(w.model().transactions(), nullptr));
  EXPECT_EQ(chart->findChildren<QChartView*>().size(), 2);
}

// ---------------------------------------------------------------------------
// The address window

TEST(QtHistory, AddressDialogShowsOnlyThatAddress) {
  HistoryWindow w;
  ThreeTxs t(w);
  const std::string ph(64, '9');
  w.worker->payments = {{ph, {{"payment_hash", ph}, {"amount_msat", 1'000'000}, {"timestamp", utc(2020, 1, 6)},
                             {"type", "payment"}}}};
  for (int n : {0, 1}) {
    SCOPED_TRACE(n);
    AddressDialog d(w.window, w.receiving(n));
    EXPECT_EQ(d.windowTitle(), "Address");
    EXPECT_GE(d.minimumWidth(), 700);
    // Deferred while the dialog is hidden; shown, the rows come.
    EXPECT_EQ(d.model()->rowCount(), 0);
    d.show();
    ASSERT_TRUE(process_until([&] { return d.model()->rowCount() > 0; }));
    std::vector<std::string> keys;
    for (const auto& item : d.model()->transactions()) keys.push_back(item.key);
    const std::vector<std::string> expected =
        n == 0 ? std::vector<std::string>{t.in, t.out} : std::vector<std::string>{t.pending};
    EXPECT_EQ(keys, expected);
    std::vector<std::string> lines;
    for (QLineEdit* e : d.findChildren<QLineEdit*>()) lines.push_back(e->text().toStdString());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), w.receiving(n)), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "m/0/" + std::to_string(n)), 1);
    std::vector<std::string> labels;
    for (QLabel* l : d.findChildren<QLabel*>()) labels.push_back(l->text().toStdString());
    for (const char* title : {"Address:", "Public keys:", "Derivation path:", "History"})
      EXPECT_EQ(std::count(labels.begin(), labels.end(), title), 1) << title;
    d.close();
  }
}

// ---------------------------------------------------------------------------
// litecoind on regtest

class QtHistoryOnRegtest : public test_regtest::RegtestWindowTest {
 protected:
  QtHistoryOnRegtest() : RegtestWindowTest("history_regtest_wallet", std::nullopt) {}

  void SetUp() override {
    RegtestWindowTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The window's periodic updates (the program starts this timer).
    gui_->timer()->start();
  }
  void TearDown() override {
    RegtestWindowTest::TearDown();
    if (payer_) payer_->clear_mempool();
  }
};

// A payment of the node shows with the node's txid and amount, first
// unconfirmed, then with its block's confirmation once mined (the
// window's own timer and events doing the refreshing).
TEST_F(QtHistoryOnRegtest, ReceivedPaymentAppearsWithTheNodesTxid) {
  const std::string address = adb_->get_receiving_addresses().at(0);
  const std::string txid = payer_->pay(address, "0.37");
  HistoryModel& m = *window_->history_model;
  const auto shown = [&]() -> const interfaces::HistoryEntry* { return m.transaction(txid); };
  server_->wait_synced();
  ASSERT_TRUE(process_until([&] { return adb_->get_tx_height(txid).height != TX_HEIGHT_LOCAL; }, 60s))
      << "the wallet did not get the payment";
  ASSERT_TRUE(process_until([&] { return shown() != nullptr; }, 60s))
      << "rows " << m.rowCount() << ", view visible " << window_->history_list->isVisible() << ", up to date "
      << adb_->is_up_to_date();
  EXPECT_EQ(shown()->value, 37'000'000);
  EXPECT_EQ(shown()->bc_value, 37'000'000);
  HistoryList& list = *window_->history_list;
  ASSERT_EQ(list.model()->rowCount(), 1);
  EXPECT_EQ(list.model()->index(0, Col::TXID).data().toString(), q(txid));
  EXPECT_EQ(list.model()->index(0, Col::AMOUNT).data().toString(), window_->format_amount(37'000'000, true, true));
  node_->generate_to_address(1, payer_->miner());
  ASSERT_TRUE(process_until(
      [&] { return shown() && shown()->confirmations.value_or(0) == 1 &&
                   list.model()->index(0, Col::STATUS).data(Qt::ToolTipRole).toString() == "1 confirmation"; },
      60s));
  EXPECT_EQ(list.model()->index(0, Col::STATUS).data().toString(), q(format_time(shown()->timestamp)));
}

}  // namespace
}  // namespace vantorel::qt
