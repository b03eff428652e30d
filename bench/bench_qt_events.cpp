// Bus events into a wallet window: a burst of 10,000 updates in one second
// (two ticks of the shared timer) must give at most one refresh per tick,
// and an event's way from the loop-thread callback to the GUI thread's
// dispatcher is compared with a bare queued call from that thread.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <thread>

#include <QApplication>
#include <benchmark/benchmark.h>

#include "core/simple_config.h"
#include "gui/qt/main_window.h"
#include "gui/qt/qt_gui.h"
#include "tests/qt/qt_fakes.h"

namespace {

using namespace vantorel;
using vantorel::qt::VantorelWindow;
using vantorel::qt::test::FakeNode;

// Builds the process's one QApplication on first call and never deletes it, so it outlives each
// WindowBench. argc and argv are static because Qt keeps references to them for the application's
// lifetime.
QApplication& application() {
  static int argc = 1;
  static char name[] = "bench_qt_events";
  static char* argv[] = {name, nullptr};
  // The platform variable must be set before the constructor reads it; the final 1 overwrites a
  // value from the environment, so no display is needed.
  static QApplication* app = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return new QApplication(argc, argv);
  }();
  return *app;
}

struct WindowBench {
  WindowBench() {
    application();
    std::random_device rd;
    dir = std::filesystem::temp_directory_path() / ("vantorel_qt_bench_" + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    config = std::make_unique<SimpleConfig>(json{{"vantorel_path", dir.string()}});
    config->set_key("check_updates", false, false);
    auto n = std::make_unique<FakeNode>(*config);
    // Keep the raw pointer before the move: ownership goes to gui, so node is valid only until gui
    // is reset.
    node = n.get();
    gui = std::make_unique<vantorel::qt::VantorelGui>(*config, std::move(n));
    gui->set_quit_function([] {});
    key = node->add_wallet((dir / "w").string())->key;
    window = gui->start_new_window(key, std::nullopt);
    window->timer_actions();  // the refresh of loading
    // Connected after the loading tick, so refreshes starts at zero for the measured events.
    QObject::connect(window, &VantorelWindow::channels_update_rows_signal, [this] { ++refreshes; });
  }
  ~WindowBench() {
    // The gui goes first, while config and the directory still exist; events left by its teardown
    // are then processed before the directory is removed.
    gui.reset();
    QApplication::processEvents();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir;
  std::unique_ptr<SimpleConfig> config;
  FakeNode* node = nullptr;
  std::unique_ptr<vantorel::qt::VantorelGui> gui;
  std::string key;
  VantorelWindow* window = nullptr;
  int refreshes = 0;
};

void BM_TenThousandBusEventsTwoTicks(benchmark::State& state) {
  WindowBench b;
  std::int64_t max_per_tick = 0;
  for (auto _ : state) {
    for (int tick = 0; tick < 2; ++tick) {
      // Fires from a second thread, as the loop thread would. Joining before processEvents means
      // all 5,000 calls have been made before the tick; two ticks give the 10,000 items reported
      // per iteration.
      std::thread loop([&] {
        for (int i = 0; i < 5000; ++i) b.node->fire(interfaces::Event{"wallet_updated", b.key, {}});
      });
      loop.join();
      QApplication::processEvents();
      // Read after the queue is processed, so the difference counts only what timer_actions itself
      // emits. The maximum is kept over all iterations, so one bad tick fails the run.
      const int before = b.refreshes;
      b.window->timer_actions();
      max_per_tick = std::max<std::int64_t>(max_per_tick, b.refreshes - before);
    }
  }
  state.counters["max_refreshes_per_tick"] = static_cast<double>(max_per_tick);
  state.SetItemsProcessed(state.iterations() * 10000);
  if (max_per_tick > 1) state.SkipWithError("more than one refresh in a tick");
}
BENCHMARK(BM_TenThousandBusEventsTwoTicks)->Unit(benchmark::kMillisecond);

// Seconds from the loop thread's call to the GUI thread running `arrived`.
template <typename Send>
double one_trip(Send send, std::atomic<bool>& arrived) {
  // Reset before the thread starts, or the previous trip's flag would end the wait at once.
  arrived.store(false);
  std::atomic<std::int64_t> sent_at{0};
  std::thread loop([&] {
    // Stamped inside the thread, just before sending, so thread start-up is not counted.
    sent_at.store(std::chrono::steady_clock::now().time_since_epoch().count());
    send();
  });
  while (!arrived.load()) QApplication::processEvents(QEventLoop::AllEvents);
  // Taken before the join, which leaves thread exit out of the figure.
  const auto done = std::chrono::steady_clock::now().time_since_epoch().count();
  loop.join();
  // Converts clock ticks to the seconds SetIterationTime expects: with nanosecond ticks, a
  // difference of 25,000 gives 0.000025, shown as 25 microseconds.
  return std::chrono::duration<double>(std::chrono::steady_clock::duration(done - sent_at.load())).count();
}

void BM_LatencyBusToDispatcher(benchmark::State& state) {
  WindowBench b;
  std::atomic<bool> arrived{false};
  QObject::connect(b.window, &VantorelWindow::channels_update_rows_signal, [&] { arrived.store(true); });
  for (auto _ : state) {
    state.SetIterationTime(
        one_trip([&] { b.node->fire(interfaces::Event{"channels_updated", b.key, {}}); }, arrived));
  }
}
BENCHMARK(BM_LatencyBusToDispatcher)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_LatencyBareQueuedCall(benchmark::State& state) {
  // The window is opened here too, though unused by the call, so both latency figures are taken
  // with the same setup; it also creates the application before receiver.
  WindowBench b;
  std::atomic<bool> arrived{false};
  QObject receiver;
  for (auto _ : state) {
    // receiver belongs to the GUI thread, so the queued lambda runs inside one_trip's
    // processEvents, not on the sending thread.
    state.SetIterationTime(one_trip(
        [&] { QMetaObject::invokeMethod(&receiver, [&] { arrived.store(true); }, Qt::QueuedConnection); },
        arrived));
  }
}
BENCHMARK(BM_LatencyBareQueuedCall)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
