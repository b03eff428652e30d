// A remote Lightning node for tests, on our own transport and codec: it
// sends whatever a test tells it (raw message bytes or encoded messages,
// before or after init), records every message it receives, and can serve
// gossip (answer query_channel_range and query_short_channel_ids from the
// announcements and updates it was given).
//
// Everything runs on the event loop: the test drives it from coroutines.
// The peer either listens on 127.0.0.1 (the node under test dials it) or
// dials the node under test; either way the handshake runs first, then a
// reader task records what comes in until the connection ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/asyncio_fwd.h"
#include "core/crypto.h"
#include "core/json.h"
#include "lightning/lnfeatures.h"
#include "lightning/lnutil.h"

namespace vantorel::test_support {

class LnScriptedPeer : public std::enable_shared_from_this<LnScriptedPeer> {
 public:
  struct Received {
    std::string name;  // "" for a type the codec does not know
    json payload;      // the decoded fields (with "raw" for gossip)
    Bytes raw;
  };
  // Called for each message received, after it was recorded and after the
  // gossip service (if any) answered it.
  using OnMessage = std::function<void(LnScriptedPeer&, const Received&)>;

  // A random node key when none is given.
  static std::shared_ptr<LnScriptedPeer> create(Bytes privkey = {});
  ~LnScriptedPeer();

  const Bytes& node_id() const;
  const Bytes& privkey() const;

  // Listening: binds 127.0.0.1 on a free port (on the loop) and returns it;
  // accept() takes one connection and runs the responder's handshake, then
  // starts the reader.
  Awaitable<std::uint16_t> listen();
  Awaitable<void> accept();
  // Dialing: the initiator's handshake to 127.0.0.1:port, then the reader.
  Awaitable<void> connect(std::uint16_t port, Bytes their_node_id);

  // Sending (after the handshake).  send_raw sends the bytes as one message
  // body (type and fields).
  void send_raw(ByteSpan message);
  void send(std::string_view name, const json& fields);
  // init with `features` in the features field; "networks" with `chains`
  // (no value: no networks record; default: the active chain).
  void send_init(const ln::LnFeatures& features,
                 std::optional<std::vector<Bytes>> chains = std::vector<Bytes>{});
  void send_ping(std::uint32_t num_pong_bytes);
  void send_error(ByteSpan channel_id, ByteSpan data);

  // What came in, in order.
  const std::vector<Received>& received() const;
  // Messages of that name received so far.
  std::size_t count(std::string_view name) const;
  // Waits until a message of that name arrives (or is already there, after
  // the last one this returned), at most `timeout_s`; TimeoutError.
  Awaitable<Received> expect(std::string name, double timeout_s = 10);
  // Waits until the connection has ended, at most `timeout_s`; false on a
  // time-out.
  Awaitable<bool> wait_closed(double timeout_s = 10);
  bool closed() const;
  void close();

  // Gossip service: the raw channel_announcement, channel_update and
  // node_announcement messages it serves.  query_channel_range is answered
  // with one complete reply carrying the served channels in range;
  // query_short_channel_ids with the announcements and updates of those
  // ids (and the node announcements of their nodes), then
  // reply_short_channel_ids_end.  With `answer_queries` off, queries are
  // recorded and left unanswered.
  void serve_gossip(std::vector<Bytes> raw_messages);
  bool answer_queries = true;
  OnMessage on_message;

  // Encodes ids for reply_channel_range / query_short_channel_ids (first
  // byte 0 raw, 1 zlib).
  static Bytes encode_short_ids(const std::vector<ln::ShortChannelID>& ids, bool compressed);

  struct Impl;

 private:
  LnScriptedPeer();
  Awaitable<void> read_loop();
  void serve(const Received& msg);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantorel::test_support
