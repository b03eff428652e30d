// The Lightning node of one wallet (`LNWallet`) and the holder of the
// wallet's imported static channel backups (`LNBackups`).
//
// LNWallet owns the wallet's channels: the table is loaded from the wallet
// file's "channels" at construction, changes go back into the file at once.
// It opens channels funded from the wallet, closes them cooperatively or by
// force, reacts to the chain watcher's updates, reconnects channel peers,
// feeds revoked-commitment sweeps to a local or remote watchtower and
// exports static channel backups.  It is the wallet's Lightning worker
// (LightningWorkerBase), the node worker its peers run under (LNWorker)
// and what the channel flows ask of their owner (LNPeerWorker).
//
// Rules:
//  - Everything runs on the event loop except what says "any thread".
//  - The channel table changes under the worker lock; the wallet file under
//    the wallet database lock.
//  - The node connects only to its channel peers, to peers added
//    explicitly and accepts incoming connections: no connectivity loop,
//    no configured `lightning_peers`.
//  - A backup holds our node key and channel seed: it is as secret as the
//    seed (its encryption key, the wallet's fingerprint, is not secret), so
//    exporting one asks for the wallet's password when it has one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/asyncio_fwd.h"
#include "lightning/lnaddr.h"
#include "lightning/lnpeer_worker.h"
#include "lightning/lnworker.h"
#include "wallet/wallet_services.h"

namespace vantorel {
class Abstract_Wallet;
class Event;
class PartialTxInput;
class StoredValue;
}  // namespace vantorel

namespace vantorel::ln {

class AbstractChannel;
class ChannelBackup;
class ChannelBackupStorage;
class LNRater;
class LNRaterHost;
class LNWalletWatcher;
class OnionRoutingFailureMessage;
class Peer;
struct RouteEdge;
class SwapManager;

// Commitment fee rates (sat per 1000 weight units).
inline constexpr std::int64_t FEERATE_PER_KW_MIN_RELAY_LIGHTNING = 253;
inline constexpr std::int64_t FEERATE_REGTEST_PER_KW = 45000;
inline constexpr std::int64_t FEERATE_FALLBACK_PER_KB = 100000;

// How long open_channel waits for the negotiation before funding_created.
inline constexpr double OPEN_CHANNEL_TIMEOUT = 20;
// The pause of the watchtower sync loops (seconds).
inline constexpr double WATCHTOWER_SYNC_INTERVAL = 5;

VANTOREL_DEFINE_ERROR(OpenChannelTimedOut, LightningError)
// "No path found".
VANTOREL_DEFINE_ERROR(NoPathFound, PaymentFailure)
// A payment whose HTLC is still out when `pay` stops waiting: it is not a
// failure, its outcome comes later ("Payment still in flight").
VANTOREL_DEFINE_ERROR(PaymentStillInFlight, LightningError)

// How long `pay` waits for a payment before reporting it still in flight.
inline constexpr double PAY_TIMEOUT = 120;

// The fee rate proposed for new channels and fee updates: on regtest
// 45000; else the 2-block estimate (per 1000 bytes, none: 100000) divided
// by 4, never below 253.
std::int64_t feerate_per_kw_for(const SimpleConfig& config);

// A watchtower as the sync sees it: the local tower's store or a remote
// tower over JSON-RPC.
class WatchtowerClient {
 public:
  virtual ~WatchtowerClient() = default;
  // The highest commitment number the tower holds sweeps for (0: none);
  // registers the channel when new.
  virtual Awaitable<std::int64_t> get_ctn(std::string outpoint, std::string address) = 0;
  virtual Awaitable<void> add_sweep_tx(std::string outpoint, std::int64_t ctn, std::string prevout,
                                       std::string raw_tx) = 0;
};

// A remote tower's URL split for use: the URL without its user part (the
// only form that is logged), and the credentials of the user part.
struct WatchtowerUrl {
  std::string url;  // without credentials
  std::string host;
  std::string scheme;
  std::optional<std::pair<std::string, std::string>> credentials;  // (user, password)
  // The sync uses a tower only over HTTPS, or on a private address.
  bool usable() const;
};
// ValueError for what is no http(s) URL.
WatchtowerUrl parse_watchtower_url(const std::string& url);

class LNWallet : public LNWorker,
                 public LNPeerWorker,
                 public LightningWorkerBase,
                 public std::enable_shared_from_this<LNWallet> {
 public:
  using ChannelMap = std::map<Bytes, std::shared_ptr<Channel>>;
  using OpenResult = std::pair<std::shared_ptr<Channel>, PartialTransaction>;
  // Makes the client of a usable remote tower (tests replace it).
  using RemoteTowerFactory = std::function<std::shared_ptr<WatchtowerClient>(const WatchtowerUrl& url)>;

  // `xprv`: the wallet's Lightning extended private key
  // (`lightning_privkey2`).  Loads the channels of the wallet file.
  LNWallet(Abstract_Wallet& wallet, const std::string& xprv);
  ~LNWallet() override;

  std::string class_name() const override { return "LNWallet"; }
  std::string diagnostic_name() const override;
  Abstract_Wallet& wallet() const { return *wallet_; }

  // ---- Lifecycle
  // Starts on the network (a `Network`; other networks are refused).
  void start_network(WalletNetwork& network) override;
  void start_network(Network& network) override;
  // The base worker's start, then, on the network kept by start_network,
  // the chain watcher over every channel and the node's tasks (listening,
  // the first on-chain check, the reestablish loop, the watchtower syncs).
  void start_with(EventLoop& loop, SimpleConfig& config, std::shared_ptr<ChannelDB> channel_db) override;
  // Stops the peers, the tasks and the watcher.  Idempotent; not on the
  // loop.
  void stop() override;
  std::shared_ptr<LNWalletWatcher> lnwatcher() const;
  // ---- Submarine swaps: the wallet's swap manager, made with the node and
  // started in start_network.
  std::shared_ptr<SwapManager> swap_manager() const { return swap_manager_; }

  // ---- Channels
  ChannelMap channels() const;  // any thread
  std::shared_ptr<Channel> get_channel_by_id(ByteSpan channel_id) const;
  ChannelMap channels_for_peer(ByteSpan node_id) const override;
  // Node ids of the channels that are not closed.
  std::vector<Bytes> channel_peers() const;
  std::shared_ptr<AbstractChannel> channel_by_txo(const std::string& outpoint) const override;
  void channel_state_changed(AbstractChannel& chan) override;
  // LightningError "Tried to save channel with next_point == current_point,
  // this should not happen"; else writes the wallet file and fires
  // "channel".
  void save_channel(Channel& chan) override;
  // Enters a loaded channel in the table (and the watcher).
  void add_channel(std::shared_ptr<Channel> chan);
  void add_new_channel(std::shared_ptr<Channel> chan, const PartialTransaction* funding_tx) override;
  // Only a REDEEMED channel is removed (false otherwise, nothing changed).
  bool remove_channel(ByteSpan channel_id) override;
  void peer_closed(Peer& peer) override;
  void on_channel_update(AbstractChannel& chan) override;

  // ---- Opening
  // The unsigned funding transaction: `funding_sat` to the placeholder
  // address from `coins`, at `fee_sat` (none: the configured rate),
  // replace-by-fee off.  Any thread.
  PartialTransaction mktx_for_open_channel(const std::vector<std::shared_ptr<PartialTxInput>>& coins,
                                           std::int64_t funding_sat,
                                           std::optional<std::int64_t> fee_sat = std::nullopt);
  // Opens a channel to `connect_str` with `funding_tx` (any thread, not the
  // loop).  The time-out covers the negotiation up to funding_created: it
  // cancels a flow that has not sent it (OpenChannelTimedOut "open_channel
  // timed out"); once funding_created went out the flow runs on to the
  // broadcast (bounded by the peer's own time-outs) and its outcome is
  // returned.
  OpenResult open_channel(const std::string& connect_str, PartialTransaction funding_tx, std::int64_t funding_sat,
                          std::int64_t push_amt_sat, const std::optional<std::string>& password = std::nullopt,
                          double timeout = OPEN_CHANNEL_TIMEOUT);
  Awaitable<OpenResult> _open_channel_coroutine(std::string connect_str, PartialTransaction funding_tx,
                                                std::int64_t funding_sat, std::int64_t push_sat,
                                                std::optional<std::string> password);

  // ---- Closing
  Awaitable<std::string> close_channel(Bytes channel_id);
  // Sets FORCE_CLOSING, then broadcasts our latest commitment; a broadcast
  // error reaches the caller.  The txid.
  Awaitable<std::string> force_close_channel(Bytes channel_id);
  void try_force_closing(ByteSpan channel_id) override;
  void schedule_force_close(ByteSpan channel_id) override;
  // Connects to the peer with our node key and asks it to force-close the
  // channel of that funding outpoint.
  Awaitable<void> request_remote_force_close(std::string funding_txid, std::int64_t funding_index,
                                             std::string connect_str);

  // ---- Reconnecting
  // One pass of the reestablish loop.
  void reestablish_peers_and_channels_once();
  Awaitable<void> reestablish_peers_and_channels();
  virtual void reestablish_peer_for_given_channel(const Channel& chan);

  // ---- Fees
  std::int64_t current_feerate_per_kw() const override;

  // ---- Watchtowers
  Awaitable<void> sync_with_local_watchtower();
  Awaitable<void> sync_with_remote_watchtower();
  // One round of the remote sync: false when no tower was used (unset,
  // refused or unreachable URL).  Errors other than connection failures
  // propagate (the loop logs them and goes on).
  Awaitable<bool> sync_with_remote_watchtower_once();
  Awaitable<void> sync_channel_with_watchtower(std::shared_ptr<Channel> chan, WatchtowerClient& tower);
  void set_remote_tower_factory(RemoteTowerFactory factory) { remote_tower_factory_ = std::move(factory); }

  // ---- Backups
  std::shared_ptr<ChannelBackupStorage> create_channel_backup(ByteSpan channel_id) const;
  // Any thread.  With a wallet password: InvalidPassword unless given.
  std::string export_channel_backup(ByteSpan channel_id, const std::optional<std::string>& password = std::nullopt) const;

  // ---- Payment records: "lightning_payments" hash hex -> [amount_sat |
  // null, direction, status], "lightning_preimages" hash hex -> preimage.
  void add_payment(ByteSpan payment_hash, std::optional<std::int64_t> amount_sat, Direction direction, int status);
  void set_payment_status(ByteSpan payment_hash, int status);

  // ---- LightningWorkerBase
  bool has_channels() const override;
  std::vector<std::string> channel_funding_txids() const override;
  json get_onchain_history() const override;
  json get_lightning_history() const override;
  std::map<std::string, json> create_channel_backups() const override;
  // ==== Payments, invoices and balances (lnwallet_pay.cpp) ====
  // A new invoice signed with the node key: amount none for any amount,
  // expiry 0 for never.  Stores the preimage and an UNPAID record.
  std::pair<LnAddr, std::string> create_invoice(std::optional<std::int64_t> amount_sat, const std::string& message,
                                                std::int64_t expiry);
  // One single-hop hint per open channel that can receive the amount.
  std::vector<LnRouteHint> _calc_routing_hints_for_invoice(std::optional<std::int64_t> amount_sat) const;
  Awaitable<std::string> _add_request_coro(std::int64_t amount_sat, std::string message,
                                           std::int64_t expiry) override;
  // Any thread but the loop's: waits 5 s, else LightningError "add invoice
  // timed out".
  std::string add_request(std::int64_t amount_sat, const std::string& message, std::int64_t expiry);
  // The decoded invoice, checked for payment: network, expiry, amount and
  // final CLTV delta (InvoiceError).
  LnAddr _check_invoice(const std::string& invoice, std::optional<std::int64_t> amount_msat = std::nullopt) const;

  // Pays an invoice (any thread but the loop's): runs `_pay` on the loop
  // and waits at most `timeout` seconds; PaymentStillInFlight when it has
  // not ended by then (the payment goes on).
  std::pair<bool, std::vector<PaymentAttemptLog>> pay(const std::string& invoice,
                                                      std::optional<std::int64_t> amount_msat = std::nullopt,
                                                      int attempts = 1, double timeout = PAY_TIMEOUT);
  // The payment loop: at most `attempts` routes, one HTLC at a time.
  Awaitable<std::pair<bool, std::vector<PaymentAttemptLog>>> _pay(std::string invoice,
                                                                  std::optional<std::int64_t> amount_msat = std::nullopt,
                                                                  int attempts = 1);
  // A route to the invoice's payee, through its route hints when one
  // leads there.  NoPathFound, LNPathInconsistent.
  std::vector<RouteEdge> _create_route_from_invoice(const LnAddr& invoice) const;
  // Learns from a routing failure reported by hop `sender_idx` of the
  // route; true: blacklist the channel after that hop.  Never raises.
  bool handle_error_code_from_failed_htlc(const OnionRoutingFailureMessage& failure, std::size_t sender_idx,
                                          const std::vector<RouteEdge>& route, Peer& peer);

  // Statuses.  get_payment_status(hex): the stored status, PR_UNPAID when
  // unknown.  get_invoice_status: PR_ROUTING while a route is sought, an
  // UNPAID payment with logged attempts reads PR_FAILED.
  int get_payment_status(const std::string& payment_hash) const override;
  int get_invoice_status(const LNInvoice& invoice) const override;
  void set_invoice_status(const std::string& key, int status);
  bool can_pay_invoice(const LNInvoice& invoice) const override;
  bool can_receive_invoice(const LNInvoice& invoice) const override;
  void delete_payment(const std::string& payment_hash) override;
  void save_payment_info(const PaymentInfo& info);
  // The attempt logs of the latest payment of a hash (hex).
  std::vector<PaymentAttemptLog> payment_logs(const std::string& key) const;
  void set_payment_logs(const std::string& key, std::vector<PaymentAttemptLog> logs);
  // A payment left INFLIGHT by an earlier run whose HTLC is in no channel
  // any more is settled from what the channels know: PAID when an HTLC of
  // it settled (we hold the preimage), else UNPAID.  One still pending in
  // a channel stays INFLIGHT until its outcome.  Run at construction.
  void resolve_stale_inflight_payments();

  // Amounts (sat): settled local balance of the channels not closed, and
  // the most one active channel can send or receive.
  Decimal get_balance() const;
  std::int64_t balance_msat() const override;
  Decimal num_sats_can_send() const;
  Decimal num_sats_can_receive() const;

  // The payments and channel transactions together, by time (undated
  // last), each with its running "balance_msat".
  json get_history() const;

  // ---- LNWorker
  void on_peer_successfully_established(Peer& peer) override;
  LNPeerWorker* peer_worker() override { return this; }

  // ---- LNChannelWorker
  const SimpleConfig& config() const override;
  Bytes node_pubkey() const override;
  Bytes sign_with_node_key(ByteSpan msg_hash) const override;
  std::optional<Bytes> get_preimage(ByteSpan payment_hash) const override;
  void save_preimage(ByteSpan payment_hash, ByteSpan preimage) override;
  std::optional<int> get_payment_status(ByteSpan payment_hash) const override;
  void payment_sent(Channel& chan, ByteSpan payment_hash) override;
  void payment_received(Channel& chan, ByteSpan payment_hash) override;
  void payment_failed(Channel& chan, ByteSpan payment_hash, const std::optional<Bytes>& error_bytes,
                      const std::shared_ptr<const OnionRoutingFailureMessage>& failure_message) override;
  void save_db() override;
  std::shared_ptr<Transaction> get_watched_transaction(const std::string& txid) const override;
  std::optional<std::string> wallet_spender_of(const std::string& outpoint) const override;
  TxMinedInfo wallet_tx_height(const std::string& txid) const override;
  bool is_wallet_address(const std::string& address) const override;
  void set_wallet_label(const std::string& txid, const std::string& label) override;
  bool add_future_tx(const Transaction& tx, int num_blocks) override;
  void remove_wallet_tx(const std::string& txid) override;
  void wallet_updated() override;

  // ---- LNPeerWorker
  std::string sweep_address() const override { return sweep_address_; }
  Bytes new_static_remotekey() override;
  void sign_funding_transaction(PartialTransaction& tx, const std::optional<std::string>& password) override;
  bool is_change_address(const std::string& address) const override;
  void set_address_reserved(const std::string& address, bool reserved) override;
  std::shared_ptr<Channel> get_channel_by_short_id(const ShortChannelID& scid) const override;
  Awaitable<void> add_and_broadcast(Transaction tx) override;
  std::optional<PaymentInfo> get_payment_info(ByteSpan payment_hash) const override;
  Event& enable_htlc_settle() override { return *htlc_settle_; }
  std::int64_t local_height() const override;
  bool is_tip_stale() const override;
  void notify_channel(Channel& chan) override;

  // The node rater (suggests partners for new channels), made at start
  // when the network has a gossip store; null before or without one.
  std::shared_ptr<LNRater> lnrater() const;

 private:
  struct OpenProgress;
  Awaitable<OpenResult> open_channel_flow(std::string connect_str, PartialTransaction funding_tx,
                                          std::int64_t funding_sat, std::int64_t push_sat,
                                          std::optional<std::string> password, std::shared_ptr<OpenProgress> progress);
  std::shared_ptr<Channel> find_channel(ByteSpan channel_id) const;
  // A "lightning_payments" record read (without its hash, the key); none
  // when it is not one.
  static std::optional<PaymentInfo> read_payment_info(const StoredValue& record);
  std::shared_ptr<AddressSynchronizer> wallet_ptr() const;
  void fire_channel(const std::shared_ptr<Channel>& chan);
  void watch_channel(const Channel& chan);
  Awaitable<void> broadcast_logged(Transaction tx, std::string what);
  void maybe_rebroadcast_funding(const Channel& chan);
  Awaitable<void> initial_watcher_check();

  Abstract_Wallet* wallet_;
  std::string sweep_address_;
  ChannelMap channels_;  // under lock()
  std::shared_ptr<LNWalletWatcher> watcher_;  // under lock()
  std::unique_ptr<Event> htlc_settle_;
  RemoteTowerFactory remote_tower_factory_;
  bool stopped_here_ = false;
  void stop_watcher();
  // Saves that no message depends on (payment records, preimages): written
  // with the next save, or by one on the event loop shortly after; the
  // wallet writes everything pending when it closes.
  void save_db_soon();
  static constexpr std::chrono::milliseconds kDeferredSaveDelay{50};
  struct DeferredSave {
    std::atomic<bool> pending{false};
    std::atomic<bool> stopped{false};
  };
  std::shared_ptr<DeferredSave> deferred_save_ = std::make_shared<DeferredSave>();
  // Payments (event loop): hash hex -> attempt logs; hashes being routed.
  std::map<std::string, std::vector<PaymentAttemptLog>> logs_;
  std::set<std::string> routing_;
  // Payments waiting for the outcome of their HTLC: hash hex -> result.
  struct PendingPayment;
  std::map<std::string, std::shared_ptr<PendingPayment>> pending_payments_;
  Awaitable<PaymentAttemptLog> _pay_to_route(std::vector<RouteEdge> route, const LnAddr& invoice, bool& htlc_added);
  // The rater and what it reads through (the host outlives the rater).
  void make_rater(Network& network);
  std::shared_ptr<LNRaterHost> rater_host_;  // under lock()
  std::shared_ptr<LNRater> lnrater_;         // under lock()
  // ---- Submarine swaps
  std::shared_ptr<SwapManager> swap_manager_;
};

// ---------------------------------------------------------------------------

class LNBackups : public Logger, public LNChannelWorker, public ChannelBackupsBase {
 public:
  using BackupMap = std::map<Bytes, std::shared_ptr<ChannelBackup>>;

  // Loads the backups of the wallet file's "channel_backups".
  explicit LNBackups(Abstract_Wallet& wallet);
  ~LNBackups() override;

  std::string diagnostic_name() const override;
  const LnFeatures& features() const { return features_; }
  BackupMap channel_backups() const;  // any thread
  std::shared_ptr<LNWalletWatcher> lnwatcher() const;

  void start_network(WalletNetwork& network) override;
  void stop() override;

  // ValueError "not a channel backup"; InvalidPassword for another
  // wallet's backup; "Channel already in wallet".
  void import_channel_backup(const std::string& text);
  // "Channel not found".
  void remove_channel_backup(ByteSpan channel_id);
  // Connects to the backup's peer with the backup's node key and asks it
  // to force-close; ends when the connection ends, or when the worker stops
  // (the connection is one of its peers).
  Awaitable<void> request_force_close(Bytes channel_id);

  // ---- LNChannelWorker
  const SimpleConfig& config() const override;
  Bytes node_pubkey() const override;
  Bytes sign_with_node_key(ByteSpan msg_hash) const override;
  std::optional<Bytes> get_preimage(ByteSpan) const override { return std::nullopt; }
  void save_preimage(ByteSpan, ByteSpan) override {}
  std::optional<int> get_payment_status(ByteSpan) const override { return std::nullopt; }
  void payment_sent(Channel&, ByteSpan) override {}
  void payment_received(Channel&, ByteSpan) override {}
  void payment_failed(Channel&, ByteSpan, const std::optional<Bytes>&,
                      const std::shared_ptr<const OnionRoutingFailureMessage>&) override {}
  void channel_state_changed(AbstractChannel& chan) override;
  bool remove_channel(ByteSpan) override { return false; }
  std::shared_ptr<AbstractChannel> channel_by_txo(const std::string& outpoint) const override;
  void on_channel_update(AbstractChannel& chan) override;
  void save_db() override;
  void schedule_force_close(ByteSpan) override {}
  std::shared_ptr<Transaction> get_watched_transaction(const std::string& txid) const override;
  std::optional<std::string> wallet_spender_of(const std::string& outpoint) const override;
  TxMinedInfo wallet_tx_height(const std::string& txid) const override;
  bool is_wallet_address(const std::string& address) const override;
  void set_wallet_label(const std::string& txid, const std::string& label) override;
  bool add_future_tx(const Transaction& tx, int num_blocks) override;
  void remove_wallet_tx(const std::string& txid) override;
  void wallet_updated() override;
  // What the peer of a backup asks: nothing.
  void peer_closed(Peer&) {}
  void on_peer_successfully_established(Peer&) {}
  std::map<Bytes, std::shared_ptr<Channel>> channels_for_peer(ByteSpan) const { return {}; }

 private:
  class PeerHost;
  std::shared_ptr<ChannelBackup> make_backup(std::shared_ptr<ChannelBackupStorage> cb);
  void fire_channel(AbstractChannel& chan);
  std::shared_ptr<AddressSynchronizer> wallet_ptr() const;

  Abstract_Wallet* wallet_;
  LnFeatures features_;
  mutable std::recursive_mutex lock_;
  BackupMap backups_;                        // under lock_
  std::shared_ptr<LNWalletWatcher> watcher_;  // under lock_
  Network* network_ = nullptr;
  std::unique_ptr<PeerHost> peer_host_;
};

// Installs LNWallet and LNBackups as every wallet's Lightning and backup
// workers (wallet/wallet_services.h).
void register_wallet_lightning_factories();

}  // namespace vantorel::ln
