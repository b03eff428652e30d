// The building blocks every window and dialog of the Qt front end uses:
// window-modal message boxes and dialogs, "please wait" dialogs over a task
// thread, small buttons and labels, fields with embedded buttons, file
// pickers, metadata import and export, and a few platform helpers.
#pragma once

#include <any>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <QBoxLayout>
#include <QDialog>
#include <QFont>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QString>
#include <QToolButton>

#include "gui/qt/color_scheme.h"
#include "gui/qt/task_thread.h"

class QAbstractButton;
class QButtonGroup;
class QDragMoveEvent;
class QEnterEvent;
class QGridLayout;
class QKeyEvent;
class QMouseEvent;
class QResizeEvent;
class QCheckBox;
class QGroupBox;
class QRadioButton;
class QMimeData;
class QDragEnterEvent;
class QDropEvent;

namespace vantorel {
class SimpleConfig;
}

namespace vantorel::qt {

// ---------------------------------------------------------------------------
// Constants

extern const char* const MONOSPACE_FONT;

// Icon file per request or invoice status code.
const std::map<int, std::string>& pr_icons();

inline constexpr const char* TRANSACTION_FILE_EXTENSION_FILTER_ANY = "Transaction (*.txn *.psbt);;All files (*)";
inline constexpr const char* TRANSACTION_FILE_EXTENSION_FILTER_ONLY_PARTIAL_TX = "Partial Transaction (*.psbt)";
inline constexpr const char* TRANSACTION_FILE_EXTENSION_FILTER_ONLY_COMPLETE_TX = "Complete Transaction (*.txn)";
inline constexpr const char* TRANSACTION_FILE_EXTENSION_FILTER_SEPARATE =
    "Partial Transaction (*.psbt);;Complete Transaction (*.txn);;All files (*)";

// Non-modal dialogs keep themselves here while open, so that they are not
// destroyed for lack of an owner.  GUI thread only.
std::vector<QWidget*>& dialogs();

// ---------------------------------------------------------------------------
// Text from outside

// Text chosen by somebody else (a server, a merchant, a file) as a QString,
// passed through sanitize_untrusted_text; show it with Qt::PlainText.
QString untrusted_qstring(std::string_view utf8);
QString untrusted_qstring(const QString& text);
// A translated text of the program (_()) as a QString.
QString qtr(std::string_view text);
// The text with its first "{}" replaced by `arg`.
QString fill1(QString text, const QString& arg);

// ---------------------------------------------------------------------------
// Errors inside event handlers

// Implemented by the windows that show errors (the wallet window): what a
// slot, a lambda connected to a signal or an event override caught.
class ErrorSink {
 public:
  virtual ~ErrorSink() = default;
  virtual void on_error(const ExcInfo& exc_info) = 0;
};

// Routes an exception caught in an event handler to the on_error of the
// window that holds `origin` (a widget, or any object under one), or logs it
// when there is none.
void route_exception(const QObject* origin, std::exception_ptr e = std::current_exception()) noexcept;

// Runs f, catching everything and routing it as above.
template <typename F>
void guarded_call(const QObject* origin, F&& f) noexcept {
  try {
    f();
  } catch (...) {
    route_exception(origin, std::current_exception());
  }
}

// f wrapped for connecting to a signal: no exception leaves the slot.
template <typename F>
auto guarded(const QObject* origin, F f) {
  return [origin, f = std::move(f)](auto&&... args) mutable noexcept {
    try {
      // A slot may take fewer arguments than the signal gives.
      if constexpr (std::is_invocable_v<F&, decltype(args)...>)
        f(std::forward<decltype(args)>(args)...);
      else
        f();
    } catch (...) {
      route_exception(origin, std::current_exception());
    }
  };
}

// ---------------------------------------------------------------------------
// Message boxes

// The picture of a message box: a standard icon, or a pixmap (shown on an
// information box).
struct BoxIcon {
  BoxIcon(QMessageBox::Icon i) : icon(i) {}  // NOLINT: implicit on purpose
  BoxIcon(const QPixmap& p) : icon(QMessageBox::Information), pixmap(p) {}  // NOLINT
  QMessageBox::Icon icon;
  std::optional<QPixmap> pixmap;
};

// The optional extras of every box: rich text (only for the program's own
// texts; the default is plain text) and a check box shown in the box.
struct BoxExtras {
  bool rich_text = false;
  QCheckBox* checkbox = nullptr;
};

// Builds a window-modal box (free-standing without a parent), runs it and
// returns the code of the button pressed.
int custom_message_box(const BoxIcon& icon, QWidget* parent, const QString& title, const QString& text,
                       QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                       QMessageBox::StandardButton default_button = QMessageBox::NoButton,
                       const BoxExtras& extras = {});

// Mixed into windows and dialogs: message boxes modal to their window only.
class MessageBoxMixin {
 public:
  using WindowTest = std::function<bool(QWidget*)>;

  virtual ~MessageBoxMixin() = default;
  // The widget this mixin is part of.
  virtual QWidget* message_box_widget() = 0;

  // From `window` (this widget by default) down through the first visible
  // WindowModalDialog or QMessageBox child that `test` accepts: the deepest
  // one reached.
  QWidget* top_level_window_recurse(QWidget* window = nullptr, const WindowTest& test = {});
  virtual QWidget* top_level_window(const WindowTest& test = {});

  // Yes/No, default No; true when Yes was pressed.
  bool question(const QString& msg, QWidget* parent = nullptr, const QString& title = QString(),
                const BoxIcon& icon = QMessageBox::Question, const BoxExtras& extras = {});
  int show_warning(const QString& msg, QWidget* parent = nullptr, const QString& title = QString(),
                   const BoxExtras& extras = {});
  int show_error(const QString& msg, QWidget* parent = nullptr, const BoxExtras& extras = {});
  int show_critical(const QString& msg, QWidget* parent = nullptr, const QString& title = QString(),
                    const BoxExtras& extras = {});
  int show_message(const QString& msg, QWidget* parent = nullptr, const QString& title = QString(),
                   const BoxExtras& extras = {});
  int msg_box(const BoxIcon& icon, QWidget* parent, const QString& title, const QString& text,
              QMessageBox::StandardButtons buttons = QMessageBox::Ok,
              QMessageBox::StandardButton default_button = QMessageBox::NoButton, const BoxExtras& extras = {});
};

// ---------------------------------------------------------------------------
// Dialogs

class WindowModalDialog : public QDialog, public MessageBoxMixin {
  Q_OBJECT

 public:
  explicit WindowModalDialog(QWidget* parent, const std::optional<QString>& title = std::nullopt);
  QWidget* message_box_widget() override { return this; }
};

// "Please wait" over a task on the dialog's own thread; shown at once, the
// caller need not keep it.  When the task ends the dialog is accepted (which
// stops its thread), then on_success or on_error runs.  It deletes itself
// when its thread has finished.
class WaitingDialog : public WindowModalDialog {
  Q_OBJECT

 public:
  WaitingDialog(QWidget* parent, const QString& message, TaskFunc task, TaskSuccess on_success = {},
                TaskError on_error = {});
  // Blocks until the thread ends.
  void wait();
  void update(const QString& text);
  TaskThread* thread() const { return thread_; }
  QLabel* label() const { return label_; }

 private:
  QLabel* label_ = nullptr;
  TaskThread* thread_ = nullptr;
};

// The same look; runs the task on the GUI thread (blocking it), then accepts.
class BlockingWaitingDialog : public WindowModalDialog {
  Q_OBJECT

 public:
  BlockingWaitingDialog(QWidget* parent, const QString& message, const std::function<void()>& task);
};

// A one-line question; the text, or nothing when cancelled.
std::optional<QString> line_dialog(QWidget* parent, const QString& title, const QString& label,
                                   const QString& ok_label, const QString& default_text = QString());

// The header of text_dialog: a text (shown as a label) or a layout.
using DialogHeader = std::variant<QString, QLayout*>;
// A text box that can also load a file; the plain text, or nothing.
std::optional<QString> text_dialog(QWidget* parent, const QString& title, const DialogHeader& header,
                                   const QString& ok_label, const QString& default_text = QString(),
                                   bool allow_multi = false);

// Radio buttons, one per choice, ids 0, 1, ...
class ChoicesLayout {
 public:
  using OnClicked = std::function<void(ChoicesLayout&, QAbstractButton*)>;
  ChoicesLayout(const QString& msg, const std::vector<QString>& choices, OnClicked on_clicked = {},
                int checked_index = 0);
  QVBoxLayout* layout() const { return vbox_; }
  int selected_index() const;
  QButtonGroup* group() const { return group_; }
  QGroupBox* group_box() const { return gb_; }

 private:
  QVBoxLayout* vbox_ = nullptr;
  QGroupBox* gb_ = nullptr;
  QButtonGroup* group_ = nullptr;
};

// A button "Address" that steps the line edit through the addresses.
std::pair<QHBoxLayout*, QLineEdit*> address_field(const std::vector<QString>& addresses);

struct FilenameField {
  QGridLayout* layout;
  QLineEdit* filename_e;
  QRadioButton* b_csv;
};
FilenameField filename_field(QWidget* parent, SimpleConfig& config, const QString& defaultname,
                             const QString& select_msg);

// ---------------------------------------------------------------------------
// Buttons and labels

class EnterButton : public QPushButton {
  Q_OBJECT

 public:
  EnterButton(const QString& text, std::function<void()> func, QWidget* parent = nullptr);

 protected:
  void keyPressEvent(QKeyEvent* e) override;

 private:
  std::function<void()> func_;
};

class ThreadedButton : public QPushButton {
  Q_OBJECT

 public:
  ThreadedButton(const QString& text, TaskFunc task, TaskSuccess on_success = {}, TaskError on_error = {},
                 QWidget* parent = nullptr);

 private:
  void run_task();
  TaskFunc task_;
  TaskSuccess on_success_;
  TaskError on_error_;
  TaskThread* thread_ = nullptr;
};

// Word wrap and mouse selection; plain text unless set otherwise.
class WWLabel : public QLabel {
  Q_OBJECT

 public:
  explicit WWLabel(const QString& text = QString(), QWidget* parent = nullptr);
};

// Underlined with a pointing hand while hovered; a click shows the help.
class HelpLabel : public QLabel {
  Q_OBJECT

 public:
  HelpLabel(const QString& text, const QString& help_text, QWidget* parent = nullptr);
  const QString& help_text() const { return help_text_; }

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;

 private:
  QString help_text_;
  QFont font_;
};

class HelpButton : public QToolButton {
  Q_OBJECT

 public:
  explicit HelpButton(const QString& text, QWidget* parent = nullptr);

 private:
  QString help_text_;
};

class InfoButton : public QPushButton {
  Q_OBJECT

 public:
  explicit InfoButton(const QString& text, QWidget* parent = nullptr);

 private:
  QString help_text_;
};

// A stretch, then the buttons (absent ones skipped).
QHBoxLayout* Buttons(std::initializer_list<QWidget*> buttons);

using TextGetter = std::function<QString()>;
QPushButton* CloseButton(QDialog* dialog);
QPushButton* CopyButton(TextGetter text_getter, QWidget* parent = nullptr);
QPushButton* CopyCloseButton(TextGetter text_getter, QDialog* dialog);
QPushButton* OkButton(QDialog* dialog, const QString& label = QString());
QPushButton* CancelButton(QDialog* dialog, const QString& label = QString());

// ---------------------------------------------------------------------------
// Fields with buttons

// Small tool buttons drawn inside a field along its bottom-right edge.
class ButtonsWidget {
 public:
  virtual ~ButtonsWidget() = default;
  QToolButton* addButton(const QString& icon_name, std::function<void()> on_click, const QString& tooltip);
  QToolButton* addCopyButton();
  void resizeButtons();
  const std::vector<QToolButton*>& buttons() const { return buttons_; }

 protected:
  virtual QWidget* buttons_host() = 0;
  virtual QString buttons_text() const = 0;
  virtual int buttons_frame_width() const = 0;

 private:
  std::vector<QToolButton*> buttons_;
};

class ButtonsLineEdit : public QLineEdit, public ButtonsWidget {
  Q_OBJECT

 public:
  explicit ButtonsLineEdit(const QString& text = QString(), QWidget* parent = nullptr);

 protected:
  void resizeEvent(QResizeEvent* e) override;
  QWidget* buttons_host() override { return this; }
  QString buttons_text() const override { return text(); }
  int buttons_frame_width() const override;
};

class ButtonsTextEdit : public QPlainTextEdit, public ButtonsWidget {
  Q_OBJECT

 public:
  explicit ButtonsTextEdit(const QString& text = QString(), QWidget* parent = nullptr);
  void setText(const QString& text) { setPlainText(text); }
  QString text() const { return toPlainText(); }

 protected:
  void resizeEvent(QResizeEvent* e) override;
  QWidget* buttons_host() override { return this; }
  QString buttons_text() const override { return text(); }
  int buttons_frame_width() const override { return frameWidth(); }
};

// Password echo; clear() overwrites the text with spaces first.
class PasswordLineEdit : public QLineEdit {
  Q_OBJECT

 public:
  explicit PasswordLineEdit(QWidget* parent = nullptr);
  void clear();
};

// Mixin for a widget that accepts dropped local files ending in file_type.
// The widget forwards its dragEnterEvent, dragMoveEvent and dropEvent here.
class AcceptFileDragDrop {
 public:
  explicit AcceptFileDragDrop(QWidget* widget, QString file_type = QString());
  virtual ~AcceptFileDragDrop() = default;
  bool validateEvent(const QMimeData* mime) const;
  void handle_drag(QDragMoveEvent* e) const;  // enter and move
  void handle_drop(QDropEvent* e);
  virtual void onFileAdded(const QString& path) = 0;

 private:
  QString file_type_;
};

// ---------------------------------------------------------------------------
// Import and export of wallet metadata

// What the two need of the window.
struct MetaGuiWindow {
  std::function<QString(const QString& title, const QString& filter)> getOpenFileName;
  std::function<QString(const QString& title, const QString& filename, const QString& filter)> getSaveFileName;
  std::function<void(const QString& msg)> show_critical;
  std::function<void(const QString& msg)> show_message;
};

void import_meta_gui(const MetaGuiWindow& window, const QString& title,
                     const std::function<void(const std::string& path)>& importer,
                     const std::function<void()>& on_success);
void export_meta_gui(const MetaGuiWindow& window, const QString& title,
                     const std::function<void(const std::string& path)>& exporter);

// ---------------------------------------------------------------------------
// Helpers

// Implemented by dialogs that belong to a main window (the transaction
// dialogs): get_parent_main_window goes on from there.
class MainWindowProvider {
 public:
  virtual ~MainWindowProvider() = default;
  virtual QWidget* main_window() const = 0;
};

// Implemented by the windows that widgets inside them take their settings
// from (the wallet window, the install wizard).
class ConfigProvider {
 public:
  virtual ~ConfigProvider() = default;
  virtual SimpleConfig& provided_config() = 0;
};

// The wallet window (vantorel::qt::VantorelWindow) above the widget, at most
// 100 parents up; the install wizard when allowed; else nullptr.
QWidget* get_parent_main_window(const QObject* widget, bool allow_wizard = false);

std::string icon_path(std::string_view name);
// Cached by name; a missing file gives a null icon.
QIcon read_QIcon(std::string_view name);
std::string get_default_language();
int char_width_in_lineedit();
// Opens the URL in the system browser (a spawned process, never a fork).
void webopen(const QString& url);

}  // namespace vantorel::qt
