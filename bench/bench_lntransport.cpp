// The Lightning peer transport against the bare library calls, in one run:
//
//  - one message encrypted and decrypted through the transport's framing
//    (two AEAD operations each way: length, then body) against the same
//    four ChaCha20-Poly1305 operations made directly on OpenSSL contexts
//    (key and nonce set per operation, buffers reused), and against core's
//    one-shot helpers;
//  - a full handshake, both sides in this process (the acts without I/O),
//    against six bare secp256k1_ecdh calls (the handshake's six ECDHs),
//    and against those six plus the four public keys a handshake computes;
//    the same handshake over loopback sockets on one event loop; one HKDF.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <secp256k1.h>
#include <secp256k1_ecdh.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <boost/asio.hpp>

#include "core/bytes.h"
#include "core/crypto.h"
#include "core/ecc.h"
#include "lightning/lntransport.h"

using namespace vantorel;
using namespace vantorel::ln;

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

const Bytes kSk = bfh("969ab31b4d288cedf6218839b27a3e2140827047f2c0f01bf5c04435d43511a9");
const Bytes kRk = bfh("bb9020b8965f4df047e07f955f3c4b88418984aadc5cdb35096b9ea8fa5c3442");
const Bytes kCk = bfh("919219dbb2920afa8db80f9a51787a840bcf111ed8d588caf9ab4be716e42b01");
const Bytes kInitiatorPriv = bfh("1111111111111111111111111111111111111111111111111111111111111111");
const Bytes kInitiatorEphemeral = bfh("1212121212121212121212121212121212121212121212121212121212121212");
const Bytes kResponderPriv = bfh("2121212121212121212121212121212121212121212121212121212121212121");
const Bytes kResponderEphemeral = bfh("2222222222222222222222222222222222222222222222222222222222222222");

// A transport used for its framing only (no connection).
class FramingOnly : public LNTransportBase {
 public:
  explicit FramingOnly(const TransportKeys& keys) : LNTransportBase(kInitiatorPriv) { init_session(keys); }
  std::string name() const override { return "bench"; }
};

void BM_TransportEncryptDecrypt(benchmark::State& state) {
  const Bytes body(static_cast<std::size_t>(state.range(0)), 0x42);
  FramingOnly sender({kSk, kRk, kCk});
  FramingOnly receiver({kRk, kSk, kCk});
  for (auto _ : state) {
    const Bytes wire = sender.encrypt_message(body);
    receiver.feed_received(wire);
    std::optional<Bytes> out = receiver.next_received_message();
    if (!out || out->size() != body.size()) throw std::runtime_error("round trip failed");
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_TransportEncryptDecrypt)->Arg(1024)->Arg(60 * 1024);

struct BareCipher {
  BareCipher() {
    cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    enc = EVP_CIPHER_CTX_new();
    dec = EVP_CIPHER_CTX_new();
    if (!cipher || !enc || !dec || EVP_CipherInit_ex2(enc, cipher, nullptr, nullptr, 1, nullptr) != 1 ||
        EVP_CipherInit_ex2(dec, cipher, nullptr, nullptr, 0, nullptr) != 1)
      throw std::runtime_error("OpenSSL");
  }
  ~BareCipher() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    EVP_CIPHER_free(cipher);
  }
  void seal(const std::uint8_t* key, std::uint64_t n, const std::uint8_t* in, int len, std::uint8_t* out) {
    std::array<std::uint8_t, 12> nonce{};
    std::memcpy(nonce.data() + 4, &n, 8);
    int l = 0;
    EVP_CipherInit_ex2(enc, nullptr, key, nonce.data(), 1, nullptr);
    EVP_EncryptUpdate(enc, out, &l, in, len);
    EVP_EncryptFinal_ex(enc, out + len, &l);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, out + len);
  }
  bool open(const std::uint8_t* key, std::uint64_t n, const std::uint8_t* in, int len, std::uint8_t* out) {
    std::array<std::uint8_t, 12> nonce{};
    std::memcpy(nonce.data() + 4, &n, 8);
    std::array<std::uint8_t, 16> tag;
    std::memcpy(tag.data(), in + len, 16);
    int l = 0;
    EVP_CipherInit_ex2(dec, nullptr, key, nonce.data(), 0, nullptr);
    EVP_DecryptUpdate(dec, out, &l, in, len);
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, tag.data());
    return EVP_DecryptFinal_ex(dec, out + len, &l) == 1;
  }
  EVP_CIPHER* cipher = nullptr;
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;
};

void BM_BareOpenSSLEncryptDecrypt(benchmark::State& state) {
  const int len = static_cast<int>(state.range(0));
  const Bytes body(static_cast<std::size_t>(len), 0x42);
  BareCipher c;
  Bytes wire(18 + static_cast<std::size_t>(len) + 16);
  Bytes plain(static_cast<std::size_t>(len));
  std::uint64_t n = 0;
  for (auto _ : state) {
    const std::uint8_t l[2] = {static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
    c.seal(kSk.data(), n, l, 2, wire.data());
    c.seal(kSk.data(), n + 1, body.data(), len, wire.data() + 18);
    std::uint8_t l2[2];
    if (!c.open(kSk.data(), n, wire.data(), 2, l2) || !c.open(kSk.data(), n + 1, wire.data() + 18, len, plain.data()))
      throw std::runtime_error("round trip failed");
    n += 2;
    benchmark::DoNotOptimize(plain.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_BareOpenSSLEncryptDecrypt)->Arg(1024)->Arg(60 * 1024);

// Core's one-shot helpers (a new context per operation), for comparison.
void BM_CoreHelperEncryptDecrypt(benchmark::State& state) {
  const Bytes body(static_cast<std::size_t>(state.range(0)), 0x42);
  const std::array<std::uint8_t, 2> l{static_cast<std::uint8_t>(body.size() >> 8),
                                      static_cast<std::uint8_t>(body.size())};
  std::uint64_t n = 0;
  for (auto _ : state) {
    const Bytes lc = chacha20_poly1305_encrypt(kSk, get_nonce_bytes(n), {}, l);
    const Bytes c = chacha20_poly1305_encrypt(kSk, get_nonce_bytes(n + 1), {}, body);
    const Bytes lp = chacha20_poly1305_decrypt(kSk, get_nonce_bytes(n), {}, lc);
    const Bytes p = chacha20_poly1305_decrypt(kSk, get_nonce_bytes(n + 1), {}, c);
    n += 2;
    benchmark::DoNotOptimize(p.data());
    benchmark::DoNotOptimize(lp.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CoreHelperEncryptDecrypt)->Arg(1024)->Arg(60 * 1024);

// ---------------------------------------------------------------------------
// Handshakes

void BM_HandshakeBothSides(benchmark::State& state) {
  const Bytes responder_pub = ECPrivkey(kResponderPriv).get_public_key_bytes(true);
  for (auto _ : state) {
    InitiatorHandshake initiator(kInitiatorPriv, responder_pub, kInitiatorEphemeral, "bench");
    ResponderHandshake responder(kResponderPriv, kResponderEphemeral);
    const Bytes act2 = responder.act_one(initiator.act_one());
    const Bytes node_id = responder.act_three(initiator.act_two(act2));
    if (initiator.keys().sk != responder.keys().rk) throw std::runtime_error("keys differ");
    benchmark::DoNotOptimize(node_id.data());
  }
}
BENCHMARK(BM_HandshakeBothSides);

void BM_SixBareEcdh(benchmark::State& state) {
  const secp256k1_context* ctx = ecc_context();
  const Bytes keys[4] = {kInitiatorPriv, kInitiatorEphemeral, kResponderPriv, kResponderEphemeral};
  secp256k1_pubkey pubs[4];
  for (int i = 0; i < 4; ++i) {
    const Bytes pub = ECPrivkey(keys[i]).get_public_key_bytes(true);
    if (secp256k1_ec_pubkey_parse(ctx, &pubs[i], pub.data(), pub.size()) != 1) throw std::runtime_error("parse");
  }
  // es and ee and se, each on both sides: (e_i, s_r), (s_r, e_i), (e_i, e_r),
  // (e_r, e_i), (s_i, e_r), (e_r, s_i).
  const int pairs[6][2] = {{1, 2}, {2, 1}, {1, 3}, {3, 1}, {0, 3}, {3, 0}};
  std::array<std::uint8_t, 32> out{};
  for (auto _ : state) {
    for (const auto& p : pairs) {
      if (secp256k1_ecdh(ctx, out.data(), &pubs[p[1]], keys[p[0]].data(), nullptr, nullptr) != 1)
        throw std::runtime_error("ecdh");
      benchmark::DoNotOptimize(out.data());
    }
  }
}
BENCHMARK(BM_SixBareEcdh);

// The same six ECDHs plus the four public keys a handshake must compute
// (both ephemeral keys, both static keys): the curve work of a handshake.
void BM_SixBareEcdhFourKeygens(benchmark::State& state) {
  const secp256k1_context* ctx = ecc_context();
  const Bytes keys[4] = {kInitiatorPriv, kInitiatorEphemeral, kResponderPriv, kResponderEphemeral};
  const int pairs[6][2] = {{1, 2}, {2, 1}, {1, 3}, {3, 1}, {0, 3}, {3, 0}};
  std::array<std::uint8_t, 32> out{};
  for (auto _ : state) {
    secp256k1_pubkey pubs[4];
    for (int i = 0; i < 4; ++i)
      if (secp256k1_ec_pubkey_create(ctx, &pubs[i], keys[i].data()) != 1) throw std::runtime_error("keygen");
    for (const auto& p : pairs) {
      if (secp256k1_ecdh(ctx, out.data(), &pubs[p[1]], keys[p[0]].data(), nullptr, nullptr) != 1)
        throw std::runtime_error("ecdh");
      benchmark::DoNotOptimize(out.data());
    }
  }
}
BENCHMARK(BM_SixBareEcdhFourKeygens);

void BM_Bolt8Hkdf(benchmark::State& state) {
  for (auto _ : state) {
    auto keys = bolt8_hkdf(kCk, kSk);
    benchmark::DoNotOptimize(keys.first.data());
  }
}
BENCHMARK(BM_Bolt8Hkdf);

// Both transports over a loopback connection on one io_context, fresh
// ephemeral keys each time (so this includes key generation, the TCP
// connection and the event loop).
void BM_HandshakeLoopback(benchmark::State& state) {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t port = acceptor.local_endpoint().port();
  const Bytes responder_pub = ECPrivkey(kResponderPriv).get_public_key_bytes(true);
  for (auto _ : state) {
    bool ok = false;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          LNResponderTransport t(kResponderPriv, co_await acceptor.async_accept(asio::use_awaitable));
          const Bytes id = co_await t.handshake();
          ok = id.size() == 33;
        },
        asio::detached);
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          LNTransport t(kInitiatorPriv, LNPeerAddr("127.0.0.1", port, responder_pub));
          co_await t.handshake();
        },
        asio::detached);
    ioc.restart();
    ioc.run();
    if (!ok) throw std::runtime_error("handshake failed");
  }
}
BENCHMARK(BM_HandshakeLoopback);

}  // namespace
