/*
 * Adds a wallet history up into coins per month and draws the sums as two bar charts in one
 * window. The entries go through monthly_volume, which sorts them into months; plot_history then
 * fills the gaps between months with zeros and hands two equally long lists to bar_chart. Both
 * charts get the same month labels, so a month stands at the same place in each.
 */
#include "gui/qt/history_plot.h"

#include <map>

#include <QBarCategoryAxis>
#include <QBarSeries>
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QColor>
#include <QDateTime>
#include <QValueAxis>
#include <QVBoxLayout>
#include <QWidget>

#include "core/bitcoin.h"
#include "gui/qt/util.h"

namespace vantorel::qt {

std::vector<MonthlyVolume> monthly_volume(const std::vector<interfaces::HistoryEntry>& history) {
  std::map<QDate, MonthlyVolume> months;
  for (const interfaces::HistoryEntry& item : history) {
    if (item.confirmations.value_or(0) == 0 || !item.timestamp) continue;
    const QDate date = QDateTime::fromSecsSinceEpoch(*item.timestamp).date();
    const QDate month(date.year(), date.month(), 1);
    // The record is made at a month's first entry. An entry of value 0 adds to neither sum, yet
    // leaves its month in the result.
    MonthlyVolume& m = months[month];
    m.month = month;
    const Decimal coins = Decimal::divide(Decimal(item.value), Decimal(COIN));
    if (item.value > 0) {
      m.incoming += coins;
    } else if (item.value < 0) {
      m.outgoing += -coins;
    }
  }
  std::vector<MonthlyVolume> out;
  out.reserve(months.size());
  for (auto& [month, volume] : months) out.push_back(volume);
  return out;
}

namespace {

QChart* bar_chart(const QString& name, const std::vector<double>& values, const QStringList& months,
                  const std::optional<QColor>& colour) {
  auto* set = new QBarSet(name);
  for (double v : values) *set << v;
  if (colour) set->setColor(*colour);
  auto* series = new QBarSeries;
  series->append(set);
  // About 20 days of each month's width.
  series->setBarWidth(20.0 / 30.0);
  auto* chart = new QChart;
  chart->addSeries(series);
  auto* x_axis = new QBarCategoryAxis;
  x_axis->append(months);
  x_axis->setLabelsAngle(-25);
  // attachAxis works once the series and the axis both belong to the chart, so addSeries and
  // addAxis come first.
  chart->addAxis(x_axis, Qt::AlignBottom);
  series->attachAxis(x_axis);
  auto* y_axis = new QValueAxis;
  chart->addAxis(y_axis, Qt::AlignLeft);
  series->attachAxis(y_axis);
  chart->legend()->setAlignment(Qt::AlignTop);
  return chart;
}

}  // namespace

QWidget* plot_history(const std::vector<interfaces::HistoryEntry>& history, QWidget* parent) {
  if (history.empty()) throw NothingToPlotException();
  const std::vector<MonthlyVolume> volume = monthly_volume(history);
  bool any_bar = false;
  // With no month at all the flag stays false as well, so past the throw front() and back() have
  // an element to return.
  for (const MonthlyVolume& m : volume) any_bar = any_bar || !m.incoming.is_zero() || !m.outgoing.is_zero();
  if (!any_bar) throw NothingToPlotException();
  // One category per month from the first to the last, so that the
  // shared axis runs through time without gaps.
  QStringList months;
  std::vector<double> incoming, outgoing;
  std::size_t next = 0;
  // Both dates are first days of a month, so equality finds the match. With volume in January and
  // March the loop runs three times: January takes entry 0, February gets zeros, March takes entry
  // 1.
  for (QDate m = volume.front().month; m <= volume.back().month; m = m.addMonths(1)) {
    months << m.toString(QStringLiteral("yyyy-MM"));
    if (next < volume.size() && volume[next].month == m) {
      incoming.push_back(volume[next].incoming.to_double());
      outgoing.push_back(volume[next].outgoing.to_double());
      ++next;
    } else {
      incoming.push_back(0);
      outgoing.push_back(0);
    }
  }
  QChart* upper = bar_chart(qtr("incoming"), incoming, months, std::nullopt);
  upper->setTitle(qtr("Monthly Volume"));
  QChart* lower = bar_chart(qtr("outgoing"), outgoing, months, QColor(Qt::red));
  lower->axes(Qt::Horizontal).front()->setTitleText(qtr("Month"));
  lower->axes(Qt::Vertical).front()->setTitleText(QStringLiteral("LTC"));

  auto* window = new QWidget(parent, Qt::Window);
  window->setObjectName("history_plot");
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->setWindowTitle(qtr("Monthly Volume"));
  window->resize(800, 600);
  auto* vbox = new QVBoxLayout(window);
  for (QChart* chart : {upper, lower}) {
    // The view takes over the chart and the window owns the view, so closing the window frees
    // both.
    auto* view = new QChartView(chart, window);
    view->setRenderHint(QPainter::Antialiasing);
    vbox->addWidget(view, 1);
  }
  // A fifth of the window below the charts.
  vbox->setContentsMargins(9, 9, 9, 600 / 5);
  return window;
}

}  // namespace vantorel::qt
