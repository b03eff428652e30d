/*
 * Holds the process-wide registries that link plugins to the program: hook implementations,
 * loaders by wallet type, the wallet factory's registrar and the function that closes a plugin. A
 * plugin's hooks enter through add_hook_entry, run_hook fetches them with hook_entries, and
 * closing or destroying the plugin takes them out again. Hook entries point to their plugin
 * without owning it, so they must go before the plugin does. Each registry has its own mutex, and
 * lookups hand out copies so that callables run after the lock is released.
 */
#include "wallet/plugin_hooks.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/simple_config.h"

namespace vantorel {

namespace hooks {

const std::vector<std::string_view>& hook_names() {
  // A new hook tag must be added here too; otherwise add_hook_entry refuses its implementations as
  // an unknown hook name.
  static const std::vector<std::string_view> names = {
      init_qt::name,
      load_wallet::name,
      close_wallet::name,
      on_close_window::name,
      init_menubar_tools::name,
      create_status_bar::name,
      create_send_tab::name,
      do_clear::name,
      abort_send::name,
      get_tx_extra_fee::name,
      twofactor_sign_wrapper::name,
      make_unsigned_transaction::name,
      set_label::name,
      get_action::name,
      init_keystore::name,
      receive_menu::name,
      receive_list_menu::name,
      create_contact_menu::name,
      update_contacts_tab::name,
      show_xpub_button::name,
      wallet_info_buttons::name,
      close_settings_dialog::name,
      password_dialog::name,
      show_text_edit::name,
      scan_text_edit::name,
      transaction_dialog::name,
      transaction_dialog_update::name,
  };
  return names;
}

bool is_hook_name(std::string_view name) {
  const auto& names = hook_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace hooks

// ---------------------------------------------------------------------------
// The hook registry: hook name -> implementations in registration order.
// Changed only when plugins load or close; run_hook works on a snapshot, so
// no implementation is called with the lock held.

namespace {

// The transparent comparator std::less<> lets find take a string_view without building a string.
struct HookRegistry {
  std::mutex mutex;
  std::map<std::string, std::vector<detail::HookEntry>, std::less<>> entries;
};

HookRegistry& hook_registry() {
  // Built on first use, so it is ready even for a caller that runs during static initialisation.
  static HookRegistry registry;
  return registry;
}

NamedLogger& plugin_logger() { return get_logger("plugin"); }

// Null until a loader installs its function; close() then skips that step.
std::atomic<detail::PluginCloser> g_plugin_closer{nullptr};

struct LoaderRegistry {
  std::mutex mutex;
  std::map<std::string, PluginLoader> loaders;
  WalletTypeRegistrar registrar;
};

LoaderRegistry& loader_registry() {
  static LoaderRegistry registry;
  return registry;
}

}  // namespace

namespace detail {

std::vector<HookEntry> hook_entries(std::string_view name) {
  HookRegistry& registry = hook_registry();
  std::lock_guard lock(registry.mutex);
  auto it = registry.entries.find(name);
  if (it == registry.entries.end()) return {};
  // The copy shares ownership of each callable, so a plugin that removes its hooks during a run
  // does not destroy the function being called. An implementation may also add or remove hooks
  // itself, which would deadlock if this non-recursive mutex were still held.
  return it->second;
}

void add_hook_entry(std::string_view name, HookEntry entry) {
  if (!hooks::is_hook_name(name)) throw std::logic_error(fmt::format("unknown hook name: {}", name));
  if (entry.plugin == nullptr || !entry.fn) throw std::logic_error(fmt::format("empty implementation of hook {}", name));
  HookRegistry& registry = hook_registry();
  std::lock_guard lock(registry.mutex);
  auto& list = registry.entries[std::string(name)];
  for (const auto& existing : list) {
    // Plugins are told apart by address, not by name. A throw here leaves no empty list behind,
    // since a match means the list already had an entry.
    if (existing.plugin == entry.plugin)
      throw std::logic_error(
          fmt::format("plugin {} implements hook {} more than once", entry.plugin->name(), name));
  }
  list.push_back(std::move(entry));
}

void remove_hook_entries(const BasePlugin* plugin) {
  HookRegistry& registry = hook_registry();
  std::lock_guard lock(registry.mutex);
  for (auto it = registry.entries.begin(); it != registry.entries.end();) {
    auto& list = it->second;
    // remove_if keeps the remaining entries in their order, so the other plugins still run in
    // registration order.
    list.erase(std::remove_if(list.begin(), list.end(),
                              [plugin](const HookEntry& e) { return e.plugin == plugin; }),
               list.end());
    if (list.empty()) {
      // erase gives the iterator after the removed element, so only the other branch advances.
      // Dropping empty lists keeps only names with an implementation in the map.
      it = registry.entries.erase(it);
    } else {
      ++it;
    }
  }
}

void log_hook_error(const BasePlugin& plugin, std::string_view name, const std::exception* error) {
  const std::string message = fmt::format("Plugin error. plugin: {}, hook: {}", plugin.to_string(), name);
  try {
    // Called from the handler of the failed call, so the error is the
    // current exception (also when it is not a std::exception).
    if (std::exception_ptr current = std::current_exception()) {
      plugin_logger().exception(message, current);
    } else if (error != nullptr) {
      // Reached only outside a handler: in the catch blocks of run_hook there is a current
      // exception, and `error` is not used.
      plugin_logger().error(message + "\n" + exception_kind(*error) + ": " + error->what());
    } else {
      plugin_logger().error(message);
    }
  } catch (...) {
    // Logging must not turn a plugin failure into a failure of the caller.
  }
}

void fail_multiple_hook_results(std::string_view name) {
  throw std::logic_error(fmt::format("more than one plugin returned a result for hook {}", name));
}

// run_hook asks this for each entry on each run, so a plugin can be switched on or off without
// registering its hooks again.
bool plugin_enabled_for_hooks(const BasePlugin& plugin) { return plugin.is_enabled(); }

void set_plugin_closer(PluginCloser closer) { g_plugin_closer.store(closer); }

}  // namespace detail

// ---------------------------------------------------------------------------

BasePlugin::BasePlugin(Plugins* parent, SimpleConfig* config, std::string name)
    : Logger("plugins." + name, 0), parent_(parent), config_(config), name_(std::move(name)) {}

// Covers a plugin destroyed without close(); after close() there is nothing left to remove.
// on_close() is not called here, as a base destructor can no longer reach a subclass's override.
BasePlugin::~BasePlugin() { detail::remove_hook_entries(this); }

void BasePlugin::close() {
  // Hooks go first, so that a run_hook starting later no longer finds a plugin that is being taken
  // down. on_close() comes last, after the loader has done its part.
  detail::remove_hook_entries(this);
  if (parent_ != nullptr) {
    // Loaded once into a local, so the pointer tested is the pointer called.
    if (detail::PluginCloser closer = g_plugin_closer.load()) closer(*parent_, *this);
  }
  on_close();
}

bool BasePlugin::is_enabled() const {
  if (!is_available()) return false;
  if (config_ == nullptr) return false;
  const json value = config_->get("use_" + name_);
  // The number 1 or the text "true" does not enable a plugin. The type test must come first,
  // because get<bool>() throws for a value that is not a boolean.
  return value.is_boolean() && value.get<bool>();
}

QWidget* BasePlugin::settings_widget(qt::VantorelWindow&) {
  throw NotImplementedError("settings_widget is not implemented by the plugin " + name_);
}

void BasePlugin::settings_dialog(qt::VantorelWindow&) {
  throw NotImplementedError("settings_dialog is not implemented by the plugin " + name_);
}

// ---------------------------------------------------------------------------

void register_plugin_loader(const std::string& wallet_type, PluginLoader loader) {
  LoaderRegistry& registry = loader_registry();
  std::lock_guard lock(registry.mutex);
  // A second loader for the same wallet type replaces the first.
  registry.loaders[wallet_type] = std::move(loader);
}

std::optional<PluginLoader> find_plugin_loader(const std::string& wallet_type) {
  LoaderRegistry& registry = loader_registry();
  std::lock_guard lock(registry.mutex);
  auto it = registry.loaders.find(wallet_type);
  if (it == registry.loaders.end()) return std::nullopt;
  // Returned as a copy to be called without the lock: a loader that fetches the registrar takes
  // this same mutex and would otherwise deadlock.
  return it->second;
}

void unregister_plugin_loader(const std::string& wallet_type) {
  LoaderRegistry& registry = loader_registry();
  std::lock_guard lock(registry.mutex);
  // An unknown type is ignored, and a copy that find_plugin_loader already gave out stays
  // callable.
  registry.loaders.erase(wallet_type);
}

std::vector<std::string> plugin_loader_wallet_types() {
  LoaderRegistry& registry = loader_registry();
  std::lock_guard lock(registry.mutex);
  std::vector<std::string> types;
  for (const auto& [type, loader] : registry.loaders) types.push_back(type);
  return types;
}

void set_wallet_type_registrar(WalletTypeRegistrar registrar) {
  LoaderRegistry& registry = loader_registry();
  std::lock_guard lock(registry.mutex);
  // Replaces both functions together; a default-constructed registrar clears them.
  registry.registrar = std::move(registrar);
}

WalletTypeRegistrar wallet_type_registrar() {
  LoaderRegistry& registry = loader_registry();
  std::lock_guard lock(registry.mutex);
  // Before a registrar is set both functions are empty, and calling an empty std::function throws,
  // so callers must test each one first.
  return registry.registrar;
}

}  // namespace vantorel
