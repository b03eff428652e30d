/*
 * Simulates a hardware wallet in memory, from the device and its keys up to the keystore that
 * signs with it. A process-wide table owns the devices; the plugin pairs a keystore with one of
 * them by its account key and hands out a client. Keystore calls get that client through
 * usable_client(), and the client does its key work inside on_device(), where unlock() asks for
 * PIN and passphrase and yields the root key. register_sim_device_keystore() has to run first, as
 * it gives the keystore class its plugin.
 */
#include "tests/support/sim_device.h"

#include <chrono>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "core/crypto.h"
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

// Returns a copy, so callers can walk the devices and derive keys without holding the table's
// mutex, and the shared pointers keep a device alive if the table is cleared meanwhile.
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
  // Checked before a serial is drawn, so a refused root uses up no number. The counter runs for
  // the whole process and clear_sim_devices() does not reset it: after SIM1 and SIM2 are cleared
  // the next device is SIM3.
  if (!root_.is_private()) throw ValueError("a simulated device needs a private root key");
  static std::atomic<int> next_serial{1};
  serial_ = "SIM" + std::to_string(next_serial++);
}

BIP32Node SimDevice::root_for_passphrase(std::string_view passphrase) const {
  if (passphrase.empty()) return root_;
  // A hidden wallet: a root of its own for every passphrase.
  Bytes material = root_.privkey().get_secret_bytes();
  // The secret key followed by the passphrase is hashed into a 32-byte seed, so the same
  // passphrase on the same device leads to the same root each time.
  material.insert(material.end(), passphrase.begin(), passphrase.end());
  return BIP32Node::from_rootseed(sha256(material), "standard");
}

std::string SimDevice::root_fingerprint(std::string_view passphrase) const {
  return bh2u(root_for_passphrase(passphrase).calc_fingerprint_of_this_node());
}

std::string SimDevice::get_xpub(std::string_view path, std::string_view xtype, std::string_view passphrase) const {
  return public_node_as(root_for_passphrase(passphrase).subkey_at_private_derivation(path), xtype).to_xpub();
}

void SimDevice::set_pin(std::optional<std::string> pin) {
  std::lock_guard lock(mutex_);
  pin_ = std::move(pin);
}

std::optional<std::string> SimDevice::pin() const {
  std::lock_guard lock(mutex_);
  return pin_;
}

SimDevice& add_sim_device(ByteSpan seed, std::string label, std::optional<std::string> soft_device_id) {
  return add_sim_device(BIP32Node::from_rootseed(seed, "standard"), std::move(label), std::move(soft_device_id));
}

// The table owns the device, so the reference is good until clear_sim_devices() unless a shared
// pointer is held elsewhere. Building it before taking the lock means a throwing constructor
// leaves the table as it was.
SimDevice& add_sim_device(const BIP32Node& root, std::string label, std::optional<std::string> soft_device_id) {
  auto device = std::make_shared<SimDevice>(root, std::move(label), std::move(soft_device_id));
  auto& table = device_table();
  std::lock_guard lock(table.mutex);
  table.devices.push_back(device);
  return *device;
}

void clear_sim_devices() {
  // The plugin's pairings hold shared pointers of their own; left in place, get_client would go on
  // finding devices that the table no longer has.
  sim_device_plugin().unpair_all();
  auto& table = device_table();
  std::lock_guard lock(table.mutex);
  table.devices.clear();
}

std::vector<std::shared_ptr<SimDevice>> sim_devices() { return devices_snapshot(); }

std::shared_ptr<SimDevice> find_sim_device(std::string_view serial) {
  for (const auto& device : devices_snapshot()) {
    if (device->serial() == serial) return device;
  }
  return nullptr;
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

namespace {

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

SimDeviceClient::SimDeviceClient(std::shared_ptr<SimDevice> device, HardwareKeystorePlugin* plugin)
    : HardwareClientBase(plugin), device_(std::move(device)) {
  if (device_->broken.load()) throw UserFacingException("Simulated device: cannot open the device");
}

// Runs f on the plugin's device thread, or directly when there is no plugin. `f` and `result` are
// captured by reference, so this relies on run_in_device_thread returning after f is done. The
// return type is deduced, so the definition must stay above its callers.
template <typename F>
auto SimDeviceClient::on_device(F&& f) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    if (plugin() != nullptr) {
      plugin()->run_in_device_thread([&] { f(); });
    } else {
      f();
    }
  } else {
    std::optional<R> result;
    if (plugin() != nullptr) {
      plugin()->run_in_device_thread([&] { result.emplace(f()); });
    } else {
      result.emplace(f());
    }
    return std::move(*result);
  }
}

bool SimDeviceClient::is_pairable() { return device_->connected.load() && device_->initialized.load(); }

void SimDeviceClient::close() {
  on_device([&] {
    std::lock_guard lock(mutex_);
    closed_ = true;
    session_passphrase_.reset();
  });
  ++device_->closes;
}

void SimDeviceClient::timeout(double cutoff) {
  bool idle = false;
  {
    std::lock_guard lock(mutex_);
    // Strictly less: with last_used_ at 100 a cutoff of 100 keeps the session and 101 ends it. The
    // clearing waits until the lock is released, because clear_session() takes mutex_ again,
    // possibly on another thread.
    idle = session_passphrase_.has_value() && last_used_ < cutoff;
  }
  if (idle) clear_session();
}

void SimDeviceClient::clear_session() {
  on_device([&] {
    std::lock_guard lock(mutex_);
    session_passphrase_.reset();
  });
}

bool SimDeviceClient::has_session() const {
  std::lock_guard lock(mutex_);
  // A session opened with an empty passphrase counts too, since the optional then holds an empty
  // string.
  return session_passphrase_.has_value();
}

BIP32Node SimDeviceClient::unlock() {
  if (!device_->connected.load()) throw UserFacingException("Simulated device not connected");
  if (!device_->initialized.load()) throw UserFacingException("Simulated device: the device is wiped");
  {
    std::lock_guard lock(mutex_);
    // An open session skips both prompts, so a PIN set meanwhile is not asked for until the
    // session has been cleared. The lock ends with this block, so the prompts below do not hold up
    // has_session() or timeout() on other threads.
    if (session_passphrase_) {
      last_used_ = now_seconds();
      return device_->root_for_passphrase(*session_passphrase_);
    }
  }
  const std::shared_ptr<HardwareHandlerBase> user = handler();
  if (const std::optional<std::string> pin = device_->pin()) {
    ++device_->pin_requests;
    if (!user) throw UserFacingException("Simulated device: no way to ask for the PIN");
    const std::optional<std::string> entered = user->get_pin("Enter your PIN for your Simulated device");
    if (!entered) throw UserCancelled();
    if (*entered != *pin) {
      ++device_->wrong_pins;
      throw UserFacingException("Simulated device: invalid PIN");
    }
  }
  std::string passphrase;
  if (device_->passphrase_protection.load()) {
    ++device_->passphrase_requests;
    if (!user) throw UserFacingException("Simulated device: no way to ask for the passphrase");
    const std::optional<std::string> entered =
        user->get_passphrase("Enter a passphrase for your Simulated device", /*confirm=*/false);
    if (!entered) throw UserCancelled();
    passphrase = *entered;
  }
  // Reached only after the prompts succeeded, so a cancelled or wrong entry opens no session. With
  // protection off an empty passphrase is stored, which marks the session open and gives the plain
  // root.
  ++device_->sessions;
  std::lock_guard lock(mutex_);
  session_passphrase_ = passphrase;
  last_used_ = now_seconds();
  return device_->root_for_passphrase(passphrase);
}

void SimDeviceClient::confirm(const std::string& what) {
  const std::shared_ptr<HardwareHandlerBase> user = handler();
  if (user) user->show_message("Confirm " + what + " on your Simulated device");
  // Read after the message was shown. finished() comes before the throw, so the handler is told
  // the request is over on a refusal too. Without a handler the refusal still holds.
  const bool refused = device_->refuse_confirmation.load();
  if (user) user->finished();
  if (refused) throw UserCancelled();
}

std::string SimDeviceClient::get_xpub(std::string_view path, std::string_view xtype) {
  return on_device([&] {
    const BIP32Node root = unlock();
    return public_node_as(root.subkey_at_private_derivation(path), xtype).to_xpub();
  });
}

void SimDeviceClient::initialize_device() {
  // No unlock() here: it rejects a device that is not initialized.
  on_device([&] { device_->initialized = true; });
}

Bytes SimDeviceClient::sign_message(const std::vector<std::uint32_t>& path, std::string_view message) {
  return on_device([&] {
    const BIP32Node root = unlock();
    // Counted after the unlock and before the confirmation, so a refused message counts and a
    // failed unlock does not.
    ++device_->sign_message_requests;
    confirm("the message");
    return ECPrivkey(root.subkey_at_private_derivation(path).privkey().get_secret_bytes())
        .sign_message(message, /*is_compressed=*/true);
  });
}

Bytes SimDeviceClient::decrypt_message(const std::vector<std::uint32_t>& path, std::string_view message) {
  return on_device([&] {
    const BIP32Node root = unlock();
    return ECPrivkey(root.subkey_at_private_derivation(path).privkey().get_secret_bytes()).decrypt_message(message);
  });
}

void SimDeviceClient::sign_transaction(PartialTransaction& tx, const std::optional<std::string>& account_prefix) {
  on_device([&] {
    const BIP32Node root = unlock();
    ++device_->sign_transaction_requests;
    confirm("the transaction");

    const Bytes root_fp = root.calc_fingerprint_of_this_node();
    std::optional<BIP32Node> account;
    std::optional<Bytes> account_fp;
    // A key's origin may be written from the root or from the account. With the prefix
    // m/84h/0h/0h, the path 84h/0h/0h/0/5 under the root's fingerprint and 0/5 under the account's
    // lead to the same key, so both nodes are prepared.
    if (account_prefix) {
      account.emplace(root.subkey_at_private_derivation(*account_prefix));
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
        // A fingerprint is just 4 bytes and the path comes from the transaction, so the derived
        // key must equal the listed one before it signs.
        if (key->eckey().get_public_key_bytes(true) != pubkey) continue;
        signatures[i] = tx.sign_txin(i, key->privkey().get_secret_bytes());
        any = true;
        // At most one signature per input in a call. If the device holds two keys of a multisig
        // input, a later call can go on to the second once the first is in part_sigs.
        break;
      }
    }
    if (any) tx.update_signatures(signatures);
  });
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
      // Key and chain code are compared rather than xpub strings, whose version bytes differ by
      // xtype for the same account. The plain root is used, so pairing asks for no PIN or
      // passphrase.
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
  // A device paired earlier may have been unplugged since. Its pairing stays, so it is found again
  // once it is back.
  if (!device->connected.load()) return nullptr;
  if (newly_paired) keystore.paired();
  // Made anew for each call and without a session, so the first unlock() on it asks for PIN and
  // passphrase where these are set.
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

std::vector<std::uint32_t> SimDevice_KeyStore::key_path(const KeySequence& sequence) const {
  const std::optional<std::string> prefix = get_derivation_prefix();
  if (!prefix) throw ValueError("the keystore's derivation is not known");
  // For the prefix m/84h/0h/0h and the suffix 0, 5 the result is 84h, 0h, 0h, 0, 5, where h adds
  // 0x80000000.
  std::vector<std::uint32_t> path = convert_bip32_path_to_list_of_uint32(*prefix);
  for (std::uint32_t i : sequence.suffix()) path.push_back(i);
  return path;
}

Bytes SimDevice_KeyStore::sign_message(const KeySequence& sequence, std::string_view message,
                                       const std::optional<std::string>& /*password*/) {
  const auto path = key_path(sequence);
  return usable_client()->sign_message(path, message);
}

Bytes SimDevice_KeyStore::decrypt_message(const KeySequence& sequence, std::string_view message,
                                          const std::optional<std::string>& /*password*/) {
  const auto path = key_path(sequence);
  return usable_client()->decrypt_message(path, message);
}

void SimDevice_KeyStore::sign_transaction(PartialTransaction& tx, const std::optional<std::string>& /*password*/) {
  // A complete transaction returns at once, even with no device connected.
  if (tx.is_complete()) return;
  usable_client()->sign_transaction(tx, get_derivation_prefix());
}

std::shared_ptr<Hardware_KeyStore> make_sim_device_keystore(const json& stored_map) {
  return std::make_shared<SimDevice_KeyStore>(stored_map);
}

void register_sim_device_keystore() {
  // The plugin is set before the type is registered, so a keystore built from a stored map finds
  // it. The name matches `hw_type` in sim_device_keystore_map().
  SimDevice_KeyStore::class_state().set_plugin(&sim_device_plugin());
  register_keystore("simdevice", make_sim_device_keystore);
}

}  // namespace vantorel
