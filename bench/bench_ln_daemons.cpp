// Lightning payments through daemons of the real binary, over channels
// opened from the command line, on litecoind -regtest with the test wallet
// server (the tests' daemon network).  Payments are driven as a program
// would drive the daemons: the payee's `add_lightning_request` and the
// payer's `lnpay` as JSON-RPC calls to their command servers.  Every figure
// in milliseconds is the median of its calls.
//
//  - BM_LnPayOneHop: a payer pays its peer directly over a channel of
//    their own (a pair of daemons apart from A, B and C), fresh when the
//    run starts.  "lnpay_ms" is the median lnpay call.
//  - BM_LnPaymentsThroughB: A pays C through B, one payment per iteration.
//    items_per_second is payments per second; "lnpay_ms" the median of the
//    lnpay calls alone, "payment_ms" the median of a whole payment (the
//    request made, then paid).
//  - BM_LnPayAfterHistory: lnpay on a channel that already carried N
//    payments (N = 5,000, or VANTOREL_BENCH_LN_HISTORY) against lnpay on
//    the one-hop pair's channel, one of each per iteration so that both
//    see the same machine load: "lnpay_ms" and
//    "fresh_lnpay_ms", their ratio "vs_fresh"; the history payer's wallet
//    file before and after the measured payments ("wallet_MB_before",
//    "wallet_MB") and its growth per measured payment
//    ("bytes_per_payment"), beside the fresh payer's growth
//    ("fresh_bytes_per_payment").  The history is built once for the run,
//    before the first measured payment (about N times a payment).
//  - BM_LnpayCommandEndToEnd: `vantorel-ltc lnpay <invoice>` run as a user
//    runs it (a new process forwarding to A's daemon), the invoice made
//    beforehand; "median_ms".
//
// They run in the order BM_LnPaymentsThroughB, BM_LnpayCommandEndToEnd,
// BM_LnPayOneHop, BM_LnPayAfterHistory: each pair of daemons is started
// when first needed.  Without litecoind (or python3 for the wallet server)
// all skip.  With
// VANTOREL_BENCH_PERF=1 and perf on PATH, the payments benchmark samples
// the three daemons (perf record -e cpu-clock) and prints the profile's top
// entries after its run.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/daemon_rpc.h"
#include "bench/scratch_dir.h"
#include "core/crypto.h"
#include "core/util.h"
#include "tests/support/ln_daemon_net.h"
#include "tests/support/test_http_client.h"

namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using vantorel::test_support::LnDaemon;
using vantorel::test_support::LnDaemonNet;

double median_of(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The daemons' network (node, wallet server), made once for the whole run.
// Destroyed at exit before the shared node (made while it was built), so
// that the daemons stop first.
LnDaemonNet& daemon_net() {
  static const std::unique_ptr<LnDaemonNet> net = std::make_unique<LnDaemonNet>();
  return *net;
}

constexpr std::int64_t kChannelSat = 10'000'000;
constexpr const char* kPaymentAmount = "0.00001";  // 1,000 sat

// A, B and C with the channels A-B and B-C, made when first needed.
struct Network {
  LnDaemon* a = nullptr;
  LnDaemon* b = nullptr;
  LnDaemon* c = nullptr;
  std::string error;
};

Network& network() {
  static const std::unique_ptr<Network> n = [] {
    auto out = std::make_unique<Network>();
    LnDaemonNet& net = daemon_net();
    if (!net.ready()) {
      out->error = net.skip_reason();
      return out;
    }
    out->a = &net.add("a");
    out->b = &net.add("b", {{"lightning_forward_payments", true}});
    out->c = &net.add("c");
    net.fund(*out->a, "0.2");
    net.fund(*out->b, "0.2");
    if (net.open(*out->a, *out->b, kChannelSat).empty() || net.open(*out->b, *out->c, kChannelSat).empty())
      out->error = "the channels did not open";
    return out;
  }();
  return *n;
}

// A payer and its payee with one channel between them, apart from A, B
// and C, made when first needed.
struct Pair {
  LnDaemon* payer = nullptr;
  LnDaemon* payee = nullptr;
  std::string error;
};

Pair open_pair(const std::string& payer, const std::string& payee) {
  Pair out;
  LnDaemonNet& net = daemon_net();
  if (!net.ready()) {
    out.error = net.skip_reason();
    return out;
  }
  out.payer = &net.add(payer);
  out.payee = &net.add(payee);
  net.fund(*out.payer, "0.2");
  if (net.open(*out.payer, *out.payee, kChannelSat).empty()) out.error = "the channel did not open";
  return out;
}

Pair& one_hop_pair() {
  static Pair pair = open_pair("one_hop_payer", "one_hop_payee");
  return pair;
}

// JSON-RPC calls to one daemon's command server, with its credentials.
class Rpc {
 public:
  explicit Rpc(const LnDaemon& d) : wallet_(d.wallet) {
    const auto lock = vantorel::read_lockfile(d.home->lockfile().string());
    if (!lock) throw std::runtime_error(d.name + " has no lockfile");
    port_ = lock->port;
    std::ifstream in(d.home->net_dir() / "config");
    const json config = json::parse(in);
    const std::string credentials =
        config.at("rpcuser").get<std::string>() + ":" + config.at("rpcpassword").get<std::string>();
    auth_ = "Basic " + vantorel::base64_encode(vantorel::to_bytes(credentials));
  }

  json call(const std::string& method, json params) const {
    params["wallet"] = wallet_;
    vantorel::test_support::ClientRequest request;
    request.method = "POST";
    request.body = json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}.dump();
    request.headers = {{"Content-Type", "application/json"}, {"Authorization", auth_}};
    const auto reply = vantorel::test_support::http_call(port_, request, std::chrono::seconds(60));
    const json answer = json::parse(reply.body, nullptr, false);
    if (!answer.is_object() || !answer.contains("result"))
      throw std::runtime_error(method + " failed: " + reply.body.substr(0, 300));
    return answer["result"];
  }

 private:
  std::string wallet_;
  std::uint16_t port_ = 0;
  std::string auth_;
};

std::string invoice_text(const json& request) {
  for (const char* key : {"lightning_invoice", "invoice"})
    if (request.contains(key) && request[key].is_string()) return request[key].get<std::string>();
  throw std::runtime_error("no invoice in " + request.dump());
}

// perf sampling the daemons while it lives (VANTOREL_BENCH_PERF=1).
class Profile {
 public:
  explicit Profile(const std::vector<pid_t>& pids) {
    const char* wanted = std::getenv("VANTOREL_BENCH_PERF");
    if (!wanted || std::string(wanted) != "1" || !std::filesystem::exists("/usr/bin/perf")) return;
    data_ = (dir_.path() / "perf.data").string();
    std::string list;
    for (pid_t p : pids) list += (list.empty() ? "" : ",") + std::to_string(p);
    std::vector<std::string> args{"/usr/bin/perf", "record", "-q", "-e", "cpu-clock", "-F", "499", "-p", list, "-o", data_};
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~Profile() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);
    ::waitpid(pid_, nullptr, 0);
    const std::string command = "/usr/bin/perf report -q -i " + data_ +
                                " --stdio --sort comm,dso,sym 2>/dev/null | grep -v '^$' | head -25";
    std::printf("---- profile of the daemons (top entries) ----\n");
    std::fflush(stdout);
    if (std::system(command.c_str()) != 0) std::printf("(perf report failed)\n");
  }

 private:
  vantorel::bench::ScratchDir dir_;
  std::string data_;
  pid_t pid_ = -1;
};

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

struct PaymentTimes {
  double lnpay_ms = 0;    // the lnpay call alone
  double payment_ms = 0;  // the request made, then paid
};

// One payment of kPaymentAmount: the payee's request, paid by the payer.
PaymentTimes pay(const Rpc& payer, const Rpc& payee) {
  const auto start = Clock::now();
  const std::string invoice =
      invoice_text(payee.call("add_lightning_request", {{"amount", kPaymentAmount}, {"memo", "bench"}}));
  const auto sent = Clock::now();
  const json paid = payer.call("lnpay", {{"invoice", invoice}});
  const auto end = Clock::now();
  if (!paid.is_object() || paid.value("success", false) != true)
    throw std::runtime_error("lnpay did not succeed: " + paid.dump().substr(0, 300));
  return {ms_between(sent, end), ms_between(start, end)};
}

void BM_LnPayOneHop(benchmark::State& state) {
  Pair& p = one_hop_pair();
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  std::vector<double> lnpay_ms;
  try {
    const Rpc to_a(*p.payer), to_b(*p.payee);
    for (auto _ : state) {
      state.PauseTiming();  // the request is not the payment
      const std::string invoice =
          invoice_text(to_b.call("add_lightning_request", {{"amount", kPaymentAmount}, {"memo", "bench"}}));
      state.ResumeTiming();
      const auto start = Clock::now();
      const json paid = to_a.call("lnpay", {{"invoice", invoice}});
      lnpay_ms.push_back(ms_between(start, Clock::now()));
      if (!paid.is_object() || paid.value("success", false) != true) {
        state.SkipWithError(("lnpay did not succeed: " + paid.dump().substr(0, 300)).c_str());
        break;
      }
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
  state.counters["lnpay_ms"] = median_of(std::move(lnpay_ms));
}

void BM_LnPaymentsThroughB(benchmark::State& state) {
  Network& n = network();
  if (!n.error.empty()) {
    state.SkipWithError(n.error.c_str());
    return;
  }
  std::vector<double> lnpay_ms, payment_ms;
  try {
    const Rpc to_a(*n.a), to_c(*n.c);
    Profile profile({n.a->pid, n.b->pid, n.c->pid});
    for (auto _ : state) {
      const PaymentTimes t = pay(to_a, to_c);
      lnpay_ms.push_back(t.lnpay_ms);
      payment_ms.push_back(t.payment_ms);
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["lnpay_ms"] = median_of(std::move(lnpay_ms));
  state.counters["payment_ms"] = median_of(std::move(payment_ms));
}
BENCHMARK(BM_LnPaymentsThroughB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

// The number of payments the history channel carries before the measured
// ones (VANTOREL_BENCH_LN_HISTORY, 5,000 by default).
int history_payments() {
  const char* text = std::getenv("VANTOREL_BENCH_LN_HISTORY");
  if (!text || !*text) return 5000;
  char* end = nullptr;
  const long n = std::strtol(text, &end, 10);
  if (*end != '\0' || n < 0 || n > 1'000'000) throw std::runtime_error("VANTOREL_BENCH_LN_HISTORY: not a count");
  return static_cast<int>(n);
}

// The history pair (a new payer and payee, their channel after N payments)
// and the one-hop pair for the fresh channel.
struct HistoryWorld {
  LnDaemon* fresh_payer = nullptr;
  LnDaemon* fresh_payee = nullptr;
  LnDaemon* payer = nullptr;
  LnDaemon* payee = nullptr;
  int history = 0;
  double build_s = 0;
  std::string error;
};

HistoryWorld& history_world() {
  static const std::unique_ptr<HistoryWorld> w = [] {
    auto out = std::make_unique<HistoryWorld>();
    LnDaemonNet& net = daemon_net();
    if (!net.ready()) {
      out->error = net.skip_reason();
      return out;
    }
    try {
      const int wanted = history_payments();
      const Pair& fresh = one_hop_pair();
      if (!fresh.error.empty()) {
        out->error = fresh.error;
        return out;
      }
      out->fresh_payer = fresh.payer;
      out->fresh_payee = fresh.payee;
      const Pair history = open_pair("history_payer", "history_payee");
      if (!history.error.empty()) {
        out->error = history.error;
        return out;
      }
      out->payer = history.payer;
      out->payee = history.payee;
      const Rpc to_payer(*out->payer), to_payee(*out->payee);
      const auto start = Clock::now();
      for (int k = 0; k < wanted; ++k) {
        pay(to_payer, to_payee);
        out->history = k + 1;
        if (out->history % 500 == 0 || out->history == wanted)
          std::fprintf(stderr, "history: %d of %d payments, %.0f s\n", out->history, wanted,
                       ms_between(start, Clock::now()) / 1000);
      }
      out->build_s = ms_between(start, Clock::now()) / 1000;
    } catch (const std::exception& e) {
      out->error = std::string("building the history: ") + e.what();
    }
    return out;
  }();
  return *w;
}

// The size of a wallet file once the daemon stopped writing it (the same
// size twice in a row, a quarter of a second apart; at most 5 s).
double settled_size(const std::string& path) {
  std::uintmax_t last = std::filesystem::file_size(path);
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const std::uintmax_t now = std::filesystem::file_size(path);
    if (now == last) break;
    last = now;
  }
  return static_cast<double>(last);
}

void BM_LnPayAfterHistory(benchmark::State& state) {
  HistoryWorld& w = history_world();
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  std::vector<double> history_ms, fresh_ms;
  double size_before = 0, fresh_before = 0;
  int paid = 0;
  try {
    const Rpc to_payer(*w.payer), to_payee(*w.payee), to_fresh_payer(*w.fresh_payer), to_fresh_payee(*w.fresh_payee);
    size_before = settled_size(w.payer->wallet);
    fresh_before = settled_size(w.fresh_payer->wallet);
    for (auto _ : state) {
      fresh_ms.push_back(pay(to_fresh_payer, to_fresh_payee).lnpay_ms);
      history_ms.push_back(pay(to_payer, to_payee).lnpay_ms);
      ++paid;
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const double size_after = settled_size(w.payer->wallet);
  const double fresh_after = settled_size(w.fresh_payer->wallet);
  const double history = median_of(std::move(history_ms));
  const double fresh = median_of(std::move(fresh_ms));
  state.counters["history_payments"] = w.history;
  state.counters["history_build_s"] = w.build_s;
  state.counters["lnpay_ms"] = history;
  state.counters["fresh_lnpay_ms"] = fresh;
  state.counters["vs_fresh"] = fresh > 0 ? history / fresh : 0;
  state.counters["wallet_MB_before"] = size_before / 1e6;
  state.counters["wallet_MB"] = size_after / 1e6;
  state.counters["bytes_per_payment"] = paid > 0 ? (size_after - size_before) / paid : 0;
  state.counters["fresh_wallet_MB"] = fresh_after / 1e6;
  state.counters["fresh_bytes_per_payment"] = paid > 0 ? (fresh_after - fresh_before) / paid : 0;
}

void BM_LnpayCommandEndToEnd(benchmark::State& state) {
  Network& n = network();
  if (!n.error.empty()) {
    state.SkipWithError(n.error.c_str());
    return;
  }
  std::vector<double> ms;
  try {
    const Rpc to_c(*n.c);
    for (auto _ : state) {
      state.PauseTiming();
      const std::string invoice =
          invoice_text(to_c.call("add_lightning_request", {{"amount", kPaymentAmount}, {"memo", "bench"}}));
      state.ResumeTiming();
      const auto start = Clock::now();
      const auto r = n.a->run({"lnpay", invoice});
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      const json paid = json::parse(r.out, nullptr, false);
      if (r.status != 0 || !paid.is_object() || paid.value("success", false) != true) {
        state.SkipWithError(("lnpay failed: " + r.out + r.err).c_str());
        break;
      }
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
  state.counters["median_ms"] = median_of(std::move(ms));
}
BENCHMARK(BM_LnpayCommandEndToEnd)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// After the two figures above, which so run beside A, B and C alone (idle
// daemons of other pairs take their share of the processors).
BENCHMARK(BM_LnPayOneHop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
BENCHMARK(BM_LnPayAfterHistory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

}  // namespace
