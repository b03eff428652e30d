/*
 * Builds the modal dialog for one address. The constructor reads the address details once and lays
 * them out from top to bottom, leaving out the sections the wallet has no data for. The history
 * below comes from its own model and list, and the model is refreshed last, once the view is
 * attached.
 */
#include "gui/qt/address_dialog.h"

#include <exception>

#include <QLabel>
#include <QVBoxLayout>

#include "core/exceptions.h"
#include "core/threads.h"
#include "gui/interfaces/history.h"
#include "gui/qt/color_scheme.h"
#include "gui/qt/history_list.h"
#include "gui/qt/main_window.h"
#include "gui/qt/qrtextedit.h"

namespace vantorel::qt {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// Plain format stops QLabel from detecting markup in the text and rendering it as rich text.
QLabel* plain_label(const QString& text) {
  auto* label = new QLabel(text);
  label->setTextFormat(Qt::PlainText);
  return label;
}

// A read-only line with a copy button.
ButtonsLineEdit* copyable_line(const QString& text, const QString& name) {
  auto* line = new ButtonsLineEdit(text);
  line->setAccessibleName(name);
  line->addCopyButton();
  line->setReadOnly(true);
  return line;
}

}  // namespace

AddressDialog::AddressDialog(VantorelWindow* window, const std::string& address)
    : WindowModalDialog(window, qtr("Address")), window_(window), address_(address) {
  setObjectName("address_dialog");
  setMinimumWidth(700);
  auto* vbox = new QVBoxLayout(this);

  vbox->addWidget(plain_label(qtr("Address") + ":"));
  ButtonsLineEdit* addr_e = copyable_line(q(address_), qtr("Address"));
  addr_e->addButton(ColorScheme::dark_scheme ? "qrcode_white.png" : "qrcode.png", [this] { show_qr(); },
                    qtr("Show QR Code"));
  vbox->addWidget(addr_e);

  const interfaces::AddressDetails details = interfaces::get_address_details(window_->wallet(), address_);
  // The keys can be absent or an empty list; either way the heading is left out too.
  if (details.pubkeys && !details.pubkeys->empty()) {
    vbox->addWidget(plain_label(qtr("Public keys") + ":"));
    for (const std::string& pubkey : *details.pubkeys) vbox->addWidget(copyable_line(q(pubkey), qtr("Public key")));
  }
  // Adds a heading and a text box for one script, or nothing at all when the wallet has none, so a
  // heading never stands alone.
  const auto script = [vbox](const QString& title, const std::optional<std::string>& text) {
    if (!text) return;
    vbox->addWidget(plain_label(title + ":"));
    auto* edit = new ShowQRTextEdit(q(*text));
    edit->setAccessibleName(title);
    edit->addCopyButton();
    vbox->addWidget(edit);
  };
  script(qtr("Redeem Script"), details.redeem_script);
  script(qtr("Witness Script"), details.witness_script);
  if (details.derivation_path) {
    vbox->addWidget(plain_label(qtr("Derivation path") + ":"));
    vbox->addWidget(copyable_line(q(*details.derivation_path), qtr("Derivation path")));
  }

  vbox->addWidget(plain_label(qtr("History")));
  model_ = new AddressHistoryModel(window_, address_);
  hw_ = new HistoryList(window_, model_);
  // The model lives as long as its view.
  model_->setParent(hw_);
  hw_->setTextElideMode(Qt::ElideMiddle);
  vbox->addWidget(hw_);
  vbox->addLayout(Buttons({CloseButton(this)}));
  // A hidden view defers: the rows come when the dialog shows.
  model_->refresh("address dialog constructor");
}

// A standard exception from opening the QR dialog ends as a message over this dialog and does not
// leave the function.
void AddressDialog::show_qr() {
  try {
    window_->show_qrcode(q(address_), qtr("Address"), this);
  } catch (const std::exception&) {
    show_message(q(exception_text(std::current_exception())));
  }
}

}  // namespace vantorel::qt
