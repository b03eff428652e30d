// QR codes: the symbol's place in its frame, what the widget paints read
// back by zbar's own image decoder, the text boxes that show and scan
// codes (files, a missing scanner, a camera that does not open), the dialog's
// copy and save, the camera list and the plugin hooks.
#include <dlfcn.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QImage>
#include <QMetaObject>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <gtest/gtest.h>

#include "core/exceptions.h"
#include "core/simple_config.h"
#include "gui/qt/qrcodewidget.h"
#include "gui/qt/qrreader.h"
#include "gui/qt/qrtextedit.h"
#include "gui/qt/qrwindow.h"
#include "gui/qt/util.h"
#include "tests/qt/qt_test_util.h"
#include "wallet/plugin_hooks.h"

// QStrings in failure messages as text.
static void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace vantorel::qt {
namespace {

namespace fs = std::filesystem;
using test::ModalDriver;
using test::process_until;

// A scratch directory that goes with the test.
struct ScratchDir {
  ScratchDir() {
    std::random_device rd;
    // The random number keeps test processes that run at the same time out of each other's
    // directories.
    path = fs::temp_directory_path() / ("vantorel_qr_test_" + std::to_string(rd()));
    fs::create_directories(path);
  }
  ~ScratchDir() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, since an exception leaving a
    // destructor would end the process.
    fs::remove_all(path, ec);
  }
  fs::path write(const std::string& name, const std::string& bytes) const {
    const fs::path p = path / name;
    // Binary mode keeps the bytes exactly as given. The temporary stream is closed at the end of
    // this statement, so the file is complete before its path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  fs::path path;
};

// zbar's image decoder, loaded the way the program loads the library; the
// few functions declared here.
class ZbarImageDecoder {
 public:
  // The functions are bound by name and no header checks these values, so they must equal the ones
  // the loaded library uses.
  static constexpr int ZBAR_QRCODE = 64;
  static constexpr int ZBAR_CFG_BINARY = 4;

  ZbarImageDecoder() {
    // RTLD_NOW resolves the library's symbols at once, so an unusable library fails here and not
    // in the middle of a decode. On failure the function pointers stay null.
    handle_ = ::dlopen(ZBAR_LIBRARY_NAME, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) return;
    bind("zbar_image_scanner_create", scanner_create_);
    bind("zbar_image_scanner_destroy", scanner_destroy_);
    bind("zbar_image_scanner_set_config", scanner_set_config_);
    bind("zbar_image_create", image_create_);
    bind("zbar_image_destroy", image_destroy_);
    bind("zbar_image_set_format", image_set_format_);
    bind("zbar_image_set_size", image_set_size_);
    bind("zbar_image_set_data", image_set_data_);
    bind("zbar_scan_image", scan_image_);
    bind("zbar_image_first_symbol", image_first_symbol_);
    bind("zbar_symbol_get_data", symbol_get_data_);
    bind("zbar_symbol_get_data_length", symbol_get_data_length_);
  }
  // Must be true before decode() is called, which uses the pointers unchecked. The handle is
  // tested as well because ok_ starts as true and stays so when the library did not load at all.
  bool ok() const { return handle_ != nullptr && ok_; }

  // The grey bytes of `image`, decoded in binary mode: the first code's
  // bytes, or none.
  std::optional<std::string> decode(const QImage& image) const {
    const QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
    const int w = grey.width(), h = grey.height();
    std::vector<unsigned char> bytes(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    // Copied row by row because QImage pads each scan line to a multiple of four bytes: a row 221
    // pixels wide takes 224 bytes. zbar gets the rows without gaps.
    for (int y = 0; y < h; ++y) std::memcpy(&bytes[static_cast<std::size_t>(y) * w], grey.constScanLine(y), w);
    void* scanner = scanner_create_();
    // In binary mode zbar hands over the bytes of the code as they are, without guessing a
    // character set, so the UTF-8 check stays with decode_symbol_data.
    EXPECT_EQ(scanner_set_config_(scanner, ZBAR_QRCODE, ZBAR_CFG_BINARY, 1), 0) << "binary mode refused";
    void* img = image_create_();
    // The letters "Y800" packed with the first one in the lowest byte: one grey byte for each
    // pixel.
    image_set_format_(img, 'Y' | ('8' << 8) | ('0' << 16) | (static_cast<unsigned long>('0') << 24));
    image_set_size_(img, static_cast<unsigned>(w), static_cast<unsigned>(h));
    // With no cleanup handler zbar does not free the data. `bytes` keeps ownership and must live
    // until the image is destroyed.
    image_set_data_(img, bytes.data(), bytes.size(), nullptr);
    std::optional<std::string> out;
    // The result is the number of symbols found; zero and the negative error value both lead to
    // none.
    if (scan_image_(scanner, img) > 0) {
      // The string is built from pointer and length, so zero bytes inside the data survive. It is
      // a copy made before the image, which owns the symbol, is destroyed.
      if (const void* symbol = image_first_symbol_(img))
        out.emplace(symbol_get_data_(symbol), symbol_get_data_length_(symbol));
    }
    image_destroy_(img);
    scanner_destroy_(scanner);
    return out;
  }

 private:
  template <typename F>
  void bind(const char* name, F& fn) {
    // F is deduced from the member passed in, so the member's declaration is the only statement of
    // the C signature and must match the library. One missing symbol clears ok_ for good.
    void* sym = ::dlsym(handle_, name);
    if (sym == nullptr) ok_ = false;
    fn = reinterpret_cast<F>(sym);
  }
  void* handle_ = nullptr;
  bool ok_ = true;
  void* (*scanner_create_)() = nullptr;
  void (*scanner_destroy_)(void*) = nullptr;
  int (*scanner_set_config_)(void*, int, int, int) = nullptr;
  void* (*image_create_)() = nullptr;
  void (*image_destroy_)(void*) = nullptr;
  void (*image_set_format_)(void*, unsigned long) = nullptr;
  void (*image_set_size_)(void*, unsigned, unsigned) = nullptr;
  void (*image_set_data_)(void*, const void*, unsigned long, void (*)(void*)) = nullptr;
  int (*scan_image_)(void*, void*) = nullptr;
  const void* (*image_first_symbol_)(const void*) = nullptr;
  const char* (*symbol_get_data_)(const void*) = nullptr;
  unsigned (*symbol_get_data_length_)(const void*) = nullptr;
};

// A widget of `frame` x `frame` showing `data`, painted into an image.
QImage render_qr(const QString& data, int frame, qreal device_pixel_ratio = 1.0) {
  QRCodeWidget w(data);
  // A widget cannot be resized below its minimum size, which grows with the symbol (165 px for 33
  // modules), so the minimum is removed to let the small frames take effect.
  w.setMinimumSize(0, 0);
  w.resize(frame, frame);
  // The image is sized in device pixels: a frame of 200 at ratio 2 makes 400 x 400. With the ratio
  // set on the image, the widget still paints in its own 200 px coordinates.
  QImage image(QSize(frame, frame) * device_pixel_ratio, QImage::Format_RGB32);
  image.setDevicePixelRatio(device_pixel_ratio);
  image.fill(Qt::red);  // what the widget leaves unpainted stands out
  w.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);  // no window background
  return image;
}

// The comparison is exact, so a grey pixel from a blurred edge counts as neither black nor white.
// x and y are image pixels, not widget coordinates.
bool is_black(const QImage& image, int x, int y) { return image.pixel(x, y) == qRgb(0, 0, 0); }
bool is_white(const QImage& image, int x, int y) { return image.pixel(x, y) == qRgb(255, 255, 255); }

// ---------------------------------------------------------------------------
// Geometry

TEST(QrGeometry, BoxesAreWholePixelsCentredInTheFrame) {
  struct Case {
    int frame, modules, box, size;
    double left;
  };
  // size is box x modules and left is half of what remains: 7 x 25 = 175 and (200 - 175) / 2 =
  // 12.5. The boxes agree with (frame - 20) / modules rounded down: 180 / 25 gives 7, where the
  // full 200 px would allow 8.
  const std::vector<Case> cases = {
      {200, 25, 7, 175, 12.5},  // left drawn at 12
      {220, 29, 6, 174, 23.0},  {220, 21, 9, 189, 15.5}, {800, 33, 23, 759, 20.5},
      {20, 21, 0, 0, 10.0},     // no room: nothing but the white frame
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.frame) + " px, " + std::to_string(c.modules) + " modules");
    const QRGeometry g = qr_geometry(c.frame, c.modules);
    EXPECT_EQ(g.box, c.box);
    EXPECT_EQ(g.size, c.size);
    EXPECT_DOUBLE_EQ(g.left, c.left);
  }
}

// In a 200 px frame a 25-module symbol starts at pixel 12 and every module
// covers 7 x 7 pixels: the finder pattern in the corner is 7 modules dark
// on its edge, then the light separator.
TEST(QrGeometry, ModulesPaintedAtWholePixels) {
  const QString data = QStringLiteral("ltc1qexampleaddress0000");  // version 2: 25 modules
  // The pixel positions below hold only for 25 modules, so the test stops here if the text should
  // need another size.
  ASSERT_EQ(encode_qr(data)->size, 25);
  const QImage image = render_qr(data, 200);
  EXPECT_TRUE(is_white(image, 11, 12));
  EXPECT_TRUE(is_white(image, 12, 11));
  EXPECT_TRUE(is_black(image, 12, 12));
  // Module n covers pixels 12 + 7n to 18 + 7n. Module 6 therefore ends at 60, and the separator
  // begins at 61.
  EXPECT_TRUE(is_black(image, 12 + 7 * 7 - 1, 12));  // last pixel of module 6
  EXPECT_TRUE(is_white(image, 12 + 7 * 7, 12));      // the separator
  EXPECT_TRUE(is_white(image, 12 + 7, 12 + 7));      // the finder's light ring
  EXPECT_TRUE(is_black(image, 12 + 14, 12 + 14));    // its dark centre
  EXPECT_TRUE(is_white(image, 199, 199));            // the margin, painted white
  // The symbol covers columns 12 to 186, so 187 is the first one of the right margin.
  EXPECT_TRUE(is_white(image, 12 + 175, 100));
}

// At twice the pixel density the modules stay on device pixels: the picture
// holds nothing but black and white and the edges fall where they should.
TEST(QrGeometry, CrispAtTwiceThePixelDensity) {
  const QString data = QStringLiteral("ltc1qexampleaddress0000");
  const QImage image = render_qr(data, 200, 2.0);
  ASSERT_EQ(image.width(), 400);
  int other = 0;
  // Every pixel is looked at because a module edge off the pixel grid would leave mixed colours,
  // either grey or tinted by the red fill.
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (!is_black(image, x, y) && !is_white(image, x, y)) ++other;
  EXPECT_EQ(other, 0);
  // The symbol starts at device pixel 24, twice 12, and not at 25, twice the computed 12.5: the
  // half pixel is dropped before the scaling. The finder's edge then covers 2 x 49 = 98 device
  // pixels, 24 to 121.
  EXPECT_TRUE(is_white(image, 23, 24));
  EXPECT_TRUE(is_black(image, 24, 24));
  EXPECT_TRUE(is_black(image, 24 + 2 * 49 - 1, 24));
  EXPECT_TRUE(is_white(image, 24 + 2 * 49, 24));
}

TEST(QrCodeWidget, SizeFollowsTheSymbolUnlessFixed) {
  const QString short_text = QStringLiteral("ltc1q");
  const QString text_33 = QString(60, QLatin1Char('a'));  // version 4: 33 modules
  const QString long_text = QString(400, QLatin1Char('b'));
  ASSERT_EQ(encode_qr(text_33)->size, 33);
  // The three lengths give symbols of different sizes, so a fixed widget that followed its data
  // would be noticed.
  for (const QString& data : {short_text, text_33, long_text}) {
    SCOPED_TRACE(data.size());
    QRCodeWidget fixed(data, 220);
    EXPECT_EQ(fixed.size(), QSize(220, 220));
    EXPECT_EQ(fixed.minimumSize(), QSize(220, 220));
    EXPECT_EQ(fixed.maximumSize(), QSize(220, 220));
    // New data must not move a fixed size, even when its symbol is much larger.
    fixed.setData(long_text);
    EXPECT_EQ(fixed.minimumSize(), QSize(220, 220));
    QRCodeWidget free(data);
    // Without a fixed size the minimum is five pixels for each module, so 33 modules need 5 x 33 =
    // 165.
    const int n = free.symbol()->size;
    EXPECT_EQ(free.minimumSize(), QSize(5 * n, 5 * n));
  }
  QRCodeWidget w(text_33);
  EXPECT_EQ(w.minimumSize(), QSize(165, 165));
}

// No data paints nothing; data that no version holds paints the white
// square and no symbol.
TEST(QrCodeWidget, WithoutDataOrSymbol) {
  QRCodeWidget w;
  w.resize(100, 100);
  QImage empty(100, 100, QImage::Format_RGB32);
  empty.fill(Qt::red);
  w.render(&empty, QPoint(), QRegion(), QWidget::DrawChildren);
  // The red fill is still there, which shows that without data not even the white frame is
  // painted.
  EXPECT_EQ(empty.pixel(50, 50), qRgb(255, 0, 0));
  // The largest QR symbol holds 2953 bytes in byte mode, so 8000 letters fit no version and
  // encode_qr returns none.
  const QString too_long(8000, QLatin1Char('x'));
  EXPECT_FALSE(encode_qr(too_long).has_value());
  EXPECT_FALSE(encode_qr(QString()).has_value());
  w.setData(too_long);
  EXPECT_FALSE(w.symbol().has_value());
  QImage white(100, 100, QImage::Format_RGB32);
  white.fill(Qt::red);
  w.render(&white, QPoint(), QRegion(), QWidget::DrawChildren);
  // The opposite corners show that the white square reaches the edges of the widget.
  EXPECT_TRUE(is_white(white, 0, 0));
  EXPECT_TRUE(is_white(white, 99, 99));
  w.setData(std::nullopt);
  EXPECT_FALSE(w.data().has_value());
}

// ---------------------------------------------------------------------------
// What the widget paints reads back through zbar

TEST(QrCodeWidget, RenderingDecodesToTheSameText) {
  const ZbarImageDecoder zbar;
  // A missing library skips the test instead of failing it, as the decoder is a tool of the test
  // and not what is tested.
  if (!zbar.ok()) GTEST_SKIP() << ZBAR_LIBRARY_NAME << " is not installed (package libzbar0)";
  QString longer;
  // arg() replaces both places marked %1 with the same number. The repeated text makes a large
  // symbol with characters of one to four bytes in UTF-8... joined from several scripts.
  for (int i = 0; i < 12; ++i)
    longer += QStringLiteral("Zahlung für Café %1 — 日本語 ☕ ltc1qexample%1; ").arg(i);
  const std::vector<QString> texts = {
      QStringLiteral("café"),
      QStringLiteral("litecoin:ltc1qg9stkxrszkdqsuj92lm4c7akvk36zvhqw7p6ck?amount=1.5&message=%C3%BC"),
      QStringLiteral("LITECOIN:LTC1QG9STKXRSZKDQSUJ92LM4C7AKVK36ZVHQW7P6CK?AMOUNT=0.001"),
      QStringLiteral("Ünïcødé ✓ 𝄞 ελληνικά"),
      longer,
  };
  for (const QString& text : texts) {
    SCOPED_TRACE(text.toStdString());
    const auto symbol = encode_qr(text);
    ASSERT_TRUE(symbol.has_value());
    // The second frame gives at least five pixels for each module plus 20 px of margin. It differs
    // from 220 once the symbol has 41 modules, where 5 x 41 + 20 = 225; below that both passes use
    // the same frame.
    for (const int frame : {220, std::max(220, 5 * symbol->size + 20)}) {
      SCOPED_TRACE(frame);
      const auto bytes = zbar.decode(render_qr(text, frame));
      ASSERT_TRUE(bytes.has_value()) << "nothing decoded";
      EXPECT_EQ(decode_symbol_data(*bytes), text.toStdString());
    }
  }
}

TEST(QrReader, SymbolDataMustBeUtf8) {
  EXPECT_EQ(decode_symbol_data("caf\xc3\xa9"), "caf\xc3\xa9");
  EXPECT_EQ(decode_symbol_data(""), "");
  // Each string breaks UTF-8 in its own way: a lead byte without its continuation, bytes that
  // occur in no valid text, an overlong form of zero, and an encoded surrogate.
  for (const std::string& bad : {std::string("caf\xe9"), std::string("\xff\xfe"), std::string("\xc0\x80"),
                                std::string("\xed\xa0\x80")}) {
    try {
      decode_symbol_data(bad);
      // Reached only when nothing was thrown. An exception of another type passes the catch below
      // and fails the test as well.
      ADD_FAILURE() << "accepted invalid UTF-8";
    } catch (const UserFacingException& e) {
      EXPECT_STREQ(e.what(), "The QR code does not hold UTF-8 text.");
    }
  }
}

TEST(QrReader, CamerasFromVideoForLinux) {
  ScratchDir dir;
  // A made-up directory tree stands in for the system's, so the result does not depend on the
  // cameras of the machine.
  const fs::path root = dir.path / "video4linux";
  fs::create_directories(root / "video0");
  fs::create_directories(root / "video1");  // no name: skipped
  fs::create_directories(root / "video2");
  fs::create_directories(root / "video3");
  std::ofstream(root / "video0" / "name") << "Integrated Camera\n";
  std::ofstream(root / "video2" / "name", std::ios::binary) << "\xff\xfe";  // not UTF-8: skipped
  std::ofstream(root / "video3" / "name") << "USB Cam: 2\n";
  // The key is the content of the name file without its newline, with a colon kept as part of it;
  // the value is "/dev/" and the directory's name.
  const std::map<std::string, std::string> expected = {{"Integrated Camera", "/dev/video0"},
                                                       {"USB Cam: 2", "/dev/video3"}};
  EXPECT_EQ(_find_system_cameras(root), expected);
  // A machine without this directory simply has no cameras: an empty map, not an exception.
  EXPECT_TRUE(_find_system_cameras(dir.path / "missing").empty());
}

// ---------------------------------------------------------------------------
// Text boxes

// Answers file dialogs with `file` (an empty path cancels).
class FileDialogDriver {
 public:
  explicit FileDialogDriver(QString file) : file_(std::move(file)) {
    timer_.setInterval(5);
    // A file dialog opened modally blocks its caller but runs an event loop, in which this timer
    // still fires. The driver must therefore exist before the dialog is opened.
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QFileDialog*>(w);
        if (dialog == nullptr || !dialog->isVisible()) continue;
        // Recorded on each tick that finds the dialog visible, so a list with one title also shows
        // that one dialog came up and was answered at once.
        titles.push_back(dialog->windowTitle());
        if (file_.isEmpty()) {
          dialog->reject();
        } else {
          dialog->selectFile(file_);
          // accept() is protected in QFileDialog but public in QDialog; the virtual call still
          // runs QFileDialog's version.
          static_cast<QDialog*>(dialog)->accept();  // QFileDialog's own, through the base
        }
        // One dialog for each tick: answering it can change the widgets, so the list is not walked
        // any further.
        return;
      }
    });
    timer_.start();
  }
  std::vector<QString> titles;

 private:
  QString file_;
  QTimer timer_;
};

TEST(ScanQRTextEdit, ReadFile) {
  ScratchDir dir;
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<QString> text;  // none: refused, the typed text stays
    QString error;
  };
  // One byte above the limit, the smallest file that must be refused.
  const std::string big(static_cast<std::size_t>(ScanQRTextEdit::MAX_FILE_SIZE) + 1, 'a');
  // Valid UTF-8 is shown as text; anything else is shown whole as hex, so "caf" and the byte e9
  // become 636166e9. The binary row gives its length explicitly because its first byte is zero and
  // would otherwise end the string. An empty file counts as text and replaces what was typed,
  // unlike a refused one.
  const std::vector<Case> cases = {
      {"tx.txt", "70736274ff\nsecond line", QStringLiteral("70736274ff\nsecond line"), {}},
      {"utf8.txt", "caf\xc3\xa9 \xe2\x80\xae", QStringLiteral("café "), {}},  // the override goes
      {"tx.bin", std::string("\x00\xff\x10\x80psbt", 8), QStringLiteral("00ff108070736274"), {}},
      {"latin1.txt", "caf\xe9", QStringLiteral("636166e9"), {}},
      {"empty.txt", "", QString(), {}},
      {"big.txt", big, std::nullopt, QStringLiteral("Error opening file:\nFile too large (> 4 MB)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir.write(c.name, c.bytes);
    ModalDriver driver;
    ScanQRTextEdit edit(QStringLiteral("typed"));
    edit.load_file(QString::fromStdString(path.string()));
    if (c.text) {
      EXPECT_EQ(edit.toPlainText(), *c.text);
      EXPECT_TRUE(driver.boxes.empty());
    } else {
      EXPECT_EQ(edit.toPlainText(), QStringLiteral("typed"));
      EXPECT_EQ(driver.boxes, std::vector<QString>{c.error});
    }
  }
  ModalDriver driver;
  ScanQRTextEdit edit(QStringLiteral("typed"));
  edit.load_file(QString::fromStdString((dir.path / "missing.txt").string()));
  EXPECT_EQ(edit.toPlainText(), QStringLiteral("typed"));
  ASSERT_EQ(driver.boxes.size(), 1u);
  // Only the start is compared, since the reason after it comes from opening the file and may
  // differ between systems.
  EXPECT_TRUE(driver.boxes[0].startsWith(QStringLiteral("Error opening file:\n"))) << driver.boxes[0].toStdString();
}

// The text dialog's box reads a binary file through its file button as hex.
TEST(ScanQRTextEdit, TextDialogReadsABinaryFileAsHex) {
  ScratchDir dir;
  const fs::path path = dir.write("tx.bin", std::string("\x01\x02\xfe\xff", 4));
  FileDialogDriver files(QString::fromStdString(path.string()));
  // 0 means the file button is still to be clicked, 1 waits for the file's hex to appear, 2 means
  // Load was clicked. Each step advances at once, so the next tick does not click again.
  int step = 0;
  QTimer script;
  script.setInterval(5);
  QObject::connect(&script, &QTimer::timeout, [&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* edit = w->findChild<ScanQRTextEdit*>();
      if (edit == nullptr || !w->isVisible()) continue;
      if (step == 0) {
        // Inside a lambda ASSERT_EQ leaves just this call of the slot, not the test.
        ASSERT_EQ(edit->buttons().size(), 2u);
        EXPECT_EQ(edit->buttons()[0]->toolTip(), QStringLiteral("Read file"));
        EXPECT_EQ(edit->buttons()[1]->toolTip(), QStringLiteral("Read QR code"));
        // Queued, so that this slot returns before the file dialog starts its own event loop. A
        // direct click would hold the script inside the slot until that dialog closed.
        QMetaObject::invokeMethod(edit->buttons()[0], "click", Qt::QueuedConnection);
        step = 1;
      } else if (step == 1 && edit->toPlainText() == QStringLiteral("0102feff")) {
        for (auto* b : w->findChildren<QPushButton*>())
          if (b->text() == QStringLiteral("Load")) QMetaObject::invokeMethod(b, "click", Qt::QueuedConnection);
        step = 2;
      }
      return;
    }
  });
  script.start();
  // Blocks until Load is clicked, which is why both timers are started before it. The initial
  // "old" shows that the file replaces the text instead of adding to it.
  const auto text = text_dialog(nullptr, QStringLiteral("Load transaction"), QStringLiteral("Paste or load"),
                                QStringLiteral("Load"), QStringLiteral("old"));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, QStringLiteral("0102feff"));
  EXPECT_EQ(files.titles, std::vector<QString>{QStringLiteral("select file")});
}

// Scans from a box in a wallet window.
class QrScan : public ::testing::Test {
 protected:
  // Both settings are global to the process and outlast a test. The fake scanner also refers to
  // local variables of its test, so it must be gone before another test scans.
  void TearDown() override {
    set_zbar_candidates_for_testing(std::nullopt);
    set_scanner_for_testing({});
  }
  test::GuiFixture gui_;
};

// A scan that cannot start shows why and leaves the typed text alone.
TEST_F(QrScan, FailuresKeepTheTypedText) {
  ModalDriver driver;
  VantorelWindow* window = gui_.open("w1");
  ASSERT_NE(window, nullptr);
  struct Case {
    const char* what;
    bool zbar;
    std::string device;
    QString error;
  };
  const std::vector<Case> cases = {
      {"no zbar", false, "default", QStringLiteral("Cannot start QR scanner; zbar not available.")},
      {"camera missing", true, "/nonexistent/video7",
       QStringLiteral("Can not start QR scanner; initialization failed.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // None restores the normal search for the library; a list with a single path that does not
    // exist makes loading fail even where zbar is installed.
    if (c.zbar)
      set_zbar_candidates_for_testing(std::nullopt);
    else
      set_zbar_candidates_for_testing(std::vector<std::string>{"/nonexistent/" + std::string(ZBAR_LIBRARY_NAME)});
    // Without the library the camera row would show the other error, so the real cause is reported
    // and the row is skipped.
    if (c.zbar && !is_scanner_available()) {
      ADD_FAILURE() << ZBAR_LIBRARY_NAME << " did not load";
      continue;
    }
    EXPECT_EQ(is_scanner_available(), c.zbar);
    gui_.config->set_key("video_device", c.device);
    for (const bool multi : {false, true}) {
      // The driver is shared by all passes, so the boxes of the pass before are dropped first.
      driver.boxes.clear();
      // The window is the parent because a scan needs one, as ABoxOutsideAWindowHasNoCamera shows.
      // Deleting the box at the end of the pass keeps it from piling up in the window.
      auto* edit = new ScanQRTextEdit(QStringLiteral("typed text\n"), multi, window);
      EXPECT_EQ(edit->qr_input(), QString());
      EXPECT_EQ(edit->toPlainText(), QStringLiteral("typed text\n"));
      EXPECT_EQ(driver.boxes, std::vector<QString>{c.error});
      delete edit;
    }
  }
}

// What was scanned replaces the text, or with allow_multi is added as a
// line; the camera is the configured one; nothing scanned or a code that
// is not text changes nothing.
TEST_F(QrScan, ScannedTextReplacesOrAddsALine) {
  ModalDriver driver;
  VantorelWindow* window = gui_.open("w1");
  ASSERT_NE(window, nullptr);
  std::vector<std::string> devices;
  std::vector<std::optional<std::string>> answers;
  // Stands in for the camera: it notes the device asked for and hands out the prepared answers in
  // order. A none in the queue means that nothing was scanned, while an empty queue acts as a scan
  // that fails.
  set_scanner_for_testing([&](const std::string& device) -> std::optional<std::string> {
    devices.push_back(device);
    if (answers.empty()) throw UserFacingException("The QR code does not hold UTF-8 text.");
    auto answer = answers.front();
    answers.erase(answers.begin());
    return answer;
  });
  struct Case {
    const char* what;
    bool multi;
    QString typed;
    std::vector<std::optional<std::string>> scans;  // then one failing scan
    QString text;
  };
  // With allow_multi each scan ends in a newline, so "a" and "b" become "a\nb\n"; without it the
  // scan replaces the text. In the last row the literal is split before "abc" because a, b and c
  // are hex digits and would be read as part of the escape.
  const std::vector<Case> cases = {
      {"single", false, QStringLiteral("typed"), {"ltc1qabc"}, QStringLiteral("ltc1qabc")},
      {"multi, two scans", true, QString(), {"a", "b"}, QStringLiteral("a\nb\n")},
      {"multi after typing", true, QStringLiteral("typed\n"), {"caf\xc3\xa9"}, QStringLiteral("typed\ncafé\n")},
      {"nothing scanned", false, QStringLiteral("typed"), {std::nullopt}, QStringLiteral("typed")},
      {"outside text sanitised", false, QString(), {"ltc1q\xe2\x80\xae" "abc"}, QStringLiteral("ltc1qabc")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    driver.boxes.clear();
    answers = c.scans;
    ScanQRTextEdit edit(c.typed, c.multi, window);
    // One call for each prepared answer empties the queue, which makes the further call below the
    // failing one.
    for (const auto& scan : c.scans) {
      const QString result = edit.qr_input();
      // The box returns the sanitised scan itself, without the newline that is added to the text,
      // and an empty string when nothing was scanned.
      EXPECT_EQ(result, scan ? untrusted_qstring(*scan) : QString());
    }
    EXPECT_EQ(edit.toPlainText(), c.text);
    EXPECT_TRUE(driver.boxes.empty());
    // The next scan fails: its error is shown, the text stays.
    EXPECT_EQ(edit.qr_input(), QString());
    EXPECT_EQ(edit.toPlainText(), c.text);
    EXPECT_EQ(driver.boxes, std::vector<QString>{QStringLiteral("The QR code does not hold UTF-8 text.")});
  }
  // "default" is zbar's default camera, the empty device.
  devices.clear();
  for (const std::string& setting : {std::string("default"), std::string("/dev/video3")}) {
    answers = {"x"};
    gui_.config->set_key("video_device", setting);
    ScanQRTextEdit edit(QString(), false, window);
    edit.qr_input();
  }
  // The list also shows that the setting is read again for each scan box and that a path is passed
  // on unchanged.
  EXPECT_EQ(devices, (std::vector<std::string>{"", "/dev/video3"}));
}

TEST_F(QrScan, ABoxOutsideAWindowHasNoCamera) {
  ScanQRTextEdit edit;
  // Reported as a programming error by an exception, not as a message box for the user.
  EXPECT_THROW(edit.qr_input(), std::logic_error);
}

// ---------------------------------------------------------------------------
// The dialog

TEST(QrDialog, CopyAndSave) {
  ScratchDir dir;
  const QString data = QStringLiteral("litecoin:ltc1qexample?message=caf\u00e9");
  QRDialog dialog(data, nullptr, QStringLiteral("QR code"), true, std::nullopt, true);
  auto* copy_image = dialog.findChild<QPushButton*>(QStringLiteral("copy_image"));
  auto* copy_text = dialog.findChild<QPushButton*>(QStringLiteral("copy_text"));
  auto* save = dialog.findChild<QPushButton*>(QStringLiteral("save"));
  auto* close = dialog.findChild<QPushButton*>(QStringLiteral("close"));
  // The buttons are found by object name and used through these pointers, so a missing one has to
  // end the test here.
  ASSERT_TRUE(copy_image && copy_text && save && close);
  EXPECT_EQ(copy_image->text(), QStringLiteral("Copy Image"));
  EXPECT_TRUE(close->isDefault());

  copy_image->click();
  const QImage copied = QApplication::clipboard()->image();
  ASSERT_FALSE(copied.isNull());
  EXPECT_EQ(copied.size(), dialog.qrw()->size());
  // Both sides are converted to one format first, because QImage's comparison also takes the
  // format into account and the clipboard may deliver a different one.
  EXPECT_EQ(copied.convertToFormat(QImage::Format_RGB32), dialog.qrw()->grab().toImage().convertToFormat(QImage::Format_RGB32));
  copy_text->click();
  EXPECT_EQ(QApplication::clipboard()->text(), data);

  const QString path = QString::fromStdString((dir.path / "code.png").string());
  // Saving ends in a message box, so the driver for boxes must be running before the click, just
  // as the one for file dialogs is. click() returns after both have been answered.
  ModalDriver boxes;
  {
    FileDialogDriver files(path);
    save->click();
    EXPECT_EQ(files.titles, std::vector<QString>{QStringLiteral("Select where to save file")});
  }
  EXPECT_EQ(boxes.boxes, std::vector<QString>{QStringLiteral("QR code saved to file ") + path});
  QImage saved;
  // Naming the format makes loading fail unless the file really is a PNG. As PNG is lossless, the
  // pixels can then be compared exactly with the copied image.
  ASSERT_TRUE(saved.load(path, "PNG"));
  EXPECT_EQ(saved.convertToFormat(QImage::Format_RGB32), copied.convertToFormat(QImage::Format_RGB32));

  // Without the optional arguments the dialog has neither the button for copying text nor a help
  // label; the next dialog gets the label through its help text.
  QRDialog plain(data);
  EXPECT_EQ(plain.findChild<QPushButton*>(QStringLiteral("copy_text")), nullptr);
  EXPECT_EQ(plain.findChildren<WWLabel*>().size(), 0u);
  QRDialog helped(data, nullptr, QString(), false, QStringLiteral("Scan this"));
  ASSERT_EQ(helped.findChildren<WWLabel*>().size(), 1u);
  EXPECT_EQ(helped.findChildren<WWLabel*>()[0]->text(), QStringLiteral("Scan this"));
}

TEST(QrWindow, PaymentRequestWindow) {
  QR_Window window;
  EXPECT_EQ(window.windowTitle(), QStringLiteral("Vantorel-LTC - Payment Request"));
  EXPECT_EQ(window.minimumSize(), QSize(800, 800));
  EXPECT_EQ(window.focusPolicy(), Qt::NoFocus);
  EXPECT_TRUE(window.isWindow());
  // The window starts without a payment request and gets its data through the widget, which
  // encodes it at once, even though the window is not shown.
  window.qrw()->setData(QStringLiteral("litecoin:ltc1qexample"));
  EXPECT_TRUE(window.qrw()->symbol().has_value());
}

// ---------------------------------------------------------------------------
// Hooks

class QrHookRecorder : public BasePlugin {
 public:
  QrHookRecorder(SimpleConfig& config, std::vector<QPlainTextEdit*>& shown, std::vector<QPlainTextEdit*>& scanned)
      : BasePlugin(nullptr, &config, "qr_hook_recorder") {
    // Keeps the address of the box, so that the test can tell that the hook was given this very
    // object. The vectors are held by reference and must outlive the plugin.
    add_hook<hooks::show_text_edit>([&shown](QPlainTextEdit& edit) { shown.push_back(&edit); });
    add_hook<hooks::scan_text_edit>([&scanned](QPlainTextEdit& edit) { scanned.push_back(&edit); });
  }
};

TEST(QrTextEdits, BuildingABoxRaisesItsHook) {
  ScratchDir dir;
  SimpleConfig config(json{{"vantorel_path", dir.path.string()}});
  // The key is "use_" followed by the name the recorder passes to BasePlugin, so the two have to
  // change together.
  config.set_key("use_qr_hook_recorder", true);
  std::vector<QPlainTextEdit*> shown, scanned;
  // Built before the boxes, because the hooks are raised while a box is constructed and a later
  // plugin would miss them.
  QrHookRecorder plugin(config, shown, scanned);
  ShowQRTextEdit show(QStringLiteral("xpub"));
  ScanQRTextEdit scan;
  // One entry in each list shows that each box raises its own hook once and not that of the other
  // kind.
  EXPECT_EQ(shown, std::vector<QPlainTextEdit*>{&show});
  EXPECT_EQ(scanned, std::vector<QPlainTextEdit*>{&scan});
  EXPECT_TRUE(show.isReadOnly());
  EXPECT_FALSE(scan.isReadOnly());
  ASSERT_EQ(show.buttons().size(), 1u);
  EXPECT_EQ(show.buttons()[0]->toolTip(), QStringLiteral("Show as QR code"));
}

}  // namespace
}  // namespace vantorel::qt
