/*
 * Drives one peer connection from the init exchange to teardown. main_loop starts four tasks in
 * one group: message_loop reads and dispatches, query_gossip asks for channel ids, process_gossip
 * stores announcements in batches, and htlc_switch runs beside them. An incoming message takes one
 * of two paths: ordered messages wait in a queue per channel id until a flow takes them with
 * wait_for_message, the others go to the handler registered under their name. The tasks meet in
 * Peer::State, whose queues and events carry data from the reader to the waiting coroutines.
 * Except for init itself, nothing can be sent until both init messages have passed. The first task
 * failure ends the connection, after which the transport is closed and the worker is told once.
 */
#include "lightning/lnpeer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <variant>

#include <fmt/format.h>
#include <zlib.h>

#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include "core/asyncio.h"
#include "core/bytes.h"
#include "core/constants.h"
#include "core/literal.h"
#include "core/socks.h"
#include "core/threads.h"
#include "lightning/channel_db.h"
#include "lightning/gossip_graph.h"
#include "lightning/lnchannel.h"
#include "lightning/lnhtlc.h"
#include "lightning/lnmsg.h"
#include "lightning/lnworker.h"
#include "network/interface_base.h"
#include "network/network.h"

namespace vantorel::ln {

namespace {

using Seconds = std::chrono::duration<double>;

// Missing, non-binary and zero-length fields all come back as an empty value, so a caller that
// must tell them apart has to look at the payload itself. Untrusted payloads can therefore be read
// without a throw for a wrong shape.
Bytes field_bytes(const json& payload, std::string_view name) {
  if (!payload.is_object()) return {};
  const auto it = payload.find(name);
  if (it == payload.end()) return {};
  if (it->is_binary()) return Bytes(it->get_binary().begin(), it->get_binary().end());
  return {};
}

// Only numbers that the JSON library stores as unsigned count. A value assigned from a plain int,
// such as 5, is stored as signed and reads back as 0 here, just like a missing field.
std::uint64_t field_uint(const json& payload, std::string_view name) {
  if (!payload.is_object()) return 0;
  const auto it = payload.find(name);
  if (it == payload.end() || !it->is_number_unsigned()) return 0;
  return it->get<std::uint64_t>();
}

// Changes ASCII letters only, so the result does not depend on the process locale.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The text of untrusted bytes for a log line: printable ASCII only, so that
// the remote cannot write escape sequences or fake lines into our log.
std::string printable_ascii(ByteSpan data) {
  std::string out;
  out.reserve(data.size());
  for (std::uint8_t b : data)
    if (b >= 0x20 && b < 0x7f) out.push_back(static_cast<char>(b));
  return out;
}

bool is_ordered_message(std::string_view name) {
  return std::find(std::begin(LN_ORDERED_MESSAGES), std::end(LN_ORDERED_MESSAGES), name) !=
         std::end(LN_ORDERED_MESSAGES);
}

// Rethrowing is the only way to look inside an exception_ptr. A time-out with an empty message
// gets the words "timed out", so that a disconnect reason built from this text never ends in
// nothing.
std::string error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const TimeoutError& e) {
    return std::string(e.what()).empty() ? std::string("timed out") : std::string(e.what());
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// Monotonic, so a change of the system's wall clock cannot trigger or hold back a ping. The epoch
// is arbitrary: only differences between two readings mean anything.
double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Inflates a zlib stream, refusing output beyond `limit` bytes.
Bytes inflate_limited(ByteSpan data, std::size_t limit) {
  z_stream zs;
  std::memset(&zs, 0, sizeof(zs));
  if (inflateInit(&zs) != Z_OK) throw DecodeShortIdsError("decode_short_ids: zlib init failed");
  Bytes out;
  std::uint8_t chunk[16384];
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  // Output goes through a fixed chunk and is counted before it is appended, so a tiny input that
  // expands enormously costs at most the limit plus one 16384-byte chunk. Every exit after a
  // successful inflateInit must call inflateEnd, or zlib's internal state leaks.
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = chunk;
    zs.avail_out = sizeof(chunk);
    rc = inflate(&zs, Z_NO_FLUSH);
    // zlib reports Z_BUF_ERROR when it can make no progress. With no input left, that means the
    // stream stopped before its end marker; with input left, the check below reports it as bad
    // data.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      inflateEnd(&zs);
      throw DecodeShortIdsError("decode_short_ids: truncated zlib data");
    }
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      throw DecodeShortIdsError("decode_short_ids: bad zlib data");
    }
    const std::size_t produced = sizeof(chunk) - zs.avail_out;
    if (out.size() + produced > limit) {
      inflateEnd(&zs);
      throw DecodeShortIdsError("decode_short_ids: decompressed list too large");
    }
    out.insert(out.end(), chunk, chunk + produced);
    // Also catches a stream that stops early while inflate still returns Z_OK: nothing produced
    // and nothing left to read would otherwise keep the loop waiting for an end marker that cannot
    // come.
    if (rc == Z_OK && produced == 0 && zs.avail_in == 0) {
      inflateEnd(&zs);
      throw DecodeShortIdsError("decode_short_ids: truncated zlib data");
    }
  }
  inflateEnd(&zs);
  return out;
}

Bytes deflate_bytes(ByteSpan data) {
  // compressBound gives the worst case, which can exceed the input's size. compress then
  // overwrites size with the real length, and the buffer is cut down to it.
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  Bytes out(size);
  if (compress(out.data(), &size, data.data(), static_cast<uLong>(data.size())) != Z_OK)
    throw std::runtime_error("zlib compress failed");
  out.resize(size);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------

void merge_channel_range_intervals(std::vector<std::pair<std::int64_t, std::int64_t>>& intervals) {
  // Sorting puts the lowest start first, so only the first two entries ever need comparing. Ends
  // are exclusive and touching intervals join: (500, 550) and (550, 601) become (500, 601), while
  // (500, 550) and (560, 601) stay apart because 550 < 560. The loop stops at the first gap, so
  // later entries may remain unmerged until a reply fills it.
  std::sort(intervals.begin(), intervals.end());
  while (intervals.size() >= 2) {
    const auto [a, b] = intervals[0];
    const auto [c, d] = intervals[1];
    // After the sort a <= c holds already, so what this catches in practice is an interval whose
    // end lies before its start. The error leaves the function with the list partly merged.
    if (!(a <= c && a <= b && c <= d))
      throw ValueError(fmt::format("insane reply_channel_range intervals ({}, {}, {}, {})", a, b, c, d));
    if (b < c) break;
    // An interval inside the first one must not shorten it.
    intervals[0] = {a, std::max(b, d)};
    intervals.erase(intervals.begin() + 1);
  }
}

// ---------------------------------------------------------------------------

struct Peer::State {
  // Starts as the worker's own features. on_init replaces it with the result of comparing them
  // with the remote's, so its meaning changes from offered to negotiated once init has arrived.
  LnFeatures features;
  LnFeatures their_features;
  Bytes our_node_id;
  bool sent_init = false;
  bool received_init = false;
  // Written on the loop; read from other threads too (the worker's peer count).
  std::atomic<bool> initialized{false};
  // Set at most once, and never together with initialized: set_initialized_if_done and
  // fail_initialized each check both before they act. init_event fires for either outcome, so a
  // waiter must look at which one happened.
  std::exception_ptr init_error;
  Event init_event;
  double ping_time = 0;
  Queue<ChannelRangeReply> range_replies;
  Queue<std::pair<std::string, json>> gossip_queue;
  // Set when the remote ends its answer to a short channel id query. query_outstanding allows one
  // such query at a time, since one event could not tell two answers apart.
  Event querying;
  bool query_outstanding = false;
  // Keyed by channel id, or by the temporary id while a channel is being opened. Each queue lives
  // behind a unique_ptr, so a reference held across a suspension stays valid when other channels
  // are added.
  std::map<Bytes, std::unique_ptr<Queue<QueueItem>>> ordered_queues;
  // Maps a channel's temporary id to its final one, so that on_error can route an error naming the
  // old id to the queue the flow now reads.
  std::map<Bytes, Bytes> temp_id_to_id;
  std::deque<std::pair<ShortChannelID, json>> orphans;
  std::map<std::string, std::variant<Handler, AsyncHandler>> handlers;
  std::shared_ptr<TaskGroup> group;
  bool closed = false;
  bool ending = false;  // a task of the peer failed: the connection ends
  PeerTimings timings;

  // Goes up in queue_gossip and back to zero when process_gossip drains the queue. It must be
  // reset together with the queue, or the byte limit would end up refusing gossip for good.
  std::size_t gossip_queue_bytes = 0;  // raw sizes of what gossip_queue holds
  bool gossip_drop_logged = false;

  Queue<QueueItem>& ordered_queue(const Bytes& id) {
    // Creates the queue on first use from either side, so a flow may start waiting before the
    // message arrives, and a message may arrive before its flow waits.
    auto& q = ordered_queues[id];
    if (!q) q = std::make_unique<Queue<QueueItem>>();
    return *q;
  }

  // Queues an item for a channel's flow.  What the remote sends faster than
  // our flows read it stays bounded: a few channels with unread messages,
  // a few unread messages each; more ends the connection.
  void put_ordered(const Bytes& id, QueueItem item) {
    // The count of busy channels matters only when this item would make another one busy, that is
    // when its queue is missing or empty. A channel that already has unread items is held to the
    // per-queue limit below instead.
    const auto it = ordered_queues.find(id);
    if (it == ordered_queues.end() || it->second->empty()) {
      const auto busy = std::count_if(ordered_queues.begin(), ordered_queues.end(),
                                      [](const auto& entry) { return !entry.second->empty(); });
      if (static_cast<std::size_t>(busy) >= kMaxBusyOrderedQueues)
        throw GracefulDisconnect("too many channels with unread messages");
    }
    Queue<QueueItem>& q = ordered_queue(id);
    if (q.size() >= kMaxOrderedQueueItems)
      throw GracefulDisconnect("too many unread messages for channel " + bh2u(id));
    q.put_nowait(std::move(item));
  }
};

Peer::Peer(LNWorker& lnworker, Bytes pubkey, std::shared_ptr<LNTransportBase> transport)
    : Logger("lnpeer.Peer", 'P'),
      lnworker_(lnworker),
      pubkey_(std::move(pubkey)),
      transport_(std::move(transport)),
      st_(std::make_unique<State>()) {
  st_->features = lnworker_.features();
  st_->our_node_id = lnworker_.node_keypair().pubkey;

  // Adapts a member function that needs only the payload to the common handler signature, dropping
  // the channel argument.
  auto plain = [](void (Peer::*fn)(const json&)) {
    return Handler([fn](Peer& p, std::shared_ptr<Channel>, json payload) { (p.*fn)(payload); });
  };
  st_->handlers["init"] = plain(&Peer::on_init);
  st_->handlers["error"] = plain(&Peer::on_error);
  st_->handlers["ping"] = plain(&Peer::on_ping);
  st_->handlers["pong"] = plain(&Peer::on_pong);
  st_->handlers["node_announcement"] = plain(&Peer::on_node_announcement);
  st_->handlers["channel_announcement"] = plain(&Peer::on_channel_announcement);
  st_->handlers["channel_update"] = plain(&Peer::on_channel_update);
  st_->handlers["reply_channel_range"] = plain(&Peer::on_reply_channel_range);
  st_->handlers["reply_short_channel_ids_end"] = plain(&Peer::on_reply_short_channel_ids_end);
  st_->handlers["announcement_signatures"] =
      Handler([](Peer& p, std::shared_ptr<Channel> chan, json payload) { p.on_announcement_signatures(chan, payload); });
  // These run after the table above is filled, and registration is a plain map assignment, so a
  // handler they set under an existing name replaces the earlier one.
  init_open_flows();
  init_htlc_flows();
}

Peer::~Peer() = default;

std::string Peer::diagnostic_name() const { return lnworker_.class_name() + ", " + transport_->name(); }

const Bytes& Peer::pubkey() const { return pubkey_; }
const std::shared_ptr<LNTransportBase>& Peer::transport() const { return transport_; }
LNWorker& Peer::lnworker() const { return lnworker_; }
bool Peer::is_initialized() const { return st_->initialized.load(); }
bool Peer::is_closed() const { return st_->closed; }
LnFeatures Peer::features() const { return st_->features; }
LnFeatures Peer::their_features() const { return st_->their_features; }
bool Peer::is_static_remotekey() const { return st_->features.contains(LnFeatures::OPTION_STATIC_REMOTEKEY_OPT); }
const std::deque<std::pair<ShortChannelID, json>>& Peer::orphan_channel_updates() const { return st_->orphans; }
std::map<Bytes, Bytes>& Peer::temp_id_to_id() { return st_->temp_id_to_id; }
std::size_t Peer::gossip_queue_size() const { return st_->gossip_queue.size(); }
void Peer::set_timings(const PeerTimings& timings) { st_->timings = timings; }
const PeerTimings& Peer::timings() const { return st_->timings; }

// Looks the queue up without creating it, so asking about an unknown channel leaves no empty entry
// behind.
std::size_t Peer::ordered_queue_size(ByteSpan channel_id) const {
  const auto it = st_->ordered_queues.find(Bytes(channel_id.begin(), channel_id.end()));
  return it == st_->ordered_queues.end() ? 0 : it->second->size();
}

void Peer::set_handler(std::string name, Handler handler) { st_->handlers[std::move(name)] = std::move(handler); }
void Peer::set_async_handler(std::string name, AsyncHandler handler) {
  st_->handlers[std::move(name)] = std::move(handler);
}

Awaitable<void> Peer::wait_initialized() {
  while (!st_->initialized && !st_->init_error) co_await st_->init_event.wait();
  // An error that is already recorded is thrown to every later caller as well, so it makes no
  // difference whether the wait began before or after the failure.
  if (st_->init_error) std::rethrow_exception(st_->init_error);
}

void Peer::set_initialized_if_done() {
  // Called after each half of the exchange, ours sent and theirs received, and does nothing until
  // both are done. A recorded failure is final: a late init cannot turn the peer into an
  // initialized one.
  if (st_->sent_init && st_->received_init && !st_->init_error && !st_->initialized) {
    // The flag has to be set before the event, because woken waiters test the flag.
    st_->initialized.store(true);
    st_->init_event.set();
  }
}

void Peer::fail_initialized(std::exception_ptr error) {
  // The first cause wins. Later calls, such as the general one in close_and_cleanup, leave the
  // more precise error in place, and a connection that was once initialized never gets an init
  // error.
  if (st_->initialized || st_->init_error) return;
  st_->init_error = std::move(error);
  st_->init_event.set();
}

void Peer::start_task(Awaitable<void> task) {
  // The group exists from the moment main_loop starts. Tasks put in it belong to the connection,
  // and a cancelled main_loop waits for them before it lets the peer go.
  if (!st_->group) throw LightningError("peer has no running task group");
  st_->group->spawn(std::move(task));
}

std::map<Bytes, std::shared_ptr<Channel>> Peer::channels() const { return lnworker_.channels_for_peer(pubkey_); }

std::shared_ptr<Channel> Peer::get_channel_by_id(ByteSpan channel_id) const {
  const auto chans = channels();
  const auto it = chans.find(Bytes(channel_id.begin(), channel_id.end()));
  // The second check on the node id makes sure that one peer cannot address another peer's channel
  // by naming its id. Callers get a null pointer for unknown and foreign channels alike.
  if (it == chans.end() || !it->second || it->second->node_id() != pubkey_) return nullptr;
  return it->second;
}

// ---------------------------------------------------------------------------
// Sending

void Peer::send_message(std::string_view name, const json& fields) {
  logger().debugf("Sending {}", upper(name));
  // init is the exception because it is the message that leads to the initialized state.
  // Everything else throws, so a flow has to wait for initialization first.
  if (name != "init" && !is_initialized()) throw LightningError("tried to send message before we are initialized");
  // Encoding comes before any bookkeeping, so fields that do not encode throw without leaving a
  // trace in the channel's log.
  const Bytes raw = encode_msg(name, fields);
  const bool is_commitment_signed = name == "commitment_signed";
  if (name.starts_with("update_") || is_commitment_signed) {
    const Bytes channel_id = field_bytes(fields, "channel_id");
    const auto chan = get_channel_by_id(channel_id);
    if (!chan)
      throw LightningError(fmt::format("channel {} not found for peer {}", bh2u(channel_id), bh2u(pubkey_)));
    // The raw update is recorded, and on commitment_signed the channel is saved, before the bytes
    // go out. In the other order a crash between the two steps could leave the remote holding a
    // signature of which our stored state knows nothing.
    chan->hm().store_local_update_raw_msg(raw, is_commitment_signed);
    if (is_commitment_signed) lnworker_.save_channel(*chan);
  }
  transport_->send_bytes(raw);
  if (message_hook) message_hook(name, true);
}

void Peer::send_error(ByteSpan channel_id, std::string_view reason) noexcept {
  // send_message would throw before initialization. Returning early keeps this usable from failure
  // paths at any stage, which is also why it is noexcept and swallows what goes wrong below.
  if (st_->closed || !is_initialized()) return;
  try {
    // The message must fit one transport frame.
    constexpr std::size_t kMaxErrorData = 60000;
    const std::string_view data = reason.substr(0, kMaxErrorData);
    json fields = json::object();
    fields["channel_id"] = json_bytes(channel_id);
    fields["len"] = data.size();
    fields["data"] = json_bytes(ByteSpan(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    send_message("error", fields);
  } catch (...) {
    // A transport that broke as we wrote: the connection ends anyway.
  }
}

// ---------------------------------------------------------------------------
// init

Awaitable<void> Peer::initialize() {
  // Only a connection to ourselves has our node id at the other end.
  if (pubkey_ == st_->our_node_id) throw GracefulDisconnect("initialize failed: the remote has our own node id");
  // Only an outgoing transport still has to perform its handshake here; for other transport types
  // the cast gives null and init is sent straight away.
  if (auto* outgoing = dynamic_cast<LNTransport*>(transport_.get())) co_await outgoing->handshake();
  const LnFeatures init_features = st_->features.for_init_message();
  // Shorter encodings are padded with zero bytes in front, so that the value is unchanged: the
  // single byte 0x82 goes out as 0x00 0x82, matching the flen of 2 below.
  Bytes fbytes = init_features.to_bytes();
  // The features field is 2 bytes long.
  if (fbytes.size() > 2) fbytes.erase(fbytes.begin(), fbytes.end() - 2);
  while (fbytes.size() < 2) fbytes.insert(fbytes.begin(), 0);
  json fields = json::object();
  fields["gflen"] = 0;
  fields["globalfeatures"] = json_bytes(Bytes{});
  fields["flen"] = 2;
  fields["features"] = json_bytes(fbytes);
  fields["init_tlvs"] = {{"networks", {{"chains", json_bytes(net().rev_genesis_bytes())}}}};
  send_message("init", fields);
  st_->sent_init = true;
  set_initialized_if_done();
}

void Peer::on_init(const json& payload) {
  // A second init is ignored rather than applied, so the features agreed at the start cannot
  // change during the connection.
  if (st_->received_init) {
    logger().info("ALREADY INITIALIZED BUT RECEIVED INIT");
    return;
  }
  // The two fields are combined, so a remote may announce a feature in either one. A missing field
  // counts as no bytes.
  const LnFeatures theirs =
      LnFeatures::from_bytes(field_bytes(payload, "features")) | LnFeatures::from_bytes(field_bytes(payload, "globalfeatures"));
  st_->their_features = theirs;
  if (!theirs.validate_transitive_dependencies())
    throw GracefulDisconnect("remote did not set all dependencies for the features they sent");
  try {
    st_->features = ln_compare_features(st_->features, theirs);
  } catch (const IncompatibleLightningFeatures& e) {
    // Recorded before the throw, so that those waiting for initialization see the incompatibility
    // itself and not the general disconnect that follows from it.
    fail_initialized(std::current_exception());
    throw GracefulDisconnect(e.what());
  }
  // A remote that names no networks is accepted. Only one that sends a list without our chain is
  // refused.
  const auto tlvs = payload.find("init_tlvs");
  if (tlvs != payload.end() && tlvs->is_object() && tlvs->contains("networks")) {
    const Bytes chains = field_bytes((*tlvs)["networks"], "chains");
    const Bytes ours = net().rev_genesis_bytes();
    bool found = false;
    json their_chains = json::array();
    // Chain hashes are 32 bytes each and lie end to end. A 70-byte field gives entries at 0 and
    // 32, and the last 6 bytes are ignored.
    for (std::size_t i = 0; i + 32 <= chains.size(); i += 32) {
      const Bytes chain(chains.begin() + static_cast<std::ptrdiff_t>(i),
                        chains.begin() + static_cast<std::ptrdiff_t>(i + 32));
      if (chain == ours) found = true;
      their_chains.push_back(json_bytes(chain));
    }
    if (!found)
      throw GracefulDisconnect(fmt::format("no common chain found with remote. (they sent: {})", to_literal(their_chains)));
  }
  // The worker is told before received_init is set, so whoever wakes from wait_initialized finds a
  // peer that the worker already knows about.
  lnworker_.on_peer_successfully_established(*this);
  st_->received_init = true;
  set_initialized_if_done();
}

// ---------------------------------------------------------------------------
// Dispatch

void Peer::process_message(ByteSpan raw) {
  std::pair<std::string, json> decoded;
  try {
    decoded = decode_msg(raw);
  } catch (const UnknownMsgType& e) {
    const auto type = e.msg_type();
    // Odd types are optional and may be skipped, even ones must be understood: an unknown type
    // 32769 is ignored, while 32768 ends the connection. An error that carries no type is treated
    // like an even one and reported as 0.
    if (type && *type % 2 == 1) {
      logger().debugf("ignoring unknown odd message type {}", *type);
      return;
    }
    throw GracefulDisconnect(fmt::format("received unknown even message type {}", type ? *type : 0));
  }
  auto& [name, payload] = decoded;
  // For a backup worker the init exchange is all that is processed; every other decoded message is
  // dropped without an answer.
  if (lnworker_.is_backup_worker() && name != "init") return;

  if (is_ordered_message(name)) {
    Bytes id = field_bytes(payload, "channel_id");
    // While a channel is being opened its messages carry only the temporary id, so that becomes
    // the queue key. Ordered messages bypass the handler table and the channel lookup, because the
    // channel may not exist yet.
    if (id.empty()) id = field_bytes(payload, "temporary_channel_id");
    st_->put_ordered(id, QueueItem(name, std::move(payload)));
    if (message_hook) message_hook(name, false);
    return;
  }
  std::shared_ptr<Channel> chan;
  // An error is exempt from the lookup since it may name a channel still being opened, which would
  // be refused here as unknown. For the rest, handlers can rely on a non-null channel whenever the
  // payload has a channel_id.
  if (name != "error" && payload.is_object() && payload.contains("channel_id")) {
    chan = get_channel_by_id(field_bytes(payload, "channel_id"));
    if (!chan) throw LightningError("Got unknown " + name);
  }
  const auto it = st_->handlers.find(name);
  // A known type without a handler is dropped silently, and the hook is not called for it.
  if (it == st_->handlers.end()) return;
  if (name == "node_announcement" || name == "channel_announcement" || name == "channel_update")
    payload["raw"] = json_bytes(raw);
  // A plain handler runs to its end here, so its exception travels through message_loop and ends
  // the connection. An asynchronous one is only started, so the hook below may fire before its
  // work is done.
  if (const auto* handler = std::get_if<Handler>(&it->second)) {
    (*handler)(*this, std::move(chan), std::move(payload));
  } else {
    const AsyncHandler& async_handler = std::get<AsyncHandler>(it->second);
    start_task(async_handler(*this, std::move(chan), std::move(payload)));
  }
  if (message_hook) message_hook(name, false);
}

void Peer::on_error(const json& payload) {
  const Bytes data = field_bytes(payload, "data");
  logger().infof("remote peer sent error [DO NOT TRUST THIS MESSAGE]: {}", printable_ascii(data));
  Bytes id = field_bytes(payload, "channel_id");
  // Once the channel has its final id the flow waits on that queue, so an error that still uses
  // the temporary id is redirected there.
  if (const auto it = st_->temp_id_to_id.find(id); it != st_->temp_id_to_id.end()) id = it->second;
  json item = json::object();
  item["error"] = json_bytes(data);
  // The missing name marks the item as an error. wait_for_message turns it into an exception, so a
  // flow waiting for its next message fails at once and not only at its time-out.
  st_->put_ordered(id, QueueItem(std::nullopt, std::move(item)));
}

Awaitable<json> Peer::wait_for_message(std::string expected_name, Bytes channel_id) {
  Queue<QueueItem>& q = st_->ordered_queue(channel_id);
  // The item leaves the queue before it is examined, so an unexpected message is used up by the
  // failing call and a retry would see the one after it.
  QueueItem item = co_await wait_for(q.get(), Seconds(st_->timings.network_timeout));
  if (!item.first) {
    const Bytes data = field_bytes(item.second, "error");
    throw RemotePeerError("Remote peer reported error [DO NOT TRUST THIS MESSAGE]: " +
                         to_literal_bytes(std::string_view(reinterpret_cast<const char*>(data.data()), data.size())));
  }
  if (*item.first != expected_name) throw LightningError("Received unexpected '" + *item.first + "'");
  co_return std::move(item.second);
}

// ---------------------------------------------------------------------------
// Keep-alive

void Peer::ping_if_required() {
  // A clock set on the peer wins over the worker's, and both win over the steady clock. The
  // comparison is strict: with an interval of 30, a ping sent at 100 is followed by the next one
  // only after 130.
  const double now = clock ? clock() : (lnworker_.clock ? lnworker_.clock() : steady_seconds());
  if (now - st_->ping_time > st_->timings.ping_interval) {
    json fields = json::object();
    fields["num_pong_bytes"] = 4;
    fields["byteslen"] = 4;
    fields["ignored"] = json_bytes(Bytes(4, 0));
    send_message("ping", fields);
    // Recorded after the send, so a ping that threw does not count and the next call tries again.
    st_->ping_time = now;
  }
}

void Peer::on_ping(const json& payload) {
  const std::uint64_t n = field_uint(payload, "num_pong_bytes");
  // A request of 65532 bytes or more asks for no pong.
  if (n >= LN_MAX_PONG_BYTES) return;
  json fields = json::object();
  fields["byteslen"] = n;
  fields["ignored"] = json_bytes(Bytes(n, 0));
  send_message("pong", fields);
}

// Nothing to do: pings are timed by when the last one was sent, not by its answer.
void Peer::on_pong(const json&) {}

void Peer::on_announcement_signatures(const std::shared_ptr<Channel>&, const json&) {}

// ---------------------------------------------------------------------------
// Gossip receipt

void Peer::queue_gossip(const char* name, const json& payload) {
  if (!lnworker_.channel_db()) return;
  // The raw message, which process_message attached, is used as the measure of memory. The parsed
  // form takes more, so the limit bounds the queue without being its exact footprint.
  const std::size_t size = field_bytes(payload, "raw").size();
  // Gossip waits here for the next batch: a remote that sends more than a
  // batch can hold loses the rest, and our memory stays bounded.
  if (st_->gossip_queue.size() >= kMaxQueuedGossipMessages ||
      st_->gossip_queue_bytes + size > kMaxQueuedGossipBytes) {
    if (!st_->gossip_drop_logged) logger().info("gossip queue full: dropping gossip until the next batch");
    // Logs once per batch, so a flood of dropped messages does not become a flood of log lines.
    // process_gossip clears the flag when it drains the queue.
    st_->gossip_drop_logged = true;
    return;
  }
  st_->gossip_queue_bytes += size;
  st_->gossip_queue.put_nowait({name, payload});
}

void Peer::on_node_announcement(const json& payload) { queue_gossip("node_announcement", payload); }

void Peer::on_channel_announcement(const json& payload) { queue_gossip("channel_announcement", payload); }

void Peer::on_channel_update(const json& payload) {
  // Done before queueing, because queue_gossip drops the message when there is no channel database
  // or the queue is full, while an update for one of our own channels must be kept in either case.
  maybe_save_remote_update(payload);
  queue_gossip("channel_update", payload);
}

void Peer::maybe_save_remote_update(const json& payload) {
  const Bytes scid = field_bytes(payload, "short_channel_id");
  for (const auto& [id, chan] : channels()) {
    const auto chan_scid = chan->short_channel_id();
    if (chan_scid && chan_scid->to_bytes() == scid) {
      chan->set_remote_update(field_bytes(payload, "raw"));
      logger().info("saved remote_update");
    }
  }
}

void Peer::add_orphan_update(const ShortChannelID& scid, json payload) {
  // A newer update for the same channel replaces the stored one in place and keeps its position,
  // so repeated updates for one channel cannot push the others out. Beyond the limit the oldest
  // entry goes first.
  for (auto& entry : st_->orphans) {
    if (entry.first == scid) {
      entry.second = std::move(payload);
      return;
    }
  }
  st_->orphans.emplace_back(scid, std::move(payload));
  while (st_->orphans.size() > LN_MAX_ORPHAN_CHANNEL_UPDATES) st_->orphans.pop_front();
}

void Peer::process_gossip_batch(std::vector<std::pair<std::string, json>> items) {
  auto db = lnworker_.channel_db();
  if (!db) return;
  std::vector<json> chan_anns, chan_upds, node_anns;
  for (auto& [name, payload] : items) {
    // Sorted by kind because the order of storing matters: channel announcements go in first, so
    // that an update from the same batch can find the channel it belongs to.
    if (name == "channel_announcement") chan_anns.push_back(std::move(payload));
    else if (name == "channel_update") chan_upds.push_back(std::move(payload));
    else if (name == "node_announcement") node_anns.push_back(std::move(payload));
    else throw LightningError("unknown message");
  }
  // Every signature of the batch is checked before any of it is stored: a
  // bad one drops the whole batch and the connection.
  for (const json& p : chan_anns)
    if (!verify_sigs_for_channel_announcement(p)) throw LightningError("signature failed");
  for (const json& p : node_anns)
    if (!verify_sig_for_node_announcement(p)) throw LightningError("signature failed");

  // Stored in slices to keep each database call short. With a chunk of 10, for instance, 25
  // announcements would go in as 0 to 10, 10 to 20 and 20 to 25.
  for (std::size_t i = 0; i < chan_anns.size(); i += LN_GOSSIP_CHAN_ANN_CHUNK) {
    const std::size_t end = std::min(chan_anns.size(), i + LN_GOSSIP_CHAN_ANN_CHUNK);
    db->add_channel_announcement(std::vector<json>(chan_anns.begin() + static_cast<std::ptrdiff_t>(i),
                                                   chan_anns.begin() + static_cast<std::ptrdiff_t>(end)),
                                 /*trusted=*/false, /*signatures_checked=*/true);
  }
  for (std::size_t i = 0; i < node_anns.size(); i += LN_GOSSIP_NODE_ANN_CHUNK) {
    const std::size_t end = std::min(node_anns.size(), i + LN_GOSSIP_NODE_ANN_CHUNK);
    db->add_node_announcement(std::vector<json>(node_anns.begin() + static_cast<std::ptrdiff_t>(i),
                                                node_anns.begin() + static_cast<std::ptrdiff_t>(end)),
                              /*signatures_checked=*/true);
  }
  for (std::size_t i = 0; i < chan_upds.size(); i += LN_GOSSIP_CHAN_UPD_CHUNK) {
    const std::size_t end = std::min(chan_upds.size(), i + LN_GOSSIP_CHAN_UPD_CHUNK);
    std::vector<json> chunk(std::make_move_iterator(chan_upds.begin() + static_cast<std::ptrdiff_t>(i)),
                            std::make_move_iterator(chan_upds.begin() + static_cast<std::ptrdiff_t>(end)));
    CategorizedChannelUpdates cat = db->add_channel_updates(std::move(chunk), LNGossip::max_age);
    // Orphans are updates for channels the database does not know. They are kept aside, and their
    // ids are handed to the gossip worker so that the announcements can be asked for.
    if (cat.orphaned.empty()) continue;
    logger().infof("adding {} unknown channel ids", cat.orphaned.size());
    std::vector<ShortChannelID> ids;
    for (json& p : cat.orphaned) {
      const Bytes scid = field_bytes(p, "short_channel_id");
      // An id of the wrong length cannot be turned into a channel id, so that update is skipped
      // and the rest of the chunk goes on.
      if (scid.size() != 8) continue;
      ids.emplace_back(scid);
      add_orphan_update(ids.back(), std::move(p));
    }
    if (LNGossip* gossip = lnworker_.gossip_worker()) gossip->add_new_ids(ids);
  }
}

Awaitable<void> Peer::process_gossip() {
  auto db = lnworker_.channel_db();
  if (!db) co_return;
  co_await db->wait_data_loaded();
  for (;;) {
    // Sleeping first lets a burst collect into one batch. The get after it then blocks while there
    // is no gossip, so a quiet connection does not spin.
    co_await sleep(Seconds(st_->timings.gossip_interval));
    std::vector<std::pair<std::string, json>> items;
    items.push_back(co_await st_->gossip_queue.get());
    while (!st_->gossip_queue.empty()) items.push_back(st_->gossip_queue.get_nowait());
    // Nothing suspends between the first take and this line, so no message can be queued in
    // between and the reset matches the emptied queue.
    st_->gossip_queue_bytes = 0;
    st_->gossip_drop_logged = false;
    process_gossip_batch(std::move(items));
  }
}

// ---------------------------------------------------------------------------
// Gossip queries

std::vector<ShortChannelID> Peer::decode_short_ids(ByteSpan encoded) {
  if (encoded.empty()) throw DecodeShortIdsError("decode_short_ids: empty encoding");
  Bytes list;
  const ByteSpan rest = encoded.subspan(1);
  // The first byte names the encoding: 0 for ids written plainly, 1 for a zlib stream. The same
  // size limit applies to the decoded list in both cases.
  if (encoded[0] == 0) {
    if (rest.size() > LN_MAX_DECODED_SHORT_IDS_SIZE)
      throw DecodeShortIdsError("decode_short_ids: decompressed list too large");
    list.assign(rest.begin(), rest.end());
  } else if (encoded[0] == 1) {
    list = inflate_limited(rest, LN_MAX_DECODED_SHORT_IDS_SIZE);
  } else {
    throw DecodeShortIdsError(fmt::format("decode_short_ids: unexpected first byte: {}", encoded[0]));
  }
  // Each id takes 8 bytes: 24 bytes give three ids, 25 are refused. An encoding byte with nothing
  // after it is valid in the plain form and gives an empty list.
  if (list.size() % 8 != 0) throw DecodeShortIdsError("decode_short_ids: length is not a multiple of 8");
  std::vector<ShortChannelID> ids;
  ids.reserve(list.size() / 8);
  for (std::size_t i = 0; i < list.size(); i += 8) ids.emplace_back(ByteSpan(list).subspan(i, 8));
  return ids;
}

void Peer::on_reply_channel_range(const json& payload) {
  ChannelRangeReply reply;
  reply.first_blocknum = static_cast<std::uint32_t>(field_uint(payload, "first_blocknum"));
  reply.number_of_blocks = static_cast<std::uint32_t>(field_uint(payload, "number_of_blocks"));
  const Bytes complete = field_bytes(payload, "complete");
  reply.complete = !complete.empty() && complete[0] != 0;
  reply.ids = decode_short_ids(field_bytes(payload, "encoded_short_ids"));
  // Only hands the reply over. get_channel_range collects the replies and decides when the range
  // is covered, so one query may be answered in several messages.
  st_->range_replies.put_nowait(std::move(reply));
}

void Peer::on_reply_short_channel_ids_end(const json&) { st_->querying.set(); }

void Peer::query_channel_range(std::uint32_t first_block, std::uint32_t num_blocks) {
  json fields = json::object();
  fields["chain_hash"] = json_bytes(net().rev_genesis_bytes());
  fields["first_blocknum"] = first_block;
  fields["number_of_blocks"] = num_blocks;
  send_message("query_channel_range", fields);
}

void Peer::query_short_channel_ids(std::vector<ShortChannelID> ids, bool compressed) {
  // Sorted before encoding, which gives the ids in ascending order on the wire whatever order the
  // caller had them in.
  std::sort(ids.begin(), ids.end());
  Bytes list;
  list.reserve(ids.size() * 8);
  for (const auto& id : ids) list.insert(list.end(), id.bytes().begin(), id.bytes().end());
  Bytes encoded;
  encoded.push_back(compressed ? 1 : 0);
  const Bytes body = compressed ? deflate_bytes(list) : list;
  encoded.insert(encoded.end(), body.begin(), body.end());
  json fields = json::object();
  fields["chain_hash"] = json_bytes(net().rev_genesis_bytes());
  fields["len"] = encoded.size();
  fields["encoded_short_ids"] = json_bytes(encoded);
  send_message("query_short_channel_ids", fields);
}

Awaitable<std::pair<std::set<ShortChannelID>, bool>> Peer::get_channel_range() {
  const std::int64_t first = net().BLOCK_HEIGHT_FIRST_LIGHTNING_CHANNELS;
  std::int64_t height = 0;
  // The hook replaces the network's height when it is set. With neither a hook nor a network the
  // height stays 0.
  if (local_height) height = local_height();
  else if (Network* network = lnworker_.network()) height = network->get_local_height();
  // Every block from the first one up to and including our tip: a channel
  // mined in the tip block is announced too.
  const std::int64_t count = height - first + 1;
  if (count <= 0) {
    logger().infof("local height {} lies below the first Lightning block {}: no channel range query", height, first);
    co_return std::pair<std::set<ShortChannelID>, bool>{{}, false};
  }
  // With a first block of 500 and a tip at 600 the count is 101, so the query covers 500 up to but
  // not including 601.
  query_channel_range(static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(count));
  std::set<ShortChannelID> ids;
  std::vector<std::pair<std::int64_t, std::int64_t>> intervals;
  bool complete = false;
  for (;;) {
    ChannelRangeReply reply = co_await st_->range_replies.get();
    ids.insert(reply.ids.begin(), reply.ids.end());
    // Added in 64 bits, so a reply whose start and length are both near the 32-bit maximum cannot
    // wrap round to a small end.
    intervals.emplace_back(reply.first_blocknum,
                           static_cast<std::int64_t>(reply.first_blocknum) + reply.number_of_blocks);
    merge_channel_range_intervals(intervals);
    complete = reply.complete;
    // Both conditions are needed: the replies must have merged into one interval that spans the
    // query, and the latest one must call itself complete. Otherwise the loop waits for more; the
    // time limit comes from the caller, query_gossip.
    if (intervals.size() == 1 && complete) {
      const auto [a, b] = intervals.front();
      if (a <= first && b >= first + count) break;
    }
  }
  co_return std::pair<std::set<ShortChannelID>, bool>{std::move(ids), complete};
}

Awaitable<void> Peer::get_short_channel_ids(std::vector<ShortChannelID> ids) {
  if (st_->query_outstanding) throw LightningError("a short channel id query is already outstanding");
  st_->query_outstanding = true;
  // Cleared before the query is sent, so an end marker left over from earlier cannot be taken for
  // the answer to this one.
  st_->querying.clear();
  query_short_channel_ids(std::move(ids));
  try {
    co_await wait_for(st_->querying.wait(), Seconds(st_->timings.network_timeout));
  } catch (const TimeoutError&) {
    st_->query_outstanding = false;
    throw GracefulDisconnect("query_short_channel_ids timed out");
  }
  st_->querying.clear();
  st_->query_outstanding = false;
}

Awaitable<void> Peer::query_gossip() {
  try {
    co_await wait_for(wait_initialized(), Seconds(st_->timings.network_timeout));
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    // A cancellation must pass through unchanged, since main_loop treats it differently from a
    // failed connection.
    if (is_cancellation(error)) throw;
    throw GracefulDisconnect("Failed to initialize: " + error_text(error));
  }
  LNGossip* gossip = lnworker_.gossip_worker();
  // Only a peer that belongs to the gossip worker itself goes on to ask for the graph. For any
  // other worker's peer the task simply ends here.
  if (!gossip || static_cast<LNWorker*>(gossip) != &lnworker_) co_return;
  std::pair<std::set<ShortChannelID>, bool> range;
  try {
    range = co_await wait_for(get_channel_range(), Seconds(st_->timings.network_timeout));
  } catch (const TimeoutError&) {
    throw GracefulDisconnect("query_channel_range timed out");
  }
  logger().infof("Received {} channel ids. (complete: {})", range.first.size(), range.second ? "True" : "False");
  gossip->add_new_ids(std::vector<ShortChannelID>(range.first.begin(), range.first.end()));
  for (;;) {
    // Queries go out strictly one after another. With nothing to ask for, the task sleeps and
    // polls again, as new ids can arrive later from orphaned updates.
    std::vector<ShortChannelID> ids = gossip->get_ids_to_query();
    if (ids.empty()) {
      co_await sleep(Seconds(st_->timings.query_idle));
      continue;
    }
    co_await get_short_channel_ids(std::move(ids));
  }
}

// ---------------------------------------------------------------------------
// Lifecycle

Awaitable<void> Peer::message_loop() {
  const auto ex = co_await asio::this_coro::executor;
  const double timeout = st_->timings.network_timeout;
  // Taken before the handshake, so connecting and waiting for the remote's init share one budget:
  // if the time-out is 20 seconds and initialize takes 5, then 15 remain for the init.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(Seconds(timeout));
  try {
    co_await wait_for(initialize(), Seconds(timeout));
  } catch (const GracefulDisconnect&) {
    throw;
  } catch (const TimeoutError&) {
    throw GracefulDisconnect("initialize failed: timed out");
  } catch (const HandshakeFailed& e) {
    throw GracefulDisconnect(std::string("initialize failed: ") + e.what());
  } catch (const boost::system::system_error& e) {
    // An aborted operation is how asio reports cancellation, so it is passed on as it is and not
    // dressed up as a failed connection.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    throw GracefulDisconnect(std::string("initialize failed: ") + e.what());
  } catch (const ProxyError& e) {
    throw GracefulDisconnect(std::string("initialize failed: ") + e.what());
  }
  for (;;) {
    Bytes msg;
    if (!st_->received_init) {
      // The remote's init must come within the same time-out.
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero())
        throw GracefulDisconnect("initialize failed: timed out waiting for init");
      try {
        msg = co_await wait_for(transport_->read_message(), left);
      } catch (const TimeoutError&) {
        throw GracefulDisconnect("initialize failed: timed out waiting for init");
      }
    } else {
      // After init there is no read time-out: a silent peer keeps this task waiting until the
      // transport ends or the task is cancelled.
      msg = co_await transport_->read_message();
    }
    process_message(msg);
    // Lets what this message started (a flow reading an ordered queue, an
    // asynchronous handler, a woken switch) and the loop's other
    // connections run before the next message of this one.
    if (st_->timings.message_yield > 0) {
      co_await sleep(Seconds(st_->timings.message_yield));
    } else {
      co_await asio::post(ex, asio::use_awaitable);
    }
  }
}

namespace {

// One task of a peer.  Its first failure ends the connection and main_loop
// reports it; a graceful disconnect that another task raises after that
// (the query task learning that init failed) is the same disconnect seen
// from there: logged at its own level, not left in the task group as a
// second, unretrieved error.
Awaitable<void> peer_task(Awaitable<void> task, const Logger& log, bool& ending) {
  // The flag is a reference into the peer's state shared by the tasks, so the peer has to outlive
  // them; main_loop holds a shared pointer to it for that reason.
  try {
    co_await std::move(task);
  } catch (const GracefulDisconnect& e) {
    if (!ending) {
      ending = true;
      throw;
    }
    log.logger().log(e.log_level(), std::string("Disconnecting: ") + e.what(), log.logging_shortcut());
  } catch (...) {
    if (!is_cancellation(std::current_exception())) ending = true;
    throw;
  }
}

}  // namespace

Awaitable<void> Peer::main_loop() {
  // Keeps the peer alive until this coroutine finishes, even if the worker drops its own reference
  // meanwhile.
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  st_->group = std::make_shared<TaskGroup>(ex);
  std::exception_ptr error;
  try {
    st_->group->spawn(peer_task(message_loop(), *this, st_->ending));
    st_->group->spawn(peer_task(htlc_switch(), *this, st_->ending));
    st_->group->spawn(peer_task(query_gossip(), *this, st_->ending));
    st_->group->spawn(peer_task(process_gossip(), *this, st_->ending));
    co_await st_->group->join();
  } catch (...) {
    // Kept for later because co_await is not allowed inside a catch block, and the cancelled case
    // below has to wait.
    error = std::current_exception();
  }
  if (error && is_cancellation(error)) {
    // A cancelled join does not wait for the tasks, which read from the
    // transport and use this peer: close the transport so that their reads
    // end, and wait until every task has ended before the peer may go.
    co_await asio::this_coro::reset_cancellation_state();
    try {
      transport_->close();
    } catch (...) {
    }
    // Without the reset above this wait would itself end at once with the cancellation already
    // pending, and tasks could go on using a peer that is being torn down.
    co_await st_->group->cancel_remaining();
    fail_initialized(error);
    close_and_cleanup();
    std::rethrow_exception(error);
  }
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const GracefulDisconnect& e) {
      logger().log(e.log_level(), std::string("Disconnecting: ") + e.what(), logging_shortcut());
    } catch (const LightningPeerConnectionClosed& e) {
      logger().info(std::string("Disconnecting: ") + e.what());
    } catch (const IncompatibleLightningFeatures& e) {
      logger().info(std::string("Disconnecting: ") + e.what());
    } catch (const ProxyError& e) {
      logger().info(std::string("Disconnecting: ") + e.what());
    } catch (...) {
      logger().exception("Exception in main_loop: " + describe_exception(error), error);
    }
    // Recorded before close_and_cleanup, whose general "peer connection closed" would otherwise be
    // the only thing that waiters learn.
    fail_initialized(error);
  }
  close_and_cleanup();
}

void Peer::close_and_cleanup() {
  if (st_->closed) return;
  // Set before anything else, so a call that comes back here through the transport or the worker
  // returns at once and peer_closed is reported a single time.
  st_->closed = true;
  try {
    transport_->close();
  } catch (...) {
  }
  fail_initialized(std::make_exception_ptr(LightningPeerConnectionClosed("peer connection closed")));
  lnworker_.peer_closed(*this);
}

}  // namespace vantorel::ln
