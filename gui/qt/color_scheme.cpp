/*
 * Picks one of two colours for each named item, depending on its use as text or background and on
 * the global dark_scheme flag. The flag is read at each call, so a style sheet made earlier keeps
 * its old colours until it is made again.
 */
#include "gui/qt/color_scheme.h"

#include <QPalette>
#include <QWidget>

namespace vantorel::qt {

bool ColorScheme::dark_scheme = false;

const ColorSchemeItem ColorScheme::GREEN("#117c11", "#8af296");
const ColorSchemeItem ColorScheme::YELLOW("#897b2a", "#ffff00");
const ColorSchemeItem ColorScheme::RED("#7c1111", "#f18c8c");
const ColorSchemeItem ColorScheme::BLUE("#123b7c", "#8cb3f2");
const ColorSchemeItem ColorScheme::DEFAULT("black", "white");
const ColorSchemeItem ColorScheme::GRAY("gray", "gray");

QString ColorSchemeItem::get_color(bool background) const {
  // Dark text gives (0 + 1) % 2 = 1, so GREEN is "#8af296"; a dark background gives 2 % 2 = 0,
  // "#117c11".
  const int index = (static_cast<int>(background) + static_cast<int>(ColorScheme::dark_scheme)) % 2;
  return QString::fromLatin1(colors_[index]);
}

QString ColorSchemeItem::as_stylesheet(bool background) const {
  const QString property = background ? QStringLiteral("background-color") : QStringLiteral("color");
  return QStringLiteral("QWidget { %1:%2; }").arg(property, get_color(background));
}

QColor ColorSchemeItem::as_color(bool background) const { return QColor(get_color(background)); }

bool ColorScheme::has_dark_background(const QWidget& widget) {
  const QColor c = widget.palette().color(QPalette::Window);
  // Half of 3 * 255: grey 127 sums to 381 and is dark, grey 128 to 384 and is not.
  return c.red() + c.green() + c.blue() < 382.5;
}

void ColorScheme::update_from_widget(const QWidget& widget, bool force_dark) {
  if (force_dark || has_dark_background(widget)) dark_scheme = true;
}

}  // namespace vantorel::qt
