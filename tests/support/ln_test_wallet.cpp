/*
 * Runs a Lightning node on a real wallet file, with switches that let tests speed up reconnects,
 * fix the fee rate, watch messages and imitate a crash. factory opens the file and wraps the
 * wallet; start_with starts the node first and the wallet's network after it, and stop ends them
 * in the same order. The overrides mostly adjust something and then call the LNWallet version. The
 * crashed_ flag ties them together: once set, reconnects, new peers, the message hook and payment
 * records are cut off.
 */
#include "tests/support/ln_test_wallet.h"

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "core/asyncio.h"
#include "core/bip32.h"
#include "core/simple_config.h"
#include "lightning/lnchannel.h"
#include "lightning/lnutil.h"
#include "network/network.h"
#include "wallet/storage.h"
#include "wallet/wallet.h"
#include "wallet/wallet_db.h"

namespace vantorel::test_support {

namespace {

Bytes to_bytes(ByteSpan s) { return Bytes(s.begin(), s.end()); }

// The key a wallet builds its own node with.
std::string lightning_xprv_of(Abstract_Wallet& wallet) {
  // A wallet that already has a node is refused, since this class would run a second one with the
  // same key.
  if (wallet.lnworker())
    throw std::logic_error("the wallet has a Lightning node of its own: open it without the wallet factories");
  const StoredValue key = wallet.db()->get("lightning_privkey2");
  if (!key.is_json() || !key.as_json().is_string()) throw std::logic_error("the wallet has no Lightning key");
  return key.as_json().get<std::string>();
}

// Runs inside the constructor's initialiser list, so a null wallet throws before it is
// dereferenced.
Abstract_Wallet& checked(const std::shared_ptr<Abstract_Wallet>& wallet) {
  if (!wallet) throw std::logic_error("TestLNWallet: no wallet");
  return *wallet;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction

std::shared_ptr<Abstract_Wallet> TestLNWallet::open_wallet_file(const std::string& path, SimpleConfig& config) {
  // The channel records are read typed only with the converters in place.
  ln::register_lnutil_stored_converters();
  // A file is created only where none exists, so opening the same path again carries on with the
  // stored channels, as after a restart.
  if (!std::filesystem::exists(path))
    create_new_wallet(path, config, std::nullopt, std::nullopt, /*encrypt_file=*/false);
  auto storage = std::make_shared<WalletStorage>(path);
  auto db = std::make_shared<WalletDB>(storage->take_text(), storage->take_journal(), /*manual_upgrades=*/false);
  auto wallet = Wallet(db, storage, config);
  if (wallet->txin_type() != "p2wpkh") throw std::logic_error("a Lightning test wallet must be p2wpkh");
  return wallet;
}

std::function<std::unique_ptr<ln::LNWorker>(const BIP32Node&, SimpleConfig&)> TestLNWallet::factory(
    std::string wallet_path, Network& network) {
  // The root key is ignored because the node key comes from the wallet file. The path is copied
  // but the network is held by reference, so it must outlive this callable and the nodes it makes.
  return [wallet_path, &network](const BIP32Node&, SimpleConfig& config) -> std::unique_ptr<ln::LNWorker> {
    return std::make_unique<TestLNWallet>(open_wallet_file(wallet_path, config), network);
  };
}

// HeldWallet has to be initialised before LNWallet, whose arguments read held_wallet; the wallet
// also stays owned for as long as the node base exists.
TestLNWallet::TestLNWallet(std::shared_ptr<Abstract_Wallet> wallet, Network& network)
    : detail::HeldWallet{std::move(wallet)},
      ln::LNWallet(checked(held_wallet), lightning_xprv_of(*held_wallet)),
      net_(&network) {}

TestLNWallet::~TestLNWallet() {
  // An exception must not leave a destructor, so a failure is logged. After an explicit stop()
  // this call returns at once.
  try {
    stop();
  } catch (const std::exception& e) {
    logger().errorf("stopping failed: {}", e.what());
  }
}

// ---------------------------------------------------------------------------
// Lifecycle

void TestLNWallet::start_with(EventLoop& loop, SimpleConfig& config, std::shared_ptr<ln::ChannelDB> channel_db) {
  // Compares addresses: it has to be the very same loop object. Thrown before anything is started.
  if (&loop != &net_->event_loop()) throw std::logic_error("TestLNWallet: the node must run on the network's loop");
  // What start_network keeps; the harness gives the node's own
  // configuration and gossip store.
  network_ = net_;
  ln::LNWallet::start_with(loop, config, std::move(channel_db));
  // Looked at only here, so an interval set for the first time after the start has no effect.
  if (reestablish_interval_)
    if (auto group = taskgroup()) group->spawn(fast_reestablish_loop());
  // The deleter does nothing: the network is borrowed, and the wallet's shared pointer must not
  // destroy it.
  wallet().start_network(std::shared_ptr<WalletNetwork>(net_, [](WalletNetwork*) {}));
  wallet_started_ = true;
}

void TestLNWallet::stop() {
  if (stopped_here_) return;
  // Set before the work, so a second call does nothing even if the first one threw midway.
  stopped_here_ = true;
  ln::LNWallet::stop();
  // A wallet whose network was never started is only saved.
  if (wallet_started_) wallet().stop();
  else wallet().save_db();
}

// ---------------------------------------------------------------------------
// Blocking helpers

TestLNWallet::OpenResult TestLNWallet::open_channel(const std::string& connect_str, std::int64_t funding_sat,
                                                    std::int64_t push_sat) {
  const auto coins = wallet().get_spendable_coins(std::nullopt, /*nonlocal_only=*/true);
  PartialTransaction funding_tx = mktx_for_open_channel(coins, funding_sat);
  return open_channel(connect_str, std::move(funding_tx), funding_sat, push_sat);
}

// ---------------------------------------------------------------------------
// Test settings

Awaitable<void> TestLNWallet::fast_reestablish_loop() {
  for (;;) {
    // The interval is read again each round, so a changed value applies from the next sleep.
    co_await sleep(std::chrono::duration<double>(*reestablish_interval_));
    // A failed round is logged and the loop goes on; otherwise one error would end the fast
    // reconnects for good.
    try {
      reestablish_peers_and_channels_once();
    } catch (const std::exception& e) {
      logger().infof("reestablish loop: {}", e.what());
    }
  }
}

void TestLNWallet::reestablish_peer_for_given_channel(const ln::Channel& chan) {
  if (crashed_ || reconnect_paused_) return;
  // Cleared before the base call, so that it finds no retry times left from earlier attempts.
  if (reconnect_without_delay_) _clear_addr_retry_times();
  ln::LNWallet::reestablish_peer_for_given_channel(chan);
}

void TestLNWallet::on_peer_successfully_established(ln::Peer& peer) {
  if (crashed_) {
    // A dead node answers nothing.
    peer.transport()->close();
    return;
  }
  // The timings and the hook are put in place before the base call, so they already apply to
  // whatever it does with the peer.
  if (peer_timings_) peer.set_timings(*peer_timings_);
  ln::Peer* self = &peer;
  // message_hook is read at each call, so a test may set or replace it after the peer is
  // connected.
  peer.message_hook = [this, self](std::string_view name, bool sent) {
    if (message_hook && !crashed_) message_hook(*self, name, sent);
  };
  ln::LNWallet::on_peer_successfully_established(peer);
}

std::int64_t TestLNWallet::current_feerate_per_kw() const {
  return feerate_ ? *feerate_ : ln::LNWallet::current_feerate_per_kw();
}

void copy_wallet_file(const std::string& from, const std::string& to) {
  namespace fs = std::filesystem;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  std::error_code ec;
  // Changes may still sit in the journal beside the file, so "a" is copied together with
  // "a.journal". If the source has no journal, an old one at the target is removed, or it would be
  // paired with a wallet file it does not belong to.
  if (fs::exists(from + ".journal", ec)) {
    fs::copy_file(from + ".journal", to + ".journal", fs::copy_options::overwrite_existing);
  } else {
    fs::remove(to + ".journal", ec);
  }
}

void TestLNWallet::copy_wallet_file(const std::string& copy_path) const {
  test_support::copy_wallet_file(wallet().storage_path(), copy_path);
}

// The order matters: the copy is taken first, so it holds the stored state before the connections
// drop, and the flag is set before closing, so that reconnects caused by the closing are refused.
// The object still needs its normal stop afterwards. A second call returns early and keeps the
// first copy.
void TestLNWallet::simulate_crash(const std::string& copy_path) {
  if (crashed_) return;
  copy_wallet_file(copy_path);
  crashed_ = true;
  for (const auto& [id, peer] : peers()) {
    // Caught per peer, so one failing close does not leave the others connected.
    try {
      peer->transport()->close();
    } catch (const std::exception&) {
    }
  }
}

// ---------------------------------------------------------------------------
// Payment outcomes

void TestLNWallet::record_payment_event(PaymentEvent event) {
  // After a simulated crash outcomes are no longer recorded, though the callers below still pass
  // them to the base class.
  if (crashed_) return;
  std::lock_guard guard(lock());
  payment_events_.push_back(std::move(event));
}

std::vector<TestLNWallet::PaymentEvent> TestLNWallet::payment_events() const {
  // Returns a copy made under the lock, so a test can go through it while the node adds more.
  std::lock_guard guard(lock());
  return payment_events_;
}

void TestLNWallet::payment_sent(ln::Channel& chan, ByteSpan payment_hash) {
  // Recorded before the base call, so anything that call triggers already finds the event in the
  // list; the two handlers below do the same.
  record_payment_event({to_bytes(payment_hash), PaymentEvent::Sent, std::nullopt, nullptr});
  ln::LNWallet::payment_sent(chan, payment_hash);
}

void TestLNWallet::payment_received(ln::Channel& chan, ByteSpan payment_hash) {
  record_payment_event({to_bytes(payment_hash), PaymentEvent::Received, std::nullopt, nullptr});
  ln::LNWallet::payment_received(chan, payment_hash);
}

void TestLNWallet::payment_failed(ln::Channel& chan, ByteSpan payment_hash, const std::optional<Bytes>& error_bytes,
                                  const std::shared_ptr<const ln::OnionRoutingFailureMessage>& failure_message) {
  // Of the three outcomes, just this one carries the error bytes and the decoded failure; either
  // may be missing.
  record_payment_event({to_bytes(payment_hash), PaymentEvent::Failed, error_bytes, failure_message});
  ln::LNWallet::payment_failed(chan, payment_hash, error_bytes, failure_message);
}

}  // namespace vantorel::test_support
