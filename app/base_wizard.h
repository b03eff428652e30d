// The wallet-creation wizard, independent of any front end.
//
// BaseWizard collects what a new wallet file needs (the wallet kind, one or
// more keystores, the password settings) and then writes the file.  It is a
// graph of named steps.  A step asks the front end to show one page through
// one of the page operations below and hands the page a `run_next` callback
// that receives the page's answer and goes on to the next step.
//
// A front end derives from BaseWizard and implements the page operations.
// Each page operation shows its page and, when the user confirms, calls
// `run_next` with the page's values.  When the user presses Back the page
// throws GoBack; the front end's own wrapper around its pages catches it and
// calls go_back() when can_go_back(), else ends the wizard (UserCancelled).
// A `run_next` that throws ReRunDialog asks for the same page again.  In a
// front end whose pages run nested event loops (and in tests) the calls
// nest: each run_next runs the rest of the flow before the page returns.
//
// Running a step through run() puts an entry on the back stack (the step,
// its arguments and a copy of `data` and of the wizard's choices); calling
// a step's member directly adds none.  go_back() re-runs the previous entry
// with the state it started from.  reset_stack() is a point of no return.
//
// The hardware steps (choose_hw_device, on_device, on_hw_derivation and the
// helpers declared with them) are defined in app/wizard_hw.cpp.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/exceptions.h"
#include "core/json.h"
#include "core/logging.h"
#include "wallet/storage.h"

namespace vantorel {

class SimpleConfig;
class Plugins;
class BasePlugin;
class KeyStore;
class WalletDB;
class WalletStorage;
struct DeviceInfo;

// The user pressed Back on a page.
class GoBack : public VantorelError {
 public:
  GoBack() : VantorelError("") {}
  const char* kind() const noexcept override { return "GoBack"; }
};

// Show the same page again.
class ReRunDialog : public VantorelError {
 public:
  ReRunDialog() : VantorelError("") {}
  const char* kind() const noexcept override { return "ReRunDialog"; }
};

// The device cannot do the chosen script type; what() is shown to the user.
VANTOREL_DEFINE_ERROR(ScriptTypeNotSupported, VantorelError)

// Restart the hardware device choice.
class ChooseHwDeviceAgain : public VantorelError {
 public:
  ChooseHwDeviceAgain() : VantorelError("") {}
  const char* kind() const noexcept override { return "ChooseHwDeviceAgain"; }
};

// Purposes of hardware set-up.
inline constexpr int HWD_SETUP_NEW_WALLET = 0;
inline constexpr int HWD_SETUP_DECRYPT_WALLET = 1;

// Returns an account's extended public key for the account path as
// integers (the same type as account discovery's, app/account_discovery.h).
using GetAccountXpub = std::function<std::string(const std::vector<std::uint32_t>& account_path)>;

// The password settings chosen on the password page.
struct WizardWalletPasswordSetting {
  std::optional<std::string> password;
  bool encrypt_storage = false;
  StorageEncryptionVersion storage_enc_version = StorageEncryptionVersion::USER_PASSWORD;
  bool encrypt_keystore = false;
};

// A step to run: its name and, for a plugin's step, the plugin that
// becomes the wizard's current plugin.
struct WizardAction {
  BasePlugin* plugin = nullptr;
  std::string name;

  WizardAction() = default;
  WizardAction(const char* step) : name(step) {}            // NOLINT: implicit on purpose
  WizardAction(std::string step) : name(std::move(step)) {}  // NOLINT
  WizardAction(BasePlugin* owner, std::string step) : plugin(owner), name(std::move(step)) {}
};

// The arguments of a step: positional values and named values.  Texts are
// held as std::string, whole numbers as int.
struct WizardStepArgs {
  std::vector<std::any> args;
  std::map<std::string, std::any> kwargs;

  bool has(std::size_t index, const std::string& name = {}) const {
    return index < args.size() || (!name.empty() && kwargs.count(name));
  }
  // The value at `index`, else the named one, else `fallback`.
  // std::invalid_argument for a value of another type.
  template <typename T>
  T get(std::size_t index, const std::string& name, T fallback) const {
    const std::any* value = nullptr;
    if (index < args.size()) {
      value = &args[index];
    } else if (auto it = kwargs.find(name); !name.empty() && it != kwargs.end()) {
      value = &it->second;
    }
    if (!value) return fallback;
    if (const T* typed = std::any_cast<T>(value)) return *typed;
    throw std::invalid_argument("wizard step argument " + std::to_string(index) + " " + name + " has another type");
  }
  // The value at `index`; std::invalid_argument when missing or of another
  // type.
  template <typename T>
  T at(std::size_t index) const {
    if (index >= args.size()) throw std::invalid_argument("wizard step argument " + std::to_string(index) + " missing");
    if (const T* typed = std::any_cast<T>(&args[index])) return *typed;
    throw std::invalid_argument("wizard step argument " + std::to_string(index) + " has another type");
  }
};

// One entry of the back stack.
struct WizardStackItem {
  WizardAction action;
  std::vector<std::any> args;
  std::map<std::string, std::any> kwargs;
  json db_data;  // deep copy of `data` when the step started
  // The wizard's own choices when the step started (restored with db_data,
  // so that a Back leaves no trace of the abandoned path).
  std::vector<std::shared_ptr<KeyStore>> keystores;
  std::string wallet_type;
  int n = 0;
  std::optional<std::string> seed_type;
};

// One entry of a choice page: `key` identifies it (for the wizard's own
// pages, the name of the step it leads to); `value` may carry what the
// step needs beyond the key (a device's (plugin name, device info), say).
struct WizardChoice {
  std::string key;
  std::string label;
  std::any value;
};

// One entry of the script type and derivation page.
struct ScriptTypeChoice {
  std::string script_type;
  std::string label;
  std::string derivation;
};

class BaseWizard;

// A plugin that brings wizard steps of its own (the two-factor plugin).  A
// plugin that is the current plugin and has a step of the name being run
// gets it instead of the wizard.
class WizardStepPlugin {
 public:
  virtual ~WizardStepPlugin() = default;
  virtual bool has_wizard_step(const std::string& name) const = 0;
  virtual void run_wizard_step(const std::string& name, BaseWizard& wizard, const WizardStepArgs& args) = 0;
  // The step that starts the plugin's own part for the wizard's data.
  virtual std::string get_action(const json& data) = 0;
};

class BaseWizard : public Logger {
 public:
  using TextTest = std::function<bool(const std::string&)>;
  using TextNext = std::function<void(const std::string&)>;

  // `plugins` may be null: then no plugin step (two-factor, hardware) can
  // run.
  BaseWizard(SimpleConfig& config, Plugins* plugins);
  ~BaseWizard() override;
  BaseWizard(const BaseWizard&) = delete;
  BaseWizard& operator=(const BaseWizard&) = delete;

  SimpleConfig& config;
  Plugins* plugins;

  // The wallet file's top-level entries collected so far.
  json data = json::object();
  std::vector<std::shared_ptr<KeyStore>> keystores;
  // "standard", "multisig", "2fa" or "imported" (empty before the choice).
  std::string wallet_type;
  int n = 0;
  std::optional<std::string> seed_type;
  // The plugin that owns the current steps, or null.
  BasePlugin* plugin = nullptr;
  bool opt_bip39 = false;
  bool opt_ext = false;
  std::optional<WizardWalletPasswordSetting> pw_args;

  // ---- The back stack
  // Pushes the step (even an empty one, which then runs nothing) and runs
  // it: the current plugin's step of that name when it has one, else the
  // wizard's own; VantorelError "unknown action: <name>" otherwise.
  void run(const WizardAction& action, WizardStepArgs args = {});
  template <typename... A>
    requires(sizeof...(A) > 0 && !(sizeof...(A) == 1 && (std::is_same_v<std::decay_t<A>, WizardStepArgs> && ...)))
  void run(const WizardAction& action, A&&... args) {
    run(action, WizardStepArgs{{to_step_value(std::forward<A>(args))...}, {}});
  }
  bool can_go_back() const { return stack_.size() > 1; }
  void go_back(bool rerun_previous = true);
  void reset_stack() { stack_.clear(); }
  const std::vector<WizardStackItem>& stack() const noexcept { return stack_; }

  // ---- Steps (each is reachable by run() under the name in quotes)
  void new_();  // "new"
  // "standard", "multisig", "2fa" or "imported".
  void on_wallet_type(const std::string& choice);
  void choose_multisig();
  void choose_keystore();
  void choose_seed_type();
  void create_segwit_seed();
  void create_standard_seed();
  void create_seed(const std::string& seed_type);
  void request_passphrase(const std::string& seed, bool opt_passphrase);
  void confirm_seed(const std::string& seed, const std::string& passphrase);
  void confirm_passphrase(const std::string& seed, const std::string& passphrase);
  // The seed-extension page; its answer goes to run_next.
  void passphrase_dialog(TextNext run_next, bool is_restoring = false);
  void restore_from_seed();
  void on_restore_seed(const std::string& seed, bool is_bip39, bool is_ext);
  void on_restore_bip39(const std::string& seed, const std::string& passphrase);
  void on_bip43(const std::string& seed, const std::string& passphrase, const std::string& derivation,
                const std::string& script_type);
  void create_keystore(const std::string& seed, const std::string& passphrase);
  void restore_from_key();
  void on_restore_from_key(const std::string& text);
  void import_addresses_or_keys();
  void on_import(const std::string& text);
  void on_keystore(std::shared_ptr<KeyStore> keystore);
  void show_xpub_and_add_cosigners(const std::string& xpub);
  void create_wallet();
  void on_password(std::optional<std::string> password, bool encrypt_storage,
                   StorageEncryptionVersion storage_enc_version, bool encrypt_keystore);
  // Upgrades an opened file's format in a waiting dialog, then terminates
  // with that storage and database.
  void upgrade_db(std::shared_ptr<WalletStorage> storage, std::shared_ptr<WalletDB> db);

  // The script type and derivation page; `f` gets (normalised derivation,
  // script type).  A ScriptTypeNotSupported from the page is shown and the
  // page is shown again.
  using DerivationNext = std::function<void(const std::string& derivation, const std::string& script_type)>;
  void derivation_and_script_type_dialog(DerivationNext f, GetAccountXpub get_account_xpub = {});

  // The script type of the first keystore's xpub, or none.
  std::optional<std::string> get_script_type_of_wallet() const;

  // ---- Hardware steps (app/wizard_hw.cpp)
  // "choose_hw_device": repeats choose_hw_device_round until a round ends
  // without ChooseHwDeviceAgain.  Named arguments "purpose", "storage".
  void choose_hw_device(int purpose = HWD_SETUP_NEW_WALLET, std::shared_ptr<WalletStorage> storage = nullptr);
  // One round of the device choice; may throw ChooseHwDeviceAgain.
  void choose_hw_device_round(int purpose, std::shared_ptr<WalletStorage> storage);
  // "on_device"
  void on_device(const std::string& name, const DeviceInfo& device_info, int purpose,
                 std::shared_ptr<WalletStorage> storage);
  // "on_hw_derivation"
  void on_hw_derivation(const std::string& name, const DeviceInfo& device_info, const std::string& derivation,
                        const std::string& xtype);

  // ---- Writing the file
  // VantorelError "file already exists at path" for a path that exists
  // (nothing is written, the password settings are kept); std::logic_error
  // without password settings.  Consumes the password settings, writes the
  // file and returns its storage and database.
  std::pair<std::shared_ptr<WalletStorage>, std::shared_ptr<WalletDB>> create_storage(const std::string& path);

  // ---- Front-end operations: pages
  virtual void choice_dialog(const std::string& title, const std::string& message,
                             const std::vector<WizardChoice>& choices,
                             std::function<void(const WizardChoice&)> run_next) = 0;
  virtual void multisig_dialog(std::function<void(int m, int n)> run_next) = 0;
  virtual void add_xpub_dialog(const std::string& title, const std::string& message, TextTest is_valid,
                               bool allow_multi, bool show_wif_help, TextNext run_next) = 0;
  // `index` is 1-based.
  virtual void add_cosigner_dialog(int index, TextTest is_valid, TextNext run_next) = 0;
  // Reads opt_bip39 and opt_ext; answers (seed text, is BIP39, wants
  // extension).
  virtual void restore_seed_dialog(TextTest test,
                                   std::function<void(const std::string& seed, bool is_bip39, bool is_ext)> run_next) = 0;
  // Answers whether the user asked for a seed extension.
  virtual void show_seed_dialog(const std::string& seed_text, std::function<void(bool)> run_next) = 0;
  // `seed`: the pre-filled text, normally empty.
  virtual void confirm_seed_dialog(const std::string& seed, TextTest test, TextNext run_next) = 0;
  virtual void line_dialog(const std::string& title, const std::string& message, const std::string& default_text,
                           TextTest test, const std::string& warning, bool warn_whitespace, TextNext run_next) = 0;
  virtual void show_xpub_dialog(const std::string& xpub, std::function<void()> run_next) = 0;
  virtual void confirm_dialog(const std::string& title, const std::string& message, std::function<void()> run_next) = 0;
  // May throw ScriptTypeNotSupported.  `get_account_xpub` may be empty.
  virtual void derivation_and_script_type_gui_specific_dialog(const std::string& title, const std::string& message1,
                                                              const std::string& message2,
                                                              const std::vector<ScriptTypeChoice>& choices,
                                                              TextTest test_text, int default_choice_idx,
                                                              GetAccountXpub get_account_xpub, bool hide_choices,
                                                              DerivationNext run_next) = 0;
  virtual void request_password(bool force_disable_encrypt_cb,
                                std::function<void(std::optional<std::string> password, bool encrypt_storage)>
                                    run_next) = 0;
  virtual void request_storage_encryption(std::function<void(bool encrypt_storage)> run_next) = 0;

  // ---- Front-end operations: others
  // Runs the task off the GUI thread while showing `message`, then
  // on_finished (when given) on the GUI thread.  A task that must report a
  // failure catches it and hands it to on_finished.
  virtual void waiting_dialog(std::function<void()> task, const std::string& message,
                              std::function<void()> on_finished) = 0;
  // Runs the task off the GUI thread without blocking it and returns when
  // it ends, throwing its error.  No message means "Please wait...".
  virtual void run_task_without_blocking_gui(std::function<void()> task,
                                             const std::optional<std::string>& message = std::nullopt) = 0;
  virtual bool question(const std::string& message, const std::string& title) = 0;
  virtual void show_error(const std::string& message) = 0;
  // Ends the wizard; unless aborted, the front end then calls create_storage
  // with the chosen path (without storage and database), or opens the
  // given ones.
  virtual void terminate(std::shared_ptr<WalletStorage> storage, std::shared_ptr<WalletDB> db, bool aborted) = 0;
  virtual void set_icon(const std::string& icon) { (void)icon; }

 protected:
  // The translated "Please wait...".
  static std::string default_task_message();

 private:
  static std::any to_step_value(const char* text) { return std::string(text); }
  template <typename T>
  static std::any to_step_value(T&& value) {
    using D = std::decay_t<T>;
    if constexpr (std::is_convertible_v<D, std::string> && !std::is_same_v<D, std::string>) {
      return std::string(std::forward<T>(value));
    } else if constexpr (std::is_integral_v<D> && !std::is_same_v<D, bool> && !std::is_same_v<D, int>) {
      return static_cast<int>(value);
    } else {
      return D(std::forward<T>(value));
    }
  }
  // Runs a step of the wizard itself; false when it has none of that name.
  bool run_own_step(const std::string& name, const WizardStepArgs& args);
  // The account-xpub function of a BIP39 seed.
  static GetAccountXpub bip39_account_xpub(const std::string& seed, const std::string& passphrase);

  std::vector<WizardStackItem> stack_;
};

}  // namespace vantorel
