// The confirm dialog's rebuild after a fee slider move, on a wallet of
// 10,000 coins, against the wallet's own make_unsigned_transaction over the
// same coins and output in the same run (the rebuild should stay within
// 1.1x of the builder: the dialog adds only its rows).
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <QApplication>
#include <benchmark/benchmark.h>

#include "core/psbt.h"
#include "core/simple_config.h"
#include "gui/interfaces/seam_detail.h"
#include "gui/interfaces/tx_build.h"
#include "gui/qt/confirm_tx_dialog.h"
#include "gui/qt/fee_slider.h"
#include "gui/qt/main_window.h"
#include "gui/qt/qt_gui.h"
#include "tests/qt/qt_fakes.h"
#include "tests/support/wallet_test_util.h"

namespace {

using namespace vantorel;

constexpr int COINS = 10'000;

QApplication& application() {
  static int argc = 1;
  static char name[] = "bench_qt_confirm_tx";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return new QApplication(argc, argv);
  }();
  return *app;
}

// A window over a wallet in memory holding COINS coins of one funding
// transaction, and a payment of half of them to another wallet.
struct CoinsBench {
  CoinsBench() {
    application();
    std::random_device rd;
    dir = std::filesystem::temp_directory_path() / ("vantorel_qt_bench_" + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    config = std::make_unique<SimpleConfig>(json{{"vantorel_path", dir.string()}});
    config->set_key("check_updates", false, false);
    wallet = test_support::make_standard_wallet(Bytes(32, 7), "p2wpkh", *config);
    const std::string payee =
        test_support::make_standard_wallet(Bytes(32, 9), "p2wpkh", *config)->get_receiving_addresses().at(0);
    const auto addresses = wallet->get_receiving_addresses();
    std::vector<std::pair<std::string, std::int64_t>> outs;
    for (int i = 0; i < COINS; ++i)
      outs.emplace_back(addresses[static_cast<std::size_t>(i) % addresses.size()], 100'000 + i);
    test_support::deliver_tx(*wallet, test_support::make_test_tx({std::string(64, '1') + ":0"}, outs), 0);

    auto n = std::make_unique<qt::test::FakeNode>(*config);
    node = n.get();
    const std::string key = (dir / "w").string();
    node->real_wallets[key] = [w = wallet] {
      return interfaces::detail::make_wallet(w, std::make_shared<interfaces::detail::ThreadRules>());
    };
    gui = std::make_unique<qt::VantorelGui>(*config, std::move(n));
    gui->set_quit_function([] {});
    window = gui->start_new_window(key, std::nullopt);
    coins = interfaces::get_spendable_coins(window->wallet());
    outputs = {PartialTxOutput::from_address_and_value(payee, std::int64_t{COINS} * 50'000)};
  }
  ~CoinsBench() {
    gui.reset();
    QApplication::processEvents();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  std::filesystem::path dir;
  std::unique_ptr<SimpleConfig> config;
  std::shared_ptr<Abstract_Wallet> wallet;
  qt::test::FakeNode* node = nullptr;
  std::unique_ptr<qt::VantorelGui> gui;
  qt::VantorelWindow* window = nullptr;
  interfaces::TxBuildCoins coins;
  interfaces::TxBuildOutputs outputs;
};

CoinsBench& bench() {
  static CoinsBench* b = new CoinsBench();
  return *b;
}

// The wallet's builder alone, with the configured fee policy.
void BM_MakeUnsignedTransaction10000Coins(benchmark::State& state) {
  CoinsBench& b = bench();
  if (b.coins.size() != static_cast<std::size_t>(COINS)) state.SkipWithError("coins missing");
  for (auto _ : state) {
    TxOutputs outputs;
    for (const auto& o : b.outputs) outputs.push_back(std::make_shared<PartialTxOutput>(*o));
    PartialTransaction tx = b.wallet->make_unsigned_transaction(b.coins, outputs);
    benchmark::DoNotOptimize(tx);
  }
}
BENCHMARK(BM_MakeUnsignedTransaction10000Coins)->Unit(benchmark::kMillisecond);

// A slider move and the tick that rebuilds: the transaction, the amount
// and fee rows, the relay-fee and warning checks.
void BM_ConfirmRebuildAfterSliderMove10000Coins(benchmark::State& state) {
  CoinsBench& b = bench();
  qt::ConfirmTxDialog dialog(*b.window, interfaces::tx_build_maker(b.window->wallet(), b.coins, b.outputs),
                             b.outputs[0]->value.sats(), false);
  int pos = 0;
  for (auto _ : state) {
    pos = (pos + 1) % 10;
    dialog.fee_slider_callback(false, pos, SimpleConfig::static_fee(pos));
    dialog.timer_actions();
    if (!dialog.tx) state.SkipWithError("no transaction");
  }
}
BENCHMARK(BM_ConfirmRebuildAfterSliderMove10000Coins)->Unit(benchmark::kMillisecond);

}  // namespace
