// The monthly-volume chart of a history: incoming and outgoing coins per
// month, in two bar charts one above the other on one time axis.
#pragma once

#include <vector>

#include <QDate>

#include "core/decimal.h"
#include "core/exceptions.h"
#include "gui/interfaces/history.h"

class QWidget;

namespace vantorel::qt {

VANTOREL_DEFINE_FIXED_ERROR(NothingToPlotException, VantorelError, "Nothing to plot.")

// The totals of one month (its first day), in coins; both positive.
struct MonthlyVolume {
  QDate month;
  Decimal incoming;
  Decimal outgoing;
};

// Confirmed items with a time stamp, added up by the month of their local
// date, in order of month.
std::vector<MonthlyVolume> monthly_volume(const std::vector<interfaces::HistoryEntry>& history);

// The chart window (not shown yet; it deletes itself when closed).
// NothingToPlotException for an empty history and when no month has a bar.
QWidget* plot_history(const std::vector<interfaces::HistoryEntry>& history, QWidget* parent);

}  // namespace vantorel::qt
