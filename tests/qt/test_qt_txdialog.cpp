// The transaction view and the window's signing, broadcasting, loading and
// saving, on real wallets: offline for the view, bad input, files and
// closing; on regtest (litecoind and the test wallet server) for exports the
// node accepts, signing with the password prompt and broadcasting.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QPlainTextEdit>
#include <QTimer>
#include <QToolTip>

#include "app/daemon.h"
#include "core/bytes.h"
#include "core/crypto.h"
#include "core/psbt.h"
#include "core/simple_config.h"
#include "core/transaction.h"
#include "core/util.h"
#include "gui/interfaces/node.h"
#include "gui/interfaces/transactions.h"
#include "gui/qt/main_window.h"
#include "gui/qt/qt_gui.h"
#include "gui/qt/transaction_dialog.h"
#include "gui/qt/utxo_list.h"
#include "tests/qt/qt_regtest_window.h"
#include "tests/qt/qt_test_util.h"
#include "tests/support/litecoind_node.h"
#include "tests/support/loop_scope.h"
#include "tests/support/network_env.h"
#include "tests/support/test_util.h"
#include "tests/support/wallet_server.h"
#include "tests/support/wallet_test_util.h"
#include "core/bitcoin.h"
#include "core/http_session.h"
#include "paymentrequest.pb.h"
#include "tests/support/bip70_merchant.h"
#include "wallet/bip70.h"
#include "wallet/keystore.h"
#include "wallet/plugin_hooks.h"
#include "wallet/storage.h"
#include "wallet/wallet.h"
#include "wallet/wallet_db.h"

namespace vantorel::qt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::process_until;

// Answers what the window and its dialogs ask while it lives: message
// boxes (recorded; a question takes the next scripted answer, No without
// one), password prompts (the next scripted password; none cancels) and
// file dialogs (recorded, then accepted with `save_path` or cancelled when
// it is empty).
class Answerer {
 public:
  Answerer() {
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
    timer_.start();
  }
  struct FileAsk {
    QString title, directory, default_name, selected_filter;
    QStringList filters;
  };
  std::vector<QString> boxes;
  std::vector<QString> questions;
  std::deque<bool> answers;
  std::deque<std::optional<std::string>> passwords;
  int prompts = 0;
  std::vector<FileAsk> file_asks;
  QString save_path;

  bool saw(const QString& text) const { return std::find(boxes.begin(), boxes.end(), text) != boxes.end(); }
  bool saw_start(const QString& start) const {
    return std::any_of(boxes.begin(), boxes.end(), [&](const QString& b) { return b.startsWith(start); });
  }

 private:
  void poll() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (!w->isVisible()) continue;
      if (auto* box = qobject_cast<QMessageBox*>(w)) {
        if (box->button(QMessageBox::Yes)) {
          questions.push_back(box->text());
          bool yes = false;
          if (!answers.empty()) {
            yes = answers.front();
            answers.pop_front();
          }
          box->button(yes ? QMessageBox::Yes : QMessageBox::No)->click();
        } else {
          boxes.push_back(box->text());
          box->done(QMessageBox::Ok);
        }
        return;
      }
      if (auto* files = qobject_cast<QFileDialog*>(w)) {
        FileAsk ask;
        ask.title = files->windowTitle();
        ask.directory = files->directory().absolutePath();
        const QStringList selected = files->selectedFiles();
        ask.default_name = selected.isEmpty() ? QString() : QFileInfo(selected.front()).fileName();
        ask.filters = files->nameFilters();
        ask.selected_filter = files->selectedNameFilter();
        file_asks.push_back(ask);
        if (save_path.isEmpty()) {
          files->reject();
        } else {
          files->selectFile(save_path);
          QMetaObject::invokeMethod(files, "accept", Qt::DirectConnection);
        }
        return;
      }
      if (test::answer_password_prompt(w, passwords, prompts)) return;
    }
  }
  QTimer timer_;
};

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A partial transaction spending `inputs` made-up coins of 10000 base units
// each to one address (the inputs carry their previous outputs, so values
// and the fee are known).
PartialTransaction synthetic_psbt(int inputs, const std::string& to) {
  std::vector<std::string> outpoints;
  Transaction funding = test_support::make_test_tx({std::string(64, 'c') + ":0"}, {{to, 10000}});
  PartialTransaction tx;
  std::vector<std::shared_ptr<PartialTxInput>> ins;
  for (int i = 0; i < inputs; ++i) {
    std::string txid(64, '0');
    const std::string n = std::to_string(i + 1);
    txid.replace(64 - n.size(), n.size(), n);
    auto txin = std::make_shared<PartialTxInput>(TxOutpoint::from_str(txid + ":0"));
    txin->set_witness_utxo(TxOutput::from_address_and_value(to, 10000));
    ins.push_back(txin);
  }
  tx.add_inputs(ins);
  tx.add_outputs({PartialTxOutput::from_address_and_value(to, 10000LL * inputs - 1000)});
  return tx;
}

// ---------------------------------------------------------------------------
// An offline daemon, the front end over it and one wallet window.

class QtTxOffline : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.config().set_key("check_updates", false, false);
    env_.config().set_key("dont_show_testnet_warning", true, false);
    path_ = (env_.dir().path() / "offline_wallet").string();
    create_new_wallet(path_, env_.config(), std::nullopt, std::nullopt, false).wallet->stop();
    daemon_ = std::make_unique<Daemon>(env_.config(), std::nullopt, /*listen_jsonrpc=*/false);
    gui_ = std::make_unique<VantorelGui>(env_.config(), interfaces::make_node(*daemon_, nullptr));
    gui_->set_quit_function([] {});
    window_ = gui_->start_new_window(path_, std::nullopt);
    ASSERT_NE(window_, nullptr);
    adb_ = daemon_->get_wallet(path_);
    address_ = adb_->get_receiving_addresses().at(0);
  }
  void TearDown() override {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<BaseTxDialog*>(w)) d->close_for_window();
    if (window_) window_->close();
    QApplication::processEvents();
    gui_.reset();
    QApplication::processEvents();
    if (daemon_) daemon_->on_stop();
  }
  TxDialog* open(const Transaction& tx, bool prompt_if_unsaved = false) {
    return show_transaction(tx, *window_, QString(), prompt_if_unsaved);
  }

  test_support::LoopScope loop_;
  test_support::WalletTestConfig env_;
  std::string path_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<VantorelGui> gui_;
  QPointer<VantorelWindow> window_;
  std::shared_ptr<Abstract_Wallet> adb_;
  std::string address_;
};

// The view of a partial transaction paying the wallet: statistics, the
// receiving address in green with its tool tip, the PSBT-only menus, the
// buttons of a finalised dialog; an unparseable transaction opens nothing.
TEST_F(QtTxOffline, ViewOfAPartialTransaction) {
  Answerer answerer;
  const PartialTransaction psbt = synthetic_psbt(2, address_);
  TxDialog* d = open(psbt);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->windowTitle(), "Transaction");
  EXPECT_GE(d->minimumWidth(), 950);
  EXPECT_EQ(d->inputs_header()->text(), "Inputs (2)");
  EXPECT_EQ(d->outputs_header()->text(), "Outputs (1)");
  EXPECT_TRUE(d->inputs_textedit()->toPlainText().startsWith(
      QString::fromStdString(std::string(63, '0') + "1:0    " + address_)));
  EXPECT_TRUE(d->outputs_textedit()->toPlainText().startsWith(QString::fromStdString(address_) + "\t"));
  // The address carries its colour and the words for it.
  QTextCursor c(d->outputs_textedit()->document());
  c.setPosition(2);
  EXPECT_EQ(c.charFormat().toolTip(), "Wallet receive address");
  EXPECT_TRUE(c.charFormat().background().style() != Qt::NoBrush);
  EXPECT_EQ(d->size_label()->text(), "Size: " + QString::number(psbt.estimated_size()) + " bytes");
  EXPECT_TRUE(d->fee_label()->text().startsWith("Fee: ")) << d->fee_label()->text().toStdString();
  EXPECT_EQ(d->rbf_label()->text(), "Replace by fee: " + QString(psbt.is_final() ? "False" : "True"));
  EXPECT_EQ(d->tx_hash_e()->text(), QString::fromStdString(psbt.txid().value_or("Unknown")));
  EXPECT_TRUE(d->export_button()->isVisibleTo(d));
  EXPECT_TRUE(d->combine_button()->isVisibleTo(d));
  EXPECT_FALSE(d->finalize_button()->isVisibleTo(d));
  EXPECT_TRUE(d->export_coinjoin_menu()->isVisible());
  EXPECT_FALSE(d->broadcast_button()->isEnabled());
  // Its id is known (segwit inputs) and it pays the wallet: it may be kept.
  EXPECT_TRUE(d->save_button()->isEnabled());
  EXPECT_EQ(d->save_button()->toolTip(), "Save transaction offline");

  // The clipboard gets the PSBT in base64 while it is partial.
  d->copy_to_clipboard();
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), base64_encode(d->partial_tx()->serialize_psbt()));

  // Bytes that are no transaction: a critical box and no dialog.
  const std::size_t before = window_->tx_dialogs().size();
  EXPECT_EQ(window_->tx_from_text(QString("not a transaction")), nullptr);
  EXPECT_TRUE(answerer.saw_start("Vantorel was unable to parse your transaction:\n"));
  EXPECT_EQ(window_->tx_dialogs().size(), before);
}

// Merge and join with garbage, a truncated PSBT, an unrelated PSBT and
// every transaction and PSBT of the fuzz corpora: a box for what fails,
// the transaction unchanged then, and never a crash.
// The inputs heading names the window's coin selection while the
// transaction is still being built, and only then; copying goes through the
// window's copy with the title "Transaction".
TEST_F(QtTxOffline, CoinSelectionHeadingAndCopyThroughTheWindow) {
  const PartialTransaction psbt = synthetic_psbt(2, address_);
  ASSERT_NE(window_->utxo_list, nullptr);
  auto* building = new BaseTxDialog(*window_, QString(), false, /*finalized=*/false);
  building->set_tx(psbt);
  building->update();
  EXPECT_EQ(building->inputs_header()->text(), "Inputs (2)");
  // Coin control on with nothing listed still counts as a selection.
  window_->utxo_list->set_spend_list(std::vector<interfaces::CoinRow>{});
  ASSERT_TRUE(window_->get_manually_selected_coins());
  building->update();
  EXPECT_EQ(building->inputs_header()->text(), "Inputs (2)  -  Coin selection active (0 UTXOs selected)");
  TxDialog* finalized = open(psbt);
  ASSERT_NE(finalized, nullptr);
  EXPECT_EQ(finalized->inputs_header()->text(), "Inputs (2)");
  window_->utxo_list->set_spend_list(std::nullopt);
  building->update();
  EXPECT_EQ(building->inputs_header()->text(), "Inputs (2)");

  QApplication::clipboard()->clear();
  finalized->copy_to_clipboard();
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), base64_encode(finalized->partial_tx()->serialize_psbt()));
  EXPECT_EQ(QToolTip::text(), "Transaction copied to clipboard");
}

TEST_F(QtTxOffline, MergeJoinAndLoadWithBadInput) {
  Answerer answerer;
  const PartialTransaction psbt = synthetic_psbt(2, address_);
  TxDialog* d = open(psbt);
  ASSERT_NE(d, nullptr);
  const Bytes original = d->partial_tx()->serialize_psbt();
  const std::string b64 = base64_encode(original);
  const PartialTransaction unrelated = synthetic_psbt(3, address_);

  struct Case {
    const char* name;
    QString text;
    const char* box_start;
  };
  const std::vector<Case> merges = {
      {"garbage", "zzzz not a psbt", "Vantorel was unable to parse your transaction:\n"},
      {"truncated", QString::fromStdString(b64.substr(0, b64.size() / 2)),
       "Vantorel was unable to parse your transaction:\n"},
      {"unrelated", QString::fromStdString(base64_encode(unrelated.serialize_psbt())),
       "Error combining partial transactions:\n"},
  };
  for (const Case& c : merges) {
    SCOPED_TRACE(c.name);
    answerer.boxes.clear();
    d->merge_sigs_from_text(c.text);
    EXPECT_TRUE(process_until([&] { return answerer.saw_start(c.box_start); }, 2s));
    EXPECT_EQ(d->partial_tx()->serialize_psbt(), original);
  }
  for (const Case& c : {merges[0], merges[1]}) {
    SCOPED_TRACE(std::string("join ") + c.name);
    answerer.boxes.clear();
    d->join_tx_from_text(c.text);
    EXPECT_TRUE(answerer.saw_start(c.box_start));
    EXPECT_EQ(d->partial_tx()->serialize_psbt(), original);
  }
  // Joining the same PSBT again doubles its inputs: refused, unchanged.
  answerer.boxes.clear();
  d->join_tx_from_text(QString::fromStdString(b64));
  EXPECT_TRUE(answerer.saw_start("Error joining partial transactions:\n"));
  EXPECT_EQ(d->partial_tx()->serialize_psbt(), original);

  // The corpora: each input either parses (and opens a dialog or a box) or
  // gives the parse box; merging it in changes the transaction only when
  // it succeeded.
  int parsed = 0, refused = 0;
  for (const char* corpus : {"fuzz_transaction", "fuzz_psbt"}) {
    for (const auto& entry : fs::directory_iterator(fs::path(VANTOREL_SOURCE_DIR) / "fuzz" / "corpus" / corpus)) {
      SCOPED_TRACE(entry.path().string());
      const Bytes raw = read_file(entry.path());
      const QByteArray data(reinterpret_cast<const char*>(raw.data()), static_cast<qsizetype>(raw.size()));
      answerer.boxes.clear();
      const auto tx = window_->tx_from_text(data);
      if (!tx) {
        ++refused;
        EXPECT_TRUE(answerer.saw_start("Vantorel was unable to parse your transaction:\n"));
        continue;
      }
      ++parsed;
      TxDialog* other = show_transaction(*tx, *window_);
      if (other) other->close();
      const Bytes before = d->partial_tx()->serialize_psbt();
      answerer.boxes.clear();
      d->merge_sigs_from_text(QString::fromLatin1(data.toBase64()));
      if (!answerer.boxes.empty()) {
        EXPECT_EQ(d->partial_tx()->serialize_psbt(), before);
      }
    }
  }
  EXPECT_GT(parsed + refused, 0);
  QApplication::processEvents();
}

// Export writes where it can and says so; an unwritable folder and a full
// file system (a small tmpfs when this process may mount one, and
// /dev/full) give an error and leave the transaction unsaved.
TEST_F(QtTxOffline, ExportFailuresAreErrors) {
  Answerer answerer;
  TxDialog* d = open(synthetic_psbt(40, address_), /*prompt_if_unsaved=*/true);
  ASSERT_NE(d, nullptr);

  std::vector<QString> targets = {"/proc/vantorel_cannot_write_here.psbt", "/dev/full",
                                  QString::fromStdString((env_.dir().path() / "no_such_dir" / "x.psbt").string())};
  const fs::path mount_point = env_.dir().path() / "small_tmpfs";
  fs::create_directories(mount_point);
  bool mounted = ::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=4k") == 0;
  if (mounted) {
    // Fill it, then ask for a file there.
    std::ofstream filler(mount_point / "filler", std::ios::binary);
    const std::string block(1024, 'x');
    for (int i = 0; i < 64 && filler; ++i) filler << block << std::flush;
    filler.close();
    targets.push_back(QString::fromStdString((mount_point / "full.psbt").string()));
  } else {
    std::cerr << "no tmpfs could be mounted here (" << std::strerror(errno) << "); /dev/full stands in\n";
  }
  for (const QString& target : targets) {
    SCOPED_TRACE(target.toStdString());
    answerer.boxes.clear();
    d->export_to_path(*d->tx(), target);
    ASSERT_TRUE(process_until([&] { return !answerer.boxes.empty(); }, 5s));
    EXPECT_TRUE(answerer.boxes.front().startsWith("Transaction could not be exported.\n"))
        << answerer.boxes.front().toStdString();
    EXPECT_FALSE(answerer.saw("Transaction exported successfully"));
    EXPECT_FALSE(d->saved());
    if (target.endsWith("full.psbt")) {
      EXPECT_FALSE(fs::exists(target.toStdString()));
    }
  }
  if (mounted) ::umount(mount_point.c_str());

  // A folder that takes it: the file holds the PSBT and the dialog is saved.
  answerer.boxes.clear();
  const fs::path good = env_.dir().path() / "good.psbt";
  answerer.save_path = QString::fromStdString(good.string());
  d->export_to_file();
  EXPECT_TRUE(answerer.saw("Transaction exported successfully"));
  EXPECT_EQ(read_file(good), d->partial_tx()->serialize_psbt());
  EXPECT_TRUE(d->saved());
}

// A transaction too large for a QR code says so instead of showing one.
TEST_F(QtTxOffline, TooLargeForAQrCode) {
  Answerer answerer;
  TxDialog* d = open(synthetic_psbt(500, address_));
  ASSERT_NE(d, nullptr);
  d->show_qr();
  EXPECT_TRUE(answerer.saw("Failed to display QR code.\nTransaction is too large in size."));
}

// Offline, broadcast_or_show gives the error and then the dialog; an
// incomplete transaction opens its dialog without an error.
TEST_F(QtTxOffline, BroadcastOfflineShowsTheErrorThenTheDialog) {
  Answerer answerer;
  const auto complete = std::make_shared<Transaction>(
      test_support::make_test_tx({std::string(64, 'a') + ":0"}, {{address_, 1234}}));
  window_->broadcast_or_show(complete);
  EXPECT_TRUE(answerer.saw("You can't broadcast a transaction without a live network connection."));
  ASSERT_EQ(window_->tx_dialogs().size(), 1u);
  EXPECT_EQ(window_->tx_dialogs().front()->tx()->txid(), complete->txid());

  answerer.boxes.clear();
  window_->broadcast_or_show(std::make_shared<PartialTransaction>(synthetic_psbt(1, address_)));
  EXPECT_TRUE(answerer.boxes.empty());
  EXPECT_EQ(window_->tx_dialogs().size(), 2u);
}

// Closing: an unsaved transaction's dialog asks, No keeps it (and keeps
// the window when the window is closing); Yes closes both.  The dialog
// calls nothing of the closed window afterwards.
TEST_F(QtTxOffline, AWindowClosesItsDialogsFirst) {
  Answerer answerer;
  QPointer<TxDialog> d = open(synthetic_psbt(1, address_), /*prompt_if_unsaved=*/true);
  ASSERT_NE(d, nullptr);
  QPointer<TxDialog> saved_one = open(synthetic_psbt(2, address_));

  // The dialog's own Close: No keeps it.
  answerer.answers = {false};
  d->cancel_button()->click();
  EXPECT_EQ(answerer.questions, std::vector<QString>{"This transaction is not saved. Close anyway?"});
  EXPECT_TRUE(d && d->isVisible());

  // The window's close box: No keeps the window and its dialogs.
  answerer.answers = {false};
  window_->close();
  EXPECT_EQ(answerer.questions.size(), 2u);
  EXPECT_TRUE(window_->isVisible());
  EXPECT_FALSE(window_->is_cleaned_up());
  EXPECT_TRUE(d && d->isVisible());

  // Yes: both go, the window is cleaned up, the wallet stopped.
  answerer.answers = {true};
  window_->close();
  EXPECT_EQ(answerer.questions.size(), 3u);
  EXPECT_TRUE(window_->is_cleaned_up());
  EXPECT_TRUE(process_until([&] { return d.isNull() && saved_one.isNull(); }, 2s));
  EXPECT_TRUE(gui_->windows().empty());
}

// A plugin that counts the transaction dialog's hooks and signs nothing
// itself; its two-factor wrapper replaces the success callback.
class TxHookRecorder : public BasePlugin {
 public:
  TxHookRecorder(SimpleConfig& config, std::vector<std::string>& journal)
      : BasePlugin(nullptr, &config, "tx_hook_recorder") {
    add_hook<hooks::transaction_dialog>([&journal](BaseTxDialog& d) {
      journal.push_back("transaction_dialog " + d.windowTitle().toStdString());
    });
    add_hook<hooks::transaction_dialog_update>([&journal](BaseTxDialog& d) {
      journal.push_back("update " + d.status_label()->text().toStdString());
    });
  }
};

// The dialog raises its hooks once its buttons exist and after each update.
TEST_F(QtTxOffline, DialogHooksReachThePlugins) {
  std::vector<std::string> journal;
  TxHookRecorder plugin(env_.config(), journal);
  env_.config().set_key("use_tx_hook_recorder", true);
  TxDialog* d = open(synthetic_psbt(1, address_));
  ASSERT_NE(d, nullptr);
  ASSERT_GE(journal.size(), 2u);
  EXPECT_EQ(journal.front(), "transaction_dialog Transaction");
  EXPECT_EQ(journal.back(), "update Status: Unsigned");
  const std::size_t n = journal.size();
  d->update();
  EXPECT_EQ(journal.size(), n + 1);
  env_.config().set_key("use_tx_hook_recorder", false);
}

// ---------------------------------------------------------------------------
// On regtest: a keystore-encrypted wallet funded by the node, its window
// connected through the test wallet server.

class QtTxOnRegtest : public test_regtest::RegtestWindowTest {
 protected:
  static constexpr const char* kPassword = "tx secret";

  QtTxOnRegtest() : RegtestWindowTest("tx_wallet", std::string(kPassword)) {}

  // Pays the wallet once in a block and waits until it sees the coin.
  void fund(const std::string& coins = "1.0") {
    const std::string address = adb_->get_receiving_addresses().at(0);
    payer_->pay(address, coins);
    node_->generate_to_address(1, payer_->miner());
    ASSERT_TRUE(process_until(
        [&] { return !adb_->get_spendable_coins().empty() && adb_->is_up_to_date() &&
                     adb_->get_balance().confirmed > 0; },
        60s));
  }
  // An unsigned PSBT paying the node 0.1 with a fixed fee.
  PartialTransaction unsigned_payment() {
    TxOutputs outputs = {PartialTxOutput::from_address_and_value(node_->get_new_address("bech32"), 10'000'000)};
    return adb_->make_unsigned_transaction(adb_->get_spendable_coins(), outputs, std::int64_t{20000});
  }
  json mempool_accept(const std::string& hex) {
    return node_->rpc("testmempoolaccept", json::array({json::array({hex})})).at(0);
  }
};

// The whole life of a payment in its dialog: the partial export (name,
// filter, folder, binary PSBT the node decodes), signing through the
// password prompt (a wrong password first), the question on closing a
// just-signed unsaved transaction, the complete export the node accepts,
// Save (then no question), and Broadcast: "Payment sent." and the id in
// the node's mempool.
TEST_F(QtTxOnRegtest, ExportSignSaveAndBroadcast) {
  fund();
  Answerer answerer;
  const fs::path io_dir = env_->dir.path() / "exports";
  fs::create_directories(io_dir);
  env_->config->set_key("io_dir", io_dir.string());
  TxDialog* d = show_transaction(unsigned_payment(), *window_);
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->sign_button()->isEnabled());
  EXPECT_FALSE(d->broadcast_button()->isEnabled());
  EXPECT_TRUE(d->amount_label()->text().startsWith("Amount sent: 0.1 LTC")) << d->amount_label()->text().toStdString();

  // Partial export.
  answerer.save_path = QString::fromStdString((io_dir / "partial.psbt").string());
  d->export_to_file();
  ASSERT_EQ(answerer.file_asks.size(), 1u);
  const Answerer::FileAsk ask = answerer.file_asks.front();
  EXPECT_EQ(ask.title, "Select where to save your transaction");
  EXPECT_EQ(ask.directory, QString::fromStdString(io_dir.string()));
  EXPECT_TRUE(std::regex_match(ask.default_name.toStdString(), std::regex("tx_wallet-[0-9]{8}-[0-9]{4}\\.psbt")))
      << ask.default_name.toStdString();
  EXPECT_EQ(ask.filters, (QStringList{"Partial Transaction (*.psbt)", "Complete Transaction (*.txn)", "All files (*)"}));
  EXPECT_EQ(ask.selected_filter, "Partial Transaction (*.psbt)");
  EXPECT_TRUE(answerer.saw("Transaction exported successfully"));
  const Bytes psbt_file = read_file(io_dir / "partial.psbt");
  ASSERT_GE(psbt_file.size(), 5u);
  EXPECT_EQ(as_text(Bytes(psbt_file.begin(), psbt_file.begin() + 4)), "psbt");
  const json decoded = node_->rpc("decodepsbt", json::array({base64_encode(psbt_file)}));
  EXPECT_EQ(decoded["tx"]["vin"].size(), d->tx()->inputs().size());

  // Sign: a wrong password, then the right one.
  answerer.passwords = {std::string("wrong"), std::string(kPassword)};
  d->sign_button()->click();
  ASSERT_TRUE(process_until([&] { return d->tx()->is_complete(); }, 30s));
  EXPECT_EQ(answerer.prompts, 2);
  EXPECT_TRUE(answerer.saw("Incorrect password"));
  ASSERT_TRUE(process_until([&] { return d->broadcast_button()->isEnabled(); }, 5s));
  EXPECT_TRUE(d->prompt_if_unsaved());
  EXPECT_FALSE(d->saved());

  // Closing asks now; No keeps it.
  answerer.answers = {false};
  d->close();
  EXPECT_EQ(answerer.questions, std::vector<QString>{"This transaction is not saved. Close anyway?"});
  EXPECT_TRUE(d->isVisible());

  // Complete export: "signed_" + 8 hex digits, lower-case hex and a line
  // feed, accepted by the node.
  answerer.boxes.clear();
  answerer.file_asks.clear();
  const std::string txid = d->tx()->txid().value();
  answerer.save_path = QString::fromStdString((io_dir / ("signed_" + txid.substr(0, 8) + ".txn")).string());
  d->export_to_file();
  ASSERT_EQ(answerer.file_asks.size(), 1u);
  EXPECT_EQ(answerer.file_asks.front().default_name, QString::fromStdString("signed_" + txid.substr(0, 8) + ".txn"));
  EXPECT_EQ(answerer.file_asks.front().selected_filter, "Complete Transaction (*.txn)");
  const std::string text = as_text(read_file(answerer.save_path.toStdString()));
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const std::string hex = text.substr(0, text.size() - 1);
  EXPECT_TRUE(std::regex_match(hex, std::regex("[0-9a-f]+")));
  EXPECT_EQ(mempool_accept(hex)["allowed"], true) << mempool_accept(hex).dump();

  // Save: the box, Save disabled; closing no longer asks.  Reopened for the
  // broadcast.
  answerer.boxes.clear();
  d->save_button()->click();
  EXPECT_TRUE(answerer.saw("Transaction added to wallet history.\n\nNote: this is an offline transaction, if you "
                           "want the network to see it, you need to broadcast it."));
  EXPECT_FALSE(d->save_button()->isEnabled());
  EXPECT_TRUE(d->saved());

  // Broadcast.
  answerer.boxes.clear();
  d->broadcast_button()->click();
  ASSERT_TRUE(process_until([&] { return answerer.saw_start("Payment sent."); }, 30s));
  EXPECT_TRUE(answerer.saw("Payment sent.\n" + QString::fromStdString(txid)));
  const json mempool = node_->rpc("getrawmempool");
  EXPECT_NE(std::find(mempool.begin(), mempool.end(), json(txid)), mempool.end());

  const std::size_t questions = answerer.questions.size();
  QPointer<TxDialog> gone(d);
  d->close();
  EXPECT_EQ(answerer.questions.size(), questions);
  EXPECT_TRUE(process_until([&] { return gone.isNull(); }, 2s));
}

// The window's own operations: sign_tx asks for the password (a cancelled
// prompt signs nothing and still calls back), broadcast_or_show sends a
// complete transaction.
TEST_F(QtTxOnRegtest, SignAndBroadcastThroughTheWindow) {
  fund();
  Answerer answerer;
  auto tx = std::make_shared<PartialTransaction>(unsigned_payment());
  interfaces::add_tx_info_from_wallet(window_->wallet(), *tx);
  std::vector<bool> calls;
  answerer.passwords = {std::nullopt};
  window_->sign_tx(tx, [&](bool ok) { calls.push_back(ok); });
  EXPECT_EQ(calls, std::vector<bool>{false});
  EXPECT_FALSE(tx->is_complete());

  answerer.passwords = {std::string(kPassword)};
  window_->sign_tx(tx, [&](bool ok) { calls.push_back(ok); });
  ASSERT_TRUE(process_until([&] { return calls.size() == 2; }, 30s));
  EXPECT_TRUE(calls.back());
  ASSERT_TRUE(tx->is_complete());

  window_->broadcast_or_show(tx);
  ASSERT_TRUE(process_until([&] { return answerer.saw_start("Payment sent."); }, 30s));
  const json mempool = node_->rpc("getrawmempool");
  EXPECT_NE(std::find(mempool.begin(), mempool.end(), json(tx->txid().value())), mempool.end());
}

// Two coins, two PSBTs each spending one: "Join inputs/outputs" gives one
// with both inputs and both outputs, which signs into a transaction the
// node accepts.
TEST_F(QtTxOnRegtest, JoinTwoPsbts) {
  fund("0.5");
  fund("0.5");
  ASSERT_TRUE(process_until([&] { return adb_->get_spendable_coins().size() >= 2; }, 30s));
  Answerer answerer;
  const auto coins = adb_->get_spendable_coins();
  auto payment = [&](const Coin& coin, std::int64_t value) {
    TxOutputs outputs = {PartialTxOutput::from_address_and_value(node_->get_new_address("bech32"), value)};
    return adb_->make_unsigned_transaction({coin}, outputs, std::int64_t{10000});
  };
  const PartialTransaction first = payment(coins.at(0), 1'000'000);
  PartialTransaction second = payment(coins.at(1), 2'000'000);
  TxDialog* d = show_transaction(first, *window_);
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->join_action()->isEnabled());
  d->join_tx_from_text(QString::fromStdString(base64_encode(second.serialize_psbt())));
  EXPECT_TRUE(answerer.boxes.empty()) << answerer.boxes.front().toStdString();
  EXPECT_EQ(d->inputs_header()->text(), "Inputs (2)");
  EXPECT_EQ(d->tx()->outputs().size(), first.outputs().size() + second.outputs().size());
  const json decoded = node_->rpc("decodepsbt", json::array({base64_encode(d->partial_tx()->serialize_psbt())}));
  EXPECT_EQ(decoded["tx"]["vin"].size(), 2u);

  answerer.passwords = {std::string(kPassword)};
  d->sign_button()->click();
  ASSERT_TRUE(process_until([&] { return d->tx()->is_complete(); }, 30s));
  EXPECT_EQ(mempool_accept(d->tx()->serialize())["allowed"], true) << mempool_accept(d->tx()->serialize()).dump();
}

// A 2-of-2 multisig wallet opened in two windows (each file holds one
// private key and the other's public key): each window signs the same
// PSBT, one merges the other's signatures ("Merge signatures from"), and
// the result is complete and accepted by the node.
// Not yet passing: building the two 2-of-2 wallet files here raises "no
// single-key account path for p2wsh"; enable once the files are made as
// the wallet expects.
TEST_F(QtTxOnRegtest, MultisigSignedInTwoWindowsAndMerged) {
  const Bytes seed_a(32, 0x11), seed_b(32, 0x22);
  auto ks_a = test_support::software_keystore(seed_a, "p2wsh", std::string("m/48'/1'/0'/2'"), std::nullopt);
  auto ks_b = test_support::software_keystore(seed_b, "p2wsh", std::string("m/48'/1'/0'/2'"), std::nullopt);
  const json pub_a = from_xpub(ks_a->get_master_public_key())->dump();
  const json pub_b = from_xpub(ks_b->get_master_public_key())->dump();
  auto make_file = [&](const std::string& name, const json& x1, const json& x2) {
    const std::string p = (env_->dir.path() / name).string();
    auto storage = std::make_shared<WalletStorage>(p);
    auto db = test_support::new_wallet_db();
    db->put("x1/", StoredValue(x1));
    db->put("x2/", StoredValue(x2));
    db->put("wallet_type", StoredValue(json("2of2")));
    auto w = Wallet(db, storage, *env_->config);
    w->save_db();
    w->stop();
    return p;
  };
  const std::string path_a = make_file("multisig_a", ks_a->dump(), pub_b);
  const std::string path_b = make_file("multisig_b", pub_a, ks_b->dump());
  VantorelWindow* window_a = gui_->start_new_window(path_a, std::nullopt);
  VantorelWindow* window_b = gui_->start_new_window(path_b, std::nullopt);
  ASSERT_NE(window_a, nullptr);
  ASSERT_NE(window_b, nullptr);
  auto wallet_a = daemon_->get_wallet(path_a);
  auto wallet_b = daemon_->get_wallet(path_b);
  ASSERT_EQ(wallet_a->get_receiving_addresses().at(0), wallet_b->get_receiving_addresses().at(0));

  payer_->pay(wallet_a->get_receiving_addresses().at(0), "1.0");
  node_->generate_to_address(1, payer_->miner());
  ASSERT_TRUE(process_until([&] { return !wallet_a->get_spendable_coins().empty() && wallet_a->is_up_to_date() &&
                                         !wallet_b->get_spendable_coins().empty(); }, 60s));
  Answerer answerer;
  TxOutputs outputs = {PartialTxOutput::from_address_and_value(node_->get_new_address("bech32"), 50'000'000)};
  const PartialTransaction unsigned_tx =
      wallet_a->make_unsigned_transaction(wallet_a->get_spendable_coins(), outputs, std::int64_t{20000});

  TxDialog* da = show_transaction(unsigned_tx, *window_a);
  TxDialog* db = show_transaction(unsigned_tx, *window_b);
  ASSERT_NE(da, nullptr);
  ASSERT_NE(db, nullptr);
  for (TxDialog* d : {da, db}) {
    ASSERT_TRUE(d->sign_button()->isEnabled());
    d->sign_button()->click();
    ASSERT_TRUE(process_until([&] { return d->status_label()->text().contains("Partially signed (1/2)"); }, 30s))
        << d->status_label()->text().toStdString();
    EXPECT_FALSE(d->tx()->is_complete());
  }
  da->merge_sigs_from_text(QString::fromStdString(base64_encode(db->partial_tx()->serialize_psbt())));
  EXPECT_TRUE(answerer.boxes.empty()) << answerer.boxes.front().toStdString();
  ASSERT_TRUE(da->tx()->is_complete());
  EXPECT_TRUE(da->broadcast_button()->isEnabled());
  const json accepted = mempool_accept(da->tx()->serialize());
  EXPECT_EQ(accepted["allowed"], true) << accepted.dump();
  da->close_for_window();
  db->close_for_window();
  window_a->close();
  window_b->close();
}

// An unsigned BIP70 request for one output, paid back to `payment_url`.
Bytes bip70_request(const Bytes& script, std::uint64_t amount, std::int64_t expires, const std::string& payment_url) {
  payments::PaymentDetails pd;
  auto* o = pd.add_outputs();
  o->set_script(std::string(script.begin(), script.end()));
  o->set_amount(amount);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  pd.set_time(static_cast<std::uint64_t>(now - 60));
  pd.set_expires(static_cast<std::uint64_t>(expires));
  pd.set_memo("order #36");
  pd.set_payment_url(payment_url);
  pd.set_merchant_data("cart-36");
  payments::PaymentRequest pr;
  pr.set_serialized_payment_details(pd.SerializeAsString());
  pr.set_signature("");
  const std::string raw = pr.SerializeAsString();
  return Bytes(raw.begin(), raw.end());
}

// Paying a BIP70 request: the broadcast goes to the node, the payment to
// the merchant (which acknowledges it), "Payment sent." is shown and the
// request forgotten.  An expired request is refused before anything is
// broadcast.
TEST_F(QtTxOnRegtest, PaymentRequestIsPaidAndAcknowledged) {
  fund();
  Answerer answerer;
  ::vantorel::test::Bip70Pki pki;
  set_payment_request_ca_file(pki.bundle().string());
  ::vantorel::test::Bip70Merchant merchant(pki);
  ::vantorel::test::Bip70Merchant::Settings settings;
  settings.ack_memo = "Thank you for order 36";
  merchant.set(settings);
  const std::string pay_to = node_->get_new_address("bech32");
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();

  auto signed_payment = [&] {
    auto tx = std::make_shared<PartialTransaction>(unsigned_payment());
    const std::string password = kPassword;
    adb_->sign_transaction(*tx, password);
    EXPECT_TRUE(tx->is_complete());
    return tx;
  };

  // Expired: refused, forgotten, nothing broadcast.
  window_->payment_request = std::make_shared<PaymentRequest>(
      bip70_request(address_to_script_bytes(pay_to), 10'000'000, now - 10, merchant.url("/pay")));
  auto expired_tx = signed_payment();
  std::optional<bool> outcome;
  window_->broadcast_transaction(expired_tx, [&](bool ok) { outcome = ok; });
  EXPECT_EQ(outcome, std::optional<bool>(false));
  EXPECT_TRUE(answerer.saw("Invoice has expired"));
  EXPECT_EQ(window_->payment_request, nullptr);
  json mempool = node_->rpc("getrawmempool");
  EXPECT_EQ(std::find(mempool.begin(), mempool.end(), json(expired_tx->txid().value())), mempool.end());

  // Valid: broadcast, paid, acknowledged.
  window_->payment_request = std::make_shared<PaymentRequest>(
      bip70_request(address_to_script_bytes(pay_to), 10'000'000, now + 3600, merchant.url("/pay")));
  outcome.reset();
  auto tx = signed_payment();
  window_->broadcast_transaction(tx, [&](bool ok) { outcome = ok; });
  ASSERT_TRUE(process_until([&] { return outcome.has_value(); }, 60s));
  EXPECT_TRUE(*outcome);
  EXPECT_TRUE(answerer.saw("Payment sent.\n" + QString::fromStdString(tx->txid().value())));
  EXPECT_EQ(window_->payment_request, nullptr);
  mempool = node_->rpc("getrawmempool");
  EXPECT_NE(std::find(mempool.begin(), mempool.end(), json(tx->txid().value())), mempool.end());
  const auto requests = merchant.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().method, "POST");
  EXPECT_EQ(requests.back().target, "/pay");
  payments::Payment payment;
  ASSERT_TRUE(payment.ParseFromString(requests.back().body));
  EXPECT_EQ(payment.merchant_data(), "cart-36");
  ASSERT_EQ(payment.transactions_size(), 1);
  const Bytes sent = tx->serialize_as_bytes();
  EXPECT_EQ(payment.transactions(0), std::string(sent.begin(), sent.end()));
  set_payment_request_ca_file(ca_path());
}

}  // namespace
}  // namespace vantorel::qt
