// A wallet server for integration tests: tests/support/wallet_server.py (a
// separate Python program with no code shared with the client) serving the
// wallet-server protocol 1.4 over plain TCP and TLS on loopback, from a real
// `litecoind -regtest` node.
//
//   if (!WalletServer::available()) GTEST_SKIP() << WalletServer::kMissingMessage;
//   LitecoindNode& node = LitecoindNode::shared();
//   WalletServer server(node);
//   server.start();
//   ... connect to server.server_string('s'), pinning server.cert_file() ...
//   node.generate_to_address(1, address);
//   server.wait_synced();                  // its index has the node's tip and mempool
//   server.control("misbehave", {{"mode", "no_reply"}, {"method", "server.ping"}});
//
// What the server serves
// - Every request of the protocol: server.version (protocol "1.4" only; a
//   second call is an error), server.ping, server.banner,
//   server.donation_address, server.peers.subscribe (no peers),
//   server.features, server.add_peer (false), blockchain.headers.subscribe,
//   blockchain.block.header, blockchain.block.headers (at most 2016, "max"
//   2016), blockchain.estimatefee (-1 without an estimate),
//   blockchain.relayfee, mempool.get_fee_histogram,
//   blockchain.scripthash.{subscribe,unsubscribe,get_history,listunspent,
//   get_balance}, blockchain.transaction.{get,broadcast,
//   get_merkle,id_from_pos}.  Parameters as arrays or objects.
// - Fee rates are written as exact decimal JSON numbers (0.00001000).
// - History of a script hash: confirmed transactions in block order, then
//   mempool ones (height 0 when every input's transaction is confirmed, -1
//   otherwise; those with "fee" in base units), height 0 before -1, each by
//   tx_hash.  The status is the SHA-256 hex of "txid:height:" repeated over
//   that list, null for an empty history.
// - listunspent: confirmed outputs not spent in the mempool (by height,
//   tx_hash, tx_pos), then unspent mempool outputs at height 0.
//   get_balance: the sums of those two groups, as "confirmed" and
//   "unconfirmed" (so both are never negative).
// - Errors are JSON-RPC error objects: -32700 not JSON, -32600 not a
//   request, -32601 unknown method, -32602 bad parameters, 1 a request it
//   cannot answer (unknown height, transaction not in that block, a
//   rejected broadcast with the node's message), 2 the node's own error.
// - It follows the node by polling (10 times a second): blocks (re-indexed
//   from the fork point after a reorganisation) and mempool changes reach
//   subscribers as blockchain.headers.subscribe [tip] and then
//   blockchain.scripthash.subscribe [scripthash, status] for each script
//   hash whose status changed.
//
// Control commands (control(command, args); the wallet-protocol ports never
// take them).  A failed command raises std::runtime_error with its text.
//   "ping"                     -> "pong"
//   "status"                   -> {"height", "tip", "mempool": [txids],
//                                  "updates", "tcp_port", "ssl_port"}
//   "wait_synced" {timeout}    -> status once the index has the node's tip
//                                  and mempool (and notifications are sent)
//   "poll"                     -> polls the node at once; status
//   "sessions"                 -> [{"id", "protocol" ("t"/"s"), "peer_port"
//                                  (the client's local port), "requests",
//                                  "scripthashes", "headers", "client"}]
//   "history" {scripthash}     -> {"history", "status"} as it serves them
//   "disconnect" {session}     -> closes that session, or all without args
//   "send" {session | peer_port, message | line}
//                              -> one JSON message (or a raw line) to that
//                                 session, or to all without a session: an
//                                 unexpected notification or request
//   "set_fees" {estimatefee, relayfee, histogram}
//                              -> fixed answers instead of the node's, given
//                                 as decimal text: estimatefee
//                                 {"<blocks>": "0.00000029"} or one text for
//                                 all targets, relayfee "0.00001",
//                                 histogram [["12.5", 1000], ...]; null
//                                 restores the node's
//   "misbehave" {mode, scope, ...} -> {"rule": id}
//       scope "all" (default: every session, also later ones), "next" (the
//       next "count" new sessions, default 1) or "session" (with "session":
//       id or "peer_port": the client's local port).  "method" limits a rule
//       to one method; "times" fires it that many times only.  Modes:
//         "wrong_version" {"version": "1.3"}: server.version answers so
//         "garbage" {"text"}: the reply is a line that is not JSON
//         "no_reply": the request is never answered
//         "delay" {"seconds": 1.0}: the reply comes that much later
//         "close_after" {"requests": N}: N requests answered, then the
//             connection is closed (N = 0: at the first request)
//         "bad_merkle": get_merkle / id_from_pos give a wrong branch
//         "fake_chain" {"height": H, "field": "nonce", "relink": true,
//             "extend": 0}: headers from H on have that field changed
//             (nonce, timestamp, bits, version, merkle_root); with relink
//             each later header points at the changed one (a coherent other
//             branch), else the chain breaks at H+1; extend adds made-up
//             headers above the node's tip (a longer fake branch)
//         "oversized" {"bytes": 1000100}: the reply is one line longer than
//             1,000,000 bytes
//         "error" {"code": 1, "message"}: the request is answered with that
//             JSON-RPC error ("history too large", -32601, ...)
//         "wrong_tx": blockchain.transaction.get answers with another
//             transaction (the tip's coinbase)
//         "fake_payment" {"script": hex or [hex...], "value", "count",
//             "above_tip", "proof": "error" or "bad_branch"}: the histories
//             of those output scripts also list made-up transactions (an
//             input that does not exist) claimed mined above_tip blocks
//             above the tip, served by blockchain.transaction.get, whose
//             proof request gets an error or a made-up branch; the reply
//             adds "txids" and the claimed "height"
//   "clear" {rule}             -> drops that rule, or all rules without args
//   "freeze" {frozen}          -> status; with frozen true (the default) the
//                                 index stops following the node: the tip,
//                                 headers and mempool served stay as they
//                                 are (a lagging server) and wait_synced
//                                 fails once the node moves on; false
//                                 follows the node again at once
//
// The harness runs the server in a temporary directory (certificate, key,
// ports file and its output "wallet_server.log"), on free ports, and stops
// it with SIGTERM, then SIGKILL after a bound.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include "tests/support/litecoind_node.h"

namespace vantorel::test {

class WalletServer {
 public:
  struct Options {
    bool tls = true;  // also serve TLS
    // The certificate and key served over TLS; made by the harness at start
    // (a fresh self-signed P-256 certificate for localhost and 127.0.0.1)
    // when empty.
    std::filesystem::path cert_file, key_file;
    std::vector<std::string> extra_args;  // more command-line options of the server
    std::chrono::seconds start_timeout{30};
    std::chrono::seconds stop_timeout{5};
  };

  static constexpr const char* kMissingMessage =
      "python3 or litecoind not found (looked on PATH, /usr/bin/python3 and /usr/bin/litecoind); `make test` "
      "installs them";

  // python3, litecoind and the server script are present.
  static bool available();
  // The python3 that start() runs, or "" when there is none.
  static std::string python_path();
  // tests/support/wallet_server.py in the source tree.
  static std::filesystem::path script_path();

  explicit WalletServer(LitecoindNode& node);
  WalletServer(LitecoindNode& node, Options options);
  ~WalletServer();  // stops it
  WalletServer(const WalletServer&) = delete;
  WalletServer& operator=(const WalletServer&) = delete;

  // Launches the server (the node must be running) and waits until it has
  // indexed the node's chain and listens.  Throws std::runtime_error with
  // the server's output when it exits or does not come up in time.  A
  // server started again after stop() gets new ports.
  void start();
  // SIGTERM, a bounded wait, then SIGKILL.  Does nothing when not running.
  void stop();
  // Stops a running server and starts it again on the same wallet-protocol
  // ports (TCP and, with TLS, TLS; the control port is new), so that
  // clients find it again where it was.  Throws std::runtime_error as
  // start() does, also when it is not running.
  void restart_on_same_ports();
  bool running();

  std::uint16_t tcp_port() const { return tcp_port_; }
  std::uint16_t ssl_port() const { return ssl_port_; }
  // "127.0.0.1:<port>:t" or "127.0.0.1:<port>:s".
  std::string server_string(char protocol) const;
  // The TLS certificate it serves (PEM).
  const std::filesystem::path& cert_file() const { return cert_file_; }
  // Its standard output and error.
  std::filesystem::path log_file() const;
  std::string log_tail(std::size_t max_bytes = 4000) const;

  // One control command (see above); the result, or std::runtime_error.
  json control(const std::string& command);
  json control(const std::string& command, const json& args);
  // Until its index has the node's tip and mempool; std::runtime_error after
  // the limit.
  void wait_synced(std::chrono::seconds limit = std::chrono::seconds(30));

 private:
  void launch();
  void reap_or_kill(std::chrono::milliseconds limit);

  LitecoindNode& node_;
  Options options_;
  std::unique_ptr<test_support::TempDir> dir_;
  std::filesystem::path cert_file_, key_file_;
  std::uint16_t tcp_port_ = 0;
  std::uint16_t ssl_port_ = 0;
  std::uint16_t control_port_ = 0;
  // Ports the next launch must listen on (0: a free one).
  std::uint16_t fixed_tcp_port_ = 0;
  std::uint16_t fixed_ssl_port_ = 0;
  std::string token_;
  pid_t pid_ = -1;
};

}  // namespace vantorel::test
