// Password layouts and dialogs: the strength rating, which buttons a kind
// enables, the results of the dialogs, fields emptied on every way out,
// and password fields the accessibility layer cannot read.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <gtest/gtest.h>

#include "gui/qt/password_dialog.h"

// Drives the password widgets the way a user does, by setting field text and clicking buttons
// found by object name, and compares the outcome with tables of expected values. The layout tests
// hand a PasswordLayout a bare button as its OK button and read back how the field texts switch
// that button, the encryption box and the reported passwords. The dialog tests queue their actions
// with leave_after before calling run(), because run() blocks until the dialog is left.
// FieldHistory objects, connected before that, record the texts each field passes through, so the
// wiping can be checked after the dialog has ended.
static void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace vantorel::qt {
namespace {

// ---------------------------------------------------------------------------
// Strength

struct StrengthCase {
  const char* name;
  QString password;
  const char* rating;
};

// By the formula in the row notes, length x (ln of distinct characters + bonuses) / 20, four equal
// letters give 0 because ln 1 is 0. Sixteen distinct lower-case letters give 16 x ln 16 / 20 =
// 2.22, and the mixed sixteen, with all three bonuses, 16 x (ln 16 + 3) / 20 = 4.62. A change to
// the formula has to be checked against each row.
TEST(QtPasswordStrength, Table) {
  const std::vector<StrengthCase> cases = {
      {"empty", QString(), "Weak"},
      {"four equal letters", QStringLiteral("aaaa"), "Weak"},
      // No digit bonus for a password of digits only: 10 x ln 10 / 20.
      {"ten distinct digits", QStringLiteral("0123456789"), "Medium"},
      {"sixteen distinct lower-case letters", QStringLiteral("abcdefghijklmnop"), "Strong"},
      // 10 x (ln 10 + caps + digit + other) / 20 = 2.65.
      {"mixed ten", QStringLiteral("Abcdefgh1!"), "Strong"},
      {"mixed sixteen", QStringLiteral("Abcdefghijk1!xyz"), "Very Strong"},
      // Accented letters count as one character each and as "other".
      {"four accented letters", QStringLiteral("\u00e9\u00e9\u00e9\u00e9"), "Weak"},
      // Ten distinct emoji: ten code points (ln 10 + other: 1.65), not twenty
      // UTF-16 units (which would rate Very Strong).
      {"ten emoji in code points",
       QString::fromUcs4(U"\U0001F600\U0001F601\U0001F602\U0001F603\U0001F604"
                         U"\U0001F605\U0001F606\U0001F607\U0001F608\U0001F609"),
       "Medium"},
      // Digits of another script are digits: no bonus when alone.
      {"arabic-indic digits alone",
       QString::fromUcs4(U"\u0660\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668\u0669"), "Medium"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_password_strength(c.password), QString::fromLatin1(c.rating)) << c.name;
  }
}

TEST(QtPasswordStrength, LabelFollowsTheNewField) {
  QPushButton ok;
  PasswordLayout layout(QStringLiteral("msg"), PW_NEW, &ok);
  // setLayout makes the host the parent of the layout and its widgets. The host is declared after
  // the PasswordLayout, so it is destroyed first and takes the widgets with it.
  QWidget host;
  host.setLayout(layout.layout());
  layout.new_pw->setText(QStringLiteral("aaaa"));
  EXPECT_EQ(layout.strength_label()->text(), QStringLiteral("Password Strength: <font color=Red>Weak</font>"));
  layout.new_pw->setText(QStringLiteral("0123456789"));
  EXPECT_EQ(layout.strength_label()->text(), QStringLiteral("Password Strength: <font color=Blue>Medium</font>"));
  layout.new_pw->setText(QStringLiteral("Abcdefghijk1!xyz"));
  EXPECT_EQ(layout.strength_label()->text(),
            QStringLiteral("Password Strength: <font color=Green>Very Strong</font>"));
  // Clearing the field must remove the whole label text, not rate an empty password as "Weak",
  // although check_password_strength gives that rating for empty input.
  layout.new_pw->clear();
  EXPECT_EQ(layout.strength_label()->text(), QString());

  // A passphrase layout has no strength label at all, so code that calls strength_label() must
  // allow for null with this kind.
  QPushButton ok2;
  PasswordLayout passphrase(QStringLiteral("msg"), PW_PASSPHRASE, &ok2);
  EXPECT_EQ(passphrase.strength_label(), nullptr);
}

// ---------------------------------------------------------------------------
// Enabling per kind

struct EnableCase {
  int kind;
  // Keeps the encryption box disabled even when both fields match. It has no influence on the OK
  // button, as the rows with equal texts show.
  bool force_disable;
  QString new_text;
  QString conf_text;
  bool ok_enabled;
  bool cb_enabled;
  // Expected new_password(). For PW_NEW and PW_CHANGE empty text means none, for PW_PASSPHRASE it
  // means an empty string, so the optional has to keep the two apart.
  std::optional<std::string> new_password;
};

// OK needs equal fields, so two empty fields leave it enabled; the encryption box needs equal
// fields that are also not empty. new_password() reads the first field alone: for "abc"/"abd" it
// still gives "abc", and the disabled OK button is what keeps a mistyped password from being
// accepted.
TEST(QtPasswordLayout, OkAndEncryptBoxPerKind) {
  const std::optional<std::string> none;
  const std::vector<EnableCase> cases = {
      {PW_NEW, false, "", "", true, false, none},
      {PW_NEW, false, "abc", "", false, false, std::string("abc")},
      {PW_NEW, false, "abc", "abd", false, false, std::string("abc")},
      {PW_NEW, false, "abc", "abc", true, true, std::string("abc")},
      {PW_NEW, true, "abc", "abc", true, false, std::string("abc")},
      {PW_CHANGE, false, "", "", true, false, none},
      {PW_CHANGE, false, "x", "y", false, false, std::string("x")},
      {PW_CHANGE, false, "x", "x", true, true, std::string("x")},
      {PW_CHANGE, true, "x", "x", true, false, std::string("x")},
      // A passphrase may be empty: the empty text, not none.
      {PW_PASSPHRASE, false, "", "", true, false, std::string()},
      {PW_PASSPHRASE, false, "p", "q", false, false, std::string("p")},
      {PW_PASSPHRASE, false, "p", "p", true, true, std::string("p")},
  };
  for (const auto& c : cases) {
    QPushButton ok;
    PasswordLayout layout(QStringLiteral("msg"), c.kind, &ok, std::nullopt, c.force_disable);
    QWidget host;
    host.setLayout(layout.layout());
    // setText emits textChanged only when the text differs from what is there. For ""/"" neither
    // call does, so those rows check the state left by the constructor; for "abc"/"" the first
    // field's signal alone has to disable OK.
    layout.new_pw->setText(c.new_text);
    layout.conf_pw->setText(c.conf_text);
    const std::string what = "kind " + std::to_string(c.kind) + " '" + c.new_text.toStdString() + "'/'" +
                             c.conf_text.toStdString() + "' force " + std::to_string(c.force_disable);
    EXPECT_EQ(ok.isEnabled(), c.ok_enabled) << what;
    EXPECT_EQ(layout.encrypt_cb->isEnabled(), c.cb_enabled) << what;
    EXPECT_EQ(layout.new_password(), c.new_password) << what;
    EXPECT_EQ(layout.old_password(), std::nullopt) << what;
    // The host is not shown, so isVisible() would be false for each kind. isHidden() tells whether
    // the box itself was hidden.
    EXPECT_EQ(layout.encrypt_cb->isHidden(), c.kind == PW_PASSPHRASE) << what;
  }
}

TEST(QtPasswordLayout, TitlesAndCurrentField) {
  QPushButton ok;
  PasswordLayout fresh(QStringLiteral("m"), PW_NEW, &ok);
  PasswordLayout change(QStringLiteral("m"), PW_CHANGE, &ok,
                        interfaces::WalletPasswordState{.has_password = true});
  PasswordLayout phrase(QStringLiteral("m"), PW_PASSPHRASE, &ok);
  EXPECT_EQ(fresh.title(), QStringLiteral("Enter Password"));
  EXPECT_EQ(change.title(), QStringLiteral("Change Password"));
  EXPECT_EQ(phrase.title(), QStringLiteral("Enter Passphrase"));
  // isVisible() is true only when the ancestors are shown too, so the layouts go into widgets that
  // are shown before the visibility checks.
  QWidget a, b;
  a.setLayout(fresh.layout());
  b.setLayout(change.layout());
  a.show();
  b.show();
  EXPECT_FALSE(fresh.pw->isVisible());
  EXPECT_TRUE(change.pw->isVisible());
  // Only PW_CHANGE reports the current password.
  change.pw->setText(QStringLiteral("old"));
  EXPECT_EQ(change.old_password(), std::optional<std::string>("old"));
  // The hidden field holds text here, yet nothing is reported: the kind decides, not the content
  // of the field.
  fresh.pw->setText(QStringLiteral("old"));
  EXPECT_EQ(fresh.old_password(), std::nullopt);
}

// ---------------------------------------------------------------------------
// Dialogs: results and fields emptied on every way out

enum class Exit { ok, cancel, close };

// Acts on the dialog once its event loop runs, then leaves it by `how`.
void leave_after(QDialog& dialog, Exit how, std::function<void()> fill) {
  // A zero timer fires only once an event loop runs, so this must be called before run(). The
  // dialog is also the timer's context, so the lambda is dropped if the dialog is destroyed first.
  // `fill` is moved into the lambda because this function returns before it is used; whatever
  // `fill` captured by reference must live until then.
  QTimer::singleShot(0, &dialog, [&dialog, how, fill = std::move(fill)] {
    fill();
    switch (how) {
      case Exit::ok:
        // click() does nothing on a disabled button, so `fill` must leave the form acceptable, or
        // the dialog stays open and run() does not return.
        dialog.findChild<QPushButton*>(QStringLiteral("ok"))->click();
        break;
      case Exit::cancel:
        dialog.findChild<QPushButton*>(QStringLiteral("cancel"))->click();
        break;
      case Exit::close:
        // QDialog turns a close into reject(), the same path as the window's own close button.
        dialog.close();
        break;
    }
  });
}

// Records the texts a field goes through, to see it overwritten before it
// is emptied.
struct FieldHistory {
  explicit FieldHistory(QLineEdit* e) {
    // `context` is the receiver, so the connection ends with this object and a later change of the
    // field cannot write into a destroyed vector. The lambda holds `this`, so the object must stay
    // where it was built.
    QObject::connect(e, &QLineEdit::textChanged, &context, [this](const QString& t) { texts.push_back(t); });
  }
  QObject context;
  std::vector<QString> texts;
  // Looks at the last two recorded texts. A field that held "old1" must end with four spaces and
  // then an empty text; a plain clear() would leave "old1" next to last and fail. The size check
  // comes first because it guards the index size() - 2.
  bool overwritten_then_emptied(int length) const {
    return texts.size() >= 2 && texts.back().isEmpty() &&
           texts[texts.size() - 2] == QString(length, QLatin1Char(' '));
  }
};

TEST(QtChangePasswordDialog, ResultsAndClearedFieldsOnEveryExit) {
  const interfaces::WalletPasswordState protected_wallet{
      .has_password = true, .has_keystore_encryption = true, .can_have_keystore_encryption = true};
  for (Exit how : {Exit::ok, Exit::cancel, Exit::close}) {
    ChangePasswordDialogForSW dialog(nullptr, protected_wallet);
    PasswordLayout* l = dialog.playout();
    // Connected before run(), so that the typed text, the spaces and the final empty text are all
    // recorded.
    FieldHistory h_pw(l->pw), h_new(l->new_pw), h_conf(l->conf_pw);
    leave_after(dialog, how, [l] {
      l->pw->setText(QStringLiteral("old1"));
      l->new_pw->setText(QStringLiteral("new22"));
      l->conf_pw->setText(QStringLiteral("new22"));
      l->encrypt_cb->setChecked(true);
    });
    // The dialog object outlives run(), so `l` can still be read below. The result must hold its
    // own copies of the passwords, since the fields are already empty by the time it is checked.
    const auto r = dialog.run();
    const int i = static_cast<int>(how);
    if (how == Exit::ok) {
      EXPECT_TRUE(r.ok);
      EXPECT_EQ(r.old_password, std::optional<std::string>("old1"));
      EXPECT_EQ(r.new_password, std::optional<std::string>("new22"));
      EXPECT_EQ(r.encrypt_file, std::optional<bool>(true));
    } else {
      EXPECT_FALSE(r.ok) << i;
      EXPECT_EQ(r.old_password, std::nullopt) << i;
      EXPECT_EQ(r.new_password, std::nullopt) << i;
      EXPECT_EQ(r.encrypt_file, std::nullopt) << i;
    }
    EXPECT_TRUE(l->pw->text().isEmpty() && l->new_pw->text().isEmpty() && l->conf_pw->text().isEmpty()) << i;
    EXPECT_TRUE(h_pw.overwritten_then_emptied(4)) << i;
    EXPECT_TRUE(h_new.overwritten_then_emptied(5)) << i;
    EXPECT_TRUE(h_conf.overwritten_then_emptied(5)) << i;
  }
}

struct SwStateCase {
  const char* name;
  interfaces::WalletPasswordState state;
  // Compared as a prefix of a label's text, so the rest of the message may change freely.
  const char* message_start;
  bool checked;
  bool current_shown;
  bool box_usable_with_password;
};

// Without a password the box starts ticked, and otherwise it follows whether the file is
// encrypted. In the watching-only row the box stays disabled even with matching passwords, because
// can_have_keystore_encryption is false, while OK still works.
TEST(QtChangePasswordDialog, StartsFromTheWalletsState) {
  const std::vector<SwStateCase> cases = {
      {"no password", {.can_have_keystore_encryption = true}, "Your wallet is not protected.", true, false, true},
      {"password, file not encrypted",
       {.has_password = true, .has_keystore_encryption = true, .can_have_keystore_encryption = true},
       "Your litecoins are password protected. However, your wallet file is not encrypted.", false, true, true},
      {"password and encrypted file",
       {.has_password = true,
        .has_keystore_encryption = true,
        .has_storage_encryption = true,
        .can_have_keystore_encryption = true},
       "Your wallet is password protected and encrypted.", true, true, true},
      {"watching-only: no keystore encryption",
       {.has_password = true, .has_storage_encryption = true},
       "Your wallet is password protected and encrypted.", true, true, false},
  };
  for (const auto& c : cases) {
    ChangePasswordDialogForSW dialog(nullptr, c.state);
    // show() rather than run(): the widgets become visible for the checks without blocking, and
    // reject() ends the dialog.
    dialog.show();
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Change Password")) << c.name;
    bool found = false;
    for (auto* label : dialog.findChildren<QLabel*>())
      if (label->text().startsWith(QString::fromUtf8(c.message_start))) found = true;
    EXPECT_TRUE(found) << c.name;
    PasswordLayout* l = dialog.playout();
    EXPECT_EQ(l->encrypt_cb->isChecked(), c.checked) << c.name;
    EXPECT_EQ(l->pw->isVisible(), c.current_shown) << c.name;
    l->new_pw->setText(QStringLiteral("pw"));
    l->conf_pw->setText(QStringLiteral("pw"));
    EXPECT_EQ(l->encrypt_cb->isEnabled(), c.box_usable_with_password) << c.name;
    EXPECT_TRUE(dialog.ok_button()->isEnabled()) << c.name;
    dialog.reject();
  }
}

// encrypt_file reports the state of the box, not whether it changed: a wallet without encryption
// starts unticked, is toggled and gives true. No password is typed here, so the box must be
// enabled without one.
TEST(QtChangePasswordDialog, HardwareToggle) {
  for (bool encrypted : {false, true}) {
    ChangePasswordDialogForHW dialog(nullptr, {.has_password = encrypted, .has_storage_encryption = encrypted,
                                               .hw_file_encryption = true});
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Toggle Encryption"));
    QCheckBox* cb = dialog.playout()->encrypt_cb;
    EXPECT_EQ(cb->isChecked(), encrypted);
    EXPECT_TRUE(cb->isEnabled());
    leave_after(dialog, Exit::ok, [cb] { cb->toggle(); });
    const auto r = dialog.run();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.encrypt_file, std::optional<bool>(!encrypted));
  }
  // After a cancel encrypt_file is none even though the box has a state, so a caller cannot
  // mistake it for a choice.
  ChangePasswordDialogForHW dialog(nullptr, {});
  leave_after(dialog, Exit::cancel, [] {});
  const auto r = dialog.run();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.encrypt_file, std::nullopt);
}

TEST(QtPasswordDialog, TextOrNoneAndAlwaysCleared) {
  for (Exit how : {Exit::ok, Exit::cancel, Exit::close}) {
    PasswordDialog dialog(nullptr, QStringLiteral("Unlock it"));
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Enter Password"));
    EXPECT_EQ(dialog.objectName(), QStringLiteral("password_dialog"));
    FieldHistory history(dialog.field());
    leave_after(dialog, how, [&dialog] { dialog.field()->setText(QStringLiteral("s3cr\u00e9t")); });
    const auto r = dialog.run();
    if (how == Exit::ok) {
      EXPECT_EQ(r, std::optional<std::string>("s3cr\xc3\xa9t"));
    } else {
      EXPECT_EQ(r, std::nullopt) << static_cast<int>(how);
    }
    EXPECT_TRUE(dialog.field()->text().isEmpty());
    // The text is six characters but seven bytes in UTF-8. The overwriting is counted in QString
    // characters, the result above is compared as bytes.
    EXPECT_TRUE(history.overwritten_then_emptied(6)) << static_cast<int>(how);
  }
  PasswordDialog plain;
  bool default_message = false;
  for (auto* label : plain.findChildren<QLabel*>())
    if (label->text() == QStringLiteral("Please enter your password")) default_message = true;
  EXPECT_TRUE(default_message);
}

// ---------------------------------------------------------------------------
// Accessibility

// Every text role an assistive client can ask for, and the text interface.
void expect_unreadable(QLineEdit* field, const QString& secret) {
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(field);
  // ASSERT_NE leaves this helper only, not the calling test, so a caller goes on with its next
  // field.
  ASSERT_NE(iface, nullptr);
  for (auto role : {QAccessible::Name, QAccessible::Description, QAccessible::Value, QAccessible::Help,
                    QAccessible::Accelerator}) {
    const QString t = iface->text(role);
    EXPECT_FALSE(t.contains(secret)) << role;
  }
  // A run of mask characters would still give away the length of the password.
  EXPECT_TRUE(iface->text(QAccessible::Value).isEmpty()) << "not even masked characters";
  // These interfaces are further ways to reach the content besides text(), so each must be absent.
  EXPECT_EQ(iface->textInterface(), nullptr);
  EXPECT_EQ(iface->editableTextInterface(), nullptr);
  EXPECT_EQ(iface->valueInterface(), nullptr);
  EXPECT_TRUE(iface->state().passwordEdit);
  EXPECT_EQ(field->echoMode(), QLineEdit::Password);
}

TEST(QtPasswordAccessibility, FieldsGiveNoText) {
  const QString secret = QStringLiteral("hunter2secret");
  PasswordDialog dialog;
  dialog.field()->setText(secret);
  expect_unreadable(dialog.field(), secret);
  // The field still has a name for a screen reader to announce; just its content is withheld.
  EXPECT_EQ(QAccessible::queryAccessibleInterface(dialog.field())->text(QAccessible::Name),
            QStringLiteral("Password"));

  QPushButton ok;
  PasswordLayout layout(QStringLiteral("m"), PW_CHANGE, &ok, interfaces::WalletPasswordState{.has_password = true});
  QWidget host;
  host.setLayout(layout.layout());
  // All three fields get the same secret, so one that lacks the protection fails by itself.
  for (PasswordLineEdit* e : {layout.pw, layout.new_pw, layout.conf_pw}) {
    e->setText(secret);
    expect_unreadable(e, secret);
  }
}

}  // namespace
}  // namespace vantorel::qt
