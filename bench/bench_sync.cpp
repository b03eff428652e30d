// Synchronising a wallet with a wallet server, and the Merkle check under it.
//
//  - BM_SyncFreshWallet/<reply delay in microseconds>: a watching wallet
//    restored from the fixture's master public key joins a network whose
//    main server is the in-memory fixture (bench/fixtures/sync_server.h:
//    2,000 used addresses, 20,000 transactions paying them over 100 blocks
//    of a regtest chain), and runs until it is up to date and every
//    transaction is proved.  Counters: wall_s, client_cpu_s (the process's
//    CPU time minus the fixture thread's), server_cpu_s, requests, and
//    max_in_flight, the most requests the fixture had read and not yet
//    answered at once.  Without a delay the fixture answers each request
//    before it reads the next, so max_in_flight stays at 1 there by
//    construction.  With a reply delay it answers as if a round trip away:
//    a client that fetches one request at a time then shows max_in_flight
//    near 1 and a wall time near requests * delay.
//  - BM_VerifyTxIsInBlock: verify_tx_is_in_block for one branch of a
//    4,000-transaction block, per proof.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/fixtures/sync_server.h"
#include "bench/scratch_dir.h"
#include "core/asyncio.h"
#include "core/callback_mgr.h"
#include "core/constants.h"
#include "core/crypto.h"
#include "core/logging.h"
#include "core/simple_config.h"
#include "network/blockchain.h"
#include "network/interface.h"
#include "network/network.h"
#include "network/verifier.h"
#include "wallet/wallet.h"
#include "wallet/wallet_db.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vantorel::bench::SyncFixtureServer;
using json = nlohmann::ordered_json;

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

template <typename Pred>
bool wait_for_condition(Pred pred, std::chrono::milliseconds limit, std::chrono::milliseconds step) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(step);
  }
  return pred();
}

// The event loop, the fixture server and a network connected to it, made
// once for the run.
struct SyncWorld {
  SyncWorld() {
    vantorel::set_regtest();
    loop = vantorel::create_and_start_event_loop().loop;
    vantorel::callback_mgr().set_loop(loop);
    server = std::make_unique<SyncFixtureServer>(SyncFixtureServer::Options{});
    server->start();
    const std::string data = dir.path().string();
    json options = json::object();
    options["server"] = server->server_string();
    options["oneserver"] = true;
    options["auto_connect"] = false;
    config = std::make_unique<vantorel::SimpleConfig>(options, vantorel::SimpleConfig::ReadUserConfig{},
                                                      [data] { return std::optional<std::string>(data); });
    network = std::make_shared<vantorel::Network>(*config);
    network->start();
    if (!wait_for_condition([&] { return network->is_connected(); }, 10s, 10ms)) connect_by_hand();
    if (!wait_for_condition([&] { return network->get_local_height() == server->tip_height(); }, 60s, 10ms))
      throw std::runtime_error(fmt::format("the network did not reach the fixture's tip {} (at {})",
                                           server->tip_height(), network->get_local_height()));
  }

  // Without a manager that connects by itself: the main connection brought
  // up directly.
  void connect_by_hand() {
    auto iface = vantorel::Interface::create(*network, vantorel::ServerAddr::from_str(server->server_string()));
    vantorel::run_sync(*loop, iface->wait_ready(), 30s);
    vantorel::run_sync(*loop, [](vantorel::Network* n, std::shared_ptr<vantorel::Interface> i) -> boost::asio::awaitable<void> {
      n->add_interface(i);
      n->set_main_interface(i);
      co_return;
    }(network.get(), iface));
    if (!network->is_connected()) throw std::runtime_error("no connection to the fixture server");
  }

  ~SyncWorld() {
    network->stop();
    network.reset();
    server->stop();
    vantorel::set_event_loop(nullptr);
    loop->stop();
    loop->join();
  }

  vantorel::bench::ScratchDir dir;
  std::shared_ptr<vantorel::EventLoop> loop;
  std::unique_ptr<SyncFixtureServer> server;
  std::unique_ptr<vantorel::SimpleConfig> config;
  std::shared_ptr<vantorel::Network> network;
};

std::unique_ptr<SyncWorld>& world_slot() {
  static std::unique_ptr<SyncWorld> world;
  return world;
}

SyncWorld& world() {
  auto& slot = world_slot();
  if (!slot) slot = std::make_unique<SyncWorld>();
  return *slot;
}

void BM_SyncFreshWallet(benchmark::State& state) {
  SyncWorld* w = nullptr;
  try {
    w = &world();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  SyncFixtureServer& server = *w->server;
  server.set_reply_delay(std::chrono::microseconds(state.range(0)));
  const std::size_t expected = server.transaction_count();
  // Every run restores a new wallet file: the number goes on across the
  // benchmark's repetitions, which share the world.
  static int wallets_made = 0;
  int run = 0;
  double wall = 0, client_cpu = 0, server_cpu = 0, requests = 0, in_flight = 0;
  for (auto _ : state) {
    const std::string path = (w->dir.path() / fmt::format("wallet_{}_{}", state.range(0), wallets_made++)).string();
    ++run;
    server.reset_counters();
    const auto server_cpu_0 = server.server_cpu_time();
    const double cpu_0 = process_cpu_seconds();
    const auto start = Clock::now();

    auto wallet = vantorel::restore_wallet_from_text(server.master_public_key(), path, *w->config, std::nullopt,
                                                     std::nullopt, /*encrypt_file=*/false)
                      .wallet;
    wallet->start_network(w->network);
    const bool done = wait_for_condition(
        [&] {
          return wallet->is_up_to_date() && wallet->get_unverified_txs().empty() &&
                 wallet->db()->list_verified_tx().size() == expected;
        },
        900s, 20ms);
    const auto end = Clock::now();
    const double cpu_1 = process_cpu_seconds();
    const auto server_cpu_1 = server.server_cpu_time();
    const std::size_t verified = wallet->db()->list_verified_tx().size();
    const std::size_t known = wallet->db()->list_transactions().size();
    wallet->stop();
    const bool up_to_date = wallet->is_up_to_date();
    wallet.reset();
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (!done) {
      state.SkipWithError(fmt::format("not synchronised: {} of {} transactions known, {} verified, up to date: {}",
                                      known, expected, verified, up_to_date)
                              .c_str());
      break;
    }
    const double server_seconds = std::chrono::duration<double>(server_cpu_1 - server_cpu_0).count();
    wall += std::chrono::duration<double>(end - start).count();
    server_cpu += server_seconds;
    client_cpu += (cpu_1 - cpu_0) - server_seconds;
    requests += static_cast<double>(server.requests());
    in_flight = std::max(in_flight, static_cast<double>(server.max_in_flight()));
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  if (run == 0) return;
  state.counters["wall_s"] = wall / run;
  state.counters["client_cpu_s"] = client_cpu / run;
  state.counters["server_cpu_s"] = server_cpu / run;
  state.counters["requests"] = requests / run;
  state.counters["max_in_flight"] = in_flight;
  state.counters["txs"] = static_cast<double>(expected);
}
BENCHMARK(BM_SyncFreshWallet)->Arg(0)->Arg(1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_VerifyTxIsInBlock(benchmark::State& state) {
  constexpr std::size_t kTransactions = 4000;
  std::vector<std::string> txids;
  for (std::size_t i = 0; i < kTransactions; ++i)
    txids.push_back(vantorel::bh2u(vantorel::sha256(fmt::format("benchmark transaction {}", i))));
  const std::size_t pos = 2777;
  const std::vector<std::string> branch = vantorel::bench::merkle_branch_of(txids, pos);
  vantorel::BlockHeader header;
  header.version = 0x20000000;
  header.prev_block_hash = std::string(64, '0');
  header.merkle_root = vantorel::bench::merkle_root_of(txids);
  header.timestamp = 1296688602;
  header.bits = 0x207fffff;
  header.block_height = 100;
  // A wrong proof would throw and end the run here.
  vantorel::verify_tx_is_in_block(txids[pos], branch, static_cast<std::int64_t>(pos), header, 100);
  for (auto _ : state) {
    vantorel::verify_tx_is_in_block(txids[pos], branch, static_cast<std::int64_t>(pos), header, 100);
  }
  state.counters["branch_length"] = static_cast<double>(branch.size());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyTxIsInBlock);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The network stops while the event loop still runs.
  world_slot().reset();
  return 0;
}
