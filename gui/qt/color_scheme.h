// The colours the front end paints with, and their dark variant.
#pragma once

#include <QColor>
#include <QString>

class QWidget;

namespace vantorel::qt {

// A (text colour, background colour) pair; in the dark scheme they swap.
class ColorSchemeItem {
 public:
  ColorSchemeItem(const char* fg, const char* bg) : colors_{fg, bg} {}
  // "QWidget { color:#117c11; }" (background-color for a background).
  QString as_stylesheet(bool background = false) const;
  QColor as_color(bool background = false) const;
  QString get_color(bool background) const;

 private:
  const char* colors_[2];
};

class ColorScheme {
 public:
  static bool dark_scheme;

  static const ColorSchemeItem GREEN;
  static const ColorSchemeItem YELLOW;
  static const ColorSchemeItem RED;
  static const ColorSchemeItem BLUE;
  static const ColorSchemeItem DEFAULT;
  static const ColorSchemeItem GRAY;

  // The sum of the palette background's red, green and blue below 382.5.
  static bool has_dark_background(const QWidget& widget);
  // Sets dark_scheme when forced or when the widget is dark; never clears it.
  static void update_from_widget(const QWidget& widget, bool force_dark = false);
};

}  // namespace vantorel::qt
