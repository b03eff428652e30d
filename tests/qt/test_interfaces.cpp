// The seam between the daemon and the front ends, on real wallets: what it
// reads equals what the commands give, blocking calls are refused on the
// GUI and event-loop threads, bus events arrive as plain values naming the
// wallet by its key, and a handler unregisters when it goes.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <iostream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "app/daemon.h"
#include "core/asyncio.h"
#include "core/bytes.h"
#include "core/callback_mgr.h"
#include "core/simple_config.h"
#include "core/transaction.h"
#include "core/util.h"
#include "gui/interfaces/node.h"
#include "lightning/lnchannel_base.h"
#include "lightning/lnutil.h"
#include "network/network.h"
#include "tests/support/litecoind_node.h"
#include "tests/support/loop_scope.h"
#include "tests/support/network_env.h"
#include "tests/support/test_util.h"
#include "tests/support/wallet_server.h"
#include "tests/support/wallet_test_util.h"
#include "wallet/wallet.h"

namespace vantorel {
namespace {

using interfaces::Event;
using interfaces::EventValue;
using namespace std::chrono_literals;

// Events a handler received, from the loop thread.
class EventLog {
 public:
  // The callback keeps a bare pointer to this log, so the log must outlive the handler it is given
  // to. The tests declare the log before the handler, which destroys the handler first.
  interfaces::EventCallback callback() {
    return [this](const Event& event) {
      std::lock_guard guard(mutex_);
      events_.push_back(event);
    };
  }
  // Hands out a copy taken under the lock, so a test can walk the events while the loop thread
  // appends more. Two calls may therefore see different lengths.
  std::vector<Event> events() const {
    std::lock_guard guard(mutex_);
    return events_;
  }
  std::size_t size() const { return events().size(); }
  // The first event of that name, waiting for it a bounded time.
  std::optional<Event> wait_for(const std::string& name, std::chrono::milliseconds limit = 10s) const {
    std::optional<Event> found;
    // The outcome of the wait is not needed: on a timeout `found` is still empty and says so.
    // Events are not taken out of the log, so a second wait for the same name returns the same
    // first event.
    test_support::wait_until(
        [&] {
          // The copy that events() returns lives until the loop ends, and `found` takes its own
          // copy of the match before that.
          for (const Event& e : events())
            if (e.name == name) {
              found = e;
              return true;
            }
          return false;
        },
        limit, 5ms);
    return found;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// Runs `fn` on the event loop's thread and hands back what it raised.
std::exception_ptr on_loop_thread(EventLoop& loop, const std::function<void()>& fn) {
  // The lambda may capture by reference because get() below blocks until the promise is set, on
  // success and on a throw alike. Called on the loop thread itself this would wait forever, as the
  // queued task could not run.
  std::promise<std::exception_ptr> done;
  call_soon_threadsafe(loop, [&] {
    try {
      fn();
      done.set_value(nullptr);
    } catch (...) {
      // The exception travels back as a value instead of escaping into the event loop.
      done.set_value(std::current_exception());
    }
  });
  return done.get_future().get();
}

// Runs `fn` on a new thread and returns what it threw, or null. An exception leaving a thread's
// function would end the process, hence the catch; join() orders the write to `error` before the
// read, so no lock is needed.
std::exception_ptr on_plain_thread(const std::function<void()>& fn) {
  std::exception_ptr error;
  std::thread worker([&] {
    try {
      fn();
    } catch (...) {
      error = std::current_exception();
    }
  });
  worker.join();
  return error;
}

// Turns an exception into text that tests can compare: null gives "", a std::logic_error with text
// x gives "logic_error: x", another std::exception "other: x". The logic_error handler must stand
// first, since the second one would catch it too. Anything not derived from std::exception is
// thrown on to the caller.
std::string error_of(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::logic_error& e) {
    return std::string("logic_error: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
}

// ---------------------------------------------------------------------------
// An offline daemon with one wallet file loaded through the seam.

class SeamOffline : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (env_.dir().path() / "seam_wallet").string();
    // Only the file is wanted from this step. The wallet object is stopped before the daemon loads
    // the same path through the seam.
    create_new_wallet(path_, env_.config(), std::nullopt, std::nullopt, false).wallet->stop();
    daemon_ = std::make_unique<Daemon>(env_.config(), std::nullopt, /*listen_jsonrpc=*/false);
    node_ = interfaces::make_node(*daemon_, nullptr);
    wallet_ = node_->load_wallet(path_, std::nullopt);
    ASSERT_NE(wallet_, nullptr);
    adb_ = daemon_->get_wallet(path_);
    ASSERT_NE(adb_, nullptr);
  }
  void TearDown() override {
    // The wallet view goes before the node that gave it, and both go before the daemon stops. The
    // daemon is checked for null because TearDown also runs when SetUp ends early.
    wallet_.reset();
    node_.reset();
    if (daemon_) daemon_->on_stop();
  }

  // Members are destroyed in reverse order, so the loop scope and the configuration outlast the
  // daemon and the wallet pointers declared below them.
  test_support::LoopScope loop_;
  test_support::WalletTestConfig env_;
  std::string path_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<interfaces::Node> node_;
  std::unique_ptr<interfaces::Wallet> wallet_;
  // The daemon's own object for the wallet behind wallet_, needed where a test puts the wallet
  // itself on the bus.
  std::shared_ptr<Abstract_Wallet> adb_;
};

// The key a wallet view gives is the key the daemon keeps the wallet under
// and the one events carry, whatever spelling of the path opened it.
TEST_F(SeamOffline, TheWalletKeyIsTheDaemonsKey) {
  EXPECT_EQ(wallet_->key(), standardize_path(path_));
  EXPECT_EQ(node_->wallet_keys(), std::vector<std::string>{wallet_->key()});
  // Gives "..././seam_wallet", a different string for the same file. It finds the wallet only if
  // the lookup normalizes the path as the daemon's key does.
  const std::string other_spelling = (env_.dir().path() / "." / "seam_wallet").string();
  auto again = node_->get_wallet(other_spelling);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->key(), wallet_->key());
  // A path with no wallet gives null from both the lookup and the load, not an exception.
  EXPECT_EQ(node_->get_wallet(path_ + "_absent"), nullptr);
  EXPECT_EQ(node_->load_wallet(path_ + "_absent", std::nullopt), nullptr);
  EXPECT_EQ(wallet_->stored_wallet_type(), std::optional<std::string>("standard"));

  // The window's stored values go to the wallet file.
  wallet_->db_put("winpos-qt", json::array({1, 2, 3, 4}));
  EXPECT_EQ(wallet_->db_get("winpos-qt"), json::array({1, 2, 3, 4}));
  EXPECT_TRUE(wallet_->db_get("qt-console-history").is_null());

  // The first stop removes the wallet from the daemon and says true; the second finds nothing to
  // stop and says false. The test still holds wallet_ and adb_ here, and the key must be gone all
  // the same.
  EXPECT_TRUE(node_->stop_wallet(path_));
  EXPECT_FALSE(node_->stop_wallet(path_));
  EXPECT_TRUE(node_->wallet_keys().empty());
}

// Every kind of bus argument arrives as a plain value; the wallet argument
// becomes the event's wallet key and leaves the arguments.
TEST_F(SeamOffline, BusArgumentsArriveAsPlainValues) {
  const std::string key = wallet_->key();
  // The wallet goes on the bus as a pointer to its AddressSynchronizer base, so the test casts it
  // once here for the cases below.
  const auto wallet_arg = std::static_pointer_cast<AddressSynchronizer>(adb_);
  const std::string address = wallet_->get_receiving_addresses().at(0);
  const auto tx = std::make_shared<const Transaction>(
      test_support::make_test_tx({std::string(64, 'a') + ":0"}, {{address, 1234}}));
  const std::string txid = tx->txid().value();
  TxMinedInfo mined;
  mined.height = 120;
  mined.conf = 3;
  mined.timestamp = 1700000000;
  mined.txpos = 2;
  mined.header_hash = std::string(64, 'b');
  // The expected JSON is written out by hand rather than produced by a converter, so a renamed or
  // dropped field fails the test.
  const json mined_json = {{"height", 120}, {"conf", 3}, {"timestamp", 1700000000}, {"txpos", 2},
                           {"header_hash", std::string(64, 'b')}};
  TxMinedInfo unconfirmed;  // height 0, nothing else known
  // Fields that are not known must arrive as JSON null, while the height stays the number 0. A
  // reader can thus tell "unknown" from zero.
  const json unconfirmed_json = {{"height", 0}, {"conf", nullptr}, {"timestamp", nullptr}, {"txpos", nullptr},
                                 {"header_hash", nullptr}};
  // Raw bytes on the bus are expected as hex text: 32 bytes of 0xab become 64 characters
  // "abab...".
  const Bytes hash(32, 0xab), chan(32, 0x01);
  const auto htlc = std::make_shared<const ln::UpdateAddHtlc>(ln::UpdateAddHtlc::Fields{
      .amount_msat = 5000, .payment_hash = hash, .cltv_expiry = 700, .timestamp = 1700000001, .htlc_id = 4});
  const json htlc_json = {{"amount_msat", 5000}, {"payment_hash", bh2u(hash)}, {"cltv_expiry", 700},
                          {"htlc_id", 4}, {"timestamp", 1700000001}};
  ln::ChannelBackupStorage::Fields cb;
  // A compressed public key is 33 bytes, a 02 or 03 prefix and 32 more, so the prefix is joined to
  // 64 hex digits. The other keys below are built the same way.
  cb.node_id = bfh("02" + std::string(64, '1'));
  cb.privkey = Bytes(32, 0x11);
  cb.funding_txid = std::string(64, 'c');
  cb.funding_index = 1;
  cb.funding_address = address;
  cb.host = "127.0.0.1";
  cb.port = 9735;
  cb.channel_seed = Bytes(32, 0x22);
  cb.local_delay = 144;
  cb.remote_delay = 144;
  cb.remote_payment_pubkey = bfh("03" + std::string(64, '2'));
  cb.remote_revocation_pubkey = bfh("02" + std::string(64, '3'));
  const auto storage = std::make_shared<ln::ChannelBackupStorage>(cb);
  const auto channel = std::static_pointer_cast<ln::AbstractChannel>(std::make_shared<ln::ChannelBackup>(storage));
  // A channel is expected as its id in hex. The id is read from the storage, so the test does not
  // fix how it is derived.
  const std::string channel_hex = bh2u(storage->channel_id());

  // One event put on the bus and what must come out. `expected` leaves out the wallet argument,
  // and `wallet_key` is empty for events that carry no wallet: request_status goes in with three
  // arguments and comes out with two plus the key.
  struct Case {
    const char* event;
    EventArgs args;
    std::string wallet_key;
    std::vector<EventValue> expected;
  };
  const std::vector<Case> cases = {
      {"status", {}, "", {}},
      {"banner", {std::string("hello")}, "", {std::string("hello")}},
      {"fee", {json_arg(json{{"2", 1000}})}, "", {json{{"2", 1000}}}},
      {"proxy_set", {std::monostate{}}, "", {std::monostate{}}},
      {"proxy_set", {json_arg(json{{"mode", "socks5"}})}, "", {json{{"mode", "socks5"}}}},
      {"gossip_peers", {std::int64_t{4}}, "", {std::int64_t{4}}},
      {"channel_db", {std::int64_t{1}, std::int64_t{2}, std::int64_t{3}}, "",
       {std::int64_t{1}, std::int64_t{2}, std::int64_t{3}}},
      {"wallet_updated", {wallet_arg}, key, {}},
      {"new_transaction", {wallet_arg, tx}, key, {txid}},
      {"verified", {wallet_arg, txid, std::make_shared<const TxMinedInfo>(mined)}, key, {txid, mined_json}},
      {"verified", {wallet_arg, txid, std::make_shared<const TxMinedInfo>(unconfirmed)}, key,
       {txid, unconfirmed_json}},
      {"request_status", {wallet_arg, std::string("req1"), std::int64_t{3}}, key,
       {std::string("req1"), std::int64_t{3}}},
      {"payment_failed", {wallet_arg, std::string("inv1"), std::string("no route")}, key,
       {std::string("inv1"), std::string("no route")}},
      {"ln_payment_completed", {EventBytes(hash), EventBytes(chan)}, "", {bh2u(hash), bh2u(chan)}},
      {"htlc_added", {channel, htlc, std::int64_t{-1}}, "", {channel_hex, htlc_json, std::int64_t{-1}}},
      {"channel", {wallet_arg, channel}, key, {channel_hex}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    // Log and handler are new in each pass and the handler goes at its end, so the second
    // "verified" case cannot pick up the event of the first.
    EventLog log;
    auto handler = node_->handle_events({c.event}, log.callback());
    callback_mgr().trigger_callback(c.event, c.args);
    const auto event = log.wait_for(c.event);
    // Must be an ASSERT, as the lines below dereference the event.
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->wallet_key, c.wallet_key);
    EXPECT_EQ(event->args, c.expected);
  }
  // An empty id would let the channel cases pass by comparing "" with "", so this rules it out.
  EXPECT_FALSE(channel_hex.empty());
}

// The helpers of the window read arguments by position with a fallback.
TEST(SeamEvents, ArgumentsByPosition) {
  // Index 0 holds text and index 1 a number, so each helper must fall back on the other's type:
  // index 0 read as a number gives -1, index 1 read as text gives "-". Index 2 is past the end and
  // gives both fallbacks.
  const Event event{"request_status", "/w", {std::string("key"), std::int64_t{3}}};
  struct Case {
    std::size_t index;
    std::string text;
    std::int64_t number;
  };
  const std::vector<Case> cases = {{0, "key", -1}, {1, "-", 3}, {2, "-", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(interfaces::event_text(event, c.index, "-"), c.text);
    EXPECT_EQ(interfaces::event_int(event, c.index, -1), c.number);
  }
}

// The window's own trigger names its wallet.
TEST_F(SeamOffline, ChannelsUpdatedNamesTheWallet) {
  EventLog log;
  auto handler = node_->handle_events({"channels_updated"}, log.callback());
  // Goes through the wallet view, which takes no arguments. The event must still carry the
  // wallet's key, with no arguments left over.
  wallet_->trigger_channels_updated();
  const auto event = log.wait_for("channels_updated");
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->wallet_key, wallet_->key());
  EXPECT_TRUE(event->args.empty());
}

// Once a handler is gone (destroyed, or disconnected first) its callback
// is never called again; a handler that stays keeps receiving.
TEST_F(SeamOffline, AHandlerUnregistersWhenItGoes) {
  for (const bool disconnect_first : {false, true}) {
    SCOPED_TRACE(disconnect_first ? "disconnected, then destroyed" : "destroyed");
    // Counts are compared with this baseline because other parts may listen to "status" too. The
    // two handlers add two; when the first goes the count must be back at one above the baseline.
    const std::size_t before = callback_mgr().callback_count("status");
    EventLog gone, stays;
    auto handler = node_->handle_events({"status", "banner"}, gone.callback());
    auto witness = node_->handle_events({"status"}, stays.callback());
    EXPECT_EQ(callback_mgr().callback_count("status"), before + 2);
    trigger_callback("status");
    ASSERT_TRUE(test_support::wait_until([&] { return gone.size() == 1 && stays.size() == 1; }, 10s));

    // In the second pass the handler is disconnected and then destroyed. The counts below must
    // come out the same, so the destructor may not unregister a second time.
    if (disconnect_first) handler->disconnect();
    handler.reset();
    EXPECT_EQ(callback_mgr().callback_count("status"), before + 1);
    EXPECT_EQ(callback_mgr().callback_count("banner"), 0u);
    trigger_callback("status");
    trigger_callback("status");
    // That nothing arrives cannot be waited for directly, so the witness stands in: once it holds
    // 1 + 2 = 3 events both triggers have been delivered, and `gone` must still hold its single
    // one.
    ASSERT_TRUE(test_support::wait_until([&] { return stays.size() == 3; }, 10s));
    EXPECT_EQ(gone.size(), 1u);
  }
}

TEST_F(SeamOffline, UnknownEventsAreRefused) {
  EventLog log;
  // The refusal comes at registration, so a misspelt name fails at once instead of leaving a
  // handler that never hears anything.
  EXPECT_THROW(node_->handle_events({"no_such_event"}, log.callback()), std::logic_error);
}

// Offline: no network, no status beyond that, the configuration's
// settings, and the blocking setter refused for want of a network.
TEST_F(SeamOffline, OfflineNetworkViews) {
  const auto status = node_->network_status();
  EXPECT_FALSE(status.has_network);
  EXPECT_FALSE(status.connected);
  EXPECT_FALSE(node_->has_gossip());
  EXPECT_EQ(node_->gossip_sync_percent(), std::nullopt);
  EXPECT_EQ(node_->banner(), "");
  // Set after the node was made, so the reads below show that the parameters follow the
  // configuration and are not fixed when the node is built.
  env_.config().set_key("server", "127.0.0.1:50001:t");
  env_.config().set_key("auto_connect", false);
  const auto params = node_->get_network_parameters();
  EXPECT_EQ(params.server, "127.0.0.1:50001:t");
  EXPECT_FALSE(params.auto_connect);
  EXPECT_EQ(params.proxy, std::nullopt);
  EXPECT_THROW(node_->set_network_parameters(params), std::logic_error);
  // Fiat off: NaN and no texts.
  EXPECT_FALSE(node_->fx_enabled());
  // NaN compares unequal even to itself, so isnan is needed instead of EXPECT_EQ.
  EXPECT_TRUE(std::isnan(node_->fx_spot_rate()));
  EXPECT_EQ(node_->fx_status_text(100000000), "");
  EXPECT_EQ(node_->fx_format_amount_and_units(100000000), "");
}

// ---------------------------------------------------------------------------
// A daemon on regtest with its network on the test wallet server, and a
// wallet that litecoind pays.

class SeamOnRegtest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::WalletServer::available()) GTEST_SKIP() << test::WalletServer::kMissingMessage;
    // The node is shared with other tests, so its height and mempool may be anything here; the
    // next lines bring both to a known state.
    node_ = &test::LitecoindNode::shared();
    payer_.emplace(*node_);
    if (node_->rpc("getblockcount").get<int>() < 101) node_->generate_to_address(101, payer_->miner());
    payer_->clear_mempool();
    server_ = std::make_unique<test::WalletServer>(*node_);
    server_->start();
    env_ = std::make_unique<test_support::NetworkEnv>();
    // The server, oneserver and auto_connect settings together hold the daemon to the test server.
    // They must be in place before the daemon is constructed.
    env_->config->set_key("server", server_->server_string('t'));
    env_->config->set_key("oneserver", true);
    env_->config->set_key("auto_connect", false);
    path_ = (env_->dir.path() / "paid_wallet").string();
    // The wallet is created but not loaded: wallet_ stays null, so a test can register for events
    // before it loads the wallet through the seam.
    create_new_wallet(path_, *env_->config, std::nullopt, std::nullopt, false).wallet->stop();
    daemon_ = std::make_unique<Daemon>(*env_->config, std::nullopt, /*listen_jsonrpc=*/false);
    seam_ = interfaces::make_node(*daemon_, nullptr);
  }
  void TearDown() override {
    // The wallet view, the seam and the daemon go in that order, and the environment with their
    // configuration after them. server_ is kept, so that its log can still be printed if the test
    // failed.
    wallet_.reset();
    seam_.reset();
    if (daemon_) daemon_->on_stop();
    daemon_.reset();
    env_.reset();
    if (HasFailure() && server_) std::cerr << "--- wallet server output ---\n" << server_->log_tail() << "\n";
  }

  // Runs a command in this process against the same configuration, network and daemon as the seam,
  // so both answers describe one state. The wallet is looked up by path_, so a test loads it
  // first. A command without a result gives JSON null.
  json run_command(const std::string& name, const json& kwargs = json::object()) {
    Commands commands({.config = env_->config.get(), .network = daemon_->network().get(), .daemon = daemon_.get()});
    auto result = commands._run(name, json::array(), kwargs, nullptr, daemon_->get_wallet(path_), std::nullopt);
    return result.value_or(json());
  }

  // Points to the shared node, which the fixture does not own and TearDown leaves running.
  test::LitecoindNode* node_ = nullptr;
  std::optional<test::NodePayer> payer_;
  std::unique_ptr<test::WalletServer> server_;
  std::unique_ptr<test_support::NetworkEnv> env_;
  std::string path_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<interfaces::Node> seam_;
  std::unique_ptr<interfaces::Wallet> wallet_;
};

// A wallet paid once in a block and once in the mempool: the seam's
// balance and addresses equal the commands', the network's status names
// the server and the heights, and the wallet's own events arrive with its
// key, the transaction's id and the mined info of the block.
TEST_F(SeamOnRegtest, ReadsEqualTheCommandsAndEventsNameTheWallet) {
  EventLog log;
  // Registered before the wallet is loaded, so that events sent during its first synchronization
  // are not missed.
  auto handler = seam_->handle_events({"new_transaction", "verified"}, log.callback());
  wallet_ = seam_->load_wallet(path_, std::nullopt);
  ASSERT_NE(wallet_, nullptr);
  const auto receiving = wallet_->get_receiving_addresses();
  // The two payments go to different addresses, so two are needed.
  ASSERT_GE(receiving.size(), 2u);

  const std::string mined_txid = payer_->pay(receiving[0], "0.5");
  // Mining between the two payments is what sets them apart: the first ends up in this block, the
  // second is sent after it and stays in the mempool.
  const std::string block = node_->generate_to_address(1, payer_->miner()).at(0);
  const int height = payer_->height();
  const std::string pending_txid = payer_->pay(receiving[1], "0.25");
  server_->wait_synced();

  // Amounts are in units of 1/100,000,000 coin: 0.5 is 50,000,000 confirmed and 0.25 is 25,000,000
  // unconfirmed.
  const interfaces::WalletBalance expected{50000000, 25000000, 0};
  // Being up to date is not enough, as that may also hold before the payments reach the wallet, so
  // the wait asks for the expected balance as well.
  ASSERT_TRUE(test_support::wait_until(
      [&] { return wallet_->is_up_to_date() && wallet_->get_balance() == expected; }, 60s, 50ms))
      << "balance " << wallet_->get_balance().confirmed << " / " << wallet_->get_balance().unconfirmed;

  const json balance = run_command("getbalance");
  // The whole object is compared, so the command must leave out the third amount, which is zero,
  // rather than print it.
  EXPECT_EQ(balance, (json{{"confirmed", commands::format_satoshis(expected.confirmed)},
                           {"unconfirmed", commands::format_satoshis(expected.unconfirmed)}}));
  struct AddressCase {
    const char* flag;
    std::vector<std::string> seam;
  };
  for (const auto& c : std::vector<AddressCase>{{"receiving", wallet_->get_receiving_addresses()},
                                                {"change", wallet_->get_change_addresses()}}) {
    SCOPED_TRACE(c.flag);
    EXPECT_EQ(run_command("listaddresses", json{{c.flag, true}}), json(c.seam));
  }

  const auto status = seam_->network_status();
  EXPECT_TRUE(status.has_network);
  EXPECT_TRUE(status.connected);
  EXPECT_EQ(status.server, server_->server_string('t'));
  EXPECT_EQ(status.local_height, height);
  EXPECT_EQ(status.server_height, height);
  EXPECT_EQ(status.num_chains, 1u);
  EXPECT_FALSE(status.proxy_enabled);
  EXPECT_FALSE(status.auto_connect);
  const auto [sent, answered] = wallet_->num_requests_sent_and_answered();
  // Equal counts mean that no request of the wallet is still waiting for an answer.
  EXPECT_EQ(sent, answered);

  // The deltas the notifications sum.
  EXPECT_TRUE(wallet_->get_wallet_delta(mined_txid).is_relevant);
  EXPECT_EQ(wallet_->get_wallet_delta(pending_txid).delta, 25000000);
  // An id the wallet has never seen gives a delta that is not relevant, not an error.
  EXPECT_FALSE(wallet_->get_wallet_delta(std::string(64, '0')).is_relevant);

  // The balance can be right before the log holds the "verified" event, so it gets a wait of its
  // own; the checks below would otherwise depend on timing.
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        for (const Event& e : log.events())
          if (e.name == "verified" && interfaces::event_text(e, 0) == mined_txid) return true;
        return false;
      },
      30s, 20ms));
  // Flags are gathered over the whole log because neither the order of the events nor repeats
  // matter here, only that each one was seen.
  bool saw_new_mined = false, saw_new_pending = false, saw_verified = false;
  for (const Event& e : log.events()) {
    EXPECT_EQ(e.wallet_key, wallet_->key()) << e.name;
    const std::string txid = interfaces::event_text(e, 0);
    if (e.name == "new_transaction") {
      saw_new_mined |= txid == mined_txid;
      saw_new_pending |= txid == pending_txid;
    }
    if (e.name == "verified" && txid == mined_txid) {
      saw_verified = true;
      ASSERT_EQ(e.args.size(), 2u);
      // get_if gives null when the argument is of another kind, so the check must come before the
      // fields are read.
      const json* info = std::get_if<json>(&e.args[1]);
      ASSERT_NE(info, nullptr);
      EXPECT_EQ(info->at("height"), height);
      EXPECT_EQ(info->at("header_hash"), block);
      // The height and the block hash are known from the node. The test has no values of its own
      // for the time and the position, so it checks just that they are integers and not null.
      EXPECT_TRUE(info->at("timestamp").is_number_integer());
      EXPECT_TRUE(info->at("txpos").is_number_integer());
    }
  }
  EXPECT_TRUE(saw_new_mined);
  EXPECT_TRUE(saw_new_pending);
  EXPECT_TRUE(saw_verified);
}

// Calls that wait on the network are refused on the GUI thread and on the
// event-loop thread, and work on any other thread, where the settings have
// been applied when the call returns.
TEST_F(SeamOnRegtest, BlockingCallsOnlyOffTheGuiAndLoopThreads) {
  // Names the test's own thread as the GUI thread, which lets the first case below call the
  // function directly.
  seam_->set_gui_thread(std::this_thread::get_id());
  auto params = seam_->get_network_parameters();
  EXPECT_EQ(params.server, server_->server_string('t'));
  EXPECT_TRUE(params.oneserver);
  EXPECT_FALSE(params.auto_connect);
  EXPECT_EQ(params.proxy, std::nullopt);
  // Differs from the configured value, so the checks after the loop can tell that the one allowed
  // call took effect.
  params.auto_connect = true;

  EventLoop& loop = daemon_->network()->event_loop();
  struct Case {
    const char* what;
    // Runs a function on the thread under test and returns what it threw, so that the loop below
    // treats the three threads alike.
    std::function<std::exception_ptr(const std::function<void()>&)> where;
    const char* error;  // empty: allowed
  };
  const std::vector<Case> cases = {
      {"GUI thread", [](const std::function<void()>& fn) {
         try {
           fn();
           return std::exception_ptr();
         } catch (...) {
           return std::current_exception();
         }
       },
       "logic_error: set_network_parameters: blocking call on the GUI thread"},
      {"event loop thread", [&](const std::function<void()>& fn) { return on_loop_thread(loop, fn); },
       "logic_error: set_network_parameters: blocking call on the event loop thread"},
      {"plain thread", on_plain_thread, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The first two cases must be refused, and the plain thread comes last and applies the change.
    // The exact text is compared, so the message must name both the call and the thread.
    const auto error = c.where([&] { seam_->set_network_parameters(params); });
    EXPECT_EQ(error_of(error), c.error);
    // The guard alone must give the same answer as the call, with the name passed in appearing in
    // its message.
    const auto check = c.where([&] { seam_->assert_may_block("set_network_parameters"); });
    EXPECT_EQ(error_of(check), c.error);
  }
  // Applied by the time the plain thread's call returned.
  EXPECT_TRUE(seam_->get_network_parameters().auto_connect);
  // The new value must show in the parameters, the live status and the stored configuration alike.
  EXPECT_TRUE(seam_->network_status().auto_connect);
  EXPECT_EQ(env_->config->get("auto_connect"), json(true));

  // A server text that does not parse is the caller's error, before any
  // change.
  params.server = "no port";
  // rfind with position 0 tests for a prefix: it gives 0 when the text starts with "other: ". The
  // error must thus not be a logic_error, which stands for a call on the wrong thread; its wording
  // is left open.
  EXPECT_EQ(error_of(on_plain_thread([&] { seam_->set_network_parameters(params); })).rfind("other: ", 0), 0u);
  EXPECT_EQ(seam_->get_network_parameters().server, server_->server_string('t'));
}

}  // namespace
}  // namespace vantorel
