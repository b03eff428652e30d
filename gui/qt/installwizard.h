// The Qt face of the wallet-creation wizard: one dialog whose page area
// shows, one after another, the pages BaseWizard asks for, the page that
// picks and opens a wallet file, the handling of files that need work and
// the first-run question on how to connect.
//
// Every page runs a local event loop of its own and returns when the user
// presses Back, Next or closes the window.  What a page answers is handed
// on only after its loop has returned, so the exceptions that steer the
// flow (GoBack, ReRunDialog, UserCancelled) are raised outside every slot:
// the next step runs in plain code between two pages.
//
// The wizard's files are the one place of the front end that holds the
// wallet file's storage and database objects, which BaseWizard hands over;
// everything else goes through the seam.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <QDialog>
#include <QString>
#include <QWidget>

#include "app/base_wizard.h"
#include "core/exceptions.h"
#include "gui/qt/util.h"

class QApplication;
class QCloseEvent;
class QEventLoop;
class QLabel;
class QLayout;
class QPaintEvent;
class QPushButton;

namespace vantorel {
class Plugins;
class SimpleConfig;
class WalletDB;
class WalletStorage;
namespace interfaces {
class Node;
class Wallet;
struct Bip39Account;
}  // namespace interfaces
namespace qt {

class VantorelGui;

// Fixed texts of the pages (translated when shown).
QString MSG_ENTER_PASSWORD();
QString MSG_HW_STORAGE_ENCRYPTION();
QString WIF_HELP_TEXT();
QString MSG_PASSPHRASE_WARN_WHITESPACE();

// The chosen file is already open in the daemon: the caller focuses or
// creates that wallet's window.
class WalletAlreadyOpenInMemory : public VantorelError {
 public:
  explicit WalletAlreadyOpenInMemory(std::shared_ptr<interfaces::Wallet> w)
      : VantorelError("wallet already open in memory"), wallet(std::move(w)) {}
  const char* kind() const noexcept override { return "WalletAlreadyOpenInMemory"; }
  std::shared_ptr<interfaces::Wallet> wallet;
};

// n pie slices of one circle, the first m green: how many of the cosigners
// must sign.
class CosignWidget : public QWidget {
  Q_OBJECT

 public:
  CosignWidget(int m, int n, QWidget* parent = nullptr);
  void set_n(int n);
  void set_m(int m);
  int m() const { return m_; }
  int n() const { return n_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int m_;
  int n_;
};

// Whether the text differs from its whitespace-normalised form (runs of
// white space collapsed to one blank, no leading or trailing white space).
bool has_irregular_whitespace(const QString& text);

class InstallWizard : public QDialog,
                      public MessageBoxMixin,
                      public BaseWizard,
                      public ErrorSink,
                      public ConfigProvider {
  Q_OBJECT

 public:
  // Returns the daemon's wallet for a path, or none.
  using GetWalletFromDaemon = std::function<std::shared_ptr<interfaces::Wallet>(const std::string& path)>;

  // `gui` may be null (tests): the GUI thread is then the constructing one.
  InstallWizard(SimpleConfig& config, QApplication* app, Plugins* plugins, VantorelGui* gui = nullptr);
  ~InstallWizard() override;

  QWidget* message_box_widget() override { return this; }
  SimpleConfig& provided_config() override { return config; }

  QApplication* app = nullptr;
  VantorelGui* gui = nullptr;
  std::thread::id gui_thread;

  // ---- Page mechanics
  // Installs the layout as the page (the previous page goes), the title in
  // bold (none hides it), Back enabled, Next enabled per the flag.
  void set_layout(QLayout* layout, const QString& title = QString(), bool next_enabled = true);
  // set_layout, then the page's own loop.  Closing raises UserCancelled
  // (with raise_on_cancel), Back raises GoBack; else returns the exit code
  // (0 closed, 2 Next) with the page hidden behind "Please wait...".
  int exec_layout(QLayout* layout, const QString& title = QString(), bool raise_on_cancel = true,
                  bool next_enabled = true);
  void refresh_gui();
  void set_icon(const std::string& filename) override;
  const std::string& icon_filename() const { return icon_filename_; }
  void remove_from_recently_open(const std::string& filename);
  void on_error(const ExcInfo& exc_info) override;

  // The rule that joins a page to the step after it.  `page` shows the page
  // and returns the continuation bound to the page's answer; Back, Cancel
  // and re-runs are handled here.
  void wizard_dialog(const std::function<std::function<void()>()>& page);

  // ---- Pages asked for by BaseWizard
  void choice_dialog(const std::string& title, const std::string& message, const std::vector<WizardChoice>& choices,
                     std::function<void(const WizardChoice&)> run_next) override;
  void multisig_dialog(std::function<void(int m, int n)> run_next) override;
  void add_xpub_dialog(const std::string& title, const std::string& message, TextTest is_valid, bool allow_multi,
                       bool show_wif_help, TextNext run_next) override;
  void add_cosigner_dialog(int index, TextTest is_valid, TextNext run_next) override;
  void restore_seed_dialog(TextTest test,
                           std::function<void(const std::string& seed, bool is_bip39, bool is_ext)> run_next) override;
  void show_seed_dialog(const std::string& seed_text, std::function<void(bool)> run_next) override;
  void confirm_seed_dialog(const std::string& seed, TextTest test, TextNext run_next) override;
  void line_dialog(const std::string& title, const std::string& message, const std::string& default_text,
                   TextTest test, const std::string& warning, bool warn_whitespace, TextNext run_next) override;
  void show_xpub_dialog(const std::string& xpub, std::function<void()> run_next) override;
  void confirm_dialog(const std::string& title, const std::string& message, std::function<void()> run_next) override;
  void derivation_and_script_type_gui_specific_dialog(const std::string& title, const std::string& message1,
                                                      const std::string& message2,
                                                      const std::vector<ScriptTypeChoice>& choices, TextTest test_text,
                                                      int default_choice_idx, GetAccountXpub get_account_xpub,
                                                      bool hide_choices, DerivationNext run_next) override;
  void request_password(bool force_disable_encrypt_cb,
                        std::function<void(std::optional<std::string> password, bool encrypt_storage)> run_next) override;
  void request_storage_encryption(std::function<void(bool encrypt_storage)> run_next) override;

  // ---- Other pages
  // The checked index (for hardware handlers; not wrapped).
  int query_choice(const QString& msg, const std::vector<QString>& choices);
  QString text_input(const QString& title, const DialogHeader& header, TextTest is_valid, bool allow_multi = false);
  struct SeedAnswer {
    std::string seed;
    bool is_bip39 = false;
    bool is_ext = false;
  };
  SeedAnswer seed_input(const QString& title, const QString& message, TextTest is_seed,
                        const std::vector<std::string>& options);
  // (password or none when empty, file encryption box).
  std::pair<std::optional<std::string>, bool> pw_layout(const QString& msg, int kind, bool force_disable_encrypt_cb);
  void confirm(const QString& message, const QString& title);

  // ---- Tasks
  void waiting_dialog(std::function<void()> task, const std::string& message,
                      std::function<void()> on_finished) override;
  void run_task_without_blocking_gui(std::function<void()> task,
                                     const std::optional<std::string>& message = std::nullopt) override;
  // Whether a task of the waiting page is running.
  bool task_running() const { return task_running_; }

  // ---- Boxes and the end
  using MessageBoxMixin::question;
  using MessageBoxMixin::show_error;
  bool question(const std::string& message, const std::string& title) override;
  void show_error(const std::string& message) override;
  // Any thread: only emits accept_signal.
  void terminate(std::shared_ptr<WalletStorage> storage, std::shared_ptr<WalletDB> db, bool aborted) override;
  void terminate() { terminate(nullptr, nullptr, false); }

  // ---- Files and the network
  // Picks and opens a wallet file: (its path, its storage when the file
  // exists).  UserCancelled when the page is left other than by Next;
  // WalletAlreadyOpenInMemory for a file the daemon holds.
  std::pair<std::string, std::shared_ptr<WalletStorage>> select_storage(const std::string& path,
                                                                        const GetWalletFromDaemon& get_wallet_from_daemon);
  // Splitting, completing or upgrading an opened file.
  void run_upgrades(std::shared_ptr<WalletStorage> storage, std::shared_ptr<WalletDB> db);
  // The first-run question on how to connect.
  void init_network(interfaces::Node& node);

  // For tests and the keyboard: the buttons and the current page.
  QPushButton* back_button() const { return back_button_; }
  QPushButton* next_button() const { return next_button_; }
  QWidget* page() const { return page_; }
  QLabel* title_label() const { return title_; }
  QLabel* please_wait_label() const { return please_wait_; }
  // Whether a page's loop is running, and how many page loops have run.
  bool in_page_loop() const { return loop_ != nullptr; }
  int page_loops() const { return page_loops_; }

 Q_SIGNALS:
  void accept_signal();

 public Q_SLOTS:
  void reject() override;

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void exit_loop(int code);
  // A new account-discovery dialog over the process's network; it calls
  // on_account_select with the account the user picks.
  void open_recovery_dialog(const GetAccountXpub& get_account_xpub,
                            const std::function<void(const interfaces::Bip39Account&)>& on_account_select);
  // Runs the task on a plain thread; the GUI paints on while the wizard
  // ignores input.
  void run_in_thread_ignoring_input(const std::function<void()>& task);

  QLabel* title_ = nullptr;
  QWidget* main_widget_ = nullptr;
  QWidget* page_ = nullptr;
  QLayout* page_layout_ = nullptr;
  QLabel* please_wait_ = nullptr;
  QLabel* logo_ = nullptr;
  QPushButton* back_button_ = nullptr;
  QPushButton* next_button_ = nullptr;
  std::string icon_filename_;
  QEventLoop* loop_ = nullptr;
  int page_loops_ = 0;
  bool task_running_ = false;
  // Closed by the user (or by Back on the first page): no page shows again.
  bool closed_ = false;
  // The password that opened the file, for splitting it; wiped at the end.
  std::optional<std::string> storage_password_;
};

// The path from "open this wallet" to a wallet when the daemon could not
// load the file itself: the wizard picks or creates the file, handles what
// it needs, and the wallet is started and registered with the daemon.  No
// wallet when the user cancels or the file stays incomplete; the wallet the
// daemon holds when the chosen file is open already.
std::unique_ptr<interfaces::Wallet> start_wizard_to_select_or_create_wallet(VantorelGui& gui, const std::string& path);

// Asks how to connect (the first start); true when the question was
// answered, false when it was cancelled.  Errors are raised.
bool run_network_wizard(VantorelGui& gui);

}  // namespace qt
}  // namespace vantorel
