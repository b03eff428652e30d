// The plugin loader.
//
// Plugin packages are compiled into the program.  Each package registers
// itself by name in the process-wide package table (register_plugin_package,
// or VANTOREL_PLUGIN_PACKAGE in the package's own source); the table's
// order of registration is the order in which the loader visits them.  A
// package is a function that describes it: display texts, the front ends it
// serves, the libraries it needs, the wallet and keystore types it brings,
// and one factory per front end that builds its `BasePlugin`.
//
// `Plugins` (one per process, for one front end) lists that table at
// construction ("discovery"), registers the wallet types and hardware
// keystore types of the packages available to its front end, loads the
// enabled ones, and runs the plugins' periodic jobs on its own thread
// "Plugins".
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/threads.h"
#include "wallet/plugin_hooks.h"

namespace vantorel {

class SimpleConfig;
class Hardware_KeyStore;
class DeviceMgr;
class Plugins;

// A library that a plugin needs.  `check` tells whether it is usable here:
// no value when it is, else the error text.  An empty check counts as usable.
struct PluginRequirement {
  std::string module;       // the library's name
  std::string text;         // what it is, for the user
  std::function<std::optional<std::string>()> check;
};

// The ("hardware", keystore type, description) triple of a device plugin.
struct KeystoreRegistration {
  std::string kind;         // "hardware" for device plugins
  std::string type_name;    // the keystore's hw_type
  std::string description;  // display name of the device kind
};

// Builds a front end's `Plugin` of a package: (parent, config, plugin name).
using PluginFactory =
    std::function<std::unique_ptr<BasePlugin>(Plugins& parent, SimpleConfig& config, const std::string& name)>;
// Builds the hardware keystore of a device plugin from its stored map; the
// plugin is loaded before it is called.
using HardwareKeystoreFactory =
    std::function<std::shared_ptr<Hardware_KeyStore>(BasePlugin& plugin, const json& stored)>;

struct PluginDescription {
  std::string name;  // the package name (filled in from the table when empty)
  std::string fullname;
  std::string description;
  // Front-end names ("qt", "text", "cmdline") the package serves.
  std::vector<std::string> available_for;
  // The libraries it needs ("requires" in the package description; that
  // word is taken by the language).
  std::vector<PluginRequirement> requires_;
  // Wallet types it serves; empty: any wallet (such a plugin is loaded at
  // start when enabled).
  std::vector<std::string> requires_wallet_type;
  std::optional<std::string> registers_wallet_type;
  std::optional<KeystoreRegistration> registers_keystore;
  // One factory per front-end name.
  std::map<std::string, PluginFactory> modules;
  // For a package with a "hardware" keystore registration.
  HardwareKeystoreFactory keystore_factory;

  bool is_available_for(const std::string& gui_name) const;
};

// Describes a package; may throw (a description that cannot be made stops
// the start of the program).
using PluginPackage = std::function<PluginDescription()>;

// The process-wide package table.  Registering only stores the function
// (nothing runs, no thread starts), so it is safe from static
// initialisation.  A name registered twice is a programming error
// (std::logic_error).
void register_plugin_package(const std::string& name, PluginPackage package);
void unregister_plugin_package(const std::string& name);
// Names in registration order.
std::vector<std::string> plugin_package_names();
// "vantorel_ltc.plugins." + name: the name a package goes by in errors.
std::string plugin_package_full_name(const std::string& name);

// Registers a package from a static object in the package's source file.
struct PluginPackageRegistration {
  PluginPackageRegistration(const std::string& name, PluginPackage package) {
    register_plugin_package(name, std::move(package));
  }
};
#define VANTOREL_PLUGIN_PACKAGE(ident, name, package) \
  static const ::vantorel::PluginPackageRegistration vantorel_plugin_package_##ident{name, package};

// One row of get_hardware_support(): a hardware plugin with its plugin
// (null when it could not be loaded) or the error of loading it.
struct HardwarePluginToScan {
  std::string name;
  std::string description;
  BasePlugin* plugin = nullptr;
  std::exception_ptr exception;
  std::string error;  // the error's text; empty with a plugin
};

// A hardware plugin of this front end: (available for it, keystore triple).
struct HardwareWalletEntry {
  bool gui_good = false;
  KeystoreRegistration details;
};

class Plugins : public DaemonThread {
 public:
  // Discovers the packages and starts the thread.  A package whose
  // description fails stops it: VantorelError "Error pre-loading <full
  // package name>: <error>".
  Plugins(SimpleConfig& config, std::string gui_name);
  // Stops and joins the thread, then closes the loaded plugins.
  ~Plugins() override;
  Plugins(const Plugins&) = delete;
  Plugins& operator=(const Plugins&) = delete;

  SimpleConfig& config() const noexcept { return config_; }
  const std::string& gui_name() const noexcept { return gui_name_; }

  // Fixed after construction.
  const std::map<std::string, PluginDescription>& descriptions() const noexcept { return descriptions_; }
  const std::map<std::string, HardwareWalletEntry>& hw_wallets() const noexcept { return hw_wallets_; }
  // Snapshot of the loaded plugins.
  std::map<std::string, BasePlugin*> plugins() const;
  // The device manager (app/hw_device_manager.h); its time-out job runs on
  // this thread.
  std::shared_ptr<DeviceMgr> device_manager() const { return device_manager_; }

  // A loaded plugin, or null.
  BasePlugin* get(const std::string& name) const;
  std::size_t count() const;
  // Loads the plugin (once) with its front end's factory and adds its
  // thread jobs; logs "loaded <name>".  Fails with "<gui> implementation for
  // <name> plugin not found" when the package does not serve this front end
  // (or is unknown), and with "Error loading <name> plugin: <error>" when
  // building it fails.
  BasePlugin& load_plugin(const std::string& name);
  // get(), loading the plugin when needed.
  BasePlugin& get_plugin(const std::string& name);
  // Sets "use_<name>" to true (saved) and returns the loaded plugin.
  BasePlugin& enable(const std::string& name);
  // Sets "use_<name>" to false (saved); a loaded plugin is closed and
  // forgotten ("closed <name>").
  void disable(const std::string& name);
  // disable() when loaded (returns null), else enable().
  BasePlugin* toggle(const std::string& name);
  // Removes the thread jobs that loading the plugin added.
  void close_plugin(BasePlugin& plugin);
  // Described for this front end, every required library usable (else the
  // warning "Plugin <name> unavailable: <error>"), and serving the wallet
  // type (or any wallet).
  bool is_available(const std::string& name, const std::string& wallet_type);
  // The hardware plugins of this front end: each loaded and listed when
  // enabled, or listed with the error that loading it raised.
  std::vector<HardwarePluginToScan> get_hardware_support();

  // Discovery steps for a package's wallet type and keystore triple.
  void register_wallet_type(const std::string& name, bool gui_good, const std::string& wallet_type);
  void register_keystore(const std::string& name, bool gui_good, const KeystoreRegistration& details);

 private:
  // What process-wide registrations (keystore constructors, wallet type
  // loaders) reach: this object while it lives.  Users hold the shared
  // lock; destruction takes it exclusively and clears the pointer.
  struct Anchor {
    std::shared_mutex mutex;
    Plugins* plugins = nullptr;
  };
  struct AnchorReset {
    std::shared_ptr<Anchor> anchor;
    ~AnchorReset();
  };
  template <typename F>
  static auto with_plugins(const std::shared_ptr<Anchor>& anchor, F&& f);

  void load_plugins();
  void create_device_manager();
  void add_device_manager_jobs();
  void close_all_plugins() noexcept;

  SimpleConfig& config_;
  std::string gui_name_;
  std::map<std::string, PluginDescription> descriptions_;
  std::map<std::string, HardwareWalletEntry> hw_wallets_;
  std::shared_ptr<DeviceMgr> device_manager_;

  // Serialises loading and unloading (re-entrant: a plugin may load
  // another one while it is built).  Not held while jobs are added or
  // removed by close().
  mutable std::recursive_mutex load_lock_;
  // Guards the maps below for short reads.
  mutable std::mutex map_lock_;
  std::map<std::string, std::unique_ptr<BasePlugin>> plugins_;
  std::map<const BasePlugin*, std::vector<std::shared_ptr<ThreadJob>>> plugin_jobs_;
  // Closed plugins stay alive until this object goes: a caller on another
  // thread may still hold one (a snapshot of hooks, a returned reference).
  std::vector<std::unique_ptr<BasePlugin>> closed_plugins_;

  std::shared_ptr<Anchor> anchor_;
  AnchorReset anchor_reset_;
};

}  // namespace vantorel
