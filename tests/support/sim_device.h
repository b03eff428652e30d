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
// The devices live in a process-wide table that tests fill and clear.  The
// plugin side (SimDevicePlugin, one per process) pairs a keystore with the
// device whose key at the keystore's derivation is the keystore's xpub, and
// hands out SimDeviceClient connections; like the device manager it fills
// in the keystore's missing details from the client when it pairs.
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
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

  const BIP32Node& root() const noexcept { return root_; }
  const std::string& label() const noexcept { return label_; }
  const std::optional<std::string>& soft_device_id() const noexcept { return soft_device_id_; }
  // 8 lower-case hex digits.
  std::string root_fingerprint() const;
  // The extended public key at `path`, written with the versions of `xtype`.
  std::string get_xpub(std::string_view path, std::string_view xtype) const;

  // Plugged in and usable (true at first).  A device that is not cannot be
  // paired and gives no usable connection.
  std::atomic<bool> connected{true};
  // Signing requests that reached the device.
  std::atomic<int> sign_transaction_requests{0};
  std::atomic<int> sign_message_requests{0};

 private:
  BIP32Node root_;
  std::string label_;
  std::optional<std::string> soft_device_id_;
};

// The table of devices.  References stay valid until clear_sim_devices().
SimDevice& add_sim_device(ByteSpan seed, std::string label, std::optional<std::string> soft_device_id = std::nullopt);
SimDevice& add_sim_device(const BIP32Node& root, std::string label,
                          std::optional<std::string> soft_device_id = std::nullopt);
// Forgets every device and every pairing.
void clear_sim_devices();

// The stored map that a wizard would make for the device's account at
// `derivation` (type "hardware", hw_type "simdevice", the xpub, the
// derivation, the root fingerprint, the label and the soft device id).
json sim_device_keystore_map(const SimDevice& device, std::string_view derivation, std::string_view xtype);

// One connection to a device.
class SimDeviceClient : public HardwareClientBase {
 public:
  explicit SimDeviceClient(std::shared_ptr<SimDevice> device) : device_(std::move(device)) {}

  bool has_usable_connection_with_device() override { return device_->connected.load(); }
  // The parent fingerprint of the key at m/0'.
  std::string request_root_fingerprint_from_device() override;
  // Hex of the compressed public key at the storage-encryption path.
  std::string get_password_for_storage_encryption() override;
  std::string label() override { return device_->label(); }
  std::optional<std::string> get_soft_device_id() override { return device_->soft_device_id(); }
  std::string get_xpub(std::string_view path, std::string_view xtype) { return device_->get_xpub(path, xtype); }

  SimDevice& device() const noexcept { return *device_; }

 private:
  std::shared_ptr<SimDevice> device_;
};

// The plugin side: pairs keystores with devices.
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
  // once register_sim_device_keystore() ran).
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
  // The device's private key of (for_change, n) below the keystore's
  // derivation.
  ECPrivkey account_key(const SimDevice& device, const KeySequence& sequence) const;
};

// The registered constructor of "simdevice" (builds only; hardware_keystore
// runs the "init_keystore" hook).
std::shared_ptr<Hardware_KeyStore> make_sim_device_keystore(const json& stored_map);
// Attaches sim_device_plugin() to the keystore class and registers
// "simdevice" with the keystore factory.
void register_sim_device_keystore();

}  // namespace vantorel
