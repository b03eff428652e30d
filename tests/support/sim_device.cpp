#include "tests/support/sim_device.h"

#include <nlohmann/json.hpp>

#include "core/ecc.h"
#include "core/psbt.h"
#include "core/tx_sign.h"
#include "wallet/storage.h"

namespace vantorel {

namespace {

struct DeviceTable {
  std::mutex mutex;
  std::vector<std::shared_ptr<SimDevice>> devices;
};

DeviceTable& device_table() {
  static DeviceTable table;
  return table;
}

std::vector<std::shared_ptr<SimDevice>> devices_snapshot() {
  auto& table = device_table();
  std::lock_guard lock(table.mutex);
  return table.devices;
}

// The public node of `node` written with the versions of `xtype`.
BIP32Node public_node_as(const BIP32Node& node, std::string_view xtype) {
  return BIP32Node(std::string(xtype), node.eckey(), node.chaincode(), node.depth(), node.fingerprint(),
                   node.child_number());
}

}  // namespace

// ---------------------------------------------------------------------------
// Devices

SimDevice::SimDevice(BIP32Node root, std::string label, std::optional<std::string> soft_device_id)
    : root_(std::move(root)), label_(std::move(label)), soft_device_id_(std::move(soft_device_id)) {
  if (!root_.is_private()) throw ValueError("a simulated device needs a private root key");
}

std::string SimDevice::root_fingerprint() const { return bh2u(root_.calc_fingerprint_of_this_node()); }

std::string SimDevice::get_xpub(std::string_view path, std::string_view xtype) const {
  return public_node_as(root_.subkey_at_private_derivation(path), xtype).to_xpub();
}

SimDevice& add_sim_device(ByteSpan seed, std::string label, std::optional<std::string> soft_device_id) {
  return add_sim_device(BIP32Node::from_rootseed(seed, "standard"), std::move(label), std::move(soft_device_id));
}

SimDevice& add_sim_device(const BIP32Node& root, std::string label, std::optional<std::string> soft_device_id) {
  auto device = std::make_shared<SimDevice>(root, std::move(label), std::move(soft_device_id));
  auto& table = device_table();
  std::lock_guard lock(table.mutex);
  table.devices.push_back(device);
  return *device;
}

void clear_sim_devices() {
  sim_device_plugin().unpair_all();
  auto& table = device_table();
  std::lock_guard lock(table.mutex);
  table.devices.clear();
}

json sim_device_keystore_map(const SimDevice& device, std::string_view derivation, std::string_view xtype) {
  return json{{"type", "hardware"},
              {"hw_type", "simdevice"},
              {"xpub", device.get_xpub(derivation, xtype)},
              {"derivation", *normalize_bip32_derivation(derivation)},
              {"root_fingerprint", device.root_fingerprint()},
              {"label", device.label()},
              {"soft_device_id", device.soft_device_id() ? json(*device.soft_device_id()) : json(nullptr)}};
}

// ---------------------------------------------------------------------------
// Client

std::string SimDeviceClient::request_root_fingerprint_from_device() {
  return bh2u(BIP32Node::from_xkey(device_->get_xpub("m/0'", "standard")).fingerprint());
}

std::string SimDeviceClient::get_password_for_storage_encryption() {
  const BIP32Node node =
      BIP32Node::from_xkey(device_->get_xpub(get_derivation_used_for_hw_device_encryption(), "standard"));
  return node.eckey().get_public_key_hex(true);
}

// ---------------------------------------------------------------------------
// Plugin

SimDevicePlugin& sim_device_plugin() {
  static SimDevicePlugin plugin;
  return plugin;
}

void SimDevicePlugin::unpair_all() {
  std::lock_guard lock(mutex_);
  paired_.clear();
}

std::shared_ptr<HardwareClientBase> SimDevicePlugin::get_client(Hardware_KeyStore& keystore, bool force_pair,
                                                                bool /*allow_user_interaction*/) {
  const std::optional<std::string> xpub = keystore.xpub();
  if (!xpub) return nullptr;
  std::shared_ptr<SimDevice> device;
  bool newly_paired = false;
  {
    std::lock_guard lock(mutex_);
    if (auto it = paired_.find(*xpub); it != paired_.end()) device = it->second;
  }
  if (!device) {
    if (!force_pair) return nullptr;
    const std::optional<std::string> prefix = keystore.get_derivation_prefix();
    const auto node = keystore.get_bip32_node_for_xpub();
    if (!prefix || !node) return nullptr;
    for (const auto& candidate : devices_snapshot()) {
      if (!candidate->connected.load()) continue;
      const BIP32Node account = candidate->root().subkey_at_private_derivation(*prefix);
      if (account.eckey() == node->eckey() && account.chaincode() == node->chaincode()) {
        device = candidate;
        break;
      }
    }
    if (!device) return nullptr;
    std::lock_guard lock(mutex_);
    paired_[*xpub] = device;
    newly_paired = true;
  }
  if (!device->connected.load()) return nullptr;
  if (newly_paired) keystore.paired();
  auto client = std::make_shared<SimDeviceClient>(device);
  keystore.opportunistically_fill_in_missing_info_from_device(*client);
  return client;
}

// ---------------------------------------------------------------------------
// Keystore

SimDevice_KeyStore::SimDevice_KeyStore(const json& d)
    : KeyStore("keystore.SimDevice_KeyStore"), Hardware_KeyStore(d) {}

HardwareKeystoreClass& SimDevice_KeyStore::class_state() {
  static HardwareKeystoreClass state;
  return state;
}

std::shared_ptr<SimDeviceClient> SimDevice_KeyStore::usable_client() {
  HardwareKeystorePlugin* p = plugin();
  if (p == nullptr) throw UserFacingException(device() + ": device plugin not available");
  auto client = std::dynamic_pointer_cast<SimDeviceClient>(p->get_client(*this));
  if (!client || !client->has_usable_connection_with_device())
    throw UserFacingException(device() + " not connected");
  return client;
}

ECPrivkey SimDevice_KeyStore::account_key(const SimDevice& device, const KeySequence& sequence) const {
  const std::optional<std::string> prefix = get_derivation_prefix();
  if (!prefix) throw ValueError("the keystore's derivation is not known");
  std::vector<std::uint32_t> path = convert_bip32_path_to_list_of_uint32(*prefix);
  for (std::uint32_t i : sequence.suffix()) path.push_back(i);
  return ECPrivkey(device.root().subkey_at_private_derivation(path).privkey().get_secret_bytes());
}

Bytes SimDevice_KeyStore::sign_message(const KeySequence& sequence, std::string_view message,
                                       const std::optional<std::string>& /*password*/) {
  auto client = usable_client();
  ++client->device().sign_message_requests;
  return account_key(client->device(), sequence).sign_message(message, /*is_compressed=*/true);
}

Bytes SimDevice_KeyStore::decrypt_message(const KeySequence& sequence, std::string_view message,
                                          const std::optional<std::string>& /*password*/) {
  auto client = usable_client();
  return account_key(client->device(), sequence).decrypt_message(message);
}

void SimDevice_KeyStore::sign_transaction(PartialTransaction& tx, const std::optional<std::string>& /*password*/) {
  if (tx.is_complete()) return;
  auto client = usable_client();
  const SimDevice& dev = client->device();
  ++client->device().sign_transaction_requests;

  const BIP32Node& root = dev.root();
  const Bytes root_fp = root.calc_fingerprint_of_this_node();
  std::optional<BIP32Node> account;
  std::optional<Bytes> account_fp;
  if (const auto prefix = get_derivation_prefix()) {
    account.emplace(root.subkey_at_private_derivation(*prefix));
    account_fp = account->calc_fingerprint_of_this_node();
  }

  const auto inputs = tx.inputs();
  std::vector<std::string> signatures(inputs.size());
  bool any = false;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const PartialTxInput& txin = inputs[i];
    if (txin.is_complete()) continue;
    for (const Bytes& pubkey : txin.pubkeys) {
      if (txin.part_sigs.count(pubkey)) continue;
      auto origin = txin.bip32_paths.find(pubkey);
      if (origin == txin.bip32_paths.end()) continue;
      const auto& [fp, path] = origin->second;
      std::optional<BIP32Node> key;
      if (fp == root_fp) {
        key.emplace(root.subkey_at_private_derivation(path));
      } else if (account_fp && fp == *account_fp) {
        key.emplace(account->subkey_at_private_derivation(path));
      } else {
        continue;
      }
      if (key->eckey().get_public_key_bytes(true) != pubkey) continue;
      signatures[i] = tx.sign_txin(i, key->privkey().get_secret_bytes());
      any = true;
      break;
    }
  }
  if (any) tx.update_signatures(signatures);
}

std::shared_ptr<Hardware_KeyStore> make_sim_device_keystore(const json& stored_map) {
  return std::make_shared<SimDevice_KeyStore>(stored_map);
}

void register_sim_device_keystore() {
  SimDevice_KeyStore::class_state().set_plugin(&sim_device_plugin());
  register_keystore("simdevice", make_sim_device_keystore);
}

}  // namespace vantorel
