// Filtering and sorting a list of 20,000 rows: the list views' own proxy
// and filter against a plain QSortFilterProxyModel, in the same run.
#include <cstdlib>
#include <memory>

#include <QApplication>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>
#include <QTreeView>
#include <benchmark/benchmark.h>

#include "gui/qt/my_tree_view.h"

namespace {

// Runs the same sequence of filters and sorts through two proxies over equal models and reports
// rows per second for each. Each benchmark builds its own model and attaches a view before the
// loop, so the view's reaction to every change is part of the time.
constexpr int ROWS = 20000;
constexpr int SORT_ROLE = Qt::UserRole + 1;

QApplication& application() {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static int argc = 1;
  static char name[] = "bench_qt_sort_filter";
  static char* argv[] = {name, nullptr};
  static QApplication app(argc, argv);
  return app;
}

// Address, label and amount columns; the amount carries its value as sort
// data, the way the lists fill theirs.
std::unique_ptr<QStandardItemModel> make_model() {
  auto model = std::make_unique<QStandardItemModel>();
  for (int i = 0; i < ROWS; ++i) {
    // 7919 shares no factor with 20000, so each value from 0 to 19999 comes up exactly once, in
    // scattered order: 0, 7919, 15838, 3757. The largest product, about 158 million, fits in an
    // int.
    const int value = (i * 7919) % ROWS;
    auto* address = new QStandardItem(QStringLiteral("ltc1qxyz%1abc").arg(value * 31, 8, 16, QLatin1Char('0')));
    auto* label = new QStandardItem(QStringLiteral("Label %1").arg(value % 97));
    auto* amount = new QStandardItem(QString::number(value / 100.0, 'f', 2));
    // The number itself, because as text "10.00" would sort before "9.00".
    amount->setData(value, SORT_ROLE);
    model->appendRow({address, label, amount});
  }
  return model;
}

class BenchList : public vantorel::qt::MyTreeView {
 public:
  BenchList() : MyTreeView(nullptr, {}) { filter_columns = {0, 1}; }
};

// Ignoring case, "label 1" matches labels 1 and 10 to 19, "ab" is in the ending of every address,
// and "c0" can only come from an address's hex digits.
const char* const FILTERS[] = {"label 1", "ab", "", "c0"};

void BM_MyTreeViewSortFilter(benchmark::State& state) {
  application();
  auto model = make_model();
  vantorel::qt::MySortModel proxy(nullptr, SORT_ROLE);
  proxy.setSourceModel(model.get());
  BenchList view;
  view.setModel(&proxy);
  std::size_t n = 0;
  for (auto _ : state) {
    view.filter(QString::fromLatin1(FILTERS[n % 4]));
    // Filter, column and direction repeat together every 12 iterations. The plain benchmark must
    // use the same expressions, or the two figures stop being comparable.
    proxy.sort(n % 2 == 0 ? 2 : 0, n % 3 == 0 ? Qt::AscendingOrder : Qt::DescendingOrder);
    ++n;
    benchmark::DoNotOptimize(proxy.rowCount());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * ROWS);
}
BENCHMARK(BM_MyTreeViewSortFilter)->Unit(benchmark::kMillisecond);

void BM_PlainProxySortFilter(benchmark::State& state) {
  application();
  auto model = make_model();
  QSortFilterProxyModel proxy;
  proxy.setSourceModel(model.get());
  proxy.setSortRole(SORT_ROLE);
  // Column -1 makes the proxy search every column.
  proxy.setFilterKeyColumn(-1);
  proxy.setFilterCaseSensitivity(Qt::CaseInsensitive);
  QTreeView view;
  view.setUniformRowHeights(true);
  view.setModel(&proxy);
  std::size_t n = 0;
  for (auto _ : state) {
    proxy.setFilterFixedString(QString::fromLatin1(FILTERS[n % 4]));
    proxy.sort(n % 2 == 0 ? 2 : 0, n % 3 == 0 ? Qt::AscendingOrder : Qt::DescendingOrder);
    ++n;
    benchmark::DoNotOptimize(proxy.rowCount());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * ROWS);
}
BENCHMARK(BM_PlainProxySortFilter)->Unit(benchmark::kMillisecond);

}  // namespace
