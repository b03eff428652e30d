// The hardware steps of the wallet-creation wizard: scanning and choosing a
// device, setting it up through its plugin, reading the extended public key
// of the chosen script type and derivation, building the hardware keystore,
// and decrypting a wallet file with the device that encrypted it.
//
// The steps run on the front end's thread.  Device scans and exchanges that
// may wait for the user go through run_task_without_blocking_gui and the
// hardware worker thread, so that the front end keeps answering the
// device's prompts meanwhile.
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/base_wizard.h"
#include "app/hw_device_manager.h"
#include "app/hw_plugin_base.h"
#include "app/plugins.h"
#include "core/exceptions.h"
#include "core/i18n.h"
#include "core/simple_config.h"
#include "core/threads.h"
#include "wallet/keystore.h"
#include "wallet/plugin_hooks.h"
#include "wallet/storage.h"

namespace vantorel {

namespace {

// Every line of `text` with four blanks in front, each line ended.
std::string indented(const std::string& text) {
  std::string out;
  std::size_t start = 0;
  // The `<=` lets an empty text through once, giving one line of four blanks, so a heading in the
  // debug message is never left without a line under it.
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    out += "    " + line + "\n";
    if (end == std::string::npos) break;
    start = end + 1;
    // A final line break ends the last line and does not start another: "a\n" gives one line, and
    // so does "a".
    if (start == text.size()) break;
  }
  return out;
}

// The lines of `text` joined by " // ".
std::string one_line(const std::string& text) {
  // Each line break is replaced, a trailing one too: "a\nb\n" becomes "a // b // ". That keeps a
  // multi-line library error within one log entry.
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += " // ";
    } else {
      out += c;
    }
  }
  return out;
}

// Errors of talking to a device over its connection.
bool is_io_error(std::exception_ptr error) {
  // The type held by an exception_ptr can only be examined by throwing it again. The pointer must
  // not be null; on_device calls this only after it has stored a failure.
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error&) {
    return true;
  } catch (const FileSystemError&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Builds the text of one entry on the selection page. With no label, model or transport text and
// `initialized` unset, a plugin "x" gives, untranslated, "An unnamed x [x, wiped, unknown
// transport]": an unknown state is shown as wiped.
std::string device_choice_label(const std::string& plugin_name, const DeviceInfo& info) {
  const std::string label =
      info.label && !info.label->empty() ? *info.label : fmt::format(fmt::runtime(_("An unnamed {}")), plugin_name);
  const std::string model = info.model_name && !info.model_name->empty() ? *info.model_name : plugin_name;
  const std::string state = info.initialized.value_or(false) ? _("initialized") : _("wiped");
  const std::string& transport_text = info.device.transport_ui_string;
  const std::string transport = transport_text.empty() ? _("unknown transport") : transport_text.substr(0, 20);
  return label + " [" + model + ", " + state + ", " + transport + "]";
}

// Expects `debug_msg` to be indented and non-empty already; choose_hw_device_round fills in a "no
// exceptions" line when nothing went wrong.
std::string no_device_message(const std::string& debug_msg) {
  std::string msg = _("No hardware device detected.") + "\n" + _("To trigger a rescan, press 'Next'.") + "\n\n";
#ifdef _WIN32
  msg += _("If your device is not detected on Windows, go to \"Settings\", \"Devices\", \"Connected devices\", "
           "and do \"Remove device\". Then, plug your device again.") +
         "\n";
  msg += _("While this is less than ideal, it might help if you run Vantorel as Administrator.") + "\n";
#else
  msg += _("On Linux, you might have to add a new permission to your udev rules.") + "\n";
#endif
  msg += "\n\n" + _("Debug message") + "\n" + debug_msg;
  return msg;
}

}  // namespace

// ---------------------------------------------------------------------------
// Choosing a device

void BaseWizard::choose_hw_device(int purpose, std::shared_ptr<WalletStorage> storage) {
  // A round that fails late (the device refusing the file password after
  // its keystore was added) must leave nothing behind for the next one:
  // the next round starts from the state this step started with.
  const json saved_data = data;
  // Copies the list of pointers, not the keystores: restoring it drops keystores added by a failed
  // round but does not undo changes made inside one that was already there.
  const std::vector<std::shared_ptr<KeyStore>> saved_keystores = keystores;
  const std::string saved_wallet_type = wallet_type;
  const int saved_n = n;
  const std::optional<std::string> saved_seed_type = seed_type;
  BasePlugin* const saved_plugin = plugin;
  const std::size_t saved_depth = stack().size();
  // Only ChooseHwDeviceAgain starts another round. A normal return ends the step, and other
  // exceptions leave it without restoring the saved state.
  for (;;) {
    try {
      choose_hw_device_round(purpose, storage);
      return;
    } catch (const ChooseHwDeviceAgain&) {
      // A new scan; the steps the failed round ran leave the back stack.
      while (stack().size() > saved_depth && can_go_back()) go_back(/*rerun_previous=*/false);
      // Restored after the back stack is unwound, so the next round sees these values whatever
      // going back did to the members.
      data = saved_data;
      keystores = saved_keystores;
      wallet_type = saved_wallet_type;
      n = saved_n;
      seed_type = saved_seed_type;
      plugin = saved_plugin;
    }
  }
}

// One scan and one choice. The steps below ask for a rescan by throwing ChooseHwDeviceAgain, which
// has to travel through the dialog calls up to the loop in choose_hw_device; a handler in between
// that swallowed it would end the retrying.
void BaseWizard::choose_hw_device_round(int purpose, std::shared_ptr<WalletStorage> storage) {
  const std::string title = _("Hardware Keystore");
  if (!plugins) throw VantorelError("hardware devices need the plugin loader");
  const std::vector<HardwarePluginToScan> supported = plugins->get_hardware_support();
  const std::shared_ptr<DeviceMgr> devmgr = plugins->device_manager();

  std::string debug_msg;
  std::vector<std::pair<std::string, DeviceInfo>> devices;
  // Unset means the scan failed, and the plugins are then not asked. An empty list means it
  // succeeded without finding anything; the plugins are still gone through, so their load errors
  // reach the debug message.
  std::optional<std::vector<Device>> scanned;
  try {
    if (!devmgr) throw VantorelError("no device manager");
    // Two layers: the outer call keeps the front end answering, the inner one moves the device
    // access to the hardware worker thread. The result comes back through the captured `scanned`,
    // which is read only after both have returned.
    run_task_without_blocking_gui(
        [&] { scanned = run_in_hwd_thread([&] { return devmgr->scan_devices(); }); }, _("Scanning devices..."));
  } catch (const std::exception& e) {
    scanned.reset();
    logger().info(std::string("error scanning devices: ") + e.what());
    debug_msg = "  " + _("Error scanning devices") + ":\n    " + e.what();
  }
  if (scanned) {
    // The log gets the error on one line, the page gets it indented under the plugin's name.
    // Callers go on with the next entry, so one failing plugin does not hide the devices of the
    // others.
    auto failed_getting_device_infos = [&](const std::string& name, const std::string& error) {
      logger().warning("error getting device infos for " + name + ": " + one_line(error));
      debug_msg += "  " + name + ": (error getting device infos)\n" + indented(error);
    };
    for (const HardwarePluginToScan& entry : supported) {
      if (!entry.plugin) {
        const std::string error = entry.error.empty() ? exception_text(entry.exception) : entry.error;
        debug_msg += "  " + entry.name + ": (error during plugin init)\n";
        debug_msg += "    " + _("You might have an incompatible library.") + "\n";
        debug_msg += indented(error);
        continue;
      }
      auto* hw_plugin = dynamic_cast<HW_PluginBase*>(entry.plugin);
      if (!hw_plugin) {
        failed_getting_device_infos(entry.name, "not a hardware plugin");
        continue;
      }
      std::vector<DeviceInfo> infos;
      try {
        // All plugins match against the same scan result. Clients that fail are asked for as well,
        // so that their error can be reported below instead of the device silently missing.
        infos = run_in_hwd_thread([&] {
          return devmgr->unpaired_device_infos(nullptr, *hw_plugin, *scanned, /*include_failing_clients=*/true);
        });
      } catch (const HardwarePluginLibraryUnavailable& e) {
        // A missing library is reported without the exception log entry that other errors get in
        // the next handler.
        failed_getting_device_infos(entry.name, e.what());
        continue;
      } catch (const std::exception& e) {
        logger().exception("unpaired_device_infos of " + entry.name);
        failed_getting_device_infos(entry.name, e.what());
        continue;
      }
      for (const DeviceInfo& info : infos) {
        // A device whose client failed is not offered for selection. Its error goes to the log and
        // to `debug_msg`, which is displayed only when no device at all can be chosen.
        if (info.exception) {
          failed_getting_device_infos(entry.name, exception_text(info.exception));
        } else {
          devices.emplace_back(entry.name, info);
        }
      }
    }
  }
  if (debug_msg.empty()) debug_msg = "  " + _("No exceptions encountered.");

  if (devices.empty()) {
    // After the page, a new round scans again.
    confirm_dialog(title, no_device_message(debug_msg), [] { throw ChooseHwDeviceAgain(); });
    return;
  }

  std::vector<WizardChoice> choices;
  for (const auto& [name, info] : devices) {
    // The plugin name is part of the key, so entries stay distinct even if two plugins list the
    // same device id. The value is stored as a pair of std::string and DeviceInfo; the any_cast in
    // the callback must name exactly that type or it throws.
    choices.push_back({name + ":" + info.device.id_, device_choice_label(name, info), std::any(std::make_pair(name, info))});
  }
  choice_dialog(title, _("Select a device") + ":", choices, [this, purpose, storage](const WizardChoice& choice) {
    const auto& [name, info] = std::any_cast<const std::pair<std::string, DeviceInfo>&>(choice.value);
    on_device(name, info, purpose, storage);
  });
}

// ---------------------------------------------------------------------------
// Setting the device up

void BaseWizard::on_device(const std::string& name, const DeviceInfo& device_info, int purpose,
                           std::shared_ptr<WalletStorage> storage) {
  if (!plugins) throw VantorelError("hardware devices need the plugin loader");
  auto* hw_plugin = dynamic_cast<HW_PluginBase*>(&plugins->get_plugin(name));
  if (!hw_plugin) throw VantorelError("not a hardware plugin: " + name);
  // Remembered for on_hw_derivation, which takes the plugin from this member and not from its
  // arguments. choose_hw_device puts the old value back when the round fails.
  plugin = hw_plugin;
  const std::shared_ptr<DeviceMgr> devmgr = plugins->device_manager();
  auto unpair_device = [&] {
    if (devmgr) devmgr->unpair_id(device_info.device.id_);
  };

  std::shared_ptr<HardwareClientBase> client;
  // Holds an error that has no handler of its own below. It is sorted after the try block:
  // connection errors also unpair the device, others are logged, and both lead to a new round.
  std::exception_ptr failure;
  try {
    client = hw_plugin->setup_device(device_info, *this, purpose);
  } catch (const ChooseHwDeviceAgain&) {
    // Passed on unchanged; without this handler the catch-all at the end would treat the request
    // for a rescan as a device failure and show an error.
    throw;
  } catch (const OutdatedHwFirmwareException& e) {
    // Declining leaves the flag unset, but a new scan follows either way, so the user can choose
    // another device.
    if (question(e.text_ignore_old_fw_and_continue(), _("Outdated device firmware"))) {
      hw_plugin->set_ignore_outdated_fw();
      // Pair again: the device's client was made without the flag.
      unpair_device();
    }
    throw ChooseHwDeviceAgain();
  } catch (const UserCancelled&) {
    throw ChooseHwDeviceAgain();
  } catch (const GoBack&) {
    throw ChooseHwDeviceAgain();
  } catch (const UserFacingException& e) {
    show_error(e.what());
    throw ChooseHwDeviceAgain();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (is_io_error(failure)) {
      show_error(_("We encountered an error while connecting to your device:") + "\n" + exception_text(failure) +
                 "\n" + _("To try to fix this, we will now re-pair with your device.") + "\n" +
                 _("Please try again."));
      unpair_device();
    } else {
      logger().exception("setting up the device failed", failure);
      show_error(exception_text(failure));
    }
    throw ChooseHwDeviceAgain();
  }

  if (purpose == HWD_SETUP_NEW_WALLET) {
    derivation_and_script_type_dialog([this, name, device_info](const std::string& derivation,
                                                                const std::string& script_type) {
      // Run by name so that the step gets its own place on the back stack. on_hw_derivation
      // compares the top entry with this same string before it removes itself, so the two must be
      // changed together. Name and device info are captured as copies and do not depend on this
      // call's references.
      run("on_hw_derivation", name, device_info, derivation, script_type);
    });
  } else if (purpose == HWD_SETUP_DECRYPT_WALLET) {
    if (!storage) throw std::logic_error("on_device: decrypting needs the wallet storage");
    // Only decryption needs the client here; for a new wallet, on_hw_derivation looks it up again
    // by device id.
    if (!client) {
      show_error(_("Failed to create a client for this device.") + "\n" + _("Make sure it is in the correct state."));
      throw ChooseHwDeviceAgain();
    }
    std::string password;
    run_task_without_blocking_gui([&] { password = client->get_password_for_storage_encryption(); });
    try {
      storage->decrypt(password);
    } catch (const InvalidPassword&) {
      // Let the user enter another passphrase on the device.
      try {
        run_in_hwd_thread([&] { client->clear_session(); });
      } catch (const std::exception& e) {
        // Only logged, so that a failed clearing does not replace the wrong-password error. Once
        // this inner handler has ended, the `throw` below rethrows InvalidPassword again.
        logger().warning(std::string("clearing the device session failed: ") + e.what());
      }
      throw;
    }
  } else {
    throw VantorelError(fmt::format("unknown purpose: {}", purpose));
  }
}

// ---------------------------------------------------------------------------
// The keystore

void BaseWizard::on_hw_derivation(const std::string& name, const DeviceInfo& device_info,
                                  const std::string& derivation, const std::string& xtype) {
  // Relies on on_device having set `plugin` earlier in the same round; a null or non-hardware
  // plugin gives a null pointer and ends in the logic_error.
  auto* hw_plugin = dynamic_cast<HW_PluginBase*>(plugin);
  if (!hw_plugin || !plugins) throw std::logic_error("on_hw_derivation: no current hardware plugin");
  const std::shared_ptr<DeviceMgr> devmgr = plugins->device_manager();
  const std::string& device_id = device_info.device.id_;

  std::string xpub;
  std::string root_fingerprint;
  std::string label;
  std::optional<std::string> soft_device_id;
  std::shared_ptr<HardwareClientBase> client;
  try {
    xpub = hw_plugin->get_xpub(device_id, derivation, xtype, *this);
    client = devmgr ? devmgr->client_by_id(device_id, /*scan_now=*/false) : nullptr;
    // Caught by the std::exception handler below, so a vanished client shows this message and
    // starts a new round.
    if (!client) throw VantorelError("failed to find client for device id");
    run_task_without_blocking_gui([&] {
      root_fingerprint = client->request_root_fingerprint_from_device();
      run_in_hwd_thread([&] {
        label = client->label();
        soft_device_id = client->get_soft_device_id();
      });
    });
  } catch (const ScriptTypeNotSupported&) {
    // Back to the derivation page, which shows the message and asks again:
    // take this step off the back stack first.
    if (can_go_back() && stack().back().action.name == "on_hw_derivation") go_back(/*rerun_previous=*/false);
    throw;
  } catch (const std::exception& e) {
    logger().exception("reading the device's key failed");
    // The remaining errors are shown and lead back to the device scan, unlike an unsupported
    // script type, which only returns to the derivation page.
    show_error(e.what());
    throw ChooseHwDeviceAgain();
  }

  json d = json::object();
  d["type"] = "hardware";
  d["hw_type"] = name;
  d["derivation"] = derivation;
  d["root_fingerprint"] = root_fingerprint;
  d["xpub"] = xpub;
  d["label"] = label;
  // The key is always written, with null when the device reports no such id.
  d["soft_device_id"] = soft_device_id ? json(*soft_device_id) : json(nullptr);
  std::shared_ptr<Hardware_KeyStore> keystore;
  try {
    // The client may change `d` in place, so this has to come before the keystore is built from
    // it.
    run_in_hwd_thread([&] { client->manipulate_keystore_dict_during_wizard_setup(d); });
  } catch (const std::exception& e) {
    logger().exception("the device client could not amend the keystore");
    show_error(e.what());
    throw ChooseHwDeviceAgain();
  }
  keystore = hardware_keystore(d);
  // Outside the try block: an error while adding the keystore is not turned into a device error
  // and a rescan here.
  on_keystore(keystore);
}

}  // namespace vantorel
