/*
 * Encrypts messages to and from a Lightning peer over a byte stream. A three-act handshake, in an
 * initiator and a responder form, mixes each step into a running hash and chaining key and ends in
 * one send key and one receive key. init_session installs these, and only then can messages pass:
 * sending frames and encrypts into a queue that a detached coroutine writes out, while reading
 * collects bytes in a buffer and decrypts whole messages from it. Both directions count nonces, so
 * frames must be handled in exact order. The send state is shared with the writer and outlives the
 * transport; it also records why the connection ended.
 */
#include "lightning/lntransport.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <exception>
#include <stdexcept>
#include <utility>

#include <boost/asio.hpp>
#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include "core/asyncio.h"
#include "core/bytes.h"
#include "lightning/lnutil_tx.h"

namespace vantorel::ln {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

using Key = std::array<std::uint8_t, 32>;

// Queued messages are packed into chunks of at most this size, so that a
// burst of small messages goes out in few writes.
constexpr std::size_t kWriteChunk = 64 * 1024;
// The least a read asks for.
constexpr std::size_t kReadChunk = 1024;

[[noreturn]] void openssl_failure(const char* what) {
  throw std::runtime_error(std::string("OpenSSL failure: ") + what);
}

// A short input leaves zeros at the end and a long one is cut, so callers must pass exactly 32
// bytes; init_session checks this and bolt8_hkdf returns halves of that size.
Key to_key(const Bytes& b) {
  Key k{};
  std::copy_n(b.begin(), std::min<std::size_t>(b.size(), k.size()), k.begin());
  return k;
}

Bytes concat_bytes(std::initializer_list<ByteSpan> parts) {
  std::size_t n = 0;
  for (ByteSpan p : parts) n += p.size();
  Bytes out;
  out.reserve(n);
  for (ByteSpan p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The span borrows the text's storage, so the text must outlive it.
ByteSpan as_span(std::string_view text) {
  return ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

const EVP_CIPHER* chacha20_poly1305_cipher() {
  // The fetch runs once and its result is kept for the life of the process. A failed fetch is kept
  // too, so later calls throw again without another try.
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  if (cipher == nullptr) openssl_failure("ChaCha20-Poly1305 is not available");
  return cipher;
}

EVP_KDF* hkdf_algorithm() {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) openssl_failure("HKDF is not available");
  return kdf;
}

Bytes aead_encrypt(ByteSpan key, std::uint64_t n, ByteSpan ad, ByteSpan data) {
  const auto nonce = get_nonce_bytes(n);
  return chacha20_poly1305_encrypt(key, nonce, ad, data);
}

// The decryption error (ValueError "invalid tag") passes through.
Bytes aead_decrypt(ByteSpan key, std::uint64_t n, ByteSpan ad, ByteSpan data) {
  const auto nonce = get_nonce_bytes(n);
  return chacha20_poly1305_decrypt(key, nonce, ad, data);
}

}  // namespace

// ---------------------------------------------------------------------------
// Primitives

std::pair<Bytes, Bytes> bolt8_hkdf(ByteSpan salt, ByteSpan ikm) {
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(hkdf_algorithm()),
                                                                 &EVP_KDF_CTX_free);
  if (!ctx) openssl_failure("HKDF context");
  // An empty key or salt still needs a valid pointer.
  static const std::uint8_t empty = 0;
  // OpenSSL takes a mutable char pointer here, and the parameter list only points at this array,
  // the key and the salt. All three must stay alive until the derivation is done.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                        const_cast<std::uint8_t*>(ikm.empty() ? &empty : ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                        const_cast<std::uint8_t*>(salt.empty() ? &empty : salt.data()), salt.size()),
      OSSL_PARAM_construct_end(),
  };
  // One 64-byte derivation gives both results: bytes 0 to 31 become the next chaining key in most
  // uses, bytes 32 to 63 the encryption key. The order of the pair therefore matters to callers.
  std::array<std::uint8_t, 64> out{};
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) openssl_failure("HKDF");
  return {Bytes(out.begin(), out.begin() + 32), Bytes(out.begin() + 32, out.end())};
}

// Four zero bytes come first, then the counter with its low byte first. For n = 258 (0x0102), byte
// 4 is 2, byte 5 is 1 and the rest stay 0.
std::array<std::uint8_t, 12> get_nonce_bytes(std::uint64_t n) {
  std::array<std::uint8_t, 12> nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return nonce;
}

// The size is tested first, so an empty key is never indexed. Only the 33-byte compressed form
// passes, and the last test asks whether the bytes are a real public key.
bool is_valid_handshake_pubkey(ByteSpan key) {
  return key.size() == 33 && (key[0] == 0x02 || key[0] == 0x03) && ECPubkey::is_pubkey_bytes(key);
}

// The chaining key is copied from the first hash, so h must be initialised before ck. Mixing in
// the responder's static key means that an initiator who dialled with the wrong key has a
// different hash, and the tag check of act one fails.
HandshakeState::HandshakeState(ByteSpan responder_pub_)
    : h(sha256(LN_HANDSHAKE_PROTOCOL_NAME)), ck(h), responder_pub(responder_pub_.begin(), responder_pub_.end()) {
  update(as_span(LN_HANDSHAKE_PROLOGUE));
  update(responder_pub);
}

// The old hash is the prefix of the new input, so the result depends on all earlier data and its
// order. Both sides must make the same calls in the same sequence, or the next tag does not
// verify.
void HandshakeState::update(ByteSpan data) { h = sha256(concat_bytes({h, data})); }

// ---------------------------------------------------------------------------
// The acts

namespace {

// A given key makes the handshake repeatable; without one, a new random key is made for this
// handshake.
ECPrivkey make_ephemeral(const std::optional<Bytes>& key) {
  return key ? ECPrivkey(*key) : ECPrivkey::generate_random_key();
}

// One act-one-shaped step (act one of the initiator, act two of the
// responder) with the ephemeral key `e` towards `hs.responder_pub`; returns
// the 50 bytes and leaves the temporary key in `temp_k`.
Bytes ephemeral_act(HandshakeState& hs, const ECPrivkey& e, Bytes& temp_k) {
  const Bytes epub = e.get_public_key_bytes(true);
  // The public key is hashed before the tag is made, so the tag also covers it. The receiving side
  // must do the same before it checks the tag.
  hs.update(epub);
  const Bytes ss = get_ecdh(e.get_secret_bytes(), hs.responder_pub);
  std::tie(hs.ck, temp_k) = bolt8_hkdf(hs.ck, ss);
  // There is no plaintext, so the result is just the 16-byte tag over the transcript hash. Nonce 0
  // is free because temp_k was derived one line earlier.
  const Bytes c = aead_encrypt(temp_k, 0, hs.h, {});
  hs.update(c);
  Bytes out{LN_HANDSHAKE_VERSION};
  out.insert(out.end(), epub.begin(), epub.end());
  out.insert(out.end(), c.begin(), c.end());
  return out;
}

}  // namespace

InitiatorHandshake::InitiatorHandshake(ByteSpan privkey, ByteSpan responder_pub, std::optional<Bytes> ephemeral_key,
                                       std::string peer_desc)
    : privkey_(privkey),
      ephemeral_(make_ephemeral(ephemeral_key)),
      hs_(responder_pub),
      peer_desc_(std::move(peer_desc)) {}

Bytes InitiatorHandshake::act_one() {
  if (step_ != 0) throw std::logic_error("act one was already made");
  // This check precedes the step change, so a bad node id leaves the object at step 0.
  if (!is_valid_handshake_pubkey(hs_.responder_pub))
    throw HandshakeFailed("invalid node id of the responder: " + bh2u(hs_.responder_pub));
  step_ = 1;
  Bytes temp_k1;
  return ephemeral_act(hs_, ephemeral_, temp_k1);
}

// Checks the responder's reply and returns act three: a version byte, the encrypted static key (33
// + 16 = 49 bytes) and a 16-byte tag, 66 bytes in all.
Bytes InitiatorHandshake::act_two(ByteSpan m) {
  if (step_ != 1) throw std::logic_error("act two before act one");
  // The step moves on before the input is checked, so a failed act cannot be tried again on a
  // half-changed hash; the object is then finished and keys() keeps throwing.
  step_ = 2;
  if (m.size() != LN_ACT_TWO_SIZE)
    throw HandshakeFailed(
        "Lightning handshake act 1 response has bad length, are you sure this is the right pubkey? " + peer_desc_);
  if (m[0] != LN_HANDSHAKE_VERSION) throw HandshakeFailed("unexpected handshake version: " + std::to_string(m[0]));
  // The 50 bytes split into the version at 0, the ephemeral key at 1 to 33 and the tag at 34 to
  // 49.
  const ByteSpan re = m.subspan(1, 33);
  const ByteSpan tag = m.subspan(34, 16);
  if (!is_valid_handshake_pubkey(re)) throw HandshakeFailed("invalid ephemeral key in act 2 from " + peer_desc_);
  hs_.update(re);
  Bytes temp_k2;
  std::tie(hs_.ck, temp_k2) = bolt8_hkdf(hs_.ck, get_ecdh(ephemeral_.get_secret_bytes(), re));
  // The plaintext is empty, so the call matters only for throwing on a wrong tag. It must run
  // before the tag is hashed, because the responder made the tag over the hash as it stood before.
  aead_decrypt(temp_k2, 0, hs_.h, tag);
  hs_.update(tag);
  // Act three.
  const Bytes c = aead_encrypt(temp_k2, 1, hs_.h, privkey_.get_public_key_bytes(true));
  // The closing tag below is made over a hash that includes the encrypted static key, which ties
  // the two parts of act three together.
  hs_.update(c);
  Bytes temp_k3;
  // This shared secret uses our static key, so a valid closing tag shows the responder that we
  // hold the private half of the key just sent.
  std::tie(hs_.ck, temp_k3) = bolt8_hkdf(hs_.ck, get_ecdh(privkey_.get_secret_bytes(), re));
  const Bytes t = aead_encrypt(temp_k3, 0, hs_.h, {});
  // The initiator takes the first half for sending and the second for receiving. The responder
  // assigns them the other way round; changing one side alone would break both directions.
  std::tie(keys_.sk, keys_.rk) = bolt8_hkdf(hs_.ck, {});
  keys_.ck = hs_.ck;
  step_ = 3;
  return concat_bytes({Bytes{LN_HANDSHAKE_VERSION}, c, t});
}

const TransportKeys& InitiatorHandshake::keys() const {
  if (step_ != 3) throw std::logic_error("the handshake has not finished");
  return keys_;
}

// The responder's own public key starts the transcript, matching what the initiator mixes in. It
// is derived from privkey_, which must therefore be initialised before hs_.
ResponderHandshake::ResponderHandshake(ByteSpan privkey, std::optional<Bytes> ephemeral_key)
    : privkey_(privkey),
      ephemeral_(make_ephemeral(ephemeral_key)),
      hs_(privkey_.get_public_key_bytes(true)) {}

Bytes ResponderHandshake::act_one(ByteSpan m) {
  if (step_ != 0) throw std::logic_error("act one was already taken");
  // Step 1 means that act one was begun but not completed. After a failure neither act is
  // accepted, so a new object is needed.
  step_ = 1;
  if (m.size() != LN_ACT_ONE_SIZE) throw HandshakeFailed("responder disconnected");
  if (m[0] != LN_HANDSHAKE_VERSION) throw HandshakeFailed("responder: bad handshake version in act 1");
  const ByteSpan re = m.subspan(1, 33);
  const ByteSpan c = m.subspan(34, 16);
  if (!is_valid_handshake_pubkey(re)) throw HandshakeFailed("responder: invalid ephemeral key in act 1");
  hs_.update(re);
  Bytes temp_k1;
  // Our static key and the initiator's ephemeral key give the same secret that the initiator got
  // from its ephemeral key and our node id.
  std::tie(hs_.ck, temp_k1) = bolt8_hkdf(hs_.ck, get_ecdh(privkey_.get_secret_bytes(), re));
  aead_decrypt(temp_k1, 0, hs_.h, c);
  hs_.update(c);
  // Act two, towards the initiator's ephemeral key.
  re_.assign(re.begin(), re.end());
  // ephemeral_act does its key exchange with whatever is in this field, so the initiator's
  // ephemeral key replaces our own public key here. The hash already holds the old value.
  hs_.responder_pub = re_;
  // The temporary key is kept in a member because the first part of act three is encrypted under
  // it.
  Bytes out = ephemeral_act(hs_, ephemeral_, temp_k2_);
  step_ = 2;
  return out;
}

// Returns the initiator's static public key, which becomes known only here. The caller may rely on
// it once this returns, since the closing tag has been checked by then.
Bytes ResponderHandshake::act_three(ByteSpan m) {
  if (step_ != 2) throw std::logic_error("act three before act one");
  step_ = 3;
  if (m.size() != LN_ACT_THREE_SIZE) throw HandshakeFailed("responder disconnected");
  if (m[0] != LN_HANDSHAKE_VERSION) throw HandshakeFailed("responder: bad handshake version in act 3");
  const ByteSpan c = m.subspan(1, 49);
  const ByteSpan t = m.subspan(50, 16);
  // Nonce 1 follows the nonce 0 that act two used under the same key.
  Bytes rs = aead_decrypt(temp_k2_, 1, hs_.h, c);
  // The decrypted bytes are still the peer's input, so they must pass as a public key before the
  // key exchange uses them.
  if (!is_valid_handshake_pubkey(rs)) throw HandshakeFailed("responder: invalid static key in act 3");
  hs_.update(c);
  Bytes temp_k3;
  std::tie(hs_.ck, temp_k3) = bolt8_hkdf(hs_.ck, get_ecdh(ephemeral_.get_secret_bytes(), rs));
  aead_decrypt(temp_k3, 0, hs_.h, t);
  // The receive key comes first here, the mirror of the initiator, so that its send key is our
  // receive key.
  std::tie(keys_.rk, keys_.sk) = bolt8_hkdf(hs_.ck, {});
  keys_.ck = hs_.ck;
  step_ = 4;
  return rs;
}

const TransportKeys& ResponderHandshake::keys() const {
  if (step_ != 4) throw std::logic_error("the handshake has not finished");
  return keys_;
}

// ---------------------------------------------------------------------------
// TCP streams

namespace {

class TcpTransportStream final : public TransportStream {
 public:
  explicit TcpTransportStream(tcp::socket socket) : socket_(std::move(socket)) {
    error_code ec;
    // With this option small writes go out without waiting to be joined with later ones. A failure
    // to set it is ignored, as the connection works without it.
    socket_.set_option(tcp::no_delay(true), ec);
  }
  ~TcpTransportStream() override { close(); }

  asio::any_io_executor get_executor() override { return socket_.get_executor(); }

  // An orderly end of the stream is reported as 0 bytes; other errors are thrown. Callers rely on
  // that difference to tell a peer's close from a lost connection.
  asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buffer) override {
    error_code ec;
    const std::size_t n = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                           asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return 0;
    if (ec) throw boost::system::system_error(ec);
    co_return n;
  }

  // The data is not copied, so the caller must keep it alive until the write completes.
  asio::awaitable<void> write_all(ByteSpan data) override {
    co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()), asio::use_awaitable);
  }

  // Errors are dropped and a second call does nothing, so this can run from the destructor after
  // an earlier close. A read still waiting on the socket ends with an error.
  void close() noexcept override {
    error_code ec;
    if (!socket_.is_open()) return;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

 private:
  tcp::socket socket_;
};

}  // namespace

std::shared_ptr<TransportStream> make_tcp_transport_stream(tcp::socket socket) {
  return std::make_shared<TcpTransportStream>(std::move(socket));
}

// ---------------------------------------------------------------------------
// ChaCha20-Poly1305 with a context kept per direction

struct LNTransportBase::Cipher {
  explicit Cipher(bool encrypt) : ctx(EVP_CIPHER_CTX_new()), encrypting(encrypt) {
    // Only the algorithm and direction are set here; seal and open supply a key and nonce for each
    // call, which avoids making a context per message.
    if (ctx == nullptr ||
        EVP_CipherInit_ex2(ctx, chacha20_poly1305_cipher(), nullptr, nullptr, encrypt ? 1 : 0, nullptr) != 1)
      openssl_failure("ChaCha20-Poly1305 init");
  }
  ~Cipher() { EVP_CIPHER_CTX_free(ctx); }
  // The context is a raw owned pointer, and a copy would free it twice.
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;

  // Writes data.size() + 16 bytes to `out`.
  void seal(const Key& key, std::uint64_t n, ByteSpan data, std::uint8_t* out) {
    const auto nonce = get_nonce_bytes(n);
    int len = 0;
    if (EVP_CipherInit_ex2(ctx, nullptr, key.data(), nonce.data(), 1, nullptr) != 1)
      openssl_failure("ChaCha20-Poly1305 key");
    // An empty message skips the update and yields the tag alone.
    if (!data.empty() && EVP_EncryptUpdate(ctx, out, &len, data.data(), static_cast<int>(data.size())) != 1)
      openssl_failure("ChaCha20-Poly1305 update");
    if (EVP_EncryptFinal_ex(ctx, out + data.size(), &len) != 1) openssl_failure("ChaCha20-Poly1305 final");
    // The tag exists only after the final step, and goes directly behind the ciphertext.
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out + data.size()) != 1)
      openssl_failure("ChaCha20-Poly1305 tag");
  }

  // `data` is ciphertext and tag; writes data.size() - 16 bytes to `out`.
  // ValueError "invalid tag" when the tag does not verify.
  void open(const Key& key, std::uint64_t n, ByteSpan data, std::uint8_t* out) {
    if (data.size() < 16) throw ValueError("invalid tag");
    const auto nonce = get_nonce_bytes(n);
    const std::size_t ct_len = data.size() - 16;
    std::array<std::uint8_t, 16> tag;
    std::copy(data.end() - 16, data.end(), tag.begin());
    int len = 0;
    if (EVP_CipherInit_ex2(ctx, nullptr, key.data(), nonce.data(), 0, nullptr) != 1)
      openssl_failure("ChaCha20-Poly1305 key");
    // Plaintext reaches `out` before the tag has been checked, so a caller must discard the buffer
    // when this throws.
    if (ct_len != 0 && EVP_DecryptUpdate(ctx, out, &len, data.data(), static_cast<int>(ct_len)) != 1)
      openssl_failure("ChaCha20-Poly1305 update");
    // The expected tag has to be set before the final call, which is what compares it.
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag.data()) != 1)
      openssl_failure("ChaCha20-Poly1305 tag");
    std::array<std::uint8_t, 16> scratch;
    if (EVP_DecryptFinal_ex(ctx, scratch.data(), &len) != 1) throw ValueError("invalid tag");
  }

  EVP_CIPHER_CTX* ctx;
  bool encrypting;
};

// ---------------------------------------------------------------------------
// The send queue and its writer

struct LNTransportBase::SendState {
  std::shared_ptr<TransportStream> stream;
  std::deque<Bytes> queue;
  std::size_t queued = 0;  // bytes encrypted and not yet written
  // Set by the first send_bytes and not reset, so one writer at most runs for this state.
  bool writer_started = false;
  bool closing = false;  // close(): write what is queued, then close
  bool closed = false;   // the stream is closed (or about to be)
  // The text given to callers when they use a closed connection. The first shut() sets it.
  std::string reason = "connection closed";
  // Copied from the transport at the first send, because the writer may go on after the transport
  // is destroyed.
  std::chrono::steady_clock::duration write_timeout{};
  // While closing, everything queued must be written by then.
  std::chrono::steady_clock::time_point close_deadline{};
  Event wake;

  // Ends the connection at once: whatever is queued is dropped, and the writer is woken to see
  // `closed`. Only the first reason is kept, so an error caused by closing does not hide the
  // original cause.
  void shut(std::string why) {
    if (!closed) reason = std::move(why);
    closed = true;
    queue.clear();
    queued = 0;
    if (stream) stream->close();
    wake.set();
  }

  // Taking the shared pointer by value keeps the state and stream alive for as long as the
  // coroutine runs, even once the transport is gone.
  static asio::awaitable<void> writer(std::shared_ptr<SendState> self) {
    for (;;) {
      while (self->queue.empty() && !self->closed) {
        if (self->closing) {
          self->shut("connection closed");
          co_return;
        }
        // There is no suspension between the checks above and this clear, so on a single thread a
        // wake-up cannot slip in and be lost. The loop then tests the conditions again.
        self->wake.clear();
        co_await self->wake.wait();
      }
      if (self->closed) co_return;
      // The chunk leaves the queue before the write, so send_bytes cannot append to a buffer being
      // written. Its bytes still count in `queued` until the write ends.
      Bytes chunk = std::move(self->queue.front());
      self->queue.pop_front();
      std::chrono::steady_clock::duration limit = self->write_timeout;
      // While closing, the remaining chunks share one deadline instead of getting a full time-out
      // each. If 10 of 30 seconds are gone, the next write gets 20; past the deadline it gets
      // zero.
      if (self->closing)
        limit = std::max(std::chrono::steady_clock::duration::zero(),
                         self->close_deadline - std::chrono::steady_clock::now());
      std::string failure;
      try {
        co_await wait_for(self->stream->write_all(chunk), limit);
      } catch (const TimeoutError&) {
        failure = "peer is not reading: a write did not finish in time";
      } catch (...) {
        failure = "write failed: " + describe_exception(std::current_exception());
      }
      // shut() may have run during the write, for example from the reading side. The queue and
      // stream are already dealt with then, and the first reason stands.
      if (self->closed) co_return;
      if (!failure.empty()) {
        self->shut(std::move(failure));
        co_return;
      }
      self->queued -= std::min(self->queued, chunk.size());
    }
  }
};

// ---------------------------------------------------------------------------
// LNTransportBase

LNTransportBase::LNTransportBase(Bytes privkey)
    : privkey_(std::move(privkey)),
      send_cipher_(std::make_unique<Cipher>(true)),
      recv_cipher_(std::make_unique<Cipher>(false)),
      send_(std::make_shared<SendState>()) {
  // Checks the key (size and range).
  (void)ECPrivkey(privkey_);
}

LNTransportBase::~LNTransportBase() {
  // What is queued is still written (the writer owns the stream and the
  // queue), within the write time-out.
  LNTransportBase::close();
}

void LNTransportBase::set_stream(std::shared_ptr<TransportStream> stream) {
  stream_ = std::move(stream);
  send_->stream = stream_;
  // close() may be called while the connection is still being opened. The stream that arrives
  // afterwards is closed at once rather than left open.
  if (send_->closed && stream_) stream_->close();
}

std::size_t LNTransportBase::queued_bytes() const noexcept { return send_->queued; }

// Both directions start from the same chaining key but keep separate copies, since each rotates
// after its own count of nonces.
void LNTransportBase::init_counters(ByteSpan ck) {
  s_ck_.assign(ck.begin(), ck.end());
  r_ck_.assign(ck.begin(), ck.end());
  s_n_ = 0;
  r_n_ = 0;
}

void LNTransportBase::init_session(const TransportKeys& keys) {
  if (keys.sk.size() != 32 || keys.rk.size() != 32 || keys.ck.size() != 32)
    throw ValueError("transport keys must be 32 bytes");
  sk_ = keys.sk;
  rk_ = keys.rk;
  init_counters(keys.ck);
  rpos_ = 0;
  rend_ = 0;
  pending_length_.reset();
  receive_failed_ = false;
  // Set last, because it is what lets messages be sent and read; the keys and the receive buffer
  // are ready by now.
  session_ = true;
}

std::pair<std::uint64_t, LNTransportBase::Key> LNTransportBase::take_nonce(std::uint64_t& counter, Bytes& key,
                                                                           Bytes& ck) {
  // The key is read before the counter advances.
  std::pair<std::uint64_t, Key> taken{counter, to_key(key)};
  // With an interval of N, a key serves nonces 0 to N-1. The call that hands out N-1 still returns
  // the old key, then derives the next pair and starts again at 0, so no nonce repeats under a
  // key.
  if (++counter == LN_KEY_ROTATION_INTERVAL) {
    std::tie(ck, key) = bolt8_hkdf(ck, key);
    counter = 0;
  }
  return taken;
}

// This uses up a receive nonce. Calling it without decrypting a matching piece puts us out of step
// with the peer; the same holds for sn() and sending.
std::pair<std::uint64_t, Bytes> LNTransportBase::rn() {
  const auto [n, k] = take_nonce(r_n_, rk_, r_ck_);
  return {n, Bytes(k.begin(), k.end())};
}
std::pair<std::uint64_t, Bytes> LNTransportBase::sn() {
  const auto [n, k] = take_nonce(s_n_, sk_, s_ck_);
  return {n, Bytes(k.begin(), k.end())};
}

namespace {

// The framing of one message appended to `out`, with nonces from `take`
// (called twice: length, then body).
template <typename Take>
void append_frame(LNTransportBase::Cipher& cipher, Take&& take, ByteSpan message, Bytes& out) {
  // A 300-byte message takes 18 bytes for the encrypted length (2 + 16), then 300 + 16 for the
  // body: 334 in all. Both parts are encrypted straight into the resized buffer.
  const std::size_t start = out.size();
  out.resize(start + LN_ENCRYPTED_LENGTH_SIZE + message.size() + LN_MAC_SIZE);
  // The high byte comes first: 300 is sent as 0x01, 0x2c. Two bytes hold at most 65535, so callers
  // must check the size beforehand.
  const std::array<std::uint8_t, 2> l{static_cast<std::uint8_t>(message.size() >> 8),
                                      static_cast<std::uint8_t>(message.size() & 0xff)};
  const auto [n1, k1] = take();
  cipher.seal(k1, n1, l, out.data() + start);
  // Taken afresh because the key may have rotated after the length; k1 need not be the key for the
  // body.
  const auto [n2, k2] = take();
  cipher.seal(k2, n2, message, out.data() + start + LN_ENCRYPTED_LENGTH_SIZE);
}

}  // namespace

// Draws on the same nonces as send_bytes, so the result must reach the peer in the order of the
// calls, mixed with any queued messages in their proper place.
Bytes LNTransportBase::encrypt_message(ByteSpan message) {
  if (!session_) throw std::logic_error("encrypt_message before the handshake");
  if (message.size() > LN_MAX_MSG_SIZE)
    throw ValueError(fmt::format("message too long: {} bytes (at most {})", message.size(), LN_MAX_MSG_SIZE));
  Bytes out;
  append_frame(*send_cipher_, [this] { return take_nonce(s_n_, sk_, s_ck_); }, message, out);
  return out;
}

// While close() is still writing out the queue, no shut() has happened yet and the reason is the
// default text.
void LNTransportBase::throw_closed() const { throw LightningPeerConnectionClosed(send_->reason); }

void LNTransportBase::send_bytes(ByteSpan message) {
  if (!session_ || !stream_) throw std::logic_error("send_bytes before the handshake");
  // Refusals come before any nonce is taken.
  if (message.size() > LN_MAX_MSG_SIZE)
    throw ValueError(fmt::format("message too long: {} bytes (at most {})", message.size(), LN_MAX_MSG_SIZE));
  SendState& st = *send_;
  if (st.closed || st.closing) throw_closed();
  const std::size_t frame = LN_ENCRYPTED_LENGTH_SIZE + message.size() + LN_MAC_SIZE;
  // A peer that does not read must not make the queue grow without bound, so passing the limit
  // ends the connection. With a limit of 1000 and 900 waiting, a 134-byte frame makes 1034 and is
  // refused; exactly 1000 would pass.
  if (st.queued + frame > write_queue_limit_) {
    st.shut(fmt::format("peer is not reading: more than {} bytes waiting to be sent", write_queue_limit_));
    throw_closed();
  }
  // A frame joins the last chunk only if it fits whole: 65,000 bytes after 1,000 would make
  // 66,000, over 65,536, so a new chunk starts. A single frame larger than the chunk size gets a
  // chunk to itself.
  if (st.queue.empty() || st.queue.back().size() + frame > kWriteChunk) {
    st.queue.emplace_back();
    // Leaves room for later small messages: a 334-byte frame reserves 1336 bytes, a 20,000-byte
    // one is held to 65,536, and a frame above that reserves just its own size.
    st.queue.back().reserve(std::max(frame, std::min(kWriteChunk, 4 * frame)));
  }
  // Encryption happens at queueing, so nonce order equals queue order. Dropping or reordering
  // queued bytes would make the peer's next decryption fail.
  append_frame(*send_cipher_, [this] { return take_nonce(s_n_, sk_, s_ck_); }, message, st.queue.back());
  st.queued += frame;
  if (!st.writer_started) {
    st.writer_started = true;
    // Read once, when the writer starts; a later change of write_timeout_ does not reach it.
    st.write_timeout = write_timeout_;
    spawn_detached(stream_->get_executor(), SendState::writer(send_));
  }
  st.wake.set();
}

// Does not wait for the queue to drain. New sends are refused from here on, and a second call
// leaves the deadline as it was.
void LNTransportBase::close() {
  SendState& st = *send_;
  if (st.closed || st.closing) return;
  // `queued` includes the chunk now being written, so an empty queue alone does not cut that write
  // short.
  if (st.writer_started && st.queued > 0) {
    st.closing = true;
    st.close_deadline = std::chrono::steady_clock::now() + st.write_timeout;
    st.wake.set();
  } else {
    st.shut("connection closed");
  }
}

// Unread bytes lie between rpos_ and rend_. The result points at n writable bytes after them, and
// the caller advances rend_ by what it stored. With 1024 bytes, rpos_ 900, rend_ 1000 and n =
// 1024, the 100 held bytes move to the front and the buffer grows to 1124. A later call may move
// the data, so the pointer must not be kept.
std::uint8_t* LNTransportBase::receive_space(std::size_t n) {
  if (rpos_ == rend_) {
    rpos_ = 0;
    rend_ = 0;
  }
  if (rbuf_.size() - rend_ < n && rpos_ > 0) {
    // Move what is held to the front (at most one message).
    std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
  }
  // The buffer only grows to the largest message and read seen.
  if (rbuf_.size() - rend_ < n) rbuf_.resize(rend_ + n);
  return rbuf_.data() + rend_;
}

void LNTransportBase::feed_received(ByteSpan data) {
  if (data.empty()) return;
  std::memcpy(receive_space(data.size()), data.data(), data.size());
  rend_ += data.size();
}

// After a failed tag the following bytes cannot be trusted to line up with frames or nonces, so
// the buffer is dropped and the connection shut. This call throws the original error; later reads
// report a closed connection.
void LNTransportBase::fail_receive(std::exception_ptr error) {
  receive_failed_ = true;
  rpos_ = 0;
  rend_ = 0;
  pending_length_.reset();
  send_->shut("decryption failed");
  std::rethrow_exception(error);
}

// Takes one message from the buffer without waiting, or gives no value when more bytes are needed.
// It can be called again after each read, since progress inside a message is kept in members.
std::optional<Bytes> LNTransportBase::next_received_message() {
  if (!session_) throw std::logic_error("reading before the handshake");
  if (receive_failed_) throw_closed();
  const std::size_t avail = rend_ - rpos_;
  // A length already decrypted is remembered, because opening it again would use the wrong nonce.
  if (!pending_length_) {
    if (avail < LN_ENCRYPTED_LENGTH_SIZE) return std::nullopt;
    // Both nonces of the message are taken here: length, then body.
    const auto [n1, k1] = take_nonce(r_n_, rk_, r_ck_);
    // Stored with its key, since the body may arrive only in a later call.
    pending_body_nonce_ = take_nonce(r_n_, rk_, r_ck_);
    std::array<std::uint8_t, 2> l{};
    try {
      recv_cipher_->open(k1, n1, ByteSpan(rbuf_.data() + rpos_, LN_ENCRYPTED_LENGTH_SIZE), l.data());
    } catch (...) {
      fail_receive(std::current_exception());
    }
    pending_length_ = (std::size_t{l[0]} << 8) | l[1];
  }
  // The encrypted length stays in the buffer until the body is opened, so it counts here: a length
  // of 300 needs 18 + 300 + 16 = 334 bytes from rpos_.
  const std::size_t need = LN_ENCRYPTED_LENGTH_SIZE + *pending_length_ + LN_MAC_SIZE;
  if (avail < need) return std::nullopt;
  // A length of 0 is valid and gives an empty message, though its tag is still checked.
  Bytes out(*pending_length_);
  try {
    recv_cipher_->open(pending_body_nonce_.second, pending_body_nonce_.first,
                       ByteSpan(rbuf_.data() + rpos_ + LN_ENCRYPTED_LENGTH_SIZE, *pending_length_ + LN_MAC_SIZE),
                       out.data());
  } catch (...) {
    fail_receive(std::current_exception());
  }
  rpos_ += need;
  pending_length_.reset();
  return out;
}

asio::awaitable<Bytes> LNTransportBase::read_message() {
  if (!stream_) throw std::logic_error("reading without a connection");
  for (;;) {
    // The buffer is tried before the closed check, so complete messages that had already arrived
    // are still delivered after a close.
    if (std::optional<Bytes> message = next_received_message()) co_return std::move(*message);
    if (send_->closed) throw_closed();
    // Room for at least a read's worth, or the rest of the current message.
    const std::size_t held = rend_ - rpos_;
    std::size_t want = kReadChunk;
    if (pending_length_) {
      const std::size_t need = LN_ENCRYPTED_LENGTH_SIZE + *pending_length_ + LN_MAC_SIZE;
      // With a length of 5000, 5034 bytes are needed; if 1018 are held, the read asks for 4016. If
      // less than 1024 is missing it still asks for 1024, which may bring in part of the next
      // message.
      want = std::max(want, need - held);
    }
    // The pointer is used across the wait below, so no second read or feed_received may run
    // meanwhile: it could move or resize the buffer.
    std::uint8_t* space = receive_space(want);
    std::size_t n = 0;
    std::exception_ptr error;
    try {
      n = co_await stream_->read_some(std::span<std::uint8_t>(space, want));
    } catch (...) {
      error = std::current_exception();
    }
    rend_ += n;
    if (error) {
      // Our own close ends the read as a closed connection; a cancellation
      // from outside passes on.
      if (!send_->closed && is_cancellation(error)) std::rethrow_exception(error);
      if (!send_->closed) send_->shut("connection lost: " + describe_exception(error));
      throw_closed();
    }
    if (n == 0) {
      send_->shut("connection closed by peer");
      throw_closed();
    }
  }
}

// The handler is finished before the next read, which keeps messages in order and lets a slow
// handler hold the peer back. The loop ends only by an exception.
asio::awaitable<void> LNTransportBase::read_messages(MessageHandler handler) {
  for (;;) {
    Bytes message = co_await read_message();
    co_await handler(std::move(message));
  }
}

// Asks for no more than the missing bytes, so encrypted messages sent right behind the last act
// stay in the stream for read_message. A lost or ended connection gives false, leaving the caller
// to choose the error text.
asio::awaitable<bool> LNTransportBase::read_exactly(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    std::size_t n = 0;
    bool failed = false;
    try {
      n = co_await stream_->read_some(out.subspan(got));
    } catch (...) {
      // A cancellation from outside is passed on, but one that follows our own close counts as a
      // lost connection.
      if (is_cancellation(std::current_exception()) && !send_->closed) throw;
      failed = true;
    }
    if (failed || n == 0) co_return false;
    got += n;
  }
  co_return true;
}

// Writes straight to the stream, past the queue. This cannot collide with the writer, which starts
// only with a send after the session is set up.
asio::awaitable<bool> LNTransportBase::write_handshake(ByteSpan data) {
  bool failed = false;
  try {
    co_await stream_->write_all(data);
  } catch (...) {
    if (is_cancellation(std::current_exception()) && !send_->closed) throw;
    failed = true;
  }
  co_return !failed;
}

asio::awaitable<void> LNTransportBase::with_handshake_timeout(asio::awaitable<void> body, std::string timeout_text) {
  bool timed_out = false;
  try {
    co_await wait_for(std::move(body), handshake_timeout_);
  } catch (const TimeoutError&) {
    timed_out = true;
  } catch (...) {
    // The stream is closed on any failure, as neither side could resume a broken handshake; the
    // caller still gets the original error.
    send_->shut("handshake failed");
    throw;
  }
  if (timed_out) {
    send_->shut("handshake timed out");
    throw HandshakeFailed(timeout_text);
  }
}

// ---------------------------------------------------------------------------
// LNTransport

LNTransport::LNTransport(Bytes privkey, LNPeerAddr peer_addr, std::optional<MySocksProxy> proxy)
    : LNTransportBase(std::move(privkey)), peer_addr_(std::move(peer_addr)), proxy_(std::move(proxy)) {}

std::string LNTransport::name() const { return peer_addr_.net_addr_str(); }

asio::awaitable<std::shared_ptr<TransportStream>> LNTransport::open_stream() {
  if (proxy_) {
    // The host goes to the proxy as it is: nothing is resolved here.
    tcp::socket socket = co_await proxy_->open_connection(peer_addr_.host(), static_cast<std::uint16_t>(peer_addr_.port()),
                                                          handshake_timeout_);
    co_return make_tcp_transport_stream(std::move(socket));
  }
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  // All addresses found for the host are handed to the connect below, which tries them in turn
  // until one accepts.
  const auto endpoints =
      co_await resolver.async_resolve(peer_addr_.host(), std::to_string(peer_addr_.port()), asio::use_awaitable);
  tcp::socket socket(ex);
  co_await asio::async_connect(socket, endpoints, asio::use_awaitable);
  co_return make_tcp_transport_stream(std::move(socket));
}

asio::awaitable<void> LNTransport::run_handshake(std::optional<Bytes> ephemeral_key) {
  const std::string desc = peer_addr_.to_string();
  const std::string bad_length =
      "Lightning handshake act 1 response has bad length, are you sure this is the right pubkey? " + desc;
  InitiatorHandshake hs(privkey(), peer_addr_.pubkey(), std::move(ephemeral_key), desc);
  // Made before connecting, so an invalid node id fails without opening a connection.
  const Bytes act1 = hs.act_one();
  set_stream(co_await open_stream());
  // A responder that rejects act one may simply hang up, so a lost connection here gets the same
  // hint about a wrong public key as a reply of the wrong size.
  if (!co_await write_handshake(act1)) throw HandshakeFailed(bad_length);
  std::array<std::uint8_t, LN_ACT_TWO_SIZE> act2{};
  if (!co_await read_exactly(act2)) throw HandshakeFailed(bad_length);
  const Bytes act3 = hs.act_two(act2);
  if (!co_await write_handshake(act3))
    throw HandshakeFailed("Lightning handshake: connection lost before act 3 was sent to " + desc);
  // Reached only when act three was written, so no message can go out ahead of it.
  init_session(hs.keys());
}

asio::awaitable<void> LNTransport::handshake(std::optional<Bytes> ephemeral_key) {
  // An existing stream also counts, so a failed attempt that got as far as connecting cannot be
  // repeated on this object.
  if (handshake_done() || stream()) throw std::logic_error("handshake: already run");
  co_await with_handshake_timeout(run_handshake(std::move(ephemeral_key)),
                                  "Lightning handshake with " + peer_addr_.to_string() + " timed out");
}

// ---------------------------------------------------------------------------
// LNResponderTransport

LNResponderTransport::LNResponderTransport(Bytes privkey, tcp::socket socket)
    : LNResponderTransport(std::move(privkey), make_tcp_transport_stream(std::move(socket))) {}

// Both constructors end here, so the null check covers either way in; the handshake uses the
// stream without testing it.
LNResponderTransport::LNResponderTransport(Bytes privkey, std::shared_ptr<TransportStream> stream)
    : LNTransportBase(std::move(privkey)) {
  if (!stream) throw std::invalid_argument("LNResponderTransport: no stream");
  set_stream(std::move(stream));
}

std::string LNResponderTransport::name() const { return "responder"; }

asio::awaitable<void> LNResponderTransport::run_handshake(std::optional<Bytes> ephemeral_key,
                                                          std::shared_ptr<Bytes> result) {
  ResponderHandshake hs(privkey(), std::move(ephemeral_key));
  std::array<std::uint8_t, LN_ACT_ONE_SIZE> act1{};
  if (!co_await read_exactly(act1)) throw HandshakeFailed("responder disconnected");
  const Bytes act2 = hs.act_one(act1);
  if (!co_await write_handshake(act2)) throw HandshakeFailed("responder disconnected");
  std::array<std::uint8_t, LN_ACT_THREE_SIZE> act3{};
  if (!co_await read_exactly(act3)) throw HandshakeFailed("responder disconnected");
  *result = hs.act_three(act3);
  // The keys are installed only after act three has verified, so nothing can be sent to an
  // initiator that has not proved its static key.
  init_session(hs.keys());
}

asio::awaitable<Bytes> LNResponderTransport::handshake(std::optional<Bytes> ephemeral_key) {
  if (handshake_done()) throw std::logic_error("handshake: already run");
  // The handshake coroutine holds its own share of the result, so the place it writes to stays
  // valid for as long as it runs.
  auto result = std::make_shared<Bytes>();
  co_await with_handshake_timeout(run_handshake(std::move(ephemeral_key), result), "responder: handshake timed out");
  co_return std::move(*result);
}

}  // namespace vantorel::ln
