// Showing and taking seed phrases and keys: the seed layout (shown with its
// warning, or typed with word completion, seed-type detection and the
// extension and BIP39 options), the keys layout and the seed dialog.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <QBoxLayout>
#include <QString>

#include "gui/qt/util.h"

class QAbstractButton;
class QCompleter;
class QEvent;
class QLabel;
class QLineEdit;

namespace vantorel::qt {

class CompletionTextEdit;
class ScanQRTextEdit;

// The paragraph shown under a new seed: how many words to write down, and
// the three rules of keeping it.  Rich text.
QString seed_warning_msg(const QString& seed);

// The validity test of a typed seed (on the seed as get_seed gives it).
using SeedTest = std::function<bool(const std::string& seed)>;

class SeedLayout : public QVBoxLayout {
  Q_OBJECT

 public:
  // With `seed`: shows it read-only.  Without: a completing entry whose
  // validity test `is_seed` drives `next_button`.  `options` may hold
  // "ext" and "bip39".  `parent` (the wizard or dialog) parents the
  // options dialog.
  SeedLayout(const std::optional<QString>& seed = std::nullopt, const QString& title = QString(), bool icon = true,
             bool msg = false, const std::optional<std::vector<std::string>>& options = std::nullopt,
             SeedTest is_seed = {}, const std::optional<QString>& passphrase = std::nullopt,
             QWidget* parent = nullptr, QAbstractButton* next_button = nullptr, bool for_seed_words = true);
  ~SeedLayout() override;

  // The text with white-space runs made single blanks, without ends.
  QString get_seed() const;
  bool is_bip39 = false;
  bool is_ext = false;

  // Runs the options dialog (modal).
  void seed_options();
  // Turning the BIP39 option on or off, as its box in the options dialog
  // does.
  void on_bip39_toggled(bool on);

  // The seed box (a CompletionTextEdit when it takes a seed).
  ButtonsTextEdit* seed_edit() const { return seed_e_; }
  CompletionTextEdit* completion_edit() const { return completion_e_; }
  QLabel* seed_type_label() const { return seed_type_label_; }
  QLabel* warning_label() const { return seed_warning_; }
  QCompleter* completer() const { return completer_; }
  bool suggestions_enabled() const;

 protected:
  // With a next button: Return or Enter in the entry box (no completion
  // list open) presses it when it is enabled, and never types a line end.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void on_edit();
  void initialize_completer();

  ButtonsTextEdit* seed_e_ = nullptr;
  CompletionTextEdit* completion_e_ = nullptr;
  QLabel* seed_type_label_ = nullptr;
  QLabel* seed_warning_ = nullptr;
  QCompleter* completer_ = nullptr;
  std::optional<std::vector<std::string>> options_;
  SeedTest is_seed_;
  SeedTest saved_is_seed_;
  QWidget* parent_ = nullptr;
  QAbstractButton* next_button_ = nullptr;
  std::unordered_set<std::string> wordlist_;
};

// The validity test of typed keys or addresses; an exception's text
// becomes the Next button's tooltip.
using KeysTest = std::function<bool(const std::string& text)>;

class KeysLayout : public QVBoxLayout {
  Q_OBJECT

 public:
  KeysLayout(QWidget* parent, QAbstractButton* next_button, const DialogHeader& header_layout, KeysTest is_valid,
             bool allow_multi = false);
  ~KeysLayout() override;

  QString get_text() const;
  ScanQRTextEdit* text_edit() const { return text_e_; }

 private:
  void on_edit();

  QWidget* parent_;
  QAbstractButton* next_button_;
  KeysTest is_valid_;
  ScanQRTextEdit* text_e_ = nullptr;
};

// The wallet's seed (and its extension) with the warning; a Close button.
class SeedDialog : public WindowModalDialog {
  Q_OBJECT

 public:
  SeedDialog(QWidget* parent, const QString& seed, const std::optional<QString>& passphrase);
  SeedLayout* seed_layout() const { return slayout_; }

 private:
  SeedLayout* slayout_ = nullptr;
};

}  // namespace vantorel::qt
