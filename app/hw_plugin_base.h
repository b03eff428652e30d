// The base of every hardware device plugin, the terminal device handler,
// and the helpers that device plugins share.
//
// A device plugin derives from HW_PluginBase (a BasePlugin that is also the
// HardwareKeystorePlugin of its keystore kind), gives its keystore class
// state, device name, library version and USB ids, and implements
// create_client, setup_device, get_xpub and create_handler.  Its client
// derives from HardwareClientBase and its handlers from HardwareHandlerBase
// (both in wallet/keystore.h).  Clients are made, and every device exchange
// runs, on the hardware worker thread of app/hw_device_manager.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/hw_device_manager.h"
#include "core/bip32.h"
#include "core/exceptions.h"
#include "wallet/keystore.h"
#include "wallet/plugin_hooks.h"

namespace vantorel {

class BaseWizard;
class Plugins;
class SimpleConfig;
class Abstract_Wallet;
class TxOutput;
class PartialTransaction;
class PartialTxInput;
class PartialTxOutput;

// A device library that is present but cannot be used; `library_version`
// is its version as far as it is known.
class LibraryFoundButUnusable : public VantorelError {
 public:
  explicit LibraryFoundButUnusable(std::string library_version = "unknown");
  const char* kind() const noexcept override { return "LibraryFoundButUnusable"; }
  const std::string& library_version() const noexcept { return library_version_; }

 private:
  std::string library_version_;
};

// The device's firmware is older than the plugin supports.
class OutdatedHwFirmwareException : public UserFacingException {
 public:
  using UserFacingException::UserFacingException;
  const char* kind() const noexcept override { return "OutdatedHwFirmwareException"; }
  // The text (when any) and two line breaks, then the explanation and
  // "Ignore and continue?".
  std::string text_ignore_old_fw_and_continue() const;
};

// A library version ("0.12.1" -> {0, 12, 1}) written with dots.
std::string version_text(const std::vector<int>& version);

class HW_PluginBase : public BasePlugin, public HardwareKeystorePlugin {
 public:
  // `keystore_class`: the class state of the plugin's keystore kind (the
  // plugin sets itself as its plugin); `device`: the device's name.  Also
  // registers the "close_wallet" hook.
  HW_PluginBase(Plugins& parent, SimpleConfig& config, const std::string& name, HardwareKeystoreClass& keystore_class,
                std::string device);
  // Leaves the keystore class and the device manager.
  ~HW_PluginBase() override;

  HardwareKeystoreClass& keystore_class() const noexcept { return keystore_class_; }
  const std::string& device() const noexcept { return device_; }
  // The (vendor id, product id) pairs the plugin handles.
  const std::vector<ProductKey>& device_ids() const noexcept { return device_ids_; }
  // Whether the device library is usable (check_libraries_available, run
  // once on first use).
  bool libraries_available();

  // Hardware plugins need no enable setting.
  bool is_enabled() const override { return true; }
  // The parent's device manager.
  DeviceMgr& device_manager() const;
  // A Device from one USB HID enumeration entry: interface number (-1 when
  // absent), usage page, id = serial number (or the path when the serial
  // number is empty) + interface number + usage page, transport "hid".
  // None when the plugin does not want the entry.
  virtual std::optional<Device> create_device_from_hid_enumeration(const HidEnumerationEntry& entry,
                                                                   ProductKey product_key);
  // Hook: unpairs every keystore of this plugin's kind in the wallet and
  // stops its task thread.
  virtual void close_wallet(Abstract_Wallet& wallet);
  // The device manager's client_by_id, through the wizard's
  // run_task_without_blocking_gui; the client gets a handler made for the
  // wizard.  UserFacingException "Failed to create a client for this
  // device.\nMake sure it is in the correct state." when there is none.
  virtual std::shared_ptr<HardwareClientBase> scan_and_create_client_for_device(const std::string& device_id,
                                                                                BaseWizard& wizard);
  // Initialises a wiped device when needed and returns its client.
  // `purpose`: one of the wizard's HWD_SETUP_* values.
  virtual std::shared_ptr<HardwareClientBase> setup_device(const DeviceInfo& device_info, BaseWizard& wizard,
                                                           int purpose) = 0;
  // The device manager's client_for_keystore with the keystore's handler.
  std::shared_ptr<HardwareClientBase> get_client(Hardware_KeyStore& keystore, bool force_pair = true,
                                                 bool allow_user_interaction = true) override;
  virtual std::shared_ptr<HardwareClientBase> get_client(Hardware_KeyStore& keystore, bool force_pair,
                                                         std::optional<std::vector<Device>> devices,
                                                         bool allow_user_interaction);
  // Shows the address on the device; nothing in the base.  `keystore`:
  // the wallet's keystore when null.
  virtual void show_address(Abstract_Wallet& wallet, const std::string& address, Hardware_KeyStore* keystore = nullptr);
  // Whether show_address may go ahead: the address is valid ("Invalid
  // Litecoin Address") and the wallet's ("Address not in wallet.") -- both
  // shown through the keystore's handler -- and the keystore is of this
  // plugin's kind.
  bool show_address_helper(Abstract_Wallet& wallet, const std::string& address, Hardware_KeyStore* keystore = nullptr);
  // The device library's version; none when the library is missing.  May
  // throw LibraryFoundButUnusable.
  virtual std::optional<std::string> get_library_version() = 0;
  // False for a missing library, and for a version "unknown", below
  // minimum_library or at or above maximum_library (storing and logging
  // "Library version for '<name>' is incompatible.\nInstalled: <v>,
  // Needed: <min> <= x < <max>").
  virtual bool check_libraries_available();
  // The stored message, else "Missing libraries for <name>." and a hint.
  virtual std::string get_library_not_available_message();
  virtual void set_ignore_outdated_fw();
  virtual bool is_outdated_fw_ignored() const;
  // (worker thread) A new client for the device.
  virtual std::shared_ptr<HardwareClientBase> create_client(const Device& device,
                                                            std::shared_ptr<HardwareHandlerBase> handler) = 0;
  // The xpub at `derivation` of the device `device_id`, written for
  // `xtype`; ScriptTypeNotSupported when the device cannot do xtype.
  virtual std::string get_xpub(const std::string& device_id, const std::string& derivation, const std::string& xtype,
                               BaseWizard& wizard) = 0;
  // A handler for the wizard (or, with null, for no window).
  virtual std::shared_ptr<HardwareHandlerBase> create_handler(BaseWizard* window) = 0;
  // The device's (vendor, product) pair is in device_ids().
  virtual bool can_recognize_device(const Device& device);

  // HardwareKeystorePlugin: the hardware worker thread.
  void run_in_device_thread(const std::function<void()>& f) override;
  void assert_runs_in_device_thread() const override;

 protected:
  // Set by the device plugin's constructor.
  std::vector<ProductKey> device_ids_;
  std::vector<int> minimum_library_{0};
  std::optional<std::vector<int>> maximum_library_;  // none: unbounded

 private:
  HardwareKeystoreClass& keystore_class_;
  std::string device_;
  mutable std::mutex mutex_;
  std::optional<bool> libraries_available_;  // under mutex_
  std::optional<std::string> library_message_;  // under mutex_
  bool ignore_outdated_fw_ = false;           // under mutex_
};

// Wraps a plugin operation so that it returns a default (none) without
// running when the plugin's libraries are missing.
template <typename F>
auto only_hook_if_libraries_available(HW_PluginBase& plugin, F f) {
  return [&plugin, f = std::move(f)](auto&&... args) mutable {
    using R = std::invoke_result_t<F&, decltype(args)...>;
    if (!plugin.libraries_available()) {
      if constexpr (std::is_void_v<R>) {
        return;
      } else {
        return R{};
      }
    }
    return f(std::forward<decltype(args)>(args)...);
  };
}

// ---------------------------------------------------------------------------
// Helpers for device plugins

// Whether any output of the transaction is marked as change.
bool is_any_tx_output_on_change_branch(const PartialTransaction& tx);
// UserFacingException unless the script begins with OP_RETURN ("Only
// OP_RETURN scripts are supported."), is at most max_size bytes ("OP_RETURN
// payload too large.\n(scriptpubkey size <n> > <max>)") and the value is 0
// ("Amount for OP_RETURN output must be zero.").
void validate_op_return_output(const TxOutput& output, std::optional<std::size_t> max_size = std::nullopt);
// The checks above, then exactly OP_RETURN and one push of at most 75 bytes
// filling the rest of the script ("Only OP_RETURN scripts, with one
// constant push, are supported."); the pushed data.
Bytes trezor_validate_op_return_output_and_get_data(const TxOutput& output);
// For each public key of the input (output), in order: the global xpub of
// the transaction whose fingerprint is the key origin's fingerprint, and
// the key path below that xpub's depth.  VantorelError "Partial transaction
// is missing global xpub for fingerprint (<fp>) in input/output".
std::vector<std::pair<BIP32Node, std::vector<std::uint32_t>>> get_xpubs_and_der_suffixes_from_txinout(
    const PartialTransaction& tx, const PartialTxInput& txin);
std::vector<std::pair<BIP32Node, std::vector<std::uint32_t>>> get_xpubs_and_der_suffixes_from_txinout(
    const PartialTransaction& tx, const PartialTxOutput& txout);

// ---------------------------------------------------------------------------
// The terminal handler of command-line runs.  Prompts go to `err`
// (standard error); answers are lines read from the file descriptor `in`
// (standard input), without echo for secrets when it is a terminal.  End
// of input counts as cancelling.
class CmdLineHandler : public HardwareHandlerBase {
 public:
  CmdLineHandler();  // standard input and standard error
  CmdLineHandler(int in_fd, std::ostream& err);

  // Asks without echo; with `confirm` asks again and refuses a different
  // second answer (UserFacingException "Passphrases do not match.").
  std::optional<std::string> get_passphrase(const std::string& msg, bool confirm) override;
  // Shows the letter matrix and maps letters to the device's digit grid
  // (a 7, b 8, c 9, d 4, e 5, f 6, g 1, h 2, i 3); UserFacingException
  // "Character 'x' not in matrix!" for anything else.
  std::optional<std::string> get_pin(const std::string& msg, bool show_strength = true) override;
  // Asks without echo; an empty answer gives none.
  std::optional<std::string> prompt_auth(const std::string& msg);
  // "y" or "Y" is yes; anything else, the empty answer included, is no.
  bool yes_no_question(const std::string& msg) override;
  // Reads a line with echo; an empty answer gives none.
  std::optional<std::string> get_word(const std::string& msg) override;
  // Lists the labels numbered from 1 and reads a number; anything else is
  // no choice.
  std::optional<int> query_choice(const std::string& msg, const std::vector<std::string>& labels) override;
  void show_message(const std::string& msg, std::function<void()> on_cancel = {}) override;
  void show_error(const std::string& msg, bool blocking = false) override;
  // Logs "hw device status <value>".
  void update_status(bool paired) override;
  void stop() {}
  void finished() override {}

 private:
  // A line without its line break; none at end of input.
  std::optional<std::string> read_line(bool echo);
  void print(const std::string& text);

  int in_fd_;
  std::ostream& err_;
};

}  // namespace vantorel
