/*
 * Drives the Lightning transport handshake, message framing and connection handling. The vector
 * cases play fixed acts through an in-memory ScriptedStream, so outputs can be compared byte for
 * byte; ScriptedInitiator supplies such a stream where a real initiator would connect. The
 * loopback and proxy cases use real sockets instead, with the two peers as coroutines on one
 * io_context and one thread. There the responder listens first and hands its port over through a
 * promise, so that value must be set before the initiator asks for it. Failures are mostly caught
 * inside the coroutines and returned as plain structs, which the test bodies then compare.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio.hpp>

#include "core/asyncio.h"
#include "core/bytes.h"
#include "core/crypto.h"
#include "core/socks.h"
#include "lightning/lntransport.h"
#include "lightning/lnutil.h"
#include "tests/support/http_test_server.h"

namespace vantorel::ln {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// BOLT 8 Appendix A

const char* const kResponderPub = "028d7500dd4c12685d1f568b4c2b5048e8534b873319f3a8daa612b469132ec7f7";
const char* const kInitiatorPriv = "1111111111111111111111111111111111111111111111111111111111111111";
const char* const kInitiatorPub = "034f355bdcb7cc0af728ef3cceb9615d90684bb5b2ca5f859ab0f0b704075871aa";
const char* const kInitiatorEphemeral = "1212121212121212121212121212121212121212121212121212121212121212";
const char* const kResponderPriv = "2121212121212121212121212121212121212121212121212121212121212121";
const char* const kResponderEphemeral = "2222222222222222222222222222222222222222222222222222222222222222";

// The 50 bytes are one version byte, a 33-byte compressed key and a 16-byte tag. The corrupted
// vectors further down change one of these parts at a time.
const char* const kAct1 =
    "00036360e856310ce5d294e8be33fc807077dc56ac80d95d9cd4ddbd21325eff73f70df6086551151f58b8afe6c195782c6a";
const char* const kAct2 =
    "0002466d7fcae563e5cb09a0d1870bb580344804617879a14949cf22285f1bae3f276e2470b93aac583c9ef6eafca3f730ae";
// Act three has 66 bytes: the version byte, the encrypted 33-byte static key with its 16-byte tag,
// and a final 16-byte tag.
const char* const kAct3 =
    "00b9e3a702e93e3a9948c2ed6e5fd7590a6e1c3a0344cfc9d5b57357049aa22355361aa02e55a8fc28fef5bd6d71ad0c38228dc68b1c4662"
    "63b47fdf31e560e139ba";
// These values are from the initiator's point of view; the responder ends up with kSk and kRk
// exchanged.
const char* const kSk = "969ab31b4d288cedf6218839b27a3e2140827047f2c0f01bf5c04435d43511a9";
const char* const kRk = "bb9020b8965f4df047e07f955f3c4b88418984aadc5cdb35096b9ea8fa5c3442";
const char* const kCk = "919219dbb2920afa8db80f9a51787a840bcf111ed8d588caf9ab4be716e42b01";

std::string hex(ByteSpan b) { return bh2u(b); }

// What a handshake ended in.
enum class Outcome { ok, handshake_failed, decryption_error };

// A default-constructed Result means success, which is why the text expected in the successful
// cases is empty.
struct Result {
  Outcome outcome = Outcome::ok;
  std::string text;
};

// Turns the two expected failures into values and drops the result of a successful task. Other
// exceptions pass through, so an unexpected error kind is not mistaken for one of the outcomes.
template <typename T>
asio::awaitable<Result> outcome_of(asio::awaitable<T> task) {
  try {
    // An awaitable can only be moved, and its body starts running here, so what it throws is
    // raised inside this try block.
    co_await std::move(task);
  } catch (const HandshakeFailed& e) {
    co_return Result{Outcome::handshake_failed, e.what()};
  } catch (const ValueError& e) {
    co_return Result{Outcome::decryption_error, e.what()};
  }
  co_return Result{};
}

// A stream that serves fixed input (in reads of at most `chunk` bytes) and
// records what is written.  At the end of the input it reports the end of
// the stream, or with `hang` waits until it is closed or cancelled.
class ScriptedStream : public TransportStream {
 public:
  // The chunk must be at least 1: with 0, read_some would return 0 while input is left, which
  // readers take for the end of the stream.
  ScriptedStream(asio::any_io_executor ex, Bytes input, std::size_t chunk = std::numeric_limits<std::size_t>::max(),
                 bool hang = false)
      : ex_(ex), input_(std::move(input)), chunk_(chunk), hang_(hang), timer_(ex) {}

  asio::any_io_executor get_executor() override { return ex_; }

  // Serves the next piece of the input. The closed state is checked first, so input that is left
  // over can't be read after close().
  asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buffer) override {
    if (closed_) throw boost::system::system_error(asio::error::operation_aborted);
    if (pos_ == input_.size()) {
      if (!hang_) co_return 0;
      // The expiry lies at the end of time, so in practice this wait ends through a cancel, either
      // by close() or by cancelling the coroutine.
      timer_.expires_at(asio::steady_timer::time_point::max());
      error_code ec;
      // The error goes into ec and is not looked at, because the line below throws
      // operation_aborted however the wait ended.
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    // The smallest of three limits wins. With 116 bytes left and a 50-byte buffer, chunk 7 gives 7
    // bytes, while an unlimited chunk gives 50 and leaves the other 66 for a later read.
    const std::size_t n = std::min({chunk_, buffer.size(), input_.size() - pos_});
    std::copy_n(input_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buffer.begin());
    pos_ += n;
    // Counts reads that took the data path. Reads that report the end, hang or throw are left out,
    // so the tests can compare exact numbers.
    ++reads_;
    co_return n;
  }

  asio::awaitable<void> write_all(ByteSpan data) override {
    // A write after close() fails loudly; otherwise the bytes would still land in written_ and the
    // checks on what was sent would mean nothing.
    if (closed_) throw boost::system::system_error(asio::error::broken_pipe);
    written_.insert(written_.end(), data.begin(), data.end());
    co_return;
  }

  // The flag is set before the cancel, so a reader woken from the hang wait, and reads or writes
  // started later, find the stream closed. Calling it twice does no harm.
  void close() noexcept override {
    closed_ = true;
    timer_.cancel();
  }

  const Bytes& written() const { return written_; }
  bool closed() const { return closed_; }
  std::size_t reads() const { return reads_; }

 private:
  asio::any_io_executor ex_;
  Bytes input_;
  // Index of the next byte to serve. It never passes input_.size(), since read_some caps its step
  // at what is left.
  std::size_t pos_ = 0;
  std::size_t chunk_;
  bool hang_;
  asio::steady_timer timer_;
  Bytes written_;
  bool closed_ = false;
  std::size_t reads_ = 0;
};

// An initiator whose connection is a given stream.
class ScriptedInitiator : public LNTransport {
 public:
  ScriptedInitiator(Bytes privkey, LNPeerAddr addr, std::shared_ptr<TransportStream> stream)
      : LNTransport(std::move(privkey), std::move(addr)), scripted_(std::move(stream)) {}

 protected:
  // Takes the place of making a connection. Tests that pass a null stream use the object for
  // framing alone and must not call handshake() on it.
  asio::awaitable<std::shared_ptr<TransportStream>> open_stream() override { co_return scripted_; }

 private:
  // Shared with the test, which inspects the bytes written and the closed flag after the
  // handshake.
  std::shared_ptr<TransportStream> scripted_;
};

// The initiator has to know the responder's static key beforehand, since act one is computed from
// it. With another key here kAct1 would not come out.
LNPeerAddr vector_peer() { return LNPeerAddr("127.0.0.1", 9735, bfh(kResponderPub)); }

// Runs a coroutine on a fresh io_context until it and everything it
// started have ended (bounded).
template <typename T>
T run(asio::awaitable<T> task) {
  // The bound turns a coroutine that waits forever into a failure after 30 seconds instead of a
  // stuck test program.
  return test::run_async(std::move(task), std::chrono::seconds(30));
}

// Checks the building blocks on their own, so that a failure here points at one primitive before
// the vector tests fail as a whole.
TEST(LNTransportPrimitives, HandshakeStateHkdfAndNonces) {
  HandshakeState hs(bfh(kResponderPub));
  EXPECT_EQ(hex(hs.ck), "2640f52eebcd9e882958951c794250eedb28002c05d7dc2ea0f195406042caf1");
  // The argument is bytes 1 to 33 of kAct1, the ephemeral key without the version byte in front of
  // it.
  hs.update(bfh("036360e856310ce5d294e8be33fc807077dc56ac80d95d9cd4ddbd21325eff73f7"));
  EXPECT_EQ(hex(hs.h), "9e0e7de8bb75554f21db034633de04be41a2b8a18da7a319a03c803bf02b396c");

  struct HkdfCase {
    const char* salt;
    const char* ikm;
    const char* first;
    const char* second;
  };
  // The rows are linked: the last one takes both outputs of the row above it as salt and input.
  // Its outputs are in turn what MessagesAroundKeyRotations expects after the second rotation.
  const HkdfCase cases[] = {
      {"2640f52eebcd9e882958951c794250eedb28002c05d7dc2ea0f195406042caf1",
       "1e2fb3c8fe8fb9f262f649f64d26ecf0f2c0a805a767cf02dc2d77a6ef1fdcc3",
       "b61ec1191326fa240decc9564369dbb3ae2b34341d1e11ad64ed89f89180582f",
       "e68f69b7f096d7917245f5e5cf8ae1595febe4d4644333c99f9c4a1282031c9f"},
      // The final split, with an empty key.
      {kCk, "", kSk, kRk},
      // The key rotations of the message test.
      {kCk, kSk, "cc2c6e467efc8067720c2d09c139d1f77731893aad1defa14f9bf3c48d3f1d31",
       "3fbdc101abd1132ca3a0ae34a669d8d9ba69a587e0bb4ddd59524541cf4813d8"},
      {"cc2c6e467efc8067720c2d09c139d1f77731893aad1defa14f9bf3c48d3f1d31",
       "3fbdc101abd1132ca3a0ae34a669d8d9ba69a587e0bb4ddd59524541cf4813d8",
       "728366ed68565dc17cf6dd97330a859a6a56e87e2beef3bd828a4c4a54d8df06",
       "9e0477f9850dca41e42db0e4d154e3a098e5a000d995e421849fcd5df27882bd"},
  };
  for (const HkdfCase& c : cases) {
    // The first half is the next chaining key and the second half the derived key. Callers unpack
    // them in this order, so exchanging them would break the rotation checks too.
    const auto [a, b] = bolt8_hkdf(bfh(c.salt), bfh(c.ikm));
    EXPECT_EQ(hex(a), c.first) << c.salt << " " << c.ikm;
    EXPECT_EQ(hex(b), c.second) << c.salt << " " << c.ikm;
  }

  EXPECT_EQ(hex(get_nonce_bytes(0)), "000000000000000000000000");
  EXPECT_EQ(hex(get_nonce_bytes(1)), "000000000100000000000000");
  // Eight different bytes make the byte order visible: four zero bytes come first, then the
  // counter with its lowest byte, 08, in front.
  EXPECT_EQ(hex(get_nonce_bytes(0x0102030405060708ull)), "000000000807060504030201");

  EXPECT_TRUE(is_valid_handshake_pubkey(bfh(kResponderPub)));
  // The length stays at 33 bytes and only the prefix changes, to 04, which does not mark a
  // compressed key.
  EXPECT_FALSE(is_valid_handshake_pubkey(bfh("04" + std::string(kResponderPub).substr(2))));
  // 64 hex digits are 32 bytes, one short of a compressed key.
  EXPECT_FALSE(is_valid_handshake_pubkey(bfh(std::string(kResponderPub).substr(0, 64))));
  // An x with no point on the curve.
  EXPECT_FALSE(is_valid_handshake_pubkey(bfh("02" + std::string(64, '0'))));
}

// ---------------------------------------------------------------------------
// Initiator vectors

struct InitiatorCase {
  const char* name;
  // Hex of what the peer answers to act one. It is a std::string because the short case is cut out
  // of kAct2 with substr.
  std::string act2;
  Outcome outcome;
  // The whole error text is compared, so a change in wording in the transport shows up here.
  std::string text;
};

// Has to stay above kInitiatorCases: objects at namespace scope in one source file are initialized
// from top to bottom, and the table copies this string.
const std::string kPeerText = std::string(kResponderPub) + "@127.0.0.1:9735";

// The bad vectors differ from kAct2 in one place each: the version byte, the key prefix (04 for
// 02) or the last byte of the tag. The short read keeps 98 hex digits, 49 of the 50 bytes. Keep
// that row at index 1, because InitiatorSurvivesEveryCorruptionAndCut takes its expected text from
// there.
const InitiatorCase kInitiatorCases[] = {
    {"successful handshake", kAct2, Outcome::ok, ""},
    {"act2 short read", std::string(kAct2).substr(0, 98), Outcome::handshake_failed,
     "Lightning handshake act 1 response has bad length, are you sure this is the right pubkey? " + kPeerText},
    {"act2 bad version",
     "0102466d7fcae563e5cb09a0d1870bb580344804617879a14949cf22285f1bae3f276e2470b93aac583c9ef6eafca3f730ae",
     Outcome::handshake_failed, "unexpected handshake version: 1"},
    {"act2 bad key serialization",
     "0004466d7fcae563e5cb09a0d1870bb580344804617879a14949cf22285f1bae3f276e2470b93aac583c9ef6eafca3f730ae",
     Outcome::handshake_failed, "invalid ephemeral key in act 2 from " + kPeerText},
    {"act2 bad MAC",
     "0002466d7fcae563e5cb09a0d1870bb580344804617879a14949cf22285f1bae3f276e2470b93aac583c9ef6eafca3f730af",
     Outcome::decryption_error, "invalid tag"},
};

struct InitiatorRun {
  Result result;
  Bytes written;
  bool closed = false;
  // These stay empty unless the handshake completed.
  Bytes sk, rk, s_ck, r_ck;
};

// Plays one initiator handshake against a fixed act two and gathers what the test needs. The
// argument is taken by value, so the coroutine owns it whatever the caller does with its own copy.
asio::awaitable<InitiatorRun> run_initiator(Bytes act2) {
  auto ex = co_await asio::this_coro::executor;
  auto stream = std::make_shared<ScriptedStream>(ex, std::move(act2));
  ScriptedInitiator t(bfh(kInitiatorPriv), vector_peer(), stream);
  InitiatorRun r;
  // Fixing the ephemeral key makes acts one and three reproducible; with a random one they could
  // not be compared with the vectors.
  r.result = co_await outcome_of(t.handshake(bfh(kInitiatorEphemeral)));
  r.written = stream->written();
  // Read while t still exists, so it shows what the handshake did to the stream and not something
  // that happens when t is destroyed.
  r.closed = stream->closed();
  // Asking first keeps the key accessors from being used after a failed handshake, when there is
  // no session.
  if (t.handshake_done()) {
    r.sk = t.sk();
    r.rk = t.rk();
    r.s_ck = t.s_ck();
    r.r_ck = t.r_ck();
  }
  co_return r;
}

TEST(LNTransportVectors, Initiator) {
  for (const InitiatorCase& c : kInitiatorCases) {
    SCOPED_TRACE(c.name);
    const InitiatorRun r = run(run_initiator(bfh(c.act2)));
    EXPECT_EQ(r.result.outcome, c.outcome) << r.result.text;
    EXPECT_EQ(r.result.text, c.text);
    if (c.outcome == Outcome::ok) {
      // An initiator writes acts one and three, and the stream records them back to back, 50 and
      // 66 bytes.
      EXPECT_EQ(hex(r.written), std::string(kAct1) + kAct3);
      EXPECT_EQ(hex(r.sk), kSk);
      EXPECT_EQ(hex(r.rk), kRk);
      // Both directions start from the same chaining key. They part later, as each direction
      // rotates on its own count of messages.
      EXPECT_EQ(hex(r.s_ck), kCk);
      EXPECT_EQ(hex(r.r_ck), kCk);
      EXPECT_FALSE(r.closed);
    } else {
      // Act one went out, act three never did, and the connection is dropped.
      EXPECT_EQ(hex(r.written), kAct1);
      EXPECT_TRUE(r.closed);
    }
  }
}

// The node id has a valid length and prefix but no point on the curve. The stream holds a good act
// two, so a handshake that went ahead would at least have left act one in written().
TEST(LNTransportVectors, InitiatorRefusesAnInvalidNodeIdBeforeConnecting) {
  // This lambda captures nothing, so calling it on the spot leaves the coroutine without
  // references to a closure that might be gone.
  const Result r = run([]() -> asio::awaitable<Result> {
    auto ex = co_await asio::this_coro::executor;
    auto stream = std::make_shared<ScriptedStream>(ex, bfh(kAct2));
    ScriptedInitiator t(bfh(kInitiatorPriv), LNPeerAddr("127.0.0.1", 9735, bfh("02" + std::string(64, '0'))), stream);
    Result out = co_await outcome_of(t.handshake());
    EXPECT_TRUE(stream->written().empty());
    co_return out;
  }());
  EXPECT_EQ(r.outcome, Outcome::handshake_failed);
  EXPECT_EQ(r.text, "invalid node id of the responder: 02" + std::string(64, '0'));
}

// Runs 100 handshakes: 50 with one bit of act two changed and 50 with act two cut to 0 up to 49
// bytes.
TEST(LNTransportVectors, InitiatorSurvivesEveryCorruptionAndCut) {
  const Bytes good = bfh(kAct2);
  for (std::size_t i = 0; i < good.size(); ++i) {
    Bytes flipped = good;
    flipped[i] ^= 0x01;
    const InitiatorRun r = run(run_initiator(flipped));
    // The kind of failure depends on the byte, so it is left open. Byte 0 becomes version 1, a
    // HandshakeFailed, while a change in the last 16 bytes spoils the tag and gives the decryption
    // error.
    EXPECT_NE(r.result.outcome, Outcome::ok) << "byte " << i;
    EXPECT_EQ(hex(r.written), kAct1) << "byte " << i;
    const InitiatorRun c = run(run_initiator(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(i))));
    // The loop stops below the full length, so each cut lacks at least one byte and must be
    // reported as a bad length, even when nothing arrived.
    EXPECT_EQ(c.result.outcome, Outcome::handshake_failed) << "cut at " << i;
    EXPECT_EQ(c.result.text, kInitiatorCases[1].text) << "cut at " << i;
  }
}

// ---------------------------------------------------------------------------
// Responder vectors

struct ResponderCase {
  const char* name;
  std::string input;  // act one, then act three
  // True when act one was accepted. In these rows a failure in act one leaves the stream without
  // output, whereas a failure in act three comes after act two went out.
  bool act2_sent;
  Outcome outcome;
  std::string text;
};

// Rows about act three begin with the good kAct1, since the responder doesn't look at act three
// before act one has passed. Cutting at 98 digits leaves 49 of 50 bytes, cutting at 130 leaves 65
// of 66. The bad rs row decrypts correctly to a key that is not valid, so it ends in
// HandshakeFailed and not in the tag error.
const ResponderCase kResponderCases[] = {
    {"successful handshake", std::string(kAct1) + kAct3, true, Outcome::ok, ""},
    {"act1 short read", std::string(kAct1).substr(0, 98), false, Outcome::handshake_failed, "responder disconnected"},
    {"act1 bad version",
     "01036360e856310ce5d294e8be33fc807077dc56ac80d95d9cd4ddbd21325eff73f70df6086551151f58b8afe6c195782c6a", false,
     Outcome::handshake_failed, "responder: bad handshake version in act 1"},
    {"act1 bad key serialization",
     "00046360e856310ce5d294e8be33fc807077dc56ac80d95d9cd4ddbd21325eff73f70df6086551151f58b8afe6c195782c6a", false,
     Outcome::handshake_failed, "responder: invalid ephemeral key in act 1"},
    {"act1 bad MAC",
     "00036360e856310ce5d294e8be33fc807077dc56ac80d95d9cd4ddbd21325eff73f70df6086551151f58b8afe6c195782c6b", false,
     Outcome::decryption_error, "invalid tag"},
    {"act3 bad version",
     std::string(kAct1) +
         "01b9e3a702e93e3a9948c2ed6e5fd7590a6e1c3a0344cfc9d5b57357049aa22355361aa02e55a8fc28fef5bd6d71ad0c38228dc68b"
         "1c466263b47fdf31e560e139ba",
     true, Outcome::handshake_failed, "responder: bad handshake version in act 3"},
    {"act3 short read", std::string(kAct1) + std::string(kAct3).substr(0, 130), true, Outcome::handshake_failed,
     "responder disconnected"},
    {"act3 bad MAC for ciphertext",
     std::string(kAct1) +
         "00c9e3a702e93e3a9948c2ed6e5fd7590a6e1c3a0344cfc9d5b57357049aa22355361aa02e55a8fc28fef5bd6d71ad0c38228dc68b"
         "1c466263b47fdf31e560e139ba",
     true, Outcome::decryption_error, "invalid tag"},
    {"act3 bad rs",
     std::string(kAct1) +
         "00bfe3a702e93e3a9948c2ed6e5fd7590a6e1c3a0344cfc9d5b57357049aa2235536ad09a8ee351870c2bb7f78b754a26c6cef79a9"
         "8d25139c856d7efd252c2ae73c",
     true, Outcome::handshake_failed, "responder: invalid static key in act 3"},
    {"act3 bad MAC",
     std::string(kAct1) +
         "00b9e3a702e93e3a9948c2ed6e5fd7590a6e1c3a0344cfc9d5b57357049aa22355361aa02e55a8fc28fef5bd6d71ad0c38228dc68b"
         "1c466263b47fdf31e560e139bb",
     true, Outcome::decryption_error, "invalid tag"},
};

struct ResponderRun {
  Result result;
  // The static key that the initiator proved in act three; empty when the handshake failed.
  Bytes node_id;
  Bytes written;
  bool closed = false;
  Bytes sk, rk, ck;
};

// Counterpart of run_initiator. It has its own try block because outcome_of would throw away the
// node id that handshake() returns.
asio::awaitable<ResponderRun> run_responder(Bytes input, std::size_t chunk) {
  auto ex = co_await asio::this_coro::executor;
  auto stream = std::make_shared<ScriptedStream>(ex, std::move(input), chunk);
  LNResponderTransport t(bfh(kResponderPriv), stream);
  ResponderRun r;
  try {
    r.node_id = co_await t.handshake(bfh(kResponderEphemeral));
  } catch (const HandshakeFailed& e) {
    r.result = {Outcome::handshake_failed, e.what()};
  } catch (const ValueError& e) {
    r.result = {Outcome::decryption_error, e.what()};
  }
  r.written = stream->written();
  r.closed = stream->closed();
  if (t.handshake_done()) {
    r.sk = t.sk();
    r.rk = t.rk();
    r.ck = t.s_ck();
  }
  co_return r;
}

TEST(LNTransportVectors, Responder) {
  for (const ResponderCase& c : kResponderCases) {
    // Whole acts at once, and one byte per read.
    for (std::size_t chunk : {std::numeric_limits<std::size_t>::max(), std::size_t{1}}) {
      SCOPED_TRACE(std::string(c.name) + (chunk == 1 ? " (1-byte reads)" : ""));
      const ResponderRun r = run(run_responder(bfh(c.input), chunk));
      EXPECT_EQ(r.result.outcome, c.outcome) << r.result.text;
      EXPECT_EQ(r.result.text, c.text);
      // The stream must hold exactly act two or nothing at all, so a partial or early answer is
      // caught as well.
      EXPECT_EQ(hex(r.written), c.act2_sent ? kAct2 : "");
      if (c.outcome == Outcome::ok) {
        // The responder was not told who is calling; it learned this key from act three.
        EXPECT_EQ(hex(r.node_id), kInitiatorPub);
        EXPECT_EQ(hex(r.sk), kRk);  // the responder sends with the initiator's rk
        // The other half of the exchange: what the initiator sends with, the responder receives
        // with.
        EXPECT_EQ(hex(r.rk), kSk);
        EXPECT_EQ(hex(r.ck), kCk);
        EXPECT_FALSE(r.closed);
      } else {
        EXPECT_TRUE(r.closed);
      }
    }
  }
}

// Any byte of any act changed, or the input cut after any byte: the
// responder fails with HandshakeFailed or the decryption error, nothing
// else.
TEST(LNTransportVectors, ResponderSurvivesEveryCorruptionAndCut) {
  // Both acts in a row, 116 bytes, so the loop below also covers the cut exactly between them, at
  // 50.
  const Bytes good = bfh(std::string(kAct1) + kAct3);
  for (std::size_t i = 0; i < good.size(); ++i) {
    Bytes flipped = good;
    flipped[i] ^= 0x01;
    // Neither 50 nor 66 is a multiple of 7, so both acts have to be put together from several
    // reads of unequal size.
    const ResponderRun r = run(run_responder(flipped, 7));
    EXPECT_NE(r.result.outcome, Outcome::ok) << "byte " << i;
    Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(i));
    const ResponderRun c = run(run_responder(cut, 7));
    EXPECT_EQ(c.result.outcome, Outcome::handshake_failed) << "cut at " << i;
    // The text is the same for a cut inside act one, between the acts and inside act three.
    EXPECT_EQ(c.result.text, "responder disconnected") << "cut at " << i;
  }
}

// ---------------------------------------------------------------------------
// Message vectors

struct MessageCase {
  // Position in the stream of hellos, counted from 0; its frame starts at index times kHelloFrame.
  std::size_t index;
  const char* wire;
};

// The plaintext is the same in each row, so the differences come from nonce and key alone. A
// message takes two nonces and a key lasts for 1000, so messages 500 and 1000 are the first under
// a new key, and 501 and 1001 show that counting goes on from there.
const MessageCase kMessageCases[] = {
    {0, "cf2b30ddf0cf3f80e7c35a6e6730b59fe802473180f396d88a8fb0db8cbcf25d2f214cf9ea1d95"},
    {1, "72887022101f0b6753e0c7de21657d35a4cb2a1f5cde2650528bbc8f837d0f0d7ad833b1a256a1"},
    {500, "178cb9d7387190fa34db9c2d50027d21793c9bc2d40b1e14dcf30ebeeeb220f48364f7a4c68bf8"},
    {501, "1b186c57d44eb6de4c057c49940d79bb838a145cb528d6e8fd26dbe50a60ca2c104b56b60e45bd"},
    {1000, "4a2f3cc3b5e78ddb83dcb426d9863d9d9a723b0337c89dd0b005d89f8d3c05c52b76b29b740f09"},
    {1001, "2ecd8c8a5629d0d02ab457a0fdd0f7b90a192cd46be5ecb6ca570bfc5e268338b1a16cf4ef2d36"},
};

const Bytes kHello = {'h', 'e', 'l', 'l', 'o'};
// 2 length bytes with a 16-byte tag make 18, then come the 5 bytes of the body and its own 16-byte
// tag: 39 in all.
constexpr std::size_t kHelloFrame = 18 + 5 + 16;

// The initiator of the vectors sends "hello" 1002 times through send_bytes;
// returns what went onto the stream after act three.
asio::awaitable<Bytes> send_hellos(std::size_t count) {
  auto ex = co_await asio::this_coro::executor;
  // With hang set, a read after act two waits instead of reporting the end of the stream, so the
  // peer doesn't seem to leave while the messages are being sent.
  auto stream = std::make_shared<ScriptedStream>(ex, bfh(kAct2), std::numeric_limits<std::size_t>::max(), true);
  ScriptedInitiator t(bfh(kInitiatorPriv), vector_peer(), stream);
  co_await t.handshake(bfh(kInitiatorEphemeral));
  // Too long: refused before a nonce is taken (message 0 stays message 0).
  bool refused = false;
  try {
    t.send_bytes(Bytes(LN_MAX_MSG_SIZE + 1));
  } catch (const ValueError&) {
    refused = true;
  }
  EXPECT_TRUE(refused);
  // Nothing is awaited inside this loop, so the messages pile up in the queue and are written
  // afterwards.
  for (std::size_t i = 0; i < count; ++i) t.send_bytes(kHello);
  // Let the writer run.
  for (int i = 0; i < 1000 && t.queued_bytes() > 0; ++i) co_await sleep(1ms);
  // The wait above gives up after 1000 rounds; this tells a writer that was too slow apart from
  // wrong bytes.
  EXPECT_EQ(t.queued_bytes(), 0u);
  Bytes out = stream->written();
  // Acts one and three, 50 and 66 bytes, come before the messages, so message 0 starts at offset
  // 116.
  out.erase(out.begin(), out.begin() + 50 + 66);
  co_return out;
}

TEST(LNTransportVectors, MessagesAroundKeyRotations) {
  const Bytes wire = run(send_hellos(1002));
  // Must stop the test on failure, because the loops below index into wire on the strength of this
  // size, 39078 bytes.
  ASSERT_EQ(wire.size(), 1002 * kHelloFrame);
  for (const MessageCase& c : kMessageCases) {
    // A view into wire without a copy. Message 500, for example, starts at 500 times 39, which is
    // 19500.
    const ByteSpan frame(wire.data() + c.index * kHelloFrame, kHelloFrame);
    EXPECT_EQ(hex(frame), c.wire) << "message " << c.index;
  }

  // The framing alone gives the same bytes.
  ScriptedInitiator framing(bfh(kInitiatorPriv), vector_peer(), nullptr);
  // Puts in the keys that the vector handshake ends with, so encrypt_message can run without a
  // stream or a handshake.
  framing.init_session({bfh(kSk), bfh(kRk), bfh(kCk)});
  for (std::size_t i = 0; i < 1002; ++i) {
    const Bytes frame = framing.encrypt_message(kHello);
    EXPECT_EQ(frame, Bytes(wire.begin() + static_cast<std::ptrdiff_t>(i * kHelloFrame),
                           wire.begin() + static_cast<std::ptrdiff_t>((i + 1) * kHelloFrame)))
        << "message " << i;
  }
  // Two rotations: 2004 nonces, the counter now at 4.
  EXPECT_EQ(hex(framing.s_ck()), "728366ed68565dc17cf6dd97330a859a6a56e87e2beef3bd828a4c4a54d8df06");
  EXPECT_EQ(hex(framing.sk()), "9e0477f9850dca41e42db0e4d154e3a098e5a000d995e421849fcd5df27882bd");
  const auto [n, k] = framing.sn();
  // 1002 messages take 2004 nonces, and two rotations account for 2000 of them.
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(hex(k), "9e0477f9850dca41e42db0e4d154e3a098e5a000d995e421849fcd5df27882bd");
}

// The responder of the vectors reads `wire` after its handshake, in reads
// of `chunk` bytes; returns the messages and how reading ended.
struct ReadRun {
  std::vector<Bytes> messages;
  std::string end;  // kind of the error that ended reading
  // Message of the exception named in end, for the tests that compare the exact wording.
  std::string text;
  std::size_t reads = 0;
};

// Puts the two handshake acts in front of wire, runs the handshake and then reads until an error
// ends the loop. The handshake stands outside the try block: its input is good, so a failure there
// is not a reading result and is left to propagate.
asio::awaitable<ReadRun> read_all(Bytes wire, std::size_t chunk) {
  auto ex = co_await asio::this_coro::executor;
  Bytes input = bfh(std::string(kAct1) + kAct3);
  input.insert(input.end(), wire.begin(), wire.end());
  auto stream = std::make_shared<ScriptedStream>(ex, std::move(input), chunk);
  LNResponderTransport t(bfh(kResponderPriv), stream);
  co_await t.handshake(bfh(kResponderEphemeral));
  ReadRun r;
  try {
    // Capturing r by reference works because r lives in this coroutine's frame, which stays in
    // place until read_messages has ended.
    co_await t.read_messages([&r](Bytes m) -> asio::awaitable<void> {
      r.messages.push_back(std::move(m));
      co_return;
    });
  } catch (const LightningPeerConnectionClosed& e) {
    r.end = "LightningPeerConnectionClosed";
    r.text = e.what();
  } catch (const ValueError& e) {
    r.end = "ValueError";
    r.text = e.what();
  }
  // Reading on after the end gives the closed connection.
  try {
    // Neither the end of the stream nor a bad tag may leave the transport usable. If a message did
    // come out here, the text added to end would make the comparisons in the tests fail.
    co_await t.read_message();
    r.end += " then a message";
  } catch (const LightningPeerConnectionClosed&) {
  }
  r.reads = stream->reads();
  co_return r;
}

TEST(LNTransportVectors, ResponderDecryptsAcrossRotationsInAnyChunking) {
  const Bytes wire = run(send_hellos(1002));
  // The sizes hit different edges: 17 is one short of the 18-byte length part, 39 is exactly a
  // frame, and 40 takes one byte of the next frame along, so the boundary moves with each read.
  for (std::size_t chunk : {std::numeric_limits<std::size_t>::max(), std::size_t{1}, std::size_t{17}, std::size_t{39},
                            std::size_t{40}}) {
    SCOPED_TRACE(chunk);
    const ReadRun r = run(read_all(wire, chunk));
    // Passing message 499 proves that the receiver changed its key at the right nonce; one step
    // too early or too late and the tag would not match.
    ASSERT_EQ(r.messages.size(), 1002u);
    for (const Bytes& m : r.messages) EXPECT_EQ(m, kHello);
    EXPECT_EQ(r.end, "LightningPeerConnectionClosed");
  }
}

// One message in 1-byte reads is one message; a stream cut after any byte
// of a message is a closed connection (never a message, a hang or another
// error); any changed byte is the decryption error.
TEST(LNTransportFraming, CutsAndCorruptionsOfOneMessage) {
  ScriptedInitiator framing(bfh(kInitiatorPriv), vector_peer(), nullptr);
  framing.init_session({bfh(kSk), bfh(kRk), bfh(kCk)});
  Bytes body(300);
  // The cast keeps the low eight bits, so the pattern wraps: index 37 gives 259, stored as 3.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 7);
  // The frame has 300 + 34 = 334 bytes. It is encrypted with kSk at nonce 0, which is what the
  // responder in read_all expects for its first message.
  const Bytes frame = framing.encrypt_message(body);

  const ReadRun whole = run(read_all(frame, 1));
  ASSERT_EQ(whole.messages.size(), 1u);
  EXPECT_EQ(whole.messages[0], body);
  EXPECT_EQ(whole.end, "LightningPeerConnectionClosed");
  // One read per byte: 50 + 66 + 334 = 450. The final read that finds the end is not counted by
  // the stream.
  EXPECT_EQ(whole.reads, 50 + 66 + frame.size());

  // A cut of 0 is a clean end between messages, 333 leaves out the last byte. Both must look like
  // a closed connection.
  for (std::size_t cut = 0; cut < frame.size(); ++cut) {
    const ReadRun r = run(read_all(Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(cut)), 64));
    EXPECT_TRUE(r.messages.empty()) << cut;
    EXPECT_EQ(r.end, "LightningPeerConnectionClosed") << cut;
  }
  for (std::size_t i = 0; i < frame.size(); ++i) {
    Bytes bad = frame;
    bad[i] ^= 0x80;
    const ReadRun r = run(read_all(bad, 64));
    EXPECT_TRUE(r.messages.empty()) << i;
    // This includes the encrypted length in the first bytes: its tag has to fail before the length
    // is used. Otherwise a changed length could make the reader wait for bytes that don't exist,
    // and the result would be a closed connection.
    EXPECT_EQ(r.end, "ValueError") << i;
    EXPECT_EQ(r.text, "invalid tag") << i;
  }
}

TEST(LNTransportFraming, TwoMessagesInOneRead) {
  Bytes wire = bfh(kMessageCases[0].wire);
  const Bytes second = bfh(kMessageCases[1].wire);
  wire.insert(wire.end(), second.begin(), second.end());
  const ReadRun r = run(read_all(wire, std::numeric_limits<std::size_t>::max()));
  ASSERT_EQ(r.messages.size(), 2u);
  EXPECT_EQ(r.messages[0], kHello);
  EXPECT_EQ(r.messages[1], kHello);
  // Act one, act three, then both messages in one read.
  EXPECT_EQ(r.reads, 3u);
}

TEST(LNTransportFraming, SizesAndRefusals) {
  ScriptedInitiator framing(bfh(kInitiatorPriv), vector_peer(), nullptr);
  // Without a session there are no keys. This is a mistake by the caller, hence logic_error and
  // not the ValueError that an oversized message gives.
  EXPECT_THROW(framing.encrypt_message(kHello), std::logic_error);
  EXPECT_THROW(framing.send_bytes(kHello), std::logic_error);
  framing.init_session({bfh(kSk), bfh(kRk), bfh(kCk)});

  // Too long: refused before a nonce is taken, so the next message is still
  // message 0 of the vectors.
  EXPECT_THROW(framing.encrypt_message(Bytes(LN_MAX_MSG_SIZE + 1)), ValueError);
  EXPECT_EQ(hex(framing.encrypt_message(kHello)), kMessageCases[0].wire);

  struct SizeCase {
    std::size_t body;
  };
  // Goes from an empty body, whose frame is still 34 bytes long, up to the largest size that is
  // accepted.
  for (const SizeCase c : {SizeCase{0}, SizeCase{1}, SizeCase{1024}, SizeCase{LN_MAX_MSG_SIZE}}) {
    const Bytes frame = framing.encrypt_message(Bytes(c.body, 0xab));
    EXPECT_EQ(frame.size(), 18 + c.body + 16);
  }
}

TEST(LNTransportFraming, FeedAndNext) {
  ScriptedInitiator sender(bfh(kInitiatorPriv), vector_peer(), nullptr);
  ScriptedInitiator receiver(bfh(kInitiatorPriv), vector_peer(), nullptr);
  sender.init_session({bfh(kSk), bfh(kRk), bfh(kCk)});
  // Here the first two keys change places, since the receiver must read with what the sender
  // writes with. That both objects are initiators doesn't matter once the session is set by hand.
  receiver.init_session({bfh(kRk), bfh(kSk), bfh(kCk)});
  Bytes two = sender.encrypt_message(kHello);
  const Bytes second = sender.encrypt_message(Bytes{1, 2, 3});
  two.insert(two.end(), second.begin(), second.end());
  // Byte by byte: each message comes out once, when its last byte is in.
  std::vector<Bytes> got;
  for (std::size_t i = 0; i < two.size(); ++i) {
    receiver.feed_received(ByteSpan(&two[i], 1));
    // Gives nothing until a frame is complete, so it can be called after each byte.
    if (auto m = receiver.next_received_message()) {
      got.push_back(*m);
      // The first frame ends at byte 39. The second has 18 + 3 + 16 = 37 bytes and ends at 76, the
      // size of two.
      EXPECT_TRUE(i + 1 == kHelloFrame || i + 1 == two.size()) << i;
    }
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], kHello);
  EXPECT_EQ(got[1], (Bytes{1, 2, 3}));
  // The input is used up, so no message may come out a second time.
  EXPECT_FALSE(receiver.next_received_message());
}

// ---------------------------------------------------------------------------
// Over loopback sockets

Bytes random_key() { return ECPrivkey::generate_random_key().get_secret_bytes(); }

struct Listener {
  // Port 0 lets the system choose a free port, so tests can run next to each other; port() tells
  // which one it became.
  explicit Listener(asio::any_io_executor ex) : acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
  asio::awaitable<tcp::socket> accept() { co_return co_await acceptor.async_accept(asio::use_awaitable); }
  tcp::acceptor acceptor;
};

// A bare socket for the tests that play the peer by hand, without a transport object on that side.
asio::awaitable<tcp::socket> connect_raw(std::uint16_t port) {
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
  co_return s;
}

// Runs two coroutines side by side on one io_context (bounded).
template <typename A, typename B>
std::pair<A, B> run_both(std::function<asio::awaitable<A>()> a, std::function<asio::awaitable<B>()> b) {
  asio::io_context ioc;
  // The coroutines refer to the captures inside their closures. These closures live in the
  // parameters a and b, which outlast the run below, so it is fine that the callers pass
  // temporaries.
  auto fa = asio::co_spawn(ioc, a(), asio::use_future);
  auto fb = asio::co_spawn(ioc, b(), asio::use_future);
  // Returns when there is no work left or after 30 seconds, whichever comes first.
  ioc.run_for(std::chrono::seconds(30));
  // Has to come before get(): after run_for nobody drives the io_context any more, so get() on an
  // unfinished coroutine would block forever.
  if (fa.wait_for(0s) != std::future_status::ready || fb.wait_for(0s) != std::future_status::ready)
    throw std::runtime_error("test coroutines did not finish in time");
  // An exception that left one of the coroutines is thrown again here and fails the test.
  return {fa.get(), fb.get()};
}

// A full handshake in both directions with random keys, then messages both
// ways: two messages written in one write arrive one after the other.
TEST(LNTransportLoopback, HandshakeAndTwoMessagesInOneRead) {
  const Bytes initiator_key = random_key();
  const Bytes responder_key = random_key();
  // The argument true asks for the compressed form, the 33 bytes that a node id has.
  const Bytes responder_id = ECPrivkey(responder_key).get_public_key_bytes(true);
  struct Shared {
    std::optional<Listener> listener;
    std::promise<std::uint16_t> port;
  };
  auto shared = std::make_shared<Shared>();
  // A shared future, because std::function needs closures that can be copied and a plain future
  // can't be. The promise sits behind a shared_ptr for the same reason.
  auto port = shared->port.get_future().share();

  auto [node_id, initiator_got] = run_both<Bytes, std::vector<Bytes>>(
      [=]() -> asio::awaitable<Bytes> {
        // Built here and not earlier, because the acceptor needs the executor of the io_context
        // that run_both creates.
        shared->listener.emplace(co_await asio::this_coro::executor);
        shared->port.set_value(shared->listener->port());
        LNResponderTransport t(responder_key, co_await shared->listener->accept());
        EXPECT_EQ(t.name(), std::string("responder"));
        Bytes id = co_await t.handshake();
        // Two messages: the initiator wrote them with one write.
        const Bytes first = co_await t.read_message();
        const Bytes second = co_await t.read_message();
        EXPECT_EQ(first, (Bytes{0, 16, 'a'}));
        EXPECT_EQ(second, (Bytes{0, 17, 'b'}));
        t.send_bytes(Bytes{0, 18});
        // The initiator closes: the read loop ends.
        bool closed = false;
        try {
          // The handler ignores its argument; what counts is that the loop ends with the exception
          // for a closed connection.
          co_await t.read_messages([](Bytes) -> asio::awaitable<void> { co_return; });
        } catch (const LightningPeerConnectionClosed&) {
          closed = true;
        }
        EXPECT_TRUE(closed);
        // The listener's socket belongs to this loop, which ends before
        // `shared` does.
        shared->listener.reset();
        co_return id;
      },
      [=]() -> asio::awaitable<std::vector<Bytes>> {
        // Lets the listening side run first. Both coroutines share one thread, so port.get() on an
        // unset promise would block the very thread that has to set it.
        co_await sleep(0ms);
        LNTransport t(initiator_key, LNPeerAddr("127.0.0.1", port.get(), responder_id));
        EXPECT_EQ(t.name(), "127.0.0.1:" + std::to_string(port.get()));
        co_await t.handshake();
        // No co_await stands between the two sends, so the second is queued before other
        // coroutines on this thread get their turn.
        t.send_bytes(Bytes{0, 16, 'a'});
        t.send_bytes(Bytes{0, 17, 'b'});
        std::vector<Bytes> got;
        got.push_back(co_await t.read_message());
        t.close();
        co_return got;
      });
  EXPECT_EQ(node_id, ECPrivkey(initiator_key).get_public_key_bytes(true));
  ASSERT_EQ(initiator_got.size(), 1u);
  EXPECT_EQ(initiator_got[0], (Bytes{0, 18}));
}

// The peer writes the handshake and a message one byte per write.
TEST(LNTransportLoopback, OneByteChunks) {
  auto shared = std::make_shared<std::promise<std::uint16_t>>();
  auto port = shared->get_future().share();
  // The fixed keys of the vectors are needed here, since the other side replays recorded acts and
  // can't compute new ones.
  const Bytes responder_key = bfh(kResponderPriv);
  auto [message, done] = run_both<Bytes, bool>(
      [=]() -> asio::awaitable<Bytes> {
        Listener l(co_await asio::this_coro::executor);
        shared->set_value(l.port());
        LNResponderTransport t(responder_key, co_await l.accept());
        const Bytes id = co_await t.handshake(bfh(kResponderEphemeral));
        EXPECT_EQ(hex(id), kInitiatorPub);
        co_return co_await t.read_message();
      },
      [=]() -> asio::awaitable<bool> {
        co_await sleep(0ms);
        tcp::socket s = co_await connect_raw(port.get());
        // Without this the system may hold small writes back and join them, and the receiver would
        // no longer see single bytes.
        s.set_option(tcp::no_delay(true));
        auto dribble = [&s](Bytes data) -> asio::awaitable<void> {
          for (std::uint8_t b : data) {
            // The buffer points at the loop variable, which lives in the coroutine frame and stays
            // valid until the write has finished.
            co_await asio::async_write(s, asio::buffer(&b, 1), asio::use_awaitable);
            co_await sleep(200us);
          }
        };
        co_await dribble(bfh(kAct1));
        std::array<std::uint8_t, 50> act2{};
        co_await asio::async_read(s, asio::buffer(act2), asio::use_awaitable);
        // Matching the recorded act is what makes the recorded act three and message valid in this
        // session.
        EXPECT_EQ(hex(act2), kAct2);
        co_await dribble(bfh(kAct3));
        co_await dribble(bfh(kMessageCases[0].wire));
        co_return true;
      });
  EXPECT_EQ(message, kHello);
}

// 501 messages: the sending key rotates exactly once (at nonce 1000), and
// the receiver follows.
TEST(LNTransportLoopback, FiveHundredOneMessagesRotateTheSendKeyOnce) {
  auto shared = std::make_shared<std::promise<std::uint16_t>>();
  auto port = shared->get_future().share();
  const Bytes responder_key = random_key();
  const Bytes responder_id = ECPrivkey(responder_key).get_public_key_bytes(true);
  struct Keys {
    // The first pair is taken before the first send, the second pair after the last one.
    Bytes sk0, ck0, sk, s_ck;
  };
  auto [received, keys] = run_both<std::pair<std::size_t, Bytes>, Keys>(
      [=]() -> asio::awaitable<std::pair<std::size_t, Bytes>> {
        Listener l(co_await asio::this_coro::executor);
        shared->set_value(l.port());
        LNResponderTransport t(responder_key, co_await l.accept());
        co_await t.handshake();
        std::size_t count = 0;
        for (; count < 501; ++count) {
          const Bytes m = co_await t.read_message();
          // Sizes run from 2 to 301 bytes and then start again, so message 300 has 2 bytes. The
          // sender below uses the same formula.
          EXPECT_EQ(m.size(), 2 + count % 300) << count;
        }
        co_return std::make_pair(count, t.rk());
      },
      [=]() -> asio::awaitable<Keys> {
        co_await sleep(0ms);
        LNTransport t(random_key(), LNPeerAddr("127.0.0.1", port.get(), responder_id));
        co_await t.handshake();
        // Must be taken before the first send_bytes, since the expected rotation is computed from
        // these starting values.
        Keys k{t.sk(), t.s_ck(), {}, {}};
        // Messages 0 to 499 use up the 1000 nonces of the first key, and message 500 goes out
        // under the second.
        for (std::size_t i = 0; i < 501; ++i) t.send_bytes(Bytes(2 + i % 300, static_cast<std::uint8_t>(i)));
        // Can be read before anything has been written, because the nonces are taken in send_bytes
        // and not by the writer.
        k.sk = t.sk();
        k.s_ck = t.s_ck();
        // Returning earlier would destroy t while messages may still be in its queue, and the
        // receiver would miss them.
        for (int i = 0; i < 2000 && t.queued_bytes() > 0; ++i) co_await sleep(1ms);
        co_return k;
      });
  EXPECT_EQ(received.first, 501u);
  // Repeats the rotation independently of the transport: the chaining key is the salt and the old
  // key the input.
  const auto [ck1, sk1] = bolt8_hkdf(keys.ck0, keys.sk0);
  EXPECT_EQ(keys.sk, sk1);
  EXPECT_EQ(keys.s_ck, ck1);
  EXPECT_NE(keys.sk, keys.sk0);
  // The receiver ends on the same new key, so both sides rotated at the same message.
  EXPECT_EQ(received.second, sk1);
}

// Sends from several tasks: each takes its nonces when it is called and the
// one writer keeps that order, so every message decrypts and each task's
// messages arrive in its order.  close() still writes what is queued, then
// closes; a send after close() is refused.
TEST(LNTransportLoopback, SendsFromSeveralTasksAndCloseAfterQueueing) {
  auto shared = std::make_shared<std::promise<std::uint16_t>>();
  auto port = shared->get_future().share();
  const Bytes responder_key = random_key();
  const Bytes responder_id = ECPrivkey(responder_key).get_public_key_bytes(true);
  constexpr int kTasks = 3;
  constexpr int kPerTask = 100;
  auto [received, refused] = run_both<std::vector<Bytes>, bool>(
      [=]() -> asio::awaitable<std::vector<Bytes>> {
        Listener l(co_await asio::this_coro::executor);
        shared->set_value(l.port());
        LNResponderTransport t(responder_key, co_await l.accept());
        co_await t.handshake();
        std::vector<Bytes> got;
        try {
          // The limit of 10000 merely stops a runaway loop. Normally the closed connection ends it
          // after the 350 messages that are sent.
          for (int i = 0; i < 10000; ++i) got.push_back(co_await t.read_message());
        } catch (const LightningPeerConnectionClosed&) {
        }
        co_return got;
      },
      [=]() -> asio::awaitable<bool> {
        co_await sleep(0ms);
        // Held by a shared_ptr because the detached tasks below keep their own reference to it.
        auto t = std::make_shared<LNTransport>(random_key(), LNPeerAddr("127.0.0.1", port.get(), responder_id));
        co_await t->handshake();
        auto ex = co_await asio::this_coro::executor;
        // A plain int is enough, as the tasks and the waiting loop run on the same thread.
        auto remaining = std::make_shared<int>(kTasks);
        for (int task = 0; task < kTasks; ++task) {
          asio::co_spawn(
              ex,
              [t, task, remaining]() -> asio::awaitable<void> {
                for (int i = 0; i < kPerTask; ++i) {
                  // The two bytes name the task and its message number, which is how the check at
                  // the end recognizes the order. 99 is the highest number, so a byte holds it.
                  t->send_bytes(Bytes{static_cast<std::uint8_t>(task), static_cast<std::uint8_t>(i)});
                  // The tasks yield at different rates, task 0 after every second message and task
                  // 2 after every fourth, which mixes their sends.
                  if (i % (task + 2) == 0) co_await sleep(0ms);
                }
                --*remaining;
              },
              asio::detached);
        }
        // Waits for the tasks, so that their messages are all queued before the burst. The check
        // by index below relies on it.
        for (int i = 0; i < 3000 && *remaining > 0; ++i) co_await sleep(1ms);
        // A last burst, queued and at once closed.
        for (int i = 0; i < 50; ++i) t->send_bytes(Bytes(4000, 0xee));
        t->close();
        bool refused = false;
        try {
          t->send_bytes(Bytes{1});
        } catch (const LightningPeerConnectionClosed&) {
          refused = true;
        }
        // Returns without waiting for the queue, which still holds the burst just sent. That these
        // messages arrive shows that close() lets the writer finish.
        co_return refused;
      });
  EXPECT_TRUE(refused);
  // 3 times 100 small messages and the burst of 50 make 350. It has to be an ASSERT, since the
  // loops below index by these numbers.
  ASSERT_EQ(received.size(), std::size_t{kTasks * kPerTask + 50});
  std::array<int, kTasks> next{};
  for (std::size_t i = 0; i < kTasks * kPerTask; ++i) {
    ASSERT_EQ(received[i].size(), 2u);
    const int task = received[i][0];
    ASSERT_LT(task, kTasks);
    // Tasks may be mixed with each other, but within one task the numbers must come as 0, 1, 2
    // without a gap or a repeat.
    EXPECT_EQ(received[i][1], next[task]) << "task " << task;
    ++next[task];
  }
  for (std::size_t i = kTasks * kPerTask; i < received.size(); ++i) EXPECT_EQ(received[i], Bytes(4000, 0xee));
}

// A peer that closes after 30 bytes of act one.
TEST(LNTransportLoopback, ResponderDisconnectedAfterThirtyBytes) {
  auto shared = std::make_shared<std::promise<std::uint16_t>>();
  auto port = shared->get_future().share();
  auto [result, sent] = run_both<Result, bool>(
      [=]() -> asio::awaitable<Result> {
        Listener l(co_await asio::this_coro::executor);
        shared->set_value(l.port());
        LNResponderTransport t(bfh(kResponderPriv), co_await l.accept());
        co_return co_await outcome_of(t.handshake());
      },
      [=]() -> asio::awaitable<bool> {
        co_await sleep(0ms);
        tcp::socket s = co_await connect_raw(port.get());
        const Bytes act1 = bfh(kAct1);
        // Sends 30 of the 50 bytes, so the responder is in the middle of act one when the
        // connection ends.
        co_await asio::async_write(s, asio::buffer(act1.data(), 30), asio::use_awaitable);
        s.close();
        co_return true;
      });
  EXPECT_EQ(result.outcome, Outcome::handshake_failed);
  EXPECT_EQ(result.text, "responder disconnected");
}

// A silent peer: each side times out (a short time-out here; 20 s by
// default).
TEST(LNTransportLoopback, SilentPeersTimeOut) {
  // Fails at compile time if the default changes, since the test itself runs with a much shorter
  // value.
  static_assert(LN_P2P_NETWORK_TIMEOUT == std::chrono::seconds(20));
  auto shared = std::make_shared<std::promise<std::uint16_t>>();
  auto port = shared->get_future().share();
  auto [result, hold] = run_both<Result, bool>(
      [=]() -> asio::awaitable<Result> {
        Listener l(co_await asio::this_coro::executor);
        shared->set_value(l.port());
        LNResponderTransport t(bfh(kResponderPriv), co_await l.accept());
        t.set_handshake_timeout(200ms);
        co_return co_await outcome_of(t.handshake());
      },
      [=]() -> asio::awaitable<bool> {
        co_await sleep(0ms);
        tcp::socket s = co_await connect_raw(port.get());
        // Say nothing until the responder has given up.
        std::array<std::uint8_t, 1> b{};
        error_code ec;
        // Doubles as the check that the responder really closes the socket: the read returns when
        // the other end is gone, and the error lands in ec instead of being thrown.
        co_await s.async_read_some(asio::buffer(b), asio::redirect_error(asio::use_awaitable, ec));
        co_return ec == asio::error::eof || ec == asio::error::connection_reset;
      });
  EXPECT_EQ(result.outcome, Outcome::handshake_failed);
  EXPECT_EQ(result.text, "responder: handshake timed out");
  EXPECT_TRUE(hold);

  // The initiator towards a listener that accepts and never answers.
  auto shared2 = std::make_shared<std::promise<std::uint16_t>>();
  auto port2 = shared2->get_future().share();
  auto [silent, initiator] = run_both<bool, Result>(
      [=]() -> asio::awaitable<bool> {
        Listener l(co_await asio::this_coro::executor);
        shared2->set_value(l.port());
        tcp::socket s = co_await l.accept();
        std::array<std::uint8_t, 64> b{};
        error_code ec;
        std::size_t total = 0;
        while (!ec) {
          // The loop ends with the first error, which comes when the initiator closes. A sum of 50
          // then means that act one arrived and nothing followed it.
          total += co_await s.async_read_some(asio::buffer(b), asio::redirect_error(asio::use_awaitable, ec));
        }
        co_return total == 50;  // act one, then the initiator gave up
      },
      [=]() -> asio::awaitable<Result> {
        co_await sleep(0ms);
        // The key only has to be valid, because the listener never answers and so never has to
        // prove that it owns it.
        LNTransport t(random_key(), LNPeerAddr("127.0.0.1", port2.get(), bfh(kResponderPub)));
        t.set_handshake_timeout(200ms);
        co_return co_await outcome_of(t.handshake());
      });
  EXPECT_TRUE(silent);
  EXPECT_EQ(initiator.outcome, Outcome::handshake_failed);
  EXPECT_EQ(initiator.text, "Lightning handshake with " + std::string(kResponderPub) + "@127.0.0.1:" +
                                std::to_string(port2.get()) + " timed out");
}

// A peer that stops reading: the send queue reaches its bound and the
// transport disconnects; our own read loop then ends too.  With a bound
// that is never reached, a write that makes no progress within the write
// time-out disconnects.
struct StallRun {
  // Number of messages send_bytes accepted; the one that was refused is not included.
  std::size_t sent = 0;
  std::string send_error;
  std::string read_end;
};

// Sends 16000-byte messages until the transport refuses one or max_messages is reached, then reads
// once to learn how the receiving side ended. Which limit strikes first is up to the caller,
// through queue_limit and write_timeout.
asio::awaitable<StallRun> flood(std::shared_ptr<std::promise<std::uint16_t>> port_out, Bytes key,
                                std::size_t queue_limit, std::chrono::milliseconds write_timeout,
                                std::size_t max_messages, std::shared_ptr<bool> done) {
  Listener l(co_await asio::this_coro::executor);
  port_out->set_value(l.port());
  tcp::socket s = co_await l.accept();
  // With a small system buffer, bytes soon stop leaving the process and stay in the transport's
  // queue, where the limits apply.
  s.set_option(asio::socket_base::send_buffer_size(4096));
  LNResponderTransport t(key, std::move(s));
  t.set_write_queue_limit(queue_limit);
  t.set_write_timeout(write_timeout);
  co_await t.handshake();
  StallRun r;
  const Bytes body(16000, 0x5a);
  try {
    for (; r.sent < max_messages; ++r.sent) {
      t.send_bytes(body);
      // Gives the writer and the peer's coroutine a turn. Without it this loop would fill the
      // queue on its own, whatever the peer did.
      co_await sleep(0ms);
    }
  } catch (const LightningPeerConnectionClosed& e) {
    r.send_error = e.what();
  }
  try {
    // No message is expected, as the peer sends none; the exception text must name the same cause
    // as the failed send.
    co_await t.read_message();
  } catch (const LightningPeerConnectionClosed& e) {
    r.read_end = e.what();
  }
  *done = true;
  co_return r;
}

asio::awaitable<bool> non_reader(std::shared_future<std::uint16_t> port, Bytes responder_id,
                                 std::shared_ptr<bool> done) {
  co_await sleep(0ms);
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  s.open(tcp::v4());
  // Set before connecting, because the window offered to the other side is settled when the
  // connection is made. This is why connect_raw isn't used here.
  s.set_option(asio::socket_base::receive_buffer_size(4096));
  co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port.get()), asio::use_awaitable);
  // The handshake by hand, then no reading at all until the other side is
  // gone.
  InitiatorHandshake hs(random_key(), responder_id, std::nullopt, "test");
  co_await asio::async_write(s, asio::buffer(hs.act_one()), asio::use_awaitable);
  std::array<std::uint8_t, 50> act2{};
  co_await asio::async_read(s, asio::buffer(act2), asio::use_awaitable);
  co_await asio::async_write(s, asio::buffer(hs.act_two(act2)), asio::use_awaitable);
  // Keeps the socket open without reading. Leaving earlier would close it, and the sender would
  // see a lost connection instead of a stalled one.
  for (int i = 0; i < 3000 && !*done; ++i) co_await sleep(10ms);
  co_return *done;
}

TEST(LNTransportLoopback, NonReadingPeerIsCutOffAtTheQueueBound) {
  const Bytes key = random_key();
  const Bytes id = ECPrivkey(key).get_public_key_bytes(true);
  auto port = std::make_shared<std::promise<std::uint16_t>>();
  auto fut = port->get_future().share();
  auto done = std::make_shared<bool>(false);
  // The queue bound is 262144 bytes and the write time-out 20 seconds, so the bound is reached
  // first.
  auto [r, ok] = run_both<StallRun, bool>([=] { return flood(port, key, 256 * 1024, 20000ms, 5000, done); },
                                          [=] { return non_reader(fut, id, done); });
  // A frame has 16000 + 34 = 16034 bytes. If nothing left the queue, 16 frames (256544 bytes)
  // would fit and the 17th would pass the bound; what the system buffers take lets a few more
  // through.
  EXPECT_LT(r.sent, 5000u);
  // The refused message is the one that would have passed the bound.
  EXPECT_GT((r.sent + 1) * 16034, 256u * 1024);
  EXPECT_EQ(r.send_error, "peer is not reading: more than 262144 bytes waiting to be sent");
  EXPECT_EQ(r.read_end, r.send_error);
  EXPECT_TRUE(ok);
}

TEST(LNTransportLoopback, NonReadingPeerIsCutOffWhenAWriteStalls) {
  const Bytes key = random_key();
  const Bytes id = ECPrivkey(key).get_public_key_bytes(true);
  auto port = std::make_shared<std::promise<std::uint16_t>>();
  auto fut = port->get_future().share();
  // The bound is never reached: 2000 messages of 16 kB fit in it.
  auto done = std::make_shared<bool>(false);
  // 2000 frames come to 32068000 bytes, far below the bound of 134217728, which leaves the 300 ms
  // write time-out as the limit that strikes.
  auto [r, ok] = run_both<StallRun, bool>([=] { return flood(port, key, 128 * 1024 * 1024, 300ms, 2000, done); },
                                          [=] { return non_reader(fut, id, done); });
  const std::string stalled = "peer is not reading: a write did not finish in time";
  // The loop may hand over all 2000 messages before the time-out fires, and then no send fails.
  // The read end is compared in both cases.
  if (!r.send_error.empty()) {
    EXPECT_EQ(r.send_error, stalled);
  }
  EXPECT_EQ(r.read_end, stalled);
  EXPECT_TRUE(ok);
}

// ---------------------------------------------------------------------------
// Through a SOCKS5 proxy

#define REQUIRE_MICROSOCKS()                                                                          \
  if (!test::MicrosocksProcess::available())                                                          \
  GTEST_SKIP() << "microsocks is not installed (" << test::MicrosocksProcess::kProgram              \
               << "); `make test` installs it"

// The initiator hands `host` to the proxy; the responder listens on
// 127.0.0.1.
std::pair<Bytes, Bytes> handshake_through(const MySocksProxy& proxy, const std::string& host) {
  const Bytes initiator_key = random_key();
  const Bytes responder_key = random_key();
  const Bytes responder_id = ECPrivkey(responder_key).get_public_key_bytes(true);
  auto shared = std::make_shared<std::promise<std::uint16_t>>();
  auto port = shared->get_future().share();
  auto [node_id, echoed] = run_both<Bytes, Bytes>(
      [=]() -> asio::awaitable<Bytes> {
        Listener l(co_await asio::this_coro::executor);
        shared->set_value(l.port());
        LNResponderTransport t(responder_key, co_await l.accept());
        Bytes id = co_await t.handshake();
        t.send_bytes(co_await t.read_message());
        // t is destroyed when this coroutine returns, so the writer first gets time to send the
        // echo.
        co_await sleep(20ms);
        co_return id;
      },
      [=]() -> asio::awaitable<Bytes> {
        co_await sleep(0ms);
        // The host is passed on as given, while the port is the real one of the listener, since
        // this proxy connects to what it is asked for.
        LNTransport t(initiator_key, LNPeerAddr(host, port.get(), responder_id), proxy);
        co_await t.handshake();
        t.send_bytes(Bytes{0, 42, 1, 2, 3});
        co_return co_await t.read_message();
      });
  EXPECT_EQ(node_id, ECPrivkey(initiator_key).get_public_key_bytes(true));
  return {node_id, echoed};
}

TEST(LNTransportProxy, HandshakeThroughMicrosocksWithAnUnresolvedName) {
  // The macro has to stand directly in the test body, because GTEST_SKIP returns from the function
  // it is used in.
  REQUIRE_MICROSOCKS();
  // Must stay in scope until the handshake is over, as the connection runs through this process.
  test::MicrosocksProcess socks;
  MySocksProxy proxy(SocksVersion::SOCKS5, "127.0.0.1", socks.port());
  // "localhost" goes to the proxy as a name; the proxy resolves it.
  const auto [id, echoed] = handshake_through(proxy, "localhost");
  EXPECT_EQ(echoed, (Bytes{0, 42, 1, 2, 3}));
}

TEST(LNTransportProxy, TheHostNameReachesTheProxyUnresolved) {
  // The recording proxy connects every request to one port, whatever the
  // name: this name resolves nowhere else.
  const Bytes responder_key = random_key();
  const Bytes responder_id = ECPrivkey(responder_key).get_public_key_bytes(true);
  // A listener first, so the recording proxy knows where to relay.
  asio::io_context ioc;
  // Built outside the coroutines because its port is needed before they start. It stands after ioc
  // and so is destroyed before it, which the acceptor depends on.
  Listener l(ioc.get_executor());
  const std::uint16_t port = l.port();
  test::FakeSocksProxy fake(port);
  MySocksProxy proxy(SocksVersion::SOCKS5, "127.0.0.1", fake.port());
  const Bytes initiator_key = random_key();
  // Named closures: the coroutines refer to them until they end.
  auto responder = [&]() -> asio::awaitable<Bytes> {
    LNResponderTransport t(responder_key, co_await l.accept());
    co_return co_await t.handshake();
  };
  auto initiator = [&]() -> asio::awaitable<bool> {
    // Port 9735 is merely what the proxy is asked for; the relay goes to the listener's port.
    // Names under .invalid are reserved and don't resolve, so a lookup on this side would make the
    // handshake fail.
    LNTransport t(initiator_key, LNPeerAddr("ln-peer.invalid", 9735, responder_id), proxy);
    co_await t.handshake();
    co_return true;
  };
  auto fr = asio::co_spawn(ioc, responder(), asio::use_future);
  auto fi = asio::co_spawn(ioc, initiator(), asio::use_future);
  ioc.run_for(30s);
  // As in run_both, readiness is checked before get(), which would otherwise block once the
  // io_context has stopped running.
  ASSERT_EQ(fr.wait_for(0s), std::future_status::ready);
  ASSERT_EQ(fi.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(fr.get(), ECPrivkey(initiator_key).get_public_key_bytes(true));
  EXPECT_TRUE(fi.get());
  const auto records = fake.records();
  // One connection means one request, and the lines below need the record to exist.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].version, 5);
  EXPECT_EQ(records[0].host, "ln-peer.invalid");
  // Tells a host sent as a name from one sent as an address, which the text in host alone would
  // not settle.
  EXPECT_TRUE(records[0].host_was_name);
  EXPECT_EQ(records[0].port, 9735);
}

}  // namespace
}  // namespace vantorel::ln
