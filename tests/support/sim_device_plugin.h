// The plugin package "simdevice": the simulated signing device of
// tests/support/sim_device.h as a compiled-in hardware plugin behind the
// hardware plugin base.  It serves the front ends "qt", "text" and
// "cmdline" and registers the keystore type ("hardware", "simdevice",
// "Simulated device"), so that a `Plugins` built after
// register_sim_device_plugin_package() makes stored "simdevice" keystores
// loadable and lists the plugin among its hardware support.
//
// The plugin finds the connected devices of the device table through an
// enumeration function it registers with the device manager, makes
// SimDeviceClients on the hardware worker thread, and hands out
// sim_device_handler() as its handler: the simulated user, whom tests
// script (PIN, passphrase, yes/no and choice answers) and whose screen
// they read (messages, errors, status changes).
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/hw_plugin_base.h"
#include "app/plugins.h"

namespace vantorel {

inline constexpr const char* SIM_DEVICE_PLUGIN_NAME = "simdevice";
// The (vendor id, product id) of every simulated device (pid.codes' test id).
inline constexpr ProductKey SIM_DEVICE_PRODUCT_KEY{0x1209, 0x0001};

// The simulated user at the device.  Every answer comes from its queue;
// an empty queue answers "cancel" (none, no, no choice).
class SimDeviceHandler : public HardwareHandlerBase {
 public:
  SimDeviceHandler() { device = "Simulated device"; }

  std::optional<int> query_choice(const std::string& msg, const std::vector<std::string>& labels) override;
  bool yes_no_question(const std::string& msg) override;
  void show_message(const std::string& msg, std::function<void()> on_cancel = {}) override;
  void show_error(const std::string& msg, bool blocking = false) override;
  std::optional<std::string> get_word(const std::string& msg) override;
  std::optional<std::string> get_passphrase(const std::string& msg, bool confirm) override;
  std::optional<std::string> get_pin(const std::string& msg, bool show_strength = true) override;
  void update_status(bool paired) override;

  // Scripting.
  void push_pin(std::optional<std::string> pin);
  void push_passphrase(std::optional<std::string> passphrase);
  void push_yes_no(bool answer);
  void push_choice(std::optional<int> index);
  // What the user saw.
  struct Seen {
    std::vector<std::string> questions;  // yes/no and choice messages
    std::vector<std::vector<std::string>> choice_labels;
    std::vector<std::string> messages;
    std::vector<std::string> errors;
    std::vector<std::string> prompts;  // PIN and passphrase prompts
    std::vector<bool> statuses;
  };
  Seen seen() const;
  // Empties the queues and what was seen.
  void reset();

 private:
  mutable std::mutex mutex_;
  std::deque<std::optional<std::string>> pins_;
  std::deque<std::optional<std::string>> passphrases_;
  std::deque<bool> yes_no_;
  std::deque<std::optional<int>> choices_;
  Seen seen_;
};

// The one simulated user of the process.
std::shared_ptr<SimDeviceHandler> sim_device_handler();

// The full plugin.  While it lives it is the plugin of the simulated
// keystore kind (afterwards sim_device_plugin() is again).
class SimDeviceHardwarePlugin : public HW_PluginBase {
 public:
  SimDeviceHardwarePlugin(Plugins& parent, SimpleConfig& config, const std::string& name);
  ~SimDeviceHardwarePlugin() override;

  // "1.0.0" unless a test sets another (none: the library is missing).
  std::optional<std::string> get_library_version() override;
  std::shared_ptr<HardwareClientBase> create_client(const Device& device,
                                                    std::shared_ptr<HardwareHandlerBase> handler) override;
  // Outdated firmware (unless ignored), initialises a wiped device, opens
  // the session (PIN, passphrase) on the wizard's task.
  std::shared_ptr<HardwareClientBase> setup_device(const DeviceInfo& device_info, BaseWizard& wizard,
                                                   int purpose) override;
  std::string get_xpub(const std::string& device_id, const std::string& derivation, const std::string& xtype,
                       BaseWizard& wizard) override;
  // sim_device_handler().
  std::shared_ptr<HardwareHandlerBase> create_handler(BaseWizard* window) override;

  // The Device of every connected simulated device.
  static std::vector<Device> enumerate();
};

// The library version the plugin reports ("1.0.0" at first).
void set_sim_device_library_version(std::optional<std::string> version);

// The package's description.
PluginDescription sim_device_plugin_description();
// Adds the package to the package table once (later calls do nothing);
// removing it lets a test start from a table without it.
void register_sim_device_plugin_package();
void unregister_sim_device_plugin_package();

}  // namespace vantorel
