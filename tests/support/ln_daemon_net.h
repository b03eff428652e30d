// Lightning nodes as users run them: daemons of the real binary, each in a
// RegtestHome of its own with one p2wpkh wallet and Lightning listening on
// a loopback port, all on one `litecoind -regtest` through the test wallet
// server.  Everything is driven from the command line; every wait is
// bounded.
//
//   LnDaemonNet net;
//   if (!net.ready()) GTEST_SKIP() << net.skip_reason();
//   LnDaemon& a = net.add("a");
//   LnDaemon& b = net.add("b", {{"lightning_forward_payments", true}});
//   net.fund(a, "0.1");
//   const std::string point = net.open(a, b, 200000);   // OPEN on both
//   const json chan = net.channel(a, point);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/litecoind_node.h"
#include "tests/support/program_runner.h"
#include "tests/support/regtest_home.h"
#include "tests/support/wallet_server.h"

namespace vantorel::test_support {

using json = nlohmann::ordered_json;

// Base units of an amount as the program or the node prints it (a decimal
// text or number of coins).
std::int64_t coins_to_sat(const json& amount);

// The address an output of a decoded transaction pays ("" for none),
// whichever form the node writes it in.
std::string output_address(const json& vout);

// A loopback TCP port that was free a moment ago.
std::uint16_t free_loopback_port();

struct LnDaemon {
  std::string name;
  std::unique_ptr<RegtestHome> home;
  std::string wallet;        // the wallet file's path
  std::uint16_t ln_port = 0;  // lightning_listen
  std::string node_id;       // hex
  pid_t pid = -1;

  // "<node id>@127.0.0.1:<port>"
  std::string connect_string() const;
  // A command for this daemon's wallet ("-w <wallet>" added).
  Outcome run(std::vector<std::string> args) const;
  // Its printed result (status 0, "Error: " not allowed), without the line end.
  std::string ok(const std::vector<std::string>& args) const;
  // A result printed as JSON (exact decimals kept as text).
  json run_json(const std::vector<std::string>& args) const;
  // Stdout and stderr of a command that is refused, whichever way.
  std::string refusal(const std::vector<std::string>& args) const;
  bool running() const;
};

class LnDaemonNet {
 public:
  // Starts (or reuses) the test program's node, gives it mature coins and
  // starts a wallet server over it.  ready() false (with the reason) when
  // litecoind or python3 is missing or the server does not start.
  LnDaemonNet();
  ~LnDaemonNet();
  LnDaemonNet(const LnDaemonNet&) = delete;
  LnDaemonNet& operator=(const LnDaemonNet&) = delete;

  bool ready() const { return ready_; }
  const std::string& skip_reason() const { return skip_reason_; }
  test::LitecoindNode& node() { return *node_; }
  test::WalletServer& server() { return *server_; }

  // A new wallet made offline, these settings written to its home's
  // configuration (besides lightning_listen on a free port, a short
  // to_self_delay and the log file), a daemon started and the wallet
  // loaded.
  LnDaemon& add(const std::string& name, const json& settings = json::object());
  // Starts the daemon of `d` again (after stop or kill) and loads its wallet.
  void start(LnDaemon& d);
  void stop(LnDaemon& d);
  // SIGKILL: no goodbye, the lockfile stays.
  void kill(LnDaemon& d);

  // The node pays `coins` to a fresh address of the wallet, mines it and
  // waits until the wallet's confirmed balance went up by that much.
  void fund(LnDaemon& d, const std::string& coins);
  // The confirmed on-chain balance of the wallet (base units); none when
  // the daemon does not answer.
  std::optional<std::int64_t> confirmed_sat(const LnDaemon& d) const;
  bool wait_confirmed_sat(const LnDaemon& d, std::int64_t sat, std::chrono::seconds limit = std::chrono::seconds(60));

  // `from` opens a channel of `funding_sat` to `to` with `open_channel`;
  // the funding is mined and the channel waited for until OPEN on both
  // sides, reestablished.  Its channel point ("" on failure, reported).
  std::string open(LnDaemon& from, LnDaemon& to, std::int64_t funding_sat);
  // The list_channels entry of the channel (null when absent).
  json channel(const LnDaemon& d, const std::string& point) const;
  bool wait_channel(const LnDaemon& d, const std::string& point, const std::function<bool(const json&)>& pred,
                    std::chrono::seconds limit = std::chrono::seconds(60)) const;
  bool wait_state(const LnDaemon& d, const std::string& point, const std::string& state,
                  std::chrono::seconds limit = std::chrono::seconds(60)) const;

  // A Lightning request of `amount_sat` from `d`: its invoice text.
  std::string invoice(const LnDaemon& d, std::int64_t amount_sat, const std::string& memo = "",
                      std::optional<std::int64_t> expiry = std::nullopt) const;

  std::vector<std::string> mine(int n);
  bool in_mempool(const std::string& txid) const;
  // Confirmations the node counts (0 in the mempool, -1 unknown).
  int confirmations(const std::string& txid) const;
  json decoded_tx(const std::string& txid) const;
  // The txid spending the output, from the node's UTXO set and blocks
  // (searched from `from_height`); none while unspent.
  std::optional<std::string> spender_of(const std::string& txid, int vout, int from_height) const;
  int height() const;
  // Inputs less outputs (sat) of a transaction the node knows.
  std::int64_t node_fee(const std::string& txid) const;
  std::string send_raw(const std::string& hex);

  static bool wait(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(60),
                   std::chrono::milliseconds poll = std::chrono::milliseconds(200));

 private:
  bool ready_ = false;
  std::string skip_reason_;
  test::LitecoindNode* node_ = nullptr;
  std::unique_ptr<test::NodePayer> payer_;
  std::unique_ptr<test::WalletServer> server_;
  std::vector<std::unique_ptr<LnDaemon>> daemons_;
};

}  // namespace vantorel::test_support
