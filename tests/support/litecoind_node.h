// A real Litecoin node for integration tests: `litecoind -regtest` in a
// temporary data directory, listening on loopback ports chosen free at
// start, driven over its JSON-RPC interface.
//
//   if (!LitecoindNode::available()) GTEST_SKIP() << LitecoindNode::kMissingMessage;
//   LitecoindNode& node = LitecoindNode::shared();
//   node.create_wallet("w");
//   node.generate_to_address(101, node.get_new_address("legacy"));
//   json balance = node.rpc("getbalance");   // an exact decimal
//
// Answers are decoded with json_decode, so amounts come back as exact
// decimals ("50.00000000"), never binary floats.  Parameters are written
// with json_dumps (decimals as JSON numbers, UTF-8 as it is).
//
// The node is started with connect=0, dnsseed=0, discover=0, upnp=0 and
// P2P and RPC bound to 127.0.0.1 only: it never talks to anything but this
// machine's loopback.  txindex=1 is on, so getrawtransaction answers for
// any transaction.
//
// When the node is started from the process's main thread, it is also told
// to shut down (SIGTERM) if the test process dies without stopping it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json_fwd.hpp>

namespace vantorel::test_support {
class TempDir;
}

namespace vantorel::test {

using json = nlohmann::ordered_json;

// An error answer of the node: its code and its message, as the node sent
// them.  what() is "<method>: <message> (code <code>)".
class LitecoindRpcError : public std::runtime_error {
 public:
  LitecoindRpcError(std::string method, int code, std::string message);
  const std::string& method() const noexcept { return method_; }
  int code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string method_;
  int code_;
  std::string message_;
};

// Error codes of the node's RPC interface that tests meet.
inline constexpr int kRpcMethodNotFound = -32601;
inline constexpr int kRpcInWarmup = -28;
inline constexpr int kRpcWalletNotFound = -18;

class LitecoindNode {
 public:
  static constexpr const char* kMissingMessage =
      "litecoind not found (looked on PATH and at /usr/bin/litecoind); `make test` installs it";

  struct Options {
    // Extra lines for the [regtest] section of litecoin.conf ("acceptnonstdtxn=1").
    std::vector<std::string> extra_config;
    // Bound on the time from launch until the node answers getblockchaininfo.
    std::chrono::seconds start_timeout{60};
    // Bound on the time from the "stop" call until the process has exited;
    // then it is killed.
    std::chrono::seconds stop_timeout{30};
    // Time limit of one RPC call.
    std::chrono::seconds rpc_timeout{60};
  };

  // Whether litecoind is on PATH (or at /usr/bin/litecoind).
  static bool available();
  // The program that start() runs, or "" when there is none.
  static std::string program_path();

  LitecoindNode();
  explicit LitecoindNode(Options options);
  // Stops the node if it runs and removes its data directory.
  ~LitecoindNode();
  LitecoindNode(const LitecoindNode&) = delete;
  LitecoindNode& operator=(const LitecoindNode&) = delete;

  // Picks free loopback ports, (re)writes litecoin.conf, launches the node
  // and waits until it answers.  A node started again after stop() keeps
  // its data directory (and so its chain and wallets) but gets new ports.
  // Throws std::runtime_error (with the node's own output) when the program
  // is missing, exits at start or does not answer in time.
  void start();
  // The "stop" call, then a bounded wait for the process to exit, then
  // SIGKILL.  Does nothing when the node is not running.
  void stop();
  bool running();

  // One JSON-RPC call (version 1.0, HTTP POST with Basic authentication).
  // `params` is an array (positional) or an object (named parameters);
  // `wallet` addresses the call to one loaded wallet ("/wallet/<name>").
  // An error answer raises LitecoindRpcError; a transport failure raises
  // the HTTP client's error (HttpClientError); an answer that is not a
  // JSON-RPC reply raises std::runtime_error.  Safe to call from several
  // threads at once.
  json rpc(const std::string& method) const;
  json rpc(const std::string& method, const json& params, const std::string& wallet = "") const;

  // Creates a legacy (non-descriptor) wallet, which importprivkey and
  // dumpprivkey need, or loads it when it exists already; a wallet that is
  // loaded already is left as it is.
  void create_wallet(const std::string& name);
  // "legacy", "p2sh-segwit" or "bech32".
  std::string get_new_address(const std::string& type = "legacy", const std::string& wallet = "") const;
  // The hashes of the new blocks.
  std::vector<std::string> generate_to_address(int n, const std::string& address) const;

  // One node per test program, started on first use and stopped when the
  // program exits.  A failed start is remembered and raised again.
  static LitecoindNode& shared();

  std::uint16_t rpc_port() const { return rpc_port_; }
  std::uint16_t p2p_port() const { return p2p_port_; }
  // "http://127.0.0.1:<rpc port>/"
  std::string rpc_url() const;
  const std::string& rpc_user() const { return rpc_user_; }
  const std::string& rpc_password() const { return rpc_password_; }
  // The data directory (given as -datadir) and the regtest directory in it.
  std::filesystem::path datadir() const;
  std::filesystem::path chain_dir() const { return datadir() / "regtest"; }
  pid_t pid() const { return pid_; }

 private:
  json call(const std::string& method, const json& params, const std::string& wallet,
            std::chrono::seconds timeout) const;
  void write_config();
  void launch();
  std::string output_tail() const;
  void reap_or_kill(std::chrono::milliseconds limit);

  Options options_;
  std::unique_ptr<test_support::TempDir> dir_;
  std::uint16_t rpc_port_ = 0;
  std::uint16_t p2p_port_ = 0;
  std::string rpc_user_;
  std::string rpc_password_;
  pid_t pid_ = -1;
};

// The node's wallet "payer", which end-to-end tests pay from and mine to.
class NodePayer {
 public:
  // Creates or loads the wallet.
  explicit NodePayer(LitecoindNode& node);
  // A bech32 address of the wallet, made on first use and kept.
  const std::string& miner();
  // Pays `coins` (a decimal text) to `address`: the txid.
  std::string pay(const std::string& address, const std::string& coins) const;
  int height() const;
  // Mines a block when the mempool holds anything, so that what one test
  // left unconfirmed does not reach the next.
  void clear_mempool();

 private:
  LitecoindNode& node_;
  std::string miner_;
};

}  // namespace vantorel::test
