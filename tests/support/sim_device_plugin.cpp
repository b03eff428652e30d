/*
 * Answers the hardware plugin base from the process's table of simulated devices and plays the
 * person at the device from scripted queues. The serial numbers that enumerate() reports come back
 * as device ids in create_client() and get_xpub(), which look them up in the table again. The
 * handler and the library version are shared by the whole process, each behind its own mutex, so a
 * test can touch them while another thread is prompting. A test pushes its answers first, runs the
 * wizard or wallet code, then reads seen().
 */
#include "tests/support/sim_device_plugin.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/base_wizard.h"
#include "tests/support/sim_device.h"

namespace vantorel {

// ---------------------------------------------------------------------------
// The simulated user

namespace {

// Takes the oldest answer, or none when the queue is empty. For a queue of optionals the result is
// nested: the outer level says whether an answer was scripted, the inner one whether that answer
// was a cancel. The callers flatten both cases to none. There is no locking here, so the caller
// must hold the handler's mutex.
template <typename T>
std::optional<T> pop(std::deque<T>& queue) {
  if (queue.empty()) return std::nullopt;
  T value = std::move(queue.front());
  queue.pop_front();
  return value;
}

struct LibraryVersion {
  std::mutex mutex;
  std::optional<std::string> version = "1.0.0";
};

// Built on first use, so the version and its mutex exist whenever the setter or the plugin first
// asks. SimDeviceHandler::reset() does not touch it, so a test that changes the version has to put
// it back itself.
LibraryVersion& library_version() {
  static LibraryVersion v;
  return v;
}

}  // namespace

std::optional<int> SimDeviceHandler::query_choice(const std::string& msg, const std::vector<std::string>& labels) {
  std::lock_guard lock(mutex_);
  seen_.questions.push_back(msg);
  // Labels are recorded for choices but not for yes/no questions, so the two lists can drift
  // apart: after one yes/no question and then one choice, choice_labels[0] belongs to
  // questions[1].
  seen_.choice_labels.push_back(labels);
  auto answer = pop(choices_);
  return answer ? *answer : std::nullopt;
}

bool SimDeviceHandler::yes_no_question(const std::string& msg) {
  std::lock_guard lock(mutex_);
  seen_.questions.push_back(msg);
  return pop(yes_no_).value_or(false);
}

void SimDeviceHandler::show_message(const std::string& msg, std::function<void()> /*on_cancel*/) {
  std::lock_guard lock(mutex_);
  seen_.messages.push_back(msg);
}

void SimDeviceHandler::show_error(const std::string& msg, bool /*blocking*/) {
  std::lock_guard lock(mutex_);
  seen_.errors.push_back(msg);
}

// The prompt is recorded, but no queue exists for words, so the answer is none every time.
std::optional<std::string> SimDeviceHandler::get_word(const std::string& msg) {
  std::lock_guard lock(mutex_);
  seen_.prompts.push_back(msg);
  return std::nullopt;
}

std::optional<std::string> SimDeviceHandler::get_passphrase(const std::string& msg, bool /*confirm*/) {
  std::lock_guard lock(mutex_);
  seen_.prompts.push_back(msg);
  auto answer = pop(passphrases_);
  return answer ? *answer : std::nullopt;
}

std::optional<std::string> SimDeviceHandler::get_pin(const std::string& msg, bool /*show_strength*/) {
  std::lock_guard lock(mutex_);
  seen_.prompts.push_back(msg);
  auto answer = pop(pins_);
  return answer ? *answer : std::nullopt;
}

void SimDeviceHandler::update_status(bool paired) {
  std::lock_guard lock(mutex_);
  seen_.statuses.push_back(paired);
}

void SimDeviceHandler::push_pin(std::optional<std::string> pin) {
  std::lock_guard lock(mutex_);
  pins_.push_back(std::move(pin));
}

void SimDeviceHandler::push_passphrase(std::optional<std::string> passphrase) {
  std::lock_guard lock(mutex_);
  passphrases_.push_back(std::move(passphrase));
}

void SimDeviceHandler::push_yes_no(bool answer) {
  std::lock_guard lock(mutex_);
  yes_no_.push_back(answer);
}

void SimDeviceHandler::push_choice(std::optional<int> index) {
  std::lock_guard lock(mutex_);
  choices_.push_back(index);
}

// Returns a copy made under the lock, so the caller can inspect it while further prompts are being
// recorded.
SimDeviceHandler::Seen SimDeviceHandler::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

void SimDeviceHandler::reset() {
  std::lock_guard lock(mutex_);
  pins_.clear();
  passphrases_.clear();
  yes_no_.clear();
  choices_.clear();
  seen_ = Seen{};
}

// Every caller shares this one object, so answers left unused by one test are still queued for the
// next until reset() is called.
std::shared_ptr<SimDeviceHandler> sim_device_handler() {
  static const auto handler = std::make_shared<SimDeviceHandler>();
  return handler;
}

void set_sim_device_library_version(std::optional<std::string> version) {
  std::lock_guard lock(library_version().mutex);
  library_version().version = std::move(version);
}

// ---------------------------------------------------------------------------
// The plugin

SimDeviceHardwarePlugin::SimDeviceHardwarePlugin(Plugins& parent, SimpleConfig& config, const std::string& name)
    : HW_PluginBase(parent, config, name, SimDevice_KeyStore::class_state(), "Simulated device") {
  // The same key that enumerate() puts into each Device, so the two must change together.
  device_ids_ = {SIM_DEVICE_PRODUCT_KEY};
  // The simulated devices are not on the USB bus.
  device_manager().register_enumerate_func(&SimDeviceHardwarePlugin::enumerate, "sim_device_enumerate", this);
  // Keystores of the kind talk to the simulated user.
  add_hook<hooks::init_keystore>([](Hardware_KeyStore& keystore) {
    // Comparing the addresses of the class states picks out this keystore kind and leaves other
    // hardware keystores alone. A handler that is already set is kept.
    if (&keystore.keystore_class() == &SimDevice_KeyStore::class_state() && !keystore.handler())
      keystore.set_handler(sim_device_handler());
  });
}

SimDeviceHardwarePlugin::~SimDeviceHardwarePlugin() {
  // The device side without a loader serves the kind again.
  SimDevice_KeyStore::class_state().replace_plugin(this, &sim_device_plugin());
}

std::vector<Device> SimDeviceHardwarePlugin::enumerate() {
  std::vector<Device> out;
  for (const auto& device : sim_devices()) {
    // An unplugged device stays in the table but is left out here, as if it had gone from the bus.
    if (!device->connected.load()) continue;
    Device d;
    d.path = "sim:" + device->serial();
    d.interface_number = 0;
    // The serial is the key for find_sim_device() later on. A device with serial "SIM1" gets the
    // id "SIM1" and the path "sim:SIM1".
    d.id_ = device->serial();
    d.product_key = SIM_DEVICE_PRODUCT_KEY;
    d.usage_page = 0;
    d.transport_ui_string = "simulated";
    out.push_back(std::move(d));
  }
  return out;
}

std::optional<std::string> SimDeviceHardwarePlugin::get_library_version() {
  std::lock_guard lock(library_version().mutex);
  return library_version().version;
}

std::shared_ptr<HardwareClientBase> SimDeviceHardwarePlugin::create_client(
    const Device& device, std::shared_ptr<HardwareHandlerBase> handler) {
  std::shared_ptr<SimDevice> sim = find_sim_device(device.id_);
  // The device may have been unplugged or the table cleared since the enumeration, so both are
  // checked again; null tells the caller that there is no client.
  if (!sim || !sim->connected.load()) return nullptr;
  auto client = std::make_shared<SimDeviceClient>(sim, this);
  client->set_handler(std::move(handler));
  return client;
}

std::shared_ptr<HardwareClientBase> SimDeviceHardwarePlugin::setup_device(const DeviceInfo& device_info,
                                                                          BaseWizard& wizard, int /*purpose*/) {
  std::shared_ptr<HardwareClientBase> client = scan_and_create_client_for_device(device_info.device.id_, wizard);
  auto sim = std::dynamic_pointer_cast<SimDeviceClient>(client);
  if (!sim) throw UserFacingException("Simulated device: unexpected client");
  // Checked before the task below, so a wiped device with outdated firmware is refused without
  // being initialised.
  if (sim->device().outdated_firmware.load() && !is_outdated_fw_ignored())
    throw OutdatedHwFirmwareException("Outdated Simulated device firmware for device labelled " + sim->label() +
                                      ". Please upgrade.");
  wizard.run_task_without_blocking_gui([&] {
    // Initialising comes first, so that the session is opened on a device that is already set up.
    // The key returned by get_xpub() is dropped; the call is made for its prompts.
    if (!sim->is_initialized()) sim->initialize_device();
    // Opens the session: the PIN and passphrase prompts come now.
    sim->get_xpub("m", "standard");
  });
  return client;
}

std::string SimDeviceHardwarePlugin::get_xpub(const std::string& device_id, const std::string& derivation,
                                              const std::string& xtype, BaseWizard& wizard) {
  std::shared_ptr<SimDevice> sim = find_sim_device(device_id);
  // Decided from the table before any client is made, so an unsupported type fails without a
  // prompt. An id that is not in the table skips this check and is left to the scan below.
  if (sim && sim->unsupported_xtypes.count(xtype))
    throw ScriptTypeNotSupported(
        fmt::format(fmt::runtime(_("This type of script is not supported with {}.")), device()));
  std::shared_ptr<HardwareClientBase> client = scan_and_create_client_for_device(device_id, wizard);
  std::string xpub;
  // The task writes to the local xpub by reference, so it has to be finished before the result is
  // returned.
  wizard.run_task_without_blocking_gui([&] { xpub = client->get_xpub(derivation, xtype); });
  return xpub;
}

std::shared_ptr<HardwareHandlerBase> SimDeviceHardwarePlugin::create_handler(BaseWizard* /*window*/) {
  return sim_device_handler();
}

// ---------------------------------------------------------------------------
// The package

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
  // One factory serves every front end, because the prompts go to the simulated user and not to a
  // real interface. Adding a name to available_for is enough to give it a module.
  for (const auto& gui : d.available_for) d.modules.emplace(gui, factory);
  // The plugin argument is unused: the keystore is built from the stored map alone.
  d.keystore_factory = [](BasePlugin&, const json& stored) { return make_sim_device_keystore(stored); };
  return d;
}

void register_sim_device_plugin_package() {
  const auto names = plugin_package_names();
  if (std::find(names.begin(), names.end(), SIM_DEVICE_PLUGIN_NAME) != names.end()) return;
  // Passes the function itself, not a finished description, so the description is built when the
  // function is called.
  register_plugin_package(SIM_DEVICE_PLUGIN_NAME, &sim_device_plugin_description);
}

void unregister_sim_device_plugin_package() { unregister_plugin_package(SIM_DEVICE_PLUGIN_NAME); }

}  // namespace vantorel
