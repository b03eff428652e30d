// Hardware keystores through the simulated device: the stored form, the
// device contract (pairing, usable connection, details filled in from the
// device, storage password), signing on the device, the registry and the
// "init_keystore" hook.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/bip32.h"
#include "core/bitcoin.h"
#include "core/ecc.h"
#include "core/psbt.h"
#include "core/tx_sign.h"
#include "core/util.h"
#include "tests/support/sim_device.h"
#include "tests/support/test_util.h"
#include "wallet/json_db.h"
#include "wallet/keystore.h"
#include "wallet/plugin_hooks.h"
#include "wallet/storage.h"

using namespace vantorel;
using test_support::error_text;

namespace {

// Other tests spell this path out again, as text in m/84'/2'/0'/0/1 and as numbers with
// BIP32_PRIME in the foreign input of the signing test, so a change here has to be made there too.
constexpr const char* kAccount = "m/84'/2'/0'";

// The simulated devices and the plugin pointer are shared by the whole process, so the fixture
// sets up one device per test and clears the list afterwards. device_ refers to an entry of that
// list: no test uses it after calling clear_sim_devices().
class HardwareKeystore : public ::testing::Test {
 protected:
  void SetUp() override {
    register_sim_device_keystore();
    device_ = &add_sim_device(Bytes(32, 0x42), "Bob's device", "soft-42");
  }
  // ConnectionAndPairing sets the plugin pointer of the class state to null. That state belongs to
  // the keystore class and not to one object, so it is put back here for the tests that follow.
  void TearDown() override {
    clear_sim_devices();
    SimDevice_KeyStore::class_state().set_plugin(&sim_device_plugin());
  }

  // Goes through make_hardware_keystore, which runs the "init_keystore" hook; the hook test counts
  // on this for the first of its two entries.
  std::shared_ptr<SimDevice_KeyStore> keystore(const json& map) {
    return make_hardware_keystore<SimDevice_KeyStore>(map);
  }
  // Built anew from the device on each call, so a test may change its copy. It also serves as the
  // expected dump() of a keystore that has all its details.
  json account_map() const { return sim_device_keystore_map(*device_, kAccount, "p2wpkh"); }

  SimDevice* device_ = nullptr;
};

// A plugin that records the keystores its "init_keystore" hook saw.
class RecordingPlugin : public BasePlugin {
 public:
  // The hook captures this, so the plugin must stay where it is for as long as keystores are being
  // made.
  RecordingPlugin() : BasePlugin(nullptr, nullptr, "recorder") {
    add_hook<hooks::init_keystore>([this](Hardware_KeyStore& ks) {
      // The finished object: its overrides answer.
      seen.push_back(ks.get_type_text() + " " + ks.device());
    });
  }
  bool is_enabled() const override { return true; }
  std::vector<std::string> seen;
};

}  // namespace

TEST_F(HardwareKeystore, StoredFormAndKind) {
  const json map = account_map();
  const auto ks = keystore(map);
  EXPECT_EQ(ks->type(), "hardware");
  EXPECT_EQ(ks->get_type_text(), "hw[simdevice]");
  EXPECT_FALSE(ks->may_have_password());
  EXPECT_FALSE(ks->is_watching_only());
  EXPECT_TRUE(ks->is_deterministic());
  EXPECT_FALSE(ks->has_seed());
  // Loading and dumping must be exact inverses, or a wallet file would change by merely being
  // opened.
  EXPECT_EQ(ks->dump(), map);
  EXPECT_EQ(ks->label(), "Bob's device");
  EXPECT_EQ(ks->soft_device_id(), "soft-42");
  // The keystore derives from the account xpub alone, the device from its private root. Both must
  // reach the same key, or the wallet would show addresses the device can't sign for.
  EXPECT_EQ(ks->derive_pubkey(0, 1),
            device_->root().subkey_at_private_derivation("m/84'/2'/0'/0/1").eckey().get_public_key_bytes(true));

  // Read back through the registry from a wallet database.
  JsonDB db(json{{"keystore", map}});
  // load_keystore returns a more general pointer. The cast succeeds only if the registry picked
  // this very class for the stored entry.
  const auto loaded = std::dynamic_pointer_cast<SimDevice_KeyStore>(load_keystore(db, "keystore"));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->dump(), map);

  // Missing details stay absent (null in the stored form).
  json sparse = {{"type", "hardware"}, {"hw_type", "simdevice"}, {"xpub", map.at("xpub")}};
  const auto bare = keystore(sparse);
  EXPECT_EQ(bare->dump(), (json{{"type", "hardware"},
                                {"hw_type", "simdevice"},
                                {"xpub", map.at("xpub")},
                                {"derivation", nullptr},
                                {"root_fingerprint", nullptr},
                                {"label", nullptr},
                                {"soft_device_id", nullptr}}));
}

TEST_F(HardwareKeystore, ConnectionAndPairing) {
  const auto ks = keystore(account_map());
  // Nothing paired yet: without pairing there is no client.
  EXPECT_FALSE(ks->has_usable_connection_with_device());
  // With force_pair false the lookup gives up with null instead of pairing. The call below leaves
  // the argument at its default and does get a client.
  EXPECT_EQ(sim_device_plugin().get_client(*ks, /*force_pair=*/false), nullptr);
  // Pairing finds the device holding the xpub.
  {
    test_support::LogCapture log(true);
    auto client = sim_device_plugin().get_client(*ks);
    ASSERT_TRUE(client);
    EXPECT_TRUE(log.contains("paired"));
  }
  EXPECT_TRUE(ks->has_usable_connection_with_device());
  EXPECT_TRUE(ks->ready_to_sign());
  // Unplugged: no usable connection.
  device_->connected = false;
  // The same paired keystore is asked again, so the answer has to follow the present state of the
  // device and not the earlier pairing.
  EXPECT_FALSE(ks->has_usable_connection_with_device());
  EXPECT_FALSE(ks->ready_to_sign());
  device_->connected = true;
  // Without a plugin there is no connection at all.
  SimDevice_KeyStore::class_state().set_plugin(nullptr);
  EXPECT_FALSE(ks->has_usable_connection_with_device());
  EXPECT_EQ(error_text([&] { ks->get_password_for_storage_encryption(); }),
            "Simulated device: device plugin not available");
  // A keystore of a key no device holds is never paired.
  const auto stranger = keystore(sim_device_keystore_map(*device_, "m/84'/2'/1'", "p2wpkh"));
  // The stranger's map is read from device_, so the devices can go only after it is built. The
  // plugin is then put back so that the error below is about the missing device and not the
  // missing plugin.
  clear_sim_devices();
  SimDevice_KeyStore::class_state().set_plugin(&sim_device_plugin());
  EXPECT_FALSE(stranger->has_usable_connection_with_device());
  EXPECT_EQ(error_text([&] { stranger->get_password_for_storage_encryption(); }),
            "Simulated device: device not connected");
}

TEST_F(HardwareKeystore, DetailsFilledInFromTheDevice) {
  // Two details are missing and the label is out of date, so the fill-in has to deal with both an
  // absent and a changed value.
  json map = account_map();
  map["root_fingerprint"] = nullptr;
  map["label"] = "old label";
  map["soft_device_id"] = nullptr;
  const auto ks = keystore(map);
  // Lowered first, so that only the fill-in can be what raises it below.
  ks->is_requesting_to_be_rewritten_to_wallet_file = false;

  // The client sits on a separate SimDevice with the same root, so the fill-in is tested without
  // pairing.
  SimDeviceClient client(std::make_shared<SimDevice>(device_->root(), "Bob's device", "soft-42"));
  EXPECT_EQ(client.request_root_fingerprint_from_device(), device_->root_fingerprint());
  ks->opportunistically_fill_in_missing_info_from_device(client);
  EXPECT_TRUE(ks->is_requesting_to_be_rewritten_to_wallet_file);
  EXPECT_EQ(ks->get_root_fingerprint(), device_->root_fingerprint());
  EXPECT_EQ(ks->label(), "Bob's device");
  EXPECT_EQ(ks->soft_device_id(), "soft-42");
  EXPECT_EQ(ks->dump(), account_map());

  // Nothing new: no rewrite asked.
  ks->is_requesting_to_be_rewritten_to_wallet_file = false;
  ks->opportunistically_fill_in_missing_info_from_device(client);
  EXPECT_FALSE(ks->is_requesting_to_be_rewritten_to_wallet_file);
  // A known root fingerprint is kept, a changed label replaced.
  SimDeviceClient renamed(std::make_shared<SimDevice>(BIP32Node::from_rootseed(Bytes(32, 1), "standard"), "new", "x"));
  // The flag is still down from the step before, and this client has another root. The new label
  // and id must raise the flag while the fingerprint of the first device stays.
  ks->opportunistically_fill_in_missing_info_from_device(renamed);
  EXPECT_TRUE(ks->is_requesting_to_be_rewritten_to_wallet_file);
  EXPECT_EQ(ks->get_root_fingerprint(), device_->root_fingerprint());
  EXPECT_EQ(ks->label(), "new");
  EXPECT_EQ(ks->soft_device_id(), "x");
}

TEST_F(HardwareKeystore, StoragePassword) {
  const auto ks = keystore(account_map());
  // Nothing has paired this keystore yet, so the call has to obtain its client by itself.
  const std::string password = ks->get_password_for_storage_encryption();
  // A compressed public key has 33 bytes, which makes 66 hex digits.
  EXPECT_EQ(password.size(), 66u);
  EXPECT_EQ(password, device_->root()
                          .subkey_at_private_derivation(get_derivation_used_for_hw_device_encryption())
                          .eckey()
                          .get_public_key_hex(true));
  // The same for every account of the device.
  const auto other = keystore(sim_device_keystore_map(*device_, "m/49'/2'/0'", "p2wpkh-p2sh"));
  EXPECT_EQ(other->get_password_for_storage_encryption(), password);
}

TEST_F(HardwareKeystore, SignsWhatThePartialTransactionAsks) {
  const auto ks = keystore(account_map());
  const Bytes key_root = ks->derive_pubkey(0, 0);
  const Bytes key_suffix = ks->derive_pubkey(1, 2);
  const Bytes key_foreign = ECPrivkey(Bytes(32, 0x77)).get_public_key_bytes();
  // Makes a one-signature p2wpkh input worth 50000 whose key origin is stored under its public
  // key. prev fills the previous transaction id, so each input spends a different outpoint.
  auto make_input = [](const Bytes& key, const KeyOrigin& origin, std::uint8_t prev) {
    auto txin = std::make_shared<PartialTxInput>(TxOutpoint(Bytes(32, prev), 0));
    txin->pubkeys = {key};
    txin->script_type = "p2wpkh";
    txin->num_sig = 1;
    txin->bip32_paths[key] = origin;
    txin->set_witness_utxo(TxOutput(address_to_script_bytes(public_key_to_p2wpkh(key)), TxOutputValue(50000)));
    txin->trusted_value_sats = 50000;  // as the wallet knows its own coins
    return txin;
  };
  // Full origin, account-relative origin, and a key that is not the device's.
  auto in_root = make_input(key_root, ks->get_fp_and_derivation_to_be_used_in_partial_tx({0, 0}, false), 1);
  // The last argument asks for the short origin, with the path counted from the account key
  // instead of the device root.
  auto in_suffix = make_input(key_suffix, ks->get_fp_and_derivation_to_be_used_in_partial_tx({1, 2}, true), 2);
  // This origin carries the device's own fingerprint and the path m/84'/2'/0'/0/9, but the key
  // doesn't belong to it. The device must compare the derived key with the input's key and not go
  // by the origin.
  auto in_foreign = make_input(key_foreign, {bfh(device_->root_fingerprint()), {84 + BIP32_PRIME, 2 + BIP32_PRIME,
                                                                                BIP32_PRIME, 0, 9}},
                               3);
  auto out = PartialTxOutput::from_address_and_value(public_key_to_p2wpkh(key_foreign), TxOutputValue(100000));
  PartialTransaction tx = PartialTransaction::from_io({in_root, in_suffix, in_foreign}, {out});

  EXPECT_TRUE(ks->can_sign(tx));
  ks->sign_transaction(tx, std::nullopt);
  // One request covers the whole transaction, not one for each input.
  EXPECT_EQ(device_->sign_transaction_requests.load(), 1);
  // Inputs are told apart by their key, so the check doesn't depend on the order in which the
  // transaction holds them.
  for (const auto& txin : tx.inputs()) {
    if (txin.pubkeys[0] == key_foreign) {
      EXPECT_TRUE(txin.part_sigs.empty());
    } else {
      EXPECT_TRUE(txin.is_complete());
    }
  }
  // The foreign input is still unsigned, but no input is left that this keystore could sign.
  EXPECT_FALSE(ks->can_sign(tx));

  // Unplugged: the device refuses with a message for the user.
  device_->connected = false;
  // The first transaction already has the device's signatures, so the refusal needs a new one:
  // same key and origin, another outpoint.
  PartialTransaction again = PartialTransaction::from_io({make_input(key_root, in_root->bip32_paths.at(key_root), 4)},
                                                         {out});
  EXPECT_EQ(error_text<UserFacingException>([&] { ks->sign_transaction(again, std::nullopt); }),
            "Simulated device not connected");
  EXPECT_TRUE(again.inputs()[0].part_sigs.empty());
}

TEST_F(HardwareKeystore, MessagesOnTheDevice) {
  const auto ks = keystore(account_map());
  const Bytes pubkey = ks->derive_pubkey(0, 4);
  const Bytes sig = ks->sign_message(KeySequence(0, 4), "signed on the device", std::nullopt);
  EXPECT_TRUE(verify_message_with_address(public_key_to_p2wpkh(pubkey), sig, std::string_view("signed on the device")));
  EXPECT_EQ(device_->sign_message_requests.load(), 1);
  // Encrypting needs only the public key; reading the envelope back needs the private key at the
  // same sequence on the device.
  const std::string envelope = ECPubkey(pubkey).encrypt_message(to_bytes("secret"));
  EXPECT_EQ(ks->decrypt_message(KeySequence(0, 4), envelope, std::nullopt), to_bytes("secret"));
}

TEST_F(HardwareKeystore, InitKeystoreHookSeesTheFinishedKeystore) {
  // Has to exist before the first keystore is made, since the hook records keystores only as they
  // are created.
  RecordingPlugin plugin;
  keystore(account_map());
  JsonDB db(json{{"keystore", account_map()}});
  load_keystore(db, "keystore");
  // The registered constructor alone runs no hook.
  make_sim_device_keystore(account_map());
  // One entry comes from keystore() and one from load_keystore(); the bare constructor call adds
  // none.
  EXPECT_EQ(plugin.seen, (std::vector<std::string>{"hw[simdevice] Simulated device", "hw[simdevice] Simulated device"}));
}

TEST_F(HardwareKeystore, SharedByThreads) {
  const auto ks = keystore(account_map());
  std::vector<std::thread> threads;
  // The threads only count failures, and the result is checked once after the join.
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Threads 0 and 2 change the label and threads 1 and 3 read. Each writer builds its own
        // device and client, so the object written to by several threads is the keystore.
        if (t % 2 == 0) {
          SimDeviceClient client(std::make_shared<SimDevice>(device_->root(), i % 2 ? "a" : "b", std::nullopt));
          ks->opportunistically_fill_in_missing_info_from_device(client);
        } else {
          const auto label = ks->label();
          // The label starts as "Bob's device" and is only ever replaced by "a" or "b", so an
          // absent one would mean that a reader saw a half-done update.
          if (!label) ++failures;
          if (ks->dump().at("xpub") != account_map().at("xpub")) ++failures;
          ks->paired();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}
