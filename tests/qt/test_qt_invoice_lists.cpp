// The invoice and request lists on real wallets: rows and statuses as the
// wallet gives them (also right after a rebuild, and once paid on
// regtest), the current request in the Receive tab's boxes, lists that
// hide themselves when empty, menus opened from the keyboard, payment
// logs, sorting by date, and records that vanish between a rebuild and a
// click.
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QHeaderView>
#include <QMenu>
#include <QPointer>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include "app/daemon.h"
#include "core/bytes.h"
#include "core/format.h"
#include "core/psbt.h"
#include "core/simple_config.h"
#include "gui/interfaces/invoices.h"
#include "gui/interfaces/node.h"
#include "gui/interfaces/wallet.h"
#include "gui/qt/invoice_list.h"
#include "gui/qt/main_window.h"
#include "gui/qt/payment_lists_owner.h"
#include "gui/qt/qt_gui.h"
#include "gui/qt/receive_tab_ops.h"
#include "gui/qt/request_list.h"
#include "gui/qt/send_tab_invoice_ops.h"
#include "lightning/lnaddr.h"
#include "lightning/lnutil.h"
#include "lightning/lnwallet.h"
#include "tests/qt/qt_test_util.h"
#include "tests/support/litecoind_node.h"
#include "tests/support/loop_scope.h"
#include "tests/support/network_env.h"
#include "tests/support/test_util.h"
#include "tests/support/wallet_server.h"
#include "tests/support/wallet_test_util.h"
#include "wallet/invoices.h"
#include "wallet/wallet.h"
#include "wallet/wallet_services.h"

namespace vantorel::qt {
namespace {

using namespace std::chrono_literals;

// The window side and both tabs, recording what the lists ask of them.
class ListsOwner : public PaymentListsOwner, public ReceiveTabOps, public SendTabInvoiceOps {
 public:
  // Both references are kept for the owner's whole life, so the wallet and the config have to
  // outlive it. The fixtures see to that by resetting owner_ before wallet_ in TearDown.
  ListsOwner(interfaces::Wallet& wallet, SimpleConfig& config) : wallet_(wallet), config_(config) {
    window.resize(800, 600);
  }
  // The lists are children of window, which as a member is destroyed only after this body and
  // after the members declared below it. Left to window, the lists would still be alive while the
  // texts, counters and pointers they report into are already gone. Deleting a child takes it out
  // of its parent, so nothing is deleted twice, and deleting a null pointer does nothing when a
  // test made just one list.
  ~ListsOwner() override {
    // The lists go before what they report to.
    delete invoice_list;
    delete request_list;
  }

  // TreeViewOwner
  void set_label(const std::string& key, const std::string& text) override { wallet_.set_label(key, text); }
  void after_label_edited() override {}
  SimpleConfig* config() override { return &config_; }
  void do_copy(const QString& text, const QString& title) override { copies.emplace_back(text, title); }

  // PaymentListsOwner
  interfaces::Wallet& lists_wallet() override { return wallet_; }
  // The whitespaces flag goes through unchanged. It decides whether the text is padded so that
  // amounts line up in a column; the invoice test compares its amount cell with the padded form.
  QString format_amount(const Amount& amount, bool whitespaces) const override {
    return QString::fromStdString(config_.format_amount(amount, false, whitespaces));
  }
  // The lists leave their own visibility and their headings alone while this returns false, which
  // is why a test can build them before the window is shown.
  bool is_window_visible() const override { return window.isVisible(); }
  QWidget* dialog_parent() override { return &window; }
  // The wallet forgets the records before the list is rebuilt, because the rebuild reads its rows
  // from the wallet: in the other order the deleted rows would come straight back.
  void delete_invoices(const std::vector<std::string>& keys) override {
    for (const auto& k : keys) interfaces::delete_invoice(wallet_, k);
    deleted.insert(deleted.end(), keys.begin(), keys.end());
    if (invoice_list) invoice_list->update();
  }
  // Works like delete_invoices and then empties the tab, so a deleted request does not stay in the
  // boxes. One call raises clears by one however many keys it gets, and the menu test counts on
  // exactly that.
  void delete_requests(const std::vector<std::string>& keys) override {
    for (const auto& k : keys) interfaces::delete_request(wallet_, k);
    deleted.insert(deleted.end(), keys.begin(), keys.end());
    if (request_list) request_list->update();
    clear_receive_tab();
  }
  SendTabInvoiceOps* send_tab_invoice_ops() override { return this; }
  ReceiveTabOps* receive_tab_ops() override { return this; }

  // ReceiveTabOps
  void set_receive_payreq(const QString& text) override { payreq = text; }
  void set_receive_address(const QString& text) override { address = text; }
  // Counts the call, empties both boxes and drops the selection, so that no row looks chosen while
  // the boxes are empty. The list may be null, as nothing obliges a test to make one.
  void clear_receive_tab() override {
    ++clears;
    payreq.clear();
    address.clear();
    if (request_list) request_list->clearSelection();
  }
  void update_receive_address_styling() override { ++stylings; }
  void set_requests_label_visible(bool visible) override { requests_label = visible; }

  // SendTabInvoiceOps
  void set_invoices_label_visible(bool visible) override { invoices_label = visible; }
  // Stored as a list of one key, so single and batch payments share one record in the order they
  // were asked for. A batch of one would look the same here.
  void pay_invoice(const std::string& key) override { paid.push_back({key}); }
  void pay_invoices(const std::vector<std::string>& keys) override { paid.push_back(keys); }

  // Parent of the lists and of their dialogs. Tests show it or leave it hidden to choose what
  // is_window_visible() answers.
  QWidget window;
  // A QPointer turns null by itself when its list is destroyed, so the checks before update() and
  // the deletes in the destructor hold whoever destroyed the list.
  QPointer<InvoiceList> invoice_list;
  QPointer<RequestList> request_list;
  std::vector<std::pair<QString, QString>> copies;
  std::vector<std::string> deleted;
  std::vector<std::vector<std::string>> paid;
  QString payreq, address;
  int clears = 0, stylings = 0;
  // No value means that no list has touched the heading yet, which a plain bool could not tell
  // apart from a heading that was hidden.
  std::optional<bool> requests_label, invoices_label;

 private:
  interfaces::Wallet& wallet_;
  SimpleConfig& config_;
};

// Opens the menu a key press brings up, reads its entries and triggers
// the one named (none: closes it).
struct MenuResult {
  // Stays false when no popup appeared before the wait ran out; entries is then empty too.
  bool shown = false;
  // Texts in menu order with the separators left out, so a test can compare the whole list at
  // once.
  std::vector<QString> entries;
};
// The timer has to run before the key is pressed. If the menu opens with its own event loop,
// keyClick() does not return until the menu is closed, and the timer's callback is what closes it
// from inside that loop. If the menu opens without blocking, the callback runs in process_until()
// below instead.
MenuResult press_for_menu(QWidget* view, Qt::Key key, const QString& trigger = QString()) {
  MenuResult result;
  QTimer poll;
  poll.setInterval(5);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    // Null as long as no popup is up, or when the popup is not a menu; the next tick, 5 ms later,
    // looks again.
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (!menu) return;
    // Stopped before anything is triggered: an action may run an event loop of its own, and a
    // further tick there would handle a second popup as if it were this one. The stopped timer is
    // also the sign that the wait below is over.
    poll.stop();
    result.shown = true;
    QAction* chosen = nullptr;
    for (QAction* a : menu->actions()) {
      if (a->isSeparator()) continue;
      result.entries.push_back(a->text());
      if (a->text() == trigger) chosen = a;
    }
    // The menu is closed without a choice and the action is then triggered by hand, so its
    // handlers run with no popup in the way. They run inside trigger(), so their effect is there
    // when the caller gets the result.
    menu->close();
    if (chosen) chosen->trigger();
  });
  poll.start();
  // Stops the wait when no menu comes (and never fires once poll is gone).
  QTimer::singleShot(1000, &poll, [&] { poll.stop(); });
  QTest::keyClick(view, key);
  // Returns at once when the menu was already dealt with inside keyClick(). With no menu the
  // single shot stops the timer after 1 s, well within these 2 s, and the result comes back with
  // shown still false.
  test::process_until([&] { return !poll.isActive(); }, 2s);
  return result;
}

// The display texts of a column in the view's order.
std::vector<QString> column_texts(QTreeView& view, int column) {
  // Reads through the view's own model, which is the sorted one, so row 0 is the top row on
  // screen. The source model would give the rows in another order than the user sees.
  std::vector<QString> out;
  for (int row = 0; row < view.model()->rowCount(); ++row)
    out.push_back(view.model()->index(row, column).data().toString());
  return out;
}

// A Lightning invoice signed with a fixed key for the active network's
// prefix.
std::string test_lightning_invoice(const std::string& memo, std::uint8_t hash_byte, std::int64_t date) {
  ln::LnAddr addr;
  addr.date = date;
  // The 32 equal bytes are the payment hash, and its hex form is the key of the invoice in the
  // wallet. Invoices that are to exist side by side therefore need different hash bytes.
  addr.paymenthash = Bytes(32, hash_byte);
  addr.amount = Decimal::from_string("0.001");
  // The x tag is the expiry in seconds after the date. An invoice dated now_ - 60 thus runs out at
  // now_ + 3540, so it is still open when the lists show it.
  addr.tags = {{'d', memo}, {'x', std::int64_t{3600}}};
  return ln::lnencode(addr, bfh("e126f68f7eafcc8b74f54d269fe206be715000f94dac067d1c04a8ca3b2db734"));
}

// ---------------------------------------------------------------------------
// An offline daemon with one wallet, its lists and their owner.

class QtPaymentLists : public ::testing::Test {
 protected:
  // The order matters: the factories are registered before a wallet is created or loaded, the
  // daemon comes before the node and the wallet taken from it, and the owner comes last because it
  // refers to the wallet. The earlier factories are kept first, as they are global and TearDown
  // has to put them back.
  void SetUp() override {
    // The wallet gets its Lightning worker as in the program.
    previous_worker_factory_ = lightning_worker_factory();
    previous_backups_factory_ = channel_backups_factory();
    ln::register_wallet_lightning_factories();
    ln::register_invoice_payee_decoder();
    path_ = (env_.dir().path() / "lists_wallet").string();
    // Writes the wallet file and stops the wallet object that wrote it, so that the daemon below
    // is the one to open and run the wallet at this path.
    create_new_wallet(path_, env_.config(), std::nullopt, std::nullopt, false).wallet->stop();
    daemon_ = std::make_unique<Daemon>(env_.config(), std::nullopt, /*listen_jsonrpc=*/false);
    node_ = interfaces::make_node(*daemon_, nullptr);
    wallet_ = node_->load_wallet(path_, std::nullopt);
    // A failed assertion leaves SetUp here, with owner_ still null and no clock set. TearDown runs
    // all the same and copes with both.
    ASSERT_NE(wallet_, nullptr);
    // The same wallet as wallet_, seen from the core side. Tests change records through adb_ and
    // the lists read them through wallet_, which is how a record can vanish behind a list.
    adb_ = daemon_->get_wallet(path_);
    owner_ = std::make_unique<ListsOwner>(*wallet_, env_.config());
    // Dates and expiry follow now_ from here on, so a test lets time pass by adding to it instead
    // of waiting. The function holds the fixture's address and has to be taken out again before
    // the fixture ends.
    set_invoice_clock([this] { return now_; });
  }
  // Takes things down in the reverse of the order they were built: the clock that points into this
  // fixture, the owner with its lists, the wallet they read, the node, and then the daemon. The
  // global factories go back last, so other tests in the process find them as they were.
  void TearDown() override {
    set_invoice_clock({});
    owner_.reset();
    wallet_.reset();
    node_.reset();
    if (daemon_) daemon_->on_stop();
    set_lightning_worker_factory(previous_worker_factory_);
    set_channel_backups_factory(previous_backups_factory_);
  }

  // Both lists in the owner's window, which is shown.
  void make_lists(bool show_window = true) {
    // Both lists read their rows from the wallet while they are built, so records meant for the
    // first build have to be added before make_lists(). The window is still hidden at this point,
    // which means an empty list does not hide itself until an update() after the window is shown.
    owner_->invoice_list = new InvoiceList(*owner_, &owner_->window);
    owner_->request_list = new RequestList(*owner_, &owner_->window);
    auto* layout = new QVBoxLayout(&owner_->window);
    layout->addWidget(owner_->invoice_list);
    layout->addWidget(owner_->request_list);
    if (show_window) {
      owner_->window.show();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(&owner_->window));
      // A widget really gets the keyboard focus from setFocus() only in the active window, and the
      // menu tests press keys in these lists. Note that a failed assertion here leaves this helper
      // but not the test that called it.
      owner_->window.activateWindow();
      ASSERT_TRUE(QTest::qWaitForWindowActive(&owner_->window));
    }
  }

  // An on-chain request for the n-th receiving address, made at `now_`.
  std::string add_request(std::size_t n, std::optional<std::int64_t> amount, const std::string& message,
                          std::int64_t expiry) {
    // The key of an on-chain request is its address, so each request of a test needs its own n: a
    // second one for the same n would have the same key. An n past the addresses the wallet has
    // made throws from at(). An expiry of 0 means that the request does not expire.
    const std::string address = adb_->get_receiving_addresses().at(n);
    auto request = adb_->make_payment_request(address, amount, message, expiry);
    const std::string key = adb_->add_payment_request(request);
    adb_->save_db();
    return key;
  }

  std::string add_onchain_invoice(const std::vector<std::pair<std::string, std::int64_t>>& outputs,
                                  const std::string& message) {
    TxOutputs outs;
    for (const auto& [address, value] : outputs) outs.push_back(PartialTxOutput::from_address_and_value(address, value));
    // The date is handed over explicitly, so the row's date and sort value can be compared with
    // now_ exactly.
    auto invoice = adb_->create_invoice(outs, message, nullptr, json{{"time", now_}});
    adb_->save_invoice(invoice);
    return invoice->key();
  }

  // Null when the wallet has no worker or one of another type, so tests assert on it before they
  // use Lightning.
  std::shared_ptr<ln::LNWallet> lnworker() const { return std::dynamic_pointer_cast<ln::LNWallet>(adb_->lnworker()); }

  // The model row (source model) of a key in a list.
  static int row_of(MyTreeView& list, int role, const std::string& key) {
    // The source model is not reordered by sorting in the view, so a row found here stays right
    // through status refreshes. A rebuild may move it, after which it has to be looked up again;
    // -1 means the key has no row.
    QStandardItemModel* m = list.original_model();
    for (int row = 0; row < m->rowCount(); ++row)
      if (m->item(row, 0)->data(role).toString().toStdString() == key) return row;
    return -1;
  }
  static QModelIndex view_index(MyTreeView& list, int role, const std::string& key, int column = 0) {
    // Unlike row_of(), this gives an index of the view's sorted model, the kind that visualRect()
    // and the selection model take. It is invalid when the key has no row, and it must not be used
    // after a rebuild.
    QAbstractItemModel* m = list.model();
    for (int row = 0; row < m->rowCount(); ++row)
      if (m->index(row, 0).data(role).toString().toStdString() == key) return m->index(row, column);
    return {};
  }

  LightningWorkerFactory previous_worker_factory_;
  ChannelBackupsFactory previous_backups_factory_;
  // Seconds since the Unix epoch, read by the invoice clock on each call. Adding to it lets that
  // much time pass for every request and invoice.
  std::int64_t now_ = 1'700'000'000;
  // Declared before the daemon and the wallets so that it is destroyed after them.
  test_support::LoopScope loop_;
  test_support::WalletTestConfig env_;
  std::string path_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<interfaces::Node> node_;
  std::unique_ptr<interfaces::Wallet> wallet_;
  std::shared_ptr<Abstract_Wallet> adb_;
  std::unique_ptr<ListsOwner> owner_;
};

// Right after a rebuild each row shows the wallet's own status of its
// request: unpaid with its expiry, expired once the clock passes it (on
// the next tick), and the text without expiry for a request without one.
TEST_F(QtPaymentLists, RequestRowsAndStatusRightAfterARebuild) {
  const std::string with_expiry = add_request(0, 150000, "coffee", 600);
  // Gives the two requests different dates. By the time the lists are built, the first has 595 of
  // its 600 seconds left.
  now_ += 5;
  const std::string no_expiry = add_request(1, std::nullopt, "tip jar", 0);
  make_lists();
  RequestList& list = *owner_->request_list;
  // A lower bound, because the test asks that a rebuild restyles the address, not how often it
  // does so.
  EXPECT_GE(owner_->stylings, 1);

  struct Case {
    std::string key;
    QString message;
    QString amount;
  };
  for (const Case& c : {Case{with_expiry, "coffee", QString::fromStdString(env_.config().format_amount(150000))},
                        Case{no_expiry, "tip jar", ""}}) {
    SCOPED_TRACE(c.key);
    const int row = row_of(list, RequestList::ROLE_KEY, c.key);
    ASSERT_GE(row, 0);
    QStandardItemModel* m = list.original_model();
    EXPECT_EQ(m->item(row, RequestList::DESCRIPTION)->text(), c.message);
    EXPECT_EQ(m->item(row, RequestList::AMOUNT)->text(), c.amount);
    EXPECT_EQ(m->item(row, RequestList::DATE)->toolTip(), "onchain request");
    EXPECT_EQ(m->item(row, RequestList::DATE)->data(RequestList::ROLE_REQUEST_TYPE).toInt(), PR_TYPE_ONCHAIN);
    const auto request = adb_->get_request(c.key);
    // Compared with the wallet's own text and not with a literal, since the wording of an open
    // request depends on the time it has left.
    EXPECT_EQ(m->item(row, RequestList::STATUS)->text().toStdString(),
              request->get_status_str(adb_->get_request_status(c.key)));
  }
  const int row = row_of(list, RequestList::ROLE_KEY, with_expiry);
  QStandardItemModel* m = list.original_model();
  EXPECT_TRUE(m->item(row, RequestList::STATUS)->text().startsWith("Expires in")) << m->item(row, 3)->text().toStdString();
  EXPECT_EQ(m->item(row_of(list, RequestList::ROLE_KEY, no_expiry), RequestList::STATUS)->text(), "Unpaid");

  // The first request is now 5 + 601 = 606 seconds old, past its 600, while the other one has no
  // expiry to pass. The status cells are still the old ones until refresh_status() rewrites them
  // in place, so row stays valid.
  now_ += 601;
  list.refresh_status();
  EXPECT_EQ(m->item(row, RequestList::STATUS)->text(), "Expired");
  EXPECT_EQ(m->item(row_of(list, RequestList::ROLE_KEY, no_expiry), RequestList::STATUS)->text(), "Unpaid");

  // A request deleted behind the list keeps its row until the next rebuild;
  // the tick leaves it alone.
  adb_->delete_request(no_expiry);
  list.refresh_status();
  EXPECT_EQ(m->item(row_of(list, RequestList::ROLE_KEY, no_expiry), RequestList::STATUS)->text(), "Unpaid");
}

// The current request goes into the Receive tab's boxes: on-chain its URI
// and its address, Lightning its invoice in both; none empties them.
TEST_F(QtPaymentLists, CurrentRequestFillsTheReceiveBoxes) {
  const std::string onchain = add_request(0, 250000, "invoice 42", 3600);
  ASSERT_NE(lnworker(), nullptr) << "the test wallet has no Lightning worker";
  const std::string ln_text = test_lightning_invoice("ln request", 0x11, now_ - 10);
  const std::string ln_key = adb_->add_payment_request(LNInvoice::from_bech32(ln_text));
  make_lists();
  RequestList& list = *owner_->request_list;

  // Selecting the row is what fills the boxes: the list looks the key up in the wallet and hands
  // the texts to the owner through ReceiveTabOps.
  list.select_key(onchain);
  const auto request = std::dynamic_pointer_cast<OnchainInvoice>(adb_->get_request(onchain));
  EXPECT_EQ(owner_->payreq.toStdString(), adb_->get_request_URI(*request));
  EXPECT_TRUE(owner_->payreq.startsWith("litecoin:" + QString::fromStdString(onchain))) << owner_->payreq.toStdString();
  EXPECT_EQ(owner_->address.toStdString(), onchain);
  EXPECT_TRUE(list.selectionModel()->isRowSelected(list.currentIndex().row(), QModelIndex()));

  list.select_key(ln_key);
  EXPECT_EQ(owner_->payreq.toStdString(), ln_text);
  EXPECT_EQ(owner_->address.toStdString(), ln_text);
  const QModelIndex ln_idx = view_index(list, RequestList::ROLE_KEY, ln_key);
  EXPECT_EQ(ln_idx.data(Qt::ToolTipRole).toString(), "lightning request");

  // The two kinds of nothing differ: an invalid index leaves the boxes as they are, while nullopt
  // says there is no current request and empties them.
  list.item_changed(QModelIndex());
  EXPECT_EQ(owner_->payreq.toStdString(), ln_text);
  list.item_changed(std::nullopt);
  EXPECT_TRUE(owner_->payreq.isEmpty());
  EXPECT_TRUE(owner_->address.isEmpty());

  // A plain Qt view keeps its current index when the selection is cleared. The request list has to
  // drop it as well, or the row would still count as the current request.
  list.clearSelection();
  EXPECT_FALSE(list.currentIndex().isValid());
  EXPECT_TRUE(list.selectionModel()->selectedRows().isEmpty());
}

// A list with no rows hides itself and its heading while the window shows
// (a hidden request list also empties the boxes); with rows both show;
// while the window is hidden nothing is touched.
TEST_F(QtPaymentLists, EmptyListsHideThemselvesAndTheirHeadings) {
  make_lists(/*show_window=*/false);
  // The lists were built empty but with the window hidden, so neither heading has been asked for
  // anything.
  EXPECT_FALSE(owner_->invoices_label.has_value());
  EXPECT_FALSE(owner_->requests_label.has_value());

  owner_->window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&owner_->window));
  // Showing the window does not rebuild the lists. Whether a list hides is settled in update(), so
  // it is called by hand now that the window is visible.
  owner_->invoice_list->update();
  owner_->request_list->update();
  EXPECT_FALSE(owner_->invoice_list->isVisible());
  EXPECT_FALSE(owner_->request_list->isVisible());
  // An optional without a value does not equal false, so this also proves that the heading was
  // really told to hide.
  EXPECT_EQ(owner_->invoices_label, false);
  EXPECT_EQ(owner_->requests_label, false);

  const std::string invoice = add_onchain_invoice({{adb_->get_receiving_addresses().at(3), 1000}}, "rent");
  const std::string request = add_request(0, 1000, "one", 600);
  owner_->invoice_list->update();
  owner_->request_list->update();
  EXPECT_TRUE(owner_->invoice_list->isVisible());
  EXPECT_TRUE(owner_->request_list->isVisible());
  EXPECT_EQ(owner_->invoices_label, true);
  EXPECT_EQ(owner_->requests_label, true);

  // Fills the boxes first; otherwise finding them empty after the deletion would prove nothing.
  owner_->request_list->select_key(request);
  EXPECT_FALSE(owner_->address.isEmpty());
  owner_->delete_invoices({invoice});
  owner_->delete_requests({request});
  EXPECT_FALSE(owner_->invoice_list->isVisible());
  EXPECT_FALSE(owner_->request_list->isVisible());
  EXPECT_EQ(owner_->invoices_label, false);
  EXPECT_EQ(owner_->requests_label, false);
  EXPECT_TRUE(owner_->address.isEmpty());
  EXPECT_TRUE(owner_->payreq.isEmpty());
}

// Saved invoices: date, description, padded amount and status as the
// wallet gives them; an in-flight Lightning payment counts its attempts;
// its log shows one row per attempt.
TEST_F(QtPaymentLists, InvoiceRowsUpdateItemAndPaymentLog) {
  const std::string pay_to = adb_->get_receiving_addresses().at(4);
  const std::string onchain = add_onchain_invoice({{pay_to, 123456}}, "groceries");
  ASSERT_NE(lnworker(), nullptr) << "the test wallet has no Lightning worker";
  auto ln = LNInvoice::from_bech32(test_lightning_invoice("flowers", 0x22, now_ - 60));
  adb_->save_invoice(ln);
  const std::string ln_key = ln->key();
  make_lists();
  InvoiceList& list = *owner_->invoice_list;
  QStandardItemModel* m = list.original_model();
  ASSERT_EQ(m->rowCount(), 2);

  const int row = row_of(list, InvoiceList::ROLE_REQUEST_ID, onchain);
  ASSERT_GE(row, 0);
  EXPECT_EQ(m->item(row, InvoiceList::DATE)->text().toStdString(), format_time(now_));
  EXPECT_EQ(m->item(row, InvoiceList::DESCRIPTION)->text(), "groceries");
  EXPECT_EQ(m->item(row, InvoiceList::AMOUNT)->text().toStdString(), env_.config().format_amount(123456, false, true));
  EXPECT_EQ(m->item(row, InvoiceList::STATUS)->text(), "Unpaid");
  // The date cell also carries the plain time under ROLE_SORT_ORDER, because the shown text is too
  // coarse to sort by.
  EXPECT_EQ(m->item(row, InvoiceList::DATE)->data(InvoiceList::ROLE_SORT_ORDER).toLongLong(), now_);

  const int ln_row = row_of(list, InvoiceList::ROLE_REQUEST_ID, ln_key);
  ASSERT_GE(ln_row, 0);
  EXPECT_EQ(m->item(ln_row, InvoiceList::DESCRIPTION)->text(), "flowers");
  EXPECT_EQ(m->item(ln_row, InvoiceList::DATE)->data(InvoiceList::ROLE_REQUEST_TYPE).toInt(), PR_TYPE_LN);

  // Two attempts logged while the payment is in flight.
  auto worker = lnworker();
  std::vector<ln::PaymentAttemptLog> logs(2);
  logs[0].exception = "No path found";
  logs[1].exception = "Payment timed out";
  // A Lightning invoice is keyed by its payment hash in hex. The payment is registered under the
  // raw bytes, the logs and the status below under the hex text, and all three have to name the
  // same hash for the row to show them together.
  worker->add_payment(bfh(ln_key), 100000, ln::Direction::SENT, PR_UNPAID);
  worker->set_payment_logs(ln_key, logs);
  worker->set_invoice_status(ln_key, PR_INFLIGHT);
  // Read after the logs and the status are set, because the row is a snapshot of the wallet at
  // this moment. Its attempt count comes from the two logs.
  const auto invoice_row = interfaces::get_invoice_row(*wallet_, ln_key);
  ASSERT_TRUE(invoice_row);
  EXPECT_EQ(invoice_row->payment_attempts, 2u);
  list.update_item(ln_key, *invoice_row);
  // The number in brackets is the count of logged attempts, here 2. update_item() changes the
  // cells of the existing row, so ln_row still holds.
  EXPECT_EQ(m->item(ln_row, InvoiceList::STATUS)->text(), "In progress... (2)");
  // Unknown keys change nothing.
  list.update_item("00", *invoice_row);

  const auto log = interfaces::get_payment_log(*wallet_, ln_key);
  ASSERT_EQ(log.size(), 2u);
  // The dialog is built but not run, so its table can be read without an event loop or someone to
  // close it.
  std::unique_ptr<QDialog> dialog = list.make_log_dialog(ln_key, log);
  EXPECT_EQ(dialog->windowTitle(), "Payment log");
  EXPECT_GE(dialog->minimumWidth(), 600);
  auto* tree = dialog->findChild<QTreeView*>("payment_log");
  ASSERT_NE(tree, nullptr);
  ASSERT_EQ(tree->model()->rowCount(), 2);
  EXPECT_EQ(tree->model()->headerData(0, Qt::Horizontal).toString(), "Hops");
  EXPECT_EQ(tree->model()->headerData(1, Qt::Horizontal).toString(), "Channel ID");
  EXPECT_EQ(tree->model()->headerData(2, Qt::Horizontal).toString(), "Message");
  // These attempts carry an error text but no route, and the table then shows None for the hops
  // and N/A for the channel instead of empty cells.
  EXPECT_EQ(tree->model()->index(0, 0).data().toString(), "None");
  EXPECT_EQ(tree->model()->index(0, 1).data().toString(), "N/A");
  EXPECT_EQ(tree->model()->index(1, 2).data().toString(), "Payment timed out");
}

// Menus opened from the keyboard offer what the row allows and act on it.
TEST_F(QtPaymentLists, MenusFromTheKeyboard) {
  const std::string one_output = add_onchain_invoice({{adb_->get_receiving_addresses().at(4), 5000}}, "single");
  // Puts the two invoices on different dates, a minute apart.
  now_ += 60;
  const std::string two_outputs = add_onchain_invoice(
      {{adb_->get_receiving_addresses().at(5), 5000}, {adb_->get_receiving_addresses().at(6), 7000}}, "double");
  const std::string request = add_request(0, 1000, "menu", 600);
  make_lists();
  InvoiceList& invoices = *owner_->invoice_list;
  RequestList& requests = *owner_->request_list;

  // One key press on one row: where the row is, which key opens the menu, the entries expected in
  // order, and what is triggered. An empty trigger just closes the menu, and copied is then not
  // looked at.
  struct Case {
    const char* what;
    MyTreeView* list;
    // The two lists keep their record keys under different item roles, so each case names the role
    // to search by.
    int role;
    std::string key;
    Qt::Key key_pressed;
    std::vector<QString> entries;
    QString trigger;
    std::pair<QString, QString> copied;
  };
  // Works because an on-chain request is keyed by its address.
  const std::string address = request;
  const auto uri = adb_->get_request_URI(*std::dynamic_pointer_cast<OnchainInvoice>(adb_->get_request(request)));
  // The invoice with two outputs has no single address to copy, so its menu lacks that entry.
  // Return, F2 and Enter all have to open the menu.
  const std::vector<Case> cases = {
      {"one output", &invoices, InvoiceList::ROLE_REQUEST_ID, one_output, Qt::Key_Return,
       {"Copy", "Copy Address", "Pay...", "Delete"}, "Copy Address",
       {QString::fromStdString(adb_->get_receiving_addresses().at(4)), "Litecoin Address"}},
      {"two outputs", &invoices, InvoiceList::ROLE_REQUEST_ID, two_outputs, Qt::Key_F2, {"Copy", "Pay...", "Delete"},
       "", {}},
      {"request URI", &requests, RequestList::ROLE_KEY, request, Qt::Key_Enter,
       {"Copy", "Copy Request", "Copy Address", "Delete"}, "Copy Request",
       {QString::fromStdString(uri), "Litecoin URI"}},
      {"request address", &requests, RequestList::ROLE_KEY, request, Qt::Key_Return,
       {"Copy", "Copy Request", "Copy Address", "Delete"}, "Copy Address",
       {QString::fromStdString(address), "Litecoin Address"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts each case with an empty record, so that exactly one copy below belongs to this case.
    owner_->copies.clear();
    c.list->setFocus();
    const QModelIndex idx = view_index(*c.list, c.role, c.key);
    ASSERT_TRUE(idx.isValid());
    // ClearAndSelect leaves this one row selected. Rows left over from before would bring up the
    // menu for several rows, with other entries.
    c.list->selectionModel()->setCurrentIndex(idx, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    const MenuResult menu = press_for_menu(c.list, c.key_pressed, c.trigger);
    ASSERT_TRUE(menu.shown);
    EXPECT_EQ(menu.entries, c.entries);
    if (!c.trigger.isEmpty()) {
      ASSERT_EQ(owner_->copies.size(), 1u);
      EXPECT_EQ(owner_->copies[0], c.copied);
    }
  }

  // "Pay..." hands the one invoice to the Send tab, "Batch pay invoices..."
  // the unpaid on-chain ones together.
  invoices.setFocus();
  invoices.selectionModel()->setCurrentIndex(view_index(invoices, InvoiceList::ROLE_REQUEST_ID, one_output),
                                             QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  press_for_menu(&invoices, Qt::Key_Return, "Pay...");
  // None of the cases above triggered a payment, so this is the first one recorded.
  ASSERT_EQ(owner_->paid.size(), 1u);
  EXPECT_EQ(owner_->paid[0], std::vector<std::string>{one_output});
  invoices.selectAll();
  const MenuResult batch = press_for_menu(&invoices, Qt::Key_Return, "Batch pay invoices...");
  EXPECT_EQ(batch.entries, (std::vector<QString>{"Batch pay invoices...", "Delete invoices"}));
  ASSERT_EQ(owner_->paid.size(), 2u);
  // Checks the number of keys and not their order, which the test leaves open.
  EXPECT_EQ(owner_->paid[1].size(), 2u);

  // Several rows: one deletion for all of them.
  invoices.setFocus();
  invoices.selectAll();
  const MenuResult several = press_for_menu(&invoices, Qt::Key_Return, "Delete invoices");
  EXPECT_EQ(several.entries, (std::vector<QString>{"Batch pay invoices...", "Delete invoices"}));
  // The menu entry goes through the owner's delete_invoices(), so both the wallet and the list
  // have to be empty afterwards.
  EXPECT_TRUE(adb_->get_invoices().empty());
  EXPECT_EQ(invoices.original_model()->rowCount(), 0);

  // A Lightning invoice whose payment failed offers "Retry" in place of
  // "Pay...", and is no part of a batch.
  ASSERT_NE(lnworker(), nullptr) << "the test wallet has no Lightning worker";
  auto ln = LNInvoice::from_bech32(test_lightning_invoice("retry", 0x33, now_ - 60));
  adb_->save_invoice(ln);
  const std::string ln_key = ln->key();
  // Unpaid with attempts logged: failed.
  std::vector<ln::PaymentAttemptLog> failed_attempts(1);
  failed_attempts[0].exception = "No path found";
  lnworker()->set_payment_logs(ln_key, failed_attempts);
  // Makes sure of the starting point: an invoice that is unpaid but has a logged attempt counts as
  // failed, and the menu goes by that status.
  ASSERT_EQ(interfaces::get_invoice_row(*wallet_, ln_key)->status, PR_FAILED);
  // The list hid itself when its last invoice was deleted. The rebuild has to come before
  // setFocus(), as it adds the new row and shows the list again, and a hidden widget cannot take
  // the focus.
  invoices.update();
  invoices.setFocus();
  invoices.selectionModel()->setCurrentIndex(view_index(invoices, InvoiceList::ROLE_REQUEST_ID, ln_key),
                                             QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  const MenuResult retry = press_for_menu(&invoices, Qt::Key_Return, "Retry");
  ASSERT_TRUE(retry.shown);
  // Counted one by one rather than compared as a whole, so the test settles just these two entries
  // and leaves the rest of the menu open.
  EXPECT_EQ(std::count(retry.entries.begin(), retry.entries.end(), QString("Retry")), 1);
  EXPECT_EQ(std::count(retry.entries.begin(), retry.entries.end(), QString("Pay...")), 0);
  // Retry takes the same way to the Send tab as a payment: it is the third record, after the
  // single invoice and the batch.
  ASSERT_EQ(owner_->paid.size(), 3u);
  EXPECT_EQ(owner_->paid[2], std::vector<std::string>{ln_key});

  // Delete from the request's menu: gone from the wallet and the list, the
  // tab cleared.
  requests.setFocus();
  requests.selectionModel()->setCurrentIndex(view_index(requests, RequestList::ROLE_KEY, request),
                                              QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  // Taken just before the deletion, because earlier steps may have cleared the tab too and just
  // the one call caused by the deletion is to be counted.
  const int clears = owner_->clears;
  press_for_menu(&requests, Qt::Key_Return, "Delete");
  EXPECT_EQ(adb_->get_request(request), nullptr);
  EXPECT_EQ(requests.original_model()->rowCount(), 0);
  EXPECT_EQ(owner_->clears, clears + 1);
}

// A record deleted between the rebuild and a click: the click rebuilds the
// list, shows no menu and raises nothing.
TEST_F(QtPaymentLists, DeletedBetweenRebuildAndClickRebuilds) {
  const std::string kept = add_request(0, 1000, "kept", 600);
  now_ += 60;
  const std::string gone = add_request(1, 2000, "gone", 600);
  const std::string invoice = add_onchain_invoice({{adb_->get_receiving_addresses().at(4), 5000}}, "gone too");
  make_lists();
  RequestList& requests = *owner_->request_list;
  InvoiceList& invoices = *owner_->invoice_list;
  ASSERT_EQ(requests.original_model()->rowCount(), 2);

  // Deleted straight in the wallet, past the owner, so no list hears of it and both rows stay.
  adb_->delete_request(gone);
  adb_->delete_invoice(invoice);
  // Made before the first click, so that it notes message boxes from all the steps that follow.
  // The last line of the test expects none.
  test::ModalDriver boxes;

  // The menu of a vanished request.
  const QModelIndex idx = view_index(requests, RequestList::ROLE_KEY, gone);
  // Asks for the menu directly at the middle of the row. The list finds that the request is gone,
  // rebuilds itself from two rows to one and returns no menu; idx is stale from then on.
  EXPECT_EQ(requests.make_menu(requests.visualRect(idx).center()), nullptr);
  EXPECT_EQ(requests.original_model()->rowCount(), 1);

  // Clicking a vanished request: the rebuild follows, the boxes keep what
  // they had.
  requests.select_key(kept);
  const QString kept_uri = owner_->payreq;
  const std::string gone2 = add_request(2, 3000, "gone as well", 600);
  // Gives the new request a row before it is deleted, so that there is something to click. The
  // list has two rows now and has to be back to one after the click.
  requests.update();
  adb_->delete_request(gone2);
  const QModelIndex idx2 = view_index(requests, RequestList::ROLE_KEY, gone2);
  ASSERT_TRUE(idx2.isValid());
  QTest::mouseClick(requests.viewport(), Qt::LeftButton, {}, requests.visualRect(idx2).center());
  // Waits with events running, since the rebuild need not happen inside the click itself.
  EXPECT_TRUE(test::process_until([&] { return requests.original_model()->rowCount() == 1; }));
  // The boxes went through a rebuild, a click on a vanished row and a second rebuild, and still
  // have to show the request chosen before.
  EXPECT_EQ(owner_->payreq, kept_uri);

  // The menu of a vanished invoice.
  const QModelIndex inv = view_index(invoices, InvoiceList::ROLE_REQUEST_ID, invoice);
  ASSERT_TRUE(inv.isValid());
  invoices.selectionModel()->setCurrentIndex(inv, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  EXPECT_EQ(invoices.make_menu(invoices.visualRect(inv).center()), nullptr);
  EXPECT_EQ(invoices.original_model()->rowCount(), 0);
  EXPECT_TRUE(boxes.boxes.empty());
}

// Newest first after every rebuild; the date header sorts by the time, not
// the text (two requests of the same minute).
TEST_F(QtPaymentLists, SortedByDate) {
  // This is a whole minute (28,333,334 times 60), so the second request, 7 seconds later, still
  // falls in the same one. Both then show the same date text, and only the stored time can order
  // them.
  now_ = 1'700'000'040;
  const std::string first = add_request(0, 1000, "first", 0);
  now_ += 7;
  const std::string second = add_request(1, 1000, "second", 0);
  // A full day later, so the third request differs in its date text as well.
  now_ += 86400;
  const std::string third = add_request(2, 1000, "third", 0);
  make_lists();
  RequestList& list = *owner_->request_list;
  EXPECT_EQ(column_texts(list, RequestList::DESCRIPTION), (std::vector<QString>{"third", "second", "first"}));
  // Changing the indicator does what a click on the header does: the view sorts by that column in
  // the given order.
  list.header()->setSortIndicator(RequestList::DATE, Qt::AscendingOrder);
  EXPECT_EQ(column_texts(list, RequestList::DESCRIPTION), (std::vector<QString>{"first", "second", "third"}));
  // The order chosen in the header does not outlast a rebuild; the list goes back to newest first.
  list.update();
  EXPECT_EQ(column_texts(list, RequestList::DESCRIPTION), (std::vector<QString>{"third", "second", "first"}));
}

// The wallet window holds both lists: the tick refreshes request statuses,
// a Lightning status event updates the invoice's row, and its deletions
// rebuild the lists.
TEST_F(QtPaymentLists, TheWindowsListsFollowTheWallet) {
  test::GuiFixture gui;
  test::ModalDriver boxes;
  // Added before the window exists, so it has to be in the rows that the window's request list
  // reads when it is built.
  const std::string request = add_request(0, 1000, "window", 600);
  // A second handle on the wallet that is already loaded at this path. The window takes this one
  // over, while the test keeps wallet_ and adb_ to change the same records from outside.
  auto window_wallet = node_->load_wallet(path_, std::nullopt);
  ASSERT_NE(window_wallet, nullptr);
  auto window = std::make_unique<VantorelWindow>(*gui.gui, std::move(window_wallet));
  RequestList* requests = window->request_list();
  InvoiceList* invoices = window->invoice_list();
  ASSERT_NE(requests, nullptr);
  ASSERT_NE(invoices, nullptr);
  const int row = row_of(*requests, RequestList::ROLE_KEY, request);
  ASSERT_GE(row, 0);
  EXPECT_TRUE(requests->original_model()->item(row, RequestList::STATUS)->text().startsWith("Expires in"));

  now_ += 601;
  // Called directly instead of waiting for the window's timer. The request is 601 seconds old with
  // an expiry of 600, so the tick has to turn it to expired.
  window->timer_actions();
  EXPECT_EQ(requests->original_model()->item(row, RequestList::STATUS)->text(), "Expired");

  ASSERT_NE(lnworker(), nullptr);
  auto ln = LNInvoice::from_bech32(test_lightning_invoice("window flowers", 0x33, now_ - 60));
  adb_->save_invoice(ln);
  // The invoice was saved behind the window's back and gets its row only through this rebuild.
  window->update_invoice_lists();
  const int ln_row = row_of(*invoices, InvoiceList::ROLE_REQUEST_ID, ln->key());
  ASSERT_GE(ln_row, 0);
  std::vector<ln::PaymentAttemptLog> logs(3);
  for (auto& l : logs) l.exception = "try again";
  lnworker()->add_payment(bfh(ln->key()), 100000, ln::Direction::SENT, PR_UNPAID);
  lnworker()->set_payment_logs(ln->key(), logs);
  lnworker()->set_invoice_status(ln->key(), PR_INFLIGHT);
  // Sent by hand in place of the worker. The cell is checked on the next line, so the slot has to
  // have run by the time the signal returns, as it does for a direct connection within one thread.
  Q_EMIT window->invoice_status_signal(QString::fromStdString(ln->key()));
  EXPECT_EQ(invoices->original_model()->item(ln_row, InvoiceList::STATUS)->text(), "In progress... (3)");

  window->delete_invoices({ln->key()});
  EXPECT_EQ(invoices->original_model()->rowCount(), 0);
  EXPECT_EQ(adb_->get_invoice(ln->key()), nullptr);
  window->delete_requests({request});
  EXPECT_EQ(requests->original_model()->rowCount(), 0);
  EXPECT_EQ(adb_->get_request(request), nullptr);
  // Closed while the GUI it belongs to still exists; window is declared after gui and so is also
  // destroyed before it.
  window->close();
}

// ---------------------------------------------------------------------------
// On regtest: a request becomes paid when litecoind pays its address.

class QtPaymentListsOnRegtest : public ::testing::Test {
 protected:
  // Brings up the chain first, then the server on top of it, then a wallet that talks to that
  // server. No invoice clock is set here, so requests expire by real time. When the server is not
  // available the test is skipped with nearly every member still null, and TearDown has to cope
  // with that.
  void SetUp() override {
    if (!vantorel::test::WalletServer::available()) GTEST_SKIP() << vantorel::test::WalletServer::kMissingMessage;
    node_ = &vantorel::test::LitecoindNode::shared();
    payer_.emplace(*node_);
    // Block rewards can be spent only after 100 further blocks, so at height 101 the first one
    // becomes usable for the payer. The node is shared, so blocks mined by an earlier test count
    // and nothing is mined again.
    if (node_->rpc("getblockcount").get<int>() < 101) node_->generate_to_address(101, payer_->miner());
    // Payments left waiting by an earlier test would otherwise end up in the blocks mined here.
    payer_->clear_mempool();
    server_ = std::make_unique<vantorel::test::WalletServer>(*node_);
    server_->start();
    env_ = std::make_unique<test_support::NetworkEnv>();
    // The three settings tie the wallet to this one server, with no switching to others. They have
    // to be in the config before the daemon is built from it.
    env_->config->set_key("server", server_->server_string('t'));
    env_->config->set_key("oneserver", true);
    env_->config->set_key("auto_connect", false);
    path_ = (env_->dir.path() / "requests_wallet").string();
    create_new_wallet(path_, *env_->config, std::nullopt, std::nullopt, false).wallet->stop();
    daemon_ = std::make_unique<Daemon>(*env_->config, std::nullopt, /*listen_jsonrpc=*/false);
    seam_ = interfaces::make_node(*daemon_, nullptr);
    wallet_ = seam_->load_wallet(path_, std::nullopt);
    ASSERT_NE(wallet_, nullptr);
    adb_ = daemon_->get_wallet(path_);
  }
  // The config in env_ goes last because the daemon was built on it. The server is left to its own
  // destructor and so is still there while the daemon stops.
  void TearDown() override {
    owner_.reset();
    wallet_.reset();
    seam_.reset();
    if (daemon_) daemon_->on_stop();
    daemon_.reset();
    env_.reset();
  }

  // Borrowed from the shared node and not deleted here.
  vantorel::test::LitecoindNode* node_ = nullptr;
  std::optional<vantorel::test::NodePayer> payer_;
  std::unique_ptr<vantorel::test::WalletServer> server_;
  std::unique_ptr<test_support::NetworkEnv> env_;
  std::string path_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<interfaces::Node> seam_;
  std::unique_ptr<interfaces::Wallet> wallet_;
  std::shared_ptr<Abstract_Wallet> adb_;
  std::unique_ptr<ListsOwner> owner_;
};

// Follows one request through each status by paying it in two halves and then mining a block.
// After each step the test waits for the wallet first and refreshes the list second, since the
// list shows what the wallet knows at the time of the refresh.
TEST_F(QtPaymentListsOnRegtest, ARequestTurnsPaidWhenItsAddressIsPaid) {
  ASSERT_TRUE(test_support::wait_until([&] { return wallet_->is_up_to_date(); }, 60s, 50ms));
  const std::string address = adb_->get_receiving_addresses().at(0);
  // The request is for 20,000,000 units, or 0.2 coins, so two payments of 0.1 cover it exactly. An
  // expiry of a day keeps it open through waits of up to a minute each.
  const std::string key =
      adb_->add_payment_request(adb_->make_payment_request(address, 20'000'000, "regtest request", 86400));
  adb_->save_db();
  // Only the request list is made and its window stays hidden, so the list does not touch its
  // heading or its own visibility. Its model is read directly.
  owner_ = std::make_unique<ListsOwner>(*wallet_, *env_->config);
  owner_->request_list = new RequestList(*owner_, &owner_->window);
  RequestList& list = *owner_->request_list;
  QStandardItemModel* m = list.original_model();
  ASSERT_EQ(m->rowCount(), 1);
  EXPECT_TRUE(m->item(0, RequestList::STATUS)->text().startsWith("Expires in")) << m->item(0, 3)->text().toStdString();

  // Too little first: still unpaid.
  payer_->pay(address, "0.1");
  server_->wait_synced();
  // Being up to date is not enough by itself, as that can still be true from before the payment
  // reached the wallet. The balance of 10,000,000 shows that the 0.1 has arrived.
  ASSERT_TRUE(test_support::wait_until(
      [&] { return wallet_->is_up_to_date() && wallet_->get_balance().unconfirmed == 10'000'000; }, 60s, 50ms));
  list.refresh_status();
  EXPECT_TRUE(m->item(0, RequestList::STATUS)->text().startsWith("Expires in"));

  payer_->pay(address, "0.1");
  server_->wait_synced();
  ASSERT_TRUE(test_support::wait_until(
      [&] { return wallet_->is_up_to_date() && wallet_->get_balance().unconfirmed == 20'000'000; }, 60s, 50ms));
  // Paid in full, but in the mempool: it can still be double-spent.
  list.refresh_status();
  EXPECT_EQ(m->item(0, RequestList::STATUS)->text(), "Unconfirmed");
  EXPECT_EQ(wallet_->get_request_status(key), PR_UNCONFIRMED);

  // One confirmation, proved by its Merkle branch: paid.
  node_->generate_to_address(1, payer_->miner());
  server_->wait_synced();
  // Waits for the status itself, because a new block does not make the request paid until the
  // wallet has taken it in and checked the payment.
  ASSERT_TRUE(test_support::wait_until(
      [&] { return wallet_->is_up_to_date() && wallet_->get_request_status(key) == PR_PAID; }, 60s, 50ms));
  list.refresh_status();
  EXPECT_EQ(m->item(0, RequestList::STATUS)->text(), "Paid");
  // A rebuild shows the same.
  list.update();
  EXPECT_EQ(m->item(0, RequestList::STATUS)->text(), "Paid");
}

}  // namespace
}  // namespace vantorel::qt
