/*
 * Keeps a process-wide table of plugin packages and turns those meant for one front end into live
 * plugins. Constructing a Plugins object reads each package's description, registers the wallet
 * and keystore types it brings, and builds the enabled plugins that need no particular wallet
 * type; others are built on first request through get_plugin. The registered callbacks can outlive
 * the object, so they reach it through a shared anchor that is cleared on destruction. load_lock_
 * serialises building, map_lock_ guards the plugin and job maps, and where both are needed
 * load_lock_ is taken first.
 */
#include "app/plugins.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/hw_device_manager.h"
#include "core/threads.h"
#include "core/exceptions.h"
#include "core/literal.h"
#include "core/simple_config.h"
#include "wallet/keystore.h"

namespace vantorel {

namespace {

struct PackageTable {
  std::mutex mutex;
  std::vector<std::pair<std::string, PluginPackage>> packages;
};

// The table is a function-local static, built on first use, so a package can be registered during
// static initialisation whatever the order of the source files.
PackageTable& package_table() {
  static PackageTable table;
  return table;
}

// Returns a copy so that callers run package functions without holding the table's mutex; one that
// registered or removed a package would otherwise lock it twice.
std::vector<std::pair<std::string, PluginPackage>> package_snapshot() {
  PackageTable& table = package_table();
  std::lock_guard lock(table.mutex);
  return table.packages;
}

// A plain function, so that its address can be handed to set_plugin_closer.
void close_plugin_of(Plugins& parent, BasePlugin& plugin) { parent.close_plugin(plugin); }

std::string tuple_literal(const std::vector<std::string>& items) {
  json array = json::array();
  for (const auto& item : items) array.push_back(item);
  LiteralWriteOptions options;
  options.arrays_as_tuples = true;
  return to_literal(array, options);
}

}  // namespace

// ---------------------------------------------------------------------------

bool PluginDescription::is_available_for(const std::string& gui_name) const {
  return std::find(available_for.begin(), available_for.end(), gui_name) != available_for.end();
}

// Names must be unique and non-empty, and a breach throws std::logic_error. Packages keep their
// order of registration, which is also the order in which load_plugins visits them.
void register_plugin_package(const std::string& name, PluginPackage package) {
  if (name.empty()) throw std::logic_error("plugin package without a name");
  if (!package) throw std::logic_error("plugin package " + name + " has no description");
  PackageTable& table = package_table();
  std::lock_guard lock(table.mutex);
  for (const auto& entry : table.packages) {
    if (entry.first == name) throw std::logic_error("plugin package registered twice: " + name);
  }
  table.packages.emplace_back(name, std::move(package));
}

// An unknown name is ignored. A Plugins object that already exists is unaffected, because it holds
// its own descriptions.
void unregister_plugin_package(const std::string& name) {
  PackageTable& table = package_table();
  std::lock_guard lock(table.mutex);
  std::erase_if(table.packages, [&](const auto& entry) { return entry.first == name; });
}

std::vector<std::string> plugin_package_names() {
  std::vector<std::string> names;
  for (const auto& entry : package_snapshot()) names.push_back(entry.first);
  return names;
}

std::string plugin_package_full_name(const std::string& name) { return "vantorel_ltc.plugins." + name; }

// ---------------------------------------------------------------------------

Plugins::AnchorReset::~AnchorReset() {
  // Runs as a member's destructor, so it also clears the anchor when the Plugins constructor
  // throws and ~Plugins never runs. Callbacks registered by then find null instead of a dangling
  // pointer.
  if (!anchor) return;
  std::unique_lock lock(anchor->mutex);
  anchor->plugins = nullptr;
}

template <typename F>
auto Plugins::with_plugins(const std::shared_ptr<Anchor>& anchor, F&& f) {
  // The shared lock is held while f runs: several callbacks may work at once, but ~Plugins waits
  // for them all before it tears anything down. For the same reason f must not destroy the Plugins
  // object.
  std::shared_lock lock(anchor->mutex);
  if (anchor->plugins == nullptr) throw VantorelError("the plugin loader has been closed");
  return std::forward<F>(f)(*anchor->plugins);
}

Plugins::Plugins(SimpleConfig& config, std::string gui_name)
    : DaemonThread("Plugins", "plugin.Plugins", std::chrono::milliseconds(100), 'p'),
      config_(config),
      gui_name_(std::move(gui_name)),
      anchor_(std::make_shared<Anchor>()),
      anchor_reset_{anchor_} {
  // The anchor must be set before load_plugins, which registers callbacks that depend on it.
  anchor_->plugins = this;
  detail::set_plugin_closer(&close_plugin_of);
  create_device_manager();
  try {
    load_plugins();
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so plugins loaded before
    // the failure are closed here.
    close_all_plugins();
    throw;
  }
  add_device_manager_jobs();
  // The thread starts last, once discovery is done and the first jobs are in place.
  start();
}

Plugins::~Plugins() {
  {
    // Wait for users of the process-wide registrations, and turn new ones away.
    std::unique_lock lock(anchor_->mutex);
    anchor_->plugins = nullptr;
  }
  // The job thread is stopped before the plugins close, so no job runs on it against a plugin that
  // is closing.
  stop_and_join();
  close_all_plugins();
}

// The device manager is created before discovery (device plugins claim
// their USB ids with it while they are built) and its time-out job is
// added after discovery.
void Plugins::create_device_manager() { device_manager_ = std::make_shared<DeviceMgr>(config_); }

void Plugins::add_device_manager_jobs() { add_jobs(device_manager_->thread_jobs()); }

void Plugins::close_all_plugins() noexcept {
  std::vector<BasePlugin*> open;
  {
    std::lock_guard lock(map_lock_);
    for (auto& [name, plugin] : plugins_) {
      open.push_back(plugin.get());
      // Closed plugins are kept, not destroyed, because get() and plugins() hand out raw pointers
      // that callers may still hold.
      closed_plugins_.push_back(std::move(plugin));
    }
    plugins_.clear();
  }
  // Closing happens after map_lock_ is released, since close_plugin takes that lock. Each call has
  // its own try block, so one failure does not keep the rest open.
  for (BasePlugin* plugin : open) {
    try {
      plugin->close();
    } catch (...) {
      logger().exception("closing plugin " + plugin->name() + " failed");
    }
  }
}

void Plugins::load_plugins() {
  for (const auto& [name, package] : package_snapshot()) {
    // 1. The description; one that cannot be made stops everything.
    PluginDescription description;
    try {
      description = package();
    } catch (...) {
      throw VantorelError("Error pre-loading " + plugin_package_full_name(name) + ": " +
                          exception_text(std::current_exception()));
    }
    // Only the description's own name is filled in here; the maps and the "use_" setting go by the
    // package name.
    if (description.name.empty()) description.name = name;
    // 2. Only packages for this front end exist for it.
    const bool gui_good = description.is_available_for(gui_name_);
    if (!gui_good) continue;
    // 3. and 4. The wallet and keystore types it brings.
    if (description.registers_wallet_type) register_wallet_type(name, gui_good, *description.registers_wallet_type);
    if (description.registers_keystore) register_keystore(name, gui_good, *description.registers_keystore);
    // 5. Remember it; an enabled plugin for any wallet loads now.
    const bool load_now = description.requires_wallet_type.empty() && config_.get_bool("use_" + name, false);
    // Must come before load_plugin, which looks up the factory in descriptions_.
    descriptions_[name] = std::move(description);
    if (load_now) {
      try {
        load_plugin(name);
      } catch (...) {
        // A plugin that fails to build is logged and skipped, whereas a failing description ends
        // construction.
        logger().exception("cannot initialize plugin " + name + ": " + exception_text(std::current_exception()));
      }
    }
  }
}

std::map<std::string, BasePlugin*> Plugins::plugins() const {
  std::lock_guard lock(map_lock_);
  std::map<std::string, BasePlugin*> out;
  for (const auto& [name, plugin] : plugins_) out.emplace(name, plugin.get());
  return out;
}

// Returns null for a plugin that is not loaded and never loads one.
BasePlugin* Plugins::get(const std::string& name) const {
  std::lock_guard lock(map_lock_);
  auto it = plugins_.find(name);
  return it == plugins_.end() ? nullptr : it->second.get();
}

std::size_t Plugins::count() const {
  std::lock_guard lock(map_lock_);
  return plugins_.size();
}

BasePlugin& Plugins::load_plugin(const std::string& name) {
  std::lock_guard load(load_lock_);
  // Checked under load_lock_, so of two threads asking for the same plugin the second gets the one
  // the first built.
  if (BasePlugin* loaded = get(name)) return *loaded;

  // Points into descriptions_ without copying, so that entry must not change while the factory
  // runs. It stays null for an unknown name, a missing front end or an empty factory.
  const PluginFactory* factory = nullptr;
  if (auto d = descriptions_.find(name); d != descriptions_.end()) {
    auto module = d->second.modules.find(gui_name_);
    if (module != d->second.modules.end() && module->second) factory = &module->second;
  }
  if (factory == nullptr)
    throw VantorelError(fmt::format("{} implementation for {} plugin not found", gui_name_, name));

  std::unique_ptr<BasePlugin> plugin;
  try {
    plugin = (*factory)(*this, config_, name);
    if (!plugin) throw VantorelError("the plugin factory built nothing");
  } catch (...) {
    throw VantorelError("Error loading " + name + " plugin: " + exception_text(std::current_exception()));
  }
  // Jobs must not load plugins: this holds the load lock while it waits
  // for the job lock.
  std::vector<std::shared_ptr<ThreadJob>> jobs = plugin->thread_jobs();
  add_jobs(jobs);
  // Taken before the move below; the plugin stays at the same address when its unique_ptr changes
  // hands.
  BasePlugin& loaded = *plugin;
  {
    std::lock_guard lock(map_lock_);
    // Stored even when the list is empty, so every loaded plugin has an entry for close_plugin to
    // find.
    plugin_jobs_[&loaded] = std::move(jobs);
    plugins_[name] = std::move(plugin);
  }
  logger().info("loaded " + name);
  return loaded;
}

BasePlugin& Plugins::get_plugin(const std::string& name) {
  // The first lookup skips load_lock_, so a request for a loaded plugin does not wait while
  // another is being built.
  if (BasePlugin* loaded = get(name)) return *loaded;
  return load_plugin(name);
}

BasePlugin& Plugins::enable(const std::string& name) {
  // The setting is changed first, so it stays true even if loading then throws.
  config_.set_key("use_" + name, true, true);
  return get_plugin(name);
}

void Plugins::disable(const std::string& name) {
  config_.set_key("use_" + name, false, true);
  BasePlugin* plugin = nullptr;
  {
    // Waits for a load in progress, so a plugin that is just being built is found and closed too.
    // The setting is cleared even when nothing is loaded.
    std::lock_guard load(load_lock_);
    std::lock_guard lock(map_lock_);
    auto it = plugins_.find(name);
    if (it == plugins_.end()) return;
    plugin = it->second.get();
    closed_plugins_.push_back(std::move(it->second));
    plugins_.erase(it);
  }
  plugin->close();
  logger().info("closed " + name);
}

// Returns null after disabling and the loaded plugin after enabling.
BasePlugin* Plugins::toggle(const std::string& name) {
  if (get(name) != nullptr) {
    disable(name);
    return nullptr;
  }
  return &enable(name);
}

void Plugins::close_plugin(BasePlugin& plugin) {
  std::vector<std::shared_ptr<ThreadJob>> jobs;
  {
    std::lock_guard lock(map_lock_);
    auto it = plugin_jobs_.find(&plugin);
    // The entry is removed on the first call, so closing the same plugin again does nothing.
    if (it == plugin_jobs_.end()) return;
    jobs = std::move(it->second);
    plugin_jobs_.erase(it);
  }
  // Done after map_lock_ is released, so lookups such as get() are not held up meanwhile.
  if (!jobs.empty()) remove_jobs(jobs);
}

bool Plugins::is_available(const std::string& name, const std::string& wallet_type) {
  auto it = descriptions_.find(name);
  if (it == descriptions_.end()) return false;
  const PluginDescription& d = it->second;
  for (const auto& requirement : d.requires_) {
    // A requirement without a check counts as met. A check reports failure by returning a text or
    // by throwing, and the first failure decides.
    if (!requirement.check) continue;
    std::optional<std::string> error;
    try {
      error = requirement.check();
    } catch (...) {
      error = exception_text(std::current_exception());
    }
    if (error) {
      logger().warning("Plugin " + name + " unavailable: " + *error);
      return false;
    }
  }
  // An empty list accepts any wallet type. With {"a", "b"}, "b" is accepted and "c" is not.
  return d.requires_wallet_type.empty() ||
         std::find(d.requires_wallet_type.begin(), d.requires_wallet_type.end(), wallet_type) !=
             d.requires_wallet_type.end();
}

std::vector<HardwarePluginToScan> Plugins::get_hardware_support() {
  std::vector<HardwarePluginToScan> out;
  // Loads each hardware plugin on demand. One that fails to load is still listed, with a null
  // plugin and its error, while one that loads but is not enabled is left out.
  for (const auto& [name, entry] : hw_wallets_) {
    if (!entry.gui_good) continue;
    try {
      BasePlugin& plugin = get_plugin(name);
      if (plugin.is_enabled()) out.push_back({name, entry.details.description, &plugin, nullptr, ""});
    } catch (...) {
      std::exception_ptr error = std::current_exception();
      logger().exception("cannot load plugin for: " + name, error);
      out.push_back({name, entry.details.description, nullptr, error, exception_text(error)});
    }
  }
  return out;
}

void Plugins::register_wallet_type(const std::string& name, bool /*gui_good*/, const std::string& wallet_type) {
  logger().info("registering wallet type " + tuple_literal({wallet_type, name}));
  // Captures the shared anchor, not this, so a call after the Plugins object is gone throws
  // VantorelError. The plugin is built only when the loader runs.
  PluginLoader loader = [anchor = anchor_, name, wallet_type] {
    with_plugins(anchor, [&](Plugins& plugins) {
      BasePlugin& plugin = plugins.get_plugin(name);
      // Fetched anew when the loader runs, so a registrar set after registration is the one used.
      WalletTypeRegistrar registrar = wallet_type_registrar();
      if (registrar.register_constructor) registrar.register_constructor(wallet_type, plugin);
    });
  };
  WalletTypeRegistrar registrar = wallet_type_registrar();
  if (registrar.register_wallet_type) registrar.register_wallet_type(wallet_type);
  register_plugin_loader(wallet_type, std::move(loader));
}

void Plugins::register_keystore(const std::string& name, bool gui_good, const KeystoreRegistration& details) {
  // Other kinds are ignored without an error.
  if (details.kind != "hardware") return;
  hw_wallets_[name] = HardwareWalletEntry{gui_good, details};
  logger().info("registering hardware " + name + ": " +
                tuple_literal({details.kind, details.type_name, details.description}));
  ::vantorel::register_keystore(
      details.type_name, [anchor = anchor_, name](const json& stored) -> std::shared_ptr<Hardware_KeyStore> {
        return with_plugins(anchor, [&](Plugins& plugins) {
          // Rebuilding a stored keystore loads its plugin first if needed, then passes both to the
          // description's keystore_factory.
          BasePlugin& plugin = plugins.get_plugin(name);
          auto d = plugins.descriptions_.find(name);
          if (d == plugins.descriptions_.end() || !d->second.keystore_factory)
            throw VantorelError("the " + name + " plugin does not build keystores");
          return d->second.keystore_factory(plugin, stored);
        });
      });
}

}  // namespace vantorel
