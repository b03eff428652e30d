// How the desktop front end asks for passwords: the new, changed and
// passphrase layouts with their strength rating and the wallet-file
// encryption box, the toggle for hardware-encrypted files, the two
// change-password dialogs and the plain password prompt.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <QPointer>
#include <QString>

#include "gui/interfaces/seeds.h"
#include "gui/qt/util.h"

class QAbstractButton;
class QCheckBox;
class QGridLayout;
class QLabel;
class QVBoxLayout;

namespace vantorel::qt {

// The kinds of password layout.
inline constexpr int PW_NEW = 0;
inline constexpr int PW_CHANGE = 1;
inline constexpr int PW_PASSPHRASE = 2;

// The rating of a password: "Weak", "Medium", "Strong" or "Very Strong"
// (translated).  Lengths and distinct characters are counted in code
// points.  An empty password rates Weak.
QString check_password_strength(const QString& password);
// The index of that rating, 0 to 3.
int password_strength_index(const QString& password);

// Makes the accessibility layer show password fields without their text:
// neither a value nor a text interface.  Idempotent; the layouts and
// dialogs below call it.
void install_password_accessibility();

// Three masked fields (current, new, confirm), the strength label and the
// "Encrypt wallet file" box, laid out in a vertical layout that a page or a
// dialog shows.  `ok_button` is enabled exactly while the new and confirm
// texts are equal.
class PasswordLayout {
 public:
  PasswordLayout(const QString& msg, int kind, QAbstractButton* ok_button,
                 std::optional<interfaces::WalletPasswordState> wallet = std::nullopt,
                 bool force_disable_encrypt_cb = false);
  // A layout never put into a widget takes what it built along.
  ~PasswordLayout();
  PasswordLayout(const PasswordLayout&) = delete;
  PasswordLayout& operator=(const PasswordLayout&) = delete;

  QString title() const;
  QVBoxLayout* layout() const { return vbox_; }
  // PW_CHANGE: the current password, none when empty; other kinds: none.
  std::optional<std::string> old_password() const;
  // The new password; an empty one is none, except for PW_PASSPHRASE,
  // which gives the empty text.
  std::optional<std::string> new_password() const;
  // Overwrites, then empties all three fields.
  void clear_password_fields();
  // Once the layout is in its window: the first shown field takes the
  // focus, and Tab goes from field to field, then to the encryption box,
  // then to `next` (the button that goes on), never into the other
  // buttons first.
  void set_keyboard_order(QWidget* next);

  int kind() const { return kind_; }
  QLabel* strength_label() const { return pw_strength_; }

  // Owned by the layout's widgets.
  QCheckBox* encrypt_cb = nullptr;
  PasswordLineEdit* pw = nullptr;
  PasswordLineEdit* new_pw = nullptr;
  PasswordLineEdit* conf_pw = nullptr;

 private:
  void pw_changed();
  void enable_OK();

  int kind_;
  QAbstractButton* ok_button_;
  bool force_disable_encrypt_cb_;
  QLabel* pw_strength_ = nullptr;
  // Guarded: the widget it is put into deletes it.
  QPointer<QVBoxLayout> vbox_;
};

// The toggle of wallet-file encryption for a wallet whose keys live on a
// hardware device.
class PasswordLayoutForHW {
 public:
  explicit PasswordLayoutForHW(const QString& msg,
                               std::optional<interfaces::WalletPasswordState> wallet = std::nullopt);
  PasswordLayoutForHW(const PasswordLayoutForHW&) = delete;
  PasswordLayoutForHW& operator=(const PasswordLayoutForHW&) = delete;

  QString title() const;
  QVBoxLayout* layout() const { return vbox_; }

  QCheckBox* encrypt_cb = nullptr;

 private:
  QVBoxLayout* vbox_ = nullptr;
};

// The frame both change-password dialogs share: the layout of the
// subclass, Cancel and OK, the box starting in the file's encryption state.
// Call setup() once after construction (it calls create_password_layout).
class ChangePasswordDialogBase : public WindowModalDialog {
  Q_OBJECT

 public:
  ChangePasswordDialogBase(QWidget* parent, const interfaces::WalletPasswordState& wallet);
  ~ChangePasswordDialogBase() override;

  QPushButton* ok_button() const { return ok_button_; }
  QCheckBox* encrypt_checkbox() const;

 protected:
  void setup();
  // The layout's title, its vertical layout and its box.
  struct Layout {
    QString title;
    QVBoxLayout* layout;
    QCheckBox* encrypt_cb;
  };
  virtual Layout create_password_layout(const interfaces::WalletPasswordState& wallet, bool is_encrypted,
                                        QAbstractButton* ok_button) = 0;

  interfaces::WalletPasswordState wallet_;
  bool is_encrypted_;

 private:
  QPushButton* ok_button_ = nullptr;
  QCheckBox* encrypt_cb_ = nullptr;
};

// Adds, changes or removes the password of a software wallet.
class ChangePasswordDialogForSW : public ChangePasswordDialogBase {
  Q_OBJECT

 public:
  ChangePasswordDialogForSW(QWidget* parent, const interfaces::WalletPasswordState& wallet);
  ~ChangePasswordDialogForSW() override;

  struct Result {
    bool ok = false;
    std::optional<std::string> old_password;
    std::optional<std::string> new_password;
    std::optional<bool> encrypt_file;
  };
  // Cancelled: ok false and nothing else; the fields are cleared either way.
  Result run();
  PasswordLayout* playout() const { return playout_.get(); }

 protected:
  Layout create_password_layout(const interfaces::WalletPasswordState& wallet, bool is_encrypted,
                                QAbstractButton* ok_button) override;

 private:
  std::unique_ptr<PasswordLayout> playout_;
};

// Toggles the file encryption of a hardware-device wallet.
class ChangePasswordDialogForHW : public ChangePasswordDialogBase {
  Q_OBJECT

 public:
  ChangePasswordDialogForHW(QWidget* parent, const interfaces::WalletPasswordState& wallet);
  ~ChangePasswordDialogForHW() override;

  struct Result {
    bool ok = false;
    std::optional<bool> encrypt_file;
  };
  Result run();
  PasswordLayoutForHW* playout() const { return playout_.get(); }

 protected:
  Layout create_password_layout(const interfaces::WalletPasswordState& wallet, bool is_encrypted,
                                QAbstractButton* ok_button) override;

 private:
  std::unique_ptr<PasswordLayoutForHW> playout_;
};

// The plain prompt: a message, one masked field, Cancel and OK.  Plugins
// may add widgets to its grid at the field's row (hook password_dialog).
class PasswordDialog : public WindowModalDialog {
  Q_OBJECT

 public:
  explicit PasswordDialog(QWidget* parent = nullptr, const std::optional<QString>& msg = std::nullopt);
  ~PasswordDialog() override;
  // The text, or none when cancelled; the field is cleared either way.
  std::optional<std::string> run();
  PasswordLineEdit* field() const { return pw_; }

 private:
  PasswordLineEdit* pw_ = nullptr;
};

}  // namespace vantorel::qt
