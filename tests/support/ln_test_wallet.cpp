#include "tests/support/ln_test_wallet.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/bitcoin.h"
#include "core/bytes.h"
#include "core/callback_mgr.h"
#include "core/constants.h"
#include "core/crypto.h"
#include "core/ecc.h"
#include "core/simple_config.h"
#include "core/threads.h"
#include "lightning/channel_db.h"
#include "lightning/lnchannel.h"
#include "lightning/lnhtlc.h"
#include "lightning/lnpeer.h"
#include "lightning/lnutil.h"
#include "lightning/lnwatcher.h"
#include "network/blockchain.h"
#include "network/network.h"
#include "wallet/invoices.h"
#include "wallet/storage.h"
#include "wallet/wallet.h"
#include "wallet/wallet_db.h"

namespace vantorel::test_support {

using ln::Channel;
using ln::ChannelState;
using ln::PeerState;

namespace {

Bytes to_bytes(ByteSpan s) { return Bytes(s.begin(), s.end()); }

std::shared_ptr<StoredDict> wallet_dict(Abstract_Wallet& wallet, const char* name) {
  return wallet.db()->get_dict(name);
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction

std::shared_ptr<Abstract_Wallet> TestLNWallet::open_wallet_file(const std::string& path, SimpleConfig& config) {
  // The channel records are read typed only with the converters in place.
  ln::register_lnutil_stored_converters();
  if (!std::filesystem::exists(path))
    create_new_wallet(path, config, std::nullopt, std::nullopt, /*encrypt_file=*/false);
  auto storage = std::make_shared<WalletStorage>(path);
  auto db = std::make_shared<WalletDB>(storage->take_text(), /*manual_upgrades=*/false);
  auto wallet = Wallet(db, storage, config);
  if (wallet->txin_type() != "p2wpkh") throw std::logic_error("a Lightning test wallet must be p2wpkh");
  return wallet;
}

std::function<std::unique_ptr<ln::LNWorker>(const BIP32Node&, SimpleConfig&)> TestLNWallet::factory(
    std::string wallet_path, Network& network) {
  return [wallet_path, &network](const BIP32Node&, SimpleConfig& config) -> std::unique_ptr<ln::LNWorker> {
    return std::make_unique<TestLNWallet>(open_wallet_file(wallet_path, config), network);
  };
}

namespace {
BIP32Node lightning_key_of(Abstract_Wallet& wallet) {
  const StoredValue key = wallet.db()->get("lightning_privkey2");
  if (!key.is_json() || !key.as_json().is_string()) throw std::logic_error("the wallet has no Lightning key");
  return BIP32Node::from_xkey(key.as_json().get<std::string>());
}

ln::LnFeatures wallet_node_features() {
  return ln::LNWorker::default_features() | ln::LnFeatures::OPTION_DATA_LOSS_PROTECT_REQ |
         ln::LnFeatures::OPTION_STATIC_REMOTEKEY_REQ;
}
}  // namespace

TestLNWallet::TestLNWallet(std::shared_ptr<Abstract_Wallet> wallet, Network& network)
    : ln::LNWorker(lightning_key_of(*wallet), wallet_node_features(), "lnworker.TestLNWallet"),
      wallet_(std::move(wallet)),
      net_(&network) {
  sweep_address_ = wallet_->get_new_sweep_address_for_channel();
  const auto records = wallet_dict(*wallet_, "channels");
  for (const auto& [key, value] : records->items()) {
    const auto record = value.as_dict();
    if (!record) continue;
    auto chan = std::make_shared<Channel>(record, sweep_address_, std::nullopt, this);
    channels_[chan->channel_id()] = chan;
  }
}

TestLNWallet::~TestLNWallet() {
  try {
    stop();
  } catch (const std::exception& e) {
    logger().errorf("stopping failed: {}", e.what());
  }
}

std::string TestLNWallet::diagnostic_name() const { return wallet_ ? wallet_->diagnostic_name() : class_name(); }

std::string TestLNWallet::wallet_path() const { return wallet_->storage_path(); }

const SimpleConfig& TestLNWallet::config() const { return ln::LNWorker::config(); }

// ---------------------------------------------------------------------------
// Lifecycle

void TestLNWallet::start_with(EventLoop& loop, SimpleConfig& config, std::shared_ptr<ln::ChannelDB> channel_db) {
  if (&loop != &net_->event_loop()) throw std::logic_error("TestLNWallet: the node must run on the network's loop");
  network_ = net_;
  ln::LNWorker::start_with(loop, config, std::move(channel_db));
  htlc_settle_.set();
  wallet_->start_network(std::shared_ptr<WalletNetwork>(net_, [](WalletNetwork*) {}));
  wallet_started_ = true;
  watcher_ = std::make_shared<ln::LNWalletWatcher>(*this, *net_);
  watcher_->start_network();
  for (const auto& [id, chan] : channels()) watch_channel(*chan);
  taskgroup()->spawn(reestablish_loop());
}

void TestLNWallet::stop() {
  if (stopped_here_) return;
  stopped_here_ = true;
  ln::LNWorker::stop();
  if (watcher_) watcher_->stop();
  watcher_.reset();
  if (wallet_started_) wallet_->stop();
  else wallet_->save_db();
}

// ---------------------------------------------------------------------------
// Channels

std::map<Bytes, std::shared_ptr<Channel>> TestLNWallet::channels() const {
  std::lock_guard guard(lock());
  return channels_;
}

std::shared_ptr<Channel> TestLNWallet::find_channel(ByteSpan channel_id) const {
  std::lock_guard guard(lock());
  const auto it = channels_.find(to_bytes(channel_id));
  return it == channels_.end() ? nullptr : it->second;
}

std::shared_ptr<Channel> TestLNWallet::get_channel_by_id(ByteSpan channel_id) const { return find_channel(channel_id); }

std::map<Bytes, std::shared_ptr<Channel>> TestLNWallet::channels_for_peer(ByteSpan node_id) const {
  std::map<Bytes, std::shared_ptr<Channel>> out;
  const Bytes id = to_bytes(node_id);
  for (const auto& [cid, chan] : channels())
    if (chan->node_id() == id) out.emplace(cid, chan);
  return out;
}

void TestLNWallet::fire_channel(const std::shared_ptr<Channel>& chan) {
  trigger_callback("channel", std::shared_ptr<AddressSynchronizer>(wallet_),
                   std::shared_ptr<ln::AbstractChannel>(chan));
}

void TestLNWallet::notify_channel(Channel& chan) {
  if (auto shared = find_channel(chan.channel_id())) fire_channel(shared);
}

void TestLNWallet::peer_closed(ln::Peer& peer) {
  for (const auto& [id, chan] : channels_for_peer(peer.pubkey())) {
    chan->set_peer_state(PeerState::DISCONNECTED);
    fire_channel(chan);
  }
  ln::LNWorker::peer_closed(peer);
}

void TestLNWallet::on_peer_successfully_established(ln::Peer& peer) {
  if (crashed_) {
    // A dead node answers nothing.
    peer.transport()->close();
    return;
  }
  if (peer_timings_) peer.set_timings(*peer_timings_);
  ln::Peer* self = &peer;
  peer.message_hook = [this, self](std::string_view name, bool sent) {
    if (message_hook && !crashed_) message_hook(*self, name, sent);
  };
  ln::LNWorker::on_peer_successfully_established(peer);
}

void TestLNWallet::copy_wallet_file(const std::string& copy_path) const {
  std::filesystem::copy_file(wallet_path(), copy_path, std::filesystem::copy_options::overwrite_existing);
}

void TestLNWallet::simulate_crash(const std::string& copy_path) {
  if (crashed_) return;
  copy_wallet_file(copy_path);
  crashed_ = true;
  for (const auto& [id, peer] : peers()) {
    try {
      peer->transport()->close();
    } catch (const std::exception&) {
    }
  }
}

void TestLNWallet::record_payment_event(PaymentEvent event) {
  if (crashed_) return;
  std::lock_guard guard(lock());
  payment_events_.push_back(std::move(event));
}

std::vector<TestLNWallet::PaymentEvent> TestLNWallet::payment_events() const {
  std::lock_guard guard(lock());
  return payment_events_;
}

void TestLNWallet::save_channel(Channel& chan) {
  const auto& remote = chan.remote_config();
  if (remote.next_per_commitment_point() == remote.current_per_commitment_point())
    throw ln::LightningError("Tried to save channel with next_point == current_point, this should not happen");
  save_db();
  notify_channel(chan);
}

void TestLNWallet::channel_state_changed(ln::AbstractChannel& chan) {
  if (auto* live = dynamic_cast<Channel*>(&chan)) {
    save_channel(*live);
    notify_channel(*live);
  } else {
    save_db();
  }
}

void TestLNWallet::watch_channel(const Channel& chan) {
  if (watcher_) watcher_->add_channel(chan.funding_outpoint().to_str(), chan.get_funding_address());
}

void TestLNWallet::add_new_channel(std::shared_ptr<Channel> chan) {
  try {
    {
      std::lock_guard guard(lock());
      channels_[chan->channel_id()] = chan;
    }
    watch_channel(*chan);
    wallet_dict(*wallet_, "channels")->set(bh2u(chan->channel_id()), StoredValue(chan->storage()));
    for (const std::string& address : chan->get_wallet_addresses_channel_might_want_reserved())
      wallet_->set_reserved_state_of_address(address, true);
    save_channel(*chan);
  } catch (...) {
    try {
      chan->set_state(ChannelState::REDEEMED);
    } catch (const std::exception&) {
    }
    remove_channel(chan->channel_id());
    throw;
  }
}

bool TestLNWallet::remove_channel(ByteSpan channel_id) {
  const auto chan = find_channel(channel_id);
  if (!chan || chan->get_state() != ChannelState::REDEEMED) return false;
  {
    std::lock_guard guard(lock());
    channels_.erase(to_bytes(channel_id));
    const auto records = wallet_dict(*wallet_, "channels");
    if (records->contains(bh2u(channel_id))) records->erase(bh2u(channel_id));
  }
  for (const std::string& address : chan->get_wallet_addresses_channel_might_want_reserved())
    wallet_->set_reserved_state_of_address(address, false);
  trigger_callback("channels_updated", std::shared_ptr<AddressSynchronizer>(wallet_));
  wallet_updated();
  return true;
}

std::shared_ptr<ln::AbstractChannel> TestLNWallet::channel_by_txo(const std::string& outpoint) const {
  for (const auto& [id, chan] : channels())
    if (chan->funding_outpoint().to_str() == outpoint) return chan;
  return nullptr;
}

std::shared_ptr<Channel> TestLNWallet::get_channel_by_short_id(const ln::ShortChannelID& scid) const {
  for (const auto& [id, chan] : channels())
    if (chan->short_channel_id() == scid) return chan;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Opening

PartialTransaction TestLNWallet::mktx_for_open_channel(std::int64_t funding_sat) {
  const auto coins = wallet_->get_spendable_coins(std::nullopt, /*nonlocal_only=*/true);
  TxOutputs outputs = {PartialTxOutput::from_address_and_value(ln::ln_dummy_address(), funding_sat)};
  PartialTransaction tx = wallet_->make_unsigned_transaction(coins, outputs);
  tx.set_rbf(false);
  return tx;
}

// g++ 12 reports Asio's coroutine-frame allocator (aligned_alloc, freed by
// the frame's own operator delete) as mismatched for this frame.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Awaitable<std::pair<std::shared_ptr<Channel>, PartialTransaction>> TestLNWallet::open_channel_async(
    std::string connect_str, PartialTransaction funding_tx, std::int64_t funding_sat, std::int64_t push_sat) {
  auto peer = co_await add_peer_async(connect_str);
  co_await wait_for(peer->wait_initialized(), std::chrono::seconds(20));
  Bytes temp_channel_id(32);
  random_bytes(temp_channel_id);
  auto [chan, tx] = co_await peer->channel_establishment_flow(std::nullopt, std::move(funding_tx), funding_sat,
                                                             push_sat * 1000, temp_channel_id);
  trigger_callback("channels_updated", std::shared_ptr<AddressSynchronizer>(wallet_));
  wallet_->add_transaction(*tx);
  if (const auto txid = tx->txid()) wallet_->set_label(*txid, std::string("Open channel"));
  if (tx->is_complete()) co_await broadcast_logged(Transaction(tx->serialize_to_network()), "funding");
  co_return std::pair<std::shared_ptr<Channel>, PartialTransaction>{chan, *tx};
}
#pragma GCC diagnostic pop

std::pair<std::shared_ptr<Channel>, PartialTransaction> TestLNWallet::open_channel(const std::string& connect_str,
                                                                                    std::int64_t funding_sat,
                                                                                    std::int64_t push_sat,
                                                                                    double timeout_s) {
  PartialTransaction tx = mktx_for_open_channel(funding_sat);
  return run_sync(*event_loop(), open_channel_async(connect_str, std::move(tx), funding_sat, push_sat),
                  std::chrono::milliseconds(static_cast<std::int64_t>(timeout_s * 1000)));
}

Bytes TestLNWallet::new_static_remotekey() {
  const std::string address = wallet_->get_new_sweep_address_for_channel();
  const std::vector<std::string> pubkeys = wallet_->get_public_keys(address);
  if (pubkeys.size() != 1) throw std::logic_error("no single public key for " + address);
  return bfh(pubkeys.front());
}

void TestLNWallet::sign_funding_transaction(PartialTransaction& tx, const std::optional<std::string>& password) {
  wallet_->sign_transaction(tx, password);
}

bool TestLNWallet::is_change_address(const std::string& address) const {
  return wallet_->is_mine(address) && wallet_->is_change(address);
}

void TestLNWallet::set_address_reserved(const std::string& address, bool reserved) {
  wallet_->set_reserved_state_of_address(address, reserved);
}

// ---------------------------------------------------------------------------
// Closing and chain

Awaitable<void> TestLNWallet::broadcast_logged(Transaction tx, std::string what) {
  try {
    co_await net_->broadcast_transaction(std::move(tx));
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    if (is_cancellation(error)) throw;
    logger().infof("broadcast of {} failed: {}", what, describe_exception(error));
  }
}

void TestLNWallet::try_force_closing(ByteSpan channel_id) {
  const auto chan = find_channel(channel_id);
  if (!chan) return;
  try {
    chan->set_state(ChannelState::FORCE_CLOSING);
  } catch (const std::exception& e) {
    logger().infof("cannot force-close {}: {}", chan->get_id_for_log(), e.what());
    return;
  }
  try {
    Transaction tx(chan->force_close_tx().serialize_to_network());
    taskgroup()->spawn(add_and_broadcast(std::move(tx)));
  } catch (const std::exception& e) {
    logger().infof("force-close of {} not broadcast: {}", chan->get_id_for_log(), e.what());
  }
}

void TestLNWallet::schedule_force_close(ByteSpan channel_id) {
  const auto chan = find_channel(channel_id);
  if (!chan) return;
  Transaction tx(chan->force_close_tx().serialize_to_network());
  taskgroup()->spawn(broadcast_logged(std::move(tx), "force-close"));
}

Awaitable<void> TestLNWallet::add_and_broadcast(Transaction tx) {
  wallet_->add_transaction(tx, /*allow_unrelated=*/true);
  co_await broadcast_logged(std::move(tx), "transaction");
}

void TestLNWallet::on_channel_update(ln::AbstractChannel& abstract) {
  const auto chan = find_channel(abstract.channel_id());
  if (!chan) return;
  const auto peers_now = peers();
  const auto it = peers_now.find(chan->node_id());
  const std::shared_ptr<ln::Peer> peer = it == peers_now.end() ? nullptr : it->second;
  const ChannelState state = chan->get_state();
  // A peer stalling a close must not let our HTLCs expire: SHUTDOWN too.
  if ((state == ChannelState::OPEN || state == ChannelState::SHUTDOWN) &&
      chan->should_be_closed_due_to_expiring_htlcs(local_height())) {
    logger().info("force-closing due to expiring htlcs");
    try_force_closing(chan->channel_id());
  } else if (state == ChannelState::FUNDED) {
    if (peer && peer->is_initialized()) peer->send_funding_locked(chan);
  } else if (state == ChannelState::OPEN) {
    if (peer && peer->is_initialized()) peer->maybe_update_fee(*chan);
  } else if (state == ChannelState::FORCE_CLOSING) {
    try {
      const PartialTransaction ptx = chan->force_close_tx();
      const std::optional<std::string> txid = ptx.txid();
      if (txid && wallet_->get_tx_height(*txid).height == TX_HEIGHT_LOCAL) {
        logger().info("REBROADCASTING CLOSING TX");
        taskgroup()->spawn(broadcast_logged(Transaction(ptx.serialize_to_network()), "closing transaction"));
      }
    } catch (const std::exception& e) {
      logger().infof("no closing transaction to rebroadcast: {}", e.what());
    }
  }
}

void TestLNWallet::save_db() { wallet_->save_db(); }

std::shared_ptr<Transaction> TestLNWallet::get_watched_transaction(const std::string& txid) const {
  if (auto w = watcher_)
    if (auto tx = w->db()->get_transaction(txid)) return tx;
  return wallet_->db()->get_transaction(txid);
}

std::optional<std::string> TestLNWallet::wallet_spender_of(const std::string& outpoint) const {
  const TxOutpoint op = TxOutpoint::from_str(outpoint);
  return wallet_->db()->get_spent_outpoint(op.txid_hex(), op.out_idx);
}

TxMinedInfo TestLNWallet::wallet_tx_height(const std::string& txid) const { return wallet_->get_tx_height(txid); }

bool TestLNWallet::is_wallet_address(const std::string& address) const { return wallet_->is_mine(address); }

void TestLNWallet::set_wallet_label(const std::string& txid, const std::string& label) {
  wallet_->set_label(txid, label);
}

bool TestLNWallet::add_future_tx(const Transaction& tx, int num_blocks) {
  return wallet_->add_future_tx(tx, num_blocks);
}

void TestLNWallet::wallet_updated() {
  trigger_callback("wallet_updated", std::shared_ptr<AddressSynchronizer>(wallet_));
}

std::int64_t TestLNWallet::local_height() const { return net_->get_local_height(); }

bool TestLNWallet::is_tip_stale() const {
  const auto chain = net_->blockchain();
  if (!chain) return true;
  const auto tip = chain->header_at_tip();
  if (!tip) return true;
  return static_cast<std::int64_t>(tip->timestamp) < static_cast<std::int64_t>(std::time(nullptr)) - 3600;
}

// ---------------------------------------------------------------------------
// Node key

Bytes TestLNWallet::node_pubkey() const { return node_keypair().pubkey; }

Bytes TestLNWallet::sign_with_node_key(ByteSpan msg_hash) const {
  return ECPrivkey(node_keypair().privkey).sign(msg_hash);
}

// ---------------------------------------------------------------------------
// Payments: "lightning_payments" hash hex -> [amount_sat | null, direction,
// status], "lightning_preimages" hash hex -> preimage hex.

std::optional<Bytes> TestLNWallet::get_preimage(ByteSpan payment_hash) const {
  const StoredValue v = wallet_dict(*wallet_, "lightning_preimages")->get(bh2u(payment_hash));
  if (!v.is_json() || !v.as_json().is_string()) return std::nullopt;
  return bfh(v.as_json().get<std::string>());
}

void TestLNWallet::save_preimage(ByteSpan payment_hash, ByteSpan preimage) {
  wallet_dict(*wallet_, "lightning_preimages")->set(bh2u(payment_hash), bh2u(preimage));
  save_db();
}

void TestLNWallet::add_payment(ByteSpan payment_hash, std::optional<std::int64_t> amount_sat, ln::Direction direction,
                               int status) {
  json entry = json::array({amount_sat ? json(*amount_sat) : json(nullptr), static_cast<int>(direction), status});
  wallet_dict(*wallet_, "lightning_payments")->set(bh2u(payment_hash), entry);
  save_db();
}

void TestLNWallet::set_payment_status(ByteSpan payment_hash, int status) {
  auto info = get_payment_info(payment_hash);
  if (!info) return;
  add_payment(payment_hash, info->amount, info->direction, status);
}

std::optional<ln::PaymentInfo> TestLNWallet::get_payment_info(ByteSpan payment_hash) const {
  const StoredValue v = wallet_dict(*wallet_, "lightning_payments")->get(bh2u(payment_hash));
  if (!v.is_json() || !v.as_json().is_array() || v.as_json().size() != 3) return std::nullopt;
  const json& e = v.as_json();
  ln::PaymentInfo info;
  info.payment_hash = to_bytes(payment_hash);
  if (e[0].is_number_integer()) info.amount = e[0].get<std::int64_t>();
  info.direction = e[1].get<int>() == static_cast<int>(ln::Direction::SENT) ? ln::Direction::SENT
                                                                            : ln::Direction::RECEIVED;
  info.status = e[2].get<int>();
  return info;
}

std::optional<int> TestLNWallet::get_payment_status(ByteSpan payment_hash) const {
  const auto info = get_payment_info(payment_hash);
  if (!info) return std::nullopt;
  return info->status;
}

void TestLNWallet::payment_sent(Channel&, ByteSpan payment_hash) {
  record_payment_event({to_bytes(payment_hash), PaymentEvent::Sent, std::nullopt, nullptr});
  set_payment_status(payment_hash, PR_PAID);
}

void TestLNWallet::payment_received(Channel&, ByteSpan payment_hash) {
  record_payment_event({to_bytes(payment_hash), PaymentEvent::Received, std::nullopt, nullptr});
  set_payment_status(payment_hash, PR_PAID);
}

void TestLNWallet::payment_failed(Channel&, ByteSpan payment_hash, const std::optional<Bytes>& error_bytes,
                                  const std::shared_ptr<const ln::OnionRoutingFailureMessage>& failure_message) {
  record_payment_event({to_bytes(payment_hash), PaymentEvent::Failed, error_bytes, failure_message});
  set_payment_status(payment_hash, PR_UNPAID);
}

// ---------------------------------------------------------------------------
// Reconnecting channel peers

void TestLNWallet::connect_to_channel_peer(const Channel& chan) {
  std::vector<ln::LNPeerAddr> candidates;
  if (auto db = channel_db()) {
    if (auto last = db->get_last_good_address(chan.node_id())) candidates.push_back(*last);
    for (const auto& a : db->get_node_addresses(chan.node_id()))
      candidates.emplace_back(a.host, static_cast<int>(a.port), chan.node_id());
  }
  for (const auto& a : chan.get_peer_addresses()) candidates.push_back(a);
  for (const auto& addr : candidates) {
    if (!reconnect_without_delay_ && !_can_retry_addr(addr, std::nullopt, /*urgent=*/true)) continue;
    try {
      _add_peer(addr.host(), addr.port(), chan.node_id());
    } catch (const std::exception& e) {
      logger().infof("cannot connect to {}: {}", addr.to_string(), e.what());
    }
    return;
  }
}

void TestLNWallet::reestablish_peers_and_channels_once() {
  if (crashed_) return;
  for (const auto& [id, chan] : channels()) {
    if (!chan->should_try_to_reestablish_peer()) continue;
    const auto peers_now = peers();
    const auto it = peers_now.find(chan->node_id());
    if (it != peers_now.end()) {
      // A peer that is still connecting gets the channel once it is up.
      if (it->second->is_initialized() && !it->second->is_closed()) it->second->spawn(it->second->reestablish_channel(chan));
      continue;
    }
    if (!reconnect_paused_) connect_to_channel_peer(*chan);
  }
}

Awaitable<void> TestLNWallet::reestablish_loop() {
  for (;;) {
    try {
      reestablish_peers_and_channels_once();
    } catch (const std::exception& e) {
      logger().infof("reestablish loop: {}", e.what());
    }
    co_await sleep(std::chrono::duration<double>(reestablish_interval_));
  }
}

}  // namespace vantorel::test_support
