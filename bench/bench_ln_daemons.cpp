// Lightning payments through daemons of the real binary: A pays C through B
// over channels opened from the command line, on litecoind -regtest with
// the test wallet server (the tests' daemon network).
//
//  - BM_LnPaymentsThroughB: one payment per iteration, as a program would
//    drive the daemons: C's `add_lightning_request` and A's `lnpay` as
//    JSON-RPC calls to their command servers.  items_per_second is payments
//    per second; "lnpay_ms" the median of the lnpay calls alone.
//  - BM_LnpayCommandEndToEnd: `vantorel-ltc lnpay <invoice>` run as a user
//    runs it (a new process forwarding to A's daemon), the invoice made
//    beforehand; "median_ms".
//
// Without litecoind (or python3 for the wallet server) both skip.  With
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
#include <string>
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

// A, B and C with the channels A-B and B-C, made once for the whole run.
struct Network {
  std::unique_ptr<LnDaemonNet> net;
  LnDaemon* a = nullptr;
  LnDaemon* b = nullptr;
  LnDaemon* c = nullptr;
  std::string error;
};

// Destroyed at exit before the shared node (made while it was built), so
// that the daemons stop first.
Network& network() {
  static std::unique_ptr<Network> n = [] {
    auto out = std::make_unique<Network>();
    out->net = std::make_unique<LnDaemonNet>();
    if (!out->net->ready()) {
      out->error = out->net->skip_reason();
      return out;
    }
    out->a = &out->net->add("a");
    out->b = &out->net->add("b", {{"lightning_forward_payments", true}});
    out->c = &out->net->add("c");
    out->net->fund(*out->a, "0.2");
    out->net->fund(*out->b, "0.2");
    if (out->net->open(*out->a, *out->b, 10'000'000).empty() || out->net->open(*out->b, *out->c, 10'000'000).empty())
      out->error = "the channels did not open";
    return out;
  }();
  return *n;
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

void BM_LnPaymentsThroughB(benchmark::State& state) {
  Network& n = network();
  if (!n.error.empty()) {
    state.SkipWithError(n.error.c_str());
    return;
  }
  std::vector<double> lnpay_ms;
  try {
    const Rpc to_a(*n.a), to_c(*n.c);
    Profile profile({n.a->pid, n.b->pid, n.c->pid});
    for (auto _ : state) {
      const std::string invoice =
          invoice_text(to_c.call("add_lightning_request", {{"amount", "0.00001"}, {"memo", "bench"}}));
      const auto start = Clock::now();
      const json paid = to_a.call("lnpay", {{"invoice", invoice}});
      lnpay_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (!paid.is_object() || paid.value("success", false) != true) {
        state.SkipWithError(("lnpay did not succeed: " + paid.dump()).c_str());
        break;
      }
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["lnpay_ms"] = median_of(std::move(lnpay_ms));
}
BENCHMARK(BM_LnPaymentsThroughB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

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
          invoice_text(to_c.call("add_lightning_request", {{"amount", "0.00001"}, {"memo", "bench"}}));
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

}  // namespace
