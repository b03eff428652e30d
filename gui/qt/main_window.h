// The main window of one open wallet: tabs, the bridge from the event bus
// to the GUI thread, the status bar, notifications of new transactions, the
// periodic work of the shared timer and the password prompt of protected
// operations.
#pragma once

#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QMainWindow>
#include <QMetaType>
#include <QPointer>
#include <QRect>
#include <QString>

#include "core/json.h"
#include "core/psbt.h"
#include "core/logging.h"
#include "gui/interfaces/events.h"
#include "gui/interfaces/tx_build.h"
#include "gui/interfaces/wallet.h"
#include "gui/qt/util.h"

class QLabel;
class QPushButton;
class QStringListModel;
class QStatusBar;
class QTabWidget;
class QAction;

Q_DECLARE_METATYPE(vantorel::interfaces::Event)

namespace vantorel {
class Decimal;
class Invoice;
class PartialTxInput;
class PaymentRequest;
class SimpleConfig;
namespace interfaces {
class Handler;
class Node;
class Wallet;
}  // namespace interfaces
namespace qt {

class AddressList;
class BaseTxDialog;
class HistoryList;
class HistoryModel;
class ReceiveTab;
class SendTab;
class ContactList;
class StatusBarButton;
class TreeViewOwner;
class UTXOList;
class VantorelGui;

inline constexpr int LN_NUM_PAYMENT_ATTEMPTS = 10;

// A slot taking exactly `Args` (Qt drops the signal's other arguments)
// whose exceptions go to the window holding `origin`.
template <typename... Args, typename F>
auto safe_slot(const QObject* origin, F f) {
  return [origin, f = std::move(f)](Args... args) mutable noexcept { guarded_call(origin, [&] { f(args...); }); };
}

// The bus events the window listens to.
const std::vector<std::string>& window_bridge_events();

// What connect_fields needs of an amount edit (the coin and fiat fields of
// the send and receive tabs implement it).
class AmountField {
 public:
  virtual ~AmountField() = default;
  // The amount typed: base units for a coin field, currency units for a
  // fiat field; none when the field is empty or unreadable.
  virtual std::optional<Decimal> get_amount() const = 0;
  // A coin amount in base units (none clears the field).
  virtual void setAmount(std::optional<std::int64_t> amount_sat) = 0;
  virtual void setText(const QString& text) = 0;
  virtual void setStyleSheet(const QString& sheet) = 0;
  // Calls `on_change` whenever the text changes (typed or set).
  virtual void connect_text_changed(std::function<void()> on_change) = 0;
  // Set while the field is being filled from its partner.
  bool follows = false;
  // Whether the user edited this (fiat) field last.
  bool is_last_edited = false;
};

// A window rectangle from a stored "winpos-qt" value: four integers that
// lie inside the screen; none otherwise.
std::optional<QRect> geometry_from_winpos(const json& winpos, const QRect& screen);
// `rect` moved (and shrunk where it is larger) so that it lies inside the
// screen's available area; an empty area leaves it as it is.
QRect fit_into_screen(const QRect& rect, const QRect& available);

class VantorelWindow : public QMainWindow,
                       public MessageBoxMixin,
                       public ErrorSink,
                       public ConfigProvider,
                       public Logger {
  Q_OBJECT

 public:
  VantorelWindow(VantorelGui& gui_object, std::unique_ptr<interfaces::Wallet> wallet);
  ~VantorelWindow() override;

  QWidget* message_box_widget() override { return this; }
  SimpleConfig& provided_config() override { return config; }

  // ---- fields other parts of the front end rely on
  VantorelGui& gui_object;
  SimpleConfig& config;
  interfaces::Node& node;
  interfaces::Wallet& wallet() const { return *wallet_; }
  bool has_network() const { return has_network_; }
  TaskThread* wallet_thread() const { return thread_; }
  QTabWidget* tabs() const { return tabs_; }
  QLabel* balance_label() const { return balance_label_; }
  StatusBarButton* status_button() const { return status_button_; }
  StatusBarButton* lightning_button() const { return lightning_button_; }
  StatusBarButton* password_button() const { return password_button_; }
  StatusBarButton* seed_button() const { return seed_button_; }
  QPushButton* update_check_button() const { return update_check_button_; }
  QLineEdit* search_box() const { return search_box_; }
  QStatusBar* coincontrol_sb() const { return coincontrol_sb_; }
  QLabel* coincontrol_label() const { return coincontrol_label_; }
  bool is_cleaned_up() const { return cleaned_up_; }
  // The OpenAlias record of the setting `alias`, once its lookup answered.
  const std::optional<interfaces::AliasInfo>& alias_info() const { return alias_info_; }
  // The map parsed from the last payment URI, none after clearing.
  std::optional<json> payto_URI;
  // Menu actions enabled by the wallet's kind (built with the menu bar).
  QPointer<QAction> password_menu, seed_menu, private_keys_menu, import_privkey_menu, export_menu,
      import_address_menu, raw_transaction_menu;

  // ---- top-level window for message boxes
  QWidget* top_level_window(const WindowTest& test = {}) override;
  void push_top_level_window(QWidget* window);
  void pop_top_level_window(QWidget* window);

  bool is_hidden() const;
  void show_or_hide();
  void bring_to_top();

  // The wallet task thread's error callback; also what a slot that threw
  // ends in.
  void on_error(const ExcInfo& exc_info) override;

  // ---- formatting
  QString format_amount(std::int64_t amount_sat, bool is_diff = false, bool whitespaces = false) const;
  // format_amount(amount, false, true) for a whole list: the unit settings
  // are read once, not once per row.
  std::function<QString(std::int64_t)> amount_format() const;
  // The unit amounts are shown in: (decimal point, zeros).
  std::pair<int, int> amount_units() const;
  QString format_amount_and_units(std::int64_t amount_sat) const;
  QString base_unit() const;
  int get_decimal_point() const;

  // ---- file dialogs remembering `io_dir`
  QString getOpenFileName(const QString& title, const QString& filter = QString());
  QString getSaveFileName(const QString& title, const QString& filename, const QString& filter = QString(),
                          const QString& default_extension = QString(),
                          const QString& default_filter = QString());

  // ---- the bridge
  // The GUI-thread side: acts on one bus event.
  void on_network_qt(const interfaces::Event& event);
  bool need_update() const { return need_update_.load(); }
  std::size_t queued_notifications() const;

  // ---- periodic work and status
  void timer_actions();
  void update_status();
  void update_wallet();
  void update_tabs();
  void update_lightning_icon();
  void update_lock_icon();
  void update_buttons_on_seed();
  void watching_only_changed();
  void set_coincontrol_msg(const QString& text);
  void notify_transactions();
  void notify(const QString& message);

  // ---- linking a coin field with a fiat field
  void connect_fields(AmountField& btc_e, AmountField& fiat_e, AmountField* fee_e = nullptr);
  // The send tab asks for a fee update through this (set by it).
  std::function<void()> fee_update_request;

  // ---- opening and closing
  void load_wallet();
  void restore_geometry();
  void show_warnings_on_creation();
  void show_watch_only_warning();
  void show_testnet_warning();
  void pay_to_URI(const QString& uri);
  void show_network_dialog();

  // ---- protected operations: `operation` receives the password (none for a
  // wallet whose keystore is not encrypted); it does not run when the
  // prompt is cancelled.
  void run_protected(const std::function<void(const std::optional<std::string>& password)>& operation);
  // The password prompt: the text typed, or none when cancelled.
  std::optional<std::string> password_dialog(const QString& msg = QString(), QWidget* parent = nullptr);

  // Wraps a slot body: exceptions go to on_error.
  std::function<void()> guarded_slot(std::function<void()> body);

  // ---- the address, coin and contact lists and what they call back
  // (main_window_lists.cpp)
  AddressList* address_list = nullptr;
  UTXOList* utxo_list = nullptr;
  ContactList* contact_list = nullptr;
  // The pay-to field's completions: one entry per contact.
  QStringListModel* completions = nullptr;
  // What the lists ask of their window (labels, copying, the settings).
  TreeViewOwner* list_owner();
  // The three tabs, each a container of its list (and toolbar); built by
  // create_tabs.
  QWidget* create_addresses_tab();
  QWidget* create_utxo_tab();
  QWidget* create_contacts_tab();
  // Rebuilds the three lists and the completions (update_tabs).
  void update_list_tabs();
  // Puts the text on the clipboard and says so at the mouse.
  void do_copy(const QString& text, const QString& title = QString());
  void set_frozen_state_of_addresses(const std::vector<std::string>& addresses, bool freeze);
  void set_frozen_state_of_coins(const std::vector<std::string>& outpoints, bool freeze);
  void remove_address(const std::string& address);
  // Stores an address contact; false (after "Invalid Address") when the
  // text is no address.
  bool set_contact(const QString& label, const QString& address);
  void delete_contacts(const std::vector<std::string>& keys);
  void update_completions();
  // "<name>  <<address>>" for an address contact, else the key.
  QString get_contact_payto(const std::string& key) const;
  // The coins to spend: the coin list's spend list when coin control is on
  // (even an empty one), else the wallet's spendable coins; with
  // `nonlocal_only`, none of a transaction never broadcast.
  std::vector<std::shared_ptr<PartialTxInput>> get_coins(bool nonlocal_only = false) const;
  // The spend list, or none while coin control is off.
  std::optional<std::vector<std::shared_ptr<PartialTxInput>>> get_manually_selected_coins() const;
  // Keeps the lists' owner alive as long as the window.
  std::shared_ptr<TreeViewOwner> list_owner_;

  // ---- the history (main_window_history.cpp)
  HistoryModel* history_model = nullptr;
  HistoryList* history_list = nullptr;
  // The History tab: the list with its toolbar (built by create_tabs).
  QWidget* create_history_tab();
  // The address window of one address.
  void show_address(const std::string& address);
  // Sets the update flag: the next tick of the timer updates the tabs.
  void set_need_update() { need_update_.store(true); }

  // ---- the invoice and request lists (main_window_invoices.cpp)
  // (The classes are named where they are first used here.)
  // Builds both lists; the Send and Receive tabs place them.
  void create_invoice_lists();
  class InvoiceList* invoice_list() const;
  class RequestList* request_list() const;
  // The tabs that hold the lists; none until they exist (the lists then
  // touch nothing of theirs).
  void set_send_tab_invoice_ops(class SendTabInvoiceOps* ops);
  void set_receive_tab_ops(class ReceiveTabOps* ops);
  // Rebuild both lists (with the other tabs).
  void update_invoice_lists();
  // The 500 ms tick: the request list re-reads its statuses.
  void refresh_request_status();
  // Delete each, then rebuild the invoice list.
  void delete_invoices(const std::vector<std::string>& keys);
  // Delete each, rebuild the request list and clear the Receive tab.
  void delete_requests(const std::vector<std::string>& keys);
  // The Lightning worker forgets the payment; both lists rebuild and the
  // Receive tab is cleared.
  void delete_lightning_payreq(const std::string& key);
  class WindowPaymentLists* payment_lists_ = nullptr;

  // ---- transactions: signing, broadcasting, loading and saving
  // (main_window_tx.cpp)
  // Signing ends in `callback(success)` on the GUI thread.
  using SignDone = std::function<void(bool success)>;
  // Protected: asks the password first (a cancelled prompt signs nothing
  // and calls nothing).  External key pairs sign a sweep instead.
  void sign_tx(std::shared_ptr<Transaction> tx, SignDone callback,
               const std::optional<KeyPairs>& external_keypairs = std::nullopt);
  // Signs under the waiting dialog "Signing transaction..." over the
  // top-level window; the transaction is replaced by its signed copy on
  // success.  A failure goes to on_error and then calls back with false.
  void sign_tx_with_password(std::shared_ptr<Transaction> tx, SignDone callback,
                             const std::optional<std::string>& password,
                             const std::optional<KeyPairs>& external_keypairs = std::nullopt);
  // An incomplete transaction opens its dialog; offline the error and then
  // the dialog; otherwise it is broadcast.
  void broadcast_or_show(std::shared_ptr<const Transaction> tx);
  // Under the waiting dialog "Broadcasting transaction...", with the BIP70
  // payment when a request is being paid; `done(success)` afterwards.
  void broadcast_transaction(std::shared_ptr<const Transaction> tx, std::function<void(bool)> done = {});
  // Any transaction form (raw hex, PSBT as bytes, hex, base64 or base43);
  // a critical box and null when it does not parse.
  std::shared_ptr<Transaction> tx_from_text(const QString& text);
  std::shared_ptr<Transaction> tx_from_text(const QByteArray& data);
  // As a local transaction; boxes for the outcome.
  bool save_transaction_into_wallet(const Transaction& tx);
  void show_qrcode(const QString& data, const QString& title = QStringLiteral("QR code"), QWidget* parent = nullptr,
                   const QString& help_text = QString(), bool show_copy_text_btn = false);
  // Loading: the transaction read, or null (after a box when it failed).
  std::shared_ptr<Transaction> read_tx_from_file();
  void do_process_from_text();
  void do_process_from_file();
  // The BIP70 request being paid, or none.
  std::shared_ptr<const PaymentRequest> payment_request;
  // The window's open transaction dialogs (they register themselves).
  void add_tx_dialog(BaseTxDialog* dialog);
  std::vector<BaseTxDialog*> tx_dialogs() const;
  // Before the window closes: false when an unsaved transaction's dialog
  // was kept open by the user; otherwise every dialog is closed.
  bool close_tx_dialogs();
  std::vector<QPointer<BaseTxDialog>> tx_dialogs_;

  // ---- the Send tab and the payment flows (send_tab.cpp)
  QWidget* create_send_tab();
  SendTab* send_tab() const { return send_tab_impl_; }
  void show_send_tab();
  // Empties the form and forgets the request and the URI.
  void do_clear();
  void spend_max();
  void lock_amount(bool flag);
  void set_onchain(bool flag);
  // Raises the decoder's error for a text that is no invoice.
  void parse_lightning_invoice(const QString& text);
  // The confirm (or preview) dialog, then signing and broadcasting.
  // External key pairs make it a sweep.
  void pay_onchain_dialog(interfaces::TxBuildCoins inputs, interfaces::TxBuildOutputs outputs,
                          const std::optional<KeyPairs>& external_keypairs = std::nullopt);
  void do_pay_invoice(const std::shared_ptr<Invoice>& invoice);
  // The outputs of several on-chain invoices in one payment.
  void pay_multiple_invoices(const std::vector<std::shared_ptr<Invoice>>& invoices);
  // Clears the form and stores the invoice read from it, if any.
  void save_pending_invoice();
  void paytomany();
  void payto_contacts(const std::vector<std::string>& keys);
  // The periodic alias lookup of the pay-to field.
  void resolve_payto_alias();
  // Opens a channel funded by `funding_sat` (or "!") from the coins of
  // broadcast transactions, after the confirm dialog.
  void open_channel(const QString& connect_str, const TxOutputValue& funding_sat, std::int64_t push_amt);
  interfaces::TxBuildMaker mktx_for_open_channel(const TxOutputValue& funding_sat);
  // The index chosen, none when the dialog was closed.
  std::optional<int> query_choice(const QString& msg, const std::vector<QString>& choices);
  // The invoice read from the form for Save or Pay, until it is saved.
  std::shared_ptr<Invoice> pending_invoice;

  // ---- the Receive tab (receive_tab.cpp)
  QWidget* create_receive_tab();
  ReceiveTab* receive_tab() const { return receive_tab_impl_; }
  void show_receive_tab();
  void update_receive_qr();
  void update_receive_address_styling();
  void clear_receive_tab();
  void toggle_qr_window();
  // Closes the detached QR window (when the window closes).
  void close_qr_window();

  // ---- injectable for tests
  void set_clock(std::function<double()> clock) { clock_ = std::move(clock); }
  void set_notifier(std::function<void(const QString&)> notifier) { notifier_ = std::move(notifier); }

 Q_SIGNALS:
  void payment_request_ok_signal();
  void payment_request_error_signal();
  void network_signal(vantorel::interfaces::Event event);
  void alias_received_signal();
  void computing_privkeys_signal();
  void show_privkeys_signal();
  void show_error_signal(QString message);
  // For the lists and the history of the tabs.
  void channels_update_single_row_signal(QString channel_id);
  void channels_update_rows_signal();
  void gossip_db_loaded_signal();
  void tx_mined_status_signal(QString txid, QString mined_info_json);
  void fee_histogram_signal();
  void invoice_status_signal(QString key);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void create_status_bar();
  void create_coincontrol_bar();
  void create_tabs();
  void add_optional_tab(QWidget* tab, const char* icon, const char* description, const char* name);
  void install_shortcuts();
  void clean_up();
  void close_wallet();
  void on_fx_quotes();
  void on_fx_history();
  void show_cert_mismatch_error();
  void show_banner(const QString& banner);
  // Resolves the setting `alias` on the wallet's task thread.
  void fetch_alias();
  double now() const;

  std::unique_ptr<interfaces::Wallet> wallet_;
  std::string wallet_key_;
  bool has_network_ = false;
  std::atomic<bool> need_update_{false};
  mutable std::mutex notification_lock_;
  std::deque<std::string> tx_notification_queue_;
  double tx_notification_last_time_ = 0;
  std::vector<QPointer<QWidget>> tl_windows_;
  // The network events the bridge hands to the GUI thread.
  HandOver network_handover_;
  std::unique_ptr<interfaces::Handler> bridge_;
  TaskThread* thread_ = nullptr;
  bool cleaned_up_ = false;
  bool showing_cert_mismatch_error_ = false;
  std::optional<interfaces::AliasInfo> alias_info_;

  QTabWidget* tabs_ = nullptr;
  QWidget* history_tab_ = nullptr;
  QWidget* send_tab_ = nullptr;
  QWidget* receive_tab_ = nullptr;
  QWidget* addresses_tab_ = nullptr;
  QWidget* utxo_tab_ = nullptr;
  QWidget* contacts_tab_ = nullptr;
  QWidget* console_tab_ = nullptr;
  QWidget* channels_tab_ = nullptr;
  SendTab* send_tab_impl_ = nullptr;
  ReceiveTab* receive_tab_impl_ = nullptr;
  QLabel* balance_label_ = nullptr;
  QLineEdit* search_box_ = nullptr;
  QPushButton* update_check_button_ = nullptr;
  StatusBarButton* password_button_ = nullptr;
  StatusBarButton* preferences_button_ = nullptr;
  StatusBarButton* seed_button_ = nullptr;
  StatusBarButton* lightning_button_ = nullptr;
  StatusBarButton* status_button_ = nullptr;
  QStatusBar* coincontrol_sb_ = nullptr;
  QLabel* coincontrol_label_ = nullptr;
  // The linked (coin, fiat) pairs, for recomputing at new rates.
  std::vector<std::pair<AmountField*, AmountField*>> linked_fields_;

  std::function<double()> clock_;
  std::function<void(const QString&)> notifier_;
};

}  // namespace qt
}  // namespace vantorel
