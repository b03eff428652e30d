// Painting a QR code at 220 px: the widget against bare QPainter rectangles
// for the same modules at the same places, in the same run.
#include <algorithm>
#include <cstdlib>
#include <optional>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <benchmark/benchmark.h>

#include "gui/qt/qrcodewidget.h"

namespace {

// Each benchmark draws the same URI's symbol into one reused RGB32 image and reports the symbol's
// module count, so the two results can be checked against each other. The bare side encodes once
// before its loop and times only the painting. Both start with application(), since Qt needs a
// QApplication before any widget exists.
constexpr int FRAME = 220;

QApplication& application() {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // Static because QApplication keeps references to argc and argv for its whole life.
  static int argc = 1;
  static char name[] = "bench_qt_qr";
  static char* argv[] = {name, nullptr};
  static QApplication app(argc, argv);
  return app;
}

// A payment request URI of the usual length.
const QString& request_uri() {
  static const QString uri = QStringLiteral(
      "litecoin:ltc1qg9stkxrszkdqsuj92lm4c7akvk36zvhqw7p6ck?amount=0.0125&message=Invoice%20for%20coffee"
      "&time=1700000000&exp=3600");
  return uri;
}

void BM_QRCodeWidgetPaint(benchmark::State& state) {
  application();
  vantorel::qt::QRCodeWidget widget(request_uri(), FRAME);
  QImage image(FRAME, FRAME, QImage::Format_RGB32);
  for (auto _ : state) {
    widget.render(&image);
    benchmark::DoNotOptimize(image.constBits());
  }
  state.counters["modules"] = widget.symbol()->size;
}
BENCHMARK(BM_QRCodeWidgetPaint);

void BM_BareQPainterRects(benchmark::State& state) {
  application();
  const auto symbol = vantorel::qt::encode_qr(request_uri());
  const int n = symbol->size;
  // Whole pixels per module, with at least 20 px left over for the margins: 45 modules give 200 /
  // 45 = 4, and left = (220 - 180) / 2 = 20.
  const int box = (FRAME - 20) / n;
  const int left = (FRAME - n * box) / 2;
  QImage image(FRAME, FRAME, QImage::Format_RGB32);
  for (auto _ : state) {
    QPainter qp(&image);
    qp.fillRect(QRect(0, 0, FRAME, FRAME), Qt::white);
    for (int r = 0; r < n; ++r)
      for (int c = 0; c < n; ++c)
        if (symbol->is_dark(r, c)) qp.fillRect(QRect(left + c * box, left + r * box, box, box), Qt::black);
    qp.end();
    benchmark::DoNotOptimize(image.constBits());
  }
  state.counters["modules"] = n;
}
BENCHMARK(BM_BareQPainterRects);

}  // namespace
