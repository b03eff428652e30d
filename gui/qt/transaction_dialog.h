// The transaction view: a non-modal dialog showing one transaction with
// its statistics, inputs and outputs, and the actions on it (sign,
// broadcast, save into the wallet, export to the clipboard, a QR code or a
// file, merge signatures from and join with another PSBT).  `BaseTxDialog`
// is shared with the preview dialog, which builds its transaction first and
// is finalised later; `TxDialog` shows a transaction finalised from the
// start.  Also the transaction files the dialog writes.
//
// A dialog belongs to its wallet window: the window closes its dialogs
// before it closes, and a dialog whose window has gone calls nothing of it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QDateTime>
#include <QDialog>
#include <QPointer>
#include <QString>

#include "core/bytes.h"
#include "core/psbt.h"
#include "gui/qt/util.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QPlainTextEdit;
class QToolButton;
class QVBoxLayout;
class QCloseEvent;

namespace vantorel::qt {

class VantorelWindow;
class LockTimeEdit;

// ---------------------------------------------------------------------------
// Transaction files

// "signed_" + the first 8 characters of the id + ".txn" for a complete
// transaction; the wallet's base name + "-YYYYMMDD-HHMM.psbt" (local time
// `now`) for a partial one.
QString tx_file_default_name(const Transaction& tx, const QString& wallet_basename, const QDateTime& now);
// What the file holds: the network serialisation as lower-case hex and a
// line feed for a complete transaction, the binary PSBT otherwise.
Bytes tx_file_contents(const Transaction& tx);
// Writes the file; std::runtime_error with the reason when a step fails
// (opening, writing, flushing or closing); a partly written regular file
// is removed.
void write_tx_file(const QString& path, const Transaction& tx);

// A prepared copy for export: stripped of private data for CoinJoin
// (ValueError "Can only export partial transactions for coinjoins." for a
// complete one).
std::shared_ptr<Transaction> tx_for_coinjoin_export(const Transaction& tx);

// ---------------------------------------------------------------------------

class BaseTxDialog : public QDialog, public MessageBoxMixin {
  Q_OBJECT

 public:
  BaseTxDialog(VantorelWindow& window, const QString& desc, bool prompt_if_unsaved, bool finalized,
               std::optional<KeyPairs> external_keypairs = std::nullopt);
  ~BaseTxDialog() override;

  QWidget* message_box_widget() override { return this; }

  // A deep copy of `tx`, parsed (SerializationError when it does not parse)
  // and completed with the wallet's information.
  void set_tx(const Transaction& tx);
  // The statistics, inputs, outputs and buttons from the transaction.
  void update();
  void update_io();
  void set_buttons_visibility();
  void set_title();

  // ---- actions
  void sign();
  void do_broadcast();
  void save();
  // Null: the dialog's transaction.
  void export_to_file(const Transaction* tx = nullptr);
  // Writes the file chosen; "Transaction exported successfully" and saved,
  // or an error box and nothing changed.
  void export_to_path(const Transaction& tx, const QString& path);
  void copy_to_clipboard(const Transaction* tx = nullptr);
  void show_qr(const Transaction* tx = nullptr);
  // Ask for the other transaction's text and merge / join it in.
  void merge_sigs();
  void join_tx_with_another();
  // The same with the text given.  Parsed by the window (a box when it does
  // not parse); an error leaves the transaction unchanged.
  void merge_sigs_from_text(const QString& text);
  void join_tx_from_text(const QString& text);
  // Prepared copies for the export sub-menus (null, with the error shown,
  // when the transaction is not partial).
  std::shared_ptr<Transaction> tx_for_coinjoin();
  std::shared_ptr<Transaction> tx_for_hardware_device();

  // ---- hooks of the preview dialog
  virtual bool can_finalize() const { return false; }
  virtual void on_finalize() {}
  virtual void update_fee_fields() {}

  // Whether the dialog may close now: asks when an unsaved transaction
  // would be lost.
  bool may_close();
  // Closes without asking (the window is closing and has asked already).
  void close_for_window();

  // ---- state
  Transaction* tx() const { return tx_.get(); }
  std::shared_ptr<Transaction> shared_tx() const { return tx_; }
  PartialTransaction* partial_tx() const;
  VantorelWindow* main_window() const;
  bool finalized() const { return finalized_; }
  bool saved() const { return saved_; }
  bool prompt_if_unsaved() const { return prompt_if_unsaved_; }
  const QString& desc() const { return desc_; }
  const std::optional<KeyPairs>& external_keypairs() const { return external_keypairs_; }

  // ---- widgets (tests and plugins read them)
  QLineEdit* tx_hash_e() const { return tx_hash_e_; }
  QLabel* status_label() const { return status_label_; }
  QLabel* date_label() const { return date_label_; }
  QLabel* amount_label() const { return amount_label_; }
  QLabel* ln_amount_label() const { return ln_amount_label_; }
  QLabel* fee_label() const { return fee_label_; }
  QLabel* fee_warning_icon() const { return fee_warning_icon_; }
  QLabel* size_label() const { return size_label_; }
  QLabel* rbf_label() const { return rbf_label_; }
  QCheckBox* rbf_cb() const { return rbf_cb_; }
  QLabel* locktime_final_label() const { return locktime_final_label_; }
  QWidget* locktime_setter() const { return locktime_setter_; }
  LockTimeEdit* locktime_e() const { return locktime_e_; }
  QLabel* block_height_label() const { return block_height_label_; }
  QLabel* block_hash_label() const { return block_hash_label_; }
  QLabel* tx_desc_label() const { return tx_desc_; }
  QLabel* inputs_header() const { return inputs_header_; }
  QPlainTextEdit* inputs_textedit() const { return inputs_textedit_; }
  QLabel* outputs_header() const { return outputs_header_; }
  QPlainTextEdit* outputs_textedit() const { return outputs_textedit_; }
  QPushButton* finalize_button() const { return finalize_button_; }
  QToolButton* export_button() const { return export_actions_button_; }
  QPushButton* save_button() const { return save_button_; }
  QToolButton* combine_button() const { return psbt_combine_button_; }
  QPushButton* sign_button() const { return sign_button_; }
  QPushButton* broadcast_button() const { return broadcast_button_; }
  QPushButton* cancel_button() const { return cancel_button_; }
  QMenu* export_menu() const { return export_menu_; }
  QMenu* combine_menu() const { return combine_menu_; }
  QAction* join_action() const { return join_action_; }
  QAction* export_coinjoin_menu() const { return export_coinjoin_action_; }
  QAction* export_hw_menu() const { return export_hw_action_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  // Escape: the same question as closing.
  void reject() override;

  // For the preview dialog: the place of its fee controls (empty here).
  QVBoxLayout* fee_controls_slot() const { return fee_controls_slot_; }
  // Switches the view to the finalised set (lines instead of editors,
  // title, buttons) and updates.
  void mark_finalized();
  // Drops the transaction: the view then shows none (empty inputs and
  // outputs, no signing, broadcasting or finalising) until set_tx.
  void clear_tx();
  // Called by sign() once the window's signing has ended.
  void on_signed(bool success);

 private:
  void build();
  void add_export_actions(QMenu* menu, std::function<std::shared_ptr<Transaction>()> prepare);
  // False (after the window is gone) for actions that need it.
  bool window_alive() const;
  QString format_amount(std::int64_t sat) const;
  QString base_unit() const;

  QPointer<VantorelWindow> window_;
  std::shared_ptr<Transaction> tx_;
  // tx_ has just been completed with the wallet's information and not
  // changed since: the next update need not complete it again.
  bool tx_just_completed_ = false;
  std::optional<KeyPairs> external_keypairs_;
  bool finalized_ = false;
  bool prompt_if_unsaved_ = false;
  bool saved_ = false;
  bool closing_ = false;
  QString desc_;

  QLineEdit* tx_hash_e_ = nullptr;
  QLabel* tx_desc_ = nullptr;
  QLabel* status_label_ = nullptr;
  QLabel* date_label_ = nullptr;
  QLabel* amount_label_ = nullptr;
  QLabel* ln_amount_label_ = nullptr;
  QLabel* fee_label_ = nullptr;
  QLabel* fee_warning_icon_ = nullptr;
  QLabel* size_label_ = nullptr;
  QLabel* rbf_label_ = nullptr;
  QCheckBox* rbf_cb_ = nullptr;
  QLabel* locktime_final_label_ = nullptr;
  QWidget* locktime_setter_ = nullptr;
  LockTimeEdit* locktime_e_ = nullptr;
  QLabel* block_height_label_ = nullptr;
  QLabel* block_hash_label_ = nullptr;
  QLabel* inputs_header_ = nullptr;
  QPlainTextEdit* inputs_textedit_ = nullptr;
  QLabel* outputs_header_ = nullptr;
  QPlainTextEdit* outputs_textedit_ = nullptr;
  QVBoxLayout* fee_controls_slot_ = nullptr;
  QPushButton* finalize_button_ = nullptr;
  QToolButton* export_actions_button_ = nullptr;
  QPushButton* save_button_ = nullptr;
  QToolButton* psbt_combine_button_ = nullptr;
  QPushButton* sign_button_ = nullptr;
  QPushButton* broadcast_button_ = nullptr;
  QPushButton* cancel_button_ = nullptr;
  QMenu* export_menu_ = nullptr;
  QMenu* combine_menu_ = nullptr;
  QAction* join_action_ = nullptr;
  QAction* export_coinjoin_action_ = nullptr;
  QAction* export_hw_action_ = nullptr;
};

class TxDialog : public BaseTxDialog {
  Q_OBJECT

 public:
  // SerializationError when the transaction does not parse.
  TxDialog(const Transaction& tx, VantorelWindow& window, const QString& desc = QString(),
           bool prompt_if_unsaved = false);
};

// Opens a TxDialog without blocking; a transaction that does not parse is
// logged and shown as a critical box instead (null then).
TxDialog* show_transaction(const Transaction& tx, VantorelWindow& window, const QString& desc = QString(),
                           bool prompt_if_unsaved = false);

}  // namespace vantorel::qt
