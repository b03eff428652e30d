/*
 * Builds the widgets that collect passwords and hands the typed text back as optional strings.
 * PasswordLayout owns the fields' behaviour: each change of text re-rates the password and
 * re-enables OK and the encryption box. A change-password dialog gets its layout from its subclass
 * through setup(), while the plain prompt builds its own single field. Control then passes to
 * run(), which executes the dialog, copies the results only on acceptance and clears the password
 * fields before it returns. Widgets belong to the Qt parent they end up in, whereas the layout
 * objects belong to the dialogs, so the fields' slots depend on those objects still existing.
 */
#include "gui/qt/password_dialog.h"

#include <cmath>
#include <set>
#include <vector>

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPointer>

#include "core/i18n.h"

namespace vantorel::qt {

// ---------------------------------------------------------------------------
// Strength

int password_strength_index(const QString& password) {
  // Code points rather than UTF-16 units, so a character outside the basic plane counts once.
  const QList<uint> cps = password.toUcs4();
  // Without this return, log(0) times a length of 0 gives NaN, and std::min(3.0, NaN) yields 3.0:
  // an empty password would get the top rating.
  if (cps.isEmpty()) return 0;
  const std::set<uint> distinct(cps.begin(), cps.end());
  const double n = std::log(static_cast<double>(distinct.size()));
  bool any_digit = false;
  bool all_digits = true;
  bool extra = false;
  for (uint c : cps) {
    // isDigit accepts any Unicode decimal digit, while the test below is ASCII only, so a
    // non-ASCII digit counts both as a digit and as an extra character.
    const bool digit = QChar::isDigit(static_cast<char32_t>(c));
    any_digit = any_digit || digit;
    all_digits = all_digits && digit;
    const bool ascii_alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    extra = extra || !ascii_alnum;
  }
  // Digits earn the bonus only when mixed with something else: "12345678" gets none and scores 8 *
  // ln 8 / 20 = 0.83, index 0.
  const double num = (any_digit && !all_digits) ? 1 : 0;
  // True only for mixed case: text that equals its own upper-case or lower-case form gets no
  // bonus.
  const double caps = (password != password.toUpper() && password != password.toLower()) ? 1 : 0;
  // Length times the natural log of the distinct count plus up to three bonuses, over 20.
  // "abc123de" gives 8 * (2.08 + 1) / 20 = 1.23, index 1; "Abcdefgh1!" gives 10 * (2.30 + 3) / 20
  // = 2.65, index 2. One character repeated has ln 1 = 0, so "aaaaaaaa" scores 0 at that length.
  const double score = static_cast<double>(cps.size()) * (n + caps + num + (extra ? 1 : 0)) / 20.0;
  // The cap at 3 keeps the result a valid index into the four-entry rating and colour tables.
  return static_cast<int>(std::min(3.0, std::floor(score)));
}

QString check_password_strength(const QString& password) {
  static const char* const ratings[] = {"Weak", "Medium", "Strong", "Very Strong"};
  return qtr(ratings[password_strength_index(password)]);
}

// ---------------------------------------------------------------------------
// Accessibility of password fields

namespace {

// A password field as the accessibility layer sees it: an editable text
// with its name and the password state, but no value and no text
// interface, so that no client reads the characters or their number.
class AccessiblePasswordField : public QAccessibleWidget {
 public:
  explicit AccessiblePasswordField(QWidget* w) : QAccessibleWidget(w, QAccessible::EditableText) {}
  QString text(QAccessible::Text t) const override {
    // Only the value is withheld; the name and other texts still come from the base class, so a
    // screen reader can announce which field has the focus.
    if (t == QAccessible::Value) return QString();
    return QAccessibleWidget::text(t);
  }
  // Ignores writes, so an accessibility client cannot change the field through this call.
  void setText(QAccessible::Text, const QString&) override {}
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.passwordEdit = true;
    s.editable = true;
    s.focusable = true;
    return s;
  }
  // Refuses every interface type, not just the text one, so clients get no action interface from
  // the field either.
  void* interface_cast(QAccessible::InterfaceType) override { return nullptr; }
};

// Qt calls this with a class name and the object. Returning nullptr for other names lets Qt go on
// to its other factories, so ordinary line edits keep their normal accessibility.
QAccessibleInterface* password_field_factory(const QString& key, QObject* object) {
  if (key != QLatin1String(PasswordLineEdit::staticMetaObject.className())) return nullptr;
  auto* w = qobject_cast<QLineEdit*>(object);
  if (w == nullptr) return nullptr;
  return new AccessiblePasswordField(w);
}

// Plain text format makes any markup in a translated string appear literally instead of being
// rendered.
QLabel* plain_label(const QString& text) {
  auto* l = new QLabel(text);
  l->setTextFormat(Qt::PlainText);
  return l;
}

// The message label, the lock icon left of it.
QGridLayout* logo_grid(const QString& msg, bool locked, QLabel*& label_out) {
  // The message may come from a caller, hence plain text; the added newline leaves a blank line
  // below it.
  auto* label = new QLabel(msg + QStringLiteral("\n"));
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label_out = label;
  auto* grid = new QGridLayout;
  grid->setSpacing(8);
  grid->setColumnMinimumWidth(0, 70);
  grid->setColumnStretch(1, 1);
  auto* logo = new QLabel;
  logo->setAlignment(Qt::AlignCenter);
  const QIcon icon = read_QIcon(locked ? "lock.png" : "unlock.png");
  // With no icon the label stays empty, but the minimum width of column 0 still keeps the message
  // aligned.
  if (!icon.isNull()) logo->setPixmap(icon.pixmap(36).scaledToWidth(36, Qt::SmoothTransformation));
  grid->addWidget(logo, 0, 0);
  // Spans columns 1 and 2; PasswordLayoutForHW places its box under it with the same span in row
  // 1.
  grid->addWidget(label, 0, 1, 1, 2);
  return grid;
}

PasswordLineEdit* password_field(const QString& object_name, const QString& accessible_name) {
  auto* e = new PasswordLineEdit;
  e->setObjectName(object_name);
  e->setAccessibleName(accessible_name);
  return e;
}

}  // namespace

// Both constructors that make password fields call this first, because Qt caches an object's
// accessible interface: a field queried before the factory is installed would keep the default
// one. The flag is not synchronised, so call it on the GUI thread.
void install_password_accessibility() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  QAccessible::installFactory(&password_field_factory);
}

// ---------------------------------------------------------------------------
// PasswordLayout

PasswordLayout::PasswordLayout(const QString& msg, int kind, QAbstractButton* ok_button,
                               std::optional<interfaces::WalletPasswordState> wallet, bool force_disable_encrypt_cb)
    : kind_(kind), ok_button_(ok_button), force_disable_encrypt_cb_(force_disable_encrypt_cb) {
  install_password_accessibility();
  pw = password_field(QStringLiteral("pw"), qtr("Current Password"));
  new_pw = password_field(QStringLiteral("new_pw"), kind == PW_PASSPHRASE ? qtr("Passphrase") : qtr("Password"));
  conf_pw = password_field(QStringLiteral("conf_pw"),
                           kind == PW_PASSPHRASE ? qtr("Confirm Passphrase") : qtr("Confirm Password"));

  vbox_ = new QVBoxLayout;
  auto* grid = new QGridLayout;
  grid->setSpacing(8);
  grid->setColumnMinimumWidth(0, 150);
  grid->setColumnMinimumWidth(1, 100);
  grid->setColumnStretch(1, 1);

  if (kind == PW_PASSPHRASE) {
    auto* label = new QLabel(msg + QStringLiteral("\n"));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    vbox_->addWidget(label);
    grid->addWidget(plain_label(qtr("Passphrase:")), 1, 0);
    grid->addWidget(new_pw, 1, 1);
    grid->addWidget(plain_label(qtr("Confirm Passphrase:")), 2, 0);
    grid->addWidget(conf_pw, 2, 1);
    // The current field is not shown; it stays owned by a hidden parent.
    pw->setParent(nullptr);
    // pw must exist for every kind, since clear_password_fields() uses it without a null test. The
    // hidden holder gives it an owner that goes into the layout and is deleted with the other
    // widgets.
    auto* holder = new QWidget;
    holder->hide();
    pw->setParent(holder);
    vbox_->addWidget(holder);
  } else {
    // Depends only on the wallet having a password, not on the kind; without wallet state the
    // current field is hidden.
    const bool with_current = wallet && wallet->has_password;
    QLabel* label = nullptr;
    QGridLayout* logo = logo_grid(msg, with_current, label);
    vbox_->addLayout(logo);
    if (with_current) {
      grid->addWidget(plain_label(qtr("Current Password:")), 0, 0);
      grid->addWidget(pw, 0, 1);
    } else {
      auto* holder = new QWidget;
      holder->hide();
      pw->setParent(holder);
      vbox_->addWidget(holder);
    }
    grid->addWidget(plain_label(kind == PW_CHANGE ? qtr("New Password:") : qtr("Password:")), 1, 0);
    grid->addWidget(new_pw, 1, 1);
    grid->addWidget(plain_label(qtr("Confirm Password:")), 2, 0);
    grid->addWidget(conf_pw, 2, 1);
    pw_strength_ = new QLabel;
    pw_strength_->setObjectName(QStringLiteral("pw_strength"));
    pw_strength_->setTextFormat(Qt::RichText);  // the program's own colours
    grid->addWidget(pw_strength_, 3, 0, 1, 2);
    // The slot captures this object, so the PasswordLayout must exist for as long as the field's
    // text can change. The passphrase kind makes no strength label and no such connection.
    QObject::connect(new_pw, &QLineEdit::textChanged, new_pw, guarded(new_pw, [this] { pw_changed(); }));
  }

  encrypt_cb = new QCheckBox(qtr("Encrypt wallet file"));
  encrypt_cb->setObjectName(QStringLiteral("encrypt_cb"));
  encrypt_cb->setEnabled(false);
  grid->addWidget(encrypt_cb, 4, 0, 1, 2);
  // The box is created for this kind too, because enable_OK() uses it without a null test.
  if (kind == PW_PASSPHRASE) encrypt_cb->setVisible(false);

  vbox_->addLayout(grid);

  QObject::connect(new_pw, &QLineEdit::textChanged, new_pw, guarded(new_pw, [this] { enable_OK(); }));
  QObject::connect(conf_pw, &QLineEdit::textChanged, conf_pw, guarded(conf_pw, [this] { enable_OK(); }));
  // Sets the starting state: two empty fields are equal, so OK starts enabled while the encryption
  // box is disabled.
  enable_OK();
}

namespace {

// Deletes a layout that no widget owns, with the widgets and layouts in it.
void delete_unowned_layout(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) delete w;
    if (QLayout* inner = item->layout()) {
      delete_unowned_layout(inner);
      continue;  // the inner layout was its own item
    }
    delete item;
  }
  delete layout;
}

}  // namespace

PasswordLayout::~PasswordLayout() {
  // vbox_ reads null once a widget has deleted it, and has a parent once it was placed in a widget
  // or another layout. Only a layout still without a parent is freed here, which avoids a double
  // delete.
  if (vbox_ && vbox_->parent() == nullptr) delete_unowned_layout(vbox_);
}

QString PasswordLayout::title() const {
  switch (kind_) {
    case PW_CHANGE:
      return qtr("Change Password");
    case PW_PASSPHRASE:
      return qtr("Enter Passphrase");
    default:
      return qtr("Enter Password");
  }
}

void PasswordLayout::pw_changed() {
  if (pw_strength_ == nullptr) return;
  const QString password = new_pw->text();
  // An empty field shows no rating at all, since the rating function would call it Weak.
  if (password.isEmpty()) {
    pw_strength_->setText(QString());
    return;
  }
  // Indexed like the ratings, so both tables must keep the same order and length; the two highest
  // ratings share a colour.
  static const char* const colors[] = {"Red", "Blue", "Green", "Green"};
  const int index = password_strength_index(password);
  pw_strength_->setText(qtr("Password Strength") + QStringLiteral(": ") + QStringLiteral("<font color=") +
                        QLatin1String(colors[index]) + QStringLiteral(">") + check_password_strength(password) +
                        QStringLiteral("</font>"));
}

void PasswordLayout::enable_OK() {
  // Typing "abc" against "ab" disables both controls; matching non-empty texts enable both, unless
  // the box is force-disabled. Disabling the box leaves its check mark as it was, so isChecked()
  // can still be true while it is greyed out.
  const bool equal = new_pw->text() == conf_pw->text();
  if (ok_button_ != nullptr) ok_button_->setEnabled(equal);
  encrypt_cb->setEnabled(equal && !new_pw->text().isEmpty() && !force_disable_encrypt_cb_);
}

std::optional<std::string> PasswordLayout::old_password() const {
  if (kind_ == PW_CHANGE) {
    const QString text = pw->text();
    if (text.isEmpty()) return std::nullopt;
    return text.toStdString();
  }
  return std::nullopt;
}

// Does not compare with the confirm field; it relies on OK having been enabled only while the two
// were equal. The result is UTF-8.
std::optional<std::string> PasswordLayout::new_password() const {
  const QString text = new_pw->text();
  if (text.isEmpty() && kind_ != PW_PASSPHRASE) return std::nullopt;
  return text.toStdString();
}

void PasswordLayout::clear_password_fields() {
  // Clearing a non-empty field emits textChanged, which runs pw_changed() and enable_OK(), so this
  // object and its OK button must still exist.
  for (PasswordLineEdit* e : {pw, new_pw, conf_pw}) e->clear();
}

void PasswordLayout::set_keyboard_order(QWidget* next) {
  std::vector<QWidget*> chain;
  // The parent is tested as well because an unused current field sits in a holder, and it is the
  // holder that hide() was called on.
  if (kind_ == PW_CHANGE && !pw->isHidden() && pw->parentWidget() != nullptr &&
      !pw->parentWidget()->isHidden())
    chain.push_back(pw);
  chain.push_back(new_pw);
  chain.push_back(conf_pw);
  if (kind_ != PW_PASSPHRASE) chain.push_back(encrypt_cb);
  if (next != nullptr) chain.push_back(next);
  // Links neighbours pairwise: for five widgets, pw, new_pw, conf_pw, encrypt_cb and next, this
  // makes four calls. The widgets must already share a window for the tab order to take effect.
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) QWidget::setTabOrder(chain[i], chain[i + 1]);
  chain.front()->setFocus(Qt::TabFocusReason);
}

// ---------------------------------------------------------------------------
// PasswordLayoutForHW

PasswordLayoutForHW::PasswordLayoutForHW(const QString& msg, std::optional<interfaces::WalletPasswordState> wallet) {
  vbox_ = new QVBoxLayout;
  QLabel* label = nullptr;
  // The lock here shows file encryption, whereas PasswordLayout shows whether a password is set.
  QGridLayout* logo = logo_grid(msg, wallet && wallet->has_storage_encryption, label);
  vbox_->addLayout(logo);
  encrypt_cb = new QCheckBox(qtr("Encrypt wallet file"));
  encrypt_cb->setObjectName(QStringLiteral("encrypt_cb"));
  encrypt_cb->setEnabled(true);
  logo->addWidget(encrypt_cb, 1, 1, 1, 2);
}

QString PasswordLayoutForHW::title() const { return qtr("Toggle Encryption"); }

// ---------------------------------------------------------------------------
// Change-password dialogs

ChangePasswordDialogBase::ChangePasswordDialogBase(QWidget* parent, const interfaces::WalletPasswordState& wallet)
    : WindowModalDialog(parent), wallet_(wallet), is_encrypted_(wallet.has_storage_encryption) {
  setObjectName(QStringLiteral("change_password_dialog"));
}

ChangePasswordDialogBase::~ChangePasswordDialogBase() = default;

// Runs from the subclass constructors, because a virtual call in the base constructor could not
// reach the subclass's create_password_layout().
void ChangePasswordDialogBase::setup() {
  // OK must exist before the layout is created, since PasswordLayout sets its enabled state while
  // being constructed.
  ok_button_ = OkButton(this);
  ok_button_->setObjectName(QStringLiteral("ok"));
  const Layout l = create_password_layout(wallet_, is_encrypted_, ok_button_);
  encrypt_cb_ = l.encrypt_cb;
  setWindowTitle(l.title);
  auto* vbox = new QVBoxLayout(this);
  // Gives the inner layout a parent, so from here the dialog owns it and ~PasswordLayout leaves it
  // alone.
  vbox->addLayout(l.layout);
  vbox->addStretch(1);
  auto* cancel = CancelButton(this);
  cancel->setObjectName(QStringLiteral("cancel"));
  vbox->addLayout(Buttons({cancel, ok_button_}));
  encrypt_cb_->setChecked(is_encrypted_);
}

QCheckBox* ChangePasswordDialogBase::encrypt_checkbox() const { return encrypt_cb_; }

ChangePasswordDialogForSW::ChangePasswordDialogForSW(QWidget* parent, const interfaces::WalletPasswordState& wallet)
    : ChangePasswordDialogBase(parent, wallet) {
  setup();
  // Must follow setup(), which sets the box to the file's current state. A wallet without a
  // password thus proposes encryption, although the box stays disabled until a new password is
  // typed twice.
  if (!wallet.has_password) encrypt_checkbox()->setChecked(true);
}

ChangePasswordDialogForSW::~ChangePasswordDialogForSW() {
  // Runs while playout_ and the child widgets are still alive: members go after this body, and the
  // children later still, in the QWidget destructor.
  if (playout_) playout_->clear_password_fields();
}

ChangePasswordDialogBase::Layout ChangePasswordDialogForSW::create_password_layout(
    const interfaces::WalletPasswordState& wallet, bool is_encrypted, QAbstractButton* ok_button) {
  QString msg;
  // The missing password is tested first, so that message wins whatever the encryption state is.
  if (!wallet.has_password) {
    msg = qtr("Your wallet is not protected.") + " " + qtr("Use this dialog to add a password to your wallet.");
  } else if (!is_encrypted) {
    msg = qtr("Your litecoins are password protected. However, your wallet file is not encrypted.") + " " +
          qtr("Use this dialog to change your password.");
  } else {
    msg = qtr("Your wallet is password protected and encrypted.") + " " +
          qtr("Use this dialog to change your password.");
  }
  playout_ = std::make_unique<PasswordLayout>(msg, PW_CHANGE, ok_button, wallet,
                                              /*force_disable_encrypt_cb=*/!wallet.can_have_keystore_encryption);
  return {playout_->title(), playout_->layout(), playout_->encrypt_cb};
}

ChangePasswordDialogForSW::Result ChangePasswordDialogForSW::run() {
  Result result;
  try {
    if (exec() == QDialog::Accepted) {
      result.ok = true;
      // The texts are copied out before the fields are cleared below; after a cancel the optionals
      // stay empty.
      result.old_password = playout_->old_password();
      result.new_password = playout_->new_password();
      result.encrypt_file = playout_->encrypt_cb->isChecked();
    }
  } catch (...) {
    // Clears the fields on the exception path too, then passes the exception on unchanged.
    playout_->clear_password_fields();
    throw;
  }
  playout_->clear_password_fields();
  return result;
}

ChangePasswordDialogForHW::ChangePasswordDialogForHW(QWidget* parent, const interfaces::WalletPasswordState& wallet)
    : ChangePasswordDialogBase(parent, wallet) {
  setup();
}

ChangePasswordDialogForHW::~ChangePasswordDialogForHW() = default;

// The OK button is left unused: with no password to confirm, nothing here has to disable it.
ChangePasswordDialogBase::Layout ChangePasswordDialogForHW::create_password_layout(
    const interfaces::WalletPasswordState& wallet, bool is_encrypted, QAbstractButton*) {
  QString msg = is_encrypted ? qtr("Your wallet file is encrypted.") : qtr("Your wallet file is NOT encrypted.");
  msg += QStringLiteral("\n") +
         qtr("Note: If you enable this setting, you will need your hardware device to open your wallet.") +
         QStringLiteral("\n") + qtr("Use this dialog to toggle encryption.");
  playout_ = std::make_unique<PasswordLayoutForHW>(msg, wallet);
  return {playout_->title(), playout_->layout(), playout_->encrypt_cb};
}

ChangePasswordDialogForHW::Result ChangePasswordDialogForHW::run() {
  Result result;
  if (exec() == QDialog::Accepted) {
    result.ok = true;
    // Reports the box as it stands, even when the user did not change it, so a caller must compare
    // it with the current state to detect a toggle.
    result.encrypt_file = playout_->encrypt_cb->isChecked();
  }
  return result;
}

// ---------------------------------------------------------------------------
// PasswordDialog

PasswordDialog::PasswordDialog(QWidget* parent, const std::optional<QString>& msg)
    : WindowModalDialog(parent, qtr("Enter Password")) {
  install_password_accessibility();
  setObjectName(QStringLiteral("password_dialog"));
  pw_ = password_field(QStringLiteral("password"), qtr("Password"));
  auto* vbox = new QVBoxLayout(this);
  // A missing message and an empty one both fall back to the default prompt.
  auto* label = new QLabel(msg && !msg->isEmpty() ? *msg : qtr("Please enter your password"));
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  vbox->addWidget(label);
  auto* grid = new QGridLayout;
  grid->setSpacing(8);
  grid->addWidget(plain_label(qtr("Password")), 1, 0);
  grid->addWidget(pw_, 1, 1);
  vbox->addLayout(grid);
  auto* cancel = CancelButton(this);
  cancel->setObjectName(QStringLiteral("cancel"));
  auto* ok = OkButton(this);
  ok->setObjectName(QStringLiteral("ok"));
  vbox->addLayout(Buttons({cancel, ok}));
  // Runs once the field is in the grid; the row passed is the field's own, where columns 0 and 1
  // are already taken.
  interfaces::run_password_dialog_hook(*pw_, *grid, 1);
  // Set after the hook, so the password field asks for the focus last, whatever the hook added.
  pw_->setFocus();
}

// Covers a dialog destroyed without run(); the field is still alive here because child widgets are
// deleted later, by the base class.
PasswordDialog::~PasswordDialog() { pw_->clear(); }

std::optional<std::string> PasswordDialog::run() {
  std::optional<std::string> result;
  try {
    // Accepting an empty field gives an empty string, which differs from the none of a cancelled
    // prompt.
    if (exec() == QDialog::Accepted) result = pw_->text().toStdString();
  } catch (...) {
    pw_->clear();
    throw;
  }
  pw_->clear();
  return result;
}

}  // namespace vantorel::qt
