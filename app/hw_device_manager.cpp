/*
 * Finds attached hardware devices, opens clients on them and remembers which wallet xpub belongs
 * to which device id. A request for a keystore's client goes through one worker thread: a scan
 * lists the devices and drops clients whose connection is gone, then the paired device is used, or
 * an unpaired one is selected and has to prove itself by returning the wallet's xpub. Nested
 * requests run inline on that worker, so device work is serialised without deadlock. The
 * registrations, open clients and pairings are shared between threads under lock_, which is
 * released before a client is closed or asked about its device.
 */
#include "app/hw_device_manager.h"

#include <hidapi.h>

#include <chrono>
#include <condition_variable>
#include <cwchar>
#include <deque>
#include <future>
#include <stdexcept>

#include <fmt/format.h>

#include "app/hw_plugin_base.h"
#include "core/asyncio.h"
#include "core/bip32.h"
#include "core/i18n.h"
#include "core/simple_config.h"
#include "wallet/keystore.h"
#include "wallet/plugin_hooks.h"

namespace vantorel {

// A missing, empty or single-space label tells devices apart no better than no label, so
// select_device neither matches on it nor lets it rule out a lone device. A text of two spaces
// already counts as real.
bool is_placeholder_hw_client_label(const std::optional<std::string>& label) {
  return !label || label->empty() || *label == " ";
}

// ---------------------------------------------------------------------------
// The worker thread

namespace {

// Every thread has its own copy, and only the worker's loop sets it to true. This is how a nested
// call notices that it is already on the worker and must not wait for itself.
thread_local bool on_hwd_thread = false;

// One thread for the process, started on first use and stopped when the
// process ends.
class HwdWorker {
 public:
  // Shutdown drains the queue rather than discarding it, because loop() returns only once the
  // queue is empty; callers waiting for a queued task still get their answer.
  ~HwdWorker() {
    {
      std::lock_guard lock(mutex_);
      // Set under the mutex so that the worker cannot check its wait condition, miss the change
      // and then sleep through the notification.
      stopping_ = true;
    }
    cv_.notify_all();
    // No thread was started if nothing was ever submitted, and a thread cannot join itself.
    if (thread_.joinable() && !on_hwd_thread) thread_.join();
  }

  // Queues a task and returns without waiting for it. After shutdown has begun it throws and the
  // task is not queued.
  void submit(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) throw VantorelError("the hardware communication thread has stopped");
      // Starting the thread under the lock keeps two first callers from starting two threads. The
      // new thread has to take the same mutex before it looks at the queue, so it waits until the
      // task below is in place.
      if (!thread_.joinable()) thread_ = Thread("hwd_comms_thread", [this] { loop(); });
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
  }

 private:
  void loop() {
    on_hwd_thread = true;
    for (;;) {
      // Declared inside the loop so that a finished task and what it captured are destroyed before
      // the next wait.
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        // An empty queue after the wait means that stopping_ is set. While tasks remain they are
        // run, even during shutdown.
        if (queue_.empty()) return;
        // The task is taken out under the lock but run after its release, so a slow device does
        // not block threads that want to submit more work.
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();  // never throws: the submitter's wrapper catches
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  Thread thread_;
};

// The local static is built on the first call, and the language makes that safe when several
// threads call at once.
HwdWorker& hwd_worker() {
  static HwdWorker worker;
  return worker;
}

// Converts the wide strings of hidapi, taking each wchar_t as one code point; a null pointer gives
// an empty text. For example U+00E9 becomes the two bytes C3 A9, and U+20AC the three bytes E2 82
// AC.
std::string wide_to_utf8(const wchar_t* text) {
  std::string out;
  if (text == nullptr) return out;
  for (; *text != L'\0'; ++text) {
    auto c = static_cast<std::uint32_t>(*text);
    // Surrogates and values above the Unicode range have no valid UTF-8 form. They become U+FFFD,
    // which then takes the three-byte branch below as EF BF BD.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

double system_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

bool is_hwd_thread() { return on_hwd_thread; }

void assert_runs_in_hwd_thread() {
  if (!on_hwd_thread) throw std::logic_error("must only be called from HWD communication thread");
}

namespace detail {

// Runs f on the worker and blocks until it has finished. A caller already on the worker runs f
// directly, since a queued task could not start before the current one ends.
void run_in_hwd_thread_impl(const std::function<void()>& f) {
  if (on_hwd_thread) {
    f();
    return;
  }
  // The loop must never wait for a device (which may be waiting for its
  // user, whose prompt may need the loop).
  if (is_loop_thread())
    throw std::logic_error("run_in_hwd_thread: blocking call on the event loop thread");
  std::promise<void> done;
  std::future<void> result = done.get_future();
  // f and done are captured by reference, which works because this frame stays in result.get()
  // until the promise has been fulfilled. If submit() throws, nothing was queued and the error
  // goes straight to the caller.
  hwd_worker().submit([&f, &done] {
    // The failure is handed over after its handler has ended, so that this
    // thread lets go of the exception through its exception_ptr alone.
    std::exception_ptr error;
    try {
      f();
    } catch (...) {
      error = std::current_exception();
    }
    if (error)
      done.set_exception(std::move(error));
    else
      done.set_value();
  });
  // Waits without a time limit and rethrows here whatever f threw on the worker, so callers handle
  // device errors as if the call were local.
  result.get();
}

}  // namespace detail

// ---------------------------------------------------------------------------
// DeviceMgr

DeviceMgr::DeviceMgr(SimpleConfig& config)
    : ThreadJob("plugin.DeviceMgr"), config_(config), clock_(&system_seconds) {}

DeviceMgr::~DeviceMgr() = default;

// The manager is its own only job. shared_from_this() requires that a shared_ptr already owns it,
// otherwise std::bad_weak_ptr is thrown.
std::vector<std::shared_ptr<ThreadJob>> DeviceMgr::thread_jobs() { return {shared_from_this()}; }

// An empty clock restores the system clock, so run() can call clock_ without a check.
void DeviceMgr::set_clock(Clock clock) {
  std::lock_guard lock(lock_);
  clock_ = clock ? std::move(clock) : Clock(&system_seconds);
}

// Hands each open client the time before which activity counts as too old: with the clock at 1000
// and a session timeout of 300 the cutoff is 700.
void DeviceMgr::run() {
  std::vector<std::shared_ptr<HardwareClientBase>> clients;
  double cutoff = 0;
  {
    std::lock_guard lock(lock_);
    cutoff = clock_() - static_cast<double>(config_.get_session_timeout());
    // The copied shared_ptrs keep the clients alive for the calls below, even when another thread
    // removes one from clients_ meanwhile.
    for (const auto& [client, entry] : clients_) clients.push_back(client);
  }
  for (const auto& client : clients) client->timeout(cutoff);
}

// A later registration of the same pair replaces the earlier one. The maps hold plain pointers, so
// forget_plugin() has to run before the plugin is destroyed.
void DeviceMgr::register_devices(const std::vector<ProductKey>& device_pairs, HW_PluginBase& plugin) {
  std::lock_guard lock(lock_);
  for (const auto& pair : device_pairs) recognised_hardware_[pair] = &plugin;
}

// Claims whole vendors. scan_devices() consults this map only when no exact vendor and product
// pair matches.
void DeviceMgr::register_vendor_ids(const std::vector<std::uint16_t>& vendor_ids, HW_PluginBase& plugin) {
  std::lock_guard lock(lock_);
  for (std::uint16_t id : vendor_ids) recognised_vendor_[id] = &plugin;
}

// An empty function is ignored. forget_plugin() removes entries by their owner, so one registered
// with a null owner stays.
void DeviceMgr::register_enumerate_func(EnumerateFunc func, std::string name, HW_PluginBase* owner) {
  if (!func) return;
  std::lock_guard lock(lock_);
  enumerate_funcs_.push_back({std::move(name), std::move(func), owner});
}

// Removes every trace of a plugin: its registrations, its clients and the pairings of their
// devices. The clients are closed last, after the maps no longer lead to them.
void DeviceMgr::forget_plugin(HW_PluginBase& plugin) {
  // Clients report their plugin through this base type, so the pointer is converted once and like
  // is compared with like.
  const HardwareKeystorePlugin* keystore_plugin = &plugin;
  std::vector<std::shared_ptr<HardwareClientBase>> dropped;
  {
    std::lock_guard lock(lock_);
    std::erase_if(recognised_hardware_, [&](const auto& entry) { return entry.second == &plugin; });
    std::erase_if(recognised_vendor_, [&](const auto& entry) { return entry.second == &plugin; });
    std::erase_if(enumerate_funcs_, [&](const EnumerateEntry& entry) { return entry.owner == &plugin; });
    for (auto it = clients_.begin(); it != clients_.end();) {
      if (it->first->plugin() == keystore_plugin) {
        const std::string id = it->second.id;
        std::erase_if(xpub_ids_, [&](const auto& pairing) { return pairing.second == id; });
        // This reference keeps the client alive past its removal from the map, so that it can be
        // closed outside the lock.
        dropped.push_back(it->first);
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& client : dropped) {
    // Each close has its own handler, so one failing client does not leave the others open.
    try {
      client->close();
    } catch (...) {
      logger().exception("closing a client of " + plugin.name() + " failed");
    }
  }
}

// Opens at most one client per device id. A cached client is returned with the handler it already
// has, so a caller that needs its own handler must set it. Lookup and insertion both happen on the
// worker, so two requests for one device cannot open it twice.
std::shared_ptr<HardwareClientBase> DeviceMgr::create_client(const Device& device,
                                                             std::shared_ptr<HardwareHandlerBase> handler,
                                                             HW_PluginBase& plugin) {
  return run_in_hwd_thread([&]() -> std::shared_ptr<HardwareClientBase> {
    if (auto cached = client_lookup(device.id_)) return cached;
    std::shared_ptr<HardwareClientBase> client = plugin.create_client(device, handler);
    // A plugin may return null; that result is passed on and nothing is recorded.
    if (client) {
      logger().info(fmt::format("Registering {} client for device {}", plugin.name(), device.id_));
      std::lock_guard lock(lock_);
      clients_[client] = ClientEntry{device.path, device.id_};
    }
    return client;
  });
}

std::optional<std::string> DeviceMgr::xpub_id(const std::string& xpub) const {
  std::lock_guard lock(lock_);
  auto it = xpub_ids_.find(xpub);
  if (it == xpub_ids_.end()) return std::nullopt;
  return it->second;
}

// Searches the pairings backwards, from device id to xpub. unpaired_device_infos() uses it as the
// test for whether a device is taken.
std::optional<std::string> DeviceMgr::xpub_by_id(const std::string& id) const {
  std::lock_guard lock(lock_);
  for (const auto& [xpub, device_id] : xpub_ids_) {
    if (device_id == id) return xpub;
  }
  return std::nullopt;
}

// Overwrites an earlier device id of the same xpub. It checks nothing itself; force_pair_xpub()
// has compared the device's answer before calling it.
void DeviceMgr::pair_xpub(const std::string& xpub, const std::string& id) {
  std::lock_guard lock(lock_);
  xpub_ids_[xpub] = id;
}

// Ends a pairing and closes the client of the device. An unknown xpub changes nothing. The id is
// copied out because close_client_of() runs after the lock is released.
void DeviceMgr::unpair_xpub(const std::string& xpub) {
  std::string id;
  {
    std::lock_guard lock(lock_);
    auto it = xpub_ids_.find(xpub);
    if (it == xpub_ids_.end()) return;
    id = it->second;
    xpub_ids_.erase(it);
  }
  close_client_of(id);
}

// A device can have a client without a pairing, for example after unpaired_device_infos() opened
// it to read its label. In that case the client is closed directly.
void DeviceMgr::unpair_id(const std::string& id) {
  if (auto xpub = xpub_by_id(id)) {
    unpair_xpub(*xpub);
  } else {
    close_client_of(id);
  }
}

// The client leaves the map before it is closed, so no other thread can look it up while it is
// closing. An id without a client is ignored.
void DeviceMgr::close_client_of(const std::string& id) {
  std::shared_ptr<HardwareClientBase> client;
  {
    std::lock_guard lock(lock_);
    for (auto it = clients_.begin(); it != clients_.end(); ++it) {
      if (it->second.id == id) {
        client = it->first;
        clients_.erase(it);
        break;
      }
    }
  }
  if (client) client->close();
}

// The map is keyed by client, so an id is found by a linear search. The returned shared_ptr stays
// valid even if the client is dropped from the map later.
std::shared_ptr<HardwareClientBase> DeviceMgr::client_lookup(const std::string& id) const {
  std::lock_guard lock(lock_);
  for (const auto& [client, entry] : clients_) {
    if (entry.id == id) return client;
  }
  return nullptr;
}

std::size_t DeviceMgr::client_count() const {
  std::lock_guard lock(lock_);
  return clients_.size();
}

// Scanning first drops clients whose device is gone, so the lookup does not return one of them.
// With scan_now the call may block on devices and throws on the event loop thread.
std::shared_ptr<HardwareClientBase> DeviceMgr::client_by_id(const std::string& id, bool scan_now) {
  if (scan_now) scan_devices();
  return client_lookup(id);
}

// Tries the device already paired with the keystore's xpub, then, with force_pair, selects and
// pairs another. Null means that no client was found; a missing handler, a cancelled selection and
// a failed pairing are raised as exceptions.
std::shared_ptr<HardwareClientBase> DeviceMgr::client_for_keystore(HW_PluginBase& plugin,
                                                                   std::shared_ptr<HardwareHandlerBase> handler,
                                                                   Hardware_KeyStore& keystore, bool force_pair,
                                                                   std::optional<std::vector<Device>> devices,
                                                                   bool allow_user_interaction) {
  return run_in_hwd_thread([&]() -> std::shared_ptr<HardwareClientBase> {
    logger().info("getting client for keystore");
    if (!handler)
      throw VantorelError(_("Handler not found for") + " " + plugin.name() + "\n" +
                          _("A library is probably missing."));
    // The status starts as disconnected and turns to connected only once a client is found, so
    // leaving early by an exception does not show a stale connection.
    handler->update_status(false);
    // One scan serves both the search for the paired device and the selection below.
    if (!devices) devices = scan_devices();
    const std::optional<std::string> xpub = keystore.xpub();
    std::shared_ptr<HardwareClientBase> client;
    // The device paired with the xpub: its cached client (which may still
    // carry another wallet's handler from an earlier scan), else a new one.
    if (xpub) {
      if (const auto id = xpub_id(*xpub)) {
        client = client_lookup(*id);
        if (client) {
          client->set_handler(handler);
        } else {
          for (const Device& device : *devices) {
            if (device.id_ == *id) {
              client = create_client(device, handler, plugin);
              break;
            }
          }
        }
      }
    }
    // Without an xpub there is nothing to compare a device's answer with, so no pairing is
    // attempted.
    if (!client && force_pair && xpub) {
      try {
        const DeviceInfo info = select_device(plugin, handler, keystore, devices, allow_user_interaction);
        client = force_pair_xpub(plugin, handler, info, *xpub, keystore.get_derivation_prefix().value_or(""));
      } catch (const CannotAutoSelectDevice&) {
        // Not an error here: there is just no client.
      }
    }
    if (client) {
      handler->update_status(true);
      keystore.opportunistically_fill_in_missing_info_from_device(*client);
    }
    logger().info("end client for keystore");
    return client;
  });
}

// Pairs only after the device has derived the wallet's own xpub. It works on a client that is
// already open, as select_device() leaves it, and does not open one itself.
std::shared_ptr<HardwareClientBase> DeviceMgr::force_pair_xpub(HW_PluginBase& plugin,
                                                               std::shared_ptr<HardwareHandlerBase> handler,
                                                               const DeviceInfo& info, const std::string& xpub,
                                                               const std::string& derivation) {
  return run_in_hwd_thread([&]() -> std::shared_ptr<HardwareClientBase> {
    // The script type is read from the xpub so that the device can be asked for its key in the
    // same form. If the xpub does not parse, the type stays empty and the call ends in
    // DeviceUnpairableError.
    std::optional<std::string> xtype;
    try {
      xtype = BIP32Node::from_xkey(xpub).xtype();
    } catch (const std::exception&) {
    }
    std::shared_ptr<HardwareClientBase> client = client_lookup(info.device.id_);
    if (client && xtype && !derivation.empty() && client->is_pairable()) {
      client->set_handler(handler);
      std::optional<std::string> answer;
      try {
        answer = client->get_xpub(derivation, *xtype);
      } catch (const UserCancelled&) {
      } catch (const std::exception& e) {
        logger().warning(std::string("the device did not give its xpub: ") + e.what());
      }
      // A device with another seed or passphrase derives a different xpub and is refused here,
      // even when its model and label match.
      if (answer && *answer == xpub) {
        pair_xpub(xpub, info.device.id_);
        return client;
      }
    }
    throw DeviceUnpairableError(fmt::format(
        fmt::runtime(_("Vantorel cannot pair with your {}.\n\n"
                       "Before you request litecoins to be sent to addresses in this wallet, ensure you can pair "
                       "with your device, or that you have its seed (and passphrase, if any).  Otherwise all "
                       "litecoins you receive will be unspendable.")),
        plugin.device()));
  });
}

// Opens a client on each recognised device that has no pairing and collects what identifies it.
// Clients opened here stay cached, so a repeated call or a following force_pair_xpub() reuses
// them.
std::vector<DeviceInfo> DeviceMgr::unpaired_device_infos(std::shared_ptr<HardwareHandlerBase> handler,
                                                         HW_PluginBase& plugin,
                                                         std::optional<std::vector<Device>> devices,
                                                         bool include_failing_clients) {
  return run_in_hwd_thread([&]() -> std::vector<DeviceInfo> {
    if (!plugin.libraries_available())
      throw HardwarePluginLibraryUnavailable(plugin.get_library_not_available_message());
    if (!devices) devices = scan_devices();
    std::vector<DeviceInfo> infos;
    for (const Device& device : *devices) {
      if (xpub_by_id(device.id_)) continue;
      if (!plugin.can_recognize_device(device)) continue;
      // The handler is inside the loop so that one device that fails does not hide the rest. On
      // request it is listed with its exception in place of label and state.
      try {
        std::shared_ptr<HardwareClientBase> client = create_client(device, handler, plugin);
        if (!client) continue;
        DeviceInfo info;
        info.device = device;
        info.label = client->label();
        info.initialized = client->is_initialized();
        info.plugin_name = plugin.name();
        info.soft_device_id = client->get_soft_device_id();
        info.model_name = client->device_model_name();
        infos.push_back(std::move(info));
      } catch (...) {
        const std::exception_ptr error = std::current_exception();
        logger().error(
            fmt::format("failed to create client for {} at {}: {}", plugin.name(), device.path, exception_text(error)));
        if (include_failing_clients) {
          DeviceInfo info;
          info.device = device;
          info.exception = error;
          info.plugin_name = plugin.name();
          infos.push_back(std::move(info));
        }
      }
    }
    return infos;
  });
}

// Picks a device from the strongest evidence to the weakest: soft device id, then a unique label,
// then being the only candidate. If none decides, the user is asked, or CannotAutoSelectDevice is
// thrown when asking is not possible.
DeviceInfo DeviceMgr::select_device(HW_PluginBase& plugin, std::shared_ptr<HardwareHandlerBase> handler,
                                    Hardware_KeyStore& keystore, std::optional<std::vector<Device>> devices,
                                    bool allow_user_interaction) {
  return run_in_hwd_thread([&]() -> DeviceInfo {
    const bool can_ask = allow_user_interaction && handler != nullptr;
    const std::optional<std::string> keystore_label = keystore.label();
    const std::optional<std::string> keystore_soft_id = keystore.soft_device_id();
    std::vector<DeviceInfo> infos;
    // Repeats until at least one unpaired device is there, so the code below can rely on a list
    // that is not empty.
    for (;;) {
      infos = unpaired_device_infos(handler, plugin, devices);
      if (!infos.empty()) break;
      if (!can_ask) throw CannotAutoSelectDevice("");
      std::string msg = fmt::format(fmt::runtime(_("Please insert your {}")), plugin.device());
      if (keystore_label && !keystore_label->empty()) msg += " (" + *keystore_label + ")";
      msg += ". " + _("Verify the cable is connected and that no other application is using it.") + "\n\n" +
             _("Try to connect again?");
      if (!handler->yes_no_question(msg)) throw UserCancelled();
      // Forgetting the old list forces a new scan on the next pass; otherwise the same devices
      // would be examined again and a newly inserted one never seen.
      devices.reset();
    }
    // The device with the keystore's soft device id.
    if (keystore_soft_id) {
      for (const DeviceInfo& info : infos) {
        if (info.soft_device_id == keystore_soft_id) return info;
      }
    }
    // The only device carrying the keystore's (real) label.
    if (!is_placeholder_hw_client_label(keystore_label)) {
      const DeviceInfo* match = nullptr;
      int matches = 0;
      for (const DeviceInfo& info : infos) {
        if (info.label == keystore_label) {
          match = &info;
          ++matches;
        }
      }
      // Two devices with the same label give matches == 2, which decides nothing, and the choice
      // goes to the user. The pointer stays valid because infos is not changed after the loop.
      if (matches == 1) return *match;
    }
    // The only device, for a keystore that names none.
    if (infos.size() == 1 && is_placeholder_hw_client_label(keystore_label) && !keystore_soft_id) return infos[0];

    if (!can_ask) throw CannotAutoSelectDevice("");
    const std::string msg = fmt::format(fmt::runtime(_("Please select which {} device to use:")), plugin.device());
    std::vector<std::string> descriptions;
    for (const DeviceInfo& info : infos) {
      std::string text = (info.label && !info.label->empty())
                             ? *info.label
                             : fmt::format(fmt::runtime(_("An unnamed {}")), info.plugin_name.value_or(plugin.name()));
      text += " (";
      if (info.model_name) text += *info.model_name + ", ";
      text += info.initialized.value_or(false) ? _("initialized") : _("wiped");
      text += ", " + info.device.transport_ui_string + ")";
      descriptions.push_back(std::move(text));
    }
    const std::optional<int> choice = handler->query_choice(msg, descriptions);
    // No answer and an index outside the list both count as cancelling. With three devices only 0,
    // 1 and 2 are accepted.
    if (!choice || *choice < 0 || static_cast<std::size_t>(*choice) >= infos.size()) throw UserCancelled();
    return infos[static_cast<std::size_t>(*choice)];
  });
}

// Copies hidapi's list into entries of its own. Zero for vendor and product matches every device,
// and a null list, as when nothing is attached, gives an empty result.
std::vector<HidEnumerationEntry> DeviceMgr::enumerate_hid_devices() {
  std::vector<HidEnumerationEntry> entries;
  hid_device_info* list = hid_enumerate(0, 0);
  for (hid_device_info* d = list; d != nullptr; d = d->next) {
    HidEnumerationEntry entry;
    // A std::string must not be built from a null pointer.
    entry.path = d->path ? d->path : "";
    entry.vendor_id = d->vendor_id;
    entry.product_id = d->product_id;
    entry.serial_number = wide_to_utf8(d->serial_number);
    entry.release_number = d->release_number;
    entry.manufacturer_string = wide_to_utf8(d->manufacturer_string);
    entry.product_string = wide_to_utf8(d->product_string);
    entry.usage_page = d->usage_page;
    entry.usage = d->usage;
    // hidapi reports -1 when the interface number is not known; the field is then left unset.
    if (d->interface_number != -1) entry.interface_number = d->interface_number;
    entries.push_back(std::move(entry));
  }
  // The whole list is freed from its head, after the strings have been copied out of it.
  if (list != nullptr) hid_free_enumeration(list);
  return entries;
}

// Returns the devices present now and, as a side effect, brings clients_ and the pairings in line
// with them. A device whose client has become unusable is still returned, so that a new client can
// be opened on it.
std::vector<Device> DeviceMgr::scan_devices() {
  return run_in_hwd_thread([&]() -> std::vector<Device> {
    logger().info("scanning devices...");
    std::vector<Device> devices;
    // 1. USB HID devices claimed by a plugin.
    for (const HidEnumerationEntry& entry : enumerate_hid_devices()) {
      const ProductKey key{entry.vendor_id, entry.product_id};
      HW_PluginBase* plugin = nullptr;
      {
        std::lock_guard lock(lock_);
        // An exact vendor and product pair takes precedence over a claim on the whole vendor.
        if (auto it = recognised_hardware_.find(key); it != recognised_hardware_.end()) {
          plugin = it->second;
        } else if (auto v = recognised_vendor_.find(entry.vendor_id); v != recognised_vendor_.end()) {
          plugin = v->second;
        }
      }
      if (plugin == nullptr) continue;
      // The plugin may still decline the entry by returning no device.
      if (std::optional<Device> device = plugin->create_device_from_hid_enumeration(entry, key))
        devices.push_back(std::move(*device));
    }
    // 2. The extra enumeration functions.
    std::vector<EnumerateEntry> funcs;
    {
      std::lock_guard lock(lock_);
      // Working on a copy lets the functions run without the lock, so slow ones do not block other
      // threads.
      funcs = enumerate_funcs_;
    }
    for (const EnumerateEntry& f : funcs) {
      try {
        std::vector<Device> found = f.func();
        devices.insert(devices.end(), found.begin(), found.end());
      } catch (...) {
        logger().error(fmt::format("custom device enum failed. func {}, error {}", f.name,
                                   exception_text(std::current_exception())));
      }
    }
    // 3. Keep the clients whose device is still there and usable.  The
    // clients are asked outside the lock.
    std::vector<std::pair<std::shared_ptr<HardwareClientBase>, ClientEntry>> snapshot;
    {
      std::lock_guard lock(lock_);
      snapshot.assign(clients_.begin(), clients_.end());
    }
    std::vector<std::pair<std::shared_ptr<HardwareClientBase>, std::string>> disconnected;
    for (const auto& [client, entry] : snapshot) {
      bool present = false;
      for (const Device& device : devices) {
        // Path and id must both match. A device that comes back under another path therefore loses
        // its old client, which was opened on the earlier path.
        if (device.path == entry.path && device.id_ == entry.id) {
          present = true;
          break;
        }
      }
      // A client counts as unusable until it says otherwise, so an absent device or a check that
      // throws leads to its removal.
      bool usable = false;
      if (present) {
        try {
          usable = client->has_usable_connection_with_device();
        } catch (...) {
          logger().exception("checking a client's connection failed");
        }
      }
      if (!usable) disconnected.emplace_back(client, entry.id);
    }
    {
      std::lock_guard lock(lock_);
      for (const auto& [client, id] : disconnected) clients_.erase(client);
    }
    // 4. Unpair the vanished devices and tell their handlers.
    for (const auto& [client, id] : disconnected) {
      // The client has already left clients_, so this call only removes the pairing and finds
      // nothing to close.
      unpair_id(id);
      if (auto handler = client->handler()) handler->update_status(false);
    }
    return devices;
  });
}

}  // namespace vantorel
