// libFuzzer target: the Lightning peer transport's reading side, in memory.
//
// The first input byte picks the mode; the rest is what a peer sends:
//   0: raw bytes from the first byte on, to a responder with the fixed keys
//      of the BOLT 8 vectors (act one, act three, then messages);
//   1: raw bytes after a complete handshake with those keys (the acts are
//      supplied here), read as encrypted messages;
//   2: plaintext messages (2-byte length prefixes) that are encrypted with
//      the session's keys, then one byte changed and the stream cut at
//      places the input gives, so that the reader gets past the tags.
// The second byte sets the size of each read.  Errors must be
// HandshakeFailed, the decryption error (ValueError) or
// LightningPeerConnectionClosed; anything else escapes and is reported.
// Messages must come out whole and in order, never larger than 65535
// bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio.hpp>

#include "core/bytes.h"
#include "lightning/lntransport.h"

using namespace vantorel;
using namespace vantorel::ln;

namespace {

namespace asio = boost::asio;

void check(bool ok) {
  if (!ok) std::abort();
}

const Bytes& responder_priv() {
  static const Bytes k = bfh("2121212121212121212121212121212121212121212121212121212121212121");
  return k;
}
const Bytes& responder_ephemeral() {
  static const Bytes k = bfh("2222222222222222222222222222222222222222222222222222222222222222");
  return k;
}
const Bytes& acts() {
  static const Bytes a = bfh(
      "00036360e856310ce5d294e8be33fc807077dc56ac80d95d9cd4ddbd21325eff73f70df6086551151f58b8afe6c195782c6a"
      "00b9e3a702e93e3a9948c2ed6e5fd7590a6e1c3a0344cfc9d5b57357049aa22355361aa02e55a8fc28fef5bd6d71ad0c38228dc68b1c4662"
      "63b47fdf31e560e139ba");
  return a;
}
// The initiator's session keys after those acts.
const TransportKeys& initiator_keys() {
  static const TransportKeys k{bfh("969ab31b4d288cedf6218839b27a3e2140827047f2c0f01bf5c04435d43511a9"),
                               bfh("bb9020b8965f4df047e07f955f3c4b88418984aadc5cdb35096b9ea8fa5c3442"),
                               bfh("919219dbb2920afa8db80f9a51787a840bcf111ed8d588caf9ab4be716e42b01")};
  return k;
}

// Serves fixed bytes in reads of `chunk`, then the end of the stream;
// writes are dropped.
class MemoryStream : public TransportStream {
 public:
  MemoryStream(asio::any_io_executor ex, Bytes input, std::size_t chunk)
      : ex_(std::move(ex)), input_(std::move(input)), chunk_(chunk) {}
  asio::any_io_executor get_executor() override { return ex_; }
  asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buffer) override {
    if (closed_) throw boost::system::system_error(asio::error::operation_aborted);
    const std::size_t n = std::min({chunk_, buffer.size(), input_.size() - pos_});
    std::copy_n(input_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buffer.begin());
    pos_ += n;
    co_return n;
  }
  asio::awaitable<void> write_all(ByteSpan) override {
    if (closed_) throw boost::system::system_error(asio::error::broken_pipe);
    co_return;
  }
  void close() noexcept override { closed_ = true; }

 private:
  asio::any_io_executor ex_;
  Bytes input_;
  std::size_t pos_ = 0;
  std::size_t chunk_;
  bool closed_ = false;
};

// Reads messages until the connection ends; the messages must be a prefix
// of `expected` when given.  Returns how many came.
asio::awaitable<std::size_t> read_all(std::shared_ptr<TransportStream> stream, bool handshake,
                                      std::optional<std::vector<Bytes>> expected) {
  LNResponderTransport t(responder_priv(), stream);
  if (handshake) {
    try {
      (void)co_await t.handshake(responder_ephemeral());
    } catch (const HandshakeFailed&) {
      co_return 0;
    } catch (const ValueError&) {
      co_return 0;
    }
  } else {
    const TransportKeys& k = initiator_keys();
    t.init_session({k.rk, k.sk, k.ck});
  }
  std::size_t count = 0;
  try {
    for (;;) {
      const Bytes m = co_await t.read_message();
      check(m.size() <= LN_MAX_MSG_SIZE);
      if (expected) {
        check(count < expected->size());
        check(m == (*expected)[count]);
      }
      ++count;
    }
  } catch (const LightningPeerConnectionClosed&) {
  } catch (const ValueError&) {
  }
  co_return count;
}

std::size_t run(Bytes input, std::size_t chunk, bool handshake, std::optional<std::vector<Bytes>> expected) {
  asio::io_context ioc;
  auto stream = std::make_shared<MemoryStream>(ioc.get_executor(), std::move(input), chunk);
  std::size_t count = 0;
  asio::co_spawn(ioc, read_all(stream, handshake, std::move(expected)),
                 [&count](std::exception_ptr e, std::size_t n) {
                   if (e) std::rethrow_exception(e);
                   count = n;
                 });
  ioc.run();
  return count;
}

// A transport used for its framing only.
class Framing : public LNTransportBase {
 public:
  Framing() : LNTransportBase(responder_priv()) { init_session(initiator_keys()); }
  std::string name() const override { return "fuzz"; }
};

void structured(ByteSpan data, std::size_t chunk) {
  // [flip position: 4 bytes][cut position: 4 bytes] then messages.
  if (data.size() < 8) return;
  const std::uint32_t flip = (std::uint32_t{data[0]} << 24) | (data[1] << 16) | (data[2] << 8) | data[3];
  const std::uint32_t cut = (std::uint32_t{data[4]} << 24) | (data[5] << 16) | (data[6] << 8) | data[7];
  data = data.subspan(8);
  Framing sender;
  std::vector<Bytes> messages;
  Bytes wire;
  while (data.size() >= 2) {
    std::size_t len = (std::size_t{data[0]} << 8) | data[1];
    data = data.subspan(2);
    len = std::min(len, data.size());
    const Bytes m(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(len));
    data = data.subspan(len);
    const Bytes frame = sender.encrypt_message(m);
    wire.insert(wire.end(), frame.begin(), frame.end());
    messages.push_back(m);
  }
  const bool flipped = !wire.empty() && flip < wire.size();
  if (flipped) wire[flip] ^= 0x01;
  const bool cut_short = cut < wire.size();
  if (cut_short) wire.resize(cut);
  const std::size_t count = run(wire, chunk, false, messages);
  if (!flipped && !cut_short) check(count == messages.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t chunk = data[1] == 0 ? std::numeric_limits<std::size_t>::max() : data[1];
  const ByteSpan rest(data + 2, size - 2);
  switch (data[0] % 3) {
    case 0:
      run(Bytes(rest.begin(), rest.end()), chunk, true, std::nullopt);
      break;
    case 1: {
      Bytes input = acts();
      input.insert(input.end(), rest.begin(), rest.end());
      run(std::move(input), chunk, true, std::nullopt);
      break;
    }
    default:
      structured(rest, chunk);
      break;
  }
  return 0;
}
