// The Lightning peer against a scripted remote node over loopback: init and
// feature negotiation, hostile input, dispatch to channels and ordered
// queues, pings, gossip receipt and the gossip queries.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <zlib.h>

#include <nlohmann/json.hpp>

#include "core/asyncio.h"
#include "core/bip32.h"
#include "core/callback_mgr.h"
#include "core/constants.h"
#include "core/ecc.h"
#include "lightning/channel_db.h"
#include "lightning/lnchannel.h"
#include "lightning/lnhtlc.h"
#include "lightning/lnmsg.h"
#include "lightning/lnpeer.h"
#include "lightning/lntransport.h"
#include "lightning/lnverifier.h"
#include "lightning/lnworker.h"
#include "tests/lightning/ln_channel_fixture.h"
#include "tests/support/gossip_messages.h"
#include "tests/support/ln_scripted_peer.h"
#include "tests/support/test_util.h"

namespace vantorel::ln {
namespace {

using namespace std::chrono_literals;
using test_support::LnScriptedPeer;
using test_support::LogCapture;
using test_support::TempDir;
using tcp = asio::ip::tcp;

// What the scripted remote offers unless a case says otherwise. VAR_ONION_OPT has to stay next to
// PAYMENT_SECRET_OPT: the "missing dependency" case of InitOutcomes sends the latter without the
// former and is disconnected for it.
LnFeatures remote_features() {
  return LnFeatures::OPTION_DATA_LOSS_PROTECT_OPT | LnFeatures::OPTION_STATIC_REMOTEKEY_OPT |
         LnFeatures::VAR_ONION_OPT | LnFeatures::PAYMENT_SECRET_OPT | LnFeatures::GOSSIP_QUERIES_OPT;
}

// The seed is 32 bytes of value n, so a worker's node key is the same in each run.
BIP32Node seeded_root(std::uint8_t n) { return BIP32Node::from_rootseed(Bytes(32, n), "standard"); }

// Counts what the peer tells its worker; holds channels of any peer.
template <typename Base>
class Recording : public Base {
 public:
  using Base::Base;
  // The filter on node_id is what lets a test put channels of several nodes into chans and check
  // that a peer reaches just its own. An unknown node gets an empty map.
  std::map<Bytes, std::shared_ptr<Channel>> channels_for_peer(ByteSpan node_id) const override {
    std::map<Bytes, std::shared_ptr<Channel>> out;
    for (const auto& [id, chan] : chans)
      if (chan->node_id() == Bytes(node_id.begin(), node_id.end())) out.emplace(id, chan);
    return out;
  }
  // Counted and then passed on, so the base worker still does its own clean-up. The two overrides
  // below stop at counting, so saving a channel writes nothing here.
  void peer_closed(Peer& peer) override {
    ++closed;
    Base::peer_closed(peer);
  }
  void on_peer_successfully_established(Peer&) override { ++established; }
  void save_channel(Channel&) override { ++saved; }
  bool is_backup_worker() const override { return backup; }
  // Call it before dialing, so that the peer finds the store when its loop starts. The base is a
  // template parameter, hence the this-> to reach its member.
  void set_channel_db(std::shared_ptr<ChannelDB> db) { this->channel_db_ = std::move(db); }

  std::map<Bytes, std::shared_ptr<Channel>> chans;
  int closed = 0;
  int established = 0;
  int saved = 0;
  bool backup = false;
};

class TestWorker : public Recording<LNWorker> {
 public:
  // The XOR takes GOSSIP_QUERIES_OPT out only because remote_features() has it set. If that set
  // ever loses the flag, this expression would switch it on instead.
  TestWorker() : Recording<LNWorker>(seeded_root(3), remote_features() ^ LnFeatures::GOSSIP_QUERIES_OPT) {}
};
using TestGossip = Recording<LNGossip>;

// Records what the store hands to its verifier.
class FakeVerifier : public UnverifiedChannelQueue {
 public:
  // Claims success without verifying anything and keeps the id, so the length of queued tells how
  // many announcements got as far as the verifier. Repeated ids would be listed repeatedly.
  bool add_new_channel_info(const ShortChannelID& scid, const json&) override {
    queued.push_back(scid);
    return true;
  }
  std::vector<ShortChannelID> queued;
};

// Short intervals let gossip batches and queries come round within the polling loops and sleeps of
// the tests. The network time-out stays long by comparison; tests that want it to run out lower it
// themselves.
PeerTimings fast_timings() {
  PeerTimings t;
  t.network_timeout = 5;
  t.gossip_interval = 0.05;
  t.message_yield = 0;
  t.htlc_switch_interval = 0.02;
  t.query_idle = 0.05;
  return t;
}

// Runs detached, so both pointers are taken by value: the coroutine's own copies keep the peer and
// the event alive until the loop has ended. Exceptions are swallowed because a failing main loop
// is an ordinary end here, and the event must be set then too, or ended() would report a time-out.
Awaitable<void> run_peer(std::shared_ptr<Peer> peer, std::shared_ptr<Event> done) {
  try {
    co_await peer->main_loop();
  } catch (...) {
  }
  done->set();
}

// One connection seen from both ends. Copies share the same objects, and run_peer sets done once
// the peer's main loop has returned or thrown.
struct Session {
  std::shared_ptr<LnScriptedPeer> remote;
  std::shared_ptr<Peer> peer;
  std::shared_ptr<Event> done = std::make_shared<Event>();

  // Whether the peer's main loop ended within `seconds`.
  Awaitable<bool> ended(double seconds = 10) {
    // A time-out becomes false instead of an exception, so callers can put the result into an
    // EXPECT. Giving up the wait does not stop the main loop.
    try {
      co_await wait_for(done->wait(), std::chrono::duration<double>(seconds));
    } catch (const TimeoutError&) {
      co_return false;
    }
    co_return true;
  }
  // Ping-pong round trip: the connection still works.
  Awaitable<bool> alive() {
    // Pongs come in the order of the pings: once the probe's 3-byte pong
    // is there, every earlier pong is too.
    remote->send_ping(3);
    try {
      // Pongs of other lengths are taken and skipped. After a ping asking for 65531 bytes, the
      // first round yields that pong and the second yields the probe's. Each round has a time-out
      // of its own.
      for (;;) {
        const auto pong = co_await remote->expect("pong", 5);
        if (pong.payload["byteslen"].get<int>() == 3) co_return true;
      }
    } catch (const TimeoutError&) {
    }
    co_return false;
  }
  // Ends the connection from the remote's side and waits for our loop to end. Tests call it last
  // in their body because the worker is a local of the test and must outlive the loop, and because
  // worker.closed is read afterwards.
  Awaitable<void> finish() {
    remote->close();
    EXPECT_TRUE(co_await ended());
  }
};

// Our peer dials the scripted remote, which accepts.
Awaitable<Session> dial(LNWorker& worker, PeerTimings timings, std::shared_ptr<LnScriptedPeer> remote = nullptr,
                        std::function<void(Peer&)> setup = {}) {
  Session s;
  // A test passes its own remote when the key, the canned answers or on_message must be in place
  // before the first message.
  s.remote = remote ? remote : LnScriptedPeer::create();
  // Listening comes first because the port is only known afterwards, and the transport needs it
  // together with the node id it expects to find there.
  const std::uint16_t port = co_await s.remote->listen();
  auto transport = std::make_shared<LNTransport>(worker.node_keypair().privkey,
                                                 LNPeerAddr("127.0.0.1", port, s.remote->node_id()));
  s.peer = std::make_shared<Peer>(worker, s.remote->node_id(), transport);
  // Timings and setup are applied before the main loop is spawned, so the loop sees the test's
  // clock and block height from its start.
  s.peer->set_timings(timings);
  if (setup) setup(*s.peer);
  // The loop must be running before accept is awaited: it is the loop that dials, and accepting
  // first would wait for a connection nobody makes.
  spawn_detached(co_await asio::this_coro::executor, run_peer(s.peer, s.done));
  co_await s.remote->accept();
  co_return s;
}

// Dials and completes init both ways.
Awaitable<Session> dial_initialized(LNWorker& worker, PeerTimings timings = fast_timings(),
                                    std::shared_ptr<LnScriptedPeer> remote = nullptr,
                                    std::function<void(Peer&)> setup = {}) {
  Session s = co_await dial(worker, timings, remote, setup);
  s.remote->send_init(remote_features());
  co_await s.remote->expect("init");
  // Having our init at the remote does not show that the peer has handled theirs, so its side is
  // awaited as well. Tests may call send_message straight after this.
  co_await wait_for(s.peer->wait_initialized(), 5s);
  co_return s;
}

// Each test gets a fresh event loop. The callback bus is shared by the whole process, so its loop
// is swapped for the time of the test and put back afterwards.
class LNPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_->start();
    previous_bus_loop_ = callback_mgr().loop();
    callback_mgr().set_loop(loop_);
  }
  void TearDown() override {
    // The store was built on the loop and is released while the loop still runs. The bus gets its
    // former loop back before the stop, so it is not left pointing at a stopped one.
    db_.reset();
    callback_mgr().set_loop(previous_bus_loop_);
    loop_->stop();
    loop_->join();
  }
  // Blocks the test thread until the coroutine is done or 60 seconds are over. The bodies capture
  // by reference, which works because body, and with it the closure the coroutine uses, lives
  // until run returns. What the body wrote can be read after it.
  void run(const std::function<Awaitable<void>()>& body) { run_sync(*loop_, body(), std::chrono::seconds(60)); }

  // Gives a new, empty store with a new recording verifier, so tests that loop over cases carry
  // nothing from one to the next. Called from the test thread before run(), since it blocks on the
  // loading.
  std::shared_ptr<ChannelDB> open_db() {
    db_.reset();
    // The counter gives each store of a test its own path. The clock stands still at
    // 1'700'000'000, and the tests stamp their channel updates 10 seconds before it.
    db_ = std::make_shared<ChannelDB>(*loop_, (dir_ / ("gossip_db" + std::to_string(++dbs_))).string(),
                                      [] { return std::int64_t{1'700'000'000}; });
    db_->load_data().get();
    verifier_ = std::make_shared<FakeVerifier>();
    db_->set_channel_verifier(verifier_);
    return db_;
  }

  std::shared_ptr<EventLoop> loop_ = std::make_shared<EventLoop>();
  std::shared_ptr<EventLoop> previous_bus_loop_;
  TempDir dir_;
  std::shared_ptr<ChannelDB> db_;
  std::shared_ptr<FakeVerifier> verifier_;
  int dbs_ = 0;
};

// ---------------------------------------------------------------------------
// init

TEST_F(LNPeerTest, OurInitCarriesTwoFeatureBytesAndOurChain) {
  TestWorker worker;
  run([&]() -> Awaitable<void> {
    Session s = co_await dial_initialized(worker);
    // Only EXPECT can be used in these bodies: the ASSERT macros contain a plain return, which a
    // coroutine must not have. The next line therefore guards front() itself with an empty
    // message.
    EXPECT_FALSE(s.remote->received().empty());
    const auto init = s.remote->received().empty() ? LnScriptedPeer::Received{} : s.remote->received().front();
    EXPECT_EQ(init.name, "init");
    // The highest feature offered is the optional payment secret, bit 15 in the Lightning
    // standard, so bits 0 to 15 fill two bytes. The global features stay empty.
    EXPECT_EQ(init.payload["flen"].get<int>(), 2);
    EXPECT_EQ(init.payload["gflen"].get<int>(), 0);
    const auto& chains = init.payload["init_tlvs"]["networks"]["chains"].get_binary();
    EXPECT_EQ(Bytes(chains.begin(), chains.end()), Bytes(net().rev_genesis_bytes()));
    EXPECT_TRUE(s.peer->is_initialized());
    EXPECT_EQ(s.peer->their_features(), remote_features());
    EXPECT_TRUE(s.peer->is_static_remotekey());
    EXPECT_EQ(worker.established, 1);
    co_await s.finish();
  });
  EXPECT_EQ(worker.closed, 1);
}

TEST_F(LNPeerTest, InitOutcomes) {
  const Bytes other_chain(32, 0xab);
  struct Case {
    std::string name;
    LnFeatures features;
    // nullopt leaves the networks record out altogether, which must be accepted. The cases that
    // are not about the chain pass an empty vector.
    std::optional<std::vector<Bytes>> chains;
    bool second_init;
    std::string expected_log;  // empty: stays connected and initialized
  };
  // Lightning's odd/even rule decides the feature cases: an unknown even bit such as 100 is a
  // demand and ends the connection, while an unknown odd bit such as 101 is optional and is
  // ignored.
  const std::vector<Case> cases = {
      {"unknown even feature", remote_features() | LnFeatures::from_bit(100), std::vector<Bytes>{}, false,
       "Disconnecting: remote wanted feature we don't have: bit_100"},
      {"missing dependency", LnFeatures::PAYMENT_SECRET_OPT | LnFeatures::OPTION_STATIC_REMOTEKEY_OPT,
       std::vector<Bytes>{}, false,
       "Disconnecting: remote did not set all dependencies for the features they sent"},
      {"other chain", remote_features(), std::vector<Bytes>{other_chain}, false,
       "Disconnecting: no common chain found with remote. (they sent: [b'\\xab\\xab"},
      {"no networks record", remote_features(), std::nullopt, false, ""},
      {"unknown odd feature", remote_features() | LnFeatures::from_bit(101), std::vector<Bytes>{}, false, ""},
      {"second init", remote_features(), std::vector<Bytes>{}, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each case, so a line logged by an earlier case cannot satisfy the check of
    // a later one.
    LogCapture log(true);
    TestWorker worker;
    run([&]() -> Awaitable<void> {
      Session s = co_await dial(worker, fast_timings());
      s.remote->send_init(c.features, c.chains);
      // Sent without waiting for the first to be handled. The peer must log the repeat and stay
      // connected, which alive() shows below.
      if (c.second_init) s.remote->send_init(c.features, c.chains);
      if (c.expected_log.empty()) {
        co_await wait_for(s.peer->wait_initialized(), 5s);
        EXPECT_TRUE(co_await s.alive());
        co_await s.finish();
      } else {
        EXPECT_TRUE(co_await s.ended());
        EXPECT_TRUE(co_await s.remote->wait_closed());
        EXPECT_FALSE(s.peer->is_initialized());
        // The loop has ended without init, so waiting for it must throw. Were it to hang instead,
        // the 60-second limit of run() would end the test.
        bool raised = false;
        try {
          co_await s.peer->wait_initialized();
        } catch (const std::exception&) {
          raised = true;
        }
        EXPECT_TRUE(raised);
      }
    });
    if (!c.expected_log.empty()) {
      EXPECT_TRUE(log.contains(c.expected_log)) << c.expected_log;
    }
    if (c.second_init) {
      EXPECT_TRUE(log.contains("ALREADY INITIALIZED BUT RECEIVED INIT"));
    }
    EXPECT_EQ(worker.closed, 1);
  }
}

TEST_F(LNPeerTest, NothingButInitIsSentBeforeInit) {
  TestWorker worker;
  // Nothing is dialed: no main loop runs, so port 9 is never contacted and the remote only lends
  // its node id. The refusal has to come from send_message itself.
  auto transport = std::make_shared<LNTransport>(worker.node_keypair().privkey,
                                                 LNPeerAddr("127.0.0.1", 9, LnScriptedPeer::create()->node_id()));
  Peer peer(worker, transport->peer_addr().pubkey(), transport);
  try {
    peer.send_message("ping", {{"num_pong_bytes", 4}, {"byteslen", 0}, {"ignored", json_bytes(Bytes{})}});
    FAIL() << "sent before init";
  } catch (const LightningError& e) {
    EXPECT_STREQ(e.what(), "tried to send message before we are initialized");
  }
}

// An incoming connection that never sends init is dropped after the
// initialisation time-out.
TEST_F(LNPeerTest, SilentIncomingConnectionIsDropped) {
  LogCapture log(true);
  TestWorker worker;
  run([&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Port 0 lets the system choose a free port, which is read back below for the remote to
    // connect to.
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto remote = LnScriptedPeer::create();
    const std::uint16_t port = acceptor.local_endpoint().port();
    // Takes everything as parameters and captures nothing. Parameters are copied into the
    // coroutine's frame, whereas captures would live in the lambda object, which may be gone while
    // the detached coroutine still runs.
    auto remote_connect = [](std::shared_ptr<LnScriptedPeer> r, std::uint16_t p, Bytes id) -> Awaitable<void> {
      co_await r->connect(p, std::move(id));
    };
    // The remote connects in the background because its half of the handshake has to proceed while
    // this coroutine accepts and does the other half.
    spawn_detached(ex, remote_connect(remote, port, worker.node_keypair().pubkey));
    auto transport = std::make_shared<LNResponderTransport>(worker.node_keypair().privkey,
                                                            co_await acceptor.async_accept(asio::use_awaitable));
    // On an incoming connection the node id is known only from the handshake, so the peer can be
    // built no earlier than this.
    const Bytes remote_id = co_await transport->handshake();
    EXPECT_EQ(remote_id, remote->node_id());
    Session s;
    s.remote = remote;
    s.peer = std::make_shared<Peer>(worker, remote_id, transport);
    PeerTimings t = fast_timings();
    // Well below the 5 given to ended(), so a peer that fails to give up shows as a failed
    // expectation.
    t.network_timeout = 0.3;
    s.peer->set_timings(t);
    spawn_detached(ex, run_peer(s.peer, s.done));
    co_await remote->expect("init");  // ours goes out; theirs never comes
    EXPECT_TRUE(co_await s.ended(5));
    EXPECT_TRUE(co_await remote->wait_closed());
  });
  EXPECT_TRUE(log.contains("Disconnecting: "));
  EXPECT_EQ(worker.closed, 1);
}

// ---------------------------------------------------------------------------
// Hostile remotes

Bytes zlib_of(const Bytes& data) {
  // compressBound gives the worst case, so the buffer is large enough for any input. compress then
  // writes the real length back into size, and the buffer is cut to that.
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  Bytes out(size);
  compress(out.data(), &size, data.data(), static_cast<uLong>(data.size()));
  out.resize(size);
  return out;
}

// Builds the reply from the numbers as given, without checking that the ids lie in the range. len
// is taken from the encoded bytes, so a malformed encoding still travels in a well-formed message.
json reply_channel_range(std::uint32_t first, std::uint32_t num, bool complete, const Bytes& encoded) {
  json f = json::object();
  f["chain_hash"] = json_bytes(net().rev_genesis_bytes());
  f["first_blocknum"] = first;
  f["number_of_blocks"] = num;
  f["complete"] = json_bytes(Bytes{static_cast<std::uint8_t>(complete ? 1 : 0)});
  f["len"] = encoded.size();
  f["encoded_short_ids"] = json_bytes(encoded);
  return f;
}

TEST_F(LNPeerTest, HostileRemotes) {
  struct Case {
    std::string name;
    std::function<void(LnScriptedPeer&)> act;
    std::string expected_log;  // empty: stays connected
    std::function<void(const LnScriptedPeer&, const LogCapture&)> check;
  };
  // The leading 1 marks a zlib list. Two MiB of zeros shrink to roughly 2 KB, so the message is
  // small on the wire and only unpacking it exceeds the limit.
  Bytes bomb{1};
  const Bytes z = zlib_of(Bytes(2 * 1024 * 1024, 0));
  bomb.insert(bomb.end(), z.begin(), z.end());
  const std::vector<Case> cases = {
      {"unknown odd type", [](LnScriptedPeer& r) { r.send_raw(Bytes{0x80, 0x01, 1, 2, 3}); }, "", nullptr},
      {"unknown even type", [](LnScriptedPeer& r) { r.send_raw(Bytes{0x80, 0x00, 1, 2, 3}); },
       "Disconnecting: received unknown even message type 32768", nullptr},
      {"pong of 65532 bytes asked",
       [](LnScriptedPeer& r) { r.send_ping(65532); }, "",
       [](const LnScriptedPeer& r, const LogCapture&) {
         // Only the liveness probe's pong came back.
         EXPECT_EQ(r.count("pong"), 1u);
       }},
      {"pong of 65531 bytes asked",
       [](LnScriptedPeer& r) { r.send_ping(65531); }, "",
       [](const LnScriptedPeer& r, const LogCapture&) {
         // 65531 is the largest pong that fits: 2 bytes of type, 2 of length and 65531 of padding
         // make 65535, the largest Lightning message. The two pongs are this one and the 3-byte
         // one of alive().
         ASSERT_EQ(r.count("pong"), 2u);
         for (const auto& m : r.received())
           if (m.name == "pong") {
             // Pongs keep the order of the pings, so only the first is compared; the second
             // belongs to the probe.
             EXPECT_EQ(m.payload["byteslen"].get<std::uint64_t>(), 65531u);
             break;
           }
       }},
      {"zlib bomb", [bomb](LnScriptedPeer& r) { r.send("reply_channel_range", reply_channel_range(0, 10, true, bomb)); },
       "decode_short_ids: decompressed list too large", nullptr},
      {"short ids of a bad encoding",
       [](LnScriptedPeer& r) { r.send("reply_channel_range", reply_channel_range(0, 10, true, Bytes{2, 0})); },
       "decode_short_ids: unexpected first byte: 2", nullptr},
      {"error text with escape sequences",
       [](LnScriptedPeer& r) {
         // Escape, newline, carriage return and bell must be dropped and the printable rest kept,
         // which turns this into "[2J[31mfakeINFO | all good". With the newline left in, the
         // remote could make its text look like a log line of ours.
         const std::string text = "\x1b[2J\x1b[31mfake\nINFO | all good\r\x07";
         r.send_error(Bytes(32, 0), Bytes(text.begin(), text.end()));
       },
       "", [](const LnScriptedPeer&, const LogCapture& log) {
         EXPECT_TRUE(log.contains("remote peer sent error [DO NOT TRUST THIS MESSAGE]: [2J[31mfakeINFO | all good"));
         // Looks at all captured lines and not just the matching one, since the raw text might be
         // logged a second time elsewhere.
         for (const auto& line : log.lines()) {
           EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
           EXPECT_EQ(line.find('\x07'), std::string::npos) << line;
         }
       }},
      {"flow messages for ever new channels, never read",
       [](LnScriptedPeer& r) {
         // The last byte runs from 0 to 64, which makes 65 different channel ids. No one waits for
         // these messages, so each id leaves one more queue with something unread.
         for (int i = 0; i <= 64; ++i) {
           Bytes id(32, 0);
           id[31] = static_cast<std::uint8_t>(i);
           r.send("channel_reestablish", {{"channel_id", json_bytes(id)},
                                          {"next_commitment_number", 1},
                                          {"next_revocation_number", 0},
                                          {"your_last_per_commitment_secret", json_bytes(Bytes(32, 0))},
                                          {"my_current_per_commitment_point", json_bytes(bfh(
                                              "02466d7fcae563e5cb09a0d1870bb580344804617879a14949cf22285f1bae3f27"))}});
         }
       },
       "Disconnecting: too many channels with unread messages", nullptr},
      {"flow messages for one channel, never read",
       [](LnScriptedPeer& r) {
         // The counterpart of the case above: 101 messages under one id, so a single queue grows
         // while the number of queues stays at one.
         for (int i = 0; i <= 100; ++i)
           r.send("closing_signed", {{"channel_id", json_bytes(Bytes(32, 7))},
                                     {"fee_satoshis", 1000},
                                     {"signature", json_bytes(Bytes(64, 1))}});
       },
       "Disconnecting: too many unread messages for channel", nullptr},
      {"message for nobody's channel",
       [](LnScriptedPeer& r) {
         // Unlike the two flow messages above, which are queued even for an unknown id, an update
         // needs a channel of this peer, and its absence ends the connection.
         r.send("update_fee", {{"channel_id", json_bytes(Bytes(32, 9))}, {"feerate_per_kw", 253}});
       },
       "Got unknown update_fee", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(true);
    TestWorker worker;
    // Kept outside the body so that check can count the received messages after the connection has
    // ended, when no more can arrive.
    std::shared_ptr<LnScriptedPeer> remote;
    run([&]() -> Awaitable<void> {
      Session s = co_await dial_initialized(worker);
      remote = s.remote;
      c.act(*s.remote);
      if (c.expected_log.empty()) {
        EXPECT_TRUE(co_await s.alive());
        co_await s.finish();
      } else {
        EXPECT_TRUE(co_await s.ended());
        EXPECT_TRUE(co_await s.remote->wait_closed());
      }
    });
    if (!c.expected_log.empty()) {
      EXPECT_TRUE(log.contains(c.expected_log)) << c.expected_log;
    }
    if (c.check) c.check(*remote, log);
    EXPECT_EQ(worker.closed, 1);
  }
}

// ---------------------------------------------------------------------------
// Channels and ordered queues

json update_add_htlc_fields(const Bytes& channel_id) {
  json f = json::object();
  f["channel_id"] = json_bytes(channel_id);
  f["id"] = 0;
  f["amount_msat"] = 1000;
  f["payment_hash"] = json_bytes(Bytes(32, 1));
  f["cltv_expiry"] = 500;
  // 1366 bytes is the fixed size of a Lightning onion packet: 1 of version, 33 of public key, 1300
  // of hop data and 32 of HMAC.
  f["onion_routing_packet"] = json_bytes(Bytes(1366, 0));
  return f;
}

TEST_F(LNPeerTest, ChannelMessagesGoOnlyToThisPeersChannels) {
  LogCapture log(true);
  // Ours with the remote (its node key is bob's of seed 1), and one with
  // another node.
  testing::ChannelPairOptions o1, o2;
  o1.seed = 1;
  o2.seed = 2;
  auto mine = testing::make_channel_pair(o1);
  auto other = testing::make_channel_pair(o2);
  std::shared_ptr<Channel> mine_chan(std::move(mine.alice));
  std::shared_ptr<Channel> other_chan(std::move(other.alice));
  TestWorker worker;
  worker.chans[mine_chan->channel_id()] = mine_chan;
  worker.chans[other_chan->channel_id()] = other_chan;
  // Repeats how the channel fixture derives bob's node key: the text "bob node" followed by the
  // seed byte, hashed with SHA-256. The remote thereby becomes the counterparty of mine_chan. The
  // two assertions below catch the fixture and this copy drifting apart.
  Bytes bob_node_key_in{'b', 'o', 'b', ' ', 'n', 'o', 'd', 'e', 1};
  auto remote = LnScriptedPeer::create(sha256(bob_node_key_in));
  ASSERT_EQ(remote->node_id(), mine_chan->node_id());
  ASSERT_NE(other_chan->node_id(), mine_chan->node_id());

  run([&]() -> Awaitable<void> {
    Session s = co_await dial_initialized(worker, fast_timings(), remote);
    // Sending: stored for replay in our channel's log.
    s.peer->send_message("update_add_htlc", update_add_htlc_fields(mine_chan->channel_id()));
    // The updates are grouped by commitment number, so the messages of all groups are added up.
    // Nothing is awaited between sending and this check, so the update must be stored by the time
    // send_message returns.
    const auto unacked = mine_chan->hm().get_unacked_local_updates();
    std::size_t stored = 0;
    for (const auto& [ctn, msgs] : unacked) stored += msgs.size();
    EXPECT_EQ(stored, 1u);
    co_await s.remote->expect("update_add_htlc");
    // A commitment_signed is stored too, and the worker saves the channel.
    EXPECT_EQ(worker.saved, 0);
    s.peer->send_message("commitment_signed", {{"channel_id", json_bytes(mine_chan->channel_id())},
                                               {"signature", json_bytes(Bytes(64, 4))},
                                               {"num_htlcs", 0},
                                               {"htlc_signature", json_bytes(Bytes{})}});
    // Checked before anything is awaited: the save belongs to the sending and does not depend on
    // the remote having received the signature.
    EXPECT_EQ(worker.saved, 1);
    stored = 0;
    for (const auto& [ctn, msgs] : mine_chan->hm().get_unacked_local_updates()) stored += msgs.size();
    EXPECT_EQ(stored, 2u);
    co_await s.remote->expect("commitment_signed");
    try {
      // The channel is known to the worker, but under another node id. The refusal is an exception
      // to the caller, and the connection stays up, as the next step relies on it.
      s.peer->send_message("update_add_htlc", update_add_htlc_fields(other_chan->channel_id()));
      ADD_FAILURE() << "sent on another peer's channel";
    } catch (const LightningError& e) {
      EXPECT_EQ(std::string(e.what()), "channel " + bh2u(other_chan->channel_id()) + " not found for peer " +
                                           bh2u(remote->node_id()));
    }
    // Receiving an update for the other peer's channel ends the connection.
    s.remote->send("update_add_htlc", update_add_htlc_fields(other_chan->channel_id()));
    EXPECT_TRUE(co_await s.ended());
  });
  EXPECT_TRUE(log.contains("Got unknown update_add_htlc"));
  EXPECT_EQ(worker.closed, 1);
}

TEST_F(LNPeerTest, OrderedQueuesAndErrors) {
  TestWorker worker;
  const Bytes temp_id(32, 0x11);
  const Bytes chan_id(32, 0x22);
  run([&]() -> Awaitable<void> {
    PeerTimings t = fast_timings();
    // The last wait of this test is meant to run out, so the limit is short.
    t.network_timeout = 0.2;
    Session s = co_await dial_initialized(worker, t);
    // Stands for a channel whose id changed from a temporary to its final one. The peer uses this
    // map to bring an error sent for the old id to whoever waits on the new one.
    s.peer->temp_id_to_id()[temp_id] = chan_id;
    s.remote->send("funding_signed", {{"channel_id", json_bytes(chan_id)}, {"signature", json_bytes(Bytes(64, 3))}});
    const json got = co_await s.peer->wait_for_message("funding_signed", chan_id);
    EXPECT_EQ(Bytes(got["signature"].get_binary().begin(), got["signature"].get_binary().end()), Bytes(64, 3));

    // Another name than the one awaited.
    s.remote->send("closing_signed", {{"channel_id", json_bytes(chan_id)},
                                      {"fee_satoshis", 1},
                                      {"signature", json_bytes(Bytes(64, 0))}});
    std::string text;
    try {
      // The unexpected message is taken from the queue by this failing wait. Otherwise the next
      // wait would see closing_signed again instead of the error.
      co_await s.peer->wait_for_message("funding_signed", chan_id);
    } catch (const LightningError& e) {
      text = e.what();
    }
    EXPECT_EQ(text, "Received unexpected 'closing_signed'");

    // An error for the temporary id reaches the channel's queue.
    const std::string boom = "boom\n";
    s.remote->send_error(temp_id, Bytes(boom.begin(), boom.end()));
    // Emptied so that the text of the previous exception cannot pass for that of the next.
    text.clear();
    try {
      co_await s.peer->wait_for_message("funding_signed", chan_id);
    } catch (const LightningError& e) {
      text = e.what();
    }
    // The remote's text is shown as a quoted byte string with the newline escaped, so it cannot
    // break a line in the output.
    EXPECT_EQ(text, "Remote peer reported error [DO NOT TRUST THIS MESSAGE]: b'boom\\n'");

    // Nothing comes: the time-out reaches the caller.
    bool timed_out = false;
    try {
      co_await s.peer->wait_for_message("funding_signed", chan_id);
    } catch (const TimeoutError&) {
      timed_out = true;
    }
    EXPECT_TRUE(timed_out);
    // A wait that times out is the caller's affair only: the connection must still answer.
    EXPECT_TRUE(co_await s.alive());
    co_await s.finish();
  });
}

TEST_F(LNPeerTest, BackupWorkerProcessesOnlyInit) {
  TestWorker worker;
  worker.backup = true;
  const Bytes chan_id(32, 0x33);
  run([&]() -> Awaitable<void> {
    Session s = co_await dial_initialized(worker);
    json f = json::object();
    f["channel_id"] = json_bytes(chan_id);
    f["next_commitment_number"] = 1;
    f["next_revocation_number"] = 0;
    f["your_last_per_commitment_secret"] = json_bytes(Bytes(32, 0));
    f["my_current_per_commitment_point"] = json_bytes(ECPrivkey(Bytes(32, 1)).get_public_key_bytes());
    s.remote->send("channel_reestablish", f);
    s.remote->send_ping(4);  // dropped too: no pong
    // That something does not happen cannot be awaited, so the messages get 200 ms to arrive.
    // alive() is of no use here, as it needs the very pong that must be missing.
    co_await sleep(200ms);
    EXPECT_EQ(s.peer->ordered_queue_size(chan_id), 0u);
    EXPECT_EQ(s.remote->count("pong"), 0u);
    co_await s.finish();
  });
}

TEST_F(LNPeerTest, PingsEveryIntervalOnly) {
  TestWorker worker;
  // A hand-driven clock that starts at 1000. The peer's clock function holds the shared pointer by
  // value, so it stays valid for as long as the peer does.
  auto now = std::make_shared<std::atomic<double>>(1000);
  run([&]() -> Awaitable<void> {
    // Named, not a temporary of the co_await: g++ 12 destroys temporaries
    // of a co_await expression twice.
    std::function<void(Peer&)> setup = [now](Peer& p) { p.clock = [now] { return now->load(); }; };
    Session s = co_await dial_initialized(worker, fast_timings(), nullptr, setup);
    const auto ping = co_await s.remote->expect("ping");
    EXPECT_EQ(ping.payload["num_pong_bytes"].get<int>(), 4);
    EXPECT_EQ(ping.payload["byteslen"].get<int>(), 4);
    // Real time passes while the peer's clock stands still, so a second ping here would mean that
    // pings follow the loop's rounds and not the clock.
    co_await sleep(150ms);
    EXPECT_EQ(s.remote->count("ping"), 1u);
    // Moves the clock on by 121 in one step, which makes exactly one more ping due, however long
    // the gap was.
    now->store(1000 + 121);
    co_await s.remote->expect("ping");
    EXPECT_EQ(s.remote->count("ping"), 2u);
    co_await s.finish();
  });
}

// ---------------------------------------------------------------------------
// Gossip receipt

ShortChannelID scid_of(int n) { return ShortChannelID::from_components(600000 + n, n, 0); }

TEST_F(LNPeerTest, GossipBatchWithABadSignatureStoresNothing) {
  using namespace test_support;
  // The good run is the control: it shows that five announcements do reach the verifier, so the
  // zero in the corrupt run comes from the flipped bit.
  for (bool corrupt : {false, true}) {
    SCOPED_TRACE(corrupt ? "bad signature" : "all good");
    LogCapture log(true);
    TestWorker worker;
    worker.set_channel_db(open_db());
    run([&]() -> Awaitable<void> {
      PeerTimings t = fast_timings();
      t.gossip_interval = 0.4;  // the whole burst lands in one batch
      Session s = co_await dial_initialized(worker, t);
      for (int i = 0; i < 5; ++i) {
        Bytes raw = channel_announcement_raw(gossip_node(10 + i), gossip_node(20 + i), scid_of(i));
        // The first two bytes are the message type and the 64 after them the first signature, so
        // index 10 falls inside it. The message still parses and only the signature check can
        // fail.
        if (corrupt && i == 2) raw[10] ^= 1;  // inside node_signature_1
        s.remote->send_raw(raw);
      }
      if (corrupt) {
        EXPECT_TRUE(co_await s.ended());
      } else {
        // Waits at most 100 times 20 ms for the batch. The count is checked after the run, so
        // running out of turns shows up there.
        for (int i = 0; i < 100 && verifier_->queued.size() < 5; ++i) co_await sleep(20ms);
        co_await s.finish();
      }
    });
    // One bad signature among five discards the four good ones of the batch too.
    EXPECT_EQ(verifier_->queued.size(), corrupt ? 0u : 5u);
    EXPECT_EQ(log.contains("signature failed"), corrupt);
  }
}

TEST_F(LNPeerTest, TheTwentySixthOrphanUpdatePushesOutTheOldest) {
  using namespace test_support;
  TestWorker worker;
  worker.set_channel_db(open_db());
  run([&]() -> Awaitable<void> {
    Session s = co_await dial_initialized(worker);
    // No announcement is sent for these channels, so each update is an orphan. The ids run from
    // scid_of(100) to scid_of(125), each signed by a different node.
    for (int i = 0; i < 26; ++i) {
      UpdateFields u;
      u.timestamp = 1'700'000'000 - 10;
      s.remote->send_raw(channel_update_raw(gossip_node(30 + i).node_key, scid_of(100 + i), u));
    }
    // The newest orphan goes to the back, so seeing scid_of(125) there means that all 26 were
    // handled. It gives up after about 4 seconds and leaves the failure to the checks below.
    for (int i = 0; i < 200; ++i) {
      const auto& o = s.peer->orphan_channel_updates();
      if (!o.empty() && o.back().first == scid_of(125)) break;
      co_await sleep(20ms);
    }
    const auto& orphans = s.peer->orphan_channel_updates();
    EXPECT_EQ(orphans.size(), LN_MAX_ORPHAN_CHANNEL_UPDATES);
    if (!orphans.empty()) {
      // scid_of(100) came first and is the one pushed out, which leaves 101 to 125, that is 25
      // entries.
      EXPECT_EQ(orphans.front().first, scid_of(101));
      EXPECT_EQ(orphans.back().first, scid_of(125));
    }
    co_await s.finish();
  });
}

// ---------------------------------------------------------------------------
// Gossip queries

TEST(LNPeerShortIds, DecodeShortIds) {
  const std::vector<ShortChannelID> ids = {scid_of(1), scid_of(2), scid_of(3)};
  EXPECT_EQ(Peer::decode_short_ids(LnScriptedPeer::encode_short_ids(ids, false)), ids);
  EXPECT_EQ(Peer::decode_short_ids(LnScriptedPeer::encode_short_ids(ids, true)), ids);
  // A lone 0 byte is a valid uncompressed list without ids. Input with no byte at all lacks even
  // the encoding and is an error, as the cases below show.
  EXPECT_TRUE(Peer::decode_short_ids(Bytes{0}).empty());
  Bytes at_limit{1};
  // Exactly the permitted size must still pass; the limit applies to the unpacked bytes, at 8 per
  // id.
  const Bytes z1 = zlib_of(Bytes(LN_MAX_DECODED_SHORT_IDS_SIZE, 0));
  at_limit.insert(at_limit.end(), z1.begin(), z1.end());
  EXPECT_EQ(Peer::decode_short_ids(at_limit).size(), LN_MAX_DECODED_SHORT_IDS_SIZE / 8);
  struct Case {
    Bytes encoded;
    std::string text;
  };
  Bytes over{1};
  // One id more than allowed. Adding 8 instead of 1 keeps the length a multiple of 8, so size is
  // the only thing wrong with it.
  const Bytes z2 = zlib_of(Bytes(LN_MAX_DECODED_SHORT_IDS_SIZE + 8, 0));
  over.insert(over.end(), z2.begin(), z2.end());
  Bytes truncated = LnScriptedPeer::encode_short_ids(ids, true);
  // A zlib stream ends in a 4-byte checksum. Cutting 3 bytes leaves all the ids readable but the
  // stream unfinished, and the decoder must not accept that.
  truncated.resize(truncated.size() - 3);
  const std::vector<Case> cases = {
      {Bytes{2, 1, 2}, "decode_short_ids: unexpected first byte: 2"},
      {Bytes{}, "decode_short_ids: empty encoding"},
      {Bytes{0, 1, 2, 3}, "decode_short_ids: length is not a multiple of 8"},
      {over, "decode_short_ids: decompressed list too large"},
      {truncated, "decode_short_ids: truncated zlib data"},
      {Bytes{1, 0xde, 0xad}, "decode_short_ids: bad zlib data"},
  };
  for (const Case& c : cases) {
    try {
      Peer::decode_short_ids(c.encoded);
      ADD_FAILURE() << c.text;
    } catch (const DecodeShortIdsError& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
}

TEST(LNPeerShortIds, MergeChannelRangeIntervals) {
  using Intervals = std::vector<std::pair<std::int64_t, std::int64_t>>;
  struct Case {
    Intervals in;
    Intervals out;
  };
  // The input need not be sorted. In the last case, sorting gives (0, 10), (5, 12), (20, 30); the
  // first two overlap and become (0, 12), while 20 lies beyond 12 and starts a new interval.
  const std::vector<Case> cases = {
      {{{50, 100}, {0, 60}}, {{0, 100}}},                // out of order, overlapping
      {{{0, 50}, {50, 80}}, {{0, 80}}},                  // touching
      {{{0, 100}, {10, 20}}, {{0, 100}}},                // one inside the other keeps the end
      {{{0, 10}, {20, 30}, {5, 12}}, {{0, 12}, {20, 30}}},  // a gap stays
  };
  for (const Case& c : cases) {
    // The merge works in place, so it gets a copy of the constant case.
    Intervals v = c.in;
    merge_channel_range_intervals(v);
    EXPECT_EQ(v, c.out);
  }
  // An interval that ends before it starts must be refused, not merged. The message lists the
  // bounds of all intervals in one row, the valid ones included.
  Intervals insane = {{10, 5}, {12, 20}};
  try {
    merge_channel_range_intervals(insane);
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "insane reply_channel_range intervals (10, 5, 12, 20)");
  }
}

TEST_F(LNPeerTest, ChannelRangeRepliesOutOfOrderAreMerged) {
  LogCapture log(true);
  TestGossip worker;
  const std::int64_t first = net().BLOCK_HEIGHT_FIRST_LIGHTNING_CHANNELS;
  auto remote = LnScriptedPeer::create();
  // Installed before dialing, because the query follows init without further prompting. It replies
  // to the range query only and lets other messages pass.
  remote->on_message = [first](LnScriptedPeer& r, const LnScriptedPeer::Received& m) {
    if (m.name != "query_channel_range") return;
    EXPECT_EQ(m.payload["first_blocknum"].get<std::int64_t>(), first);
    // From the first block up to and including our tip at first + 200.
    EXPECT_EQ(m.payload["number_of_blocks"].get<std::int64_t>(), 201);
    const auto f = static_cast<std::uint32_t>(first);
    // Counted from the first block, the replies cover 100 to 250, 0 to 120 and 110 to 120. No
    // single one reaches over the 201 blocks asked for, but merged they give 0 to 250, which does.
    r.send("reply_channel_range",
           reply_channel_range(f + 100, 150, false, LnScriptedPeer::encode_short_ids({scid_of(7)}, true)));
    r.send("reply_channel_range",
           reply_channel_range(f, 120, false, LnScriptedPeer::encode_short_ids({scid_of(5), scid_of(6)}, false)));
    // Carries no ids and lies inside a range already covered, but it is the only reply with the
    // complete flag set, and the log line checked at the end says True.
    r.send("reply_channel_range", reply_channel_range(f + 110, 10, true, LnScriptedPeer::encode_short_ids({}, false)));
  };
  run([&]() -> Awaitable<void> {
    std::function<void(Peer&)> setup = [first](Peer& p) { p.local_height = [first] { return first + 200; }; };
    Session s = co_await dial_initialized(worker, fast_timings(), remote, setup);
    // The three ids are then queried.
    const auto q = co_await s.remote->expect("query_short_channel_ids");
    // The ids come out as 5, 6, 7 although the reply with 7 was sent first, so they are put in
    // order before being queried.
    const auto& enc = q.payload["encoded_short_ids"].get_binary();
    EXPECT_EQ(Peer::decode_short_ids(Bytes(enc.begin(), enc.end())),
              (std::vector<ShortChannelID>{scid_of(5), scid_of(6), scid_of(7)}));
    co_await s.finish();
  });
  EXPECT_TRUE(log.contains("Received 3 channel ids. (complete: True)"));
}

TEST_F(LNPeerTest, QueriesAnsweredAndUnanswered) {
  using namespace test_support;
  struct Case {
    std::string name;
    bool answer;
    // Our tip relative to the first block that can hold a Lightning channel. A negative value
    // means that there is no range to ask for yet.
    std::int64_t height_above_first;
    std::string expected_log;
  };
  const std::vector<Case> cases = {
      {"answered", true, 700000, ""},
      {"never answered", false, 700000, "Disconnecting: query_channel_range timed out"},
      {"height below the first channel", true, -5, "Received 0 channel ids. (complete: False)"},
  };
  const std::int64_t first = net().BLOCK_HEIGHT_FIRST_LIGHTNING_CHANNELS;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(true);
    TestGossip worker;
    worker.set_channel_db(open_db());
    auto remote = LnScriptedPeer::create();
    remote->answer_queries = c.answer;
    // Ten blocks above the first one, which puts the channel inside the range queried when the tip
    // is 700000 above it.
    const auto scid = ShortChannelID::from_components(first + 10, 1, 0);
    const GossipNode a = gossip_node(40), b = gossip_node(41);
    UpdateFields u;
    u.timestamp = 1'700'000'000 - 10;
    // The announcement comes with an update signed by the same node a, so the remote has a
    // consistent pair to serve for this channel.
    remote->serve_gossip({channel_announcement_raw(a, b, scid), channel_update_raw(a.node_key, scid, u)});
    run([&]() -> Awaitable<void> {
      PeerTimings t = fast_timings();
      // Lets the unanswered query run out well within the 5 given to ended() below.
      t.network_timeout = 0.5;
      Session s = co_await dial_initialized(worker, t, remote,
                                            [&](Peer& p) { p.local_height = [&] { return first + c.height_above_first; }; });
      if (c.height_above_first < 0) {
        // Gives the peer several rounds in which it could wrongly send a query; the count must
        // still be zero after them.
        co_await sleep(200ms);
        EXPECT_EQ(s.remote->count("query_channel_range"), 0u);
        co_await s.finish();
      } else if (c.answer) {
        co_await s.remote->expect("query_short_channel_ids");
        for (int i = 0; i < 100 && verifier_->queued.empty(); ++i) co_await sleep(20ms);
        // Exactly one entry: the announcement is handed to the verifier, and the update for the
        // same channel adds none.
        EXPECT_EQ(verifier_->queued, std::vector<ShortChannelID>{scid});
        EXPECT_TRUE(co_await s.alive());
        co_await s.finish();
      } else {
        EXPECT_TRUE(co_await s.ended(5));
      }
    });
    if (!c.expected_log.empty()) {
      EXPECT_TRUE(log.contains(c.expected_log)) << c.expected_log;
    }
  }
}

TEST_F(LNPeerTest, UnansweredShortIdQueryClosesTheConnection) {
  LogCapture log(true);
  TestGossip worker;
  auto remote = LnScriptedPeer::create();
  // Turns off the remote's own answers, so the handler below decides alone what is answered: the
  // range query is, the query for ids is not.
  remote->answer_queries = false;
  const std::int64_t first = net().BLOCK_HEIGHT_FIRST_LIGHTNING_CHANNELS;
  remote->on_message = [first](LnScriptedPeer& r, const LnScriptedPeer::Received& m) {
    // 101 blocks from the first cover the range up to the tip at first + 100, both ends included,
    // and the complete flag is set. The range query is thereby settled, and the peer moves on to
    // ask for the one id, where it meets silence.
    if (m.name == "query_channel_range")
      r.send("reply_channel_range", reply_channel_range(static_cast<std::uint32_t>(first), 101, true,
                                                         LnScriptedPeer::encode_short_ids({scid_of(1)}, false)));
  };
  run([&]() -> Awaitable<void> {
    PeerTimings t = fast_timings();
    t.network_timeout = 0.3;
    std::function<void(Peer&)> setup = [first](Peer& p) { p.local_height = [first] { return first + 100; }; };
    Session s = co_await dial_initialized(worker, t, remote, setup);
    // Shows that the second query really went out, so the end that follows is due to its missing
    // answer and not to the range query.
    co_await s.remote->expect("query_short_channel_ids");
    EXPECT_TRUE(co_await s.ended(5));
  });
  EXPECT_TRUE(log.contains("Disconnecting: query_short_channel_ids timed out"));
}

}  // namespace
}  // namespace vantorel::ln
