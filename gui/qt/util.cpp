/*
 * Builds the shared pieces of the Qt interface: message boxes, waiting and input dialogs, button
 * rows, fields with buttons in their corner, file prompts, and helpers for text, icons and the
 * browser. The mixin's boxes pass through msg_box, which picks the innermost open modal dialog as
 * parent when none is given, and end in custom_message_box. Long work either runs on a TaskThread,
 * whose callbacks close a dialog or re-enable a button, or blocks the caller behind a dialog
 * painted beforehand. Many factories return widgets or layouts without a parent; these belong to
 * the caller until a layout installed on a widget adopts them.
 */
#include "gui/qt/util.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QClipboard>
#include <QCursor>
#include <QDesktopServices>
#include <QDir>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QEnterEvent>
#include <QFile>
#include <QFileDialog>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLocale>
#include <QMimeData>
#include <QMouseEvent>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRadioButton>
#include <QResizeEvent>
#include <QStyle>
#include <QToolTip>
#include <QUrl>

#include "core/exceptions.h"
#include "core/i18n.h"
#include "core/logging.h"
#include "core/plain_text.h"
#include "core/simple_config.h"
#include "gui/qt/qrtextedit.h"

namespace vantorel::qt {

namespace {

const NamedLogger& logger() { return get_logger("gui.qt"); }

// "{}" (and "{0}", "{1}") filled in with the arguments; a translation that
// lacks a place-holder simply loses that value.
QString fill(QString text, const QString& a, const QString& b = QString()) {
  // With a = "labels" and b = "/tmp/x.json", "Your {0} were exported to '{1}'" becomes "Your
  // labels were exported to '/tmp/x.json'". A bare "{}" also takes the first value, wherever it
  // occurs.
  text.replace(QStringLiteral("{0}"), a);
  text.replace(QStringLiteral("{1}"), b);
  text.replace(QStringLiteral("{}"), a);
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// Constants

#if defined(_WIN32)
const char* const MONOSPACE_FONT = "Lucida Console";
#elif defined(__APPLE__)
const char* const MONOSPACE_FONT = "Monaco";
#else
// A generic family name that the platform's font matching resolves to an installed fixed-width
// font.
const char* const MONOSPACE_FONT = "monospace";
#endif

// Each code from 0 to 7 has a row; several share a picture (2 and 5, and also 4, 6 and 7). A new
// status code needs a row here before its icon can be looked up.
const std::map<int, std::string>& pr_icons() {
  // The request and invoice status codes: unpaid 0, expired 1, unknown 2,
  // paid 3, in flight 4, failed 5, routing 6, paid but unconfirmed 7.
  static const std::map<int, std::string> icons = {
      {2, "warning.png"},     {0, "unpaid.png"}, {3, "confirmed.png"},   {1, "expired.png"},
      {4, "unconfirmed.png"}, {5, "warning.png"}, {6, "unconfirmed.png"}, {7, "unconfirmed.png"},
  };
  return icons;
}

// One list for the whole process, handed out by reference so that callers add to and remove from
// it directly. It holds plain pointers and owns nothing, so an entry must be taken out before its
// widget is destroyed.
std::vector<QWidget*>& dialogs() {
  static std::vector<QWidget*> list;
  return list;
}

// ---------------------------------------------------------------------------
// Text

QString untrusted_qstring(std::string_view utf8) {
  return QString::fromStdString(sanitize_untrusted_text(utf8));
}

// Goes through UTF-8 so that both overloads apply the same sanitising.
QString untrusted_qstring(const QString& text) { return untrusted_qstring(text.toStdString()); }

QString qtr(std::string_view text) { return QString::fromStdString(_(text)); }

// Replaces the first "{}" only and does not scan the inserted text: fill1("{} of {}", "3") gives
// "3 of {}", which a second call can complete. Text without a place-holder comes back unchanged.
QString fill1(QString text, const QString& arg) {
  const qsizetype at = text.indexOf("{}");
  if (at >= 0) text.replace(at, 2, arg);
  return text;
}

// ---------------------------------------------------------------------------
// Errors

void route_exception(const QObject* origin, std::exception_ptr e) noexcept {
  // The function is noexcept, so an exception leaving it would end the process; building the
  // report and the sink itself may both throw, hence the outer try.
  try {
    const ExcInfo info = make_exc_info(e);
    const QObject* o = origin;
    // The walk starts at the origin itself and climbs its parents, so the nearest sink gets the
    // error. The bound of 100 objects ends the walk even if the parent chain is damaged.
    for (int i = 0; i < 100 && o != nullptr; ++i, o = o->parent()) {
      // ErrorSink is reached by a cross-cast from the QObject, which needs the run-time type; the
      // const is dropped because on_error is called on a mutable sink.
      if (auto* sink = dynamic_cast<ErrorSink*>(const_cast<QObject*>(o))) {
        sink->on_error(info);
        return;
      }
    }
    logger().exception("uncaught exception in an event handler", e);
  } catch (...) {
    // Logging can fail too, for example when memory is short; that last failure is swallowed
    // because nothing is left to report it to.
    try {
      logger().exception("the error handler failed");
    } catch (...) {
    }
  }
}

// ---------------------------------------------------------------------------
// Message boxes

int custom_message_box(const BoxIcon& icon, QWidget* parent, const QString& title, const QString& text,
                       QMessageBox::StandardButtons buttons, QMessageBox::StandardButton default_button,
                       const BoxExtras& extras) {
  // The box lives on the stack and exec() runs a nested event loop, so other events are handled
  // while the caller waits here.
  QMessageBox d(parent);
  // A custom picture replaces the standard icon for information boxes only; warnings, errors and
  // questions keep the icon that shows their severity.
  if (icon.pixmap && icon.icon == QMessageBox::Information)
    d.setIconPixmap(*icon.pixmap);
  else
    d.setIcon(icon.icon);
  d.setWindowTitle(title);
  d.setText(text);
  d.setStandardButtons(buttons);
  d.setWindowModality(Qt::WindowModal);
  if (default_button != QMessageBox::NoButton) d.setDefaultButton(default_button);
  // The format is set explicitly in both branches, since Qt's default guesses from the content
  // whether a text is markup. With plain text, a message containing "<b>" shows those characters
  // as they are.
  if (extras.rich_text) {
    d.setTextFormat(Qt::RichText);
    d.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse);
    // QMessageBox offers no setting for opening links, so its inner label is looked up by Qt's
    // object name. If no such label is found, the box still works but its links do not open a
    // browser.
    if (auto* label = d.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) label->setOpenExternalLinks(true);
  } else {
    d.setTextFormat(Qt::PlainText);
    d.setTextInteractionFlags(Qt::TextSelectableByMouse);
  }
  if (extras.checkbox != nullptr) d.setCheckBox(extras.checkbox);
  d.exec();
  // The caller keeps its check box: it must outlive the box.
  if (extras.checkbox != nullptr) {
    extras.checkbox->hide();
    extras.checkbox->setParent(nullptr);
  }
  // Escape or the window's close button counts as the box's escape button: Ok when it is the only
  // one, No in a Yes/No question.
  return static_cast<int>(d.standardButton(d.clickedButton()));
}

// Follows open modal dialogs down to the innermost one. If the window has dialog A open and A has
// box B open, the result is B, so a new box lands on top instead of behind a dialog that blocks
// its parent. A null window stands for the mixin's own widget, and the result is null only when
// that is null too.
QWidget* MessageBoxMixin::top_level_window_recurse(QWidget* window, const WindowTest& test) {
  QWidget* w = window != nullptr ? window : message_box_widget();
  if (w == nullptr) return nullptr;
  for (QObject* child : w->children()) {
    // The children also include layouts and other objects that are not widgets; hidden dialogs are
    // passed over as well, since they block nothing.
    auto* cw = qobject_cast<QWidget*>(child);
    if (cw == nullptr || !cw->isVisible()) continue;
    if (qobject_cast<WindowModalDialog*>(cw) == nullptr && qobject_cast<QMessageBox*>(cw) == nullptr) continue;
    // A dialog refused by the test is skipped together with everything opened from it.
    if (test && !test(cw)) continue;
    // The first match decides; later siblings are not searched.
    return top_level_window_recurse(cw, test);
  }
  return w;
}

QWidget* MessageBoxMixin::top_level_window(const WindowTest& test) { return top_level_window_recurse(nullptr, test); }

// No is the default button, so pressing Enter without reading does not confirm. Any result other
// than Yes counts as false.
bool MessageBoxMixin::question(const QString& msg, QWidget* parent, const QString& title, const BoxIcon& icon,
                               const BoxExtras& extras) {
  return msg_box(icon, parent, title, msg, QMessageBox::Yes | QMessageBox::No, QMessageBox::No, extras) ==
         QMessageBox::Yes;
}

// An empty title is replaced by a translated one at call time, so it follows the current language.
int MessageBoxMixin::show_warning(const QString& msg, QWidget* parent, const QString& title,
                                  const BoxExtras& extras) {
  return msg_box(QMessageBox::Warning, parent, title.isEmpty() ? qtr("Warning") : title, msg, QMessageBox::Ok,
                 QMessageBox::NoButton, extras);
}

// Uses the warning icon under the title "Error"; show_critical is the one with the critical icon.
int MessageBoxMixin::show_error(const QString& msg, QWidget* parent, const BoxExtras& extras) {
  return msg_box(QMessageBox::Warning, parent, qtr("Error"), msg, QMessageBox::Ok, QMessageBox::NoButton, extras);
}

int MessageBoxMixin::show_critical(const QString& msg, QWidget* parent, const QString& title,
                                   const BoxExtras& extras) {
  return msg_box(QMessageBox::Critical, parent, title.isEmpty() ? qtr("Critical Error") : title, msg,
                 QMessageBox::Ok, QMessageBox::NoButton, extras);
}

int MessageBoxMixin::show_message(const QString& msg, QWidget* parent, const QString& title,
                                  const BoxExtras& extras) {
  return msg_box(QMessageBox::Information, parent, title.isEmpty() ? qtr("Information") : title, msg,
                 QMessageBox::Ok, QMessageBox::NoButton, extras);
}

int MessageBoxMixin::msg_box(const BoxIcon& icon, QWidget* parent, const QString& title, const QString& text,
                             QMessageBox::StandardButtons buttons, QMessageBox::StandardButton default_button,
                             const BoxExtras& extras) {
  // The parent is looked up at the moment of showing, because the innermost dialog changes as
  // dialogs open and close. A parent passed in is used as it is.
  if (parent == nullptr) parent = top_level_window();
  return custom_message_box(icon, parent, title, text, buttons, default_button, extras);
}

// ---------------------------------------------------------------------------
// Dialogs

WindowModalDialog::WindowModalDialog(QWidget* parent, const std::optional<QString>& title) : QDialog(parent) {
  // Blocks input to the parent window and its ancestors only; other top-level windows stay usable.
  setWindowModality(Qt::WindowModal);
  if (title) setWindowTitle(*title);
}

namespace {

QWidget* waiting_parent(QWidget* parent) {
  // A parent that can show message boxes yields its innermost open dialog, so the waiting dialog
  // is not hidden behind one. Any other parent, null included, is returned unchanged.
  if (auto* mixin = dynamic_cast<MessageBoxMixin*>(parent)) {
    if (QWidget* top = mixin->top_level_window()) return top;
  }
  return parent;
}

}  // namespace

WaitingDialog::WaitingDialog(QWidget* parent, const QString& message, TaskFunc task, TaskSuccess on_success,
                             TaskError on_error)
    : WindowModalDialog(waiting_parent(parent), qtr("Please wait")) {
  // The dialog must be created with new, since it deletes itself through deleteLater. The
  // constructor returns at once while the task runs on the thread, and results arrive through the
  // callbacks.
  auto* vbox = new QVBoxLayout(this);
  label_ = new QLabel(message, this);
  label_->setTextFormat(Qt::PlainText);
  vbox->addWidget(label_);
  // The thread is a child of the dialog, so deleting the dialog destroys it; destroying a running
  // thread is fatal in Qt. That is why deletion hangs on the thread's finished signal and not on
  // the dialog's own.
  thread_ = new TaskThread(this);
  // Accepting (or closing) the dialog ends its thread after this task; the
  // dialog goes once the thread has finished.
  connect(this, &QDialog::finished, thread_, &TaskThread::stop);
  connect(thread_, &TaskThread::finished, this, &QObject::deleteLater);
  // Stays empty when the caller gave no handler, so the thread receives an empty function rather
  // than a wrapper that would call an empty one.
  TaskSuccess success;
  if (on_success)
    success = [this, on_success = std::move(on_success)](const std::any& r) {
      guarded_call(this, [&] { on_success(r); });
    };
  TaskError error;
  if (on_error)
    error = [this, on_error = std::move(on_error)](const ExcInfo& e) { guarded_call(this, [&] { on_error(e); }); };
  // The accept() callback closes the dialog, which emits QDialog::finished and thereby stops the
  // thread through the connection above.
  thread_->add(std::move(task), std::move(success), [this] { accept(); }, std::move(error));
  show();
}

void WaitingDialog::wait() { thread_->wait(); }

void WaitingDialog::update(const QString& text) { label_->setText(text); }

BlockingWaitingDialog::BlockingWaitingDialog(QWidget* parent, const QString& message,
                                             const std::function<void()>& task)
    : WindowModalDialog(parent, qtr("Please wait")) {
  // The task runs inside this constructor on the calling thread, so the dialog is already closed
  // when the constructor returns. For the same reason the task's exception comes out of the
  // constructor.
  auto* vbox = new QVBoxLayout(this);
  auto* label = new QLabel(message, this);
  label->setTextFormat(Qt::PlainText);
  vbox->addWidget(label);
  show();
  // Gives the dialog a chance to be painted before the task holds up the event loop.
  QCoreApplication::processEvents();
  try {
    task();
  } catch (...) {
    // Closes the dialog before the exception travels on, so that an error box shown by the caller
    // does not appear beside a stale "Please wait".
    accept();
    throw;
  }
  accept();
}

std::optional<QString> line_dialog(QWidget* parent, const QString& title, const QString& label,
                                   const QString& ok_label, const QString& default_text) {
  // Widgets created without a parent below are adopted by the dialog through its layout and
  // destroyed with it, on every way out.
  WindowModalDialog dialog(parent, title);
  dialog.setMinimumWidth(500);
  auto* l = new QVBoxLayout(&dialog);
  auto* text_label = new QLabel(label);
  text_label->setTextFormat(Qt::PlainText);
  l->addWidget(text_label);
  auto* txt = new QLineEdit;
  txt->setText(default_text);
  l->addWidget(txt);
  l->addLayout(Buttons({CancelButton(&dialog), OkButton(&dialog, ok_label)}));
  // Cancelling gives nullopt, while accepting an empty field gives an empty string; callers can
  // tell the two apart.
  if (dialog.exec() == QDialog::Accepted) return txt->text();
  return std::nullopt;
}

std::optional<QString> text_dialog(QWidget* parent, const QString& title, const DialogHeader& header,
                                   const QString& ok_label, const QString& default_text, bool allow_multi) {
  WindowModalDialog dialog(parent, title);
  dialog.setMinimumWidth(600);
  auto* l = new QVBoxLayout(&dialog);
  // The header is either a text, shown in a wrapping label, or a ready-made layout that the dialog
  // takes over. A null layout simply adds nothing.
  if (const auto* text = std::get_if<QString>(&header))
    l->addWidget(new WWLabel(*text));
  else if (QLayout* layout = std::get<QLayout*>(header))
    l->addLayout(layout);
  auto* txt = new ScanQRTextEdit(QString(), allow_multi);
  if (!default_text.isEmpty()) txt->setText(default_text);
  l->addWidget(txt);
  l->addLayout(Buttons({CancelButton(&dialog), OkButton(&dialog, ok_label)}));
  if (dialog.exec() == QDialog::Accepted) return txt->toPlainText();
  return std::nullopt;
}

ChoicesLayout::ChoicesLayout(const QString& msg, const std::vector<QString>& choices, OnClicked on_clicked,
                             int checked_index) {
  // Created without a parent: the caller has to add it to a layout of its own.
  vbox_ = new QVBoxLayout;
  QString title = msg;
  // A group box title does not wrap, so a message of 51 characters or more goes into a wrapping
  // label above and the box stays untitled. Exactly 50 characters still make a title.
  if (msg.size() > 50) {
    vbox_->addWidget(new WWLabel(msg));
    title.clear();
  }
  gb_ = new QGroupBox(title);
  vbox_->addWidget(gb_);
  auto* vbox2 = new QVBoxLayout(gb_);
  group_ = new QButtonGroup(gb_);
  for (std::size_t i = 0; i < choices.size(); ++i) {
    auto* button = new QRadioButton(gb_);
    button->setText(choices[i]);
    vbox2->addWidget(button);
    // The button's id is the position of its choice, which is what selected_index() returns later.
    group_->addButton(button, static_cast<int>(i));
    if (static_cast<int>(i) == checked_index) button->setChecked(true);
  }
  // The handler keeps a plain pointer to this object, so the object must live as long as the group
  // box can be clicked. Checking a button from code, as the loop above does, does not emit
  // buttonClicked.
  if (on_clicked)
    QObject::connect(group_, &QButtonGroup::buttonClicked, gb_,
                     guarded(gb_, [this, on_clicked = std::move(on_clicked)](QAbstractButton* b) {
                       on_clicked(*this, b);
                     }));
}

// Returns -1 when nothing is checked, for example after a checked_index outside the list and
// before the first click.
int ChoicesLayout::selected_index() const { return group_->checkedId(); }

std::pair<QHBoxLayout*, QLineEdit*> address_field(const std::vector<QString>& addresses) {
  auto* hbox = new QHBoxLayout;
  auto* address_e = new QLineEdit;
  if (!addresses.empty()) address_e->setText(addresses.front());
  auto* button = new QPushButton(qtr("Address"));
  // The list is captured by value, so the caller's vector may go. Each click steps to the next
  // entry: with A, B, C the field goes A, B, C and back to A. Text that is not in the list leads
  // to the first entry.
  QObject::connect(button, &QPushButton::clicked, address_e, [address_e, addresses] {
    // Taking front() of an empty vector is undefined, so without addresses the button does
    // nothing.
    if (addresses.empty()) return;
    const auto it = std::find(addresses.begin(), addresses.end(), address_e->text());
    if (it == addresses.end() || std::next(it) == addresses.end())
      address_e->setText(addresses.front());
    else
      address_e->setText(*std::next(it));
  });
  hbox->addWidget(button);
  hbox->addWidget(address_e);
  return {hbox, address_e};
}

FilenameField filename_field(QWidget* parent, SimpleConfig& config, const QString& defaultname,
                             const QString& select_msg) {
  auto* grid = new QGridLayout;
  auto* format_label = new QLabel(qtr("Format"));
  format_label->setTextFormat(Qt::PlainText);
  grid->addWidget(format_label, 0, 0);
  auto* b1 = new QRadioButton(qtr("CSV"));
  // CSV starts out selected, whatever extension the default name has. This button is also
  // returned, so the caller can read the chosen format from it.
  b1->setChecked(true);
  auto* b2 = new QRadioButton(qtr("json"));
  // The group makes the two buttons exclusive and, as a child of the first, lives as long as it
  // does.
  auto* group = new QButtonGroup(b1);
  group->addButton(b1);
  group->addButton(b2);
  grid->addWidget(b1, 0, 1);
  grid->addWidget(b2, 0, 2);

  // Starts in the configured directory, or in the home directory when none is configured.
  const QString directory =
      QString::fromStdString(config.get_string("io_dir", QDir::homePath().toStdString()));
  const QString path = QDir(directory).filePath(defaultname);
  auto* filename_e = new QLineEdit(path);
  auto* file_button = new QPushButton(qtr("File"));
  QObject::connect(file_button, &QPushButton::clicked, filename_e, [parent, filename_e, select_msg] {
    const QString text = filename_e->text();
    // Offers the filter that fits the present extension: "x.csv" gives "*.csv", and anything else
    // gives "*.json".
    const QString filter = text.endsWith(QStringLiteral(".csv")) ? QStringLiteral("*.csv") : QStringLiteral("*.json");
    const QString p = QFileDialog::getSaveFileName(parent, select_msg, text, filter);
    // A cancelled file dialog returns an empty name, and the field then keeps its text.
    if (!p.isEmpty()) filename_e->setText(p);
  });
  // Choosing a format rewrites the extension in the field, "labels.json" to "labels.csv" here and
  // back in the handler below. A name without the other extension stays as it is.
  QObject::connect(b1, &QRadioButton::clicked, filename_e, [filename_e] {
    filename_e->setText(filename_e->text().replace(QStringLiteral(".json"), QStringLiteral(".csv")));
  });
  QObject::connect(b2, &QRadioButton::clicked, filename_e, [filename_e] {
    filename_e->setText(filename_e->text().replace(QStringLiteral(".csv"), QStringLiteral(".json")));
  });
  grid->addWidget(file_button, 1, 0);
  grid->addWidget(filename_e, 1, 1, 1, 2);
  return {grid, filename_e, b1};
}

// ---------------------------------------------------------------------------
// Buttons and labels

EnterButton::EnterButton(const QString& text, std::function<void()> func, QWidget* parent)
    : QPushButton(text, parent), func_(std::move(func)) {
  // Mouse clicks and Space arrive here; Return and Enter are handled in keyPressEvent.
  connect(this, &QPushButton::clicked, this, guarded(this, [this] {
            if (func_) func_();
          }));
}

void EnterButton::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
    guarded_call(this, [this] {
      if (func_) func_();
    });
    // The base class is not called for Return and Enter: it could click the button and run the
    // function a second time, or pass the key on to the dialog's default button.
    return;
  }
  // Space, Tab and the rest keep the button's usual handling.
  QPushButton::keyPressEvent(e);
}

ThreadedButton::ThreadedButton(const QString& text, TaskFunc task, TaskSuccess on_success, TaskError on_error,
                               QWidget* parent)
    : QPushButton(text, parent), task_(std::move(task)), on_success_(std::move(on_success)),
      on_error_(std::move(on_error)) {
  connect(this, &QPushButton::clicked, this, guarded(this, [this] { run_task(); }));
}

void ThreadedButton::run_task() {
  // Disabled until the task ends, so that a second click cannot start a parallel run.
  setEnabled(false);
  // Each run gets a fresh thread, which deletes itself once it has finished.
  auto* thread = new TaskThread(this);
  thread_ = thread;
  connect(thread, &TaskThread::finished, thread, &QObject::deleteLater);
  TaskSuccess success;
  if (on_success_)
    success = [this](const std::any& r) { guarded_call(this, [&] { on_success_(r); }); };
  TaskError error;
  if (on_error_) error = [this](const ExcInfo& e) { guarded_call(this, [&] { on_error_(e); }); };
  thread->add(
      task_, std::move(success),
      [this, thread] {
        setEnabled(true);
        thread->stop();
        // Cleared only if the member still points to this run's thread, so a newer run's pointer
        // would survive.
        if (thread_ == thread) thread_ = nullptr;
      },
      std::move(error));
}

WWLabel::WWLabel(const QString& text, QWidget* parent) : QLabel(parent) {
  // Markup in the text is shown literally, not interpreted.
  setTextFormat(Qt::PlainText);
  setText(text);
  setWordWrap(true);
  setTextInteractionFlags(Qt::TextSelectableByMouse);
}

HelpLabel::HelpLabel(const QString& text, const QString& help_text, QWidget* parent)
    : QLabel(parent), help_text_(help_text) {
  setTextFormat(Qt::PlainText);
  setText(text);
  // A private copy of the font, whose underline the enter and leave handlers switch on and off.
  font_ = font();
}

void HelpLabel::mouseReleaseEvent(QMouseEvent* e) {
  guarded_call(this, [&] {
    // The help text is shown as plain text here, unlike in HelpButton and InfoButton, where it is
    // rich text. The box blocks, so the base class sees the release only after it is closed.
    custom_message_box(QMessageBox::Information, this, qtr("Help"), help_text_);
    QLabel::mouseReleaseEvent(e);
  });
}

void HelpLabel::enterEvent(QEnterEvent* e) {
  font_.setUnderline(true);
  setFont(font_);
  setCursor(QCursor(Qt::PointingHandCursor));
  QLabel::enterEvent(e);
}

void HelpLabel::leaveEvent(QEvent* e) {
  font_.setUnderline(false);
  setFont(font_);
  setCursor(QCursor(Qt::ArrowCursor));
  QLabel::leaveEvent(e);
}

HelpButton::HelpButton(const QString& text, QWidget* parent) : QToolButton(parent), help_text_(text) {
  setText(QStringLiteral("?"));
  setFocusPolicy(Qt::NoFocus);
  // About two average characters wide: at the minimum character width of 9 this is 19.8, rounded
  // to 20 pixels.
  setFixedWidth(static_cast<int>(std::lround(2.2 * char_width_in_lineedit())));
  connect(this, &QToolButton::clicked, this, guarded(this, [this] {
            custom_message_box(QMessageBox::Information, this, qtr("Help"), help_text_, QMessageBox::Ok,
                               QMessageBox::NoButton, BoxExtras{.rich_text = true});
          }));
}

InfoButton::InfoButton(const QString& text, QWidget* parent) : QPushButton(qtr("Info"), parent), help_text_(text) {
  setFocusPolicy(Qt::NoFocus);
  setFixedWidth(6 * char_width_in_lineedit());
  connect(this, &QPushButton::clicked, this, guarded(this, [this] {
            custom_message_box(QMessageBox::Information, this, qtr("Info"), help_text_, QMessageBox::Ok,
                               QMessageBox::NoButton, BoxExtras{.rich_text = true});
          }));
}

QHBoxLayout* Buttons(std::initializer_list<QWidget*> buttons) {
  auto* hbox = new QHBoxLayout;
  // The stretch comes first and takes the spare width, which pushes the buttons to the right edge.
  hbox->addStretch(1);
  // Null entries are skipped, so a caller can list an optional button in place.
  for (QWidget* b : buttons)
    if (b != nullptr) hbox->addWidget(b);
  return hbox;
}

QPushButton* CloseButton(QDialog* dialog) {
  auto* b = new QPushButton(qtr("Close"));
  // close() passes through the dialog's closeEvent, which may refuse; CancelButton calls reject()
  // instead.
  QObject::connect(b, &QPushButton::clicked, dialog, &QDialog::close);
  b->setDefault(true);
  return b;
}

QPushButton* CopyButton(TextGetter text_getter, QWidget* parent) {
  auto* b = new QPushButton(qtr("Copy"), parent);
  // The text is fetched at the click, not when the button is made, so the clipboard gets the
  // current text.
  QObject::connect(b, &QPushButton::clicked, b, guarded(b, [text_getter = std::move(text_getter)] {
                     QGuiApplication::clipboard()->setText(text_getter());
                   }));
  return b;
}

QPushButton* CopyCloseButton(TextGetter text_getter, QDialog* dialog) {
  auto* b = new QPushButton(qtr("Copy and Close"));
  QObject::connect(b, &QPushButton::clicked, dialog, guarded(dialog, [dialog, text_getter = std::move(text_getter)] {
                     // Copying comes before closing: if the getter throws, the dialog stays open.
                     QGuiApplication::clipboard()->setText(text_getter());
                     dialog->close();
                   }));
  b->setDefault(true);
  return b;
}

QPushButton* OkButton(QDialog* dialog, const QString& label) {
  auto* b = new QPushButton(label.isEmpty() ? qtr("OK") : label);
  QObject::connect(b, &QPushButton::clicked, dialog, &QDialog::accept);
  // As the default button it also answers Enter typed in a line edit of the dialog.
  b->setDefault(true);
  return b;
}

QPushButton* CancelButton(QDialog* dialog, const QString& label) {
  auto* b = new QPushButton(label.isEmpty() ? qtr("Cancel") : label);
  QObject::connect(b, &QPushButton::clicked, dialog, &QDialog::reject);
  return b;
}

// ---------------------------------------------------------------------------
// Fields with buttons

QToolButton* ButtonsWidget::addButton(const QString& icon_name, std::function<void()> on_click,
                                      const QString& tooltip) {
  // The buttons are children of the field itself and lie on top of its text area, so they are
  // destroyed with the field.
  QWidget* host = buttons_host();
  auto* button = new QToolButton(host);
  button->setIcon(read_QIcon(icon_name.toStdString()));
  button->setIconSize(QSize(25, 25));
  button->setCursor(QCursor(Qt::PointingHandCursor));
  button->setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 0px; }"));
  // Tab goes from field to field, not through the field's own buttons
  // (which a Space would press by surprise).
  button->setFocusPolicy(Qt::NoFocus);
  button->setVisible(true);
  button->setToolTip(tooltip);
  QObject::connect(button, &QToolButton::clicked, button, guarded(host, std::move(on_click)));
  // The order of adding decides the place: resizeButtons puts the first button rightmost. It sets
  // the position at the field's next resize, so buttons are best added before the field is laid
  // out.
  buttons_.push_back(button);
  return button;
}

QToolButton* ButtonsWidget::addCopyButton() {
  return addButton(
      QStringLiteral("copy.png"),
      [this] {
        QGuiApplication::clipboard()->setText(buttons_text());
        QToolTip::showText(QCursor::pos(), qtr("Text copied to clipboard"), buttons_host());
      },
      qtr("Copy to clipboard"));
}

void ButtonsWidget::resizeButtons() {
  QWidget* host = buttons_host();
  const int frame = buttons_frame_width();
  const QRect r = host->rect();
  // Places the buttons from right to left along the bottom edge. For a 200 by 30 field with frame
  // 2, x starts at 199 - 2 - 10 = 187 and y is 29 - 2 = 27; two buttons of 27 by 27 then land at x
  // = 160 and x = 133, both at the top, y = 0.
  int x = r.right() - frame - 10;
  const int y = r.bottom() - frame;
  for (QToolButton* button : buttons_) {
    const QSize sz = button->sizeHint();
    x -= sz.width();
    button->move(x, y - sz.height());
  }
}

ButtonsLineEdit::ButtonsLineEdit(const QString& text, QWidget* parent) : QLineEdit(text, parent) {}

int ButtonsLineEdit::buttons_frame_width() const { return style()->pixelMetric(QStyle::PM_DefaultFrameWidth); }

void ButtonsLineEdit::resizeEvent(QResizeEvent* e) {
  QLineEdit::resizeEvent(e);
  resizeButtons();
}

ButtonsTextEdit::ButtonsTextEdit(const QString& text, QWidget* parent) : QPlainTextEdit(text, parent) {}

void ButtonsTextEdit::resizeEvent(QResizeEvent* e) {
  QPlainTextEdit::resizeEvent(e);
  resizeButtons();
}

PasswordLineEdit::PasswordLineEdit(QWidget* parent) : QLineEdit(parent) { setEchoMode(QLineEdit::Password); }

void PasswordLineEdit::clear() {
  // Overwrite the text before it goes, so the characters do not linger.
  setText(QString(text().size(), QLatin1Char(' ')));
  QLineEdit::clear();
}

AcceptFileDragDrop::AcceptFileDragDrop(QWidget* widget, QString file_type) : file_type_(std::move(file_type)) {
  // Without this Qt delivers no drag events to the widget. The widget's own drag and drop handlers
  // still have to call handle_drag and handle_drop.
  widget->setAcceptDrops(true);
}

// All or nothing: one remote URL or one file with another ending refuses the whole drop. The
// ending is compared with case, so "a.TXN" does not match ".txn".
bool AcceptFileDragDrop::validateEvent(const QMimeData* mime) const {
  if (mime == nullptr || !mime->hasUrls()) return false;
  const QList<QUrl> urls = mime->urls();
  if (urls.isEmpty()) return false;
  for (const QUrl& url : urls)
    if (!url.isLocalFile() || !url.toLocalFile().endsWith(file_type_)) return false;
  return true;
}

void AcceptFileDragDrop::handle_drag(QDragMoveEvent* e) const {
  if (validateEvent(e->mimeData())) {
    // Copy is forced so that the source does not treat the drop as a move and remove its files.
    e->setDropAction(Qt::CopyAction);
    e->accept();
  } else {
    e->ignore();
  }
}

void AcceptFileDragDrop::handle_drop(QDropEvent* e) {
  if (!validateEvent(e->mimeData())) {
    e->ignore();
    return;
  }
  e->accept();
  // Files are handed over one at a time, in the order of the drop.
  for (const QUrl& url : e->mimeData()->urls()) onFileAdded(url.toLocalFile());
}

// ---------------------------------------------------------------------------
// Metadata import and export

namespace {
const QString META_FILTER = QStringLiteral("JSON (*.json);;All files (*)");
}

void import_meta_gui(const MetaGuiWindow& window, const QString& title,
                     const std::function<void(const std::string& path)>& importer,
                     const std::function<void()>& on_success) {
  const QString filename = window.getOpenFileName(fill(qtr("Open {} file"), title), META_FILTER);
  // An empty name means the user cancelled, which ends the import without a message.
  if (filename.isEmpty()) return;
  try {
    importer(filename.toStdString());
  } catch (const FileImportFailed& e) {
    // Only FileImportFailed becomes a box here; any other exception goes on to the caller.
    window.show_critical(QString::fromStdString(e.what()));
    return;
  }
  window.show_message(fill(qtr("Your {} were successfully imported"), title));
  // Reached only after a successful import; on_success may be empty.
  if (on_success) on_success();
}

void export_meta_gui(const MetaGuiWindow& window, const QString& title,
                     const std::function<void(const std::string& path)>& exporter) {
  // For the title "labels" the suggested name is "vantorel-ltc_labels.json".
  const QString filename = window.getSaveFileName(fill(qtr("Select file to save your {}"), title),
                                                  fill(QStringLiteral("vantorel-ltc_{}.json"), title), META_FILTER);
  if (filename.isEmpty()) return;
  try {
    exporter(filename.toStdString());
  } catch (const FileExportFailed& e) {
    window.show_critical(QString::fromStdString(e.what()));
    return;
  }
  window.show_message(fill(qtr("Your {0} were exported to '{1}'"), title, filename));
}

// ---------------------------------------------------------------------------
// Helpers

QWidget* get_parent_main_window(const QObject* widget, bool allow_wizard) {
  QObject* o = const_cast<QObject*>(widget);
  for (int i = 0; i < 100 && o != nullptr; ++i, o = o->parent()) {
    // The class is matched by its full name as a string, so renaming the class or its namespace
    // would compile and simply no longer match. The widget itself is tested first, then its
    // parents, up to 100 objects.
    if (o->inherits("vantorel::qt::VantorelWindow")) return qobject_cast<QWidget*>(o);
    // A provider's answer ends the search, even when it is null.
    if (const auto* provider = dynamic_cast<const MainWindowProvider*>(o)) return provider->main_window();
    if (allow_wizard && o->inherits("vantorel::qt::InstallWizard")) return qobject_cast<QWidget*>(o);
  }
  return nullptr;
}

std::string icon_path(std::string_view name) { return resource_path({"data", "gui", "icons", std::string(name)}); }

QIcon read_QIcon(std::string_view name) {
  // The transparent comparison lets find() take the string_view without building a string. The
  // cache has no lock, so calls must stay on one thread, which for icons is the GUI thread.
  static std::map<std::string, QIcon, std::less<>> cache;
  if (const auto it = cache.find(name); it != cache.end()) return it->second;
  const QString path = QString::fromStdString(icon_path(name));
  // A missing file gives an empty icon, and that is cached too, so the disk is asked once per
  // cached name.
  const QIcon icon = QFile::exists(path) ? QIcon(path) : QIcon();
  // Once 1000 names are stored, further icons are still returned but loaded anew on each call.
  if (cache.size() < 1000) cache.emplace(std::string(name), icon);
  return icon;
}

std::string get_default_language() {
  const std::string name = QLocale::system().name().toStdString();
  // The system name, such as "de_DE", must equal a language code exactly. The entry with an empty
  // code is no real language and is passed over; without a match the result is "en_UK".
  for (const auto& [code, _label] : languages())
    if (!code.empty() && code == name) return name;
  return "en_UK";
}

int char_width_in_lineedit() {
  const QFontMetrics fm(QApplication::font("QLineEdit"));
  // The lower bound of 9 pixels keeps widths derived from this usable with very narrow fonts. The
  // application object must already exist, because its font is read.
  return std::max(9, fm.averageCharWidth());
}

void webopen(const QString& url) {
  const QUrl target(url);
#if defined(__linux__)
  if (!qEnvironmentVariableIsEmpty("APPIMAGE")) {
    // The browser must not inherit the bundle's libraries: it is spawned
    // with an environment without LD_LIBRARY_PATH (no fork of this
    // multithreaded process that runs our own code in the child).
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("LD_LIBRARY_PATH"));
    QProcess process;
    process.setProgram(QStringLiteral("xdg-open"));
    // The address is passed as one argument without a shell, so characters such as "&" reach the
    // browser unchanged.
    process.setArguments({target.toString(QUrl::FullyEncoded)});
    process.setProcessEnvironment(env);
    process.setStandardInputFile(QProcess::nullDevice());
    // The started program is detached and outlives the local QProcess; only a failure to start is
    // noticed here, and it is logged without a box.
    if (!process.startDetached()) logger().warning("could not start the browser");
    return;
  }
#endif
  QDesktopServices::openUrl(target);
}

}  // namespace vantorel::qt
