/*
 * Turns what is typed, pasted, scanned or read from a file into something payable. Unless is_pr is
 * set, a text change makes check_text drop the former results, try the known forms in turn and
 * bring the Send tab's controls into line. It keeps at most one of a script, an invoice or a list
 * of outputs, with any errors beside them; get_outputs later joins a lone script with the amount
 * field. Names take a detour: resolve queues a lookup, and apply_alias writes the address found
 * back as text, which is checked like typed text.
 */
#include "gui/qt/paytoedit.h"

#include <any>
#include <cmath>

#include <QAbstractButton>
#include <QFile>
#include <QFileDialog>
#include <QFontMetrics>
#include <QScrollBar>
#include <QTextDocument>

#include "core/bytes.h"
#include "core/decimal.h"
#include "core/payment_uri.h"
#include "gui/qt/color_scheme.h"
#include "gui/qt/main_window.h"
#include "gui/qt/send_tab_ops.h"
#include "gui/qt/task_thread.h"
#include "gui/qt/util.h"

namespace vantorel::qt {
namespace {

constexpr int kMinHeight = 0;
constexpr int kMaxHeight = 150;

std::string utf8(const QString& s) { return s.toStdString(); }

// Rethrowing is the way to reach the text behind an exception_ptr; something thrown that is not a
// std::exception gets a fixed text.
QString exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return QString::fromStdString(ex.what());
  } catch (...) {
    return QStringLiteral("unknown error");
  }
}

// The colon is part of the match, so text that merely begins with the scheme's letters is not
// taken for a URI. Outer blanks and letter case do not matter.
bool starts_with_uri_scheme(const QString& text) {
  return text.trimmed().startsWith(QString::fromLatin1(BITCOIN_BIP21_URI_SCHEME.data(),
                                                       static_cast<qsizetype>(BITCOIN_BIP21_URI_SCHEME.size())) +
                                       ":",
                                   Qt::CaseInsensitive);
}

}  // namespace

PayToEdit::PayToEdit(SendTabOps& win, QWidget* parent)
    : CompletionTextEdit(parent), Logger("gui.qt.paytoedit.PayToEdit"), win_(win) {
  document()->setDocumentMargin(0);
  QFont font(QString::fromLatin1(MONOSPACE_FONT));
  font.setStyleHint(QFont::Monospace);
  setFont(font);
  // update_size measures a line with the document's default font, so it has to be the same font as
  // the widget's.
  document()->setDefaultFont(font);
  setMinimumHeight(1);
  connect(document(), &QTextDocument::contentsChanged, this, guarded(this, [this] { update_size(); }));
  connect(this, &QPlainTextEdit::textChanged, this, guarded(this, [this] { check_text(); }));
  addButton(QStringLiteral("file.png"), [this] { file_input(); }, qtr("Read file"));
  addButton(ColorScheme::dark_scheme ? QStringLiteral("camera_white.png") : QStringLiteral("camera_dark.png"),
            [this] { qr_input(); }, qtr("Read QR code"));
  setAccessibleName(qtr("Pay to"));
  // Lookups wait on DNS; a lookup still running when the field goes ends on
  // its own, its answer dropped.
  lookups_ = new TaskThread(this);
  lookups_->set_stop_timeout(std::chrono::milliseconds(100));
  update_size();
}

PayToEdit::~PayToEdit() = default;

// This replaces the whole style sheet, so a colour from setGreen or setExpired is lost unless it
// is set afterwards.
void PayToEdit::setFrozen(bool flag) {
  setReadOnly(flag);
  setStyleSheet(QString::fromLatin1(flag ? PAYTO_FROZEN_STYLE : PAYTO_NORMAL_STYLE));
  for (QToolButton* button : buttons()) button->setHidden(flag);
}

void PayToEdit::setGreen() { setStyleSheet(ColorScheme::GREEN.as_stylesheet(true)); }

void PayToEdit::setExpired() { setStyleSheet(ColorScheme::RED.as_stylesheet(true)); }

QStringList PayToEdit::lines() const { return toPlainText().split('\n'); }

bool PayToEdit::is_multiline() const { return lines().size() > 1; }

void PayToEdit::paytomany() {
  // Three line breaks make four empty lines, which also makes is_multiline true and keeps resolve
  // away from the field.
  setText(QStringLiteral("\n\n\n"));
  update_size();
}

// ---------------------------------------------------------------------------
// Parsing

interfaces::PayToOutput PayToEdit::parse_address_and_amount(const QString& line) const {
  return interfaces::parse_address_and_amount(utf8(line), win_.get_decimal_point());
}

Bytes PayToEdit::parse_output(const QString& text) const { return interfaces::parse_output(utf8(text)); }

Bytes PayToEdit::parse_script(const QString& text) const { return interfaces::parse_script(utf8(text)); }

interfaces::PayToAmount PayToEdit::parse_amount(const QString& text) const {
  return interfaces::parse_amount(utf8(text), win_.get_decimal_point());
}

QString PayToEdit::parse_address(const QString& text) const {
  return QString::fromStdString(interfaces::parse_address(utf8(text)));
}

// The order of the attempts decides the meaning of a single line: URI, invoice, "address, amount",
// then a bare address or script. With is_pr set only the errors are cleared, and the stored
// destination stays as it was.
void PayToEdit::check_text() {
  errors_.clear();
  if (is_pr) return;
  const std::vector<std::string> lines = interfaces::payto_lines(utf8(toPlainText()));
  payto_scriptpubkey_.reset();
  lightning_invoice_.reset();
  outputs_.clear();
  if (lines.size() == 1) {
    const QString data = QString::fromStdString(lines.front());
    if (starts_with_uri_scheme(data)) {
      win_.pay_to_URI(data);
      return;
    }
    if (const std::optional<std::string> invoice = maybe_extract_bolt11_invoice(lines.front())) {
      const QString text = QString::fromStdString(*invoice);
      try {
        win_.parse_lightning_invoice(text);
      } catch (...) {
        const std::exception_ptr e = std::current_exception();
        // Only a failure to decode is reported as a bad line; any other exception goes on to the
        // caller.
        if (!interfaces::is_invoice_decode_error(e)) throw;
        errors_.push_back(PayToLineError{data, e, exception_text(e), 0, false});
        return;
      }
      // Stored after the Send tab has parsed it, so a refused invoice leaves lightning_invoice_
      // empty.
      lightning_invoice_ = text;
      return;
    }
    std::optional<interfaces::PayToList> list;
    // A throw here is not yet an error: the line is tried next as a bare output, and only that
    // failure is recorded.
    try {
      // One "address, amount" line is a list of one output.
      list = interfaces::parse_payto_lines(lines, true, win_.get_decimal_point());
    } catch (const std::exception&) {
    }
    if (list) {
      apply_list(std::move(*list));
      return;
    }
    try {
      payto_scriptpubkey_ = interfaces::parse_output(lines.front());
    } catch (const std::exception&) {
      const std::exception_ptr e = std::current_exception();
      errors_.push_back(PayToLineError{data, e, exception_text(e), 0, false});
      return;
    }
    // A bare destination carries no amount, so the amount field stays open for the user and
    // get_outputs reads it later.
    win_.set_onchain(true);
    win_.lock_amount(false);
    return;
  }
  // Several lines, or none, take this path; bad lines come back in the list's errors, beside the
  // outputs that did parse.
  apply_list(interfaces::parse_payto_lines(lines, false, win_.get_decimal_point()));
}

void PayToEdit::apply_list(interfaces::PayToList list) {
  for (const interfaces::PayToLineFailure& f : list.errors)
    errors_.push_back(PayToLineError{QString::fromStdString(f.line_content), f.exc, QString::fromStdString(f.message),
                                     static_cast<int>(f.idx), true});
  outputs_ = std::move(list.outputs);
  if (!outputs_.empty()) win_.set_onchain(true);
  win_.max_button().setChecked(list.is_max);
  // A script left here would make get_outputs replace the whole list with a single output.
  payto_scriptpubkey_.reset();
  const bool max_checked = win_.max_button().isChecked();
  if (max_checked)
    win_.spend_max();
  else
    win_.amount_e().setAmount(outputs_.empty() ? std::nullopt : std::optional<std::int64_t>(list.total));
  // The amount is locked when the list or Max determines it. With neither, the field has just been
  // emptied and stays editable.
  win_.lock_amount(max_checked || !outputs_.empty());
}

std::vector<interfaces::PayToOutput> PayToEdit::get_outputs(bool is_max) {
  // A lone destination is rebuilt on each call, so it follows the amount field as it stands now;
  // an empty field leaves the output's default amount. For a parsed list is_max has no effect, as
  // the amounts came with the lines.
  if (payto_scriptpubkey_) {
    interfaces::PayToOutput output;
    output.scriptpubkey = *payto_scriptpubkey_;
    if (is_max) {
      output.amount = interfaces::PayToAmount{true, 0};
    } else if (const std::optional<Decimal> amount = win_.amount_e().get_amount()) {
      output.amount = interfaces::PayToAmount{false, amount->to_int64()};
    }
    outputs_ = {std::move(output)};
  }
  return outputs_;
}

void PayToEdit::update_size() {
  const double line_height = QFontMetrics(document()->defaultFont()).height();
  // The layout of a plain text edit gives the document height in lines, not pixels, hence the
  // product below. With a line height of 17, three lines need 3 * 17 + 11 = 62 pixels, while nine
  // would need 164 and are held at 150.
  const double doc_height = document()->size().height();
  const int h = std::clamp(static_cast<int>(std::lround(doc_height * line_height + 11)), kMinHeight, kMaxHeight);
  // Equal minimum and maximum fix the height, so the layout can't stretch the field.
  setMinimumHeight(h);
  setMaximumHeight(h);
  verticalScrollBar()->hide();
}

// ---------------------------------------------------------------------------
// Files and QR codes

void PayToEdit::file_input() {
  const QString path = QFileDialog::getOpenFileName(this, qtr("select file"));
  // An empty path means the file dialog was cancelled.
  if (path.isEmpty()) return;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    custom_message_box(QMessageBox::Warning, this, qtr("Error"),
                       qtr("Error opening file") + ":\n" + untrusted_qstring(file.errorString()));
    return;
  }
  const QByteArray bytes = file.readAll();
  const std::string_view view(bytes.constData(), static_cast<std::size_t>(bytes.size()));
  // A file that is not valid UTF-8 is taken as raw bytes and entered as hex: the bytes 0x02 0xFF
  // become "02ff".
  if (is_valid_utf8(view))
    setText(QString::fromUtf8(bytes));
  else
    setText(QString::fromLatin1(bytes.toHex()));
}

void PayToEdit::qr_input() {
  const std::optional<QString> data = win_.scan_qr();
  // Nothing read: what was typed stays.
  if (!data) return;
  // A URI goes to the Send tab once (not also through the text change).
  if (starts_with_uri_scheme(*data)) {
    win_.pay_to_URI(*data);
    return;
  }
  setText(*data);
}

// ---------------------------------------------------------------------------
// Aliases

void PayToEdit::resolve() {
  // Nothing is looked up while the user may still be typing, nor for lists or payment requests.
  if (hasFocus() || is_multiline() || is_pr) return;
  const QString key = toPlainText().trimmed();
  // Since this runs periodically, the last text handled is remembered and looked up once. A failed
  // lookup is therefore not repeated until the text changes.
  if (key == previous_payto_) return;
  is_alias = false;
  previous_payto_ = key;
  // A name to look up has a dot; a "<" means the text already has the "label <address>" form.
  if (!key.contains('.') || key.contains('<') || key.contains(' ')) return;
  if (interfaces::payto_is_address(utf8(key))) return;

  // The lookup waits on DNS (DNSSEC, then maybe a fallback): a worker runs
  // it and the answer counts only while the field still holds that text.
  SendTabOps::ContactResolver resolver = win_.contact_resolver();
  if (!resolver) return;
  const std::string k = utf8(key);
  ++pending_lookups_;
  // The worker gets its own copies of the resolver and the name, and touches no member of this
  // widget.
  lookups_->add([resolver = std::move(resolver), k]() -> std::any { return resolver(k); },
                [this, key](const std::any& result) {
                  if (toPlainText().trimmed() != key) return;
                  apply_alias(key, std::any_cast<const interfaces::ContactResolution&>(result));
                },
                [this] { --pending_lookups_; },
                [this](const ExcInfo& e) {
                  logger().info("error resolving address/alias: " + e.type + "('" + e.text + "')");
                });
}

void PayToEdit::apply_alias(const QString& key, const interfaces::ContactResolution& data) {
  // Without an address the field stays as typed and editable.
  if (data.address.empty()) return;
  is_alias = true;
  const QString new_url = key + " <" + QString::fromStdString(data.address) + ">";
  setText(new_url);
  // The new text counts as handled, otherwise the next resolve would see a change and reset
  // is_alias. It compares equal to the trimmed field because key was trimmed already.
  previous_payto_ = new_url;
  win_.set_contact(utf8(key), "openalias", data.name);
  win_.update_contacts();
  // Freezing comes before the colouring below, as it would overwrite the colour.
  setFrozen(true);
  if (data.type == "openalias") {
    // An OpenAlias answer that says nothing about validation counts as not validated and shows
    // red.
    validated = data.validated.value_or(false);
    if (*validated)
      setGreen();
    else
      setExpired();
  } else {
    validated.reset();
  }
}

}  // namespace vantorel::qt
