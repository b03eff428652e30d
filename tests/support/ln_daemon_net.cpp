/*
 * Runs real daemon processes against a shared regtest node and turns their command-line output
 * into values a test can compare. LnDaemonNet brings up the node, a payer and a wallet server,
 * then gives each added daemon a home, wallet and port of its own. Its helpers combine daemon
 * commands with node RPCs, usually in the order act, mine, poll, because a daemon learns of blocks
 * and peer messages in its own time. Amounts pass through coins_to_sat, so they are compared in
 * whole base units. The helpers rely on the node, payer and server that the constructor sets up,
 * so ready() has to be true first.
 */
#include "tests/support/ln_daemon_net.h"

#include "tests/support/http_test_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "app/daemon_rpc.h"
#include "core/decimal.h"
#include "core/json.h"
#include "tests/support/test_util.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace vantorel::test_support {

namespace {

// Strips only line ends, so trailing spaces that belong to the output survive.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::string show(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

// Blocks a force-closing side waits for its own output: short, so that
// the tests mine past it.
constexpr std::int64_t kToSelfDelay = 6;

}  // namespace

// Texts and integers are converted by their digits, without floating point; other JSON numbers go
// through Decimal. "0.1" splits into "0" and "1", the fraction is padded to "10000000", and the
// result is 10000000. The integer 5 has no dot and gives 500000000.
std::int64_t coins_to_sat(const json& amount) {
  if (!amount.is_string() && !amount.is_number_integer())
    return (json_to_decimal(amount) * Decimal::from_int(100000000)).to_integral().to_int64();
  std::string text = amount.is_string() ? amount.get<std::string>() : amount.dump();
  bool negative = false;
  // The sign comes off first because a whole part of "-0" would parse as 0 and lose it;
  // "-0.00000001" gives -1 this way.
  if (!text.empty() && text[0] == '-') {
    negative = true;
    text.erase(0, 1);
  }
  const std::size_t dot = text.find('.');
  std::string whole = dot == std::string::npos ? text : text.substr(0, dot);
  std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
  // Without this check the resize below would silently cut the ninth digit. Trailing zeros count
  // too, so "1.000000000" is refused.
  if (fraction.size() > 8) throw std::runtime_error("more than 8 decimals: " + text);
  fraction.resize(8, '0');
  // A text like ".5" has no whole digits, and stoll throws on an empty string.
  if (whole.empty()) whole = "0";
  const std::int64_t sat = std::stoll(whole) * 100000000LL + std::stoll(fraction);
  return negative ? -sat : sat;
}

std::string output_address(const json& vout) {
  const json& spk = vout.at("scriptPubKey");
  if (spk.contains("address") && spk["address"].is_string()) return spk["address"].get<std::string>();
  // The list form counts only with exactly one entry; an output that lists several addresses
  // yields "", as does one without an address.
  if (spk.contains("addresses") && spk["addresses"].is_array() && spk["addresses"].size() == 1)
    return spk["addresses"][0].get<std::string>();
  return "";
}

std::uint16_t free_loopback_port() { return ::vantorel::test::unused_loopback_port(); }

// ---------------------------------------------------------------------------
// One daemon

std::string LnDaemon::connect_string() const { return node_id + "@127.0.0.1:" + std::to_string(ln_port); }

// Takes the arguments by value, so adding the wallet option leaves the caller's list alone. An
// empty list also gets the option.
Outcome LnDaemon::run(std::vector<std::string> args) const {
  // Commands of the daemon or the network, which take no wallet.
  static const std::set<std::string> walletless = {"setconfig", "getconfig", "clear_ln_blacklist", "inject_fees",
                                                   "decode_invoice", "stop", "version"};
  // A leading "--offline" shifts the command name to index 1, and that name decides whether the
  // wallet is added.
  const std::size_t at = !args.empty() && args[0] == "--offline" ? 1 : 0;
  if (args.size() <= at || !walletless.count(args[at])) {
    args.push_back("-w");
    args.push_back(wallet);
  }
  return home->run(args);
}

// Failures are recorded with EXPECT, so the output is still returned and the test goes on. The
// prefix check exists because a command can print an error and still exit with 0.
std::string LnDaemon::ok(const std::vector<std::string>& args) const {
  const Outcome r = run(args);
  EXPECT_EQ(r.status, 0) << name << ": " << show(args) << ": " << r.out << r.err;
  EXPECT_NE(r.out.rfind("Error: ", 0), 0u) << name << ": " << show(args) << ": " << r.out;
  return trimmed(r.out);
}

// Parses without exceptions: bad output records a failure and returns a discarded value, on which
// contains() is false and at() throws.
json LnDaemon::run_json(const std::vector<std::string>& args) const {
  const std::string out = ok(args);
  // Amounts stay exact: decimals come back as their texts.
  json parsed = json::parse(out, nullptr, false);
  if (parsed.is_discarded()) ADD_FAILURE() << name << ": " << show(args) << " printed no JSON: " << out;
  return parsed;
}

// Either sign of refusal is enough, a nonzero status or the "Error: " prefix, and both streams are
// joined so a test can search for the message wherever it was printed.
std::string LnDaemon::refusal(const std::vector<std::string>& args) const {
  const Outcome r = run(args);
  const bool refused = r.status != 0 || r.out.rfind("Error: ", 0) == 0;
  EXPECT_TRUE(refused) << name << ": " << show(args) << " was not refused: " << r.out;
  return r.out + r.err;
}

bool LnDaemon::running() const { return pid > 0 && process_alive(pid); }

// ---------------------------------------------------------------------------
// The network of daemons

LnDaemonNet::LnDaemonNet() {
  if (!test::WalletServer::available()) {
    skip_reason_ = test::WalletServer::kMissingMessage;
    return;
  }
  try {
    node_ = &test::LitecoindNode::shared();
    payer_ = std::make_unique<test::NodePayer>(*node_);
    // A coinbase output can be spent only after 100 further blocks, so mining 101 makes at least
    // the first new reward spendable. A node reused with 50 coins or more skips this.
    if (coins_to_sat(node_->rpc("getbalance", json::array(), "payer")) < 50 * 100000000LL)
      node_->generate_to_address(101, payer_->miner());
    payer_->clear_mempool();
    server_ = std::make_unique<test::WalletServer>(*node_);
    server_->start();
    // Set last, so an exception in a step above leaves ready() false and puts its text in
    // skip_reason_.
    ready_ = true;
  } catch (const std::exception& e) {
    skip_reason_ = std::string("no regtest chain: ") + e.what();
  }
}

LnDaemonNet::~LnDaemonNet() {
  // The homes stop their daemons; the node keeps nothing unconfirmed for
  // the next user.
  daemons_.clear();
  if (payer_) {
    // An exception leaving a destructor would end the whole test program, so a failed cleanup is
    // dropped.
    try {
      payer_->clear_mempool();
    } catch (const std::exception&) {
    }
  }
}

// The order matters: the wallet is created offline and the configuration written before the daemon
// starts, and the node id can be asked for only once it runs. The returned reference stays valid
// while the net lives, since growing daemons_ moves the pointers and not the daemons.
LnDaemon& LnDaemonNet::add(const std::string& name, const json& settings) {
  auto d = std::make_unique<LnDaemon>();
  d->name = name;
  d->home = std::make_unique<RegtestHome>();
  d->wallet = d->home->wallet_path("wallet_" + name);
  d->ln_port = free_loopback_port();
  const Outcome created = d->home->run({"--offline", "create", "-w", d->wallet});
  EXPECT_EQ(created.status, 0) << created.out << created.err;
  json config = {{"log_to_file", true},
                 {"lightning_listen", "127.0.0.1:" + std::to_string(d->ln_port)},
                 {"lightning_to_self_delay", kToSelfDelay}};
  // Caller settings are applied after the defaults and so replace them. connect_string goes on
  // using ln_port, so a test that needs it leaves lightning_listen alone.
  for (auto it = settings.begin(); it != settings.end(); ++it) config[it.key()] = it.value();
  fs::create_directories(d->home->net_dir());
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // start() launches the daemon.
  std::ofstream(d->home->net_dir() / "config") << config.dump(4);
  LnDaemon& out = *d;
  daemons_.push_back(std::move(d));
  start(out);
  const std::string id = out.ok({"nodeid"});
  // Keeps the part before '@'. A compressed public key has 33 bytes, hence 66 hex digits.
  out.node_id = id.substr(0, id.find('@'));
  EXPECT_EQ(out.node_id.size(), 66u) << id;
  return out;
}

void LnDaemonNet::start(LnDaemon& d) {
  d.pid = d.home->start_daemon({"--server", server_->server_string('t'), "--oneserver"});
  // Loading is repeated on each start because it belongs to the running process, and the wallet
  // commands that follow depend on it.
  const Outcome loaded = d.home->run({"load_wallet", "-w", d.wallet});
  EXPECT_EQ(trimmed(loaded.out), "true") << d.name << ": " << loaded.out << loaded.err;
}

void LnDaemonNet::stop(LnDaemon& d) {
  if (d.running()) d.home->stop_daemon(d.pid);
  d.pid = -1;
}

void LnDaemonNet::kill(LnDaemon& d) {
  // The check on pid matters: kill with -1 would signal every process this user may signal. The
  // leading :: is needed because the member function hides the system call.
  if (d.pid > 0) ::kill(d.pid, SIGKILL);
  EXPECT_TRUE(wait([&] { return !process_alive(d.pid); }, 10s)) << d.name << " survived SIGKILL";
  d.pid = -1;
}

// Uses run() and not ok(), so a daemon that is down or still starting yields nullopt during
// polling without failing the test.
std::optional<std::int64_t> LnDaemonNet::confirmed_sat(const LnDaemon& d) const {
  const Outcome r = d.run({"getbalance"});
  if (r.status != 0) return std::nullopt;
  const json balance = json::parse(r.out, nullptr, false);
  if (!balance.is_object() || !balance.contains("confirmed")) return std::nullopt;
  return coins_to_sat(balance["confirmed"]);
}

// Waits for exact equality, and an empty answer equals no amount. The last value seen is kept
// outside the lambda for the failure message.
bool LnDaemonNet::wait_confirmed_sat(const LnDaemon& d, std::int64_t sat, std::chrono::seconds limit) {
  std::optional<std::int64_t> seen;
  const bool ok = wait(
      [&] {
        seen = confirmed_sat(d);
        return seen == sat;
      },
      limit);
  EXPECT_TRUE(ok) << d.name << ": confirmed " << (seen ? std::to_string(*seen) : "none") << " != " << sat << "\n"
                  << d.ok({"getbalance"});
  return ok;
}

void LnDaemonNet::fund(LnDaemon& d, const std::string& coins) {
  // Read before paying, as the target is relative: with 0 before and coins "0.1" the wait is for
  // exactly 10000000.
  const std::int64_t before = confirmed_sat(d).value_or(0);
  const std::string address = d.ok({"getunusedaddress"});
  payer_->pay(address, coins);
  mine(1);
  wait_confirmed_sat(d, before + coins_to_sat(json(coins)));
}

std::string LnDaemonNet::open(LnDaemon& from, LnDaemon& to, std::int64_t funding_sat) {
  // Pads the remainder to 8 digits: 200000 gives whole 0 and "200000", so two zeros are put in
  // front and the amount is "0.00200000".
  const std::string amount = std::to_string(funding_sat / 100000000) + "." + [&] {
    std::string f = std::to_string(funding_sat % 100000000);
    return std::string(8 - f.size(), '0') + f;
  }();
  const std::string point = from.ok({"open_channel", to.connect_string(), amount});
  const std::string txid = point.substr(0, point.find(':'));
  // A channel point is "txid:index" and a txid has 64 hex digits, so other lengths mean the
  // command printed something else.
  if (txid.size() != 64) {
    ADD_FAILURE() << "open_channel answered " << point;
    return "";
  }
  if (!wait([&] { return in_mempool(txid); }, 30s)) {
    ADD_FAILURE() << "the funding transaction did not reach the node";
    return "";
  }
  // The peer should know the channel before the funding is mined. A miss is recorded, but the flow
  // continues.
  EXPECT_TRUE(wait([&] { return !channel(to, point).is_null(); }, 30s)) << to.name << " has no channel " << point;
  mine(3);
  // Both sides must report OPEN and GOOD within one poll, so a side that lags keeps the wait
  // going.
  const bool open = wait(
      [&] {
        for (const LnDaemon* d : {&from, &to}) {
          const json c = channel(*d, point);
          if (c.value("state", "") != "OPEN" || c.value("peer_state", "") != "GOOD") return false;
        }
        return true;
      },
      60s);
  EXPECT_TRUE(open) << channel(from, point).dump() << "\n" << channel(to, point).dump();
  return open ? point : "";
}

// Returns JSON null both for a missing channel and for output that is no list, so a poll can
// simply try again.
json LnDaemonNet::channel(const LnDaemon& d, const std::string& point) const {
  const Outcome r = d.run({"list_channels"});
  const json all = json::parse(r.out, nullptr, false);
  if (!all.is_array()) return nullptr;
  for (const json& c : all)
    if (c.value("channel_point", "") == point) return c;
  return nullptr;
}

// pred is not called for a missing channel, so it may use value(), which throws on null. It
// follows that this cannot wait for a channel to disappear.
bool LnDaemonNet::wait_channel(const LnDaemon& d, const std::string& point,
                               const std::function<bool(const json&)>& pred, std::chrono::seconds limit) const {
  json last;
  const bool ok = wait(
      [&] {
        last = channel(d, point);
        return !last.is_null() && pred(last);
      },
      limit);
  if (!ok) ADD_FAILURE() << d.name << ": channel " << point << " last seen as " << last.dump();
  return ok;
}

bool LnDaemonNet::wait_state(const LnDaemon& d, const std::string& point, const std::string& state,
                             std::chrono::seconds limit) const {
  return wait_channel(d, point, [&](const json& c) { return c.value("state", "") == state; }, limit);
}

std::string LnDaemonNet::invoice(const LnDaemon& d, std::int64_t amount_sat, const std::string& memo,
                                 std::optional<std::int64_t> expiry) const {
  const std::string amount = std::to_string(amount_sat / 100000000) + "." + [&] {
    std::string f = std::to_string(amount_sat % 100000000);
    return std::string(8 - f.size(), '0') + f;
  }();
  std::vector<std::string> args{"add_lightning_request", amount, "--memo", memo};
  // Without an expiry the option is left out, and the program's own default applies.
  if (expiry) {
    args.push_back("--expiration");
    args.push_back(std::to_string(*expiry));
  }
  const json request = d.run_json(args);
  for (const char* key : {"lightning_invoice", "invoice"})
    if (request.contains(key) && request[key].is_string()) return request[key].get<std::string>();
  ADD_FAILURE() << "no invoice in " << request.dump();
  return "";
}

// Returns once the wallet server has caught up with the node; the daemons may still lag, so
// callers poll them afterwards.
std::vector<std::string> LnDaemonNet::mine(int n) {
  auto blocks = node_->generate_to_address(n, payer_->miner());
  server_->wait_synced();
  return blocks;
}

bool LnDaemonNet::in_mempool(const std::string& txid) const {
  for (const json& t : node_->rpc("getrawmempool"))
    if (t == txid) return true;
  return false;
}

// An unconfirmed transaction has no "confirmations" field and so reads as 0, while a failed RPC
// gives -1.
int LnDaemonNet::confirmations(const std::string& txid) const {
  try {
    const json tx = node_->rpc("getrawtransaction", json::array({txid, true}));
    return tx.value("confirmations", 0);
  } catch (const std::exception&) {
    return -1;
  }
}

json LnDaemonNet::decoded_tx(const std::string& txid) const {
  return node_->rpc("getrawtransaction", json::array({txid, true}));
}

// Searches the mempool first and then each block from from_height to the tip, so a start height
// above the spending block misses it. Coinbase inputs carry no txid and fall back to values that
// match nothing.
std::optional<std::string> LnDaemonNet::spender_of(const std::string& txid, int vout, int from_height) const {
  const auto spends = [&](const json& tx) {
    for (const json& in : tx.at("vin"))
      if (in.value("txid", "") == txid && in.value("vout", -1) == vout) return true;
    return false;
  };
  for (const json& t : node_->rpc("getrawmempool")) {
    const json tx = decoded_tx(t.get<std::string>());
    if (spends(tx)) return tx.at("txid").get<std::string>();
  }
  // The tip is read after the mempool scan, so a spend mined in between is still found in the
  // blocks.
  const int tip = height();
  for (int h = std::max(from_height, 1); h <= tip; ++h) {
    const json hash = node_->rpc("getblockhash", json::array({h}));
    // Verbosity 2 returns the transactions decoded, which saves one call for each of them.
    const json block = node_->rpc("getblock", json::array({hash, 2}));
    for (const json& tx : block.at("tx"))
      if (tx.contains("vin") && spends(tx)) return tx.at("txid").get<std::string>();
  }
  return std::nullopt;
}

// Inputs do not state their value, so each spent output is looked up in its own transaction. An
// input of 200000 with outputs of 150000 and 49000 gives 1000. A coinbase has no input txid, and
// at() throws for it.
std::int64_t LnDaemonNet::node_fee(const std::string& txid) const {
  const json tx = decoded_tx(txid);
  std::int64_t fee = 0;
  for (const json& in : tx.at("vin"))
    fee += coins_to_sat(decoded_tx(in.at("txid").get<std::string>()).at("vout").at(in.at("vout").get<int>()).at("value"));
  for (const json& out : tx.at("vout")) fee -= coins_to_sat(out.at("value"));
  return fee;
}

int LnDaemonNet::height() const { return node_->rpc("getblockcount").get<int>(); }

std::string LnDaemonNet::send_raw(const std::string& hex) {
  return node_->rpc("sendrawtransaction", json::array({hex})).get<std::string>();
}

bool LnDaemonNet::wait(const std::function<bool()>& pred, std::chrono::milliseconds limit,
                       std::chrono::milliseconds poll) {
  return wait_until(pred, limit, poll);
}

}  // namespace vantorel::test_support
