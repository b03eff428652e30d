// The transaction view of a 500-input PSBT paying an offline wallet (the
// dialog built, filled and updated), against what the wallet itself does
// for the same transaction in the same run: completing a copy with its
// information, its details and the PSBT's serialisation.  The dialog
// should stay within 1.5x of the wallet's work.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <benchmark/benchmark.h>

#include "app/daemon.h"
#include "core/psbt.h"
#include "core/simple_config.h"
#include "gui/interfaces/node.h"
#include "gui/qt/main_window.h"
#include "gui/qt/qt_gui.h"
#include "gui/qt/transaction_dialog.h"
#include "tests/support/loop_scope.h"
#include "tests/support/wallet_test_util.h"
#include "wallet/wallet.h"

namespace {

using namespace vantorel;

// Compares building a transaction dialog with the wallet calls for the same PSBT. Both benchmarks
// share one TxBench, made on first use, which starts a daemon and GUI, opens a wallet window and
// assembles a PSBT spending made-up outputs to the wallet's own addresses.
constexpr int INPUTS = 500;

QApplication& application() {
  static int argc = 1;
  static char name[] = "bench_qt_txdialog";
  static char* argv[] = {name, nullptr};
  // The platform must be set before QApplication is constructed, which reads it. The application
  // is never deleted, so no Qt teardown runs at exit.
  static QApplication* app = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return new QApplication(argc, argv);
  }();
  return *app;
}

struct TxBench {
  TxBench() {
    application();
    env.config().set_key("check_updates", false, false);
    env.config().set_key("dont_show_testnet_warning", true, false);
    path = (env.dir().path() / "bench_wallet").string();
    // Only creates the wallet file; this instance is stopped before the window opens the same
    // path.
    create_new_wallet(path, env.config(), std::nullopt, std::nullopt, false).wallet->stop();
    daemon = std::make_unique<Daemon>(env.config(), std::nullopt, /*listen_jsonrpc=*/false);
    gui = std::make_unique<qt::VantorelGui>(env.config(), interfaces::make_node(*daemon, nullptr));
    gui->set_quit_function([] {});
    window = gui->start_new_window(path, std::nullopt);
    // Asked for after the window has opened the path, so the benchmarks use the daemon's wallet
    // for it.
    wallet = daemon->get_wallet(path);
    const std::vector<std::string> addresses = wallet->get_receiving_addresses();
    std::vector<std::shared_ptr<PartialTxInput>> inputs;
    for (int i = 0; i < INPUTS; ++i) {
      // Pads the input's number to 64 digits, so all outpoints differ: i = 0 ends in 1 after 63
      // zeros, i = 499 ends in 500 after 61.
      std::string txid(64, '0');
      const std::string n = std::to_string(i + 1);
      txid.replace(64 - n.size(), n.size(), n);
      auto txin = std::make_shared<PartialTxInput>(TxOutpoint::from_str(txid + ":0"));
      // Gives each input its amount and script without a funding transaction. Addresses are reused
      // in turn when there are fewer than 500.
      txin->set_witness_utxo(
          TxOutput::from_address_and_value(addresses[static_cast<std::size_t>(i) % addresses.size()], 10000));
      inputs.push_back(txin);
    }
    psbt.add_inputs(inputs);
    // Pays 5,000,000 - 5000 = 4,995,000 back to the first address, leaving a fee of 5000.
    psbt.add_outputs({PartialTxOutput::from_address_and_value(addresses.front(), 10000LL * INPUTS - 5000)});
  }
  ~TxBench() {
    if (window) window->close();
    QApplication::processEvents();
    gui.reset();
    QApplication::processEvents();
    daemon->on_stop();
  }

  test_support::LoopScope loop;
  test_support::WalletTestConfig env;
  std::string path;
  std::unique_ptr<Daemon> daemon;
  std::unique_ptr<qt::VantorelGui> gui;
  qt::VantorelWindow* window = nullptr;
  std::shared_ptr<Abstract_Wallet> wallet;
  PartialTransaction psbt;
};

TxBench& bench() {
  static TxBench* b = new TxBench();
  return *b;
}

void BM_TxDialog500Inputs(benchmark::State& state) {
  TxBench& b = bench();
  for (auto _ : state) {
    auto* dialog = new qt::TxDialog(b.psbt, *b.window);
    benchmark::DoNotOptimize(dialog->inputs_textedit());
    // Deletion happens with the clock stopped, so only construction counts.
    state.PauseTiming();
    delete dialog;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TxDialog500Inputs)->Unit(benchmark::kMillisecond);

void BM_WalletDetailsAndSerialisation500Inputs(benchmark::State& state) {
  TxBench& b = bench();
  for (auto _ : state) {
    // A fresh copy each time, so that information added from the wallet does not carry over into
    // the next iteration or the shared PSBT. The copying is timed too.
    PartialTransaction copy(b.psbt);
    // Comes first so that the details and the serialised bytes both include what the wallet added.
    copy.add_info_from_wallet(*b.wallet);
    const TxWalletDetails details = b.wallet->get_tx_info(copy);
    const Bytes raw = copy.serialize_psbt();
    benchmark::DoNotOptimize(details);
    benchmark::DoNotOptimize(raw);
  }
}
BENCHMARK(BM_WalletDetailsAndSerialisation500Inputs)->Unit(benchmark::kMillisecond);

}  // namespace

