// A simulated hardware signing device for tests: a device keystore kind
// ("simdevice", "Simulated device") that signs with a software BIP32 root
// kept behind the device contract.
//
//   SimDevice& dev = add_sim_device(seed_bytes, "my device", "soft-id-1");
//   register_sim_device_keystore();   // hw_type "simdevice" in the registry
//   auto ks = make_hardware_keystore<SimDevice_KeyStore>(
//       sim_device_keystore_map(dev, "m/48'/1'/0'/2'", "p2wsh"));
//   ks->sign_transaction(tx, std::nullopt);
//
// The devices live in a process-wide table that tests fill and clear.  Two
// plugin sides serve the keystore kind:
//   - SimDevicePlugin (sim_device_plugin(), one per process) pairs a
//     keystore directly with the device whose key at the keystore's
//     derivation is the keystore's xpub; wallet tests use it without a
//     plugin loader.
//   - the full plugin of tests/support/sim_device_plugin.h, built by a
//     `Plugins`, which finds the devices through the device manager and
//     talks to them on the hardware worker thread; while it lives it is the
//     kind's plugin.
//
// A device can ask for a PIN and a passphrase (through the client's
// handler), can refuse the confirmation of a signature, can be wiped,
// unplugged, broken (its client cannot be made) or run outdated firmware,
// and can lack support for some script types.
//
// Signing follows what the partial transaction says, as a device does: for
// every public key of an input that has no signature yet, the key origin in
// bip32_paths (root fingerprint and full path, or the account key's own
// fingerprint and the path below it) is derived from the device root; a key
// that does not derive to the listed public key is not signed.  The
// signatures come back one per input and are attached with
// update_signatures.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/bip32.h"
#include "core/json.h"
#include "wallet/keystore.h"

namespace vantorel {

// One simulated device.
class SimDevice {
 public:
  SimDevice(BIP32Node root, std::string label, std::optional<std::string> soft_device_id);

  // The root without passphrase.
  const BIP32Node& root() const noexcept { return root_; }
  // The root of the hidden wallet of `passphrase` (the plain root for "").
  BIP32Node root_for_passphrase(std::string_view passphrase) const;
  const std::string& label() const noexcept { return label_; }
  const std::optional<std::string>& soft_device_id() const noexcept { return soft_device_id_; }
  // A serial number unique in the process ("SIM1", "SIM2", ...): the
  // device id the device manager knows it by.
  const std::string& serial() const noexcept { return serial_; }
  // 8 lower-case hex digits (of the root of `passphrase`).
  std::string root_fingerprint(std::string_view passphrase = "") const;
  // The extended public key at `path`, written with the versions of `xtype`.
  std::string get_xpub(std::string_view path, std::string_view xtype, std::string_view passphrase = "") const;

  // A PIN the user must enter before the device answers (none: no PIN).
  void set_pin(std::optional<std::string> pin);
  std::optional<std::string> pin() const;

  // Plugged in and usable (true at first).  A device that is not cannot be
  // paired, gives no usable connection and is not enumerated.
  std::atomic<bool> connected{true};
  // False: wiped (set-up initialises it).
  std::atomic<bool> initialized{true};
  // Asks for a passphrase when a session starts.
  std::atomic<bool> passphrase_protection{false};
  // The user refuses the confirmation on the device (signing).
  std::atomic<bool> refuse_confirmation{false};
  // A client cannot be made ("Simulated device: cannot open the device").
  std::atomic<bool> broken{false};
  // Set-up fails with OutdatedHwFirmwareException unless ignored.
  std::atomic<bool> outdated_firmware{false};
  // Script types the device cannot do (get_xpub through the plugin raises
  // ScriptTypeNotSupported).
  std::set<std::string> unsupported_xtypes;

  // Signing requests that reached the device.
  std::atomic<int> sign_transaction_requests{0};
  std::atomic<int> sign_message_requests{0};
  // PIN and passphrase prompts the device made, wrong PINs entered,
  // clients closed, sessions started.
  std::atomic<int> pin_requests{0};
  std::atomic<int> passphrase_requests{0};
  std::atomic<int> wrong_pins{0};
  std::atomic<int> closes{0};
  std::atomic<int> sessions{0};

 private:
  BIP32Node root_;
  std::string label_;
  std::optional<std::string> soft_device_id_;
  std::string serial_;
  mutable std::mutex mutex_;
  std::optional<std::string> pin_;
};

// The table of devices.  References stay valid until clear_sim_devices().
SimDevice& add_sim_device(ByteSpan seed, std::string label, std::optional<std::string> soft_device_id = std::nullopt);
SimDevice& add_sim_device(const BIP32Node& root, std::string label,
                          std::optional<std::string> soft_device_id = std::nullopt);
// Forgets every device and every pairing of sim_device_plugin().
void clear_sim_devices();
// The devices in the table, in the order added.
std::vector<std::shared_ptr<SimDevice>> sim_devices();
// The device with that serial number, or null.
std::shared_ptr<SimDevice> find_sim_device(std::string_view serial);

// The stored map that a wizard would make for the device's account at
// `derivation` (type "hardware", hw_type "simdevice", the xpub, the
// derivation, the root fingerprint, the label and the soft device id).
json sim_device_keystore_map(const SimDevice& device, std::string_view derivation, std::string_view xtype);

// One connection to a device.  With a plugin it is made on the plugin's
// device thread and runs every device exchange there; without one it
// talks to the device on the caller's thread.
class SimDeviceClient : public HardwareClientBase {
 public:
  explicit SimDeviceClient(std::shared_ptr<SimDevice> device, HardwareKeystorePlugin* plugin = nullptr);

  bool is_pairable() override;
  void close() override;
  // Ends the session when it has been idle since before `cutoff`.
  void timeout(double cutoff) override;
  bool is_initialized() override { return device_->initialized.load(); }
  std::string label() override { return device_->label(); }
  std::optional<std::string> get_soft_device_id() override { return device_->soft_device_id(); }
  bool has_usable_connection_with_device() override { return device_->connected.load(); }
  // Opens the session (PIN, passphrase) when needed.
  std::string get_xpub(std::string_view path, std::string_view xtype) override;
  std::optional<std::string> device_model_name() override { return "Simulated device"; }
  void clear_session() override;

  // Signs what the transaction asks of this device (the confirmation can be
  // refused: UserCancelled).  `account_prefix`: the keystore's derivation.
  void sign_transaction(PartialTransaction& tx, const std::optional<std::string>& account_prefix);
  // The key at the full path signs (after confirmation) / decrypts.
  Bytes sign_message(const std::vector<std::uint32_t>& path, std::string_view message);
  Bytes decrypt_message(const std::vector<std::uint32_t>& path, std::string_view message);
  // Wipes nothing; marks a wiped device initialised (what set-up does).
  void initialize_device();

  SimDevice& device() const noexcept { return *device_; }
  bool has_session() const;

 private:
  template <typename F>
  auto on_device(F&& f);
  // The session's root: asks for the PIN and the passphrase when needed.
  BIP32Node unlock();
  void confirm(const std::string& what);

  std::shared_ptr<SimDevice> device_;
  mutable std::mutex mutex_;
  std::optional<std::string> session_passphrase_;  // set while a session is open
  double last_used_ = 0;
  bool closed_ = false;
};

// The plugin side without a plugin loader: pairs keystores with devices.
class SimDevicePlugin : public HardwareKeystorePlugin {
 public:
  // Without force_pair only an earlier pairing counts.  Null when no
  // connected device holds the keystore's xpub.
  std::shared_ptr<HardwareClientBase> get_client(Hardware_KeyStore& keystore, bool force_pair = true,
                                                 bool allow_user_interaction = true) override;
  void unpair_all();

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<SimDevice>> paired_;  // keystore xpub -> device
};

// The one plugin object of the process.
SimDevicePlugin& sim_device_plugin();

class SimDevice_KeyStore : public Hardware_KeyStore {
 public:
  explicit SimDevice_KeyStore(const json& d);

  std::string hw_type() const override { return "simdevice"; }
  std::string device() const override { return "Simulated device"; }
  HardwareKeystoreClass& keystore_class() const override { return class_state(); }
  // The class state of this device kind (its plugin is sim_device_plugin()
  // once register_sim_device_keystore() ran, or the full plugin while one
  // is loaded).
  static HardwareKeystoreClass& class_state();

  // UserFacingException "Simulated device not connected" without a usable
  // device.  The password is not used: the device has none.
  Bytes sign_message(const KeySequence& sequence, std::string_view message,
                     const std::optional<std::string>& password) override;
  Bytes decrypt_message(const KeySequence& sequence, std::string_view message,
                        const std::optional<std::string>& password) override;
  void sign_transaction(PartialTransaction& tx, const std::optional<std::string>& password) override;

 private:
  std::shared_ptr<SimDeviceClient> usable_client();
  // The full path of (for_change, n) below the keystore's derivation.
  std::vector<std::uint32_t> key_path(const KeySequence& sequence) const;
};

// The registered constructor of "simdevice" (builds only; hardware_keystore
// runs the "init_keystore" hook).
std::shared_ptr<Hardware_KeyStore> make_sim_device_keystore(const json& stored_map);
// Attaches sim_device_plugin() to the keystore class and registers
// "simdevice" with the keystore factory.
void register_sim_device_keystore();

}  // namespace vantorel
