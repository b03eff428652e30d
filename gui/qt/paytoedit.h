// The pay-to field of the Send tab: it recognises a payment URI, a
// Lightning invoice, an address or script, "label <address>", and lists of
// "address, amount" lines, and resolves OpenAlias names on a worker thread.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>

#include "core/bytes.h"
#include "core/logging.h"
#include "gui/interfaces/payto.h"
#include "gui/qt/completion_text_edit.h"

namespace vantorel::qt {

class SendTabOps;
class TaskThread;

// A line of the field that did not parse.
struct PayToLineError {
  QString line_content;
  std::exception_ptr exc;
  // The exception's text.
  QString message;
  int idx = 0;
  bool is_multiline = false;
};

// The frozen and normal looks of the field.
inline constexpr const char* PAYTO_FROZEN_STYLE = "QWidget {border:none;}";
inline constexpr const char* PAYTO_NORMAL_STYLE = "QPlainTextEdit { }";

class PayToEdit : public CompletionTextEdit, public Logger {
  Q_OBJECT

 public:
  explicit PayToEdit(SendTabOps& win, QWidget* parent = nullptr);
  ~PayToEdit() override;

  void setFrozen(bool flag);
  void setGreen();
  void setExpired();
  const std::vector<PayToLineError>& get_errors() const { return errors_; }
  const std::optional<Bytes>& get_destination_scriptpubkey() const { return payto_scriptpubkey_; }
  // A single destination gets the amount "!" (is_max) or the amount
  // field's; a copy of the outputs.
  std::vector<interfaces::PayToOutput> get_outputs(bool is_max);
  QStringList lines() const;
  bool is_multiline() const;
  // Room for four lines.
  void paytomany();
  void file_input();
  void qr_input();
  // The periodic alias step (the window calls it every 500 ms).
  void resolve();

  // ---- parsing in the display unit of the window
  interfaces::PayToOutput parse_address_and_amount(const QString& line) const;
  Bytes parse_output(const QString& text) const;
  Bytes parse_script(const QString& text) const;
  interfaces::PayToAmount parse_amount(const QString& text) const;
  QString parse_address(const QString& text) const;

  // ---- state the Send tab reads and sets
  bool is_pr = false;
  bool is_alias = false;
  // Whether DNSSEC validated the alias (none for other answers).
  std::optional<bool> validated;
  const std::optional<QString>& lightning_invoice() const { return lightning_invoice_; }
  const QString& previous_payto() const { return previous_payto_; }
  // Alias lookups started and not yet answered.
  int pending_lookups() const { return pending_lookups_; }

 private:
  void check_text();
  // Takes a parsed output list: errors, on-chain mode, Max and the amount.
  void apply_list(interfaces::PayToList list);
  void apply_alias(const QString& key, const interfaces::ContactResolution& data);
  void update_size();

  SendTabOps& win_;
  std::vector<interfaces::PayToOutput> outputs_;
  std::vector<PayToLineError> errors_;
  std::optional<Bytes> payto_scriptpubkey_;
  std::optional<QString> lightning_invoice_;
  QString previous_payto_;
  TaskThread* lookups_ = nullptr;
  int pending_lookups_ = 0;
};

}  // namespace vantorel::qt
