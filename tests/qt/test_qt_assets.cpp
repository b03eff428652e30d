// The desktop front end's data files: every icon it names is there at both
// densities and loads, no two icons look the same, and the dark style sheet
// parses and darkens what it styles.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <QApplication>
#include <QByteArray>
#include <QColor>
#include <QCryptographicHash>
#include <QIcon>
#include <QImage>
#include <QLineEdit>
#include <QPalette>
#include <QString>
#include <QTreeView>
#include <QWidget>

namespace fs = std::filesystem;

namespace vantorel {
namespace {

// The tests here read icons and style sheet straight from the source tree's data directory. The
// icon test walks one combined list, decodes each file with its double-density partner, and keeps
// a hash of the pixels to find duplicates. The style test puts the sheet on a parent widget, then
// copies a child's palette and Qt's messages into one result, which a shared check judges. Qt's
// message handler is a plain function, so it reaches that result through a global pointer, set
// only during a capture. Widgets need a QApplication, which must exist before these tests run.
const fs::path kData = fs::path(VANTOREL_SOURCE_DIR) / "data";

// Every icon file the front end asks for by name.
const char* const kIcons[] = {
    "bitcoin.png", "camera_dark.png", "camera_white.png", "clock1.png", "clock2.png", "clock3.png", "clock4.png",
    "clock5.png", "confirmed.png", "copy.png", "expired.png", "file.png", "info.png", "lightning.png",
    "lightning_disconnected.png", "lock.png", "offline_tx.png", "preferences.png", "qrcode.png", "qrcode_white.png",
    "seal.png", "seed.png", "status_connected.png", "status_connected_fork.png", "status_connected_proxy.png",
    "status_connected_proxy_fork.png", "status_disconnected.png", "status_lagging.png", "status_lagging_fork.png",
    "status_waiting.png", "tab_addresses.png", "tab_coins.png", "tab_console.png", "tab_contacts.png",
    "tab_history.png", "tab_receive.png", "tab_send.png", "tor_logo.png", "unconfirmed.png", "unlock.png",
    "unpaid.png", "update.png", "warning.png",
};
// The application and tray icons are drawn larger.
const char* const kAppIcons[] = {"vantorel-ltc.png", "vantorel_dark_icon.png", "vantorel_light_icon.png"};

QString qpath(const fs::path& p) { return QString::fromStdString(p.string()); }

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct IconCase {
  std::string name;
  // Side in pixels of the plain file; the @2x file must measure twice that.
  int size;
};

std::vector<IconCase> all_icons() {
  std::vector<IconCase> out;
  for (const char* n : kIcons) out.push_back({n, 32});
  for (const char* n : kAppIcons) out.push_back({n, 64});
  return out;
}

TEST(QtAssets, EveryIconIsThereAtBothDensitiesAndLoads) {
  std::map<QByteArray, std::string> seen;  // pixels' hash -> icon
  for (const IconCase& icon : all_icons()) {
    SCOPED_TRACE(icon.name);
    const fs::path one = kData / "gui" / "icons" / icon.name;
    const fs::path two = kData / "gui" / "icons" / (icon.name.substr(0, icon.name.size() - 4) + "@2x.png");
    const QImage small(qpath(one));
    const QImage large(qpath(two));
    // Fatal, unlike the size checks below: a missing file ends the whole test, since the later
    // steps read its pixels.
    ASSERT_FALSE(small.isNull()) << one;
    ASSERT_FALSE(large.isNull()) << two;
    EXPECT_EQ(small.width(), icon.size);
    EXPECT_EQ(small.height(), icon.size);
    EXPECT_EQ(large.width(), 2 * icon.size);
    EXPECT_EQ(large.height(), 2 * icon.size);
    EXPECT_TRUE(small.hasAlphaChannel());
    // Not blank: some pixels are drawn, some are left clear or differ.
    const QImage argb = small.convertToFormat(QImage::Format_ARGB32);
    int drawn = 0;
    for (int y = 0; y < argb.height(); ++y)
      for (int x = 0; x < argb.width(); ++x) drawn += qAlpha(argb.pixel(x, y)) > 0;
    // Integer division: a 32-pixel icon needs more than 102 visible pixels of its 1024.
    EXPECT_GT(drawn, icon.size * icon.size / 10);
    EXPECT_FALSE(QIcon(qpath(one)).isNull());
    // Hashing after the conversion makes files with different encodings but equal pixels match. At
    // four bytes a pixel the rows have no padding, so only pixel data is hashed.
    const QByteArray hash = QCryptographicHash::hash(
        QByteArray(reinterpret_cast<const char*>(argb.constBits()), static_cast<int>(argb.sizeInBytes())),
        QCryptographicHash::Sha256);
    // On a duplicate, emplace keeps the old entry, so the message can name the earlier icon.
    const auto [it, fresh] = seen.emplace(hash, icon.name);
    EXPECT_TRUE(fresh) << icon.name << " looks exactly like " << it->second;
  }
}

// Colours a widget gets from the dark style sheet, with the sheet's parse
// warnings.
struct Styled {
  QColor base, text, window, window_text;
  std::vector<std::string> warnings;
};

// Borrowed, not owned: points into the result being filled, and is null outside a capture.
std::vector<std::string>* g_warnings = nullptr;

void collect(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (g_warnings && type != QtDebugMsg && type != QtInfoMsg) g_warnings->push_back(message.toStdString());
}

template <typename W>
Styled styled_by_dark_sheet() {
  Styled out;
  g_warnings = &out.warnings;
  const QtMessageHandler previous = qInstallMessageHandler(collect);
  {
    // The inner scope destroys the widgets while the handler is still installed, so messages from
    // their destruction are collected too.
    QWidget parent;
    parent.setStyleSheet(QString::fromStdString(read_file(kData / "gui" / "dark.qss")));
    auto* w = new W(&parent);
    // The widgets are never shown, so polishing is forced here; the sheet's colours reach the
    // palette only then.
    parent.ensurePolished();
    w->ensurePolished();
    const QPalette p = w->palette();
    out.base = p.color(QPalette::Base);
    out.text = p.color(QPalette::Text);
    out.window = p.color(QPalette::Window);
    out.window_text = p.color(QPalette::WindowText);
  }
  qInstallMessageHandler(previous);
  g_warnings = nullptr;
  return out;
}

TEST(QtAssets, DarkStyleSheetParsesAndDarkensTheWidgets) {
  const auto check = [](const Styled& s, const char* what) {
    SCOPED_TRACE(what);
    for (const std::string& w : s.warnings) ADD_FAILURE() << "style sheet warning: " << w;
    // Lightness runs from 0 to 255; a mid grey of 128 fails both as background and as text.
    EXPECT_LT(s.window.lightness(), 80) << s.window.name().toStdString();
    EXPECT_GT(s.window_text.lightness(), 180) << s.window_text.name().toStdString();
    EXPECT_LT(s.base.lightness(), 80) << s.base.name().toStdString();
    EXPECT_GT(s.text.lightness(), 180) << s.text.name().toStdString();
  };
  check(styled_by_dark_sheet<QLineEdit>(), "line edit");
  check(styled_by_dark_sheet<QTreeView>(), "tree view");
}

}  // namespace
}  // namespace vantorel
