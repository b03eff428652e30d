// Plugins and the points where they extend the program.
//
// Plugins are compiled into the program.  Each one is a BasePlugin subclass;
// while it is built it registers its implementations of hooks with
// add_hook<Hook>(...), and the program raises each hook point with
// run_hook<Hook>(args...).  Every hook has a tag type below that fixes its
// name, its argument types and its result type, so a plugin cannot register
// an implementation with the wrong signature.
//
// A hook's result is "none" or a value; run_hook collects the truthy results
// of the enabled plugins and returns none, the single result, or fails with
// a programming error when more than one plugin answered.
//
// The loader itself (Plugins, on its own thread) is in app/plugins.h; this
// header is what the wallet code needs to raise hooks and to find the loader
// of a plugin-provided wallet type.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/exceptions.h"
#include "core/logging.h"

// Front-end types that some hooks pass through; only the Qt front end
// defines them.
class QMenu;
class QGridLayout;
class QStatusBar;
class QTextEdit;
class QPlainTextEdit;
class QLineEdit;
class QWidget;

namespace vantorel {

class SimpleConfig;
class Plugins;
class Hardware_KeyStore;
class WalletDB;
class Abstract_Wallet;
class PartialTransaction;
class Transaction;

namespace qt {
class VantorelGui;     // the Qt front end object
class VantorelWindow;  // a wallet window
class BaseTxDialog;    // the transaction dialogs (viewing and preview)
class WindowModalDialog;
class ContactList;
}  // namespace qt

// Exceptions of the plugin framework used by the hardware device code.
VANTOREL_DEFINE_ERROR(DeviceUnpairableError, UserFacingException)
VANTOREL_DEFINE_ERROR(HardwarePluginLibraryUnavailable, VantorelError)
VANTOREL_DEFINE_ERROR(CannotAutoSelectDevice, VantorelError)

namespace hooks {

// Each tag: `name`, `Result` (void for hooks whose result is not used) and
// `Fn`, the signature of an implementation.  A result is truthy when it holds
// a value that is not false/empty (see is_truthy below).
#define VANTOREL_HOOK(tag, result, ...)                       \
  struct tag {                                                \
    static constexpr std::string_view name = #tag;            \
    using Result = result;                                    \
    using Fn = std::function<result(__VA_ARGS__)>;            \
  };

VANTOREL_HOOK(init_qt, void, qt::VantorelGui&)
VANTOREL_HOOK(load_wallet, void, Abstract_Wallet&, qt::VantorelWindow*)
VANTOREL_HOOK(close_wallet, void, Abstract_Wallet&)
VANTOREL_HOOK(on_close_window, void, qt::VantorelWindow&)
VANTOREL_HOOK(init_menubar_tools, void, qt::VantorelWindow&, QMenu&)
VANTOREL_HOOK(create_status_bar, void, QStatusBar&)
VANTOREL_HOOK(create_send_tab, void, QGridLayout&)
VANTOREL_HOOK(do_clear, void, qt::VantorelWindow&)
VANTOREL_HOOK(abort_send, bool, qt::VantorelWindow&)
// (address, amount) of an extra fee output.
using ExtraFeeOutput = std::optional<std::pair<std::string, std::int64_t>>;
VANTOREL_HOOK(get_tx_extra_fee, ExtraFeeOutput, Abstract_Wallet&, const Transaction&)
// A replacement success callback.
VANTOREL_HOOK(twofactor_sign_wrapper, std::function<void()>, Abstract_Wallet&, PartialTransaction&,
              std::function<void()> on_success, std::function<void(const std::string&)> on_failure)
VANTOREL_HOOK(make_unsigned_transaction, void, Abstract_Wallet&, PartialTransaction&)
VANTOREL_HOOK(set_label, void, Abstract_Wallet&, const std::string& key, const std::string& text)
// The name of a wizard step a plugin still needs, or none.
VANTOREL_HOOK(get_action, std::optional<std::string>, WalletDB&)
VANTOREL_HOOK(init_keystore, void, Hardware_KeyStore&)
VANTOREL_HOOK(receive_menu, void, QMenu&, const std::vector<std::string>& addresses, Abstract_Wallet&)
VANTOREL_HOOK(receive_list_menu, void, QMenu&, const std::string& request_key)
VANTOREL_HOOK(create_contact_menu, void, QMenu&, const std::vector<std::string>& selected)
VANTOREL_HOOK(update_contacts_tab, void, qt::ContactList&)
VANTOREL_HOOK(show_xpub_button, void, QTextEdit&, Hardware_KeyStore&)
// An extra button for the wallet information dialog, or null.
VANTOREL_HOOK(wallet_info_buttons, QWidget*, qt::VantorelWindow&, qt::WindowModalDialog&)
VANTOREL_HOOK(close_settings_dialog, void)
VANTOREL_HOOK(password_dialog, void, QLineEdit&, QGridLayout&, int row)
// The front end's text boxes with QR buttons are plain-text edits.
VANTOREL_HOOK(show_text_edit, void, QPlainTextEdit&)
VANTOREL_HOOK(scan_text_edit, void, QPlainTextEdit&)
VANTOREL_HOOK(transaction_dialog, void, qt::BaseTxDialog&)
VANTOREL_HOOK(transaction_dialog_update, void, qt::BaseTxDialog&)

#undef VANTOREL_HOOK

// Every hook name, in the order of the table above.
const std::vector<std::string_view>& hook_names();
bool is_hook_name(std::string_view name);

template <typename T>
bool is_truthy(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value;
  } else if constexpr (std::is_pointer_v<T>) {
    return value != nullptr;
  } else if constexpr (requires { value.has_value(); }) {
    if (!value.has_value()) return false;
    if constexpr (requires { value->empty(); }) return !value->empty();
    return true;
  } else {
    return static_cast<bool>(value);  // std::function and the like
  }
}

}  // namespace hooks

class BasePlugin;

namespace detail {
// One registered implementation: the plugin and a type-erased callable
// (a pointer to the tag's Fn).
struct HookEntry {
  BasePlugin* plugin = nullptr;
  std::shared_ptr<const void> fn;
};
// Snapshot of the implementations registered under `name`, in order.
std::vector<HookEntry> hook_entries(std::string_view name);
void add_hook_entry(std::string_view name, HookEntry entry);
// Removes every implementation of `plugin` (under every name).
void remove_hook_entries(const BasePlugin* plugin);
// "Plugin error. plugin: <plugin>, hook: <name>" with the error.
void log_hook_error(const BasePlugin& plugin, std::string_view name, const std::exception* error);
// Throws std::logic_error naming the hook: a programming error that
// run_hook lets through to its caller.
[[noreturn]] void fail_multiple_hook_results(std::string_view name);
bool plugin_enabled_for_hooks(const BasePlugin& plugin);

// How BasePlugin::close() reaches its loader (Plugins::close_plugin) from
// this library: the loader installs the function when it is built.
using PluginCloser = void (*)(Plugins& parent, BasePlugin& plugin);
void set_plugin_closer(PluginCloser closer);
}  // namespace detail

// The base of every plugin.
class BasePlugin : public Logger {
 public:
  BasePlugin(Plugins* parent, SimpleConfig* config, std::string name);
  ~BasePlugin() override;
  BasePlugin(const BasePlugin&) = delete;
  BasePlugin& operator=(const BasePlugin&) = delete;

  Plugins* parent() const noexcept { return parent_; }
  SimpleConfig* config() const noexcept { return config_; }
  const std::string& name() const noexcept { return name_; }
  Abstract_Wallet* wallet = nullptr;

  // Removes the plugin's hooks and jobs, then on_close().
  virtual void close();
  virtual void on_close() {}
  virtual bool requires_settings() const { return false; }
  // Jobs to run on the plugin loader's thread (ThreadJob of core/threads.h).
  virtual std::vector<std::shared_ptr<class ThreadJob>> thread_jobs() { return {}; }
  // is_available() and the setting "use_<name>" is exactly true.
  virtual bool is_enabled() const;
  virtual bool is_available() const { return true; }
  virtual bool can_user_disable() const { return true; }
  // The front end's settings widget and dialog; not available in the base.
  virtual QWidget* settings_widget(qt::VantorelWindow& window);
  virtual void settings_dialog(qt::VantorelWindow& window);

  // Its text form is its name.
  std::string to_string() const { return name_; }

 protected:
  // Registers `fn` as this plugin's implementation of hook H.
  template <typename H>
  void add_hook(typename H::Fn fn) {
    detail::add_hook_entry(H::name, {this, std::make_shared<const typename H::Fn>(std::move(fn))});
  }

 private:
  Plugins* parent_;
  SimpleConfig* config_;
  std::string name_;
};

// Calls every enabled plugin's implementation of hook H, in registration
// order.  An implementation that raises is logged and counts as no result.
// Returns nothing for hooks without a result; otherwise none (a
// default-constructed Result: nullopt, false, null) or the single truthy
// result.  More than one truthy result is a programming error.
template <typename H, typename... Args>
typename H::Result run_hook(Args&&... args) {
  using Result = typename H::Result;
  using Fn = typename H::Fn;
  if constexpr (std::is_void_v<Result>) {
    for (const auto& entry : detail::hook_entries(H::name)) {
      if (!detail::plugin_enabled_for_hooks(*entry.plugin)) continue;
      try {
        (*static_cast<const Fn*>(entry.fn.get()))(args...);
      } catch (const std::exception& e) {
        detail::log_hook_error(*entry.plugin, H::name, &e);
      } catch (...) {
        detail::log_hook_error(*entry.plugin, H::name, nullptr);
      }
    }
  } else {
    std::optional<Result> found;
    for (const auto& entry : detail::hook_entries(H::name)) {
      if (!detail::plugin_enabled_for_hooks(*entry.plugin)) continue;
      std::optional<Result> r;
      try {
        r.emplace((*static_cast<const Fn*>(entry.fn.get()))(args...));
      } catch (const std::exception& e) {
        detail::log_hook_error(*entry.plugin, H::name, &e);
      } catch (...) {
        detail::log_hook_error(*entry.plugin, H::name, nullptr);
      }
      if (!r || !hooks::is_truthy(*r)) continue;
      if (found) detail::fail_multiple_hook_results(H::name);
      found = std::move(r);
    }
    if (found) return std::move(*found);
    return Result{};
  }
}

// Wallet types that a plugin provides.  The loader loads the plugin (which
// registers its wallet class with the wallet factory); the wallet database
// calls it when it meets that type.
using PluginLoader = std::function<void()>;
void register_plugin_loader(const std::string& wallet_type, PluginLoader loader);
std::optional<PluginLoader> find_plugin_loader(const std::string& wallet_type);
void unregister_plugin_loader(const std::string& wallet_type);
// The wallet types with a loader, sorted.
std::vector<std::string> plugin_loader_wallet_types();

// The wallet factory's side of plugin-provided wallet types.  The factory
// installs these functions once; the plugin loader calls them:
// `register_wallet_type` at discovery, for every such type of a plugin that
// the front end can load, and `register_constructor` from the type's loader
// once the plugin is loaded (the plugin then builds the wallets of that
// type).  Unset functions are skipped.
struct WalletTypeRegistrar {
  std::function<void(const std::string& wallet_type)> register_wallet_type;
  std::function<void(const std::string& wallet_type, BasePlugin& plugin)> register_constructor;
};
void set_wallet_type_registrar(WalletTypeRegistrar registrar);
WalletTypeRegistrar wallet_type_registrar();

}  // namespace vantorel
