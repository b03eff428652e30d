// Typing a seed into the seed entry: one keystroke's cost, from the key
// press through the completer's proposals and the entry's re-check (seed
// type, BIP39 checksum, known words) to the Next button's state.
#include <cstdlib>
#include <string>

#include <QApplication>
#include <QKeyEvent>
#include <QPushButton>
#include <QWidget>
#include <benchmark/benchmark.h>

#include "gui/interfaces/seeds.h"
#include "gui/qt/completion_text_edit.h"
#include "gui/qt/seed_dialog.h"

namespace {

using namespace vantorel;

QApplication& application() {
  static int argc = 1;
  static char name[] = "bench_qt_seed";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return new QApplication(argc, argv);
  }();
  return *app;
}

const std::string kSeed =
    "wild father tree among universe such mobile favorite target dynamic credit identify ";

void press(QWidget* w, QChar c) {
  const int key = c == QLatin1Char(' ') ? Qt::Key_Space : Qt::Key_A + (c.toLatin1() - 'a');
  QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier, QString(c));
  QApplication::sendEvent(w, &down);
  QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier, QString(c));
  QApplication::sendEvent(w, &up);
}

// One iteration is one keystroke; the seed is typed over and over.
void BM_SeedEntryKeystroke(benchmark::State& state) {
  application();
  QWidget page;
  QPushButton next;
  auto* layout = new qt::SeedLayout(std::nullopt, QStringLiteral("Enter your seed"), true, false,
                                    std::vector<std::string>{"ext", "bip39"}, &interfaces::is_seed_phrase,
                                    std::nullopt, &page, &next);
  page.setLayout(layout);
  page.show();
  qt::CompletionTextEdit* edit = layout->completion_edit();
  edit->setFocus();
  QApplication::processEvents();
  std::size_t i = 0;
  for (auto _ : state) {
    if (i == kSeed.size()) {
      i = 0;
      edit->setPlainText(QString());
    }
    press(edit, QLatin1Char(kSeed[i++]));
    QApplication::processEvents();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("limit 5 ms a keystroke");
}
BENCHMARK(BM_SeedEntryKeystroke)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// The same re-check without the completer: what the typed text costs alone.
void BM_SeedRecheck(benchmark::State& state) {
  application();
  QWidget page;
  QPushButton next;
  auto* layout = new qt::SeedLayout(std::nullopt, QString(), false, false, std::nullopt, &interfaces::is_seed_phrase,
                                    std::nullopt, &page, &next);
  page.setLayout(layout);
  const QString full = QString::fromStdString(kSeed);
  for (auto _ : state) {
    layout->seed_edit()->setPlainText(full);
    benchmark::DoNotOptimize(next.isEnabled());
  }
}
BENCHMARK(BM_SeedRecheck)->Unit(benchmark::kMicrosecond);

}  // namespace
