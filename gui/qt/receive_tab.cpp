#include "gui/qt/receive_tab.h"

#include <any>

#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSizePolicy>
#include <QTabWidget>
#include <QVBoxLayout>

#include "core/bitcoin.h"
#include "core/decimal.h"
#include "core/payment_uri.h"
#include "core/simple_config.h"
#include "core/threads.h"
#include "gui/interfaces/invoices.h"
#include "gui/interfaces/node.h"
#include "gui/interfaces/payments.h"
#include "gui/interfaces/wallet.h"
#include "gui/qt/address_list.h"
#include "gui/qt/amountedit.h"
#include "gui/qt/color_scheme.h"
#include "gui/qt/main_window.h"
#include "gui/qt/qrcodewidget.h"
#include "gui/qt/qrwindow.h"
#include "gui/qt/request_list.h"
#include "gui/qt/util.h"

namespace vantorel::qt {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

constexpr std::int64_t kDefaultExpiry = 86400;

ButtonsTextEdit* request_box(QWidget* parent, const char* name) {
  auto* box = new ButtonsTextEdit(QString(), parent);
  box->setObjectName(name);
  box->setReadOnly(true);
  QFont font(QString::fromLatin1(MONOSPACE_FONT));
  font.setStyleHint(QFont::Monospace);
  box->setFont(font);
  box->addCopyButton();
  return box;
}

}  // namespace

const std::vector<std::pair<std::int64_t, QString>>& expiry_choices() {
  static const std::vector<std::pair<std::int64_t, QString>> choices = {
      {0, qtr("Never")},
      {600, qtr("10 minutes")},
      {3600, qtr("1 hour")},
      {86400, qtr("1 day")},
      {604800, qtr("1 week")},
  };
  return choices;
}

int expiry_choice_index(long long seconds) {
  const auto& choices = expiry_choices();
  for (std::size_t i = 0; i < choices.size(); ++i)
    if (choices[i].first == seconds) return static_cast<int>(i);
  return 0;
}

QString expiry_help_text() {
  return QStringList{qtr("Expiration date of your request."),
                     qtr("This information is seen by the recipient if you send them a signed payment request."),
                     qtr("Expired requests have to be deleted manually from your list, in order to free the "
                         "corresponding Litecoin addresses."),
                     qtr("The Litecoin address never expires and will always be part of this Vantorel wallet.")}
      .join(" ");
}

// ---------------------------------------------------------------------------
// Building the tab

ReceiveTab::ReceiveTab(VantorelWindow& window) : QWidget(&window), win_(window) {
  hide();
  setObjectName("receive");
  setProperty("tab_name", QString("receive"));
  SimpleConfig& config = win_.config;

  auto* grid = new QGridLayout();
  grid->setSpacing(8);
  grid->setColumnStretch(3, 1);

  receive_message_e = new FreezableLineEdit(this);
  receive_message_e->setObjectName("receive_message_e");
  receive_message_e->setAccessibleName(qtr("Description"));
  grid->addWidget(new QLabel(qtr("Description"), this), 0, 0);
  grid->addWidget(receive_message_e, 0, 1, 1, 4);

  VantorelWindow* w = &win_;
  receive_amount_e = new BTCAmountEdit([w] { return w->get_decimal_point(); }, false, this);
  receive_amount_e->setObjectName("receive_amount_e");
  receive_amount_e->setAccessibleName(qtr("Requested amount"));
  fiat_receive_e = new AmountEdit([w] { return q(w->node.fx_currency()); }, false, this);
  fiat_receive_e->setObjectName("fiat_receive_e");
  fiat_receive_e->setVisible(win_.node.fx_enabled());
  grid->addWidget(new QLabel(qtr("Requested amount"), this), 1, 0);
  grid->addWidget(receive_amount_e, 1, 1);
  grid->addWidget(fiat_receive_e, 1, 2);
  win_.connect_fields(*receive_amount_e, *fiat_receive_e);

  expires_combo = new QComboBox(this);
  expires_combo->setObjectName("expires_combo");
  for (const auto& [seconds, text] : expiry_choices()) expires_combo->addItem(text, QVariant::fromValue(seconds));
  expires_combo->setCurrentIndex(expiry_choice_index(config.get_int("request_expiry", kDefaultExpiry)));
  connect(expires_combo, &QComboBox::currentIndexChanged, this, guarded(this, [this](int i) {
            if (i < 0 || i >= static_cast<int>(expiry_choices().size())) return;
            win_.config.set_key("request_expiry", expiry_choices()[static_cast<std::size_t>(i)].first);
          }));
  expires_label = new QLineEdit(this);
  expires_label->setObjectName("expires_label");
  expires_label->setReadOnly(true);
  expires_label->setFocusPolicy(Qt::NoFocus);
  expires_label->hide();
  grid->addWidget(new HelpLabel(qtr("Expires after"), expiry_help_text(), this), 2, 0);
  grid->addWidget(expires_combo, 2, 1);
  grid->addWidget(expires_label, 2, 1);

  clear_invoice_button = new QPushButton(qtr("Clear"), this);
  clear_invoice_button->setObjectName("clear_invoice_button");
  connect(clear_invoice_button, &QPushButton::clicked, this, guarded(this, [this] { clear_receive_tab(); }));
  create_invoice_button = new QPushButton(qtr("New Address"), this);
  create_invoice_button->setObjectName("create_invoice_button");
  create_invoice_button->setIcon(read_QIcon("bitcoin.png"));
  create_invoice_button->setToolTip(qtr("Create on-chain request"));
  connect(create_invoice_button, &QPushButton::clicked, this, guarded(this, [this] { create_invoice(false); }));
  if (win_.wallet().has_lightning()) {
    create_lightning_invoice_button = new QPushButton(qtr("Lightning"), this);
    create_lightning_invoice_button->setObjectName("create_lightning_invoice_button");
    create_lightning_invoice_button->setIcon(read_QIcon("lightning.png"));
    create_lightning_invoice_button->setToolTip(qtr("Create lightning request"));
    connect(create_lightning_invoice_button, &QPushButton::clicked, this,
            guarded(this, [this] { create_invoice(true); }));
  }
  grid->addLayout(Buttons({clear_invoice_button, create_invoice_button, create_lightning_invoice_button}), 4, 0, 1,
                  -1);

  // The current request: its address, its text and its QR code.
  receive_address_e = request_box(this, "receive_address_e");
  receive_address_e->addButton(ColorScheme::dark_scheme ? QStringLiteral("qrcode_white.png")
                                                        : QStringLiteral("qrcode.png"),
                               [this] {
                                 guarded_call(this, [this] {
                                   win_.show_qrcode(receive_address_e->text(), qtr("Receiving address"), &win_);
                                 });
                               },
                               qtr("Show as QR code"));
  receive_payreq_e = request_box(this, "receive_payreq_e");
  receive_qr = new QRCodeWidget(std::nullopt, 220, this);
  receive_qr->setObjectName("receive_qr");
  receive_qr->setCursor(Qt::PointingHandCursor);
  receive_qr->installEventFilter(this);

  receive_tabs = new QTabWidget(this);
  receive_tabs->setObjectName("receive_tabs");
  receive_tabs->addTab(receive_address_e, qtr("Address"));
  receive_tabs->addTab(receive_payreq_e, qtr("Request"));
  receive_tabs->addTab(receive_qr, qtr("QR Code"));
  const long long tab_index = config.get_int("receive_tabs_index", 0);
  if (tab_index >= 0 && tab_index < receive_tabs->count()) receive_tabs->setCurrentIndex(static_cast<int>(tab_index));
  connect(receive_tabs, &QTabWidget::currentChanged, this,
          guarded(this, [this](int i) { win_.config.set_key("receive_tabs_index", i); }));
  QSizePolicy policy = receive_tabs->sizePolicy();
  policy.setRetainSizeWhenHidden(true);
  receive_tabs->setSizePolicy(policy);
  receive_tabs->setVisible(false);

  connect(receive_payreq_e, &QPlainTextEdit::textChanged, this, guarded(this, [this] {
            receive_tabs->setVisible(!receive_payreq_e->text().isEmpty());
            update_receive_qr();
          }));
  connect(receive_address_e, &QPlainTextEdit::textChanged, this,
          guarded(this, [this] { update_receive_address_styling(); }));
  connect(receive_message_e, &QLineEdit::textChanged, this, guarded(this, [this] { update_receive_qr(); }));
  connect(receive_amount_e, &QLineEdit::textChanged, this, guarded(this, [this] { update_receive_qr(); }));

  receive_requests_label = new QLabel(qtr("Incoming payments"), this);

  auto* form = new QVBoxLayout();
  form->addLayout(grid);
  form->addStretch(1);
  auto* top = new QHBoxLayout();
  top->addLayout(form);
  top->addStretch(1);
  top->addWidget(receive_tabs);
  auto* vbox = new QVBoxLayout(this);
  vbox->addLayout(top);
  vbox->addWidget(receive_requests_label);
  if (RequestList* list = win_.request_list()) {
    vbox->addWidget(list, 1);
    list->show();
    setProperty("searchable_list", QVariant::fromValue(static_cast<QObject*>(list)));
  } else {
    vbox->addStretch(1);
  }
  win_.set_receive_tab_ops(this);
}

ReceiveTab::~ReceiveTab() { delete qr_window_.data(); }

bool ReceiveTab::eventFilter(QObject* watched, QEvent* event) {
  if (watched == receive_qr && event->type() == QEvent::MouseButtonRelease) {
    guarded_call(this, [this] { toggle_qr_window(); });
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

// ---------------------------------------------------------------------------
// The request list's side

void ReceiveTab::set_receive_payreq(const QString& text) { receive_payreq_e->setText(text); }

void ReceiveTab::set_receive_address(const QString& text) { receive_address_e->setText(text); }

void ReceiveTab::set_requests_label_visible(bool visible) { receive_requests_label->setVisible(visible); }

void ReceiveTab::clear_receive_tab() {
  receive_payreq_e->setText(QString());
  receive_address_e->setText(QString());
  receive_message_e->setText(QString());
  receive_amount_e->setAmount(std::nullopt);
  expires_label->hide();
  expires_combo->show();
  if (RequestList* list = win_.request_list()) list->clearSelection();
}

void ReceiveTab::update_receive_address_styling() {
  const QString text = receive_address_e->text();
  const std::string address = text.toStdString();
  if (!text.isEmpty() && is_address(address) && interfaces::is_address_used(win_.wallet(), address)) {
    receive_address_e->setStyleSheet(ColorScheme::RED.as_stylesheet(true));
    receive_address_e->setToolTip(
        qtr("This address has already been used. For better privacy, do not reuse it for new payments."));
  } else {
    receive_address_e->setStyleSheet(QString());
    receive_address_e->setToolTip(QString());
  }
}

// ---------------------------------------------------------------------------
// QR codes

void ReceiveTab::update_receive_qr() {
  QString data = receive_payreq_e->text();
  // An invoice in upper case fits a smaller code.
  if (maybe_extract_bolt11_invoice(data.toStdString())) data = data.toUpper();
  const std::optional<QString> value = data.isEmpty() ? std::nullopt : std::optional<QString>(data);
  receive_qr->setData(value);
  if (qr_window_ && qr_window_->isVisible()) qr_window_->qrw()->setData(value);
}

void ReceiveTab::toggle_qr_window() {
  if (!qr_window_) {
    qr_window_ = new QR_Window(&win_);
    qr_window_->setVisible(true);
    qr_window_geometry_ = qr_window_->geometry();
  } else if (!qr_window_->isVisible()) {
    qr_window_->setVisible(true);
    qr_window_->setGeometry(qr_window_geometry_);
  } else {
    qr_window_geometry_ = qr_window_->geometry();
    qr_window_->setVisible(false);
  }
  update_receive_qr();
}

void ReceiveTab::close_qr_window() {
  if (qr_window_) qr_window_->close();
}

// ---------------------------------------------------------------------------
// Creating requests

void ReceiveTab::create_invoice(bool is_lightning) {
  std::optional<std::int64_t> amount;
  if (const std::optional<Decimal> value = receive_amount_e->get_amount()) amount = value->to_int64();
  const QString message = receive_message_e->text();
  const std::int64_t expiry = win_.config.get_int("request_expiry", kDefaultExpiry);
  if (is_lightning) {
    if (!interfaces::lightning_has_channels(win_.wallet())) {
      win_.show_error(qtr("You need to open a Lightning channel first."));
      return;
    }
    TaskThread* thread = win_.wallet_thread();
    if (thread == nullptr) return;
    // The worker makes the invoice on the event loop and waits for it: not
    // on the GUI thread.
    std::shared_ptr<interfaces::Wallet> view(win_.node.get_wallet(win_.wallet().key()).release());
    const std::string text = message.toStdString();
    QPointer<ReceiveTab> self(this);
    thread->add(
        [view, amount, text, expiry]() -> std::any {
          if (!view) throw std::logic_error("the wallet is no longer open");
          return interfaces::add_lightning_request(*view, amount, text, expiry);
        },
        [self](const std::any& key) {
          if (self) self->request_created(std::any_cast<std::string>(key), true);
        });
    return;
  }
  const std::optional<std::string> key = create_bitcoin_request(amount, message, expiry);
  if (!key) return;
  if (win_.address_list != nullptr) win_.address_list->update();
  request_created(*key, false);
}

void ReceiveTab::request_created(const std::string& key, bool is_lightning) {
  if (RequestList* list = win_.request_list()) {
    list->update();
    list->select_key(key);
  }
  receive_amount_e->setAmount(std::nullopt);
  receive_message_e->setText(QString());
  QString content = q(key);
  if (is_lightning) {
    const std::optional<interfaces::RequestRow> row = interfaces::get_request_row(win_.wallet(), key);
    content = row ? q(row->lightning_invoice) : QString();
  }
  win_.do_copy(content, is_lightning ? qtr("Invoice") : qtr("Address"));
}

std::optional<std::string> ReceiveTab::create_bitcoin_request(std::optional<std::int64_t> amount,
                                                              const QString& message, std::int64_t expiry) {
  interfaces::Wallet& wallet = win_.wallet();
  std::optional<std::string> address = interfaces::get_unused_address(wallet);
  if (!address) {
    if (!interfaces::can_create_addresses(wallet)) {
      const QString msg = qtr("No more addresses in your wallet.") + " " +
                          qtr("You are using a non-deterministic wallet, which cannot create new addresses.") + " " +
                          qtr("If you want to create new addresses, use a deterministic wallet instead.") + "\n\n" +
                          qtr("Creating a new payment request will reuse one of your addresses and overwrite an "
                              "existing request. Continue anyway?");
      if (!win_.question(msg)) return std::nullopt;
      address = interfaces::get_receiving_address(wallet);
    } else {
      const QString msg = qtr("Warning: The next address will not be recovered automatically if you restore your "
                              "wallet from seed; you may need to add it manually.") +
                          "\n\n" +
                          qtr("This occurs because you have too many unused addresses in your wallet. To avoid "
                              "this situation, use the existing addresses first.") +
                          "\n\n" + qtr("Create anyway?");
      if (!win_.question(msg)) return std::nullopt;
      address = interfaces::create_new_receiving_address(wallet);
    }
  }
  try {
    interfaces::add_onchain_request(wallet, *address, amount, message.toStdString(), expiry);
  } catch (const std::exception&) {
    const std::exception_ptr e = std::current_exception();
    win_.logger().exception("Error adding payment request", e);
    win_.show_error(qtr("Error adding payment request") + ":\n" + q(exception_text(e)));
    return std::nullopt;
  }
  sign_payment_request(*address);
  return address;
}

void ReceiveTab::sign_payment_request(const std::string& address) {
  const std::string alias = win_.config.get_string("alias");
  if (alias.empty()) return;
  const std::optional<interfaces::AliasInfo>& info = win_.alias_info();
  if (!info || info->address.empty()) return;
  interfaces::Wallet& wallet = win_.wallet();
  if (!interfaces::is_mine(wallet, info->address)) return;
  std::optional<std::string> password;
  if (wallet.has_keystore_encryption()) {
    password = win_.password_dialog(qtr("This payment request will be signed.") + "\n" +
                                        qtr("Please enter your password"),
                                    win_.top_level_window());
    if (!password || password->empty()) return;
  }
  try {
    interfaces::sign_payment_request(wallet, address, alias, info->address, password);
  } catch (const std::exception&) {
    win_.show_error(q(exception_text(std::current_exception())));
  }
}

// ---------------------------------------------------------------------------
// The window's side of the tab

QWidget* VantorelWindow::create_receive_tab() {
  create_invoice_lists();
  receive_tab_impl_ = new ReceiveTab(*this);
  return receive_tab_impl_;
}

void VantorelWindow::show_receive_tab() {
  if (tabs_ && receive_tab_) tabs_->setCurrentIndex(tabs_->indexOf(receive_tab_));
}

void VantorelWindow::update_receive_qr() {
  if (receive_tab_impl_) receive_tab_impl_->update_receive_qr();
}

void VantorelWindow::update_receive_address_styling() {
  if (receive_tab_impl_) receive_tab_impl_->update_receive_address_styling();
}

void VantorelWindow::clear_receive_tab() {
  if (receive_tab_impl_) receive_tab_impl_->clear_receive_tab();
}

void VantorelWindow::toggle_qr_window() {
  if (receive_tab_impl_) receive_tab_impl_->toggle_qr_window();
}

void VantorelWindow::close_qr_window() {
  if (receive_tab_impl_) receive_tab_impl_->close_qr_window();
}

}  // namespace vantorel::qt
