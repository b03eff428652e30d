// One live connection to another Lightning node: the `init` exchange and
// feature negotiation, keep-alive pings, decoding and dispatch of incoming
// messages (to a handler, or to the ordered queue of a channel that a
// protocol flow reads), storing of outgoing channel updates for replay,
// gossip receipt in batches into the gossip store, and the gossip queries of
// the gossip worker.
//
// Rules:
//  - A peer lives on the event loop only.  Its `main_loop` is its whole
//    life: it runs the message loop, the HTLC switch, the gossip query task
//    and the gossip processing task in one task group, and when any of them
//    fails the group ends and `close_and_cleanup` runs.  A peer is never
//    reused once its connection has ended.
//  - A protocol violation raises inside a handler and ends the connection;
//    nothing is sent to the remote when we drop it.  The channel flows
//    answer a refusal or a failure of a channel being opened with an
//    `error` for that channel (send_error) and keep the connection.
//  - Unknown message types: an odd one is ignored, an even one ends the
//    connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/asyncio_fwd.h"
#include "core/crypto.h"
#include "core/exceptions.h"
#include "core/json.h"
#include "core/logging.h"
#include "lightning/lnfeatures.h"
#include "lightning/lntransport.h"  // LNTransportBase, LN_P2P_NETWORK_TIMEOUT
#include "lightning/lnutil.h"

namespace vantorel {
class Network;
class PartialTransaction;
}

namespace vantorel::ln {

class LNWorker;
class LNGossip;
class Channel;
class ChannelDB;
struct RouteEdge;
class OnionPacket;
struct ProcessedOnionPacket;
class OnionRoutingFailureMessage;

// Messages that go to a channel's ordered queue instead of a handler.
inline constexpr std::string_view LN_ORDERED_MESSAGES[] = {
    "accept_channel", "funding_signed", "funding_created", "channel_reestablish", "closing_signed"};

// Sizes of the gossip batches handed to the store, and the number of
// orphaned channel updates kept.
inline constexpr std::size_t LN_GOSSIP_CHAN_ANN_CHUNK = 300;
inline constexpr std::size_t LN_GOSSIP_NODE_ANN_CHUNK = 100;
inline constexpr std::size_t LN_GOSSIP_CHAN_UPD_CHUNK = 1000;
inline constexpr std::size_t LN_MAX_ORPHAN_CHANNEL_UPDATES = 25;
// A pong of this many bytes or more is never asked for: no pong is sent.
inline constexpr std::uint32_t LN_MAX_PONG_BYTES = 65532;
// The largest short-channel-id list accepted after decompression.
inline constexpr std::size_t LN_MAX_DECODED_SHORT_IDS_SIZE = 1024 * 1024;
// What a remote may leave unread with us.  Channels with unread flow
// messages, and unread messages per channel: more ends the connection.
inline constexpr std::size_t kMaxBusyOrderedQueues = 64;
inline constexpr std::size_t kMaxOrderedQueueItems = 100;
// Gossip waiting for the next batch, in messages and in raw bytes: more
// is dropped until that batch.
inline constexpr std::size_t kMaxQueuedGossipMessages = 20000;
inline constexpr std::size_t kMaxQueuedGossipBytes = 16 * 1024 * 1024;

// The waits of a peer, in seconds.  Tests shorten them.
struct PeerTimings {
  double network_timeout = 20;        // initialize, wait_for_message, the gossip queries
  double ping_interval = 120;         // a ping when this long passed since the last one
  double gossip_interval = 5;         // process_gossip's pause between batches
  // The message loop's pause after each message.  0: it only lets the
  // loop's other work run before the next message of this peer is handled,
  // so that one busy connection cannot hold up the others.
  double message_yield = 0;
  // The HTLC switch's step: its upper bound, and the period of the work no
  // message announces (expiries, forwards whose outgoing channel closed,
  // pings).  Work that arrives wakes the switch at once.
  double htlc_switch_interval = 0.1;
  double query_idle = 1;              // query_gossip's pause when nothing is to be queried
};

// One reply to query_channel_range.
struct ChannelRangeReply {
  std::uint32_t first_blocknum = 0;
  std::uint32_t number_of_blocks = 0;
  bool complete = false;
  std::vector<ShortChannelID> ids;
};

// An encoded id list refused: "decode_short_ids: unexpected first byte:
// <n>", "... empty encoding", "... length is not a multiple of 8",
// "... decompressed list too large" (over LN_MAX_DECODED_SHORT_IDS_SIZE),
// "... truncated zlib data", "... bad zlib data".
VANTOREL_DEFINE_ERROR(DecodeShortIdsError, ValueError)

// The remote's error message, seen by a flow waiting for its next message
// (see wait_for_message).
VANTOREL_DEFINE_ERROR(RemotePeerError, LightningError)

// The merge step of the channel-range replies: sorts `intervals` and merges
// from the front while the first two overlap or touch.  ValueError "insane
// reply_channel_range intervals (a, b, c, d)" for a pair out of order.
void merge_channel_range_intervals(std::vector<std::pair<std::int64_t, std::int64_t>>& intervals);

class Peer : public Logger, public std::enable_shared_from_this<Peer> {
 public:
  // (channel or null, payload).  A handler without a channel gets null.
  using Handler = std::function<void(Peer&, std::shared_ptr<Channel>, json)>;
  using AsyncHandler = std::function<Awaitable<void>(Peer&, std::shared_ptr<Channel>, json)>;
  // An ordered-queue item: (message name, payload); no name for an error.
  using QueueItem = std::pair<std::optional<std::string>, json>;

  Peer(LNWorker& lnworker, Bytes pubkey, std::shared_ptr<LNTransportBase> transport);
  ~Peer() override;
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // "<worker class name>, <transport name>".
  std::string diagnostic_name() const override;

  // The peer's whole life; ends with close_and_cleanup().  Never raises
  // (cancellation passes through, after the clean-up).
  Awaitable<void> main_loop();

  const Bytes& pubkey() const;
  const std::shared_ptr<LNTransportBase>& transport() const;
  LNWorker& lnworker() const;
  bool is_initialized() const;
  // Returns once init went both ways; raises the negotiation error or the
  // error that closed the connection first.
  Awaitable<void> wait_initialized();
  // Our features (after init: the negotiated set) and theirs.
  LnFeatures features() const;
  LnFeatures their_features() const;
  bool is_static_remotekey() const;
  // Closes the transport (errors ignored) and calls lnworker.peer_closed
  // once.
  void close_and_cleanup();
  // Whether close_and_cleanup has run (the connection has ended).
  bool is_closed() const;

  // Encodes and sends one message.  LightningError "tried to send message
  // before we are initialized"; for update_* and commitment_signed,
  // LightningError "channel <id hex> not found for peer <node id hex>".
  void send_message(std::string_view name, const json& fields = json::object());
  // Tells the remote that the channel `channel_id` (a temporary id while
  // the channel has no other) failed, with `reason` as the text.  Never
  // raises: on a connection that has ended, or before init, nothing is
  // sent.
  void send_error(ByteSpan channel_id, std::string_view reason) noexcept;

  // The transport handshake (outgoing transports only), then our init.
  Awaitable<void> initialize();
  // Decodes one message and dispatches it.
  void process_message(ByteSpan raw);
  // The next message of a channel's ordered queue, within the network
  // time-out (TimeoutError).  RemotePeerError "Remote peer reported error
  // [DO NOT TRUST THIS MESSAGE]: <data>"; LightningError "Received
  // unexpected '<name>'".
  Awaitable<json> wait_for_message(std::string expected_name, Bytes channel_id);
  void ping_if_required();
  void maybe_save_remote_update(const json& payload);

  // The worker's channels of this peer.
  std::map<Bytes, std::shared_ptr<Channel>> channels() const;
  std::shared_ptr<Channel> get_channel_by_id(ByteSpan channel_id) const;

  // Gossip queries.
  void query_channel_range(std::uint32_t first_block, std::uint32_t num_blocks);
  void query_short_channel_ids(std::vector<ShortChannelID> ids, bool compressed = true);
  // (ids, complete).  When the local height lies below the first Lightning
  // block nothing is sent and (no ids, false) comes back at once.
  Awaitable<std::pair<std::set<ShortChannelID>, bool>> get_channel_range();
  // Sends the query and waits for its end within the network time-out; a
  // time-out raises GracefulDisconnect.
  Awaitable<void> get_short_channel_ids(std::vector<ShortChannelID> ids);
  static std::vector<ShortChannelID> decode_short_ids(ByteSpan encoded);

  // Handlers.
  void on_init(const json& payload);
  void on_error(const json& payload);
  void on_ping(const json& payload);
  void on_pong(const json& payload);
  void queue_gossip(const char* name, const json& payload);
  void on_node_announcement(const json& payload);
  void on_channel_announcement(const json& payload);
  void on_channel_update(const json& payload);
  void on_announcement_signatures(const std::shared_ptr<Channel>& chan, const json& payload);
  void on_reply_channel_range(const json& payload);
  void on_reply_short_channel_ids_end(const json& payload);

  // The four tasks of main_loop.
  Awaitable<void> message_loop();
  Awaitable<void> htlc_switch();
  Awaitable<void> query_gossip();
  Awaitable<void> process_gossip();
  // One batch of process_gossip: the signature checks and the store.
  void process_gossip_batch(std::vector<std::pair<std::string, json>> items);

  // Entries of the handler table (the channel flows add theirs).
  void set_handler(std::string name, Handler handler);
  void set_async_handler(std::string name, AsyncHandler handler);

  // The orphaned channel updates, oldest first.
  const std::deque<std::pair<ShortChannelID, json>>& orphan_channel_updates() const;
  std::map<Bytes, Bytes>& temp_id_to_id();
  // Items waiting in a channel's ordered queue.
  std::size_t ordered_queue_size(ByteSpan channel_id) const;
  // Items waiting in the gossip queue.
  std::size_t gossip_queue_size() const;

  void set_timings(const PeerTimings& timings);
  const PeerTimings& timings() const;
  // Seconds, for the ping interval; the worker's clock by default.
  std::function<double()> clock;
  // The local chain height for get_channel_range; the network's by default.
  std::function<std::int64_t()> local_height;
  // Test hook: called with (name, true) right after a message went to the
  // transport, and with (name, false) right after an incoming message was
  // handled (queued, for the ordered ones).  Unset by default.
  std::function<void(std::string_view name, bool sent)> message_hook;

  struct State;

  // ==== Channel establishment and reestablishment (lnpeer_open.cpp) ====
  // Every flow needs a worker that owns channels (LNWorker::peer_worker());
  // on another worker it raises LightningError.

  // Opens a channel as funder.  `funding_tx` pays `funding_sat` to the
  // placeholder address (ln_dummy_address); the flow replaces that output
  // by the 2-of-2 funding output and has the worker sign.  The outputs of
  // `funding_tx` to the wallet's change addresses stay reserved while the
  // flow runs.  Returns the channel (handed to the worker, OPENING) and
  // the signed funding transaction; broadcasting is the caller's.  Every
  // refusal raises with its text (nothing is kept).
  Awaitable<std::pair<std::shared_ptr<Channel>, std::shared_ptr<PartialTransaction>>> channel_establishment_flow(
      std::optional<std::string> password, PartialTransaction funding_tx, std::int64_t funding_sat,
      std::int64_t push_msat, Bytes temp_channel_id);
  // Accepts a channel as fundee (the open_channel handler runs it as its
  // own task, logging a refusal).  Raises with the refusal's text.
  Awaitable<void> on_open_channel(json payload);
  void send_funding_locked(const std::shared_ptr<Channel>& chan);
  void on_funding_locked(const std::shared_ptr<Channel>& chan, const json& payload);
  void mark_open(const std::shared_ptr<Channel>& chan);
  // The reestablish flow of one channel after a reconnection.  Waits for
  // the remote's channel_reestablish as long as the connection lasts
  // (LightningPeerConnectionClosed once it has ended).  RemoteMisbehaving
  // "channel_reestablish: data loss protect fields invalid".
  Awaitable<void> reestablish_channel(std::shared_ptr<Channel> chan);
  // Asks the remote to force-close a channel we hold no state for.
  Awaitable<void> trigger_force_close(Bytes channel_id);
  // A new channel record (not bound to the wallet file) with every key of
  // the channel table.
  std::shared_ptr<StoredDict> create_channel_storage(ByteSpan channel_id, std::shared_ptr<Outpoint> outpoint,
                                                     std::shared_ptr<LocalConfig> local_config,
                                                     std::shared_ptr<RemoteConfig> remote_config,
                                                     std::shared_ptr<ChannelConstraints> constraints);
  // Our parameters of a new channel, validated.
  std::shared_ptr<LocalConfig> make_local_config(std::int64_t funding_sat, std::int64_t push_msat, HTLCOwner initiator);
  // Whether we sent funding_created (as funder) / funding_signed (as
  // fundee) for a channel on this connection.
  bool sent_funding_created(ByteSpan channel_id) const;
  bool sent_funding_signed(ByteSpan channel_id) const;

  // ==== end of channel establishment ====

  // Starts a task in the peer's task group (LightningError before
  // main_loop runs).
  void spawn(Awaitable<void> task) { start_task(std::move(task)); }

  // ==== HTLC updates, forwarding and cooperative close (lnpeer_htlc.cpp) ====
  // Every flow here needs a worker that owns channels (LNWorker::peer_worker);
  // on another worker it raises LightningError.

  // Sends the first HTLC of a payment over `chan` and signs.  ValueError for
  // a non-positive amount or an empty route; PaymentFailure "Channel cannot
  // send update_add_htlc", "htlc expiry too far into future. (in <n>
  // blocks)" and the channel's limits.
  UpdateAddHtlc pay(const std::vector<RouteEdge>& route, Channel& chan, std::int64_t amount_msat,
                    ByteSpan payment_hash, std::int64_t min_final_cltv_expiry,
                    const std::optional<Bytes>& payment_secret = std::nullopt);

  // Signs and sends the remote's next commitment when it has changes and no
  // revocation of theirs is outstanding.  True when one was sent.
  bool maybe_send_commitment(Channel& chan);
  // Revokes our current commitment, saves the channel, sends revoke_and_ack,
  // then maybe_send_commitment.
  void send_revoke_and_ack(Channel& chan);
  // Keeps the fee rate of a channel we funded in line with the worker's
  // current rate (a warning only when the remote funded it).
  void maybe_update_fee(Channel& chan);

  // Removals of received HTLCs.  std::logic_error "cannot send updates:
  // <scid>" when the channel cannot send updates; fail_malformed_htlc also
  // "unexpected reason when sending 'update_fail_malformed_htlc': ..." for a
  // reason without the BADONION bit or whose data is not an onion hash.
  void fulfill_htlc(Channel& chan, std::int64_t htlc_id, ByteSpan preimage);
  void fail_htlc(Channel& chan, std::int64_t htlc_id, ByteSpan error_bytes);
  void fail_malformed_htlc(Channel& chan, std::int64_t htlc_id, const OnionRoutingFailureMessage& reason);

  // The switch's decisions on one received HTLC.  A failure is the
  // unencrypted message; neither part set means "no decision yet".
  struct HtlcFulfillDecision {
    std::optional<Bytes> preimage;
    std::shared_ptr<const OnionRoutingFailureMessage> failure;
  };
  struct HtlcForwardDecision {
    std::optional<ShortChannelID> next_chan_scid;
    std::optional<std::int64_t> next_htlc_id;
    std::shared_ptr<const OnionRoutingFailureMessage> failure;
  };
  HtlcFulfillDecision maybe_fulfill_htlc(Channel& chan, const UpdateAddHtlc& htlc, const OnionPacket& onion_packet,
                                         const ProcessedOnionPacket& processed_onion);
  // Once the outgoing HTLC is in the outgoing channel's log the HTLC counts
  // as forwarded, whatever happens to the message that carries it (it is
  // stored for replay): only refusals before that fail the incoming HTLC.
  HtlcForwardDecision maybe_forward_htlc(Channel& chan, const UpdateAddHtlc& htlc, const OnionPacket& onion_packet,
                                         const ProcessedOnionPacket& processed_onion);
  // One pass of the switch over one channel's received HTLCs (what
  // htlc_switch does every step for each channel that can send updates).
  Awaitable<void> process_unfulfilled_htlcs(std::shared_ptr<Channel> chan);
  // Wakes the switch for one channel of this peer: its next pass over that
  // channel (signing what waits, then deciding the received HTLCs) runs as
  // soon as the loop gets to it instead of at the next step.  Wakes that
  // arrive before that pass make one pass; a pass with nothing to do sends
  // nothing.
  void wake_htlc_switch(ByteSpan channel_id);
  // Wakes the switch of every peer whose channel forwarded an HTLC into
  // `outgoing` that has an outcome there now (the remote's preimage, or a
  // failure that became final): it goes back upstream at once.
  static void wake_upstream_of(LNWorker& worker, const Channel& outgoing);

  // Handlers.
  void on_update_add_htlc(Channel& chan, const json& payload);
  void on_update_fulfill_htlc(Channel& chan, const json& payload);
  void on_update_fail_htlc(Channel& chan, const json& payload);
  void on_update_fail_malformed_htlc(Channel& chan, const json& payload);
  void on_commitment_signed(Channel& chan, const json& payload);
  void on_revoke_and_ack(Channel& chan, const json& payload);
  void on_update_fee(Channel& chan, const json& payload);
  Awaitable<void> on_shutdown(std::shared_ptr<Channel> chan, json payload);

  // ---- Cooperative close
  // State >= OPENING.
  bool can_send_shutdown(const Channel& chan) const;
  // Stops updates, waits until the remote's next commitment has no pending
  // changes (at most the network time-out, and not past the connection's
  // end), sends shutdown and sets SHUTDOWN.  LightningError "cannot send
  // shutdown"; TimeoutError; LightningPeerConnectionClosed.
  Awaitable<void> send_shutdown(std::shared_ptr<Channel> chan);
  // Our cooperative close: shutdown both ways (the remote's within the
  // network time-out), the fee negotiation, the broadcast.  Returns the
  // closing txid.
  Awaitable<std::string> close_channel(Bytes chan_id);
  // The closing_signed negotiation after shutdown went both ways; returns
  // the closing txid.
  Awaitable<std::string> _shutdown(std::shared_ptr<Channel> chan, json shutdown_payload, bool is_local);

  // One step of the closing fee negotiation, on receiving the remote's fee.
  // `our_fee` is our current proposal, `last_sent` the fee of our last
  // closing_signed (none yet).  A fee below `min_fee` (the relay minimum of
  // the closing transaction) is never accepted nor proposed.  LightningError
  // "the proposed fee exceeds the base fee of the latest commitment
  // transaction (<is_local>, <their fee>, <max fee>)".
  struct ClosingFeeStep {
    bool done = false;
    std::int64_t fee = 0;  // done: the agreed fee; else our next proposal
    bool echo = false;     // done: send closing_signed with the agreed fee
  };
  static ClosingFeeStep closing_fee_step(std::optional<std::int64_t> last_sent, std::int64_t our_fee,
                                         std::int64_t their_fee, std::int64_t min_fee, std::int64_t max_fee,
                                         bool is_local);

  // ==== end of HTLC updates ====

 private:
  // Per-flow state of the two channel-flow modules; each is made and used
  // only by its module.
  struct OpenState;
  struct HtlcState;
  void init_open_flows();  // lnpeer_open.cpp: its handlers and state
  void init_htlc_flows();  // lnpeer_htlc.cpp: its handlers and state
  std::shared_ptr<OpenState> open_st_;
  std::shared_ptr<HtlcState> htlc_st_;

  void add_orphan_update(const ShortChannelID& scid, json payload);
  void set_initialized_if_done();
  void fail_initialized(std::exception_ptr error);
  void start_task(Awaitable<void> task);

  LNWorker& lnworker_;
  Bytes pubkey_;
  std::shared_ptr<LNTransportBase> transport_;
  std::unique_ptr<State> st_;
};

}  // namespace vantorel::ln
