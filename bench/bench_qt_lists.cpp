// The Addresses and Coins tabs of a wallet window over a large wallet
// (5,000 addresses, 20,000 transactions, 10,000 coins; the document of
// bench_wallet), opened through the daemon and the seam as the program
// does: AddressList.update and UTXOList.update against filling a bare
// QStandardItemModel with the same strings, in the same run; an update
// that finds the rows as they are shown brings their texts up to date in
// place, and the *Rebuild figures time the rebuild a change of colour
// makes.  Target: each
// list within 2x its bare fill ("bare_ms" beside the figure, "ratio").  A
// hidden address list does not rebuild: "rebuilds" counts what 100 updates
// of a hidden list did (target 0).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QStandardItemModel>
#include <QTabWidget>

#include "app/daemon.h"
#include "bench/large_wallet_document.h"
#include "bench/scratch_dir.h"
#include "core/simple_config.h"
#include "gui/interfaces/node.h"
#include "gui/qt/address_list.h"
#include "gui/qt/main_window.h"
#include "gui/qt/qt_gui.h"
#include "gui/qt/utxo_list.h"
#include "wallet/wallet_db.h"

using namespace vantorel;

namespace {

QApplication& application() {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static int argc = 1;
  static char name[] = "bench_qt_lists";
  static char* argv[] = {name, nullptr};
  static QApplication app(argc, argv);
  return app;
}

struct Fixture {
  bench::ScratchDir scratch;
  std::string path;
  std::unique_ptr<SimpleConfig> config;
  std::unique_ptr<Daemon> daemon;
  std::unique_ptr<qt::VantorelGui> gui;
  qt::VantorelWindow* window = nullptr;

  Fixture() {
    application();
    path = (scratch.path() / "wallet").string();
    std::int64_t balance = 0;
    std::size_t utxos = 0;
    {
      WalletDB db(bench::large_wallet::make_document(&balance, &utxos), false);
      std::ofstream(path, std::ios::binary) << db.dump();
    }
    config = std::make_unique<SimpleConfig>(
        json{{"vantorel_path", (scratch.path() / "data").string()}, {"offline", true}},
        SimpleConfig::ReadUserConfig{}, SimpleConfig::UserDirFunc{});
    config->set_key("check_updates", false, false);
    config->set_key("show_addresses_tab", true, false);
    config->set_key("show_utxo_tab", true, false);
    daemon = std::make_unique<Daemon>(*config, std::nullopt, /*listen_jsonrpc=*/false);
    gui = std::make_unique<qt::VantorelGui>(*config, interfaces::make_node(*daemon, nullptr));
    gui->set_quit_function([] {});
    window = gui->start_new_window(path, std::nullopt);
    if (window == nullptr) {
      std::fprintf(stderr, "the window did not open\n");
      std::abort();
    }
    show(window->address_list);
    QApplication::processEvents();
  }
  void show(QWidget* list) {
    QTabWidget* tabs = window->tabs();
    tabs->setCurrentIndex(tabs->indexOf(list->parentWidget()));
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Every cell text of a model, row by row.
std::vector<QString> texts_of(const QStandardItemModel& model) {
  std::vector<QString> out;
  for (int r = 0; r < model.rowCount(); ++r)
    for (int c = 0; c < model.columnCount(); ++c) out.push_back(model.item(r, c)->text());
  return out;
}

// Fills a bare model with the strings, `columns` per row, the way a list
// rebuilds (clear, then one row at a time).
double bare_fill_ms(const std::vector<QString>& texts, int columns, int rounds) {
  QStandardItemModel model;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    model.clear();
    for (std::size_t at = 0; at + static_cast<std::size_t>(columns) <= texts.size(); at += columns) {
      QList<QStandardItem*> row;
      row.reserve(columns);
      for (int c = 0; c < columns; ++c) row << new QStandardItem(texts[at + static_cast<std::size_t>(c)]);
      model.appendRow(row);
    }
    benchmark::DoNotOptimize(model.rowCount());
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / rounds;
}

// `change` (when given) runs before each timed update, untimed: a change
// of colour, which makes the update a rebuild.
template <typename List>
void run_list(benchmark::State& state, List* list, int columns, const std::function<void(int)>& change = {}) {
  Fixture& f = fixture();
  f.show(list);
  list->update();
  const std::vector<QString> texts = texts_of(*list->std_model());
  double ms = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    if (change) {
      state.PauseTiming();
      change(static_cast<int>(n));
      state.ResumeTiming();
    }
    const auto t0 = std::chrono::steady_clock::now();
    list->update();
    ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    ++n;
  }
  const double bare = bare_fill_ms(texts, columns, 5);
  state.counters["rows"] = static_cast<double>(list->std_model()->rowCount());
  state.counters["bare_ms"] = bare;
  state.counters["ratio"] = n > 0 && bare > 0 ? ms / static_cast<double>(n) / bare : 0;
  state.counters["target_ratio"] = 2.0;
}

void BM_AddressListUpdate(benchmark::State& state) {
  run_list(state, fixture().window->address_list, 6);
}
BENCHMARK(BM_AddressListUpdate)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_UTXOListUpdate(benchmark::State& state) {
  run_list(state, fixture().window->utxo_list, 5);
}
BENCHMARK(BM_UTXOListUpdate)->Unit(benchmark::kMillisecond)->Iterations(5);

// The same after a change of colour (an address or a coin frozen, then
// thawed), which rebuilds every row rather than updating them in place.
void BM_AddressListRebuild(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string address = f.window->address_list->std_model()->item(0, qt::AddressList::ADDRESS)->text().toStdString();
  run_list(state, f.window->address_list, 6, [&](int i) {
    interfaces::set_frozen_state_of_addresses(f.window->wallet(), {address}, i % 2 == 0);
  });
  interfaces::set_frozen_state_of_addresses(f.window->wallet(), {address}, false);
}
BENCHMARK(BM_AddressListRebuild)->Unit(benchmark::kMillisecond)->Iterations(6);

void BM_UTXOListRebuild(benchmark::State& state) {
  Fixture& f = fixture();
  f.show(f.window->utxo_list);
  f.window->utxo_list->update();
  const std::string outpoint =
      f.window->utxo_list->std_model()->item(0, qt::UTXOList::ADDRESS)->data(Qt::UserRole).toString().toStdString();
  run_list(state, f.window->utxo_list, 5, [&](int i) {
    interfaces::set_frozen_state_of_coins(f.window->wallet(), {outpoint}, i % 2 == 0);
  });
  interfaces::set_frozen_state_of_coins(f.window->wallet(), {outpoint}, false);
}
BENCHMARK(BM_UTXOListRebuild)->Unit(benchmark::kMillisecond)->Iterations(6);

// The bare fills alone, as figures of their own in the same run.
void BM_BareModelFillAddresses(benchmark::State& state) {
  Fixture& f = fixture();
  f.show(f.window->address_list);
  f.window->address_list->update();
  const std::vector<QString> texts = texts_of(*f.window->address_list->std_model());
  for (auto _ : state) benchmark::DoNotOptimize(bare_fill_ms(texts, 6, 1));
}
BENCHMARK(BM_BareModelFillAddresses)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_BareModelFillCoins(benchmark::State& state) {
  Fixture& f = fixture();
  f.window->utxo_list->update();
  const std::vector<QString> texts = texts_of(*f.window->utxo_list->std_model());
  for (auto _ : state) benchmark::DoNotOptimize(bare_fill_ms(texts, 5, 1));
}
BENCHMARK(BM_BareModelFillCoins)->Unit(benchmark::kMillisecond)->Iterations(5);

// A hidden address list records the update and rebuilds nothing.
void BM_HiddenAddressListUpdate(benchmark::State& state) {
  Fixture& f = fixture();
  f.show(f.window->utxo_list);
  qt::AddressList* list = f.window->address_list;
  const std::size_t before = list->rebuilds();
  for (auto _ : state)
    for (int i = 0; i < 100; ++i) list->update();
  state.counters["rebuilds"] = static_cast<double>(list->rebuilds() - before);
  state.counters["pending"] = list->update_pending() ? 1 : 0;
  f.show(list);
}
BENCHMARK(BM_HiddenAddressListUpdate)->Unit(benchmark::kMicrosecond)->Iterations(10);

}  // namespace
