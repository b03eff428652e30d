// libFuzzer target: messages a remote node sends to a peer connection.
//
// A peer over a fixture worker (no channels, no gossip store) and a
// transport whose writes go nowhere completes init, then gets the input as
// a run of messages, each a 2-byte big-endian length and that many bytes,
// handed to `process_message` one after the other.  Nothing may crash; a
// message that is refused raises one of our own errors (anything else
// escapes and is reported), and once one is refused the connection would
// end, so the run stops there.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include <nlohmann/json.hpp>

#include "core/asyncio.h"
#include "core/bip32.h"
#include "core/crypto.h"
#include "core/exceptions.h"
#include "lightning/lnmsg.h"
#include "lightning/lnpeer.h"
#include "lightning/lntransport.h"
#include "lightning/lnworker.h"

using namespace vantorel;
using namespace vantorel::ln;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Accepts every write and never delivers a byte.
class NullStream final : public TransportStream {
 public:
  explicit NullStream(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::any_io_executor get_executor() override { return ex_; }
  asio::awaitable<std::size_t> read_some(std::span<std::uint8_t>) override { co_return 0; }
  asio::awaitable<void> write_all(ByteSpan) override { co_return; }
  void close() noexcept override {}

 private:
  asio::any_io_executor ex_;
};

class FixtureWorker final : public LNWorker {
 public:
  FixtureWorker()
      : LNWorker(BIP32Node::from_rootseed(Bytes(32, 5), "standard"),
                 LnFeatures::OPTION_DATA_LOSS_PROTECT_OPT | LnFeatures::OPTION_STATIC_REMOTEKEY_OPT |
                     LnFeatures::VAR_ONION_OPT | LnFeatures::PAYMENT_SECRET_OPT) {}
  void peer_closed(Peer&) override {}
  void on_peer_successfully_established(Peer&) override {}
};

Bytes remote_init() {
  json f = json::object();
  f["gflen"] = 0;
  f["globalfeatures"] = json_bytes(Bytes{});
  const Bytes features = (LnFeatures::OPTION_STATIC_REMOTEKEY_OPT | LnFeatures::VAR_ONION_OPT).to_bytes();
  f["flen"] = features.size();
  f["features"] = json_bytes(features);
  return encode_msg("init", f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static FixtureWorker* worker = new FixtureWorker();
  static const Bytes init = remote_init();
  asio::io_context io;
  auto stream = std::make_shared<NullStream>(io.get_executor());
  auto transport = std::make_shared<LNResponderTransport>(Bytes(32, 7), stream);
  transport->init_session(TransportKeys{Bytes(32, 1), Bytes(32, 2), Bytes(32, 3)});
  auto peer = std::make_shared<Peer>(*worker, ECPrivkey(Bytes(32, 9)).get_public_key_bytes(), transport);
  asio::co_spawn(io, peer->initialize(), asio::detached);
  for (int i = 0; i < 8 && io.poll() > 0; ++i) {
  }
  peer->process_message(init);
  check(peer->is_initialized());

  std::size_t pos = 0;
  while (pos + 2 <= size) {
    std::size_t len = (static_cast<std::size_t>(data[pos]) << 8) | data[pos + 1];
    pos += 2;
    if (len > size - pos) len = size - pos;
    const ByteSpan msg(data + pos, len);
    pos += len;
    try {
      peer->process_message(msg);
    } catch (const VantorelError&) {
      break;
    } catch (const std::invalid_argument&) {
      std::abort();
    }
  }
  peer->close_and_cleanup();
  io.restart();
  io.poll();
  return 0;
}
