#include "tests/support/sim_device_plugin.h"

#include <algorithm>
#include <memory>

#include <nlohmann/json.hpp>

#include "tests/support/sim_device.h"

namespace vantorel {

SimDeviceHardwarePlugin::SimDeviceHardwarePlugin(Plugins& parent, SimpleConfig& config, const std::string& name)
    : BasePlugin(&parent, &config, name) {
  // The device side lives for the process, so the keystore kind keeps it
  // after this plugin closes.
  SimDevice_KeyStore::class_state().set_plugin(&sim_device_plugin());
}

PluginDescription sim_device_plugin_description() {
  PluginDescription d;
  d.name = SIM_DEVICE_PLUGIN_NAME;
  d.fullname = "Simulated device";
  d.description = "A signing device simulated in software, for tests.";
  d.available_for = {"qt", "text", "cmdline"};
  d.registers_keystore = KeystoreRegistration{"hardware", SIM_DEVICE_PLUGIN_NAME, "Simulated device"};
  const PluginFactory factory = [](Plugins& parent, SimpleConfig& config, const std::string& name) {
    return std::make_unique<SimDeviceHardwarePlugin>(parent, config, name);
  };
  for (const auto& gui : d.available_for) d.modules.emplace(gui, factory);
  d.keystore_factory = [](BasePlugin&, const json& stored) { return make_sim_device_keystore(stored); };
  return d;
}

void register_sim_device_plugin_package() {
  const auto names = plugin_package_names();
  if (std::find(names.begin(), names.end(), SIM_DEVICE_PLUGIN_NAME) != names.end()) return;
  register_plugin_package(SIM_DEVICE_PLUGIN_NAME, &sim_device_plugin_description);
}

void unregister_sim_device_plugin_package() { unregister_plugin_package(SIM_DEVICE_PLUGIN_NAME); }

}  // namespace vantorel
