/*
 * Runs the setup wizard: one dialog window whose pages are swapped in and out, each waiting in its
 * own nested event loop until a button or a close ends it. A page method builds a layout, hands it
 * to exec_layout, reads the answer and passes it on through wizard_dialog, which calls the next
 * step from within the current one; going back and cancelling therefore travel outwards as
 * exceptions. Long tasks run on a worker thread while the window ignores input. The two functions
 * at the end create the wizard, drive it to a wallet or a server choice, and turn cancelling into
 * a null or false result.
 */
#include "gui/qt/installwizard.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include <QApplication>
#include <QButtonGroup>
#include <QClipboard>
#include <QGuiApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSlider>

#include "app/plugins.h"
#include "core/i18n.h"
#include "core/simple_config.h"
#include "core/threads.h"
#include "gui/interfaces/node.h"
#include "gui/interfaces/wallet.h"
#include "gui/interfaces/wizard_support.h"
#include "gui/qt/bip39_recovery_dialog.h"
#include "gui/qt/network_dialog.h"
#include "gui/qt/password_dialog.h"
#include "gui/qt/qrtextedit.h"
#include "gui/qt/qt_gui.h"
#include "gui/qt/seed_dialog.h"
#include "wallet/storage.h"
#include "wallet/wallet_db.h"

namespace vantorel::qt {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// The default argument is evaluated at each call, so a call without arguments inside a catch block
// describes the exception being handled there.
std::string representation(std::exception_ptr e = std::current_exception()) { return exception_text(e); }

// A widget holding a layout, so that a page can be put in place and taken
// away whole.
QWidget* widget_of(QLayout* layout) {
  auto* w = new QWidget;
  w->setLayout(layout);
  return w;
}

}  // namespace

QString MSG_ENTER_PASSWORD() {
  return qtr("Choose a password to encrypt your wallet keys.") + "\n" +
         qtr("Leave this field empty if you want to disable encryption.");
}

QString MSG_HW_STORAGE_ENCRYPTION() {
  return qtr("Set wallet file encryption.") + "\n" +
         qtr("Your wallet file does not contain secrets, mostly just metadata. ") +
         qtr("It also contains your master public key that allows watching your addresses.") + "\n\n" +
         qtr("Note: If you enable this setting, you will need your hardware device to open your wallet.");
}

QString WIF_HELP_TEXT() {
  return qtr("WIF keys are typed in Vantorel, based on script type.") + "\n\n" + qtr("A few examples") + ":\n" +
         "p2pkh: T4PsyoR5gC8B...       \t-> LXqi2tzER...\n" +
         "p2wpkh-p2sh: p2wpkh-p2sh:T4PsyoR5gC8B...   \t-> MUuWxSpVC...\n" +
         "p2wpkh: p2wpkh:T4PsyoR5gC8B...     \t-> ltc1q3fjf...";
}

QString MSG_PASSPHRASE_WARN_WHITESPACE() {
  return qtr("Warning") + ": " +
         qtr("You have multiple consecutive whitespaces or leading/trailing whitespaces in your passphrase.") + " " +
         qtr("This is discouraged.") + " " +
         qtr("Due to a bug, old versions of Vantorel will NOT be creating the same wallet as newer versions or "
             "other software.");
}

// Collapses each run of whitespace to one space, trims the ends and compares with the input. "a b"
// comes out unchanged and gives false; "a  b" and " a" are altered and give true. A single tab
// counts as irregular too, since it is replaced by a space. Empty text gives false.
bool has_irregular_whitespace(const QString& text) {
  static const QRegularExpression runs(QStringLiteral("\\s+"));
  QString normalised = text;
  normalised.replace(runs, QStringLiteral(" "));
  return normalised.trimmed() != text;
}

// ---------------------------------------------------------------------------
// CosignWidget

CosignWidget::CosignWidget(int m, int n, QWidget* parent) : QWidget(parent), m_(m), n_(n) {
  setMinimumSize(120, 120);
  setFixedHeight(120);
  setAccessibleName(qtr("Cosigners"));
}

void CosignWidget::set_n(int n) {
  n_ = n;
  update();
}

void CosignWidget::set_m(int m) {
  m_ = m;
  update();
}

// Draws n equal slices, the first m of them green. Qt measures pie angles in sixteenths of a
// degree, so 5760 is a full circle: with n = 3 each slice spans 1920 and they start at 0, 1920 and
// 3840. The early return keeps n = 0 out of the divisions below.
void CosignWidget::paintEvent(QPaintEvent*) {
  if (n_ <= 0) return;
  const QColor bgcolor = palette().color(QPalette::Window);
  QPainter qp(this);
  qp.setRenderHint(QPainter::Antialiasing);
  // The wide outline in the window's own colour is what shows as gaps between the slices.
  qp.setPen(QPen(bgcolor, 7, Qt::SolidLine));
  const int size = std::min(width(), height());
  const QRect r((width() - size) / 2, (height() - size) / 2, size, size);
  for (int i = 0; i < n_; ++i) {
    const int alpha = static_cast<int>(5760.0 * i / n_);
    const int alpha2 = static_cast<int>(5760.0 / n_);
    qp.setBrush(i < m_ ? Qt::green : Qt::gray);
    qp.drawPie(r, alpha, alpha2);
  }
}

// ---------------------------------------------------------------------------
// The wizard window

InstallWizard::InstallWizard(SimpleConfig& config_in, QApplication* app_in, Plugins* plugins_in, VantorelGui* gui_in)
    : QDialog(nullptr), BaseWizard(config_in, plugins_in), app(app_in), gui(gui_in) {
  // Remembered so that run_task_without_blocking_gui can refuse calls from other threads. Without
  // a gui object, the constructing thread is taken to be the GUI thread.
  gui_thread = gui ? gui->gui_thread() : std::this_thread::get_id();
  setWindowTitle(QStringLiteral("Vantorel-LTC  -  ") + qtr("Install Wizard"));
  setAccessibleName(qtr("Install Wizard"));
  setMinimumSize(600, 400);
  // Queued, so that emitting the signal returns at once and the dialog is accepted later, from the
  // event loop, not in the middle of the code that emitted it.
  connect(this, &InstallWizard::accept_signal, this, &QDialog::accept, Qt::QueuedConnection);

  title_ = new QLabel;
  title_->setTextFormat(Qt::RichText);
  main_widget_ = new QWidget;
  auto* main_layout = new QVBoxLayout(main_widget_);
  main_layout->setContentsMargins(0, 0, 0, 0);
  please_wait_ = new QLabel(qtr("Please wait..."));
  please_wait_->setTextFormat(Qt::PlainText);
  please_wait_->setAlignment(Qt::AlignCenter);
  logo_ = new QLabel;
  // The buttons are read by their visible texts, which change from page to
  // page ("Back" or "Cancel", "Next" or "Finish").
  back_button_ = new QPushButton(qtr("Back"), this);
  next_button_ = new QPushButton(qtr("Next"), this);
  next_button_->setDefault(true);
  // The exit codes are the language between the window and exec_layout: 1 is Back, 2 is Next and 0
  // is a closed window. A changed code has to be changed there too, and in select_storage, which
  // tests for 2.
  connect(back_button_, &QPushButton::clicked, this, [this] { exit_loop(1); });
  connect(next_button_, &QPushButton::clicked, this, [this] { exit_loop(2); });
  // However the dialog finishes, a page still waiting in its loop is released, so that exec_layout
  // can return and report the close.
  connect(this, &QDialog::finished, this, [this] { exit_loop(0); });

  auto* outer_vbox = new QVBoxLayout(this);
  auto* inner_vbox = new QVBoxLayout;
  inner_vbox->addWidget(title_);
  inner_vbox->addWidget(main_widget_);
  inner_vbox->addStretch(1);
  inner_vbox->addWidget(please_wait_);
  inner_vbox->addStretch(1);
  auto* scroll_widget = new QWidget;
  scroll_widget->setLayout(inner_vbox);
  auto* scroll = new QScrollArea;
  scroll->setWidget(scroll_widget);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setWidgetResizable(true);
  auto* icon_vbox = new QVBoxLayout;
  icon_vbox->addWidget(logo_);
  icon_vbox->addStretch(1);
  auto* hbox = new QHBoxLayout;
  hbox->addLayout(icon_vbox);
  hbox->addSpacing(5);
  hbox->addWidget(scroll, 1);
  outer_vbox->addLayout(hbox);
  outer_vbox->addLayout(Buttons({back_button_, next_button_}));
  set_icon("vantorel-ltc.png");
  show();
  raise();
  refresh_gui();
}

InstallWizard::~InstallWizard() {
  // The filter is normally taken out when a task ends; removing one that is not installed does
  // nothing.
  if (app) app->removeEventFilter(this);
  if (storage_password_) storage_password_->assign(storage_password_->size(), '\0');
}

// loop_ points to the loop of the innermost page that is waiting, or is null between pages, in
// which case a late click or close has no loop to end.
void InstallWizard::exit_loop(int code) {
  if (loop_) loop_->exit(code);
}

void InstallWizard::set_icon(const std::string& filename) {
  icon_filename_ = filename;
  const QPixmap pixmap(q(icon_path(filename)));
  // A missing icon file gives a null pixmap. Scaling it would only produce a Qt warning, so the
  // logo is simply emptied.
  logo_->setPixmap(pixmap.isNull() ? QPixmap() : pixmap.scaledToWidth(60, Qt::SmoothTransformation));
}

// Puts a page into the window without waiting for it. The layout pointer identifies the page: a
// call with the layout already up only refreshes title and buttons, which lets callers show a
// page, set the focus, and then pass the same layout to exec_layout. The page widget takes over
// the layout with its widgets, and they live until another layout replaces them, so answers can
// still be read after the page's loop has ended.
void InstallWizard::set_layout(QLayout* layout, const QString& title, bool next_enabled) {
  if (title.isEmpty()) {
    title_->clear();
    title_->setAccessibleName(QString());
    title_->hide();
  } else {
    // The label renders rich text, so a title such as "a < b" has to be escaped to appear
    // literally. The accessible name below is plain text and takes the title as it is.
    title_->setText(QStringLiteral("<b>%1</b>").arg(title.toHtmlEscaped()));
    // Read as the page's name on the accessibility bus.
    title_->setAccessibleName(title);
    title_->show();
  }
  // The current page is alive up to this point, so a newly made layout cannot have the same
  // address as page_layout_ and be mistaken for it.
  const bool fresh = layout != page_layout_;
  if (fresh) {
    // The previous page goes whole; nothing of it is referenced any more
    // (its loop has returned and its answer has been read).
    QWidget* old = page_;
    page_ = widget_of(layout);
    page_layout_ = layout;
    main_widget_->layout()->addWidget(page_);
    delete old;
  }
  back_button_->setEnabled(true);
  next_button_->setEnabled(next_enabled);
  // A page put up again keeps the focus its maker gave it.
  if (next_enabled && fresh) next_button_->setFocus();
  main_widget_->setVisible(true);
  page_->setVisible(true);
  please_wait_->setVisible(false);
}

// Shows a page and blocks in a nested event loop until it is answered. Next returns 2 and Back
// throws GoBack. A close throws UserCancelled, or returns 0 when raise_on_cancel is false. After a
// normal return the page is hidden but not deleted, and "Please wait..." stands in its place until
// the next set_layout.
int InstallWizard::exec_layout(QLayout* layout, const QString& title, bool raise_on_cancel, bool next_enabled) {
  set_layout(layout, title, next_enabled);
  int result = 0;
  // A window closed between two pages stays closed: the next page ends at
  // once as closed.
  if (!closed_) {
    if (!isVisible()) show();
    QEventLoop loop;
    // Page loops can nest, as when a handler running inside one page opens another. The outer
    // pointer is put back afterwards so that the buttons end the right loop again.
    QEventLoop* outer = loop_;
    loop_ = &loop;
    ++page_loops_;
    result = loop.exec();
    loop_ = outer;
  }
  // The loop has returned: from here on, raising is safe.
  if (result == 0 && raise_on_cancel) throw UserCancelled();
  if (result == 1) throw GoBack();
  // Whatever the caller does next may take a while, so the buttons are disabled and the waiting
  // text is painted by refresh_gui before control goes back.
  title_->setVisible(false);
  back_button_->setEnabled(false);
  next_button_->setEnabled(false);
  main_widget_->setVisible(false);
  please_wait_->setVisible(true);
  refresh_gui();
  return result;
}

void InstallWizard::refresh_gui() {
  // A first pass may post what the second delivers.
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
}

void InstallWizard::remove_from_recently_open(const std::string& filename) {
  config.remove_from_recently_open(filename);
}

void InstallWizard::on_error(const ExcInfo& exc_info) {
  if (exc_info.exception) {
    try {
      // Rethrown just to learn its type: a cancelled step is no error and passes silently, while
      // any other exception is swallowed here and then logged and shown from the text in exc_info.
      std::rethrow_exception(exc_info.exception);
    } catch (const UserCancelled&) {
      return;
    } catch (...) {
    }
  }
  logger().error("on_error " + exc_info.type + ": " + exc_info.text);
  show_error(q(exc_info.text));
}

// The storage and database arguments are not used. Because accept_signal is queued, the window is
// still open when this returns; start_wizard_to_select_or_create_wallet and run_network_wizard
// call accept() themselves right after it.
void InstallWizard::terminate(std::shared_ptr<WalletStorage>, std::shared_ptr<WalletDB>, bool) {
  Q_EMIT accept_signal();
}

void InstallWizard::reject() {
  // The window stays while a task runs on its behalf.
  if (task_running_) return;
  // Set before the base call, which emits finished and so ends the waiting page with code 0. From
  // then on exec_layout no longer starts a loop, and each further page reports a close at once.
  closed_ = true;
  QDialog::reject();
}

// QDialog's handler would call reject, which does nothing during a task; ignoring the event here
// as well tells Qt that the window stays.
void InstallWizard::closeEvent(QCloseEvent* event) {
  if (task_running_) {
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}

// Installed on the application while a task runs, so it sees the events of every object. It eats
// keyboard, mouse, wheel and close events aimed at the wizard or a widget inside it, and lets
// painting and timers through. isAncestorOf is true only within one window, so other top-level
// windows, even those with the wizard as parent, still get their input.
bool InstallWizard::eventFilter(QObject* watched, QEvent* event) {
  if (!task_running_) return QDialog::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::Close: {
      auto* widget = qobject_cast<QWidget*>(watched);
      if (widget && (widget == this || isAncestorOf(widget))) {
        // A close event that is eaten but left accepted would still close.
        event->ignore();
        return true;
      }
      break;
    }
    default:
      break;
  }
  return QDialog::eventFilter(watched, event);
}

// ---------------------------------------------------------------------------
// The rule between a page and its next step

void InstallWizard::wizard_dialog(const std::function<std::function<void()>()>& page) {
  for (;;) {
    // Set on each pass, because whether there is a step to return to can change once later steps
    // have run.
    back_button_->setText(can_go_back() ? qtr("Back") : qtr("Cancel"));
    std::function<void()> run_next;
    try {
      run_next = page();
    } catch (const GoBack&) {
      // On the first step the button reads "Cancel", so its GoBack means giving up: the window is
      // closed and the whole wizard unwinds.
      if (!can_go_back()) {
        close();
        throw UserCancelled();
      }
      throw;
    }
    bool show_again = false;
    while (!show_again) {
      try {
        run_next();
        return;
      } catch (const ReRunDialog&) {
        // A later step wants to be run again. The loop goes round and calls the same run_next,
        // without showing this page or asking for its answer again.
        go_back(/*rerun_previous=*/false);
      } catch (const GoBack&) {
        // Back on a later page: this step starts over from its own data.
        go_back(/*rerun_previous=*/false);
        // With an earlier step to return to, that step reruns this one from the start. The first
        // step has none, so it leaves the inner loop and lets the outer one build its page anew.
        if (can_go_back()) throw ReRunDialog();
        show_again = true;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Pages

void InstallWizard::choice_dialog(const std::string& title, const std::string& message,
                                  const std::vector<WizardChoice>& choices,
                                  std::function<void(const WizardChoice&)> run_next) {
  wizard_dialog([&]() -> std::function<void()> {
    std::vector<QString> labels;
    for (const auto& c : choices) labels.push_back(q(c.label));
    ChoicesLayout clayout(q(message), labels);
    exec_layout(clayout.layout(), q(title));
    const int index = clayout.selected_index();
    // An index outside the list, such as -1 for no selection, ends the wizard as if it had been
    // cancelled.
    if (index < 0 || index >= static_cast<int>(choices.size())) throw UserCancelled();
    // Copied into the closure, which may be called more than once, long after the page and its
    // layout object are gone.
    const WizardChoice chosen = choices[static_cast<std::size_t>(index)];
    return [run_next, chosen] { run_next(chosen); };
  });
}

int InstallWizard::query_choice(const QString& msg, const std::vector<QString>& choices) {
  ChoicesLayout clayout(msg, choices);
  exec_layout(clayout.layout(), QString());
  return clayout.selected_index();
}

// Asks for m of n with two sliders. The rule is 1 <= m <= n, with n from 2 to 15; it is kept by
// tying the upper end of the m slider to n, so no check is needed when the values are read at the
// end.
void InstallWizard::multisig_dialog(std::function<void(int m, int n)> run_next) {
  wizard_dialog([&]() -> std::function<void()> {
    auto* cw = new CosignWidget(2, 2);
    auto* m_edit = new QSlider(Qt::Horizontal);
    auto* n_edit = new QSlider(Qt::Horizontal);
    m_edit->setAccessibleName(qtr("Required signatures"));
    n_edit->setAccessibleName(qtr("Cosigners"));
    n_edit->setMinimum(2);
    n_edit->setMaximum(15);
    m_edit->setMinimum(1);
    m_edit->setMaximum(2);
    n_edit->setValue(2);
    m_edit->setValue(2);
    auto* n_label = new QLabel;
    auto* m_label = new QLabel;
    n_label->setTextFormat(Qt::PlainText);
    m_label->setTextFormat(Qt::PlainText);
    auto* grid = new QGridLayout;
    grid->addWidget(n_label, 0, 0);
    grid->addWidget(n_edit, 0, 1);
    grid->addWidget(m_label, 1, 0);
    grid->addWidget(m_edit, 1, 1);
    grid->setHorizontalSpacing(2 * char_width_in_lineedit());
    auto* backup_warning_label = new WWLabel(
        qtr("Warning: to be able to restore a multisig wallet, you should include the master public key for each "
            "cosigner in all of your backups."));
    // The lambdas copy the widget pointers, not references to these locals. The widgets belong to
    // the page, which outlives every signal they send.
    auto on_m = [=](int m) {
      m_label->setText(qtr("Require {0} signatures").replace("{0}", QString::number(m)));
      cw->set_m(m);
      // With 2 of 3, the seeds of two signers do not yield the third cosigner's master public key,
      // which a restore needs. With 2 of 2 the signers are all the cosigners, and the warning is
      // hidden.
      backup_warning_label->setVisible(cw->m() != cw->n());
    };
    auto on_n = [=](int n) {
      n_label->setText(qtr("From {0} cosigners").replace("{0}", QString::number(n)));
      cw->set_n(n);
      // Lowering n below m pulls m down with it (valueChanged follows).
      m_edit->setMaximum(n);
      // Needed here as well as in on_m: going from 2 of 2 to 2 of 3 leaves m alone, so on_m does
      // not run, yet the warning must appear.
      backup_warning_label->setVisible(cw->m() != cw->n());
    };
    connect(n_edit, &QSlider::valueChanged, n_edit, guarded(n_edit, on_n));
    connect(m_edit, &QSlider::valueChanged, m_edit, guarded(m_edit, on_m));
    // The sliders got their values before the handlers were connected, so the labels would stay
    // blank without these first calls.
    on_n(2);
    on_m(2);
    auto* vbox = new QVBoxLayout;
    vbox->addWidget(cw);
    vbox->addWidget(new WWLabel(qtr("Choose the number of signatures needed to unlock funds in your wallet:")));
    vbox->addLayout(grid);
    vbox->addSpacing(2 * char_width_in_lineedit());
    vbox->addWidget(backup_warning_label);
    exec_layout(vbox, qtr("Multi-Signature Wallet"));
    const int m = m_edit->value();
    const int n = n_edit->value();
    return [run_next, m, n] { run_next(m, n); };
  });
}

void InstallWizard::confirm(const QString& message, const QString& title) {
  auto* vbox = new QVBoxLayout;
  vbox->addWidget(new WWLabel(message));
  exec_layout(vbox, title);
}

void InstallWizard::confirm_dialog(const std::string& title, const std::string& message,
                                   std::function<void()> run_next) {
  wizard_dialog([&]() -> std::function<void()> {
    confirm(q(message), q(title));
    return run_next;
  });
}

// Asks for one line of text. Next is enabled while test accepts the text. The whitespace warning
// is shown for irregular spacing but does not hold the user back.
void InstallWizard::line_dialog(const std::string& title, const std::string& message, const std::string& default_text,
                                TextTest test, const std::string& warning, bool warn_whitespace, TextNext run_next) {
  // Presets are not asked for by the wizard's steps; the page takes none.
  wizard_dialog([&]() -> std::function<void()> {
    auto* vbox = new QVBoxLayout;
    vbox->addWidget(new WWLabel(q(message)));
    auto* line = new QLineEdit;
    line->setAccessibleName(q(title));
    line->setText(q(default_text));
    auto* warn_issue_label = new WWLabel(MSG_PASSPHRASE_WARN_WHITESPACE());
    warn_issue_label->setVisible(false);
    auto on_edit = [this, test, warn_whitespace, warn_issue_label](const QString& text) {
      next_button_->setEnabled(test(text.toStdString()));
      if (warn_whitespace) warn_issue_label->setVisible(has_irregular_whitespace(text));
    };
    // textEdited fires for typing and not for setText, so the default text is not checked through
    // this handler. That is why exec_layout below gets test(default_text) as the starting state of
    // Next.
    connect(line, &QLineEdit::textEdited, line, guarded(line, on_edit));
    vbox->addWidget(line);
    vbox->addWidget(new WWLabel(q(warning)));
    vbox->addWidget(warn_issue_label);
    exec_layout(vbox, q(title), true, test(default_text));
    const std::string text = line->text().toStdString();
    return [run_next, text] { run_next(text); };
  });
}

void InstallWizard::add_xpub_dialog(const std::string& title, const std::string& message, TextTest is_valid,
                                    bool allow_multi, bool show_wif_help, TextNext run_next) {
  wizard_dialog([&]() -> std::function<void()> {
    auto* header_layout = new QHBoxLayout;
    auto* label = new WWLabel(q(message));
    label->setMinimumWidth(400);
    header_layout->addWidget(label);
    if (show_wif_help) header_layout->addWidget(new InfoButton(WIF_HELP_TEXT()), 0, Qt::AlignRight);
    const std::string text = text_input(q(title), header_layout, is_valid, allow_multi).toStdString();
    return [run_next, text] { run_next(text); };
  });
}

void InstallWizard::add_cosigner_dialog(int index, TextTest is_valid, TextNext run_next) {
  wizard_dialog([&]() -> std::function<void()> {
    const QString title = qtr("Add Cosigner") + QStringLiteral(" %1").arg(index);
    const QString message = qtr("Please enter the master public key (xpub) of your cosigner.") + " " +
                            qtr("Enter their master private key (xprv) if you want to be able to sign for them.");
    const std::string text = text_input(title, message, is_valid).toStdString();
    return [run_next, text] { run_next(text); };
  });
}

// Shows a box for keys and returns what was entered. Next starts disabled; KeysLayout is given the
// button together with is_valid.
QString InstallWizard::text_input(const QString& title, const DialogHeader& header, TextTest is_valid,
                                  bool allow_multi) {
  auto* slayout = new KeysLayout(this, next_button_, header, std::move(is_valid), allow_multi);
  // The page goes up before the focus is set, because the box has to be in the window first.
  // exec_layout then finds the same layout in place and leaves the focus alone.
  set_layout(slayout, title, /*next_enabled=*/false);
  // Typing starts in the key box.
  slayout->text_edit()->setFocus(Qt::OtherFocusReason);
  exec_layout(slayout, title, /*raise_on_cancel=*/true, /*next_enabled=*/false);
  // slayout belongs to the page, which stays until the next set_layout, so it can still be read
  // here. The same holds for seed_input.
  return slayout->get_text();
}

// Works like text_input, but the answer has three parts: the seed and the two flags the user may
// have set through the offered options. With an empty options list none is offered.
InstallWizard::SeedAnswer InstallWizard::seed_input(const QString& title, const QString& message, TextTest is_seed,
                                                    const std::vector<std::string>& options) {
  auto* slayout = new SeedLayout(std::nullopt, message, /*icon=*/false, /*msg=*/false, options, std::move(is_seed),
                                 std::nullopt, this, next_button_);
  set_layout(slayout, title, /*next_enabled=*/false);
  // Typing starts in the seed box.
  slayout->seed_edit()->setFocus(Qt::OtherFocusReason);
  exec_layout(slayout, title, /*raise_on_cancel=*/true, /*next_enabled=*/false);
  return {slayout->get_seed().toStdString(), slayout->is_bip39, slayout->is_ext};
}

void InstallWizard::restore_seed_dialog(TextTest test,
                                        std::function<void(const std::string&, bool, bool)> run_next) {
  wizard_dialog([&]() -> std::function<void()> {
    std::vector<std::string> options;
    if (opt_ext) options.push_back("ext");
    if (opt_bip39) options.push_back("bip39");
    const SeedAnswer a = seed_input(qtr("Enter Seed"), qtr("Please enter your seed phrase in order to restore your wallet."),
                                    test, options);
    return [run_next, a] { run_next(a.seed, a.is_bip39, a.is_ext); };
  });
}

// The seed itself is passed in but not used: whether the retyped text is right is left to test
// alone. No options are offered, and the flags in the answer are dropped.
void InstallWizard::confirm_seed_dialog(const std::string&, TextTest test, TextNext run_next) {
  wizard_dialog([&]() -> std::function<void()> {
    // What was copied of the seed shown does not stay for pasting.
    if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->clear();
    const QString message = qtr("Your seed is important!") + " " +
                            qtr("If you lose your seed, your money will be permanently lost.") + " " +
                            qtr("To make sure that you have properly saved your seed, please retype it here.");
    const SeedAnswer a = seed_input(qtr("Confirm Seed"), message, test, {});
    return [run_next, a] { run_next(a.seed); };
  });
}

// Only shows the seed, so no test is handed to the layout. The one answer is whether the user
// chose the "ext" option, which run_next receives.
void InstallWizard::show_seed_dialog(const std::string& seed_text, std::function<void(bool)> run_next) {
  wizard_dialog([&]() -> std::function<void()> {
    auto* slayout = new SeedLayout(q(seed_text), qtr("Your wallet generation seed is:"), /*icon=*/true,
                                   /*msg=*/true, std::vector<std::string>{"ext"}, {}, std::nullopt, this);
    exec_layout(slayout);
    const bool is_ext = slayout->is_ext;
    return [run_next, is_ext] { run_next(is_ext); };
  });
}

void InstallWizard::show_xpub_dialog(const std::string& xpub, std::function<void()> run_next) {
  wizard_dialog([&]() -> std::function<void()> {
    const QString msg = qtr("Here is your master public key.") + " " + qtr("Please share it with your cosigners.");
    auto* vbox = new QVBoxLayout;
    vbox->addWidget(new WWLabel(msg));
    auto* edit = new ShowQRTextEdit(q(xpub));
    edit->setAccessibleName(qtr("Master Public Key"));
    vbox->addWidget(edit);
    exec_layout(vbox, qtr("Master Public Key"));
    return run_next;
  });
}

// Asks for a script type and a derivation path together. Choosing a type writes its preset path
// into the line, which the user may then edit, so the path handed on is the text in the line and
// not necessarily the preset of the chosen type.
void InstallWizard::derivation_and_script_type_gui_specific_dialog(
    const std::string& title, const std::string& message1, const std::string& message2,
    const std::vector<ScriptTypeChoice>& choices, TextTest test_text, int default_choice_idx,
    GetAccountXpub get_account_xpub, bool hide_choices, DerivationNext run_next) {
  wizard_dialog([&]() -> std::function<void()> {
    auto* vbox = new QVBoxLayout;
    auto* line = new QLineEdit;
    line->setAccessibleName(qtr("Derivation path"));
    std::vector<QString> labels;
    for (const auto& c : choices) labels.push_back(q(c.label));
    const int default_idx =
        default_choice_idx >= 0 && default_choice_idx < static_cast<int>(choices.size()) ? default_choice_idx : 0;
    // Held until this lambda returns, because the selection is read from it after the page has
    // been answered. The callback captures line, which is why the line is made first although it
    // is placed last.
    auto clayout = std::make_unique<ChoicesLayout>(
        q(message1), labels,
        [line, choices](ChoicesLayout& cl, QAbstractButton*) {
          const int idx = cl.selected_index();
          if (idx >= 0 && idx < static_cast<int>(choices.size()))
            line->setText(q(choices[static_cast<std::size_t>(idx)].derivation));
        },
        default_idx);
    QButtonGroup* group = clayout->group();
    if (get_account_xpub) {
      auto* button = new QPushButton(qtr("Detect Existing Accounts"));
      button->setAccessibleName(qtr("Detect Existing Accounts"));
      auto* hbox = new QHBoxLayout;
      hbox->addWidget(button, 0, Qt::AlignLeft);
      hbox->addStretch(1);
      vbox->addLayout(hbox);
      vbox->addWidget(new WWLabel(qtr("Or")));
      // Called by the recovery dialog with the account the user picked.
      auto on_account_select = [line, group, choices](const interfaces::Bip39Account& account) {
        // The recovery scan says "p2pkh" where the wizard's choices say "standard". Without this
        // mapping no button would match such an account.
        const std::string script_type = account.script_type == "p2pkh" ? "standard" : account.script_type;
        for (std::size_t i = 0; i < choices.size(); ++i) {
          if (choices[i].script_type == script_type) {
            if (QAbstractButton* b = group->button(static_cast<int>(i))) b->setChecked(true);
          }
        }
        // Set after the button has been checked, so that the account's own path stands even if the
        // change of selection put a preset into the line.
        line->setText(q(account.derivation_path));
      };
      // The recovery dialog needs the node, which is reached through gui. Without it the button is
      // shown but cannot be pressed.
      if (gui) {
        connect(button, &QPushButton::clicked, button, guarded(button, [this, get_account_xpub, on_account_select] {
                  open_recovery_dialog(get_account_xpub, on_account_select);
                }));
      } else {
        button->setEnabled(false);
      }
    }
    if (hide_choices) {
      // Left out of the page: the choice is fixed.
      QWidget* hidden = widget_of(clayout->layout());
      hidden->setVisible(false);
      vbox->addWidget(hidden);
    } else {
      vbox->addLayout(clayout->layout());
    }
    vbox->addWidget(new WWLabel(q(message2)));
    vbox->addWidget(line);
    line->setText(q(choices.empty() ? std::string() : choices[static_cast<std::size_t>(default_idx)].derivation));
    connect(line, &QLineEdit::textEdited, line,
            guarded(line, [this, test_text](const QString& text) { next_button_->setEnabled(test_text(text.toStdString())); }));
    exec_layout(vbox, q(title));
    const std::string derivation = line->text().toStdString();
    const int idx = clayout->selected_index();
    // Left empty when nothing is selected, for instance when there are no choices.
    const std::string script_type =
        idx >= 0 && idx < static_cast<int>(choices.size()) ? choices[static_cast<std::size_t>(idx)].script_type : "";
    return [run_next, derivation, script_type] { run_next(derivation, script_type); };
  });
}

// Shows the password page and returns the new password, if there is one, with the state of the
// encryption box. The box starts ticked.
std::pair<std::optional<std::string>, bool> InstallWizard::pw_layout(const QString& msg, int kind,
                                                                    bool force_disable_encrypt_cb) {
  PasswordLayout playout(msg, kind, next_button_, std::nullopt, force_disable_encrypt_cb);
  playout.encrypt_cb->setChecked(true);
  // The typed passwords do not stay in the fields, whatever happens.
  struct Clear {
    PasswordLayout& p;
    ~Clear() { p.clear_password_fields(); }
  } clear{playout};
  // The page is put up first, so that the fields are in the window when
  // the keyboard order is set.
  set_layout(playout.layout(), QString(), /*next_enabled=*/true);
  playout.set_keyboard_order(next_button_);
  exec_layout(playout.layout());
  return {playout.new_password(), playout.encrypt_cb->isChecked()};
}

void InstallWizard::request_password(bool force_disable_encrypt_cb,
                                     std::function<void(std::optional<std::string>, bool)> run_next) {
  wizard_dialog([&]() -> std::function<void()> {
    auto [password, encrypt] = pw_layout(MSG_ENTER_PASSWORD(), PW_NEW, force_disable_encrypt_cb);
    // encrypt is copied by name because a structured binding cannot be captured directly in C++17.
    // The password is not moved out when run_next is called, so the closure can run again after a
    // Back on a later page.
    return [run_next, password = std::move(password), encrypt = encrypt]() mutable { run_next(password, encrypt); };
  });
}

void InstallWizard::request_storage_encryption(std::function<void(bool)> run_next) {
  wizard_dialog([&]() -> std::function<void()> {
    PasswordLayoutForHW playout(MSG_HW_STORAGE_ENCRYPTION());
    playout.encrypt_cb->setChecked(true);
    exec_layout(playout.layout());
    const bool encrypt = playout.encrypt_cb->isChecked();
    return [run_next, encrypt] { run_next(encrypt); };
  });
}

// Shown without blocking, so this returns at once and the wizard page goes on waiting. An account
// picked there reaches the page through on_account_select.
void InstallWizard::open_recovery_dialog(const GetAccountXpub& get_account_xpub,
                                         const std::function<void(const interfaces::Bip39Account&)>& on_account_select) {
  if (!gui) return;
  // A new dialog per click; it deletes itself once its scan has ended.
  auto* dialog = new Bip39RecoveryDialog(this, gui->node(), get_account_xpub, on_account_select);
  dialog->show();
}

// ---------------------------------------------------------------------------
// Tasks

void InstallWizard::run_in_thread_ignoring_input(const std::function<void()>& task) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  // Input meant for the wizard is dropped (not deferred) while the task
  // runs: a close or an Escape would otherwise destroy the wizard under it,
  // or end the next page the moment it shows.
  task_running_ = true;
  if (app) app->installEventFilter(this);
  // Undoes the two lines above on every way out, so the wizard takes input again even if handling
  // an event throws.
  struct Restore {
    InstallWizard* self;
    ~Restore() {
      if (self->app) self->app->removeEventFilter(self);
      self->task_running_ = false;
    }
  } restore{this};
  Thread worker("wizard_task", [task, done] {
    try {
      task();
    } catch (...) {
    }
    done->set_value();
  });
  // 1000000 / 60 is 16666 microseconds: the wait ends as soon as the task is done, and otherwise
  // events are handled about sixty times a second.
  while (finished.wait_for(std::chrono::microseconds(1000000 / 60)) != std::future_status::ready) {
    // Painting and timers go on.
    QCoreApplication::processEvents();
  }
  worker.join();
}

// Shows a message while the task runs. The page goes up with set_layout and not exec_layout,
// because the end of the task, not a button, finishes it. on_finished runs on the calling thread,
// after the task has ended and input is accepted again, and it runs even if the task failed.
void InstallWizard::waiting_dialog(std::function<void()> task, const std::string& message,
                                   std::function<void()> on_finished) {
  auto* label = new WWLabel(q(message));
  label->setMinimumWidth(300);
  label->setAlignment(Qt::AlignCenter);
  auto* vbox = new QVBoxLayout;
  vbox->addSpacing(100);
  vbox->addWidget(label);
  set_layout(vbox, QString(), /*next_enabled=*/false);
  // set_layout enables Back on every page, so it has to be disabled after that call and not
  // before.
  back_button_->setEnabled(false);
  if (!isVisible()) show();
  // The task reports its own failures (BaseWizard's contract): one that
  // escapes anyway must not end the process from the worker thread.
  std::exception_ptr escaped;
  // escaped is written on the worker thread and read after the join, so it needs no lock.
  run_in_thread_ignoring_input([&task, &escaped] {
    try {
      task();
    } catch (...) {
      escaped = std::current_exception();
    }
  });
  if (escaped) logger().exception("waiting_dialog: the task failed", escaped);
  if (on_finished) on_finished();
}

// Like waiting_dialog, but a failure reaches the caller: the exception is caught on the worker
// thread, kept, and thrown again here on the GUI thread. waiting_dialog therefore sees no escaped
// exception to log. Calls from another thread are refused, because this creates and changes
// widgets.
void InstallWizard::run_task_without_blocking_gui(std::function<void()> task,
                                                  const std::optional<std::string>& message) {
  if (std::this_thread::get_id() != gui_thread) throw std::logic_error("must be called from GUI thread");
  std::exception_ptr failure;
  waiting_dialog(
      [&task, &failure] {
        try {
          task();
        } catch (...) {
          failure = std::current_exception();
        }
      },
      message ? *message : default_task_message(), {});
  if (failure) std::rethrow_exception(failure);
}

// ---------------------------------------------------------------------------
// Boxes

bool InstallWizard::question(const std::string& message, const std::string& title) {
  return MessageBoxMixin::question(q(message), nullptr, q(title));
}

void InstallWizard::show_error(const std::string& message) { MessageBoxMixin::show_error(q(message)); }

// ---------------------------------------------------------------------------
// The wallet file

std::pair<std::string, std::shared_ptr<WalletStorage>> InstallWizard::select_storage(
    const std::string& path, const GetWalletFromDaemon& get_wallet_from_daemon) {
  auto* vbox = new QVBoxLayout;
  auto* hbox = new QHBoxLayout;
  hbox->addWidget(new QLabel(qtr("Wallet") + ":"));
  auto* name_e = new QLineEdit;
  name_e->setAccessibleName(qtr("Wallet"));
  hbox->addWidget(name_e);
  auto* button = new QPushButton(qtr("Choose..."));
  button->setAccessibleName(qtr("Choose..."));
  hbox->addWidget(button);
  vbox->addLayout(hbox);

  auto* msg_label = new WWLabel(QString());
  // Read by its text on the accessibility bus.
  msg_label->setObjectName("message");
  vbox->addWidget(msg_label);
  auto* hbox2 = new QHBoxLayout;
  auto* pw_e = new PasswordLineEdit;
  pw_e->setObjectName("password");
  pw_e->setAccessibleName(qtr("Password"));
  pw_e->setFixedWidth(17 * char_width_in_lineedit());
  auto* pw_label = new QLabel(qtr("Password") + ":");
  hbox2->addWidget(pw_label);
  hbox2->addWidget(pw_e);
  hbox2->addStretch();
  vbox->addLayout(hbox2);

  vbox->addSpacing(50);
  auto* vbox_create_new = new QVBoxLayout;
  vbox_create_new->addWidget(new QLabel(qtr("Alternatively") + ":"), 0, Qt::AlignLeft);
  auto* button_create_new = new QPushButton(qtr("Create New Wallet"));
  button_create_new->setAccessibleName(qtr("Create New Wallet"));
  button_create_new->setMinimumWidth(120);
  vbox_create_new->addWidget(button_create_new, 0, Qt::AlignLeft);
  auto* widget_create_new = new QGroupBox;
  widget_create_new->setFlat(true);
  widget_create_new->setStyleSheet(QStringLiteral("QGroupBox { border: 0; }"));
  widget_create_new->setLayout(vbox_create_new);
  vbox_create_new->setContentsMargins(0, 0, 0, 0);
  vbox->addWidget(widget_create_new);

  const std::string wallet_folder = std::filesystem::path(path).parent_path().string();
  const std::string new_name = get_new_wallet_name(wallet_folder);

  // Shared between on_filename, which lives on in a signal connection, and the loop below. A null
  // storage means that the current name cannot be used, and Next stays disabled.
  struct State {
    std::shared_ptr<WalletStorage> storage;
    std::shared_ptr<interfaces::Wallet> loaded;
  };
  auto state = std::make_shared<State>();

  auto on_filename = [this, state, wallet_folder, get_wallet_from_daemon, msg_label, pw_e, pw_label,
                      widget_create_new](const QString& filename) {
    const std::string text = filename.toStdString();
    // An absolute path stands alone.
    const std::string wallet_path = (std::filesystem::path(wallet_folder) / text).string();
    // Dropped before anything is tried, so that a name that fails cannot leave the storage of the
    // previous name behind.
    state->storage.reset();
    state->loaded.reset();
    QString msg;
    // A wallet's journal or temporary file is not a wallet of its own.
    if (!text.empty() && is_wallet_side_file(wallet_path))
      msg = qtr("This file is not a wallet: it belongs to the wallet file beside it.");
    // A side file is refused without being opened. An empty name gets through but opens nothing,
    // and ends with "Cannot read file" below.
    if (msg.isEmpty()) try {
      if (!text.empty()) {
        state->loaded = get_wallet_from_daemon ? get_wallet_from_daemon(wallet_path) : nullptr;
        state->storage = std::make_shared<WalletStorage>(wallet_path);
      }
    } catch (const StorageReadWriteError&) {
      msg = qtr("Cannot read file") + "\n" + q(representation());
    } catch (const WalletFileException&) {
      msg = qtr("Cannot read file") + "\n" + q(representation());
    } catch (...) {
      logger().exception("select_storage: cannot open " + wallet_path);
      msg = qtr("Cannot read file") + "\n" + q(representation());
    }
    if (!msg.isEmpty()) state->storage.reset();
    next_button_->setEnabled(state->storage != nullptr);
    bool user_needs_to_enter_password = false;
    if (state->storage) {
      const WalletStorage& storage = *state->storage;
      // The order of the cases matters. A missing file has no encryption to ask about, and a
      // wallet that is already loaded needs no password even if its file is encrypted, so both
      // come before the encryption checks.
      if (!storage.file_exists()) {
        msg = qtr("This file does not exist.") + "\n" + qtr("Press 'Next' to create this wallet, or choose another file.");
      } else if (state->loaded) {
        msg = qtr("This file is already open in memory.") + "\n" + qtr("Press 'Next' to create/focus window.");
      } else if (storage.is_encrypted_with_user_pw()) {
        msg = qtr("This file is encrypted with a password.") + "\n" + qtr("Enter your password or choose another file.");
        user_needs_to_enter_password = true;
      } else if (storage.is_encrypted_with_hw_device()) {
        msg = qtr("This file is encrypted using a hardware device.") + "\n" +
              qtr("Press 'Next' to choose device to decrypt.");
      } else {
        msg = qtr("Press 'Next' to open this wallet.");
      }
    } else if (msg.isEmpty()) {
      msg = qtr("Cannot read file");
    }
    // The error's text comes from the file system and the file.
    msg_label->setText(untrusted_qstring(msg));
    // Offered beside an existing file only. When the name is that of a new file, Next already
    // creates it.
    widget_create_new->setVisible(state->storage && state->storage->file_exists());
    pw_label->setVisible(user_needs_to_enter_password);
    pw_e->setVisible(user_needs_to_enter_password);
    if (user_needs_to_enter_password) pw_e->setFocus();
  };

  connect(button, &QPushButton::clicked, button, guarded(button, [this, name_e, wallet_folder] {
            const QString chosen =
                QFileDialog::getOpenFileName(this, qtr("Select your wallet file"), q(wallet_folder));
            // The dialog returns an empty string when cancelled, and the name typed so far is
            // kept. A chosen path is absolute and so replaces wallet_folder in on_filename.
            if (!chosen.isEmpty()) name_e->setText(chosen);
          }));
  connect(button_create_new, &QPushButton::clicked, button_create_new,
          guarded(button_create_new, [name_e, new_name] { name_e->setText(q(new_name)); }));
  connect(name_e, &QLineEdit::textChanged, name_e, guarded(name_e, on_filename));
  // Set after the handler is connected, so that the first name is judged the same way as a typed
  // one.
  name_e->setText(q(std::filesystem::path(path).filename().string()));
  // setText gives no textChanged for the text the field already holds.
  if (name_e->text().isEmpty()) on_filename(QString());

  // Cleared on every way out (the field may already be gone with its page).
  QPointer<PasswordLineEdit> pw_guard(pw_e);
  struct ClearPassword {
    QPointer<PasswordLineEdit>& field;
    ~ClearPassword() {
      if (field) field->clear();
    }
  } clear_password{pw_guard};

  back_button_->setText(qtr("Cancel"));
  // Each pass shows the same page again: vbox is still the current layout, so set_layout keeps its
  // widgets with the name as typed. A pass ends in a break once the file is usable, in a continue
  // for another try, or in an exception.
  for (;;) {
    int code = 0;
    // The page is put up first, so that the focus given here stays: typing
    // starts in the password field when the file asks for one.
    set_layout(vbox, qtr("Vantorel-LTC wallet"), /*next_enabled=*/state->storage != nullptr);
    if (!pw_e->isHidden()) pw_e->setFocus(Qt::OtherFocusReason);
    try {
      code = exec_layout(vbox, qtr("Vantorel-LTC wallet"), /*raise_on_cancel=*/false,
                         /*next_enabled=*/state->storage != nullptr);
    } catch (const GoBack&) {
      // There is no step before this page, so Back, labelled "Cancel" here, counts as giving up,
      // just as closing the window does.
      throw UserCancelled();
    }
    if (code != 2) throw UserCancelled();
    if (!state->storage) continue;
    // An own reference keeps the chosen storage alive through the steps below, whatever
    // on_filename does to state meanwhile.
    std::shared_ptr<WalletStorage> storage = state->storage;
    if (get_wallet_from_daemon) {
      // Asked again when Next is pressed, because the answer on_filename got may be out of date.
      // The exception carries the loaded wallet to the caller.
      if (auto loaded = get_wallet_from_daemon(storage->path())) throw WalletAlreadyOpenInMemory(std::move(loaded));
    }
    // A new file or one without encryption needs no unlocking.
    if (!storage->file_exists() || !storage->is_encrypted()) break;
    if (storage->is_encrypted_with_user_pw()) {
      const std::string password = pw_e->text().toStdString();
      try {
        storage->decrypt(password);
        // Kept because splitting a wallet in run_upgrades needs the password once more. It is
        // wiped there, or at the latest in the destructor.
        storage_password_ = password;
        break;
      } catch (const InvalidPassword& e) {
        MessageBoxMixin::show_message(q(e.what()), nullptr, qtr("Error"));
        // A wrong password is not the end: the message is shown and the page comes up again. Any
        // other failure while decrypting cancels the wizard.
        continue;
      } catch (...) {
        logger().exception("select_storage: decrypting");
        MessageBoxMixin::show_message(untrusted_qstring(representation()), nullptr, qtr("Error"));
        throw UserCancelled();
      }
    } else if (storage->is_encrypted_with_hw_device()) {
      try {
        WizardStepArgs args;
        args.kwargs["purpose"] = HWD_SETUP_DECRYPT_WALLET;
        // The step gets the same storage object, not a copy, so what it decrypts is what this
        // function returns.
        args.kwargs["storage"] = storage;
        run("choose_hw_device", args);
      } catch (const InvalidPassword&) {
        MessageBoxMixin::show_message(qtr("Failed to decrypt using this hardware device.") + "\n" +
                                          qtr("If you use a passphrase, make sure it is correct."),
                                      nullptr, qtr("Error"));
        reset_stack();
        // The device pages may have replaced this page and deleted its widgets, so the loop cannot
        // simply go round. The selection starts over with new widgets and the path first given.
        return select_storage(path, get_wallet_from_daemon);
      } catch (const UserCancelled&) {
        throw;
      } catch (const GoBack&) {
        throw;
      } catch (...) {
        logger().exception("select_storage: decrypting with a device");
        MessageBoxMixin::show_message(untrusted_qstring(representation()), nullptr, qtr("Error"));
        throw UserCancelled();
      }
      // The step can return without having decrypted anything, so the storage itself is asked
      // whether it is open.
      if (storage->is_past_initial_decryption()) break;
      throw UserCancelled();
    } else {
      throw VantorelError("Unexpected encryption version");
    }
  }
  std::shared_ptr<WalletStorage> storage = state->storage;
  // The null storage is how start_wizard_to_select_or_create_wallet learns that it must run the
  // "new" step for this path.
  return {storage->path(), storage->file_exists() ? storage : nullptr};
}

// Brings an opened wallet file into a usable state. The cases are tried in order: a file with
// several accounts is split, a half-created wallet is completed, and an old format is upgraded. At
// most one of them is carried out in a call.
void InstallWizard::run_upgrades(std::shared_ptr<WalletStorage> storage, std::shared_ptr<WalletDB> db) {
  const std::string path = storage->path();
  // Overwrites the characters before dropping the string, because reset alone would free the
  // memory with the password still in it.
  auto wipe_password = [this] {
    if (storage_password_) storage_password_->assign(storage_password_->size(), '\0');
    storage_password_.reset();
  };
  if (db->requires_split()) {
    hide();
    const QString msg =
        qtr("The wallet '{}' contains multiple accounts, which are no longer supported since Vantorel 2.7.")
            .replace("{}", q(path)) +
        "\n\n" + qtr("Do you want to split your wallet into multiple files?");
    if (!MessageBoxMixin::question(msg)) {
      wipe_password();
      return;
    }
    // The last use of the password, which is why it is wiped after this call and not on entry.
    // Without a stored password an empty one is passed.
    const std::vector<std::string> file_list = db->split_accounts(path, *storage, storage_password_.value_or(""));
    wipe_password();
    QString joined;
    for (const auto& f : file_list) joined += q(f) + "\n";
    const QString msg2 = qtr("Your accounts have been moved to") + ":\n" + joined + "\n" +
                         qtr("Do you want to delete the old file") + ":\n" + q(path);
    if (MessageBoxMixin::question(msg2)) {
      std::error_code ec;
      std::filesystem::remove(path, ec);
      MessageBoxMixin::show_warning(qtr("The file was removed"));
    }
    // The split files are opened one by one, later.
    throw UserCancelled();
  }
  wipe_password();
  const std::optional<std::string> action = db->get_action();
  // An unfinished wallet in an old format is refused before any question is put to the user, since
  // the step below would have to work on data that has not been upgraded.
  if (action && db->requires_upgrade()) throw WalletFileException(_("Incomplete wallet files cannot be upgraded."));
  if (action) {
    hide();
    const QString msg = qtr("The file '{}' contains an incompletely created wallet.").replace("{}", q(path)) + "\n" +
                        qtr("Do you want to complete its creation now?");
    // Saying no leaves the pending action in the database. start_wizard_to_select_or_create_wallet
    // sees it there and returns no wallet, whether or not the file is deleted.
    if (!MessageBoxMixin::question(msg)) {
      if (MessageBoxMixin::question(qtr("Do you want to delete '{}'?").replace("{}", q(path)))) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
        MessageBoxMixin::show_warning(qtr("The file was removed"));
      }
      return;
    }
    show();
    // The creation goes on from what the file already holds: its content becomes the wizard's
    // data, the step works on that, and the result is put back key by key and then written. The
    // write has to come last, or the file would miss what the step added.
    BaseWizard::data = json_decode(db->dump());
    // The step belongs to the plugin that asked for it.
    WizardAction step(*action);
    if (plugins) {
      for (const auto& [name, loaded] : plugins->plugins()) {
        // The cast gives null for plugins without wizard steps. The first one that knows the
        // action is taken.
        auto* steps = dynamic_cast<WizardStepPlugin*>(loaded);
        if (steps && steps->has_wizard_step(*action)) {
          step.plugin = loaded;
          break;
        }
      }
    }
    run(step);
    for (const auto& [key, value] : BaseWizard::data.items()) db->put(key, value);
    db->write(*storage);
    return;
  }
  if (db->requires_upgrade()) upgrade_db(storage, db);
}

// ---------------------------------------------------------------------------
// The first-run question

void InstallWizard::init_network(interfaces::Node& node) {
  const QString message = qtr(
      "Vantorel communicates with remote servers to get information about your transactions and addresses. The "
      "servers all fulfill the same purpose only differing in hardware. In most cases you simply want to let "
      "Vantorel pick one at random.  However if you prefer feel free to select a server manually.");
  const std::vector<QString> choices = {qtr("Auto connect"), qtr("Select server manually")};
  const QString title = qtr("How do you want to connect to a server? ");
  ChoicesLayout clayout(message, choices);
  back_button_->setText(qtr("Cancel"));
  exec_layout(clayout.layout(), title);
  const int r = clayout.selected_index();
  if (r == 1) {
    // Its Tor probe stops when the layout goes, at the end of this call.
    NetworkChoiceLayout nlayout(node, config, /*wizard=*/true);
    // A page closed without an answer may return 0. In that case the layout is not accepted and
    // the setting is not saved.
    if (exec_layout(nlayout.layout(), QString()) != 0) {
      nlayout.accept();
      config.set_key("auto_connect", node.get_network_parameters().auto_connect, /*save=*/true);
    }
    return;
  }
  interfaces::NetworkParameters params = node.get_network_parameters();
  // The node is told only when this would change something and it has a network to apply it to.
  // The call goes through a worker thread so that the window keeps painting; node can be captured
  // by reference because the call waits for the task.
  if (!params.auto_connect && node.network_status().has_network) {
    params.auto_connect = true;
    run_task_without_blocking_gui([&node, params] { node.set_network_parameters(params); });
  }
  config.set_key("auto_connect", true, /*save=*/true);
}

// ---------------------------------------------------------------------------
// The path from a wallet path to a wallet

std::unique_ptr<interfaces::Wallet> start_wizard_to_select_or_create_wallet(VantorelGui& gui, const std::string& path) {
  interfaces::Node& node = gui.node();
  InstallWizard wizard(gui.config(), gui.app(), node.plugins(), &gui);
  // Declared after the wizard, so it runs just before the wizard is destroyed, on every return and
  // exception. The returned wallet is created before that, while the wizard still exists.
  struct Terminate {
    InstallWizard& w;
    ~Terminate() {
      w.terminate();
      // The queued accept ends the window before it goes.
      w.accept();
    }
  } terminate_at_end{wizard};
  std::shared_ptr<WalletStorage> storage;
  std::shared_ptr<WalletDB> db;
  try {
    auto [chosen_path, opened] = wizard.select_storage(path, [&node](const std::string& p) {
      // get_wallet returns a unique pointer; the conversion to a shared one keeps null as null,
      // which select_storage reads as "not open".
      return std::shared_ptr<interfaces::Wallet>(node.get_wallet(p));
    });
    if (!opened) {
      wizard.run("new");
      // An import of nothing usable ends the wizard without settings.
      if (!wizard.pw_args) return nullptr;
      std::tie(storage, db) = wizard.create_storage(chosen_path);
    } else {
      storage = opened;
      // Upgrades are set to manual, so that run_upgrades can first ask the user about splitting or
      // completing the wallet.
      db = std::make_shared<WalletDB>(std::string(storage->read()), storage->take_journal(), /*manual_upgrades=*/true);
      wizard.run_upgrades(storage, db);
    }
  } catch (const UserCancelled&) {
    return nullptr;
  } catch (const GoBack&) {
    return nullptr;
  } catch (const WalletAlreadyOpenInMemory& e) {
    // The exception holds a shared pointer, which cannot give up its object to the unique pointer
    // returned here, so the node is asked for a new one by path.
    return node.get_wallet(e.wallet->storage_path());
  }
  // An action still pending means that creation was not completed, and such a wallet is not
  // started. Past the try block, db is set whenever storage is.
  if (!storage || db->get_action()) return nullptr;
  return interfaces::start_wallet_from_storage(node, storage, db);
}

// Shows only the server question, in a wizard of its own. Returns true when it was answered and
// false when it was cancelled or left by Back. On each of these ways out the window is accepted
// before the wizard object goes.
bool run_network_wizard(VantorelGui& gui) {
  InstallWizard wizard(gui.config(), gui.app(), gui.node().plugins(), &gui);
  try {
    wizard.init_network(gui.node());
  } catch (const UserCancelled&) {
    wizard.terminate();
    wizard.accept();
    return false;
  } catch (const GoBack&) {
    wizard.terminate();
    wizard.accept();
    return false;
  }
  wizard.terminate();
  wizard.accept();
  return true;
}

}  // namespace vantorel::qt
