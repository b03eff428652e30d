/*
 * Plays the remote end of a Lightning connection under a test's control. accept or connect runs
 * the handshake and then detaches read_loop, which appends each message to received, wakes waiters
 * through the changed event, lets serve answer gossip queries and then calls on_message. expect
 * and wait_closed sleep on that same event and look at the recorded state again after each
 * wake-up. The shared state has no lock, so calls belong on the event loop. Sending needs a
 * transport, so accept or connect has to come first.
 */
#include "tests/support/ln_scripted_peer.h"

#include <algorithm>
#include <chrono>
#include <map>

#include <zlib.h>

#include <nlohmann/json.hpp>

#include "core/asyncio.h"
#include "core/constants.h"
#include "core/ecc.h"
#include "lightning/lnmsg.h"
#include "lightning/lnpeer.h"
#include "lightning/lntransport.h"

namespace vantorel::test_support {

namespace {
using tcp = asio::ip::tcp;

// A field that is absent or not binary gives empty bytes instead of an exception.
Bytes bytes_field(const json& payload, std::string_view name) {
  const auto it = payload.find(name);
  if (it == payload.end() || !it->is_binary()) return {};
  return Bytes(it->get_binary().begin(), it->get_binary().end());
}
}  // namespace

struct LnScriptedPeer::Impl {
  Bytes privkey;
  Bytes node_id;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::shared_ptr<ln::LNTransportBase> transport;
  std::vector<Received> received;
  // For each name, the index in received where the next expect for it starts. With init, ping,
  // ping recorded, the first expect("ping") returns index 1 and leaves 2, the second returns index
  // 2 and leaves 3; the cursor for "init" is not touched by either.
  std::map<std::string, std::size_t, std::less<>> expect_cursor;
  // Set after each recorded message and when the reader ends. One event serves both kinds of
  // waiter, so a wake-up proves nothing by itself and the condition must be checked again.
  Event changed;
  bool closed = false;
  bool started = false;
  // Served gossip.
  std::vector<Bytes> chan_anns;
  std::vector<Bytes> chan_upds;
  std::vector<Bytes> node_anns;
};

LnScriptedPeer::LnScriptedPeer() : impl_(std::make_unique<Impl>()) {}
LnScriptedPeer::~LnScriptedPeer() = default;

std::shared_ptr<LnScriptedPeer> LnScriptedPeer::create(Bytes privkey) {
  std::shared_ptr<LnScriptedPeer> p(new LnScriptedPeer());
  if (privkey.empty()) privkey = ECPrivkey::generate_random_key().get_secret_bytes();
  p->impl_->node_id = ECPrivkey(privkey).get_public_key_bytes(true);
  p->impl_->privkey = std::move(privkey);
  return p;
}

const Bytes& LnScriptedPeer::node_id() const { return impl_->node_id; }
const Bytes& LnScriptedPeer::privkey() const { return impl_->privkey; }
const std::vector<LnScriptedPeer::Received>& LnScriptedPeer::received() const { return impl_->received; }
bool LnScriptedPeer::closed() const { return impl_->closed; }

std::size_t LnScriptedPeer::count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(impl_->received.begin(), impl_->received.end(), [&](const Received& r) { return r.name == name; }));
}

Awaitable<std::uint16_t> LnScriptedPeer::listen() {
  auto ex = co_await asio::this_coro::executor;
  // Port 0 lets the system pick a free port, which is then read back from the bound acceptor.
  impl_->acceptor = std::make_unique<tcp::acceptor>(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  co_return impl_->acceptor->local_endpoint().port();
}

Awaitable<void> LnScriptedPeer::accept() {
  tcp::socket socket = co_await impl_->acceptor->async_accept(asio::use_awaitable);
  // One connection per listen: with the acceptor gone, a second accept needs a new listen first.
  impl_->acceptor.reset();
  auto t = std::make_shared<ln::LNResponderTransport>(impl_->privkey, std::move(socket));
  // Stored before the handshake, so that close() can reach the transport while the handshake is
  // still pending.
  impl_->transport = t;
  co_await t->handshake();
  impl_->started = true;
  spawn_detached(co_await asio::this_coro::executor, read_loop());
}

Awaitable<void> LnScriptedPeer::connect(std::uint16_t port, Bytes their_node_id) {
  auto t = std::make_shared<ln::LNTransport>(impl_->privkey, ln::LNPeerAddr("127.0.0.1", port, std::move(their_node_id)));
  impl_->transport = t;
  co_await t->handshake();
  impl_->started = true;
  spawn_detached(co_await asio::this_coro::executor, read_loop());
}

Awaitable<void> LnScriptedPeer::read_loop() {
  // The reader runs detached, so it holds its own reference; the peer stays alive until the loop
  // ends even if the test drops its pointer.
  auto self = shared_from_this();
  auto transport = impl_->transport;
  try {
    for (;;) {
      Bytes raw = co_await transport->read_message();
      Received r;
      r.raw = raw;
      // A message that fails to decode is still recorded, with an empty name and its raw bytes,
      // and the connection goes on.
      try {
        auto [name, payload] = ln::decode_msg(raw);
        r.name = name;
        r.payload = std::move(payload);
      } catch (const std::exception&) {
      }
      // Recording comes first, so that serve and on_message already find the message in received.
      // An exception from either leaves the loop just as a failed read does, and closed() then
      // turns true.
      impl_->received.push_back(r);
      impl_->changed.set();
      serve(r);
      if (on_message) on_message(*this, r);
    }
  } catch (...) {
  }
  // Set before the event, so that a woken waiter sees the end.
  impl_->closed = true;
  impl_->changed.set();
}

void LnScriptedPeer::send_raw(ByteSpan message) { impl_->transport->send_bytes(message); }

void LnScriptedPeer::send(std::string_view name, const json& fields) { send_raw(ln::encode_msg(name, fields)); }

void LnScriptedPeer::send_init(const ln::LnFeatures& features, std::optional<std::vector<Bytes>> chains) {
  const Bytes f = features.to_bytes();
  json fields = json::object();
  fields["gflen"] = 0;
  fields["globalfeatures"] = json_bytes(Bytes{});
  fields["flen"] = f.size();
  fields["features"] = json_bytes(f);
  if (chains) {
    if (chains->empty()) chains->push_back(net().rev_genesis_bytes());
    // The hashes are laid end to end with no count or separator: two 32-byte hashes make a 64-byte
    // value.
    Bytes all;
    for (const Bytes& c : *chains) all.insert(all.end(), c.begin(), c.end());
    fields["init_tlvs"] = {{"networks", {{"chains", json_bytes(all)}}}};
  }
  send("init", fields);
}

void LnScriptedPeer::send_ping(std::uint32_t num_pong_bytes) {
  json fields = json::object();
  fields["num_pong_bytes"] = num_pong_bytes;
  fields["byteslen"] = 0;
  fields["ignored"] = json_bytes(Bytes{});
  send("ping", fields);
}

void LnScriptedPeer::send_error(ByteSpan channel_id, ByteSpan data) {
  json fields = json::object();
  fields["channel_id"] = json_bytes(channel_id);
  fields["len"] = data.size();
  fields["data"] = json_bytes(data);
  send("error", fields);
}

// Searches what is already recorded from this name's cursor on, then sleeps until something
// changes or the deadline passes. Messages of other names are stepped over but stay available to
// their own expect. Two waiters for one name share the cursor, so each message goes to just one of
// them.
Awaitable<LnScriptedPeer::Received> LnScriptedPeer::expect(std::string name, double timeout_s) {
  auto self = shared_from_this();
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(timeout_s));
  for (;;) {
    std::size_t& cursor = impl_->expect_cursor[name];
    for (; cursor < impl_->received.size(); ++cursor) {
      if (impl_->received[cursor].name == name) co_return impl_->received[cursor++];
    }
    // Checked after the search, so a message that came in just before the connection ended is
    // still returned.
    if (impl_->closed) throw TimeoutError("connection closed before " + name);
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) throw TimeoutError("no " + name + " received");
    // Cleared before waiting, otherwise a set left from an earlier message would make the wait
    // return at once. Nothing suspends between the search and this line, so on the loop no message
    // can slip in unseen.
    impl_->changed.clear();
    try {
      // A time-out is swallowed here: the next round searches once more and only then throws, with
      // the name in the text.
      co_await wait_for(impl_->changed.wait(), left);
    } catch (const TimeoutError&) {
    }
  }
}

Awaitable<bool> LnScriptedPeer::wait_closed(double timeout_s) {
  auto self = shared_from_this();
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(timeout_s));
  while (!impl_->closed) {
    // The deadline is fixed once, so wake-ups caused by ordinary messages shorten the remaining
    // wait and do not restart it.
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) co_return false;
    impl_->changed.clear();
    try {
      co_await wait_for(impl_->changed.wait(), left);
    } catch (const TimeoutError&) {
    }
  }
  co_return true;
}

// Does not set closed itself; read_loop does that once its read fails, so use wait_closed to see
// the end.
void LnScriptedPeer::close() {
  if (impl_->transport) impl_->transport->close();
  impl_->acceptor.reset();
}

// ---------------------------------------------------------------------------
// Gossip service

void LnScriptedPeer::serve_gossip(std::vector<Bytes> raw_messages) {
  // Sorted by type because serve sends announcements, updates and node announcements in separate
  // passes. Other message types are dropped, and bytes that do not decode throw. Repeated calls
  // add to what is served.
  for (Bytes& raw : raw_messages) {
    const std::string name = ln::decode_msg(raw).first;
    if (name == "channel_announcement") impl_->chan_anns.push_back(std::move(raw));
    else if (name == "channel_update") impl_->chan_upds.push_back(std::move(raw));
    else if (name == "node_announcement") impl_->node_anns.push_back(std::move(raw));
  }
}

// Ids are 8 bytes each, so two of them uncompressed give 17 bytes: the leading 0 and 16 bytes of
// ids. Only the list is compressed, never the leading byte.
Bytes LnScriptedPeer::encode_short_ids(const std::vector<ln::ShortChannelID>& ids, bool compressed) {
  Bytes list;
  for (const auto& id : ids) list.insert(list.end(), id.bytes().begin(), id.bytes().end());
  Bytes out{static_cast<std::uint8_t>(compressed ? 1 : 0)};
  if (!compressed) {
    out.insert(out.end(), list.begin(), list.end());
    return out;
  }
  // compressBound gives the worst case for the buffer; compress then overwrites size with the real
  // length, and just that many bytes are copied out.
  uLongf size = compressBound(static_cast<uLong>(list.size()));
  Bytes z(size);
  compress(z.data(), &size, list.data(), static_cast<uLong>(list.size()));
  out.insert(out.end(), z.begin(), z.begin() + static_cast<std::ptrdiff_t>(size));
  return out;
}

void LnScriptedPeer::serve(const Received& msg) {
  if (!answer_queries) return;
  if (msg.name == "query_channel_range") {
    // Node announcements alone do not count as something to serve: the query then gets no reply,
    // not an empty one.
    if (impl_->chan_anns.empty() && impl_->chan_upds.empty()) return;
    const std::uint64_t first = msg.payload["first_blocknum"].get<std::uint64_t>();
    const std::uint64_t num = msg.payload["number_of_blocks"].get<std::uint64_t>();
    std::vector<ln::ShortChannelID> ids;
    for (const Bytes& raw : impl_->chan_anns) {
      const auto fields = ln::decode_msg(raw).second;
      const ln::ShortChannelID scid(bytes_field(fields, "short_channel_id"));
      const auto h = static_cast<std::uint64_t>(scid.block_height());
      // The range excludes its end: first 100 and num 10 take heights 100 to 109. The sum is made
      // in 64 bits, so two 32-bit values cannot overflow it.
      if (h >= first && h < first + num) ids.push_back(scid);
    }
    // The ids go out in ascending order, whatever order the test supplied the announcements in.
    std::sort(ids.begin(), ids.end());
    const Bytes encoded = encode_short_ids(ids, false);
    json reply = json::object();
    reply["chain_hash"] = json_bytes(net().rev_genesis_bytes());
    reply["first_blocknum"] = first;
    reply["number_of_blocks"] = num;
    reply["complete"] = json_bytes(Bytes{1});
    reply["len"] = encoded.size();
    reply["encoded_short_ids"] = json_bytes(encoded);
    send("reply_channel_range", reply);
  } else if (msg.name == "query_short_channel_ids") {
    if (impl_->chan_anns.empty() && impl_->chan_upds.empty()) return;
    const auto ids_list = ln::Peer::decode_short_ids(bytes_field(msg.payload, "encoded_short_ids"));
    const std::set<ln::ShortChannelID> ids(ids_list.begin(), ids_list.end());
    // Filled from the announcements that matched, so this pass must come before the node
    // announcements. A set keeps a node with several matching channels from being announced more
    // than once per stored message.
    std::set<Bytes> nodes;
    for (const Bytes& raw : impl_->chan_anns) {
      const auto fields = ln::decode_msg(raw).second;
      if (!ids.contains(ln::ShortChannelID(bytes_field(fields, "short_channel_id")))) continue;
      send_raw(raw);
      nodes.insert(bytes_field(fields, "node_id_1"));
      nodes.insert(bytes_field(fields, "node_id_2"));
    }
    // Updates are matched by id alone, so one is sent even when its channel has no announcement
    // here.
    for (const Bytes& raw : impl_->chan_upds) {
      const auto fields = ln::decode_msg(raw).second;
      if (ids.contains(ln::ShortChannelID(bytes_field(fields, "short_channel_id")))) send_raw(raw);
    }
    for (const Bytes& raw : impl_->node_anns) {
      const auto fields = ln::decode_msg(raw).second;
      if (nodes.contains(bytes_field(fields, "node_id"))) send_raw(raw);
    }
    // The closing message follows the data, and is sent even if none of the ids matched.
    json end = json::object();
    end["chain_hash"] = json_bytes(net().rev_genesis_bytes());
    end["full_information"] = json_bytes(Bytes{1});
    send("reply_short_channel_ids_end", end);
  }
}

}  // namespace vantorel::test_support
