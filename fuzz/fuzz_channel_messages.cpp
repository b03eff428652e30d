// libFuzzer target: the channel messages a remote node sends over one open
// channel.
//
// Our node is a FixtureWorker holding its side of a channel from
// make_channel_pair (two HTLCs of ours to the remote, committed both ways);
// its Peer runs over a transport without a socket (what it sends is kept,
// nothing is ever read) and gets the input as a run of messages, each a
// 2-byte big-endian length and that many bytes, handed to
// `process_message`.  After each message the event loop runs what the
// message started (shutdown, the reestablish flow) and one pass of the
// HTLC switch.  The first input byte picks the set-up: bit 0, the remote
// funded the channel; bit 1, the channel comes back from a disconnection
// and the reestablish flow runs.
//
// What must hold:
//  - nothing crashes, and only our own errors are raised (the kinds the
//    message loop turns into a disconnect); the switch raises nothing;
//  - a refused message (raised, or the connection ended by a flow it fed)
//    leaves the channel record as it was, but for the state of the two
//    force-closing refusals (an HTLC expiry beyond block heights, a
//    malformed failure without BADONION); the run ends there, as the
//    connection would;
//  - the record always loads again as a channel.
//
// The seed corpus is written by this target: run it (fuzz_replay or the
// libFuzzer program) with VANTOREL_WRITE_CHANNEL_SEEDS=<dir> set.  The
// seeds are the messages of a remote that follows the protocol, answering
// what our peer sends, plus edge values.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/asyncio.h"
#include "core/bip32.h"
#include "core/bitcoin.h"
#include "core/callback_mgr.h"
#include "core/constants.h"
#include "core/crypto.h"
#include "core/exceptions.h"
#include "core/simple_config.h"
#include "lightning/lnchannel.h"
#include "lightning/lnhtlc.h"
#include "lightning/lnmsg.h"
#include "lightning/lnonion.h"
#include "lightning/lnpeer.h"
#include "lightning/lnrouter.h"
#include "lightning/lntransport.h"
#include "lightning/lnutil.h"
#include "tests/lightning/ln_channel_fixture.h"
#include "tests/support/ln_fixture_worker.h"
#include "wallet/invoices.h"

using namespace vantorel;
using namespace vantorel::ln;
using test_support::FixtureWorker;

namespace {

// Aborts instead of throwing, so a broken rule cannot be swallowed by the catch blocks around the
// code under test; unlike assert, it also works in builds with NDEBUG.
void check(bool ok) {
  if (!ok) std::abort();
}

// A stream that never delivers a byte: a read waits until close().
class IdleStream final : public TransportStream {
 public:
  // The timer's expiry is the largest time point there is, so a wait on it ends through cancel()
  // in close() and not by time passing.
  explicit IdleStream(asio::any_io_executor ex) : ex_(ex), timer_(ex, asio::steady_timer::time_point::max()) {}
  asio::any_io_executor get_executor() override { return ex_; }
  asio::awaitable<std::size_t> read_some(std::span<std::uint8_t>) override {
    // The flag covers a read that starts after close(): cancel() ends only waits already pending,
    // so without the test such a read would hang. The cancellation arrives in `ec` instead of as
    // an exception, and both paths return 0 bytes, the end of the stream.
    if (!closed_) {
      boost::system::error_code ec;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return 0;
  }
  asio::awaitable<void> write_all(ByteSpan) override { co_return; }
  void close() noexcept override {
    closed_ = true;
    timer_.cancel();
  }

 private:
  asio::any_io_executor ex_;
  asio::steady_timer timer_;
  bool closed_ = false;
};

// Keeps what the peer sends, unencrypted.
class CaptureTransport final : public LNResponderTransport {
 public:
  // The base class is initialised before the members, so it gets its copy of `stream` before the
  // pointer is moved into stream_. Both then refer to the same stream, which lets close() here end
  // a read pending in the base.
  CaptureTransport(Bytes privkey, std::shared_ptr<IdleStream> stream)
      : LNResponderTransport(std::move(privkey), stream), stream_(std::move(stream)) {}
  void send_bytes(ByteSpan message) override {
    if (closed_) throw LightningPeerConnectionClosed("the connection is closed");
    sent.emplace_back(message.begin(), message.end());
  }
  void close() override {
    closed_ = true;
    stream_->close();
  }
  // Plain messages in the order sent. Remote::answer() empties this while seeds are written; in a
  // fuzz run nothing does, and it lives as long as the session.
  std::vector<Bytes> sent;

 private:
  std::shared_ptr<IdleStream> stream_;
  bool closed_ = false;
};

// The chain height our worker reports. Expiries are chosen around it: the two fixture HTLCs end at
// 1500, the remote's payments at 1600.
constexpr std::int64_t kHeight = 1000;
// In millisatoshi: 200,000 sat for each of the two HTLCs.
constexpr std::int64_t kOurHtlcMsat = 200'000'000;
// The payment the remote may make to us (we know its preimage).
constexpr std::uint64_t kKnownPayment = 100;
constexpr std::int64_t kKnownPaymentMsat = 50'000'000;

// State built once per process and shared by the runs. The channel records are kept as JSON
// snapshots from which each Session and Remote builds its own Channel, while the worker and the
// loop are reused, so a Session has to reset what it touches in them.
struct Fixture {
  std::shared_ptr<EventLoop> loop = std::make_shared<EventLoop>();  // never started: polled here
  SimpleConfig config{json{{"dynamic_fees", false}, {"fee_per_kb", 20000}},
                      [](const std::optional<std::string>&) { return json::object(); },
                      [] {
                        return std::optional<std::string>(
                            (std::filesystem::temp_directory_path() / "vantorel-fuzz-channel-messages").string());
                      }};
  std::unique_ptr<FixtureWorker> worker;
  Bytes remote_priv;
  Bytes remote_id;
  // Both records of the channel, [0] we funded it, [1] the remote did.
  json ours[2];
  // Needed only by the seed writer, whose Remote plays the other side; a fuzz run takes the
  // remote's messages from the input.
  json theirs[2];
  std::string our_sweep, their_sweep;
};

// Derives the key from the tag alone, so the address is the same in every process. The address
// call names no network, which is why fixture() selects regtest first.
std::string address_of(const char* tag) {
  return public_key_to_p2wpkh(privkey_to_pubkey(sha256(to_bytes(std::string("fuzz sweep ") + tag))));
}

Fixture& fixture() {
  // The initialiser of a function-local static runs once, on the first call. The object is never
  // deleted, so no destructor of the loop or worker runs at process exit.
  static Fixture* f = [] {
    set_regtest();
    auto* fx = new Fixture;
    callback_mgr().set_loop(fx->loop);
    fx->worker = std::make_unique<FixtureWorker>(BIP32Node::from_rootseed(Bytes(32, 5), "standard"), fx->config);
    // Time stands still, so that an input gives the same result whenever it is replayed.
    fx->worker->clock = [] { return 1'700'000'000.0; };
    fx->worker->height = kHeight;
    fx->worker->start_with(*fx->loop, fx->config, nullptr);
    fx->remote_priv = sha256(to_bytes("fuzz remote node"));
    fx->remote_id = privkey_to_pubkey(fx->remote_priv);
    fx->our_sweep = address_of("ours");
    fx->their_sweep = address_of("theirs");
    // Alice is our node and Bob the remote in both passes; only the funder changes. The index
    // matches bit 0 of the mode byte: 0 means we funded the channel, 1 the remote did.
    for (int funder = 0; funder < 2; ++funder) {
      testing::ChannelPairOptions o;
      o.seed = 51;
      o.alice_is_initiator = funder == 0;
      o.alice_node_id = fx->worker->node_keypair().pubkey;
      o.bob_node_id = fx->remote_id;
      o.alice_sweep_address = fx->our_sweep;
      o.bob_sweep_address = fx->their_sweep;
      o.to_self_delay = 10;
      testing::ChannelPair p = testing::make_channel_pair(o);
      // The loop value picks the preimage while HTLC ids count from 0, so id 0 is paid with
      // preimage_of(1) and id 1 with preimage_of(2). The seeds below depend on this pairing.
      for (std::uint64_t n : {1, 2}) testing::send_htlc(*p.alice, *p.bob, testing::make_htlc(kOurHtlcMsat, n, 1500));
      // Both commitments must hold the HTLCs before the snapshot is taken; only then may the
      // remote fulfil or fail them in its first message.
      testing::commit_both_ways(*p.alice, *p.bob);
      fx->ours[funder] = p.alice->storage()->to_json();
      fx->theirs[funder] = p.bob->storage()->to_json();
    }
    return fx;
  }();
  return *f;
}

// Runs ready handlers without blocking until a pass finds none. The limit of 256 passes keeps work
// that reschedules itself from hanging the target.
void poll(Fixture& fx) {
  for (int i = 0; i < 256 && fx.loop->context().poll() > 0; ++i) {
  }
}

// Spawned with asio::detached, a coroutine's exception would be dropped, so it is stored for the
// caller and `done` is set on either outcome. The shared pointers keep both results valid even if
// the coroutine outlives the code that started it.
Awaitable<void> run_and_flag(Awaitable<void> task, std::shared_ptr<bool> done, std::shared_ptr<std::exception_ptr> error) {
  try {
    co_await std::move(task);
  } catch (...) {
    *error = std::current_exception();
  }
  *done = true;
}

// What the switch does each step for an open channel, twice (so that a
// removal it makes is signed too).
Awaitable<void> switch_pass(std::shared_ptr<Peer> peer, std::shared_ptr<Channel> chan) {
  if (peer->is_closed() || !chan->can_send_ctx_updates()) co_return;
  peer->maybe_send_commitment(*chan);
  co_await peer->process_unfulfilled_htlcs(chan);
  // Asked again because the state may have changed while the HTLCs were processed.
  if (chan->can_send_ctx_updates()) peer->maybe_send_commitment(*chan);
}

// VANTOREL_FUZZ_VERBOSE set: each message's outcome on standard error.
bool verbose() {
  // The environment is read once, on the first call, so the test costs little for each message.
  static const bool on = std::getenv("VANTOREL_FUZZ_VERBOSE") != nullptr;
  return on;
}

// For log lines only: fuzzed bytes often do not decode, and that must not end the run here, so any
// standard exception turns into a placeholder.
std::string message_name(ByteSpan raw) {
  try {
    return decode_msg(raw).first;
  } catch (const std::exception&) {
    return "(undecodable)";
  }
}

// One connection of the remote with our node over the fixture channel.
class Session {
 public:
  // Bit 0 of the mode selects the channel record and bit 1 the reestablish flow, so mode 3 is a
  // channel funded by the remote that comes back from a disconnection. The constructor returns
  // with the init exchange done and the loop polled, ready for the first deliver().
  Session(Fixture& fx, std::uint8_t mode) : fx_(fx), funder_(mode & 1), reestablish_((mode & 2) != 0) {
    FixtureWorker& w = *fx.worker;
    // The worker outlives the session, so the lists left by the previous run are emptied;
    // otherwise a result could depend on the inputs run before it.
    w.broadcasts.clear();
    w.force_closed.clear();
    w.sent_payments.clear();
    w.received_payments.clear();
    w.failed_payments.clear();
    w.mark_channels_good_on_init = !reestablish_;
    const Bytes preimage = testing::preimage_of(kKnownPayment);
    // Makes the one payment the remote can complete: the worker knows its hash, amount (50,000
    // sat) and preimage, so a matching HTLC can be fulfilled.
    w.add_payment(sha256(preimage), kKnownPaymentMsat / 1000, Direction::RECEIVED, PR_UNPAID);
    w.add_preimage(preimage);
    chan = std::make_shared<Channel>(StoredDict::create(fx.ours[funder_]), fx.our_sweep, std::string("fuzz"));
    chan->set_peer_state(PeerState::DISCONNECTED);
    w.add_channel(chan);

    auto stream = std::make_shared<IdleStream>(fx.loop->get_executor());
    transport = std::make_shared<CaptureTransport>(Bytes(32, 7), stream);
    transport->init_session(TransportKeys{Bytes(32, 1), Bytes(32, 2), Bytes(32, 3)});
    peer = std::make_shared<Peer>(w, fx.remote_id, transport);
    PeerTimings t;
    // No pause between messages, and periodic work set far beyond the length of a run, so that
    // what happens follows from the input and not from timers.
    t.message_yield = 0;
    t.htlc_switch_interval = 1e6;  // the target runs the switch itself
    t.ping_interval = 1e9;
    t.gossip_interval = 1e6;
    t.query_idle = 1e6;
    peer->set_timings(t);
    // The main loop is started and polled before the remote's init is handed over. As the stream
    // delivers nothing, the loop then just waits, and messages enter through process_message()
    // alone.
    asio::co_spawn(fx.loop->context(), run_and_flag(peer->main_loop(), main_done_, main_error_), asio::detached);
    poll(fx);
    peer->process_message(remote_init());
    poll(fx);
    // A failed init would mean a broken set-up, not a finding about the input, and every later
    // message would test nothing useful; so stop at once.
    check(peer->is_initialized());
    if (reestablish_) {
      // The flow runs as a task of the peer and is driven by polling; the remote's
      // channel_reestablish has to come from the input.
      peer->spawn(peer->reestablish_channel(chan));
    } else {
      chan->set_peer_state(PeerState::GOOD);
    }
    poll(fx);
  }

  // The main loop must have finished before the peer and stream go away, so it is polled for up to
  // 64 rounds after closing, and one that hangs aborts. The channel is then taken out of the
  // shared worker, since the next session adds one built from the same snapshots.
  ~Session() {
    peer->close_and_cleanup();
    for (int i = 0; i < 64 && !*main_done_; ++i) poll(fx_);
    check(*main_done_);
    fx_.worker->remove_channel(chan->channel_id());
  }

  // Whether the message was taken (false: refused, the connection ends).
  bool deliver(ByteSpan raw) {
    // Hands one message to the peer in two stages. First the message and the tasks it woke are
    // run, and a refusal is checked against this snapshot of the record; only a message that was
    // taken goes on to the switch pass.
    json before = chan->storage()->to_json();
    const std::size_t force_closes = fx_.worker->force_closed.size();
    bool refused = false;
    std::string why;
    try {
      peer->process_message(raw);
    } catch (const VantorelError& e) {
      refused = true;
      why = e.what();
    }
    poll(fx_);
    // A message can be accepted by process_message() and still make a waiting flow, such as the
    // reestablish one, close the connection during the poll. That is a refusal too.
    if (!refused && peer->is_closed()) {
      refused = true;
      why = "the connection ended";
    }
    if (verbose()) std::fprintf(stderr, "  %s: %s\n", message_name(raw).c_str(), refused ? why.c_str() : "taken");
    if (refused) {
      json after = chan->storage()->to_json();
      // A force close during this message may change the state, so that one key is left out on
      // both sides; everything else in the record must still be equal.
      if (fx_.worker->force_closed.size() > force_closes) {
        before.erase("state");
        after.erase("state");
      }
      if (after != before) {
        std::fprintf(stderr, "the channel record changed on a refused message\nbefore: %s\nafter:  %s\n",
                     before.dump().c_str(), after.dump().c_str());
        std::abort();
      }
      return false;
    }
    // The pass gets fresh flags for each message. It must finish within the polling rounds, so a
    // switch that waits for something aborts at the check, and an error it raised is rethrown out
    // of the target.
    auto done = std::make_shared<bool>(false);
    auto error = std::make_shared<std::exception_ptr>();
    asio::co_spawn(fx_.loop->context(), run_and_flag(switch_pass(peer, chan), done, error), asio::detached);
    for (int i = 0; i < 64 && !*done; ++i) poll(fx_);
    check(*done);
    if (*error) std::rethrow_exception(*error);
    // The switch pass may itself have closed the connection, in which case the run ends although
    // the message was taken.
    return !peer->is_closed();
  }

  // The record loads again.
  void check_record_loads() const {
    // Building the channel is the test: a record that cannot be read throws, and the exception
    // escapes to the fuzzer.
    Channel again(StoredDict::create(chan->storage()->to_json()), fx_.our_sweep, std::string("fuzz again"));
    (void)again.get_state();
  }

  std::shared_ptr<Channel> chan;
  std::shared_ptr<CaptureTransport> transport;
  std::shared_ptr<Peer> peer;

 private:
  // The smallest init our peer needs for these channels: no global features, and the optional form
  // of each feature bit. `flen` is taken from the encoded bytes, so the two stay in step if a
  // feature is added.
  static Bytes remote_init() {
    json f = json::object();
    f["gflen"] = 0;
    f["globalfeatures"] = json_bytes(Bytes{});
    const Bytes features = (LnFeatures::OPTION_DATA_LOSS_PROTECT_OPT | LnFeatures::OPTION_STATIC_REMOTEKEY_OPT |
                            LnFeatures::VAR_ONION_OPT | LnFeatures::PAYMENT_SECRET_OPT)
                               .to_bytes();
    f["flen"] = features.size();
    f["features"] = json_bytes(features);
    return encode_msg("init", f);
  }

  Fixture& fx_;
  int funder_;
  bool reestablish_;
  // Shared with the main loop's coroutine, which holds its own copy of the pointer and sets the
  // flag when it ends.
  std::shared_ptr<bool> main_done_ = std::make_shared<bool>(false);
  std::shared_ptr<std::exception_ptr> main_error_ = std::make_shared<std::exception_ptr>();
};

// ---------------------------------------------------------------------------
// The seed corpus

Bytes bytes_field(const json& payload, const char* name) {
  // A missing field or one that is not binary makes the JSON library throw, which stops the seed
  // writer instead of yielding an empty value.
  const auto& b = payload.at(name).get_binary();
  return Bytes(b.begin(), b.end());
}

// The remote's side of the channel, answering what our peer sends as the
// protocol asks; every message it sends is one of the seed's.
class Remote {
 public:
  Remote(Fixture& fx, std::uint8_t mode)
      : mode_(mode),
        chan_(StoredDict::create(fx.theirs[mode & 1]), fx.their_sweep, std::string("remote")),
        session_(fx, mode) {
    // The remote's own channel is usable at once, even in the reestablish modes, because only our
    // peer runs that flow here.
    chan_.set_peer_state(PeerState::GOOD);
  }

  json id_field() const { return json{{"channel_id", json_bytes(chan_.channel_id())}}; }
  Channel& chan() { return chan_; }

  // Sends one message (recorded), then answers what our peer sent.
  void send(const std::string& name, json fields) {
    const Bytes raw = encode_msg(name, fields);
    // Recorded before the test of live_, so the rest of a script still lands in the seed after our
    // peer has refused a message; it is just not delivered any more.
    seed_.push_back(raw);
    if (!live_) return;
    // Delivery leaves our peer's replies in the transport, and answer() takes them from there. As
    // answer() sends through this method, the two call each other until neither side has anything
    // to say.
    live_ = session_.deliver(raw);
    answer();
  }
  // Records a message without the channel taking it (an edge value our
  // peer must refuse: nothing is answered, the seed ends).
  void send_last(const std::string& name, json fields) {
    seed_.push_back(encode_msg(name, std::move(fields)));
    live_ = false;
  }

  void sign() {
    // In chan_ the sides are swapped: REMOTE is our node. A new commitment is held back while our
    // node has yet to revoke for the last one, or when there is nothing new to sign; so callers
    // may call this freely.
    if (chan_.hm().is_revack_pending(REMOTE) || !chan_.has_pending_changes(REMOTE)) return;
    const auto [sig, htlc_sigs] = chan_.sign_next_commitment();
    Bytes all;
    // The message carries the HTLC signatures as one run of bytes, 64 for each: two HTLCs give
    // num_htlcs 2 and 128 bytes.
    for (const Bytes& s : htlc_sigs) all.insert(all.end(), s.begin(), s.end());
    json f = id_field();
    f["signature"] = json_bytes(sig);
    f["num_htlcs"] = htlc_sigs.size();
    f["htlc_signature"] = json_bytes(all);
    send("commitment_signed", f);
  }

  // Writes the layout LLVMFuzzerTestOneInput reads: the mode byte, then each message after its
  // big-endian length. A message of 300 bytes gets the length bytes 1 and 44 (1 * 256 + 44).
  void write(const std::string& dir, const std::string& name) const {
    Bytes out{mode_};
    for (const Bytes& m : seed_) {
      out.push_back(static_cast<std::uint8_t>(m.size() >> 8));
      out.push_back(static_cast<std::uint8_t>(m.size()));
      out.insert(out.end(), m.begin(), m.end());
    }
    std::ofstream file(dir + "/" + name, std::ios::binary);
    file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    if (!file) std::fprintf(stderr, "cannot write seed %s\n", name.c_str());
  }

  bool live() const { return live_; }
  Session& session() { return session_; }
  // The names of the seed's messages.
  std::string summary() const {
    std::string out;
    for (const Bytes& m : seed_) {
      out += (out.empty() ? "" : ",") + message_name(m);
    }
    return out;
  }

 private:
  void answer() {
    while (live_ && !session_.transport->sent.empty()) {
      // The batch is taken out first, because send() further down delivers messages that append to
      // the same vector. A moved-from vector has no promised content, so clear() makes sure it is
      // empty.
      std::vector<Bytes> sent = std::move(session_.transport->sent);
      session_.transport->sent.clear();
      for (const Bytes& raw : sent) {
        auto [name, p] = decode_msg(raw);
        if (name == "update_fulfill_htlc") {
          chan_.receive_htlc_settle(bytes_field(p, "payment_preimage"), p.at("id").get<std::int64_t>());
        } else if (name == "update_fail_htlc") {
          chan_.receive_fail_htlc(p.at("id").get<std::int64_t>(), bytes_field(p, "reason"));
        } else if (name == "update_fail_malformed_htlc") {
          chan_.receive_fail_htlc(p.at("id").get<std::int64_t>(), std::nullopt,
                                  std::make_shared<const OnionRoutingFailureMessage>(
                                      static_cast<std::uint16_t>(p.at("failure_code").get<int>()),
                                      bytes_field(p, "sha256_of_onion")));
        } else if (name == "update_fee") {
          // False marks a fee change made by the other side; the seed that changes the fee itself
          // passes true.
          chan_.update_fee(p.at("feerate_per_kw").get<std::int64_t>(), false);
        } else if (name == "commitment_signed") {
          const Bytes all = bytes_field(p, "htlc_signature");
          std::vector<Bytes> sigs;
          // Splits the run back into signatures of 64 bytes, stopping before an incomplete one.
          for (std::size_t i = 0; i + 64 <= all.size(); i += 64) sigs.emplace_back(all.begin() + i, all.begin() + i + 64);
          chan_.receive_new_commitment(bytes_field(p, "signature"), sigs);
          // Only queued, so that the whole batch is applied to chan_ before the remote answers any
          // of it.
          pending_.push_back("revoke");
        } else if (name == "revoke_and_ack") {
          chan_.receive_revocation(RevokeAndAck{bytes_field(p, "per_commitment_secret"),
                                                bytes_field(p, "next_per_commitment_point")});
          // A revocation frees the remote to sign again, so changes that had to wait in sign() get
          // their turn.
          pending_.push_back("sign");
        }
      }
      while (live_ && !pending_.empty()) {
        const std::string what = pending_.front();
        // Removed before it is acted on: send() re-enters answer(), which works on the same queue
        // and would otherwise revoke twice for one commitment.
        pending_.erase(pending_.begin());
        if (what == "revoke") {
          const RevokeAndAck rev = chan_.revoke_current_commitment();
          json f = id_field();
          f["per_commitment_secret"] = json_bytes(rev.per_commitment_secret);
          f["next_per_commitment_point"] = json_bytes(rev.next_per_commitment_point);
          send("revoke_and_ack", f);
        }
        // Reached for both kinds of entry: after revoking, the remote also signs the changes it
        // has just accepted, if there are any.
        sign();
      }
    }
  }

  std::uint8_t mode_;
  Channel chan_;
  Session session_;
  std::vector<Bytes> seed_;
  std::vector<std::string> pending_;
  bool live_ = true;
};

// Puts the values in as given, without checking them, so the edge seeds can use it for amounts,
// ids and expiries that a channel would not produce.
json add_fields(Remote& r, std::int64_t id, std::int64_t amount_msat, const Bytes& hash, std::int64_t cltv,
                const Bytes& onion) {
  json f = r.id_field();
  f["id"] = id;
  f["amount_msat"] = amount_msat;
  f["payment_hash"] = json_bytes(hash);
  f["cltv_expiry"] = cltv;
  f["onion_routing_packet"] = json_bytes(onion);
  return f;
}

// The remote pays us `amount_msat` for payment `n` with a real onion.
void remote_pays(Remote& r, Fixture& fx, std::uint64_t n, std::int64_t amount_msat) {
  const Bytes hash = sha256(testing::preimage_of(n));
  const Bytes our_id = fx.worker->node_keypair().pubkey;
  // A route of one edge that ends at our node and charges no fee, so we are the final recipient.
  // With kHeight 1000 the final expiry is 1600.
  const std::vector<RouteEdge> route{
      RouteEdge{PathEdge{our_id, ShortChannelID::from_components(100, 1, 0)}, 0, 0, 0, LNWorker::default_features()}};
  auto [hops, amount, cltv] = calc_hops_data_for_payment(route, amount_msat, kHeight + 600);
  // The onion's session key is fixed, so writing the corpus again gives the same bytes.
  const OnionPacket onion = new_onion_packet({our_id}, sha256(to_bytes("fuzz session")), hops, hash);
  const UpdateAddHtlc h =
      r.chan().add_htlc(UpdateAddHtlc(UpdateAddHtlc::Fields{amount, hash, cltv, 0, std::nullopt}));
  r.send("update_add_htlc", add_fields(r, *h.htlc_id(), amount, hash, cltv, onion.to_bytes()));
}

void write_seeds(const std::string& dir) {
  Fixture& fx = fixture();
  ::mkdir(dir.c_str(), 0755);
  using Script = std::function<void(Remote&)>;
  struct Seed {
    std::string name;
    std::uint8_t mode;
    Script script;
  };
  // As long as a Lightning onion packet: 1 version byte, 33 for the key, 1300 of hop data and 32
  // for the HMAC make 1366. The size is right, so the message still decodes; the content is not a
  // usable onion.
  const Bytes zero_onion(1366, 0);
  const Bytes unknown_hash = sha256(to_bytes("unknown payment"));
  std::vector<Seed> seeds;
  // Valid exchanges, in both roles.
  for (std::uint8_t mode : {0, 1}) {
    seeds.push_back({"pay_us", mode, [&fx](Remote& r) {
                       remote_pays(r, fx, kKnownPayment, kKnownPaymentMsat);
                       r.sign();
                     }});
    seeds.push_back({"pay_us_unknown", mode, [&fx](Remote& r) {
                       // No preimage for 7777 was given to the worker, so the payment is well
                       // formed but unknown to it.
                       remote_pays(r, fx, 7777, kKnownPaymentMsat);
                       r.sign();
                     }});
    seeds.push_back({"fulfil_ours", mode, [](Remote& r) {
                       // The change is made in the remote's own channel before the message goes
                       // out, so that the following sign() covers a commitment without this HTLC.
                       // The other seeds that remove an HTLC do the same.
                       r.chan().settle_htlc(testing::preimage_of(1), 0);
                       json f = r.id_field();
                       f["id"] = 0;
                       f["payment_preimage"] = json_bytes(testing::preimage_of(1));
                       r.send("update_fulfill_htlc", f);
                       r.sign();
                     }});
    seeds.push_back({"fail_ours", mode, [](Remote& r) {
                       r.chan().fail_htlc(1);
                       json f = r.id_field();
                       f["id"] = 1;
                       f["len"] = 4;
                       f["reason"] = json_bytes(Bytes{1, 2, 3, 4});
                       r.send("update_fail_htlc", f);
                       r.sign();
                     }});
    seeds.push_back({"malformed_ours", mode, [](Remote& r) {
                       r.chan().fail_htlc(0);
                       json f = r.id_field();
                       f["id"] = 0;
                       f["sha256_of_onion"] = json_bytes(Bytes(32, 9));
                       // Gives 0xC005; the top bit, 0x8000, is BADONION, which a malformed failure
                       // must carry. The edge seed with 0x4002 lacks it.
                       f["failure_code"] = 0x8000 | 0x4000 | 5;
                       r.send("update_fail_malformed_htlc", f);
                       r.sign();
                     }});
    seeds.push_back({"shutdown", mode, [&fx](Remote& r) {
                       json f = r.id_field();
                       const Bytes script = address_to_script_bytes(fx.their_sweep);
                       f["len"] = script.size();
                       f["scriptpubkey"] = json_bytes(script);
                       r.send("shutdown", f);
                     }});
    seeds.push_back({"funding_locked", mode, [](Remote& r) {
                       json f = r.id_field();
                       f["next_per_commitment_point"] =
                           json_bytes(r.chan().get_secret_and_point(LOCAL, r.chan().get_latest_ctn(LOCAL) + 1).second);
                       r.send("funding_locked", f);
                     }});
    seeds.push_back({"reestablish", static_cast<std::uint8_t>(mode | 2), [](Remote& r) {
                       Channel& c = r.chan();
                       json f = r.id_field();
                       f["next_commitment_number"] = c.get_next_ctn(LOCAL);
                       f["next_revocation_number"] = c.get_oldest_unrevoked_ctn(REMOTE);
                       // The secret before the oldest unrevoked commitment is the last one our
                       // node revealed. It exists because the fixture's commitment exchange has
                       // already revoked at least one.
                       f["your_last_per_commitment_secret"] =
                           json_bytes(c.get_secret_and_point(REMOTE, c.get_oldest_unrevoked_ctn(REMOTE) - 1).first.value());
                       f["my_current_per_commitment_point"] = json_bytes(c.get_secret_and_point(LOCAL, 0).second);
                       r.send("channel_reestablish", f);
                       // Reuses the valid message with a commitment number far ahead of the
                       // channel, recorded as a second reestablish that is not delivered while
                       // writing.
                       f["next_commitment_number"] = 1'000'000;
                       r.send_last("channel_reestablish", f);
                     }});
  }
  // Mode 1 only, as the funder alone may change the fee and here that has to be the remote.
  seeds.push_back({"update_fee_3000", 1, [](Remote& r) {
                     r.chan().update_fee(3000, true);
                     json f = r.id_field();
                     f["feerate_per_kw"] = 3000;
                     r.send("update_fee", f);
                     r.sign();
                   }});
  // Edge values: each is refused by our peer (or taken, as it may be).
  const auto single = [&seeds](const char* name, std::uint8_t mode, std::function<std::pair<std::string, json>(Remote&)> make) {
    // `make` is captured by value because the script runs long after this call has returned. The
    // message is recorded without delivery, so our peer first meets it when the seed is replayed.
    seeds.push_back({name, mode, [make](Remote& r) {
                       auto [n, f] = make(r);
                       r.send_last(n, f);
                     }});
  };
  single("add_cltv_beyond_heights", 0, [&](Remote& r) {
    // From 500,000,000 on, Bitcoin reads a lock time as a timestamp and no longer as a block
    // height.
    return std::pair{std::string("update_add_htlc"), add_fields(r, 0, 10'000, unknown_hash, 500'000'000, zero_onion)};
  });
  single("add_amount_zero", 0, [&](Remote& r) {
    return std::pair{std::string("update_add_htlc"), add_fields(r, 0, 0, unknown_hash, 1600, zero_onion)};
  });
  single("add_amount_huge", 0, [&](Remote& r) {
    // Still fits a signed 64-bit integer (at most about 9.22e18), but adding another amount of
    // that size would overflow.
    return std::pair{std::string("update_add_htlc"),
                     add_fields(r, 0, 9'000'000'000'000'000'000LL, unknown_hash, 1600, zero_onion)};
  });
  single("add_id_skipped", 0, [&](Remote& r) {
    // The remote has added no HTLC yet, so its next id is 0 and 5 leaves a gap.
    return std::pair{std::string("update_add_htlc"), add_fields(r, 5, 10'000, unknown_hash, 1600, zero_onion)};
  });
  single("fulfil_wrong_preimage", 0, [](Remote& r) {
    json f = r.id_field();
    f["id"] = 0;
    // HTLC 0 is locked to the hash of preimage_of(1), so this preimage belongs to HTLC 1.
    f["payment_preimage"] = json_bytes(testing::preimage_of(2));
    return std::pair{std::string("update_fulfill_htlc"), f};
  });
  single("fulfil_unknown_id", 0, [](Remote& r) {
    json f = r.id_field();
    // The largest unsigned 64-bit id, which does not fit the signed integers used for ids here.
    f["id"] = 0xffffffffffffffffULL;
    f["payment_preimage"] = json_bytes(testing::preimage_of(1));
    return std::pair{std::string("update_fulfill_htlc"), f};
  });
  single("fail_unknown_id", 0, [](Remote& r) {
    json f = r.id_field();
    f["id"] = 7;
    f["len"] = 0;
    f["reason"] = json_bytes(Bytes{});
    return std::pair{std::string("update_fail_htlc"), f};
  });
  single("malformed_without_badonion", 0, [](Remote& r) {
    json f = r.id_field();
    f["id"] = 0;
    f["sha256_of_onion"] = json_bytes(Bytes(32, 1));
    f["failure_code"] = 0x4002;
    return std::pair{std::string("update_fail_malformed_htlc"), f};
  });
  single("commitment_without_changes", 0, [](Remote& r) {
    json f = r.id_field();
    f["signature"] = json_bytes(Bytes(64, 7));
    f["num_htlcs"] = 0;
    f["htlc_signature"] = json_bytes(Bytes{});
    return std::pair{std::string("commitment_signed"), f};
  });
  single("revocation_unasked", 0, [](Remote& r) {
    json f = r.id_field();
    f["per_commitment_secret"] = json_bytes(Bytes(32, 3));
    // A real public key, so the message does not fail merely for carrying an invalid point.
    f["next_per_commitment_point"] = json_bytes(privkey_to_pubkey(Bytes(32, 4)));
    return std::pair{std::string("revoke_and_ack"), f};
  });
  for (std::uint8_t mode : {0, 1}) {
    // From zero to the largest value of a 32-bit field, each with either side as funder; with mode
    // 0 the remote is not the one entitled to change the fee.
    for (std::int64_t rate : {0LL, 252LL, 25'001LL, 0xffffffffLL}) {
      seeds.push_back({"update_fee_" + std::to_string(rate), mode, [rate](Remote& r) {
                         json f = r.id_field();
                         f["feerate_per_kw"] = rate;
                         r.send_last("update_fee", f);
                       }});
    }
  }
  single("shutdown_nonstandard_script", 0, [](Remote& r) {
    json f = r.id_field();
    f["len"] = 3;
    f["scriptpubkey"] = json_bytes(Bytes{0x51, 0x52, 0x53});
    return std::pair{std::string("shutdown"), f};
  });
  single("funding_locked_bad_point", 0, [](Remote& r) {
    json f = r.id_field();
    f["next_per_commitment_point"] = json_bytes(Bytes(33, 2));
    return std::pair{std::string("funding_locked"), f};
  });
  single("reestablish_data_loss", 2, [](Remote& r) {
    json f = r.id_field();
    f["next_commitment_number"] = 1;
    f["next_revocation_number"] = 0;
    f["your_last_per_commitment_secret"] = json_bytes(Bytes(32, 0));
    f["my_current_per_commitment_point"] = json_bytes(privkey_to_pubkey(Bytes(32, 4)));
    return std::pair{std::string("channel_reestablish"), f};
  });
  single("reestablish_numbers_at_the_limit", 2, [](Remote& r) {
    json f = r.id_field();
    // The largest unsigned 64-bit values, where adding 1 wraps to 0 and a conversion to signed
    // turns negative.
    f["next_commitment_number"] = 0xffffffffffffffffULL;
    f["next_revocation_number"] = 0xffffffffffffffffULL;
    f["your_last_per_commitment_secret"] = json_bytes(Bytes(32, 0));
    f["my_current_per_commitment_point"] = json_bytes(privkey_to_pubkey(Bytes(32, 4)));
    return std::pair{std::string("channel_reestablish"), f};
  });
  single("unknown_channel", 0, [&](Remote& r) {
    json f = add_fields(r, 0, 10'000, unknown_hash, 1600, zero_onion);
    f["channel_id"] = json_bytes(Bytes(32, 0xee));
    return std::pair{std::string("update_add_htlc"), f};
  });
  // A wrong signature and a wrong revocation after a valid add.
  seeds.push_back({"pay_us_bad_signature", 0, [&fx](Remote& r) {
                     remote_pays(r, fx, kKnownPayment, kKnownPaymentMsat);
                     json f = r.id_field();
                     f["signature"] = json_bytes(Bytes(64, 7));
                     f["num_htlcs"] = 1;
                     f["htlc_signature"] = json_bytes(Bytes(64, 8));
                     r.send_last("commitment_signed", f);
                   }});
  seeds.push_back({"fulfil_then_bad_revocation", 0, [](Remote& r) {
                     r.chan().settle_htlc(testing::preimage_of(1), 0);
                     json f = r.id_field();
                     f["id"] = 0;
                     f["payment_preimage"] = json_bytes(testing::preimage_of(1));
                     r.send("update_fulfill_htlc", f);
                     // Our peer signed: revoke with a wrong secret.
                     json rev = r.id_field();
                     rev["per_commitment_secret"] = json_bytes(Bytes(32, 3));
                     rev["next_per_commitment_point"] = json_bytes(privkey_to_pubkey(Bytes(32, 4)));
                     r.send_last("revoke_and_ack", rev);
                   }});

  for (const Seed& s : seeds) {
    // Made anew for each seed and destroyed at the end of the pass. Its Session thereby takes the
    // channel out of the shared worker before the next one adds its own.
    Remote r(fx, s.mode);
    s.script(r);
    std::string name = s.name;
    // Seeds made for both roles share a name, so the suffix keeps the second from overwriting the
    // first.
    if (s.mode & 1) name += "_fundee";
    r.write(dir, name);
    std::fprintf(stderr, "%-32s %s; our side: ctn %lld/%lld, %zu received, %zu sent, state %s, peer %s\n",
                 name.c_str(), r.summary().c_str(), static_cast<long long>(r.session().chan->get_latest_ctn(LOCAL)),
                 static_cast<long long>(r.session().chan->get_latest_ctn(REMOTE)), fx.worker->received_payments.size(),
                 fx.worker->sent_payments.size(), channel_state_name(r.session().chan->get_state()).c_str(),
                 r.session().peer->is_closed() ? "closed" : "open");
  }
  std::fprintf(stderr, "wrote %zu seeds to %s\n", seeds.size(), dir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Built here so that the slow set-up is not charged to the first input.
  fixture();
  if (const char* dir = std::getenv("VANTOREL_WRITE_CHANNEL_SEEDS")) {
    write_seeds(dir);
    // Writing the corpus is a run of its own: the process ends before any fuzzing starts.
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Fixture& fx = fixture();
  // Only the two low bits count, so each first byte is a valid set-up.
  Session s(fx, data[0] & 3);
  std::size_t pos = 1;
  // A length needs two bytes; a single byte left at the end is ignored.
  while (pos + 2 <= size) {
    std::size_t len = (static_cast<std::size_t>(data[pos]) << 8) | data[pos + 1];
    pos += 2;
    // A length past the end is cut to what is left, so a mutated length still gives a message. For
    // the input 00 01 00 AA, the length 256 becomes 1 and the message is AA.
    if (len > size - pos) len = size - pos;
    const ByteSpan msg(data + pos, len);
    pos += len;
    if (!s.deliver(msg)) break;
  }
  // Also reached after a refusal: the record has to load however the run ended.
  s.check_record_loads();
  return 0;
}
