// The encrypted peer transport of the Lightning node (BOLT 8): the Noise_XK
// handshake over secp256k1 with ChaCha20-Poly1305 and SHA-256, then
// length-prefixed encrypted messages with key rotation every 1000 nonces.
//
// `LNTransport` dials a peer (directly or through a SOCKS proxy, the host
// name handed to the proxy unresolved) and runs the initiator's side;
// `LNResponderTransport` runs the responder's side on an accepted
// connection.  After the handshake, `send_bytes` queues one encrypted
// message and `read_message` / `read_messages` deliver decrypted ones.
//
// Rules:
//  - A transport is used from the event loop only (one thread).  One task
//    reads; sends may come from several tasks: each send takes its nonces
//    when it is called, and one writer task writes the bytes in that order.
//  - Both sides finish the handshake within the handshake time-out
//    (`LN_P2P_NETWORK_TIMEOUT` unless set otherwise) or fail with
//    `HandshakeFailed`.  Keys read from the peer are checked to be curve
//    points before they are used.
//  - The send queue is bounded: a peer that stops reading, so that the
//    queue would grow past its bound or one write does not finish within
//    the write time-out, is disconnected.  A body over 65535 bytes is refused
//    before a nonce is taken.
//  - A peer that closes, stalls or sends garbage ends in `HandshakeFailed`,
//    the decryption error (ValueError "invalid tag") or
//    `LightningPeerConnectionClosed`; the receive buffer never holds more
//    than one maximal message and one read.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/crypto.h"
#include "core/ecc.h"
#include "core/socks.h"
#include "lightning/lnutil.h"

namespace vantorel::ln {

// Time allowed for network steps with a peer: the handshake of either side
// (and, for the peer, its `init` exchange).
inline constexpr std::chrono::seconds LN_P2P_NETWORK_TIMEOUT{20};

// Handshake constants.
inline constexpr std::string_view LN_HANDSHAKE_PROLOGUE = "lightning";
inline constexpr std::string_view LN_HANDSHAKE_PROTOCOL_NAME = "Noise_XK_secp256k1_ChaChaPoly_SHA256";
inline constexpr std::uint8_t LN_HANDSHAKE_VERSION = 0x00;
inline constexpr std::size_t LN_ACT_ONE_SIZE = 50;
inline constexpr std::size_t LN_ACT_TWO_SIZE = 50;
inline constexpr std::size_t LN_ACT_THREE_SIZE = 66;

// Message framing: 2-byte length + tag, then body + tag.
inline constexpr std::size_t LN_MAX_MSG_SIZE = 65535;
inline constexpr std::size_t LN_MAC_SIZE = 16;
inline constexpr std::size_t LN_ENCRYPTED_LENGTH_SIZE = 2 + LN_MAC_SIZE;
// Nonces per key before the key is rotated.
inline constexpr std::uint64_t LN_KEY_ROTATION_INTERVAL = 1000;

// Default bound of a transport's send queue, and the longest one write (of
// at most 64 kB) may take.
inline constexpr std::size_t LN_DEFAULT_WRITE_QUEUE_LIMIT = 4 * 1024 * 1024;
inline constexpr std::chrono::seconds LN_DEFAULT_WRITE_TIMEOUT = LN_P2P_NETWORK_TIMEOUT;

// ---------------------------------------------------------------------------
// Primitives

// HKDF-SHA-256 (RFC 5869) with empty info, expanded to 64 bytes and split
// into two 32-byte keys.
std::pair<Bytes, Bytes> bolt8_hkdf(ByteSpan salt, ByteSpan ikm);
// The 12-byte AEAD nonce of a counter: 4 zero bytes, then the counter
// little-endian.
std::array<std::uint8_t, 12> get_nonce_bytes(std::uint64_t n);
// Whether `key` is a 33-byte compressed encoding of a point on the curve.
bool is_valid_handshake_pubkey(ByteSpan key);

// The running hash and chaining key of a handshake.
class HandshakeState {
 public:
  // h = SHA-256(protocol name), ck = h, then h is mixed with the prologue
  // and the responder's static public key.
  explicit HandshakeState(ByteSpan responder_pub);
  // h = SHA-256(h || data).
  void update(ByteSpan data);

  Bytes h;
  Bytes ck;
  Bytes responder_pub;
};

// What a finished handshake gives: the sending and receiving keys and the
// final chaining key (the chaining key of both directions).
struct TransportKeys {
  Bytes sk;
  Bytes rk;
  Bytes ck;
};

// The initiator's acts without input or output.  `peer_desc` names the peer
// in error texts.  Throws HandshakeFailed or the decryption error.
class InitiatorHandshake {
 public:
  // Our node key (32 bytes), the responder's node id, and the ephemeral key
  // (a fresh one when none is given).
  InitiatorHandshake(ByteSpan privkey, ByteSpan responder_pub, std::optional<Bytes> ephemeral_key,
                     std::string peer_desc);
  // The 50 bytes of act one.
  Bytes act_one();
  // Takes the 50 bytes of act two; returns the 66 bytes of act three.
  Bytes act_two(ByteSpan message);
  // After act_two.
  const TransportKeys& keys() const;

 private:
  ECPrivkey privkey_;
  ECPrivkey ephemeral_;
  HandshakeState hs_;
  std::string peer_desc_;
  TransportKeys keys_;
  int step_ = 0;
};

// The responder's acts without input or output.  Throws HandshakeFailed or
// the decryption error.
class ResponderHandshake {
 public:
  ResponderHandshake(ByteSpan privkey, std::optional<Bytes> ephemeral_key);
  // Takes the 50 bytes of act one; returns the 50 bytes of act two.
  Bytes act_one(ByteSpan message);
  // Takes the 66 bytes of act three; returns the initiator's node id.
  Bytes act_three(ByteSpan message);
  const TransportKeys& keys() const;

 private:
  ECPrivkey privkey_;
  ECPrivkey ephemeral_;
  HandshakeState hs_;
  Bytes re_;
  Bytes temp_k2_;
  TransportKeys keys_;
  int step_ = 0;
};

// ---------------------------------------------------------------------------
// The byte stream under a transport

// An ordered, reliable byte stream: a TCP connection, or (in tests) a pipe
// in memory.  Used from one thread; one read and one write may be pending
// at a time.
class TransportStream {
 public:
  virtual ~TransportStream() = default;
  virtual boost::asio::any_io_executor get_executor() = 0;
  // Reads at least one byte; 0 at the end of the stream.  Throws on errors
  // (boost::system::system_error) and on cancellation.
  virtual boost::asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buffer) = 0;
  // Writes all of `data`.
  virtual boost::asio::awaitable<void> write_all(ByteSpan data) = 0;
  // Closes the stream; pending operations end.  Idempotent.
  virtual void close() noexcept = 0;
};

// A stream over a connected TCP socket (Nagle's delay switched off).
std::shared_ptr<TransportStream> make_tcp_transport_stream(boost::asio::ip::tcp::socket socket);

// ---------------------------------------------------------------------------
// Transports

class LNTransportBase {
 public:
  using MessageHandler = std::function<boost::asio::awaitable<void>(Bytes message)>;

  virtual ~LNTransportBase();
  LNTransportBase(const LNTransportBase&) = delete;
  LNTransportBase& operator=(const LNTransportBase&) = delete;

  virtual std::string name() const = 0;

  // Encrypts one message and queues it for the writer (no waiting for the
  // write).  ValueError for a body over 65535 bytes (no nonce is taken);
  // LightningPeerConnectionClosed once the transport is closed or
  // disconnected, and when the queue would pass its bound (the transport is
  // then disconnected).  std::logic_error before the handshake.
  virtual void send_bytes(ByteSpan message);
  // Calls `handler` with each decrypted message, one at a time, until the
  // connection ends: then LightningPeerConnectionClosed.  A tag that does
  // not verify raises the decryption error (and closes the connection).
  virtual boost::asio::awaitable<void> read_messages(MessageHandler handler);
  // The next decrypted message; the same errors as read_messages.
  boost::asio::awaitable<Bytes> read_message();

  // The next receiving / sending nonce with the key it is used under; the
  // counter advances, and at 1000 the key and chaining key rotate.
  std::pair<std::uint64_t, Bytes> rn();
  std::pair<std::uint64_t, Bytes> sn();
  // Both chaining keys become `ck`, both counters 0.
  virtual void init_counters(ByteSpan ck);
  // Stops sending: what is queued is still written (within about one write
  // time-out from now), then the connection is closed, which also ends a
  // pending read.  Idempotent.  Destroying a transport closes it the same
  // way.
  virtual void close();

  // Starts the session with the given keys (what the handshake does at its
  // end); also lets framing be driven with known keys.
  void init_session(const TransportKeys& keys);

  // The framing steps of send_bytes and of the read loop, without I/O.
  // encrypt_message takes two sending nonces and returns the wire bytes;
  // the caller must write them (send_bytes does).  ValueError for a body
  // over 65535 bytes.
  Bytes encrypt_message(ByteSpan message);
  // Appends received wire bytes; next_received_message decrypts the first
  // whole message held, if any.
  void feed_received(ByteSpan data);
  std::optional<Bytes> next_received_message();

  const Bytes& privkey() const noexcept { return privkey_; }
  const Bytes& sk() const noexcept { return sk_; }
  const Bytes& rk() const noexcept { return rk_; }
  const Bytes& s_ck() const noexcept { return s_ck_; }
  const Bytes& r_ck() const noexcept { return r_ck_; }
  bool handshake_done() const noexcept { return session_; }

  // Limits; the defaults are LN_P2P_NETWORK_TIMEOUT,
  // LN_DEFAULT_WRITE_QUEUE_LIMIT and LN_DEFAULT_WRITE_TIMEOUT.
  void set_handshake_timeout(std::chrono::steady_clock::duration timeout) { handshake_timeout_ = timeout; }
  void set_write_queue_limit(std::size_t bytes) { write_queue_limit_ = bytes; }
  void set_write_timeout(std::chrono::steady_clock::duration timeout) { write_timeout_ = timeout; }
  // Bytes encrypted and not yet written.
  std::size_t queued_bytes() const noexcept;

  struct Cipher;
  struct SendState;
  using Key = std::array<std::uint8_t, 32>;

 protected:
  explicit LNTransportBase(Bytes privkey);

  void set_stream(std::shared_ptr<TransportStream> stream);
  const std::shared_ptr<TransportStream>& stream() const noexcept { return stream_; }
  // Runs `body` under the handshake time-out; a time-out closes the stream
  // and raises HandshakeFailed(`timeout_text`).
  boost::asio::awaitable<void> with_handshake_timeout(boost::asio::awaitable<void> body, std::string timeout_text);
  // Reads exactly `n` bytes; false when the stream ends or fails first.
  boost::asio::awaitable<bool> read_exactly(std::span<std::uint8_t> out);
  // Writes during the handshake; false when the stream fails.
  boost::asio::awaitable<bool> write_handshake(ByteSpan data);

  std::chrono::steady_clock::duration handshake_timeout_ = LN_P2P_NETWORK_TIMEOUT;

 private:
  std::pair<std::uint64_t, Key> take_nonce(std::uint64_t& counter, Bytes& key, Bytes& ck);
  [[noreturn]] void fail_receive(std::exception_ptr error);
  [[noreturn]] void throw_closed() const;

  Bytes privkey_;
  Bytes sk_, rk_, s_ck_, r_ck_;
  std::uint64_t s_n_ = 0;
  std::uint64_t r_n_ = 0;
  bool session_ = false;
  std::unique_ptr<Cipher> send_cipher_;
  std::unique_ptr<Cipher> recv_cipher_;

  std::shared_ptr<TransportStream> stream_;
  std::shared_ptr<SendState> send_;
  std::size_t write_queue_limit_ = LN_DEFAULT_WRITE_QUEUE_LIMIT;
  std::chrono::steady_clock::duration write_timeout_ = LN_DEFAULT_WRITE_TIMEOUT;

  // Room for `n` more received bytes at rbuf_[rend_].
  std::uint8_t* receive_space(std::size_t n);

  // Received bytes are rbuf_[rpos_, rend_); the current message's length
  // once its prefix is decrypted, with the body's nonce taken with it.
  Bytes rbuf_;
  std::size_t rpos_ = 0;
  std::size_t rend_ = 0;
  std::optional<std::size_t> pending_length_;
  std::pair<std::uint64_t, Key> pending_body_nonce_;
  bool receive_failed_ = false;
};

// The initiator: dials `peer_addr` and runs the handshake.
class LNTransport : public LNTransportBase {
 public:
  LNTransport(Bytes privkey, LNPeerAddr peer_addr, std::optional<MySocksProxy> proxy = std::nullopt);

  // "host:port".
  std::string name() const override;
  // Opens the connection and runs acts one to three, all within the
  // handshake time-out.  HandshakeFailed: "Lightning handshake act 1
  // response has bad length, are you sure this is the right pubkey? <peer
  // address>" when the connection ends before act two is whole,
  // "unexpected handshake version: <n>", an invalid key in act two, a
  // time-out; the decryption error for a bad tag.  Connection errors
  // (system_error, ProxyError) pass through.
  boost::asio::awaitable<void> handshake(std::optional<Bytes> ephemeral_key = std::nullopt);

  const LNPeerAddr& peer_addr() const noexcept { return peer_addr_; }
  const std::optional<MySocksProxy>& proxy() const noexcept { return proxy_; }

 protected:
  // Opens the byte stream to the peer (directly, or through the proxy).
  virtual boost::asio::awaitable<std::shared_ptr<TransportStream>> open_stream();

 private:
  boost::asio::awaitable<void> run_handshake(std::optional<Bytes> ephemeral_key);

  LNPeerAddr peer_addr_;
  std::optional<MySocksProxy> proxy_;
};

// The responder, on an accepted connection.
class LNResponderTransport : public LNTransportBase {
 public:
  LNResponderTransport(Bytes privkey, boost::asio::ip::tcp::socket socket);
  LNResponderTransport(Bytes privkey, std::shared_ptr<TransportStream> stream);

  // "responder".
  std::string name() const override;
  // Runs the acts and returns the initiator's node id, within the handshake
  // time-out.  HandshakeFailed: "responder disconnected", "responder: bad
  // handshake version in act 1" / "... in act 3", an invalid key, a
  // time-out; the decryption error for a bad tag.
  boost::asio::awaitable<Bytes> handshake(std::optional<Bytes> ephemeral_key = std::nullopt);

 private:
  boost::asio::awaitable<void> run_handshake(std::optional<Bytes> ephemeral_key, std::shared_ptr<Bytes> result);
};

}  // namespace vantorel::ln
