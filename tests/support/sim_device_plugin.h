// The plugin package "simdevice": the simulated signing device of
// tests/support/sim_device.h as a compiled-in hardware plugin.  It serves
// the front ends "qt", "text" and "cmdline" and registers the keystore type
// ("hardware", "simdevice", "Simulated device"), so that a `Plugins` built
// after register_sim_device_plugin_package() makes stored "simdevice"
// keystores loadable.
#pragma once

#include <string>

#include "app/plugins.h"

namespace vantorel {

inline constexpr const char* SIM_DEVICE_PLUGIN_NAME = "simdevice";

// Like every hardware plugin it needs no enable setting.  While it is built
// it attaches the process's SimDevicePlugin to the simulated keystore kind.
class SimDeviceHardwarePlugin : public BasePlugin {
 public:
  SimDeviceHardwarePlugin(Plugins& parent, SimpleConfig& config, const std::string& name);
  bool is_enabled() const override { return true; }
};

// The package's description.
PluginDescription sim_device_plugin_description();
// Adds the package to the package table once (later calls do nothing);
// removing it lets a test start from a table without it.
void register_sim_device_plugin_package();
void unregister_sim_device_plugin_package();

}  // namespace vantorel
