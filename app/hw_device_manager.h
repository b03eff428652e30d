// The hardware device manager.
//
// `DeviceMgr` is the one object that talks to the USB layer for all
// hardware plugins.  It scans for connected signing devices (hidapi, plus
// the enumeration functions plugins register for devices that a USB HID
// scan does not find), creates and caches one client per device, remembers
// which device belongs to which wallet key (pairing by extended public
// key), picks a device for a keystore (automatically when the choice is
// unambiguous, else by asking the user), drops the clients of devices that
// vanished, and closes idle sessions after the session time-out.
//
// All device communication is serialised on one process-wide worker thread,
// "hwd_comms_thread": run_in_hwd_thread(f) runs f there and waits for its
// result.  Waiting for that thread on the event-loop thread is refused (it
// would stall the loop behind a device waiting for its user).
//
// Lock order: the manager's lock is never held while a handler or a client
// is called.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/threads.h"

namespace vantorel {

class SimpleConfig;
class HW_PluginBase;
class HardwareClientBase;
class HardwareHandlerBase;
class Hardware_KeyStore;

// (vendor id, product id) of a USB device.
using ProductKey = std::pair<std::uint16_t, std::uint16_t>;

// One connected device as a plugin sees it.
struct Device {
  std::string path;  // the USB path (its bytes as they come)
  int interface_number = -1;
  std::string id_;  // built by the plugin (serial number or path, interface, usage page)
  ProductKey product_key{0, 0};
  int usage_page = 0;
  std::string transport_ui_string;  // shown to users ("hid", ...)

  friend bool operator==(const Device&, const Device&) = default;
};

// A device with what its client told about it.
struct DeviceInfo {
  Device device;
  std::optional<std::string> label;
  std::optional<bool> initialized;
  // A failure to talk to the device (only listed when asked for).
  std::exception_ptr exception;
  std::optional<std::string> plugin_name;
  std::optional<std::string> soft_device_id;
  std::optional<std::string> model_name;
};

// One entry of a USB HID enumeration (text fields in UTF-8).
struct HidEnumerationEntry {
  std::string path;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::string serial_number;
  std::uint16_t release_number = 0;
  std::string manufacturer_string;
  std::string product_string;
  std::uint16_t usage_page = 0;
  std::uint16_t usage = 0;
  std::optional<int> interface_number;  // absent on some platforms
};

// The labels that do not identify a device: no label, "" and " ".
bool is_placeholder_hw_client_label(const std::optional<std::string>& label);

// ---------------------------------------------------------------------------
// The hardware-communication worker thread.

namespace detail {
void run_in_hwd_thread_impl(const std::function<void()>& f);
}  // namespace detail

// Whether the caller is the worker thread.
bool is_hwd_thread();
// std::logic_error "must only be called from HWD communication thread"
// anywhere else.
void assert_runs_in_hwd_thread();

// Runs f on the worker thread (directly when already there), waits for it
// and returns its result; its exception propagates.  Waiting on the event
// loop's thread is refused with std::logic_error.  The worker starts on
// first use.
template <typename F>
auto run_in_hwd_thread(F&& f) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    detail::run_in_hwd_thread_impl([&] { f(); });
  } else {
    std::optional<std::decay_t<R>> result;
    detail::run_in_hwd_thread_impl([&] { result.emplace(f()); });
    return std::move(*result);
  }
}

// ---------------------------------------------------------------------------

class DeviceMgr : public ThreadJob, public std::enable_shared_from_this<DeviceMgr> {
 public:
  // An extra enumeration function: the devices it finds.
  using EnumerateFunc = std::function<std::vector<Device>()>;
  // Seconds since the epoch.
  using Clock = std::function<double()>;

  explicit DeviceMgr(SimpleConfig& config);
  ~DeviceMgr() override;
  DeviceMgr(const DeviceMgr&) = delete;
  DeviceMgr& operator=(const DeviceMgr&) = delete;

  SimpleConfig& config() const noexcept { return config_; }

  // [this]: run() goes on the plugin loader's thread (every 0.1 s).
  std::vector<std::shared_ptr<ThreadJob>> thread_jobs();
  // Every client's timeout(now - session_timeout).
  void run() override;
  // The clock of the time-out job (tests give a fake one).
  void set_clock(Clock clock);

  // Called by plugins while they are built, to claim USB ids.
  void register_devices(const std::vector<ProductKey>& device_pairs, HW_PluginBase& plugin);
  void register_vendor_ids(const std::vector<std::uint16_t>& vendor_ids, HW_PluginBase& plugin);
  // `name` is how failures of the function are logged; `owner`, the plugin
  // it belongs to (dropped with it), when it has one.
  void register_enumerate_func(EnumerateFunc func, std::string name = "enumerate", HW_PluginBase* owner = nullptr);
  // A plugin that goes away: its claims, enumeration functions and clients
  // (closed) are dropped.  HW_PluginBase calls it when destroyed.
  void forget_plugin(HW_PluginBase& plugin);

  // (worker thread) The cached client of the device's id, else the
  // plugin's new client, cached when made ("Registering <client>").
  std::shared_ptr<HardwareClientBase> create_client(const Device& device,
                                                    std::shared_ptr<HardwareHandlerBase> handler,
                                                    HW_PluginBase& plugin);

  // Pairings xpub -> device id.
  std::optional<std::string> xpub_id(const std::string& xpub) const;
  std::optional<std::string> xpub_by_id(const std::string& id) const;
  void pair_xpub(const std::string& xpub, const std::string& id);
  // Drops the pairing and closes that device's client.
  void unpair_xpub(const std::string& xpub);
  // Unpairs the xpub paired with the id, or just closes the client.
  void unpair_id(const std::string& id);

  // Scans first (unless told not to), then the cached client of the id.
  std::shared_ptr<HardwareClientBase> client_by_id(const std::string& id, bool scan_now = true);

  // (worker thread) The client for a hardware keystore: the one paired
  // with its xpub, else (with force_pair) a device chosen by select_device
  // and paired by force_pair_xpub.  Null when there is none.  Fails
  // without a handler ("Handler not found for <plugin>\nA library is
  // probably missing.").
  std::shared_ptr<HardwareClientBase> client_for_keystore(HW_PluginBase& plugin,
                                                          std::shared_ptr<HardwareHandlerBase> handler,
                                                          Hardware_KeyStore& keystore, bool force_pair,
                                                          std::optional<std::vector<Device>> devices = std::nullopt,
                                                          bool allow_user_interaction = true);
  // (worker thread) Pairs the xpub with the chosen device when the device
  // answers that xpub at `derivation`; DeviceUnpairableError otherwise.
  std::shared_ptr<HardwareClientBase> force_pair_xpub(HW_PluginBase& plugin,
                                                      std::shared_ptr<HardwareHandlerBase> handler,
                                                      const DeviceInfo& info, const std::string& xpub,
                                                      const std::string& derivation);

  // (worker thread) The connected devices that the plugin recognises and
  // that are not paired, with what their clients tell.  A device whose
  // client fails is logged and, with include_failing_clients, listed with
  // its exception.  HardwarePluginLibraryUnavailable when the plugin's
  // libraries are missing.
  std::vector<DeviceInfo> unpaired_device_infos(std::shared_ptr<HardwareHandlerBase> handler, HW_PluginBase& plugin,
                                                std::optional<std::vector<Device>> devices = std::nullopt,
                                                bool include_failing_clients = false);
  // (worker thread) The device to use for the keystore: its soft device
  // id, then a unique non-placeholder label, then the only device; else
  // the user chooses.  CannotAutoSelectDevice when the user would have to
  // be asked and allow_user_interaction is off; UserCancelled when the
  // user declines.
  DeviceInfo select_device(HW_PluginBase& plugin, std::shared_ptr<HardwareHandlerBase> handler,
                           Hardware_KeyStore& keystore, std::optional<std::vector<Device>> devices = std::nullopt,
                           bool allow_user_interaction = true);

  // (worker thread) The connected devices; drops (unpairs, and tells their
  // handlers) the clients of devices that are gone.
  std::vector<Device> scan_devices();

  // The cached clients (for tests and diagnostics).
  std::size_t client_count() const;

 protected:
  // Every USB HID device (hidapi; empty without devices or library).
  virtual std::vector<HidEnumerationEntry> enumerate_hid_devices();

 private:
  struct ClientEntry {
    std::string path;
    std::string id;
  };
  std::shared_ptr<HardwareClientBase> client_lookup(const std::string& id) const;
  void close_client_of(const std::string& id);

  SimpleConfig& config_;
  mutable std::recursive_mutex lock_;
  std::map<std::string, std::string> xpub_ids_;  // xpub -> device id
  std::map<std::shared_ptr<HardwareClientBase>, ClientEntry> clients_;
  std::map<ProductKey, HW_PluginBase*> recognised_hardware_;
  std::map<std::uint16_t, HW_PluginBase*> recognised_vendor_;
  struct EnumerateEntry {
    std::string name;
    EnumerateFunc func;
    HW_PluginBase* owner = nullptr;
  };
  std::vector<EnumerateEntry> enumerate_funcs_;
  Clock clock_;
};

}  // namespace vantorel
