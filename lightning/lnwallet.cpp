/*
 * Binds a wallet to Lightning. LNWallet loads the channel records at construction; start_with()
 * then creates the chain watcher, registers the channels with it and spawns the loops that
 * reconnect peers and feed watchtowers. Channel and chain events come back through
 * channel_state_changed() and on_channel_update(), which save, notify, rebroadcast or force-close
 * by state. LNBackups does the same watching for channel backups, and can merely ask the peer to
 * force-close. Both classes guard their map and watcher pointer with a lock and hand out copies,
 * so loops run without it.
 */
#include "lightning/lnwallet.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <ctime>
#include <future>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/asyncio.h"
#include "core/bip32.h"
#include "core/bitcoin.h"
#include "core/bytes.h"
#include "core/constants.h"
#include "core/crypto.h"
#include "core/ecc.h"
#include "core/fee_policy.h"
#include "core/http_session.h"
#include "core/i18n.h"
#include "core/jsonrpc_client.h"
#include "core/network_util.h"
#include "core/psbt.h"
#include "core/simple_config.h"
#include "lightning/channel_db.h"
#include "lightning/ln_services.h"
#include "lightning/lnchannel.h"
#include "lightning/lnchannel_base.h"
#include "lightning/lnpeer.h"
#include "lightning/lntransport.h"
#include "lightning/lnutil.h"
#include "lightning/lnwatcher.h"
#include "lightning/submarine_swaps.h"
#include "network/blockchain.h"
#include "network/network.h"
#include "wallet/invoices.h"
#include "wallet/wallet.h"
#include "wallet/wallet_db.h"

namespace vantorel::ln {

namespace {

Bytes to_bytes(ByteSpan s) { return Bytes(s.begin(), s.end()); }

std::shared_ptr<StoredDict> wallet_dict(Abstract_Wallet& wallet, const char* name) {
  return wallet.db()->get_dict(name);
}

BIP32Node xkey_of(const std::string& xprv) { return BIP32Node::from_xkey(xprv); }

LnFeatures wallet_node_features() {
  return LNWorker::default_features() | LnFeatures::OPTION_DATA_LOSS_PROTECT_REQ |
         LnFeatures::OPTION_STATIC_REMOTEKEY_REQ;
}

LnFeatures backup_features() {
  return LnFeatures::OPTION_DATA_LOSS_PROTECT_OPT | LnFeatures::OPTION_STATIC_REMOTEKEY_OPT;
}

Network* as_network(WalletNetwork& network) { return dynamic_cast<Network*>(&network); }

// %XX escapes of a URL's user part.
std::string percent_decode(std::string_view text) {
  // Decodes a '%' followed by two hex digits and copies the rest as it stands: "c%3Ad" gives
  // "c:d", while "100%" and "a%4" come back unchanged because two more characters must follow. The
  // hex test comes first, as std::stoi would throw on other characters.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// A tower's JSON-RPC reply: an error comes back as a text "Error: ...".
// What the tower says is not shown (it is the tower's text).
json tower_result(const json& reply, const std::string& method) {
  if (reply.is_string() && reply.get<std::string>().rfind("Error: ", 0) == 0)
    throw VantorelError(fmt::format("the watchtower refused {}", method));
  return reply;
}

class RemoteTower final : public WatchtowerClient {
 public:
  RemoteTower(HttpSession session, std::string url) : client_(std::move(session), std::move(url)) {}
  Awaitable<std::int64_t> get_ctn(std::string outpoint, std::string address) override {
    const std::string method = "get_ctn";
    json params = json::array({outpoint, address});
    const json reply = co_await client_.request(method, std::move(params));
    const json r = tower_result(reply, method);
    // Checked before the conversion, since get<>() would quietly cut a fractional number to an
    // integer.
    if (!r.is_number_integer()) throw VantorelError("the watchtower's get_ctn is not a number");
    co_return r.get<std::int64_t>();
  }
  Awaitable<void> add_sweep_tx(std::string outpoint, std::int64_t ctn, std::string prevout,
                               std::string raw_tx) override {
    const std::string method = "add_sweep_tx";
    json params = json::array({outpoint, ctn, prevout, raw_tx});
    const json reply = co_await client_.request(method, std::move(params));
    (void)tower_result(reply, method);
  }

 private:
  JsonRPCClient client_;
};

class LocalTower final : public WatchtowerClient {
 public:
  explicit LocalTower(std::shared_ptr<WatchTower> tower) : tower_(std::move(tower)) {}
  Awaitable<std::int64_t> get_ctn(std::string outpoint, std::string address) override {
    auto f = tower_->sweepstore().get_ctn(outpoint, address);
    co_await f.wait();
    const std::int64_t ctn = f.get();
    // A channel the tower hears of for the first time is watched from now.
    if (!tower_->is_watching(address)) tower_->add_channel(outpoint, address);
    co_return ctn;
  }
  Awaitable<void> add_sweep_tx(std::string outpoint, std::int64_t ctn, std::string prevout,
                               std::string raw_tx) override {
    auto f = tower_->sweepstore().add_sweep_tx(std::move(outpoint), ctn, std::move(prevout), std::move(raw_tx));
    co_await f.wait();
    f.get();
  }

 private:
  std::shared_ptr<WatchTower> tower_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Fee rate

std::int64_t feerate_per_kw_for(const SimpleConfig& config) {
  if (net().NET_NAME == "regtest") return FEERATE_REGTEST_PER_KW;
  const auto state = config.fee_state();
  const std::optional<std::int64_t> per_kb = state ? state->estimate(FEE_LN_ETA_TARGET) : std::nullopt;
  // A missing fee state or estimate leads to the fallback. Rates come per 1000 virtual bytes,
  // which are 4000 weight units, so a division by 4 gives the rate per 1000 weight units: 5000 per
  // kB becomes 1250, rounded down where it does not divide evenly. The maximum below then lifts a
  // result that is under the relay minimum.
  const std::int64_t rate = per_kb.value_or(FEERATE_FALLBACK_PER_KB) / 4;
  return std::max(FEERATE_PER_KW_MIN_RELAY_LIGHTNING, rate);
}

// ---------------------------------------------------------------------------
// Watchtower URLs

bool WatchtowerUrl::usable() const { return scheme == "https" || is_private_netaddress(host); }

// Splits the user part off a tower URL, so that `url` can be logged and requested without it and
// the credentials travel separately. Throws for text without "://"; whatever parse_http_url()
// rejects fails as well.
WatchtowerUrl parse_watchtower_url(const std::string& url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string::npos) throw ValueError("not an http(s) URL");
  const std::size_t auth_begin = sep + 3;
  // The authority ends at the first '/', '?' or '#', so an '@' further on in the path or query is
  // not taken for the end of a user part.
  std::size_t auth_end = url.find_first_of("/?#", auth_begin);
  if (auth_end == std::string::npos) auth_end = url.size();
  const std::string authority = url.substr(auth_begin, auth_end - auth_begin);
  WatchtowerUrl out;
  std::string host_part = authority;
  // The last '@' splits, so one inside a password stays with the user part.
  if (const std::size_t at = authority.rfind('@'); at != std::string::npos) {
    const std::string userinfo = authority.substr(0, at);
    host_part = authority.substr(at + 1);
    // The first colon splits, and the parts are decoded afterwards: "ab:c%3Ad" gives user "ab" and
    // password "c:d". Decoding first would turn escapes into separators. Without a colon the
    // password is empty.
    const std::size_t colon = userinfo.find(':');
    out.credentials = colon == std::string::npos
                          ? std::pair{percent_decode(userinfo), std::string()}
                          : std::pair{percent_decode(userinfo.substr(0, colon)),
                                      percent_decode(userinfo.substr(colon + 1))};
  }
  // Joins the pieces before and after the user part again; without one this rebuilds the same
  // text. Scheme and host are read from the result, so a user part cannot pass for the host.
  out.url = url.substr(0, auth_begin) + host_part + url.substr(auth_end);
  const ParsedUrl parsed = parse_http_url(out.url);
  out.scheme = parsed.scheme;
  out.host = parsed.host;
  return out;
}

// ---------------------------------------------------------------------------
// Construction

LNWallet::LNWallet(Abstract_Wallet& wallet, const std::string& xprv)
    : LNWorker(xkey_of(xprv), wallet_node_features(), "lnworker.LNWallet"),
      wallet_(&wallet),
      htlc_settle_(std::make_unique<Event>()) {
  // The wallet reconnects its channel peers itself, in reestablish_peers_and_channels(), which
  // start_with() spawns.
  connect_configured_peers_ = false;
  set_connectivity_loop(false);
  // Taken before the records are read, as each loaded channel is built with it.
  sweep_address_ = wallet_->get_new_sweep_address_for_channel();
  const auto records = wallet_dict(*wallet_, "channels");
  for (const auto& [key, value] : records->items()) {
    const auto record = value.as_dict();
    // A record that is no dict, or whose channel fails to build, is passed over: the other
    // channels still load, and the stored record is left where it is.
    if (!record) continue;
    try {
      auto chan = std::make_shared<Channel>(record, sweep_address_, std::nullopt, this);
      channels_[chan->channel_id()] = chan;
    } catch (const std::exception& e) {
      logger().errorf("cannot load channel {}: {}", std::string(key), e.what());
    }
  }
  resolve_stale_inflight_payments();
  // ---- Submarine swaps
  swap_manager_ = std::make_shared<SwapManager>(wallet, *this);
}

LNWallet::~LNWallet() {
  // A destructor that lets an exception out ends the program, so a failing stop() is just logged.
  try {
    stop();
  } catch (const std::exception& e) {
    logger().errorf("stopping failed: {}", e.what());
  }
}

std::string LNWallet::diagnostic_name() const { return wallet_->diagnostic_name(); }

const SimpleConfig& LNWallet::config() const { return wallet_->config(); }

std::shared_ptr<AddressSynchronizer> LNWallet::wallet_ptr() const {
  // Null when no shared_ptr owns the wallet any more, for instance while it is being destroyed;
  // callbacks then get that null.
  return std::static_pointer_cast<AddressSynchronizer>(wallet_->weak_from_this().lock());
}

// ---------------------------------------------------------------------------
// Lifecycle

void LNWallet::start_network(WalletNetwork& network) {
  Network* real = as_network(network);
  if (!real) {
    logger().info("not starting: the wallet's network is not a Lightning network");
    return;
  }
  start_network(*real);
}

void LNWallet::start_network(Network& network) { LNWorker::start_network(network); }

void LNWallet::start_with(EventLoop& loop, SimpleConfig& config, std::shared_ptr<ChannelDB> channel_db) {
  LNWorker::start_with(loop, config, std::move(channel_db));
  Network* n = network();
  if (!n) {
    logger().info("started without a network: no chain watcher, no reconnecting");
    return;
  }
  Network& network = *n;
  htlc_settle_->set();
  auto watcher = std::make_shared<LNWalletWatcher>(*this, network);
  {
    // Stored before it starts, so that a call to lnwatcher() made during the start already finds
    // it.
    std::lock_guard guard(lock());
    watcher_ = watcher;
  }
  watcher->start_network();
  make_rater(network);
  for (const auto& [id, chan] : channels()) watch_channel(*chan);
  // ---- Submarine swaps
  swap_manager_->start_network(watcher_network(network), watcher);
  auto group = taskgroup();
  group->spawn(maybe_listen());
  group->spawn(initial_watcher_check());
  group->spawn(reestablish_peers_and_channels());
  group->spawn(sync_with_local_watchtower());
  group->spawn(sync_with_remote_watchtower());
}

Awaitable<void> LNWallet::initial_watcher_check() {
  // Runs the watcher's "network_updated" handler once without waiting for such an event.
  // start_with() uses it for what happened while the node was off, save_preimage() for a claim
  // that has just become possible. The local pointer keeps the watcher alive across the await,
  // even if stop_watcher() clears the member.
  if (auto w = lnwatcher()) {
    try {
      co_await w->on_event("network_updated", EventArgs{});
    } catch (...) {
      if (is_cancellation(std::current_exception())) throw;
      logger().infof("initial on-chain check: {}", describe_exception(std::current_exception()));
    }
  }
}

void LNWallet::stop() {
  // The destructor calls this as well, so after an earlier stop() the second call has to return at
  // once.
  if (stopped_here_) return;
  stopped_here_ = true;
  // The wallet writes whatever is pending when it closes.
  deferred_save_->stopped.store(true);
  EventLoop* loop = event_loop();
  if (loop && loop->is_running() && loop->is_loop_thread()) {
    // A wallet closed by a command on the loop: the loop cannot wait for
    // our tasks, so the node keeps itself alive until they have ended.
    if (std::shared_ptr<LNWallet> self = weak_from_this().lock()) {
      // The coroutine takes the node as a parameter and so owns it until both steps are done. This
      // branch returns at once, which means that after a stop() on the loop thread the tasks may
      // still be running.
      spawn_detached(*loop, [](std::shared_ptr<LNWallet> node) -> Awaitable<void> {
        try {
          co_await node->stop_async();
        } catch (...) {
          node->logger().infof("stopping: {}", describe_exception(std::current_exception()));
        }
        node->stop_watcher();
      }(std::move(self)));
      return;
    }
  }
  // Reached on other threads, and on the loop thread when weak_from_this() gives nothing, as in
  // the destructor. The order matches the detached path: the node's tasks end first, then the
  // watcher they use.
  LNWorker::stop();
  stop_watcher();
}

void LNWallet::stop_watcher() {
  // ---- Submarine swaps
  if (swap_manager_) swap_manager_->stop();
  std::shared_ptr<LNWalletWatcher> watcher;
  {
    std::lock_guard guard(lock());
    // Moved out under the lock and stopped after its release: lnwatcher() returns null from here
    // on and does not have to wait for the stop.
    watcher = std::move(watcher_);
    watcher_.reset();
  }
  if (watcher) watcher->stop();
}

std::shared_ptr<LNWalletWatcher> LNWallet::lnwatcher() const {
  std::lock_guard guard(lock());
  return watcher_;
}

// ---------------------------------------------------------------------------
// Channels

LNWallet::ChannelMap LNWallet::channels() const {
  // A copy: callers iterate without the lock, and the shared pointers keep a channel alive that
  // remove_channel() erases meanwhile.
  std::lock_guard guard(lock());
  return channels_;
}

std::shared_ptr<Channel> LNWallet::find_channel(ByteSpan channel_id) const {
  std::lock_guard guard(lock());
  const auto it = channels_.find(to_bytes(channel_id));
  return it == channels_.end() ? nullptr : it->second;
}

std::shared_ptr<Channel> LNWallet::get_channel_by_id(ByteSpan channel_id) const { return find_channel(channel_id); }

LNWallet::ChannelMap LNWallet::channels_for_peer(ByteSpan node_id) const {
  ChannelMap out;
  const Bytes id = to_bytes(node_id);
  for (const auto& [cid, chan] : channels())
    if (chan->node_id() == id) out.emplace(cid, chan);
  return out;
}

std::vector<Bytes> LNWallet::channel_peers() const {
  std::vector<Bytes> out;
  for (const auto& [cid, chan] : channels()) {
    if (chan->is_closed()) continue;
    if (std::find(out.begin(), out.end(), chan->node_id()) == out.end()) out.push_back(chan->node_id());
  }
  return out;
}

std::shared_ptr<AbstractChannel> LNWallet::channel_by_txo(const std::string& outpoint) const {
  for (const auto& [id, chan] : channels())
    if (chan->funding_outpoint().to_str() == outpoint) return chan;
  return nullptr;
}

std::shared_ptr<Channel> LNWallet::get_channel_by_short_id(const ShortChannelID& scid) const {
  for (const auto& [id, chan] : channels())
    if (chan->short_channel_id() == scid) return chan;
  return nullptr;
}

void LNWallet::fire_channel(const std::shared_ptr<Channel>& chan) {
  trigger_callback("channel", wallet_ptr(), std::shared_ptr<AbstractChannel>(chan));
}

void LNWallet::notify_channel(Channel& chan) {
  // Callbacks need a shared_ptr, which is looked up by id. A channel that is not in channels_,
  // such as one still being set up, fires nothing.
  if (auto shared = find_channel(chan.channel_id())) fire_channel(shared);
}

void LNWallet::peer_closed(Peer& peer) {
  for (const auto& [id, chan] : channels_for_peer(peer.pubkey())) {
    chan->set_peer_state(PeerState::DISCONNECTED);
    fire_channel(chan);
  }
  LNWorker::peer_closed(peer);
}

void LNWallet::on_peer_successfully_established(Peer& peer) { LNWorker::on_peer_successfully_established(peer); }

void LNWallet::save_channel(Channel& chan) {
  // Equal points mean the remote commitment has no distinct successor, a state that must not reach
  // the disk, so the throw comes before save_db(). Saving comes before notifying, so listeners
  // hear of a state that is already handed to the database.
  const auto& remote = chan.remote_config();
  if (remote.next_per_commitment_point() == remote.current_per_commitment_point())
    throw LightningError("Tried to save channel with next_point == current_point, this should not happen");
  save_db();
  notify_channel(chan);
}

void LNWallet::channel_state_changed(AbstractChannel& chan) {
  if (auto* live = dynamic_cast<Channel*>(&chan)) {
    save_channel(*live);
    notify_channel(*live);
  } else {
    save_db();
  }
}

void LNWallet::watch_channel(const Channel& chan) {
  // Does nothing before start_with() has made a watcher; the loop there registers the channel
  // then.
  if (auto w = lnwatcher()) w->add_channel(chan.funding_outpoint().to_str(), chan.get_funding_address());
}

void LNWallet::add_channel(std::shared_ptr<Channel> chan) {
  {
    // Scoped so that the lock is free again for watch_channel(), which takes it through
    // lnwatcher().
    std::lock_guard guard(lock());
    channels_[chan->channel_id()] = chan;
  }
  watch_channel(*chan);
}

// Enters a channel as a whole or backs out. The map entry, the stored record, the reserved
// addresses and the funding transaction come first, then the save; an exception on the way starts
// a rollback and is then passed on to the caller.
void LNWallet::add_new_channel(std::shared_ptr<Channel> chan, const PartialTransaction* funding_tx) {
  std::optional<std::string> added_txid;
  try {
    add_channel(chan);
    wallet_dict(*wallet_, "channels")->set(bh2u(chan->channel_id()), StoredValue(chan->storage()));
    for (const std::string& address : chan->get_wallet_addresses_channel_might_want_reserved())
      wallet_->set_reserved_state_of_address(address, true);
    // The funding transaction is written with the channel: a node stopped
    // before the broadcast finds both again and broadcasts on restart.
    if (funding_tx) {
      const std::optional<std::string> txid = funding_tx->txid();
      // Remembered only when add_transaction() reports success, so the rollback leaves alone a
      // transaction this call did not add.
      if (wallet_->add_transaction(*funding_tx)) added_txid = txid;
      if (txid) wallet_->set_label(*txid, _("Open channel"));
    }
    save_channel(*chan);
    wallet_->save_backup();
  } catch (...) {
    try {
      // remove_channel() turns away a channel in any other state, so the state is forced first. If
      // that throws, the rest of the rollback still runs.
      chan->set_state(ChannelState::REDEEMED);
    } catch (const std::exception&) {
    }
    remove_channel(chan->channel_id());
    if (added_txid) {
      try {
        wallet_->remove_transaction(*added_txid);
        wallet_->set_label(*added_txid, std::nullopt);
      } catch (const std::exception& e) {
        logger().infof("could not remove the funding transaction {}: {}", *added_txid, e.what());
      }
    }
    throw;
  }
}

bool LNWallet::remove_channel(ByteSpan channel_id) {
  // True after a removal, false for an unknown id or a channel not yet REDEEMED: its record may
  // still be needed to claim funds on chain.
  const auto chan = find_channel(channel_id);
  if (!chan) return false;
  if (chan->get_state() != ChannelState::REDEEMED) {
    logger().infof("not removing {}: it is not redeemed", chan->get_id_for_log());
    return false;
  }
  {
    std::lock_guard guard(lock());
    channels_.erase(to_bytes(channel_id));
    const auto records = wallet_dict(*wallet_, "channels");
    // The record can be missing when add_new_channel() rolls back a failure that came before the
    // record was written.
    if (records->contains(bh2u(channel_id))) records->erase(bh2u(channel_id));
  }
  for (const std::string& address : chan->get_wallet_addresses_channel_might_want_reserved())
    wallet_->set_reserved_state_of_address(address, false);
  trigger_callback("channels_updated", wallet_ptr());
  wallet_updated();
  return true;
}

void LNWallet::on_channel_update(AbstractChannel& abstract) {
  const auto chan = find_channel(abstract.channel_id());
  if (!chan) return;
  const auto peers_now = peers();
  const auto it = peers_now.find(chan->node_id());
  const std::shared_ptr<Peer> peer = it == peers_now.end() ? nullptr : it->second;
  // The state is read once and picks one branch per call, so a change made in a branch takes
  // effect with the next update. The expiry test comes first: an OPEN channel with HTLCs about to
  // expire is closed and gets no fee update.
  const ChannelState state = chan->get_state();
  // A peer that stalls a cooperative close must not let our HTLCs expire:
  // the expiry check holds in SHUTDOWN as in OPEN.
  if ((state == ChannelState::OPEN || state == ChannelState::SHUTDOWN) &&
      chan->should_be_closed_due_to_expiring_htlcs(local_height())) {
    logger().info("force-closing due to expiring htlcs");
    try_force_closing(chan->channel_id());
  } else if (state == ChannelState::OPENING) {
    maybe_rebroadcast_funding(*chan);
  } else if (state == ChannelState::FUNDED) {
    // A peer that is absent or still in its handshake gets nothing now; a later update that finds
    // the channel still FUNDED tries again.
    if (peer && peer->is_initialized()) peer->send_funding_locked(chan);
  } else if (state == ChannelState::OPEN) {
    if (peer && peer->is_initialized()) peer->maybe_update_fee(*chan);
  } else if (state == ChannelState::FORCE_CLOSING) {
    try {
      // Taken from the channel on each update and sent only while the wallet knows the transaction
      // as local, that is, not seen in the mempool or a block. If the channel cannot produce it,
      // the handler below logs that.
      const PartialTransaction ptx = chan->force_close_tx();
      const std::optional<std::string> txid = ptx.txid();
      if (txid && wallet_->get_tx_height(*txid).height == TX_HEIGHT_LOCAL) {
        logger().info("REBROADCASTING CLOSING TX");
        if (auto group = taskgroup())
          group->spawn(broadcast_logged(Transaction(ptx.serialize_to_network()), "closing transaction"));
      }
    } catch (const std::exception& e) {
      logger().infof("no closing transaction to rebroadcast: {}", e.what());
    }
  }
}

// A channel we fund whose funding transaction the wallet holds but neither
// the mempool nor a block has (the node stopped before the broadcast, or
// the broadcast failed): it goes out again.
void LNWallet::maybe_rebroadcast_funding(const Channel& chan) {
  // The other side funds channels we did not initiate, so their transaction is not ours to send.
  if (!chan.is_initiator()) return;
  const std::string txid = chan.funding_outpoint().txid();
  if (wallet_->get_tx_height(txid).height != TX_HEIGHT_LOCAL) return;
  const std::shared_ptr<Transaction> tx = wallet_->db()->get_transaction(txid);
  if (!tx) return;
  Transaction raw(tx->serialize_to_network());
  logger().infof("rebroadcasting funding transaction {}", txid);
  if (auto group = taskgroup()) group->spawn(broadcast_logged(std::move(raw), "funding transaction"));
}

// ---------------------------------------------------------------------------
// Opening

PartialTransaction LNWallet::mktx_for_open_channel(const std::vector<std::shared_ptr<PartialTxInput>>& coins,
                                                   std::int64_t funding_sat, std::optional<std::int64_t> fee_sat) {
  // The real funding address depends on the peer's key, which is not known yet, so the output goes
  // to ln_dummy_address() while coins and fee are chosen.
  TxOutputs outputs = {PartialTxOutput::from_address_and_value(ln_dummy_address(), funding_sat)};
  FeeArg fee;
  if (fee_sat) fee = *fee_sat;
  PartialTransaction tx = wallet_->make_unsigned_transaction(coins, outputs, fee);
  // Replacing the transaction would change its txid, and with it the outpoint that names the
  // channel.
  tx.set_rbf(false);
  return tx;
}

// What the opening flow has done, read on the loop.
struct LNWallet::OpenProgress {
  std::shared_ptr<Peer> peer;
  Bytes temp_channel_id;
  bool funding_created_sent() const {
    // False covers three early stages: no peer yet, no temporary id yet, and no final id entered
    // under the temporary one. After that the peer knows whether the message went out.
    if (!peer || temp_channel_id.empty()) return false;
    auto& ids = peer->temp_id_to_id();
    const auto it = ids.find(temp_channel_id);
    return it != ids.end() && peer->sent_funding_created(it->second);
  }
};

// g++ 12 reports Asio's coroutine-frame allocator (aligned_alloc, freed by
// the frame's own operator delete) as mismatched for these frames.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Awaitable<LNWallet::OpenResult> LNWallet::open_channel_flow(std::string connect_str, PartialTransaction funding_tx,
                                                            std::int64_t funding_sat, std::int64_t push_sat,
                                                            std::optional<std::string> password,
                                                            std::shared_ptr<OpenProgress> progress) {
  auto peer = co_await add_peer_async(connect_str);
  // Noted as soon as known, because open_channel() may time out at any await and then judges by
  // `progress`. It is null when _open_channel_coroutine() is the caller.
  if (progress) progress->peer = peer;
  co_await wait_for(peer->wait_initialized(), std::chrono::seconds(20));
  Bytes temp_channel_id(32);
  random_bytes(temp_channel_id);
  // Has to be set before the establishment flow begins: funding_created_sent() looks the final id
  // up under it.
  if (progress) progress->temp_channel_id = temp_channel_id;
  // The pushed amount goes from satoshis to millisatoshis: 5 becomes 5000.
  auto [chan, tx] = co_await peer->channel_establishment_flow(std::move(password), std::move(funding_tx), funding_sat,
                                                             push_sat * 1000, temp_channel_id);
  trigger_callback("channels_updated", wallet_ptr());
  // The funding transaction entered the wallet with the channel.
  if (tx->is_complete()) {
    // A failed broadcast is just logged, as the channel is saved already:
    // maybe_rebroadcast_funding() sends the transaction again while the wallet knows it as local.
    // An incomplete one is not sent but returned to the caller.
    co_await broadcast_logged(Transaction(tx->serialize_to_network()), "funding");
    maybe_kill_during_open(config(), "funding_broadcast");
  }
  co_return OpenResult{chan, *tx};
}

Awaitable<LNWallet::OpenResult> LNWallet::_open_channel_coroutine(std::string connect_str,
                                                                  PartialTransaction funding_tx,
                                                                  std::int64_t funding_sat, std::int64_t push_sat,
                                                                  std::optional<std::string> password) {
  if (funding_sat > LN_MAX_FUNDING_SAT)
    throw LightningError(_("Requested channel capacity is over protocol allowed maximum."));
  co_return co_await open_channel_flow(std::move(connect_str), std::move(funding_tx), funding_sat, push_sat,
                                       std::move(password), nullptr);
}

namespace {
Awaitable<void> settle_into(std::shared_ptr<std::promise<LNWallet::OpenResult>> promise,
                            Awaitable<LNWallet::OpenResult> task) {
  try {
    // Carries the result or the exception over to the thread that waits on the future. A
    // cancellation is stored in the promise too, so the waiting side gets an answer.
    promise->set_value(co_await std::move(task));
  } catch (...) {
    promise->set_exception(std::current_exception());
  }
}
}  // namespace
#pragma GCC diagnostic pop

// Blocking form for other threads: the flow runs in the task group while the caller waits on a
// future. On a time-out the loop decides whether the flow may still be cancelled.
LNWallet::OpenResult LNWallet::open_channel(const std::string& connect_str, PartialTransaction funding_tx,
                                            std::int64_t funding_sat, std::int64_t push_amt_sat,
                                            const std::optional<std::string>& password, double timeout) {
  if (funding_sat > LN_MAX_FUNDING_SAT)
    throw LightningError(_("Requested channel capacity is over protocol allowed maximum."));
  EventLoop* loop = event_loop();
  auto group = taskgroup();
  if (!loop || !group) throw LightningError("Lightning is not running");
  // The loop thread settles the future, so waiting for it there would block the very work being
  // waited for.
  assert_not_on_loop_thread(*loop, "open_channel");
  auto progress = std::make_shared<OpenProgress>();
  auto promise = std::make_shared<std::promise<OpenResult>>();
  std::future<OpenResult> future = promise->get_future();
  const TaskHandle handle = group->spawn(settle_into(
      promise, open_channel_flow(connect_str, std::move(funding_tx), funding_sat, push_amt_sat, password, progress)));
  const auto limit = std::chrono::duration<double>(timeout);
  if (future.wait_for(limit) != std::future_status::ready) {
    // Decided on the loop, where the flow sends funding_created: a flow
    // that has not sent it is cancelled (nothing was signed for the peer);
    // one that has runs on, since the peer may broadcast nothing but we
    // must not fund a second channel on a retry.
    auto decided = std::make_shared<std::promise<bool>>();
    std::future<bool> committed = decided->get_future();
    call_soon_threadsafe(*loop, [progress, handle, decided] {
      const bool sent = progress->funding_created_sent();
      if (!sent) handle.cancel();
      decided->set_value(sent);
    });
    // With a timeout of 30 s the caller waits 30 s, then up to 10 s more for the decision. No
    // decision, or one that funding_created was not sent, throws; once it was sent, get() below
    // waits without a limit for the flow to end.
    if (committed.wait_for(std::chrono::seconds(10)) != std::future_status::ready || !committed.get())
      throw OpenChannelTimedOut(_("open_channel timed out"));
  }
  OpenResult result = future.get();
  if (has_channels())
    if (Network* n = network()) n->start_gossip();
  return result;
}

Bytes LNWallet::new_static_remotekey() {
  const std::string address = wallet_->get_new_sweep_address_for_channel();
  // The remote side will pay our balance to this key, so it has to belong to a wallet address with
  // a single key; an address with several, or none, cannot serve.
  const std::vector<std::string> pubkeys = wallet_->get_public_keys(address);
  if (pubkeys.size() != 1) throw std::logic_error("no single public key for " + address);
  return bfh(pubkeys.front());
}

void LNWallet::sign_funding_transaction(PartialTransaction& tx, const std::optional<std::string>& password) {
  wallet_->sign_transaction(tx, password);
}

bool LNWallet::is_change_address(const std::string& address) const {
  return wallet_->is_mine(address) && wallet_->is_change(address);
}

void LNWallet::set_address_reserved(const std::string& address, bool reserved) {
  wallet_->set_reserved_state_of_address(address, reserved);
}

// ---------------------------------------------------------------------------
// Closing

Awaitable<void> LNWallet::broadcast_logged(Transaction tx, std::string what) {
  // Fits spawned tasks as well as callers that await it: a failure, the missing network included,
  // lands in the handler below and is logged, while a cancellation goes on.
  try {
    Network* n = network();
    if (!n) throw LightningError("no network");
    co_await n->broadcast_transaction(std::move(tx));
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    if (is_cancellation(error)) throw;
    logger().infof("broadcast of {} failed: {}", what, describe_exception(error));
  }
}

// The cooperative close needs the peer, so one that is absent or still in its handshake is an
// error; force_close_channel() works without it.
Awaitable<std::string> LNWallet::close_channel(Bytes channel_id) {
  const auto chan = find_channel(channel_id);
  if (!chan) throw LightningError("Channel not found");
  const auto peers_now = peers();
  const auto it = peers_now.find(chan->node_id());
  if (it == peers_now.end() || !it->second->is_initialized()) throw LightningError("Peer not found");
  const auto peer = it->second;
  co_return co_await peer->close_channel(channel_id);
}

Awaitable<std::string> LNWallet::force_close_channel(Bytes channel_id) {
  const auto chan = find_channel(channel_id);
  if (!chan) throw LightningError("Channel not found");
  // Built before the state changes, so a channel that cannot produce its closing transaction
  // throws here and stays as it was.
  const PartialTransaction ptx = chan->force_close_tx();
  const std::string txid = ptx.txid().value_or("");
  // The state goes first: once the commitment may be out, no later update
  // may revoke it (the peer would take the whole channel).
  if (chan->get_state() != ChannelState::FORCE_CLOSING) chan->set_state(ChannelState::FORCE_CLOSING);
  Transaction tx(ptx.serialize_to_network());
  // Entered in the wallet before sending: if there is no network or the broadcast fails,
  // on_channel_update() can find a FORCE_CLOSING channel with a local transaction and send it
  // again. The flag lets the wallet take a transaction that may touch none of its addresses.
  wallet_->add_transaction(tx, /*allow_unrelated=*/true);
  Network* n = network();
  if (!n) throw LightningError("no network");
  co_await n->broadcast_transaction(std::move(tx));
  co_return txid;
}

void LNWallet::try_force_closing(ByteSpan channel_id) {
  const auto chan = find_channel(channel_id);
  if (!chan) return;
  try {
    // Unlike in force_close_channel(), errors end in the log. The state is set before the
    // transaction is built; should building it fail, the channel stays FORCE_CLOSING and
    // on_channel_update() tries again later.
    if (chan->get_state() != ChannelState::FORCE_CLOSING) chan->set_state(ChannelState::FORCE_CLOSING);
  } catch (const std::exception& e) {
    logger().infof("cannot force-close {}: {}", chan->get_id_for_log(), e.what());
    return;
  }
  try {
    Transaction tx(chan->force_close_tx().serialize_to_network());
    if (auto group = taskgroup()) group->spawn(add_and_broadcast(std::move(tx)));
  } catch (const std::exception& e) {
    logger().infof("force-close of {} not broadcast: {}", chan->get_id_for_log(), e.what());
  }
}

void LNWallet::schedule_force_close(ByteSpan channel_id) {
  const auto chan = find_channel(channel_id);
  if (!chan) return;
  Transaction tx(chan->force_close_tx().serialize_to_network());
  if (auto group = taskgroup()) group->spawn(broadcast_logged(std::move(tx), "force-close"));
}

Awaitable<void> LNWallet::add_and_broadcast(Transaction tx) {
  wallet_->add_transaction(tx, /*allow_unrelated=*/true);
  co_await broadcast_logged(std::move(tx), "transaction");
}

Awaitable<void> LNWallet::request_remote_force_close(std::string funding_txid, std::int64_t funding_index,
                                                     std::string connect_str) {
  // Needs no stored channel: the id is derived from the funding outpoint, and the address comes
  // from the caller.
  const Bytes channel_id = channel_id_from_funding_tx(funding_txid, funding_index).first;
  auto peer = co_await add_peer_async(connect_str);
  co_await peer->trigger_force_close(channel_id);
}

// ---------------------------------------------------------------------------
// Chain and wallet

void LNWallet::save_db() { wallet_->save_db(); }

void LNWallet::save_db_soon() {
  EventLoop* loop = event_loop();
  std::weak_ptr<LNWallet> weak = weak_from_this();
  // Falls back to writing at once when there is no loop to wait on, the node is already on its way
  // out, or stop() has set the flag.
  if (!loop || !loop->is_running() || weak.expired() || deferred_save_->stopped.load()) {
    save_db();
    return;
  }
  // Calls during the delay are folded into one write: the first sets the flag and schedules it,
  // the others return because that write will cover their changes too.
  if (deferred_save_->pending.exchange(true)) return;
  // The task holds the node weakly, so a waiting save does not keep it alive, and shares the flags
  // on their own, so they can be read after the node is gone.
  auto task = [](std::weak_ptr<LNWallet> node, std::shared_ptr<DeferredSave> deferred) -> Awaitable<void> {
    co_await sleep(kDeferredSaveDelay);
    // Cleared before the save, so a change made from now on schedules a write of its own.
    deferred->pending.store(false);
    if (deferred->stopped.load()) co_return;
    if (auto self = node.lock()) self->save_db();
  }(std::move(weak), deferred_save_);
  spawn_detached(*loop, std::move(task));
}

std::shared_ptr<Transaction> LNWallet::get_watched_transaction(const std::string& txid) const {
  if (auto w = lnwatcher())
    if (auto tx = w->db()->get_transaction(txid)) return tx;
  return wallet_->db()->get_transaction(txid);
}

std::optional<std::string> LNWallet::wallet_spender_of(const std::string& outpoint) const {
  const TxOutpoint op = TxOutpoint::from_str(outpoint);
  return wallet_->db()->get_spent_outpoint(op.txid_hex(), op.out_idx);
}

TxMinedInfo LNWallet::wallet_tx_height(const std::string& txid) const { return wallet_->get_tx_height(txid); }

bool LNWallet::is_wallet_address(const std::string& address) const { return wallet_->is_mine(address); }

void LNWallet::set_wallet_label(const std::string& txid, const std::string& label) {
  wallet_->set_label(txid, label);
}

bool LNWallet::add_future_tx(const Transaction& tx, int num_blocks) { return wallet_->add_future_tx(tx, num_blocks); }

void LNWallet::remove_wallet_tx(const std::string& txid) {
  const int height = wallet_->get_tx_height(txid).height;
  // Only a transaction still on our side (local, or meant for a later block) may go; one in the
  // mempool or a block stays.
  if (height != TX_HEIGHT_LOCAL && height != TX_HEIGHT_FUTURE) return;
  wallet_->remove_transaction(txid);
  save_db();
}

void LNWallet::wallet_updated() { trigger_callback("wallet_updated", wallet_ptr()); }

std::int64_t LNWallet::local_height() const {
  Network* n = network();
  return n ? n->get_local_height() : 0;
}

bool LNWallet::is_tip_stale() const {
  Network* n = network();
  // A tip we cannot read counts as stale. Otherwise the limit is an hour: a header 3600 s old is
  // still current, one of 3601 s is stale.
  if (!n) return true;
  const auto chain = n->blockchain();
  if (!chain) return true;
  const auto tip = chain->header_at_tip();
  if (!tip) return true;
  return static_cast<std::int64_t>(tip->timestamp) < static_cast<std::int64_t>(std::time(nullptr)) - 3600;
}

std::int64_t LNWallet::current_feerate_per_kw() const { return feerate_per_kw_for(config()); }

// ---------------------------------------------------------------------------
// Node key

Bytes LNWallet::node_pubkey() const { return node_keypair().pubkey; }

Bytes LNWallet::sign_with_node_key(ByteSpan msg_hash) const { return ECPrivkey(node_keypair().privkey).sign(msg_hash); }

// ---------------------------------------------------------------------------
// Payment records

std::optional<Bytes> LNWallet::get_preimage(ByteSpan payment_hash) const {
  const StoredValue v = wallet_dict(*wallet_, "lightning_preimages")->get(bh2u(payment_hash));
  if (!v.is_json() || !v.as_json().is_string()) return std::nullopt;
  return bfh(v.as_json().get<std::string>());
}

void LNWallet::save_preimage(ByteSpan payment_hash, ByteSpan preimage) {
  wallet_dict(*wallet_, "lightning_preimages")->set(bh2u(payment_hash), bh2u(preimage));
  // A channel closed on chain may hold an HTLC of this hash that only the
  // preimage claims: its sweeps are looked at again now, not at the next
  // block.
  bool on_chain = false;
  for (const auto& [id, chan] : channels()) {
    const ChannelState s = chan->get_state();
    on_chain = on_chain || s == ChannelState::FORCE_CLOSING || s == ChannelState::CLOSED;
  }
  // A sweep may reveal it on chain: written first.  Otherwise no message
  // waits for it (the channel saves before its next commitment message).
  if (!on_chain) {
    save_db_soon();
    return;
  }
  save_db();
  if (auto group = taskgroup()) {
    try {
      group->spawn(initial_watcher_check());
    } catch (const std::exception& e) {
      // Stopping: the next start checks the chain anyway.
      logger().infof("no on-chain check for the new preimage: {}", e.what());
    }
  }
}

void LNWallet::add_payment(ByteSpan payment_hash, std::optional<std::int64_t> amount_sat, Direction direction,
                           int status) {
  // A record is the array [amount or null, direction, status] under the hash in hex; 2500 sat
  // gives [2500, d, s] with d and s as integers. read_payment_info() takes the fields by position,
  // so both have to change together. An existing record of the same hash is replaced.
  json entry = json::array({amount_sat ? json(*amount_sat) : json(nullptr), static_cast<int>(direction), status});
  wallet_dict(*wallet_, "lightning_payments")->set(bh2u(payment_hash), entry);
  // Bookkeeping that no message depends on: it goes with the channel's
  // next save, or shortly after.
  save_db_soon();
}

void LNWallet::set_payment_status(ByteSpan payment_hash, int status) {
  auto info = get_payment_info(payment_hash);
  // An unknown hash is ignored, so a status cannot create a record without amount and direction.
  if (!info) return;
  add_payment(payment_hash, info->amount, info->direction, status);
}

std::optional<PaymentInfo> LNWallet::get_payment_info(ByteSpan payment_hash) const {
  auto info = read_payment_info(wallet_dict(*wallet_, "lightning_payments")->get(bh2u(payment_hash)));
  if (info) info->payment_hash = to_bytes(payment_hash);
  return info;
}

std::optional<PaymentInfo> LNWallet::read_payment_info(const StoredValue& v) {
  // Anything but three elements with integer direction and status is no record. A null amount
  // leaves the field empty, and a direction other than SENT is read as RECEIVED.
  if (!v.is_json() || !v.as_json().is_array() || v.as_json().size() != 3) return std::nullopt;
  const json& e = v.as_json();
  if (!e[1].is_number_integer() || !e[2].is_number_integer()) return std::nullopt;
  PaymentInfo info;
  if (e[0].is_number_integer()) info.amount = e[0].get<std::int64_t>();
  info.direction = e[1].get<int>() == static_cast<int>(Direction::SENT) ? Direction::SENT : Direction::RECEIVED;
  info.status = e[2].get<int>();
  return info;
}

std::optional<int> LNWallet::get_payment_status(ByteSpan payment_hash) const {
  const auto info = get_payment_info(payment_hash);
  if (!info) return std::nullopt;
  return info->status;
}

// The outcomes of HTLCs are handled in lnwallet_pay.cpp.

// ---------------------------------------------------------------------------
// LightningWorkerBase

bool LNWallet::has_channels() const {
  std::lock_guard guard(lock());
  return !channels_.empty();
}

std::vector<std::string> LNWallet::channel_funding_txids() const {
  std::vector<std::string> out;
  for (const auto& [id, chan] : channels()) out.push_back(chan->funding_outpoint().txid());
  return out;
}

// The histories are built in lnwallet_pay.cpp.

std::map<std::string, json> LNWallet::create_channel_backups() const {
  std::map<std::string, json> out;
  for (const auto& [id, chan] : channels()) {
    // These two conditions would make create_channel_backup() throw, so such channels are skipped
    // quietly. The handler below takes care of other failures, and one channel without a backup
    // does not cost the others theirs.
    if (!chan->is_static_remotekey_enabled() || chan->get_peer_addresses().empty()) continue;
    try {
      out.emplace(bh2u(id), create_channel_backup(id)->to_json());
    } catch (const std::exception& e) {
      logger().infof("no backup of {}: {}", chan->get_id_for_log(), e.what());
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Reconnecting channel peers

void LNWallet::reestablish_peer_for_given_channel(const Channel& chan) {
  // The order of the candidates is the order of preference: the address that last worked, those
  // the database lists for the node, then those stored with the channel. Without a channel
  // database the last group is what remains.
  std::vector<LNPeerAddr> candidates;
  if (auto db = channel_db()) {
    if (auto last = db->get_last_good_address(chan.node_id())) candidates.push_back(*last);
    for (const auto& a : db->get_node_addresses(chan.node_id()))
      candidates.emplace_back(a.host, static_cast<int>(a.port), chan.node_id());
  }
  for (const auto& a : chan.get_peer_addresses()) candidates.push_back(a);
  for (const auto& addr : candidates) {
    // The first address that may be tried now gets the attempt, and the function returns whether
    // it worked or not. With A held back by the retry rule, B is tried; the next turn comes from
    // the loop about a second later.
    if (!_can_retry_addr(addr, std::nullopt, /*urgent=*/true)) continue;
    try {
      _add_peer(addr.host(), addr.port(), chan.node_id());
    } catch (const std::exception& e) {
      logger().infof("cannot connect to {}: {}", addr.to_string(), e.what());
    }
    return;
  }
}

void LNWallet::reestablish_peers_and_channels_once() {
  for (const auto& [id, chan] : channels()) {
    if (chan->is_closed() || !chan->should_try_to_reestablish_peer()) continue;
    // Read again for each channel, as the turn before may have added the peer: with two channels
    // to one node, the second finds it in the table and opens no second connection.
    const auto peers_now = peers();
    const auto it = peers_now.find(chan->node_id());
    if (it != peers_now.end()) {
      // A peer that is still connecting gets the channel once it is up.
      if (it->second->is_initialized() && !it->second->is_closed())
        it->second->spawn(it->second->reestablish_channel(chan));
      continue;
    }
    reestablish_peer_for_given_channel(*chan);
  }
}

Awaitable<void> LNWallet::reestablish_peers_and_channels() {
  for (;;) {
    // The loop outlives an error in a round, while the sleep stands outside the try, so a
    // cancellation raised there ends it.
    try {
      reestablish_peers_and_channels_once();
    } catch (const std::exception& e) {
      logger().infof("reestablish loop: {}", e.what());
    }
    co_await sleep(std::chrono::seconds(1));
  }
}

// ---------------------------------------------------------------------------
// Watchtowers

Awaitable<void> LNWallet::sync_channel_with_watchtower(std::shared_ptr<Channel> chan, WatchtowerClient& tower) {
  const std::string outpoint = chan->funding_outpoint().to_str();
  const std::string address = chan->get_funding_address();
  // Commitments below the oldest unrevoked one are revoked, and those are what a tower needs
  // sweeps for. With the tower at 3 and the oldest unrevoked at 6, the loop hands over 4 and 5;
  // with the tower at 5 it sends nothing.
  const std::int64_t current_ctn = chan->get_oldest_unrevoked_ctn(REMOTE);
  const std::int64_t watchtower_ctn = co_await tower.get_ctn(outpoint, address);
  // A tower answers 0 both when it holds nothing and when it holds the
  // sweeps of commitment 0 alone: from 0 then, or the first revoked
  // commitment would never reach it (the tower keeps a sweep it is handed
  // again once).
  for (std::int64_t ctn = watchtower_ctn == 0 ? 0 : watchtower_ctn + 1; ctn < current_ctn; ++ctn) {
    for (const PartialTransaction& tx : chan->create_sweeptxs(ctn)) {
      // The next line takes front(), which an empty list does not have; a sweep without inputs has
      // nothing to claim.
      if (tx.inputs().empty()) continue;
      co_await tower.add_sweep_tx(outpoint, ctn, tx.inputs().front().prevout.to_str(), tx.serialize_to_network());
    }
  }
}

Awaitable<void> LNWallet::sync_with_local_watchtower() {
  Network* n = network();
  if (!n) co_return;
  for (;;) {
    if (auto tower = local_watchtower(*n)) {
      LocalTower client(tower);
      for (const auto& [id, chan] : channels()) {
        // Caught per channel: one that fails does not keep the rest from the tower this round.
        try {
          co_await sync_channel_with_watchtower(chan, client);
        } catch (...) {
          if (is_cancellation(std::current_exception())) throw;
          logger().infof("local watchtower sync of {}: {}", chan->get_id_for_log(),
                         describe_exception(std::current_exception()));
        }
      }
    }
    co_await sleep(std::chrono::duration<double>(WATCHTOWER_SYNC_INTERVAL));
  }
}

// One round with the remote tower: true when the channels went through, false when no usable URL
// is set or the tower cannot be reached. Other errors go up to the caller,
// sync_with_remote_watchtower().
Awaitable<bool> LNWallet::sync_with_remote_watchtower_once() {
  const std::string setting = config().get_string("watchtower_url");
  if (setting.empty()) co_return false;
  WatchtowerUrl url;
  try {
    url = parse_watchtower_url(setting);
  } catch (const std::exception&) {
    // The setting is not shown, as a URL that failed to parse may still contain credentials. The
    // warning further down can show url.url, from which they were removed.
    logger().warning("the setting watchtower_url is no http(s) URL: not using it");
    co_return false;
  }
  if (!url.usable()) {
    logger().warningf(
        "got watchtower URL for remote tower but we won't use it! can only use HTTPS (except if private IP): "
        "not using {}",
        url.url);
    co_return false;
  }
  std::shared_ptr<WatchtowerClient> tower;
  // A factory, when set, supplies the tower in place of the HTTP client. That client is built anew
  // each round and so picks up the proxy in force at the time.
  if (remote_tower_factory_) {
    tower = remote_tower_factory_(url);
  } else {
    json proxy = nullptr;
    if (Network* n = network())
      if (const auto p = n->proxy()) proxy = *p;
    HttpSession session = make_http_session(proxy);
    if (url.credentials) session.set_basic_auth(url.credentials->first, url.credentials->second);
    tower = std::make_shared<RemoteTower>(std::move(session), url.url);
  }
  try {
    // A connection error ends the round for the remaining channels as well. The next round asks
    // the tower for its number again and so goes on from what it already holds.
    for (const auto& [id, chan] : channels()) co_await sync_channel_with_watchtower(chan, *tower);
  } catch (const HttpConnectionError&) {
    logger().infof("could not contact remote watchtower {}", url.url);
    co_return false;
  }
  co_return true;
}

Awaitable<void> LNWallet::sync_with_remote_watchtower() {
  for (;;) {
    // Sleeps first, so the first contact comes one interval after the start, whereas the local
    // tower is served at once.
    co_await sleep(std::chrono::duration<double>(WATCHTOWER_SYNC_INTERVAL));
    try {
      co_await sync_with_remote_watchtower_once();
    } catch (...) {
      if (is_cancellation(std::current_exception())) throw;
      // Tried again next round: a tower that failed once may answer later.
      logger().infof("remote watchtower sync failed: {}", describe_exception(std::current_exception()));
    }
  }
}

// ---------------------------------------------------------------------------
// Backups

std::shared_ptr<ChannelBackupStorage> LNWallet::create_channel_backup(ByteSpan channel_id) const {
  // Gathers what is needed to find the channel's peer and outputs again without the live channel.
  // It throws where that is impossible: no such channel, no static remote key, or no peer address.
  const auto chan = find_channel(channel_id);
  if (!chan) throw LightningError("Channel not found");
  if (!chan->is_static_remotekey_enabled()) throw LightningError("channel backups need static remote key");
  const auto addresses = chan->get_peer_addresses();
  if (addresses.empty()) throw LightningError("no peer address recorded for the channel");
  const LNPeerAddr& peer_addr = addresses.front();
  const LocalConfig& local = chan->local_config();
  const RemoteConfig& remote = chan->remote_config();
  ChannelBackupStorage::Fields f;
  f.node_id = chan->node_id();
  // LNBackups connects to the peer with this key, as the peer knows the channel by our node id.
  f.privkey = node_keypair().privkey;
  f.funding_txid = chan->funding_outpoint().txid();
  f.funding_index = chan->funding_outpoint().output_index();
  f.funding_address = chan->get_funding_address();
  f.host = peer_addr.host();
  f.port = peer_addr.port();
  f.is_initiator = chan->is_initiator();
  f.channel_seed = local.channel_seed();
  f.local_delay = local.to_self_delay();
  f.remote_delay = remote.to_self_delay();
  f.remote_revocation_pubkey = keypair_pubkey(remote.revocation_basepoint());
  f.remote_payment_pubkey = keypair_pubkey(remote.payment_basepoint());
  return std::make_shared<ChannelBackupStorage>(std::move(f));
}

std::string LNWallet::export_channel_backup(ByteSpan channel_id, const std::optional<std::string>& password) const {
  // The backup holds our node key and channel seed.
  if (wallet_->has_password()) wallet_->check_password(password);
  const auto backup = create_channel_backup(channel_id);
  return encode_channel_backup_text(*backup, wallet_->get_fingerprint());
}

// ---------------------------------------------------------------------------
// LNBackups

// The node worker the peer of a backup runs under: it answers nothing but
// init.
class LNBackups::PeerHost final : public LNWorker {
 public:
  explicit PeerHost(LnFeatures features) : LNWorker(random_gossip_root(), features, "lnworker.LNBackups") {
    connect_configured_peers_ = false;
    set_connectivity_loop(false);
  }
  std::string class_name() const override { return "LNBackups"; }
  bool is_backup_worker() const override { return true; }

  // A connection to a backup's peer with the backup's node key, entered in
  // the peer table so that stopping closes it.  An earlier one to the same
  // peer is closed.  On the loop; LightningError once stopping.
  std::shared_ptr<Peer> add_request_peer(const ChannelBackupStorage& cb, std::optional<MySocksProxy> proxy) {
    std::lock_guard lock(lock_);
    if (stopped_) throw LightningError("the backup worker is stopped");
    const LNPeerAddr addr(cb.host(), cb.port(), cb.node_id());
    // The backup's private key goes into the transport, so the peer meets the node that owned the
    // channel.
    auto transport = std::make_shared<LNTransport>(cb.privkey(), addr, proxy);
    auto peer = std::make_shared<Peer>(*this, cb.node_id(), transport);
    if (auto it = peers_.find(cb.node_id()); it != peers_.end()) {
      const auto earlier = it->second;
      earlier->close_and_cleanup();
    }
    peers_[cb.node_id()] = peer;
    return peer;
  }
  // While it lives, a request's peer counts as running: stopping waits for
  // it to end before the worker may go.
  class RunningRequest {
   public:
    explicit RunningRequest(PeerHost& host) : n_(host.peers_running_) { ++n_; }
    ~RunningRequest() { --n_; }
    // A copy would lower the count a second time for one increment.
    RunningRequest(const RunningRequest&) = delete;
    RunningRequest& operator=(const RunningRequest&) = delete;

   private:
    std::atomic<std::size_t>& n_;
  };
};

LNBackups::LNBackups(Abstract_Wallet& wallet)
    : Logger("lnworker.LNBackups"),
      wallet_(&wallet),
      features_(backup_features()),
      peer_host_(std::make_unique<PeerHost>(features_)) {
  const auto records = wallet_dict(*wallet_, "channel_backups");
  for (const auto& [key, value] : records->items()) {
    // Null for a record of another type, which is skipped. A backup that fails to build is logged
    // and left out of backups_, while its record stays in the wallet.
    auto cb = value.as<ChannelBackupStorage>();
    if (!cb) continue;
    try {
      auto backup = make_backup(cb);
      backups_[backup->channel_id()] = backup;
    } catch (const std::exception& e) {
      logger().errorf("cannot load channel backup {}: {}", std::string(key), e.what());
    }
  }
}

LNBackups::~LNBackups() {
  try {
    stop();
  } catch (const std::exception& e) {
    logger().errorf("stopping failed: {}", e.what());
  }
}

std::shared_ptr<ChannelBackup> LNBackups::make_backup(std::shared_ptr<ChannelBackupStorage> cb) {
  // One sweep address per backup, taken when the backup enters.
  return std::make_shared<ChannelBackup>(std::move(cb), wallet_->get_new_sweep_address_for_channel(), this);
}

std::string LNBackups::diagnostic_name() const { return wallet_->diagnostic_name(); }

const SimpleConfig& LNBackups::config() const { return wallet_->config(); }

std::shared_ptr<AddressSynchronizer> LNBackups::wallet_ptr() const {
  return std::static_pointer_cast<AddressSynchronizer>(wallet_->weak_from_this().lock());
}

LNBackups::BackupMap LNBackups::channel_backups() const {
  std::lock_guard guard(lock_);
  return backups_;
}

std::shared_ptr<LNWalletWatcher> LNBackups::lnwatcher() const {
  std::lock_guard guard(lock_);
  return watcher_;
}

void LNBackups::start_network(WalletNetwork& network) {
  Network* real = as_network(network);
  if (!real) return;
  network_ = real;
  peer_host_->start_network(*real);
  auto watcher = std::make_shared<LNWalletWatcher>(*this, *real);
  {
    std::lock_guard guard(lock_);
    watcher_ = watcher;
  }
  watcher->start_network();
  for (const auto& [id, backup] : channel_backups())
    watcher->add_channel(backup->funding_outpoint().to_str(), backup->get_funding_address());
}

void LNBackups::stop() {
  // Null after an earlier stop() on the loop thread, which gave the host away.
  if (peer_host_) {
    EventLoop* loop = peer_host_->event_loop();
    if (loop && loop->is_running() && loop->is_loop_thread()) {
      // On the loop nothing can wait: the host lives until its tasks end.
      std::shared_ptr<PeerHost> host(std::move(peer_host_));
      // Moving the pointer out has left peer_host_ null, and request_force_close() tests for that.
      // The coroutine now owns the host and drops it when stop_async() is done, with or without an
      // error.
      spawn_detached(*loop, [](std::shared_ptr<PeerHost> h) -> Awaitable<void> {
        try {
          co_await h->stop_async();
        } catch (...) {
        }
      }(std::move(host)));
    } else {
      peer_host_->stop();
    }
  }
  std::shared_ptr<LNWalletWatcher> watcher;
  {
    std::lock_guard guard(lock_);
    watcher = std::move(watcher_);
    watcher_.reset();
  }
  if (watcher) watcher->stop();
}

void LNBackups::import_channel_backup(const std::string& text) {
  auto cb = decode_channel_backup_text(text, wallet_->get_fingerprint());
  const std::string key = bh2u(cb->channel_id());
  // Refused while the wallet holds the live channel itself. A backup of the same id that is
  // already there is replaced, in the dict as in backups_.
  if (wallet_dict(*wallet_, "channels")->contains(key)) throw LightningError("Channel already in wallet");
  wallet_dict(*wallet_, "channel_backups")->set(key, StoredValue(cb));
  auto backup = make_backup(wallet_dict(*wallet_, "channel_backups")->get_as<ChannelBackupStorage>(key));
  {
    std::lock_guard guard(lock_);
    backups_[backup->channel_id()] = backup;
  }
  save_db();
  trigger_callback("channels_updated", wallet_ptr());
  if (auto w = lnwatcher()) w->add_channel(backup->funding_outpoint().to_str(), backup->get_funding_address());
}

void LNBackups::remove_channel_backup(ByteSpan channel_id) {
  const std::string key = bh2u(channel_id);
  const auto records = wallet_dict(*wallet_, "channel_backups");
  if (!records->contains(key)) throw LightningError("Channel not found");
  records->erase(key);
  {
    std::lock_guard guard(lock_);
    backups_.erase(to_bytes(channel_id));
  }
  save_db();
  trigger_callback("channels_updated", wallet_ptr());
}

Awaitable<void> LNBackups::request_force_close(Bytes channel_id) {
  std::shared_ptr<ChannelBackup> backup;
  {
    // The shared pointer is copied out under the lock, so the backup lives on through the awaits
    // below even if remove_channel_backup() drops it.
    std::lock_guard guard(lock_);
    const auto it = backups_.find(channel_id);
    if (it != backups_.end()) backup = it->second;
  }
  if (!backup) throw LightningError("Channel not found");
  if (!network_) throw LightningError("no network");
  // The peer runs under the backup worker's host, which its stop may hand
  // over to a task of its own: the connection ends before the host goes.
  if (!peer_host_) throw LightningError("the backup worker is stopped");
  PeerHost& host = *peer_host_;
  // Declared before the peer and the group, so it is destroyed after them: the count falls once
  // these locals are gone, and the host they refer to may end.
  const PeerHost::RunningRequest running(host);
  std::optional<MySocksProxy> proxy;
  if (auto p = network_->socks_proxy()) proxy = *p;
  auto peer = host.add_request_peer(backup->cb(), proxy);
  TaskGroup group(co_await asio::this_coro::executor);
  // main_loop() works the connection while the other task sends the request over it; join() waits
  // for the two.
  group.spawn(peer->main_loop());
  group.spawn(peer->trigger_force_close(channel_id));
  co_await group.join();
}

Bytes LNBackups::node_pubkey() const { return peer_host_->node_keypair().pubkey; }

Bytes LNBackups::sign_with_node_key(ByteSpan msg_hash) const {
  return ECPrivkey(peer_host_->node_keypair().privkey).sign(msg_hash);
}

void LNBackups::fire_channel(AbstractChannel& chan) {
  // Looks up the shared pointer that callbacks need and fires after the lock is released, since a
  // listener may call back into channel_backups(), which takes lock_.
  std::shared_ptr<AbstractChannel> shared;
  {
    std::lock_guard guard(lock_);
    const auto it = backups_.find(chan.channel_id());
    if (it != backups_.end()) shared = it->second;
  }
  if (shared) trigger_callback("channel", wallet_ptr(), shared);
}

// Changes of a backup are announced and nothing more: no save, no rebroadcast and no force-close
// as in LNWallet.
void LNBackups::channel_state_changed(AbstractChannel& chan) { fire_channel(chan); }

void LNBackups::on_channel_update(AbstractChannel& chan) { fire_channel(chan); }

std::shared_ptr<AbstractChannel> LNBackups::channel_by_txo(const std::string& outpoint) const {
  for (const auto& [id, backup] : channel_backups())
    if (backup->funding_outpoint().to_str() == outpoint) return backup;
  return nullptr;
}

void LNBackups::save_db() { wallet_->save_db(); }

std::shared_ptr<Transaction> LNBackups::get_watched_transaction(const std::string& txid) const {
  if (auto w = lnwatcher())
    if (auto tx = w->db()->get_transaction(txid)) return tx;
  return wallet_->db()->get_transaction(txid);
}

std::optional<std::string> LNBackups::wallet_spender_of(const std::string& outpoint) const {
  const TxOutpoint op = TxOutpoint::from_str(outpoint);
  return wallet_->db()->get_spent_outpoint(op.txid_hex(), op.out_idx);
}

TxMinedInfo LNBackups::wallet_tx_height(const std::string& txid) const { return wallet_->get_tx_height(txid); }

bool LNBackups::is_wallet_address(const std::string& address) const { return wallet_->is_mine(address); }

void LNBackups::set_wallet_label(const std::string& txid, const std::string& label) {
  wallet_->set_label(txid, label);
}

bool LNBackups::add_future_tx(const Transaction& tx, int num_blocks) { return wallet_->add_future_tx(tx, num_blocks); }

void LNBackups::remove_wallet_tx(const std::string& txid) {
  const int height = wallet_->get_tx_height(txid).height;
  if (height != TX_HEIGHT_LOCAL && height != TX_HEIGHT_FUTURE) return;
  wallet_->remove_transaction(txid);
  save_db();
}

void LNBackups::wallet_updated() { trigger_callback("wallet_updated", wallet_ptr()); }

// ---------------------------------------------------------------------------

void register_wallet_lightning_factories() {
  // After this call the wallet code can create both workers through their base types, without
  // knowing LNWallet or LNBackups.
  set_lightning_worker_factory([](Abstract_Wallet& wallet, const std::string& xprv) {
    return std::static_pointer_cast<LightningWorkerBase>(std::make_shared<LNWallet>(wallet, xprv));
  });
  set_channel_backups_factory([](Abstract_Wallet& wallet) {
    return std::static_pointer_cast<ChannelBackupsBase>(std::make_shared<LNBackups>(wallet));
  });
}

}  // namespace vantorel::ln
