/*
 * Shows one Bitcoin transaction and lets the user sign, broadcast, save, export, merge or join it.
 * The dialog works on its own clone in tx_: set_tx() fills it, update() derives labels and button
 * states from it and the wallet, and update_io() rewrites the input and output lists. Actions that
 * change or replace tx_ end in update(). The dialog has no parent and may outlive the main window,
 * so window_ is checked before use, and callbacks hold the dialog through a QPointer because it
 * deletes itself on close. The free functions at the top turn a transaction into a file name,
 * contents and a written file.
 */
#include "gui/qt/transaction_dialog.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <utility>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QPlainTextDocumentLayout>
#include <QPlainTextEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/bitcoin.h"
#include "core/decimal.h"
#include "core/exceptions.h"
#include "core/fee_policy.h"
#include "core/format.h"
#include "core/logging.h"
#include "core/simple_config.h"
#include "core/threads.h"
#include "core/util.h"
#include "gui/interfaces/transactions.h"
#include "gui/interfaces/wallet.h"
#include "gui/qt/color_scheme.h"
#include "gui/qt/locktimeedit.h"
#include "gui/qt/main_window.h"
#include "gui/qt/qrcodewidget.h"

namespace vantorel::qt {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

const NamedLogger& dialog_logger() { return get_logger("gui.qt.transaction_dialog"); }

// Replaces only the first "{}", so "Date: {}" with "noon" gives "Date: noon". A text without the
// placeholder, such as a translation that lost it, comes back unchanged and the argument is not
// shown.
QString fill(QString text, const QString& arg) {
  const qsizetype at = text.indexOf("{}");
  if (at >= 0) text.replace(at, 2, arg);
  return text;
}

void make_selectable(QLabel* label) { label->setTextInteractionFlags(Qt::TextSelectableByMouse); }

// The time is given in the local time zone of the machine, not in UTC.
QString local_time_to_second(std::int64_t timestamp) {
  return QDateTime::fromSecsSinceEpoch(timestamp).toString("yyyy-MM-dd HH:mm:ss");
}

// An empty document for one of the input and output lists, with the
// list's font.  It has no layout while it is filled, so that nothing is
// measured per piece of text.
QTextDocument* new_io_document(QPlainTextEdit* edit) {
  // The edit is the parent, so a document left half filled by an exception is still freed with the
  // edit. show_io_document() also relies on this parent to recognise documents made here.
  auto* doc = new QTextDocument(edit);
  // Without this, filling the list would record undo steps that a read-only view has no use for.
  doc->setUndoRedoEnabled(false);
  doc->setDefaultFont(edit->font());
  return doc;
}

// Shows `doc` in `edit` in place of its document, which is deleted.
void show_io_document(QPlainTextEdit* edit, QTextDocument* doc) {
  // The edit's first document belongs to it and goes with the change.
  QPointer<QTextDocument> old = edit->document();
  // The plain-text layout goes on once the text is in: one pass over the
  // lines, each a single line since nothing wraps.
  doc->setDocumentLayout(new QPlainTextDocumentLayout(doc));
  edit->setDocument(doc);
  // Qt frees only a document that the edit made itself; one from new_io_document() would otherwise
  // stay under the edit, one more after each update. The QPointer is null if Qt has already
  // deleted the old one, which prevents a double delete.
  if (old && old != doc && old->parent() == edit) delete old.data();
  edit->moveCursor(QTextCursor::Start);
}

// Thrown when a QR code cannot hold the data.
class QrCodeTooLarge : public std::runtime_error {
 public:
  // A type of its own lets show_qr() tell data that is too long from other failures and word the
  // message accordingly.
  QrCodeTooLarge() : std::runtime_error("data too large for a QR code") {}
};

}  // namespace

// ---------------------------------------------------------------------------
// Transaction files

QString tx_file_default_name(const Transaction& tx, const QString& wallet_basename, const QDateTime& now) {
  // A complete transaction is named after the first 8 characters of its id, as in
  // "signed_0a1b2c3d.txn", or "signed_.txn" if it has no id. An incomplete one gets the wallet's
  // name and the time to the minute, so two exports within a minute are offered the same name.
  if (tx.is_complete()) return "signed_" + q(tx.txid().value_or("").substr(0, 8)) + ".txn";
  return wallet_basename + "-" + now.toString("yyyyMMdd-HHmm") + ".psbt";
}

// Completeness decides the format: a complete transaction becomes lowercase hex text with a
// newline at its end, an incomplete one binary PSBT. The extensions in tx_file_default_name()
// follow the same test, so the two must change together.
Bytes tx_file_contents(const Transaction& tx) {
  if (tx.is_complete()) {
    std::string hex = tx.serialize();
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // a plain char may hold.
    std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return std::tolower(c); });
    hex.push_back('\n');
    return Bytes(hex.begin(), hex.end());
  }
  const auto* partial = dynamic_cast<const PartialTransaction*>(&tx);
  // Only a PartialTransaction can be written as PSBT, so an incomplete transaction of another type
  // has no file form and is refused.
  if (!partial) throw ValueError("an incomplete transaction that is not partial");
  return partial->serialize_psbt();
}

void write_tx_file(const QString& path, const Transaction& tx) {
  // The contents are built before the file is opened: opening truncates it, and a serialization
  // error after that would have emptied an existing file for nothing.
  const Bytes contents = tx_file_contents(tx);
  // This has to be asked before open(), which creates the file; afterwards a new file could not be
  // told from an old one.
  const bool existed = QFileInfo::exists(path);
  QFile file(path);
  // Ends in a throw each time, so the steps below run only if the earlier ones succeeded. The
  // reason is read before close(), because closing resets the error string.
  auto fail = [&](const QString& step) {
    const QString reason = file.errorString();
    file.close();
    // Never leave half a transaction behind under the name asked for.
    if (!existed && QFileInfo(path).isFile()) QFile::remove(path);
    throw std::runtime_error((step + ": " + reason).toStdString());
  };
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) fail("cannot open " + path);
  const auto size = static_cast<qint64>(contents.size());
  // A short write counts as a failure too: 100 bytes accepted out of 250 is not equal to size.
  if (file.write(reinterpret_cast<const char*>(contents.data()), size) != size) fail("cannot write " + path);
  // QFile buffers what is written, so a full disk may show up only here and not in write().
  if (!file.flush()) fail("cannot write " + path);
  file.close();
  // Closing can fail as well, so the error state is looked at once more before the file counts as
  // written.
  if (file.error() != QFileDevice::NoError) fail("cannot write " + path);
}

// The preparation changes the transaction, so it is done on a copy and the caller's object keeps
// its data. Throws ValueError for a transaction that is not partial; tx_for_coinjoin() turns that
// into a message.
std::shared_ptr<Transaction> tx_for_coinjoin_export(const Transaction& tx) {
  const auto* partial = dynamic_cast<const PartialTransaction*>(&tx);
  if (!partial) throw ValueError("Can only export partial transactions for coinjoins.");
  auto copy = std::make_shared<PartialTransaction>(*partial);
  copy->prepare_for_export_for_coinjoin();
  return copy;
}

// ---------------------------------------------------------------------------
// The dialog

BaseTxDialog::BaseTxDialog(VantorelWindow& window, const QString& desc, bool prompt_if_unsaved, bool finalized,
                           std::optional<KeyPairs> external_keypairs)
    : QDialog(nullptr),
      window_(&window),
      external_keypairs_(std::move(external_keypairs)),
      finalized_(finalized),
      prompt_if_unsaved_(prompt_if_unsaved),
      desc_(desc) {
  // Qt deletes the dialog after an accepted close. Code that may run later, such as the sign and
  // broadcast callbacks, must not keep a bare pointer to it.
  setAttribute(Qt::WA_DeleteOnClose);
  setObjectName("transaction_dialog");
  setMinimumWidth(950);
  dialogs().push_back(this);
  window.add_tx_dialog(this);
  // Must come before the visibility calls below, which dereference the widgets created here.
  build();
  rbf_label_->setVisible(finalized_);
  locktime_final_label_->setVisible(finalized_);
  rbf_cb_->setVisible(!finalized_);
  locktime_setter_->setVisible(!finalized_);
  set_title();
  set_buttons_visibility();
  // The hook runs with the widgets in place but before the TxDialog constructor has called
  // set_tx(), so it cannot count on a transaction.
  interfaces::hook_transaction_dialog(*this);
}

BaseTxDialog::~BaseTxDialog() {
  // closeEvent() has normally removed the entry already and this finds nothing. It matters for a
  // dialog destroyed without being closed, for instance when the TxDialog constructor throws.
  auto& list = dialogs();
  list.erase(std::remove(list.begin(), list.end(), static_cast<QWidget*>(this)), list.end());
}

// Creates the widgets once and leaves most labels empty; update() fills them. The order in which
// widgets are added is their order on screen.
void BaseTxDialog::build() {
  auto* vbox = new QVBoxLayout(this);

  vbox->addWidget(new QLabel(qtr("Transaction ID:")));
  auto* id_line = new ButtonsLineEdit();
  tx_hash_e_ = id_line;
  id_line->setReadOnly(true);
  id_line->addButton("qrcode.png", [this] {
    if (window_alive()) window_->show_qrcode(tx_hash_e_->text(), qtr("Transaction ID"), this);
  }, qtr("Show as QR code"));
  vbox->addWidget(id_line);

  // Statistics: two halves, a sunken line between them.
  auto* stats = new QHBoxLayout();
  auto* left = new QVBoxLayout();
  auto* right = new QVBoxLayout();
  // Adds an empty, selectable label to the given column and returns it, so that the caller can
  // keep it in a member.
  auto label = [](QVBoxLayout* box) {
    auto* l = new QLabel();
    make_selectable(l);
    box->addWidget(l);
    return l;
  };
  tx_desc_ = label(left);
  tx_desc_->setWordWrap(true);
  status_label_ = label(left);
  date_label_ = label(left);
  amount_label_ = label(left);
  ln_amount_label_ = label(left);
  auto* fee_row = new QHBoxLayout();
  fee_label_ = new QLabel();
  make_selectable(fee_label_);
  fee_row->addWidget(fee_label_);
  fee_warning_icon_ = new QLabel();
  // The icon is as wide as two letters "x", so it grows with the font of the dialog.
  const int side = fontMetrics().horizontalAdvance("xx");
  fee_warning_icon_->setPixmap(read_QIcon("warning.png").pixmap(side, side));
  fee_warning_icon_->setFixedSize(side, side);
  fee_warning_icon_->setVisible(false);
  fee_row->addWidget(fee_warning_icon_);
  fee_row->addStretch(1);
  left->addLayout(fee_row);
  left->addStretch(1);

  size_label_ = label(right);
  rbf_label_ = label(right);
  rbf_cb_ = new QCheckBox(qtr("Replace by fee"));
  rbf_cb_->setChecked(window_->config.get_bool("use_rbf", true));
  right->addWidget(rbf_cb_);
  locktime_final_label_ = label(right);
  // The caption and the editor share one widget, so a single call shows, hides or disables both.
  locktime_setter_ = new QWidget();
  auto* setter = new QHBoxLayout(locktime_setter_);
  setter->setContentsMargins(0, 0, 0, 0);
  setter->addWidget(new QLabel(qtr("LockTime: ")));
  locktime_e_ = new LockTimeEdit();
  setter->addWidget(locktime_e_);
  setter->addStretch(1);
  right->addWidget(locktime_setter_);
  block_height_label_ = label(right);
  right->addStretch(1);

  stats->addLayout(left, 1);
  auto* line = new QFrame();
  line->setFrameShape(QFrame::VLine);
  line->setFrameShadow(QFrame::Sunken);
  stats->addWidget(line);
  stats->addLayout(right, 1);
  vbox->addLayout(stats);
  block_hash_label_ = new QLabel();
  block_hash_label_->setWordWrap(true);
  make_selectable(block_hash_label_);
  vbox->addWidget(block_hash_label_);

  vbox->addSpacing(10);
  // Takes the members by reference to pointer, so the calls below set the header and edit members
  // themselves.
  auto io_box = [&](QLabel*& header, QPlainTextEdit*& edit) {
    header = new QLabel();
    vbox->addWidget(header);
    edit = new QPlainTextEdit();
    edit->setReadOnly(true);
    edit->setFont(QFont(MONOSPACE_FONT));
    // One input or output stays on one line, which show_io_document() counts on for its layout.
    edit->setLineWrapMode(QPlainTextEdit::NoWrap);
    edit->setMinimumHeight(100);
    vbox->addWidget(edit, 1);
  };
  io_box(inputs_header_, inputs_textedit_);
  io_box(outputs_header_, outputs_textedit_);

  fee_controls_slot_ = new QVBoxLayout();
  vbox->addLayout(fee_controls_slot_);

  // Buttons.
  finalize_button_ = new QPushButton(qtr("Finalize"));
  connect(finalize_button_, &QPushButton::clicked, this, guarded(this, [this] { on_finalize(); }));

  export_menu_ = new QMenu(this);
  // The transaction is fetched when an entry is chosen, not now: tx_ is replaced by merging and
  // joining, and a pointer taken here would go stale.
  add_export_actions(export_menu_, [this] { return tx_; });
  export_menu_->addSeparator();
  QMenu* coinjoin = export_menu_->addMenu(qtr("For CoinJoin; strip privates"));
  add_export_actions(coinjoin, [this] { return tx_for_coinjoin(); });
  // The action that stands for the submenu is kept so that update() can hide the whole submenu for
  // a transaction that is not partial.
  export_coinjoin_action_ = coinjoin->menuAction();
  QMenu* hw = export_menu_->addMenu(qtr("For hardware device; include xpubs"));
  add_export_actions(hw, [this] { return tx_for_hardware_device(); });
  export_hw_action_ = hw->menuAction();
  export_actions_button_ = new QToolButton();
  export_actions_button_->setText(qtr("Export"));
  export_actions_button_->setMenu(export_menu_);
  export_actions_button_->setPopupMode(QToolButton::InstantPopup);

  save_button_ = new QPushButton(qtr("Save"));
  connect(save_button_, &QPushButton::clicked, this, guarded(this, [this] { save(); }));

  combine_menu_ = new QMenu(this);
  combine_menu_->addAction(qtr("Merge signatures from"), this, guarded(this, [this] { merge_sigs(); }));
  join_action_ = combine_menu_->addAction(qtr("Join inputs/outputs"), this,
                                          guarded(this, [this] { join_tx_with_another(); }));
  psbt_combine_button_ = new QToolButton();
  psbt_combine_button_->setText(qtr("Combine"));
  psbt_combine_button_->setMenu(combine_menu_);
  psbt_combine_button_->setPopupMode(QToolButton::InstantPopup);

  sign_button_ = new QPushButton(qtr("Sign"));
  connect(sign_button_, &QPushButton::clicked, this, guarded(this, [this] { sign(); }));
  broadcast_button_ = new QPushButton(qtr("Broadcast"));
  connect(broadcast_button_, &QPushButton::clicked, this, guarded(this, [this] { do_broadcast(); }));
  cancel_button_ = new QPushButton(qtr("Close"));
  // Enter triggers the default button, so it closes the dialog rather than signing or
  // broadcasting.
  cancel_button_->setDefault(true);
  connect(cancel_button_, &QPushButton::clicked, this, [this] { close(); });

  auto* buttons = new QHBoxLayout();
  buttons->addWidget(finalize_button_);
  buttons->addWidget(export_actions_button_);
  buttons->addWidget(save_button_);
  buttons->addStretch(1);
  buttons->addWidget(psbt_combine_button_);
  buttons->addWidget(sign_button_);
  buttons->addWidget(broadcast_button_);
  buttons->addWidget(cancel_button_);
  vbox->addLayout(buttons);
}

void BaseTxDialog::add_export_actions(QMenu* menu, std::function<std::shared_ptr<Transaction>()> prepare) {
  // Builds a handler that prepares a transaction and passes it to one of the three actions. The
  // local shared_ptr keeps a prepared copy alive while the action uses the raw pointer.
  auto with = [this, prepare](void (BaseTxDialog::*action)(const Transaction*)) {
    return guarded(this, [this, prepare, action] {
      const std::shared_ptr<Transaction> tx = prepare();
      // The null check is essential. The actions take null to mean the dialog's own tx_, so a
      // failed CoinJoin preparation would otherwise export the transaction with its private data
      // still in it.
      if (tx) (this->*action)(tx.get());
    });
  };
  menu->addAction(qtr("Copy to clipboard"), this, with(&BaseTxDialog::copy_to_clipboard));
  menu->addAction(read_QIcon("qrcode.png"), qtr("Show as QR code"), this, with(&BaseTxDialog::show_qr));
  menu->addAction(qtr("Export to file"), this, with(&BaseTxDialog::export_to_file));
}

// The window may be deleted, or still exist but be cleaned up; both count as gone. Code that uses
// the wallet has to ask this rather than test window_ alone.
bool BaseTxDialog::window_alive() const { return !window_.isNull() && !window_->is_cleaned_up(); }

QString BaseTxDialog::format_amount(std::int64_t sat) const {
  // Without a window the plain number of satoshis is shown, and base_unit() then gives no unit.
  return window_ ? window_->format_amount(sat) : QString::number(sat);
}

QString BaseTxDialog::base_unit() const { return window_ ? window_->base_unit() : QString(); }

// Null both when there is no transaction and when it is not a partial one, so callers need just
// one test.
PartialTransaction* BaseTxDialog::partial_tx() const { return dynamic_cast<PartialTransaction*>(tx_.get()); }

VantorelWindow* BaseTxDialog::main_window() const { return window_.data(); }

void BaseTxDialog::set_title() { setWindowTitle(finalized_ ? qtr("Transaction") : qtr("Create transaction")); }

// Before finalizing, only "Finalize" is offered out of these buttons. update() later hides the
// combine button again if the transaction is not partial, so it has to run after this.
void BaseTxDialog::set_buttons_visibility() {
  for (QWidget* b : std::initializer_list<QWidget*>{export_actions_button_, save_button_, sign_button_,
                                                    broadcast_button_, psbt_combine_button_})
    b->setVisible(finalized_);
  finalize_button_->setVisible(!finalized_);
}

void BaseTxDialog::mark_finalized() {
  // Set first, because set_title(), set_buttons_visibility() and update() below all read it.
  finalized_ = true;
  rbf_cb_->setVisible(false);
  rbf_cb_->setEnabled(false);
  locktime_setter_->setVisible(false);
  locktime_setter_->setEnabled(false);
  rbf_label_->setVisible(true);
  locktime_final_label_->setVisible(true);
  set_title();
  set_buttons_visibility();
  update();
}

void BaseTxDialog::set_tx(const Transaction& tx) {
  // Parsing and the wallet's additions go into a clone, so the caller's transaction is untouched.
  // tx_ is assigned only after both succeeded; if one throws, the dialog keeps what it had.
  std::shared_ptr<Transaction> copy = tx.clone();
  try {
    copy->deserialize();
  } catch (const SerializationError&) {
    // Passed on as it is. Other parsing failures are turned into the same type below, so
    // show_transaction() can recognise an unreadable transaction by one exception type.
    throw;
  } catch (const std::exception& e) {
    throw SerializationError(e.what());
  }
  // "Completed" here means filled in with the wallet's data, not fully signed. The flag tells the
  // next update() that this has just been done.
  const bool completed = window_alive();
  if (completed) interfaces::add_tx_info_from_wallet(window_->wallet(), *copy);
  tx_ = std::move(copy);
  tx_just_completed_ = completed;
}

void BaseTxDialog::clear_tx() {
  // With tx_ empty, update() returns before it reaches the lists and the sign and broadcast
  // buttons, so these are reset by hand here. The call to update() still refreshes the fee fields
  // and "Finalize" of an unfinalized dialog.
  tx_.reset();
  inputs_header_->setText(qtr("Inputs") + " (0)");
  inputs_textedit_->clear();
  outputs_header_->setText(qtr("Outputs") + " (0)");
  outputs_textedit_->clear();
  sign_button_->setEnabled(false);
  broadcast_button_->setEnabled(false);
  update();
}

// Refills the dialog from tx_ and the wallet. It shares its name with QWidget::update() but is not
// a request to repaint.
void BaseTxDialog::update() {
  // Done before the early return, because an unfinalized dialog needs these refreshed even while
  // it has no transaction.
  if (!finalized_) {
    update_fee_fields();
    finalize_button_->setEnabled(can_finalize());
  }
  if (!tx_ || !window_alive()) return;
  VantorelWindow& window = *window_;
  update_io();
  const interfaces::TxDetails d = interfaces::get_tx_details(window.wallet(), *tx_);
  TxMinedInfo mined = d.mined;
  std::optional<std::int64_t> ln_amount;
  if (d.ln_amount_msat) {
    // Millisatoshis become satoshis, cut towards zero: 1999 gives 1, -1999 gives -1 and 999 gives
    // 0. The block of the channel transaction is used only if the wallet has no on-chain amount of
    // its own.
    ln_amount = *d.ln_amount_msat / 1000;
    if (!d.amount && d.ln_mined) mined = *d.ln_mined;
  }
  // Reads and clears the flag in one step, so only the first update() after the wallet data was
  // added takes the can_sign_completed_tx() path. An update() that returned early above leaves the
  // flag set.
  const bool just_completed = std::exchange(tx_just_completed_, false);
  // Signing needs an incomplete transaction, and either a wallet that can sign or keys handed to
  // the constructor. With such keys the wallet's answer does not matter.
  const bool can_sign =
      !tx_->is_complete() &&
      ((just_completed ? interfaces::can_sign_completed_tx(window.wallet(), *tx_)
                       : interfaces::can_sign_tx(window.wallet(), *tx_)) ||
       external_keypairs_.has_value());
  broadcast_button_->setEnabled(d.can_broadcast);
  sign_button_->setEnabled(can_sign);

  const std::optional<std::string> txid = tx_->txid();
  // An unfinalized transaction shows "Unknown" even if it already has an id.
  tx_hash_e_->setText(finalized_ && txid ? q(*txid) : qtr("Unknown"));

  if (desc_.isEmpty()) {
    tx_desc_->hide();
  } else {
    tx_desc_->setText(qtr("Description") + ": " + desc_);
    tx_desc_->show();
  }
  status_label_->setText(qtr("Status:") + " " + q(d.status));

  // The time of a mined transaction comes first, then the depth in the mempool, else the line is
  // hidden. A depth of 2500000 bytes reads "2.50 MB".
  if (mined.timestamp) {
    date_label_->setText(fill(qtr("Date: {}"), q(format_time(mined.timestamp))));
    date_label_->show();
  } else if (d.mempool_depth_bytes) {
    date_label_->setText(fill(qtr("Position in mempool: {} from tip"),
                              QString::asprintf("%.2f MB", static_cast<double>(*d.mempool_depth_bytes) / 1e6)));
    date_label_->show();
  } else {
    date_label_->hide();
  }

  // Bitcoin uses one field for two things: values up to the limit are block heights, larger ones
  // Unix times. The limit itself still counts as a height.
  const std::uint32_t locktime = tx_->locktime();
  if (locktime <= static_cast<std::uint32_t>(NLOCKTIME_BLOCKHEIGHT_MAX))
    locktime_final_label_->setText(qtr("LockTime: ") + QString::number(locktime) + " (height)");
  else
    locktime_final_label_->setText(qtr("LockTime: ") + QString::number(locktime) + " (" +
                                   local_time_to_second(locktime) + ")");

  // Fills the editor only while it holds no value, so a later update() does not overwrite what the
  // user entered.
  if (!locktime_e_->get_locktime()) locktime_e_->set_locktime(static_cast<std::int64_t>(locktime));

  rbf_label_->setText(qtr("Replace by fee") + ": " + (tx_->is_final() ? "False" : "True"));

  if (mined.header_hash) {
    block_hash_label_->setText(fill(qtr("Included in block: {}"), q(*mined.header_hash)));
    block_height_label_->setText(fill(qtr("At block height: {}"), QString::number(mined.height)));
    block_hash_label_->show();
    block_height_label_->show();
  } else {
    block_hash_label_->hide();
    block_height_label_->hide();
  }

  // Three cases: no amount at all means the transaction is unrelated, a channel amount alone
  // leaves this line to ln_amount_label_ below, and otherwise the sign picks the wording. -1500 is
  // shown as 1500 sent.
  if (!d.amount && !ln_amount) {
    amount_label_->setText(qtr("Transaction unrelated to your wallet"));
    amount_label_->show();
  } else if (!d.amount) {
    amount_label_->hide();
  } else {
    if (*d.amount > 0)
      amount_label_->setText(qtr("Amount received:") + " " + format_amount(*d.amount) + " " + base_unit());
    else
      amount_label_->setText(qtr("Amount sent:") + " " + format_amount(-*d.amount) + " " + base_unit());
    amount_label_->show();
  }

  const std::size_t size = tx_->estimated_size();
  size_label_->setText(qtr("Size:") + " " + QString::number(size) + " bytes");
  QString fee_text = qtr("Fee") + ": ";
  if (d.fee) {
    fee_text += format_amount(*d.fee) + " " + base_unit();
    // Guards the division. The rate is in satoshis per 1000 bytes: a fee of 500 for 250 bytes
    // gives 500 * 1000 / 250 = 2000.
    if (size > 0) {
      const Decimal rate = Decimal::from_int(*d.fee * 1000) / Decimal::from_int(static_cast<std::int64_t>(size));
      fee_text += "  ( " + q(window.config.format_fee_rate(rate)) + " ) ";
      // The same comparison as rate > limit, multiplied out by the size so that it stays in whole
      // numbers and nothing is rounded.
      if (*d.fee * 1000 > FEERATE_WARNING_HIGH_FEE * static_cast<std::int64_t>(size))
        fee_text += " - " + qtr("Warning") + ": " + qtr("high fee") + "!";
    }
  } else {
    fee_text += qtr("unknown");
  }
  fee_label_->setText(fee_text);

  bool show_burn_warning = false;
  // The wallet is asked only while the transaction can still be signed and its fee is known.
  // Otherwise the icon is hidden, even if an earlier update() showed it.
  if (const PartialTransaction* partial = partial_tx(); partial && can_sign && d.fee) {
    if (const auto warning = interfaces::tx_burn_fee_warning(window.wallet(), *partial)) {
      show_burn_warning = true;
      fee_warning_icon_->setToolTip(q(*warning));
    }
  }
  fee_warning_icon_->setVisible(show_burn_warning);

  // The sign gives the direction. An amount cut to 0 above shows neither text, although it still
  // counts as related to the wallet.
  if (ln_amount && *ln_amount > 0) {
    ln_amount_label_->setText(qtr("Amount received in channels") + ": " + format_amount(*ln_amount) + " " +
                              base_unit());
    ln_amount_label_->show();
  } else if (ln_amount && *ln_amount < 0) {
    ln_amount_label_->setText(qtr("Amount withdrawn from channels") + ": " + format_amount(-*ln_amount) + " " +
                              base_unit());
    ln_amount_label_->show();
  } else {
    ln_amount_label_->hide();
  }

  // The combine button and the two special exports work on PSBT data only, so they disappear once
  // tx_ is not a PartialTransaction.
  const bool show_psbt = finalized_ && partial_tx() != nullptr;
  export_coinjoin_action_->setVisible(show_psbt);
  export_hw_action_->setVisible(show_psbt);
  psbt_combine_button_->setVisible(show_psbt);
  join_action_->setEnabled(!d.is_lightning_funding_tx);

  save_button_->setEnabled(d.can_save_as_local);
  save_button_->setToolTip(d.can_save_as_local ? qtr("Save transaction offline")
                                               : qtr("Transaction already saved or not yet signed."));

  // Called last, so the hook finds the labels and buttons already set. It is not reached when
  // there is no transaction or no usable window.
  interfaces::hook_transaction_dialog_update(*this);
}

void BaseTxDialog::update_io() {
  if (!tx_ || !window_alive()) return;
  VantorelWindow& window = *window_;
  const auto inputs = tx_->inputs();
  const auto outputs = tx_->outputs();
  // Addresses of both lists are gathered first so that the wallet is asked once, not once per row.
  // Inputs and outputs without an address are left out and stay uncoloured.
  std::vector<std::string> addresses;
  for (const TxInput& txin : inputs)
    if (auto a = txin.address()) addresses.push_back(*a);
  for (const TxOutput& txout : outputs)
    if (auto a = txout.address()) addresses.push_back(*a);
  const auto kinds = interfaces::get_tx_address_kinds(window.wallet(), addresses);

  QTextCharFormat plain;
  QTextCharFormat receiving, change, billing;
  receiving.setBackground(ColorScheme::GREEN.as_color(true));
  receiving.setToolTip(qtr("Wallet receive address"));
  change.setBackground(ColorScheme::YELLOW.as_color(true));
  change.setToolTip(qtr("Wallet change address"));
  billing.setBackground(ColorScheme::BLUE.as_color(true));
  billing.setToolTip(qtr("Two-factor (2FA) fee for the next batch of transactions"));
  // Returns a reference to one of the formats above, so it must not be used beyond this function.
  // An address missing from the wallet's answer, or of kind none, gets the plain format.
  auto format_of = [&](const std::optional<std::string>& address) -> const QTextCharFormat& {
    if (!address) return plain;
    auto it = kinds.find(*address);
    if (it == kinds.end()) return plain;
    switch (it->second) {
      case interfaces::TxAddressKind::receiving: return receiving;
      case interfaces::TxAddressKind::change: return change;
      case interfaces::TxAddressKind::billing: return billing;
      case interfaces::TxAddressKind::none: break;
    }
    return plain;
  };

  QString header = qtr("Inputs") + " (" + QString::number(inputs.size()) + ")";
  if (!finalized_) {
    if (const auto selected = window.get_manually_selected_coins())
      header += "  -  " + fill(qtr("Coin selection active ({} UTXOs selected)"), QString::number(selected->size()));
  }
  inputs_header_->setText(header);

  // Each list is written into a new document that then replaces the
  // shown one: it is laid out once, as a whole, not once per piece of text.
  QTextDocument* doc = new_io_document(inputs_textedit_);
  QTextCursor cursor(doc);
  bool first = true;
  for (const TxInput& txin : inputs) {
    // A new document already has one empty block, so a break goes before each row except the
    // first. Otherwise the list would begin or end with a blank line.
    if (!first) cursor.insertBlock();
    first = false;
    // A coinbase input spends no earlier output, so there is no outpoint, address or value to
    // print.
    if (txin.is_coinbase_input()) {
      cursor.insertText("coinbase", plain);
      continue;
    }
    // The output index is padded to four characters, so 7 and 12 leave the addresses aligned. A
    // longer index is not cut but moves its address to the right.
    cursor.insertText(q(txin.prevout.txid_hex()) + ":" + QString::number(txin.prevout.out_idx).leftJustified(4) + " ",
                      plain);
    const std::optional<std::string> address = txin.address();
    cursor.insertText(address ? q(*address) : QString(), format_of(address));
    // The value may be unknown; the row then ends after the address.
    if (const auto value = txin.value_sats())
      cursor.insertText(window.format_amount(*value, false, true), plain);
  }
  show_io_document(inputs_textedit_, doc);

  outputs_header_->setText(qtr("Outputs") + " (" + QString::number(outputs.size()) + ")");
  doc = new_io_document(outputs_textedit_);
  // The cursor is still tied to the inputs document and has to be moved to the new one, or the
  // outputs would be added to the wrong list.
  cursor = QTextCursor(doc);
  first = true;
  for (const TxOutput& txout : outputs) {
    if (!first) cursor.insertBlock();
    first = false;
    const std::optional<std::string> address = txout.address();
    cursor.insertText(q(txout.get_ui_address_str()), format_of(address));
    cursor.insertText("\t", plain);
    // An output of the "max" kind has no number yet, so sats() is not asked and the row ends after
    // the tab.
    if (!txout.value.is_max()) cursor.insertText(window.format_amount(txout.value.sats(), false, true), plain);
  }
  show_io_document(outputs_textedit_, doc);
}

// ---------------------------------------------------------------------------
// Actions

void BaseTxDialog::sign() {
  if (!tx_ || !window_alive()) return;
  // The next update() should ask can_sign_tx() again and not reuse the shortcut meant for freshly
  // added wallet data.
  tx_just_completed_ = false;
  // Keeps a second click from starting another signing while this one runs. on_signed() calls
  // update(), which sets the button anew after success and failure alike.
  sign_button_->setDisabled(true);
  window_->push_top_level_window(this);
  // The dialog may be closed and deleted before signing ends; the callback then finds self null
  // and does nothing.
  QPointer<BaseTxDialog> self(this);
  window_->sign_tx(
      tx_,
      [self](bool success) {
        if (self) self->on_signed(success);
      },
      external_keypairs_);
}

// The window is popped after a failure too, to match the push in sign(). A transaction that is now
// complete counts as unsaved again, so closing asks; one still lacking signatures leaves both
// flags as they were.
void BaseTxDialog::on_signed(bool success) {
  if (window_) window_->pop_top_level_window(this);
  if (success && tx_ && tx_->is_complete()) {
    prompt_if_unsaved_ = true;
    saved_ = false;
  }
  update();
}

void BaseTxDialog::do_broadcast() {
  if (!tx_ || !window_alive()) return;
  window_->push_top_level_window(this);
  QPointer<BaseTxDialog> self(this);
  // A payment prepared on the Send tab (and opened here through the
  // preview) is kept as an invoice once it is sent.
  window_->save_pending_invoice();
  window_->broadcast_transaction(tx_, [self](bool success) {
    // With the dialog gone there is nothing left to pop or refresh, since closeEvent() has already
    // popped it. The window is tested separately because it can disappear first.
    if (!self) return;
    if (self->window_) self->window_->pop_top_level_window(self);
    // A failed broadcast leaves the transaction as unsaved as it was.
    if (success) self->saved_ = true;
    self->update();
  });
}

void BaseTxDialog::save() {
  if (!tx_ || !window_alive()) return;
  if (window_->save_transaction_into_wallet(*tx_)) {
    save_button_->setEnabled(false);
    // Set only if the wallet accepted the transaction; after a refusal, closing can still ask.
    saved_ = true;
  }
}

// Null stands for the dialog's own transaction. A complete one is copied as serialize() gives it,
// an incomplete one as Base64, because its bytes are not text.
void BaseTxDialog::copy_to_clipboard(const Transaction* tx) {
  if (!tx) tx = tx_.get();
  if (!tx) return;
  QString text;
  if (tx->is_complete()) {
    text = q(tx->serialize());
  } else {
    const Bytes raw = tx->serialize_as_bytes();
    text = QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(raw.data()),
                                          static_cast<qsizetype>(raw.size()))
                                   .toBase64());
  }
  // Copying needs no wallet, so it still works through the system clipboard after the window is
  // gone.
  if (window_alive())
    window_->do_copy(text, qtr("Transaction"));
  else
    QApplication::clipboard()->setText(text);
}

void BaseTxDialog::show_qr(const Transaction* tx) {
  if (!tx) tx = tx_.get();
  if (!tx || !window_alive()) return;
  try {
    // The conversion below changes the UTXO data of a partial transaction, so it is applied to a
    // clone and tx_ keeps the full data.
    std::shared_ptr<Transaction> copy = tx->clone();
    if (auto* partial = dynamic_cast<PartialTransaction*>(copy.get())) partial->convert_all_utxos_to_witness_utxos();
    const QString data = q(copy->to_qr_data());
    // A trial encoding whose result is dropped: it brings the size problem out here, where it gets
    // its own message, before the QR window opens.
    if (!encode_qr(data)) throw QrCodeTooLarge();
    window_->show_qrcode(data, qtr("Transaction"), this);
  } catch (const QrCodeTooLarge&) {
    show_error(qtr("Failed to display QR code.") + "\n" + qtr("Transaction is too large in size."));
  } catch (const std::exception&) {
    show_error(qtr("Failed to display QR code.") + "\n" + q(exception_text(std::current_exception())));
  }
}

void BaseTxDialog::export_to_file(const Transaction* tx) {
  if (!tx) tx = tx_.get();
  if (!tx || !window_alive()) return;
  // Finalizing changes the PSBT, so it happens on a clone. The completeness, default name and
  // extension below are read from that clone after this step and therefore agree with what is
  // written.
  std::shared_ptr<Transaction> copy = tx->clone();
  if (auto* partial = dynamic_cast<PartialTransaction*>(copy.get()); partial && partial->is_complete())
    partial->finalize_psbt();
  const bool complete = copy->is_complete();
  const QString name =
      tx_file_default_name(*copy, q(window_->wallet().basename()), QDateTime::currentDateTime());
  const QString path = window_->getSaveFileName(
      qtr("Select where to save your transaction"), name, TRANSACTION_FILE_EXTENSION_FILTER_SEPARATE,
      complete ? "txn" : "psbt",
      complete ? TRANSACTION_FILE_EXTENSION_FILTER_ONLY_COMPLETE_TX : TRANSACTION_FILE_EXTENSION_FILTER_ONLY_PARTIAL_TX);
  // An empty path means that no file was chosen, so nothing is written and no message appears.
  if (path.isEmpty()) return;
  export_to_path(*copy, path);
}

void BaseTxDialog::export_to_path(const Transaction& tx, const QString& path) {
  try {
    write_tx_file(path, tx);
  } catch (const std::exception& e) {
    // Nothing was exported: say so, and keep the transaction unsaved.
    show_error(qtr("Transaction could not be exported.") + "\n" + q(e.what()));
    return;
  }
  show_message(qtr("Transaction exported successfully"));
  // Reached only after write_tx_file() returned without throwing. From here on, closing no longer
  // asks about an unsaved transaction.
  saved_ = true;
}

// A failure is shown here and returned as null, which the handler from add_export_actions() takes
// as a sign to stop.
std::shared_ptr<Transaction> BaseTxDialog::tx_for_coinjoin() {
  if (!tx_) return nullptr;
  try {
    return tx_for_coinjoin_export(*tx_);
  } catch (const std::exception& e) {
    show_error(q(e.what()));
    return nullptr;
  }
}

std::shared_ptr<Transaction> BaseTxDialog::tx_for_hardware_device() {
  if (!tx_ || !window_alive()) return nullptr;
  if (!partial_tx()) {
    show_error(qtr("Can only export partial transactions for hardware device."));
    return nullptr;
  }
  // The extended public keys go into a clone, so tx_ and the ordinary exports do not pick them up
  // from here.
  std::shared_ptr<Transaction> copy = tx_->clone();
  interfaces::add_tx_info_from_wallet(window_->wallet(), *copy, /*include_xpubs=*/true);
  return copy;
}

void BaseTxDialog::merge_sigs() {
  if (!partial_tx() || !window_alive()) return;
  const auto text = text_dialog(this, qtr("Input raw transaction"), qtr("Transaction to merge signatures from") + ":",
                                qtr("Load transaction"));
  if (text) merge_sigs_from_text(*text);
}

void BaseTxDialog::join_tx_with_another() {
  if (!partial_tx() || !window_alive()) return;
  const auto text = text_dialog(this, qtr("Input raw transaction"),
                                qtr("Transaction to join with") + " (" + qtr("add inputs and outputs") + "):",
                                qtr("Load transaction"));
  if (text) join_tx_from_text(*text);
}

void BaseTxDialog::merge_sigs_from_text(const QString& text) {
  // Tested again although merge_sigs() has done so, because the window or the transaction may have
  // changed while the text dialog was open.
  if (!partial_tx() || !window_alive()) return;
  const std::shared_ptr<Transaction> other = window_->tx_from_text(text);
  if (!other) return;
  // The merge runs on a copy, so if it throws halfway tx_ remains as it was, and only a full
  // success replaces it.
  auto copy = std::make_shared<PartialTransaction>(*partial_tx());
  try {
    copy->combine_with_other_psbt(*other);
  } catch (const std::exception&) {
    show_error(qtr("Error combining partial transactions") + ":\n" + q(exception_text(std::current_exception())));
    return;
  }
  tx_ = std::move(copy);
  // No wallet data is added after a merge, so update() must use the full can_sign_tx() check.
  // join_tx_from_text() does add it and sets the flag to true.
  tx_just_completed_ = false;
  update();
}

void BaseTxDialog::join_tx_from_text(const QString& text) {
  if (!partial_tx() || !window_alive()) return;
  const std::shared_ptr<Transaction> other = window_->tx_from_text(text);
  if (!other) return;
  auto copy = std::make_shared<PartialTransaction>(*partial_tx());
  try {
    copy->join_with_other_psbt(*other);
    // The joined inputs and outputs come from elsewhere, so the wallet adds what it knows about
    // them. This is inside the try block, so a failure here also leaves tx_ unchanged.
    interfaces::add_tx_info_from_wallet(window_->wallet(), *copy);
  } catch (const std::exception&) {
    show_error(qtr("Error joining partial transactions") + ":\n" + q(exception_text(std::current_exception())));
    return;
  }
  tx_ = std::move(copy);
  tx_just_completed_ = true;
  update();
}

// ---------------------------------------------------------------------------
// Closing

bool BaseTxDialog::may_close() {
  // The user is asked only if the dialog is not already closing, was told to prompt, and the
  // transaction is unsaved. One false condition lets it close silently.
  if (closing_ || !prompt_if_unsaved_ || saved_) return true;
  return question(qtr("This transaction is not saved. Close anyway?"), this, qtr("Warning"));
}

void BaseTxDialog::close_for_window() {
  // Set before close(), so that may_close() agrees at once and the user cannot hold up the closing
  // of the window.
  closing_ = true;
  close();
}

void BaseTxDialog::closeEvent(QCloseEvent* event) {
  if (!may_close()) {
    // An ignored event keeps the dialog open, and its list entry and state stay as they are.
    event->ignore();
    return;
  }
  closing_ = true;
  // The sign and broadcast callbacks skip their own pop once the dialog is deleted, so closing in
  // the middle of either has to do it here.
  if (window_) window_->pop_top_level_window(this);
  auto& list = dialogs();
  // Qt deletes the dialog some time after this event, so the entry is taken out now; until then
  // the list would still name a closed dialog.
  list.erase(std::remove(list.begin(), list.end(), static_cast<QWidget*>(this)), list.end());
  event->accept();
}

// Escape ends up here. QDialog's own version would hide the dialog without a close event, skipping
// both the question and the cleanup in closeEvent().
void BaseTxDialog::reject() { close(); }

// ---------------------------------------------------------------------------

TxDialog::TxDialog(const Transaction& tx, VantorelWindow& window, const QString& desc, bool prompt_if_unsaved)
    : BaseTxDialog(window, desc, prompt_if_unsaved, /*finalized=*/true) {
  // May throw. The base part is complete by then, so its destructor runs and takes the dialog off
  // the list again. update() follows because it has nothing to show before tx_ is set.
  set_tx(tx);
  update();
}

// Returns null after reporting the problem if the dialog could not be built. Otherwise the dialog
// is shown without blocking and deletes itself on close, so the caller must not delete it or rely
// on the pointer after that.
TxDialog* show_transaction(const Transaction& tx, VantorelWindow& window, const QString& desc,
                           bool prompt_if_unsaved) {
  TxDialog* dialog = nullptr;
  try {
    dialog = new TxDialog(tx, window, desc, prompt_if_unsaved);
  } catch (const SerializationError& e) {
    // This handler covers data that cannot be parsed and names the cause to the user. Other
    // failures, such as one while the wallet's details are worked out, go to the window's general
    // error handling below.
    dialog_logger().exception("unable to deserialize the transaction", std::current_exception());
    window.show_critical(qtr("Vantorel was unable to deserialize the transaction:") + "\n" + q(e.what()));
    return nullptr;
  } catch (const std::exception&) {
    // What the wallet could not work out of it: no dialog either.
    window.on_error(make_exc_info(std::current_exception()));
    return nullptr;
  }
  dialog->show();
  return dialog;
}

}  // namespace vantorel::qt
