// The Addresses, Coins and Contacts tabs of a wallet window on a real
// regtest wallet (litecoind paying it through the test wallet server): the
// usage and type filters, the colours and their texts, the order of the
// rows, coin control and its bar, freezing, contacts and their editing,
// deferred updates and the context menus opened from the keyboard.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFont>
#include <QContextMenuEvent>
#include <QMenu>
#include <QStandardItemModel>
#include <QStatusBar>
#include <QStringListModel>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include "app/commands.h"
#include "app/daemon.h"
#include "core/decimal.h"
#include "core/json.h"
#include "core/psbt.h"
#include "core/simple_config.h"
#include "gui/interfaces/addresses.h"
#include "gui/interfaces/node.h"
#include "gui/interfaces/payto.h"
#include "gui/qt/address_list.h"
#include "gui/qt/color_scheme.h"
#include "gui/qt/contact_list.h"
#include "gui/qt/main_window.h"
#include "gui/qt/qt_gui.h"
#include "gui/qt/transaction_dialog.h"
#include "gui/qt/utxo_list.h"
#include "tests/qt/qt_test_util.h"
#include "tests/support/litecoind_node.h"
#include "tests/support/network_env.h"
#include "tests/support/test_util.h"
#include "tests/support/wallet_server.h"
#include "tests/support/wallet_test_util.h"
#include "wallet/contacts.h"
#include "wallet/wallet.h"

namespace vantorel::qt {
namespace {

using namespace std::chrono_literals;
using test::ModalDriver;
using test::process_until;

QString q(const std::string& s) { return QString::fromStdString(s); }

// Runs `open`, which should pop up a context menu; records the menu's
// entries (and which are enabled), then closes it.  No value when no menu
// showed.
struct MenuSeen {
  std::vector<std::string> texts;
  std::vector<bool> enabled;
};
std::optional<MenuSeen> menu_of(const std::function<void()>& open, const std::string& pick = {}) {
  std::optional<MenuSeen> seen;
  QTimer timer;
  timer.setInterval(5);
  QObject::connect(&timer, &QTimer::timeout, [&] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (!menu) return;
    MenuSeen s;
    QAction* chosen = nullptr;
    for (QAction* a : menu->actions()) {
      if (a->isSeparator()) continue;
      s.texts.push_back(a->text().toStdString());
      s.enabled.push_back(a->isEnabled());
      if (!pick.empty() && a->text().toStdString() == pick) chosen = a;
    }
    seen = s;
    timer.stop();
    if (chosen) {
      menu->setActiveAction(chosen);
      QTest::keyClick(menu, Qt::Key_Return);
    } else {
      menu->close();
    }
  });
  timer.start();
  // A menu that never shows leaves open() returning at once.
  open();
  timer.stop();
  return seen;
}

// The rows of a list as the view shows them (sorted and filtered): the
// texts of one column.
std::vector<std::string> shown_column(const QAbstractItemView& view, int column) {
  std::vector<std::string> out;
  const QAbstractItemModel* m = view.model();
  const auto* tree = qobject_cast<const QTreeView*>(&view);
  for (int r = 0; r < m->rowCount(); ++r) {
    if (tree && tree->isRowHidden(r, QModelIndex())) continue;
    out.push_back(m->index(r, column).data().toString().toStdString());
  }
  return out;
}

// The source item of a list's row showing `text` in `column`.
QStandardItem* item_for(QStandardItemModel* model, int column, const std::string& text, int want_column) {
  for (int r = 0; r < model->rowCount(); ++r)
    if (model->item(r, column)->text().toStdString() == text) return model->item(r, want_column);
  return nullptr;
}

class QtListsOnRegtest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!::vantorel::test::WalletServer::available()) GTEST_SKIP() << ::vantorel::test::WalletServer::kMissingMessage;
    node_ = &::vantorel::test::LitecoindNode::shared();
    payer_.emplace(*node_);
    if (node_->rpc("getblockcount").get<int>() < 101) node_->generate_to_address(101, payer_->miner());
    payer_->clear_mempool();
    server_ = std::make_unique<::vantorel::test::WalletServer>(*node_);
    server_->start();
    env_ = std::make_unique<test_support::NetworkEnv>();
    SimpleConfig& config = *env_->config;
    config.set_key("server", server_->server_string('t'), false);
    config.set_key("oneserver", true, false);
    config.set_key("auto_connect", false, false);
    config.set_key("check_updates", false, false);
    config.set_key("dont_show_testnet_warning", true, false);
    for (const char* tab : {"show_addresses_tab", "show_utxo_tab", "show_contacts_tab"}) config.set_key(tab, true, false);
    path_ = (env_->dir.path() / "lists_wallet").string();
    create_new_wallet(path_, config, std::nullopt, std::nullopt, false).wallet->stop();
    daemon_ = std::make_unique<Daemon>(config, std::nullopt, /*listen_jsonrpc=*/false);
    gui_ = std::make_unique<VantorelGui>(config, interfaces::make_node(*daemon_, nullptr));
    gui_->set_quit_function([] {});
    window_ = gui_->start_new_window(path_, std::nullopt);
    ASSERT_NE(window_, nullptr);
    wallet_ = daemon_->get_wallet(path_);
    ASSERT_NE(wallet_, nullptr);
    ASSERT_NE(window_->address_list, nullptr);
    ASSERT_NE(window_->utxo_list, nullptr);
    ASSERT_NE(window_->contact_list, nullptr);
  }
  void TearDown() override {
    if (window_) window_->close();
    gui_.reset();
    QApplication::processEvents();
    wallet_.reset();
    if (daemon_) daemon_->on_stop();
    daemon_.reset();
    env_.reset();
    if (HasFailure() && server_) std::cerr << "--- wallet server output ---\n" << server_->log_tail() << "\n";
    if (payer_) payer_->clear_mempool();
  }

  json run_command(const std::string& name, const json& kwargs = json::object()) {
    init_command_table();
    Commands commands({.config = env_->config.get(), .network = daemon_->network().get(), .daemon = daemon_.get()});
    auto result = commands._run(name, json::array(), kwargs, nullptr, wallet_, std::nullopt);
    return result.value_or(json());
  }
  // Spends the given coins whole to the node's wallet, from another thread
  // (broadcasting waits on the network) while the GUI thread runs.
  void spend_elsewhere(const std::string& from_coins) {
    json tx;
    std::exception_ptr error;
    std::atomic<bool> done{false};
    std::thread worker([&] {
      try {
        tx = run_command("payto", {{"destination", payer_->miner()}, {"amount", "!"}, {"from_coins", from_coins}});
        run_command("broadcast", {{"tx", tx}});
      } catch (...) {
        error = std::current_exception();
      }
      done = true;
    });
    process_until([&] { return done.load(); }, 60s);
    worker.join();
    if (error) std::rethrow_exception(error);
  }
  // Until the wallet is synchronised with the chain's tip and `check`
  // holds, the GUI thread running meanwhile.
  bool synced(const std::function<bool()>& check = {}) {
    server_->wait_synced();
    const bool ok = process_until(
        [&] { return wallet_->is_up_to_date() && wallet_->get_local_height() == payer_->height() && (!check || check()); },
        60s);
    if (!ok) {
      const auto network = daemon_->network();
      std::cerr << "not synced: up to date " << wallet_->is_up_to_date() << ", wallet height "
                << wallet_->get_local_height() << ", chain " << payer_->height() << ", coins "
                << wallet_->get_utxos().size() << ", connected " << (network && network->is_connected()) << "\n";
    }
    return ok;
  }
  // Makes a list's tab the current one (a hidden list defers its updates).
  void show_tab(QWidget* list) {
    QWidget* tab = list->parentWidget();
    const int i = window_->tabs()->indexOf(tab);
    ASSERT_GE(i, 0);
    window_->tabs()->setCurrentIndex(i);
    ASSERT_TRUE(process_until([&] { return list->isVisible(); }, 5s));
  }

  ::vantorel::test::LitecoindNode* node_ = nullptr;
  std::optional<::vantorel::test::NodePayer> payer_;
  std::unique_ptr<::vantorel::test::WalletServer> server_;
  std::unique_ptr<test_support::NetworkEnv> env_;
  std::string path_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<VantorelGui> gui_;
  VantorelWindow* window_ = nullptr;
  std::shared_ptr<Abstract_Wallet> wallet_;
};

// A funded address, a used and emptied one, a frozen one and one beyond
// the gap limit that is also frozen: each usage filter shows exactly its
// addresses, the colours come with their texts, the rows stand receiving
// before change in order of number (the order of `listaddresses`), and a
// hidden list does not rebuild until it is shown again.
TEST_F(QtListsOnRegtest, AddressFiltersColoursAndOrder) {
  const std::vector<std::string> receiving = wallet_->get_receiving_addresses();
  ASSERT_GE(receiving.size(), 20u);
  const std::string funded = receiving[0], emptied = receiving[1], unused = receiving[2], frozen = receiving[3];
  payer_->pay(funded, "0.5");
  payer_->pay(emptied, "0.2");
  node_->generate_to_address(1, payer_->miner());
  ASSERT_TRUE(synced([&] { return wallet_->get_addr_balance(emptied).total() == 20000000; }));
  spend_elsewhere([&] {
    for (const auto& c : wallet_->get_utxos())
      if (c->address() == emptied) return c->prevout.to_str();
    return std::string();
  }());
  node_->generate_to_address(1, payer_->miner());
  ASSERT_TRUE(synced([&] { return wallet_->get_addr_balance(emptied).total() == 0 && wallet_->is_used(emptied); }));
  // One address past the gap limit (the chain keeps 20 unused after the
  // last used one), frozen as well: red wins.
  std::string beyond;
  for (int i = 0; i < 5 && beyond.empty(); ++i) {
    const std::string made = run_command("createnewaddress").get<std::string>();
    for (const auto& a : wallet_->get_all_known_addresses_beyond_gap_limit())
      if (a == made) beyond = made;
  }
  ASSERT_FALSE(beyond.empty()) << "no address beyond the gap limit";
  window_->set_frozen_state_of_addresses({beyond, frozen}, true);

  AddressList& list = *window_->address_list;
  show_tab(&list);
  window_->update_tabs();

  // Receiving before change, each in order of number.
  const std::vector<std::string> shown = shown_column(list, AddressList::ADDRESS);
  std::vector<std::string> expected = wallet_->get_receiving_addresses();
  for (const auto& a : wallet_->get_change_addresses()) expected.push_back(a);
  EXPECT_EQ(shown, expected);
  EXPECT_EQ(run_command("listaddresses"), json(expected));

  struct UsageCase {
    int filter;
    bool funded, emptied, unused;
  };
  const UsageCase cases[] = {
      {0, true, true, true},    // All
      {1, false, false, true},  // Unused: neither funded nor used and empty
      {2, true, false, false},  // Funded
      {3, false, true, false},  // Used: used and empty only
  };
  for (const UsageCase& c : cases) {
    SCOPED_TRACE(list.used_button()->itemText(c.filter).toStdString());
    list.used_button()->setCurrentIndex(c.filter);
    const auto rows = shown_column(list, AddressList::ADDRESS);
    const std::set<std::string> set(rows.begin(), rows.end());
    EXPECT_EQ(set.contains(funded), c.funded);
    EXPECT_EQ(set.contains(emptied), c.emptied);
    EXPECT_EQ(set.contains(unused), c.unused);
    if (c.filter == 3) {
      EXPECT_EQ(rows, std::vector<std::string>{emptied});
    }
  }
  list.used_button()->setCurrentIndex(0);

  // Type filter: only change addresses, all typed "change" on yellow.
  list.change_button()->setCurrentIndex(2);
  EXPECT_EQ(shown_column(list, AddressList::ADDRESS), wallet_->get_change_addresses());
  for (const auto& t : shown_column(list, AddressList::TYPE)) EXPECT_EQ(t, "change");
  // Hiding the filter bar resets both filters and stores its state.
  list.show_toolbar(true, &window_->config);
  EXPECT_TRUE(window_->config.get_bool("show_toolbar_addresses", false));
  list.used_button()->setCurrentIndex(2);
  list.show_toolbar(false, &window_->config);
  EXPECT_FALSE(window_->config.get_bool("show_toolbar_addresses", true));
  EXPECT_EQ(list.show_change(), AddressList::AddressTypeFilter::ALL);
  EXPECT_EQ(list.show_used(), AddressList::AddressUsageStateFilter::ALL);
  EXPECT_EQ(shown_column(list, AddressList::ADDRESS), expected);

  // Colours, each with a text that says the same.
  struct ColourCase {
    std::string address;
    const ColorSchemeItem* background;  // of the address cell; null: none
    const char* tip;
  };
  const ColourCase colours[] = {
      {beyond, &ColorScheme::RED, "Address is beyond the gap limit\nAddress is frozen"},
      {frozen, &ColorScheme::BLUE, "Address is frozen"},
      {unused, nullptr, ""},
  };
  QStandardItemModel* model = list.std_model();
  for (const ColourCase& c : colours) {
    SCOPED_TRACE(c.address);
    QStandardItem* cell = item_for(model, AddressList::ADDRESS, c.address, AddressList::ADDRESS);
    ASSERT_NE(cell, nullptr);
    if (c.background)
      EXPECT_EQ(cell->background().color(), c.background->as_color(true));
    else
      EXPECT_EQ(cell->background().style(), Qt::NoBrush);
    EXPECT_EQ(cell->toolTip().toStdString(), c.tip);
  }
  QStandardItem* type_receiving = item_for(model, AddressList::ADDRESS, funded, AddressList::TYPE);
  QStandardItem* type_change = item_for(model, AddressList::ADDRESS, wallet_->get_change_addresses().at(0), AddressList::TYPE);
  ASSERT_TRUE(type_receiving && type_change);
  EXPECT_EQ(type_receiving->text(), "receiving");
  EXPECT_EQ(type_receiving->background().color(), ColorScheme::GREEN.as_color(true));
  EXPECT_EQ(type_receiving->toolTip(), "m/0/0");
  EXPECT_EQ(type_change->text(), "change");
  EXPECT_EQ(type_change->background().color(), ColorScheme::YELLOW.as_color(true));
  // Balance and history length as the wallet has them.
  EXPECT_EQ(item_for(model, AddressList::ADDRESS, funded, AddressList::COIN_BALANCE)->text().trimmed(),
            window_->format_amount(50000000).trimmed());
  EXPECT_EQ(item_for(model, AddressList::ADDRESS, emptied, AddressList::NUM_TXS)->text(), "2");

  // Sorting by a header, then back by type.
  list.sortByColumn(AddressList::NUM_TXS, Qt::DescendingOrder);
  EXPECT_EQ(shown_column(list, AddressList::ADDRESS).front(), emptied);
  list.sortByColumn(AddressList::TYPE, Qt::AscendingOrder);
  EXPECT_EQ(shown_column(list, AddressList::ADDRESS), expected);

  // Copying an address goes through the corruption check to the clipboard.
  list.place_text_on_clipboard(q(funded), "Address");
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), funded);

  // Hidden, the list defers; shown again, it catches up once.
  const std::size_t before = list.rebuilds();
  window_->tabs()->setCurrentIndex(0);
  ASSERT_TRUE(process_until([&] { return !list.isVisible(); }, 5s));
  window_->update_tabs();
  window_->update_tabs();
  EXPECT_EQ(list.rebuilds(), before);
  EXPECT_TRUE(list.update_pending());
  show_tab(&list);
  EXPECT_EQ(list.rebuilds(), before + 1);
  EXPECT_FALSE(list.update_pending());
}

// The context menus open from the keyboard (F2, Return, Enter and the Menu
// key) on the current row, and an address frozen from its menu is frozen
// in the wallet.
TEST_F(QtListsOnRegtest, KeyboardMenusAndFreezingFromTheMenu) {
  const std::string address = wallet_->get_receiving_addresses().at(0);
  payer_->pay(address, "0.3");
  node_->generate_to_address(1, payer_->miner());
  ASSERT_TRUE(synced([&] { return wallet_->get_addr_balance(address).total() == 30000000; }));
  AddressList& list = *window_->address_list;
  show_tab(&list);
  window_->update_tabs();
  list.setFocus();
  list.setCurrentIndex(list.model()->index(0, AddressList::ADDRESS));
  ASSERT_EQ(list.currentIndex().data().toString().toStdString(), address);

  // The Menu key reaches a widget as a keyboard context-menu event at its
  // cursor rectangle (the platform turns the key into it); the others as
  // keys.
  struct KeyCase {
    const char* what;
    std::function<void()> press;
  };
  const auto key = [&](Qt::Key k) { return [&list, k] { QTest::keyClick(&list, k); }; };
  const KeyCase keys[] = {
      {"F2", key(Qt::Key_F2)},
      {"Return", key(Qt::Key_Return)},
      {"Enter", key(Qt::Key_Enter)},
      {"Menu", [&] {
         const QPoint pos = list.inputMethodQuery(Qt::ImCursorRectangle).toRect().center();
         QContextMenuEvent event(QContextMenuEvent::Keyboard, pos, list.viewport()->mapToGlobal(pos));
         QApplication::sendEvent(list.viewport(), &event);
       }},
  };
  for (const KeyCase& k : keys) {
    SCOPED_TRACE(k.what);
    const auto seen = menu_of(k.press);
    ASSERT_TRUE(seen);
    const std::vector<std::string> want_start{"Copy", "Details", "Edit Label"};
    ASSERT_GE(seen->texts.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(seen->texts.begin(), seen->texts.begin() + 3), want_start);
    EXPECT_NE(std::find(seen->texts.begin(), seen->texts.end(), "Freeze"), seen->texts.end());
    // Funded: its coins can be chosen for spending.
    EXPECT_EQ(seen->texts.back(), "Spend from");
  }
  const auto chose = menu_of([&] { QTest::keyClick(&list, Qt::Key_Return); }, "Freeze");
  ASSERT_TRUE(chose);
  ASSERT_TRUE(process_until([&] { return wallet_->is_frozen_address(address); }, 5s));
  EXPECT_EQ(run_command("listaddresses", {{"frozen", true}}), json::array({address}));
  // The rebuilt list says so, and the menu offers the way back.
  QStandardItem* cell = item_for(list.std_model(), AddressList::ADDRESS, address, AddressList::ADDRESS);
  ASSERT_NE(cell, nullptr);
  EXPECT_EQ(cell->toolTip(), "Address is frozen");
  list.setCurrentIndex(list.model()->index(0, AddressList::ADDRESS));
  const auto again = menu_of([&] { QTest::keyClick(&list, Qt::Key_F2); });
  ASSERT_TRUE(again);
  EXPECT_NE(std::find(again->texts.begin(), again->texts.end(), "Unfreeze"), again->texts.end());
  // A frozen address has no spendable coins.
  EXPECT_NE(again->texts.back(), "Spend from");
}

// Coin control: three coins listed, the bar counts them; one frozen later
// leaves two available; a listed coin spent by another payment ends coin
// control and clears the bar; "Spend (select none)" is an empty choice.
TEST_F(QtListsOnRegtest, CoinControlFollowsTheWallet) {
  const std::vector<std::string> receiving = wallet_->get_receiving_addresses();
  payer_->pay(receiving[0], "0.1");
  payer_->pay(receiving[1], "0.2");
  payer_->pay(receiving[2], "0.3");
  node_->generate_to_address(1, payer_->miner());
  ASSERT_TRUE(synced([&] { return wallet_->get_utxos().size() == 3; }));
  UTXOList& list = *window_->utxo_list;
  window_->update_tabs();
  ASSERT_EQ(list.std_model()->rowCount(), 3);
  const auto rows = interfaces::get_coin_rows(window_->wallet());
  ASSERT_EQ(rows.size(), 3u);
  QLabel* bar = window_->coincontrol_label();
  EXPECT_FALSE(window_->get_manually_selected_coins());
  EXPECT_EQ(window_->get_coins().size(), 3u);
  // What the view shows of a plain coin: its whole output point as the tool
  // tip, the monospace columns, nothing editable.
  {
    QAbstractItemModel* shown = list.model();
    const QModelIndex outpoint = shown->index(0, UTXOList::OUTPOINT);
    EXPECT_EQ(outpoint.data(Qt::ToolTipRole).toString(), outpoint.data(MyTreeView::ROLE_CLIPBOARD_DATA).toString());
    EXPECT_TRUE(outpoint.data(Qt::ToolTipRole).toString().contains(':'));
    for (int column : {UTXOList::OUTPOINT, UTXOList::ADDRESS, UTXOList::LABEL, UTXOList::AMOUNT, UTXOList::HEIGHT}) {
      SCOPED_TRACE(column);
      const QModelIndex idx = shown->index(0, column);
      const bool mono = column == UTXOList::OUTPOINT || column == UTXOList::ADDRESS || column == UTXOList::AMOUNT;
      EXPECT_EQ(idx.data(Qt::FontRole).isValid(), mono);
      if (mono) {
        EXPECT_EQ(qvariant_cast<QFont>(idx.data(Qt::FontRole)).family(), QFont(MONOSPACE_FONT).family());
      }
      EXPECT_FALSE(shown->flags(idx) & Qt::ItemIsEditable);
      // Asked as the item delegates ask, of the list's own model too.
      QModelRoleData font(Qt::FontRole);
      list.std_model()->index(0, column).multiData(QModelRoleDataSpan(font));
      EXPECT_EQ(font.data().isValid(), mono);
    }
  }

  list.set_spend_list(rows);
  EXPECT_TRUE(bar->text().startsWith("Coin control active: 3 outputs available (3 total), 0.6")) << bar->text().toStdString();
  EXPECT_FALSE(window_->coincontrol_sb()->isHidden());
  ASSERT_TRUE(window_->get_manually_selected_coins());
  EXPECT_EQ(window_->get_coins().size(), 3u);
  // Every cell of a listed coin is green and says why.
  const QStandardItem* label = list.std_model()->item(0, UTXOList::LABEL);
  EXPECT_EQ(label->background().color(), ColorScheme::GREEN.as_color(true));
  EXPECT_EQ(label->toolTip(), "Coin selected to be spent");

  // One of them frozen afterwards.
  const std::string frozen = rows[1].outpoint;
  window_->set_frozen_state_of_coins({frozen}, true);
  EXPECT_TRUE(bar->text().startsWith("Coin control active: 2 outputs available (3 total)")) << bar->text().toStdString();
  QStandardItem* outpoint_cell = item_for(list.std_model(), UTXOList::ADDRESS, rows[1].address, UTXOList::OUTPOINT);
  ASSERT_NE(outpoint_cell, nullptr);
  EXPECT_EQ(outpoint_cell->toolTip().toStdString(), frozen + "\nCoin is frozen");
  EXPECT_EQ(outpoint_cell->data(MyTreeView::ROLE_CLIPBOARD_DATA).toString().toStdString(), frozen);
  EXPECT_EQ(outpoint_cell->text().toStdString(), rows[1].txid.substr(0, 16) + "...:" + std::to_string(rows[1].out_idx));

  // Its menu: the frozen line disabled, then the way back.
  show_tab(&list);
  for (int r = 0; r < list.model()->rowCount(); ++r)
    if (list.model()->index(r, UTXOList::ADDRESS).data(Qt::UserRole).toString().toStdString() == frozen)
      list.setCurrentIndex(list.model()->index(r, UTXOList::ADDRESS));
  list.setFocus();
  const auto seen = menu_of([&] { QTest::keyClick(&list, Qt::Key_Return); });
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->texts,
            (std::vector<std::string>{"Spend", "Details", "Copy", "Coin is frozen", "Unfreeze Coin", "Freeze Address"}));
  EXPECT_FALSE(seen->enabled.at(3));
  // "Details" opens the funding transaction.
  ASSERT_TRUE(menu_of([&] { QTest::keyClick(&list, Qt::Key_Return); }, "Details"));
  const std::vector<BaseTxDialog*> dialogs = window_->tx_dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs.front()->tx_hash_e()->text().toStdString(), rows[1].txid);
  dialogs.front()->close();
  QApplication::processEvents();

  // Another payment spends a listed coin: coin control ends.
  spend_elsewhere(rows[0].outpoint);
  ASSERT_TRUE(process_until([&] { return wallet_->get_utxos().size() == 2; }, 30s));
  window_->update_tabs();
  EXPECT_FALSE(list.spend_list());
  EXPECT_TRUE(bar->text().isEmpty());
  EXPECT_TRUE(window_->coincontrol_sb()->isHidden());
  EXPECT_FALSE(window_->get_manually_selected_coins());

  // An empty choice is a choice: nothing to spend.
  list.clearSelection();
  menu_of([&] { list.customContextMenuRequested(QPoint(5, list.viewport()->height() - 2)); }, "Spend (select none)");
  ASSERT_TRUE(list.spend_list());
  EXPECT_TRUE(list.spend_list()->empty());
  EXPECT_TRUE(window_->get_coins().empty());
  EXPECT_TRUE(bar->text().startsWith("Coin control active: 0 outputs available")) << bar->text().toStdString();
}

// An update that changes only texts keeps the rows as they are (the same
// model, the current row kept) and shows the new texts; one that changes
// a colour rebuilds them.
TEST_F(QtListsOnRegtest, TextChangesUpdateInPlaceAndColourChangesRebuild) {
  const std::vector<std::string> receiving = wallet_->get_receiving_addresses();
  ASSERT_GE(receiving.size(), 3u);
  payer_->pay(receiving[2], "0.1");
  node_->generate_to_address(1, payer_->miner());
  ASSERT_TRUE(synced([&] { return wallet_->get_utxos().size() == 1; }));

  AddressList& addresses = *window_->address_list;
  show_tab(&addresses);
  addresses.update();
  QStandardItemModel* built = addresses.std_model();
  QAbstractItemModel* shown = addresses.model();
  int row = -1;
  for (int r = 0; r < shown->rowCount(); ++r)
    if (shown->index(r, AddressList::ADDRESS).data().toString().toStdString() == receiving[1]) row = r;
  ASSERT_GE(row, 0);
  addresses.setCurrentIndex(shown->index(row, AddressList::ADDRESS));
  window_->wallet().set_label(receiving[1], "Rent");
  addresses.update();
  EXPECT_EQ(addresses.std_model(), built) << "a label change rebuilt the rows";
  EXPECT_EQ(addresses.currentIndex().row(), row);
  EXPECT_EQ(shown->index(row, AddressList::LABEL).data().toString(), "Rent");
  window_->set_frozen_state_of_addresses({receiving[1]}, true);
  addresses.update();
  EXPECT_NE(addresses.std_model(), built) << "a colour change was not rebuilt";
  QStandardItem* cell = item_for(addresses.std_model(), AddressList::ADDRESS, receiving[1], AddressList::ADDRESS);
  ASSERT_NE(cell, nullptr);
  EXPECT_EQ(cell->background().color(), ColorScheme::BLUE.as_color(true));
  EXPECT_EQ(item_for(addresses.std_model(), AddressList::ADDRESS, receiving[1], AddressList::LABEL)->text(), "Rent");

  UTXOList& coins = *window_->utxo_list;
  show_tab(&coins);
  coins.update();
  built = coins.std_model();
  const std::string txid = wallet_->get_utxos().at(0)->prevout.txid_hex();
  window_->wallet().set_label(txid, "Salary");
  coins.update();
  EXPECT_EQ(coins.std_model(), built);
  EXPECT_EQ(coins.model()->index(0, UTXOList::LABEL).data().toString(), "Salary");
  window_->set_frozen_state_of_coins({wallet_->get_utxos().at(0)->prevout.to_str()}, true);
  coins.update();
  EXPECT_NE(coins.std_model(), built);
  EXPECT_EQ(coins.std_model()->item(0, UTXOList::OUTPOINT)->background().color(), ColorScheme::BLUE.as_color(true));
}

// A reorganisation drops a listed coin (the branch that wins holds a
// double spend of its payment, so its output point is gone): coin control
// ends and its bar clears, rather than spending the coins that are left.
TEST_F(QtListsOnRegtest, CoinControlEndsWhenAReorgDropsAListedCoin) {
  const std::vector<std::string> receiving = wallet_->get_receiving_addresses();
  ASSERT_GE(receiving.size(), 2u);
  // The listed coin comes from a payment that spends the change of an
  // earlier one (never a young coinbase output, which the
  // reorganisation would make immature again).
  const std::string first = payer_->pay(receiving[1], "0.2");
  node_->generate_to_address(1, payer_->miner());
  const json decoded = node_->rpc("gettransaction", json::array({first, false, true}), "payer").at("decoded");
  json change;
  for (const json& out : decoded.at("vout"))
    if (out.at("scriptPubKey").value("address", out.at("scriptPubKey").value("addresses", json::array({""})).at(0)) !=
        receiving[1])
      change = out;
  ASSERT_FALSE(change.is_null()) << decoded.dump();
  const std::int64_t rest_sat =
      (json_to_decimal(change.at("value")) * Decimal::from_int(100000000)).to_integral().to_int64() - 30010000;
  ASSERT_GT(rest_sat, 0);
  // The payment, and later its double spend paying 0.001 more in fees.
  const auto pay_from_change = [&](std::int64_t change_sat) {
    const std::string rest = std::to_string(change_sat / 100000000) + "." + [&] {
      std::string f = std::to_string(change_sat % 100000000);
      return std::string(8 - f.size(), '0') + f;
    }();
    const json raw = node_->rpc(
        "createrawtransaction",
        json::array({json::array({{{"txid", first}, {"vout", change.at("n")}}}),
                     {{receiving[0], "0.3"}, {payer_->miner(), rest}}}));
    const json signed_tx = node_->rpc("signrawtransactionwithwallet", json::array({raw}), "payer");
    EXPECT_TRUE(signed_tx.value("complete", false)) << signed_tx.dump();
    return signed_tx.at("hex").get<std::string>();
  };
  const std::string payment =
      node_->rpc("sendrawtransaction", json::array({pay_from_change(rest_sat)})).get<std::string>();
  node_->generate_to_address(1, payer_->miner());
  ASSERT_TRUE(synced([&] { return wallet_->get_utxos().size() == 2; }));
  UTXOList& list = *window_->utxo_list;
  show_tab(&list);
  window_->update_tabs();
  list.set_spend_list(interfaces::get_coin_rows(window_->wallet()));
  ASSERT_TRUE(list.spend_list());
  ASSERT_EQ(list.spend_list()->size(), 2u);
  EXPECT_FALSE(window_->coincontrol_label()->text().isEmpty());

  // The block goes, and a longer branch holds a double spend of the
  // payment's input in its place (mined directly: the node's mempool takes
  // no replacements).  Mined to a fresh address: the same coinbase in the
  // same second would remake the block that was set aside.
  node_->rpc("invalidateblock", json::array({node_->rpc("getbestblockhash")}));
  const std::string other_miner = node_->get_new_address("bech32", "payer");
  node_->rpc("generateblock", json::array({other_miner, json::array({pay_from_change(rest_sat - 100000)})}));
  node_->rpc("generateblock", json::array({other_miner, json::array()}));
  const auto replaced = [&] {
    const auto coins = wallet_->get_utxos();
    for (const auto& c : coins)
      if (c->prevout.txid_hex() == payment) return false;
    return coins.size() == 2;
  };
  ASSERT_TRUE(synced(replaced)) << "the wallet still holds the replaced payment's coin " << payment;
  window_->update_tabs();
  EXPECT_FALSE(list.spend_list());
  EXPECT_TRUE(window_->coincontrol_label()->text().isEmpty());
  EXPECT_TRUE(window_->coincontrol_sb()->isHidden());
  EXPECT_FALSE(window_->get_manually_selected_coins());
  EXPECT_EQ(list.std_model()->rowCount(), 2);
}

// Contacts: in order of name, an alias not editable in place, an edit
// replaces the contact, and an edit the window refuses keeps the contact
// as it was.
TEST_F(QtListsOnRegtest, ContactsEditingReplacesInOneStep) {
  ModalDriver modals;
  const std::vector<std::string> receiving = wallet_->get_receiving_addresses();
  ASSERT_TRUE(window_->set_contact("Zoe", q(receiving[0])));
  ASSERT_TRUE(window_->set_contact("Alice", q(receiving[1])));
  interfaces::set_contact(window_->wallet(), "shop@example.com", "openalias", "Shop");
  // A stored entry whose key the window does not take as an address.
  interfaces::set_contact(window_->wallet(), "not-an-address", "address", "Bob");
  EXPECT_FALSE(window_->set_contact("Nobody", "also not an address"));
  ASSERT_FALSE(modals.boxes.empty());
  EXPECT_EQ(modals.boxes.back(), "Invalid Address");

  ContactList& list = *window_->contact_list;
  show_tab(&list);
  EXPECT_EQ(shown_column(list, ContactList::NAME), (std::vector<std::string>{"Alice", "Bob", "Shop", "Zoe"}));
  QStandardItemModel* model = list.std_model();
  struct EditCase {
    std::string key;
    bool editable;
  };
  for (const EditCase& c : {EditCase{receiving[1], true}, EditCase{"shop@example.com", false}}) {
    SCOPED_TRACE(c.key);
    QStandardItem* name = item_for(model, ContactList::ADDRESS, c.key, ContactList::NAME);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->isEditable(), c.editable);
    EXPECT_EQ(name->data(Qt::UserRole).toString().toStdString(), c.key);
  }

  // A good edit: one entry under the same key with the new name.
  QStandardItem* alice = item_for(model, ContactList::ADDRESS, receiving[1], ContactList::NAME);
  list.on_edited(alice->index(), q(receiving[1]), "Alicia");
  EXPECT_EQ(wallet_->contacts().get(receiving[1]), (ContactEntry{"address", "Alicia"}));
  EXPECT_EQ(wallet_->contacts().size(), 4u);
  // A refused edit: the message, and the contact is still there.
  const std::size_t boxes = modals.boxes.size();
  QStandardItem* bob = item_for(model, ContactList::ADDRESS, "not-an-address", ContactList::NAME);
  ASSERT_NE(bob, nullptr);
  list.on_edited(bob->index(), QString("not-an-address"), "Bobby");
  ASSERT_GT(modals.boxes.size(), boxes);
  EXPECT_EQ(modals.boxes.back(), "Invalid Address");
  EXPECT_EQ(wallet_->contacts().get("not-an-address"), (ContactEntry{"address", "Bob"}));
  EXPECT_EQ(shown_column(list, ContactList::NAME), (std::vector<std::string>{"Alicia", "Bob", "Shop", "Zoe"}));

  // The completions follow the book.
  ASSERT_NE(window_->completions, nullptr);
  const QStringList completions = window_->completions->stringList();
  EXPECT_TRUE(completions.contains(q("Alicia  <" + receiving[1] + ">")));
  EXPECT_TRUE(completions.contains("shop@example.com"));
  EXPECT_EQ(window_->get_contact_payto(receiving[0]).toStdString(), "Zoe  <" + receiving[0] + ">");

  // The alias row's menu copies and deletes but does not edit.
  list.setFocus();
  // The current cell on the editable name column: no editor opens, the
  // keys reach the menu.
  list.setCurrentIndex(list.model()->index(2, ContactList::NAME));
  EXPECT_FALSE(list.is_editor_open());
  const auto seen = menu_of([&] { QTest::keyClick(&list, Qt::Key_F2); });
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->texts, (std::vector<std::string>{"Copy Name", "Delete"}));
  list.setCurrentIndex(list.model()->index(0, ContactList::NAME));
  const auto editable = menu_of([&] { QTest::keyClick(&list, Qt::Key_Enter); });
  ASSERT_TRUE(editable);
  ASSERT_GE(editable->texts.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(editable->texts.begin(), editable->texts.begin() + 3),
            (std::vector<std::string>{"Copy Name", "Edit Name", "Delete"}));
}

}  // namespace
}  // namespace vantorel::qt
