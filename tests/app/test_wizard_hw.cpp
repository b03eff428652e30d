// The wizard's hardware steps with the simulated device plugin: the device
// choice (no device, a plugin or device that fails, a refused PIN, a device
// unplugged on the way, outdated firmware), the derivation page, the
// keystore the wizard builds, the file it writes (opened again, its first
// addresses derived here from the device's seed), and decrypting a file
// with the device.
#include <gtest/gtest.h>

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/base_wizard.h"
#include "app/hw_device_manager.h"
#include "app/hw_plugin_base.h"
#include "app/plugins.h"
#include "core/bip32.h"
#include "core/bitcoin.h"
#include "core/exceptions.h"
#include "core/simple_config.h"
#include "core/util.h"
#include "tests/support/scripted_wizard.h"
#include "tests/support/sim_device.h"
#include "tests/support/sim_device_plugin.h"
#include "tests/support/test_util.h"
#include "wallet/keystore.h"
#include "wallet/storage.h"
#include "wallet/wallet.h"
#include "wallet/wallet_db.h"

namespace vantorel {
namespace {

using test_support::TempDir;

// ---------------------------------------------------------------------------
// The scripted front end (tests/support/scripted_wizard.h)

using test_support::Answer;
using test_support::PageShown;
using test_support::ScriptEnded;
using test_support::ScriptedWizard;
using test_support::derivation;
using test_support::encrypt_file;
using test_support::next_page;
using test_support::pick;
using test_support::pick_later;

// ---------------------------------------------------------------------------
// Independent derivations from a device's seed

const std::string kStorageEncryptionPath = "m/5652814'/1112098098'";

BIP32Node device_root(std::uint8_t fill) { return BIP32Node::from_rootseed(Bytes(32, fill), "standard"); }

// The device's xpub at the path, written for the script type.
std::string device_xpub(std::uint8_t fill, const std::string& path, const std::string& xtype) {
  return BIP32Node::from_rootseed(Bytes(32, fill), xtype).subkey_at_private_derivation(path).to_xpub();
}

std::vector<std::string> first_addresses(const BIP32Node& root, const std::string& account_path,
                                         const std::string& txin_type, int count = 3) {
  const BIP32Node account = root.subkey_at_private_derivation(account_path);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    const BIP32Node child = account.subkey_at_public_derivation(std::vector<std::uint32_t>{0, std::uint32_t(i)});
    out.push_back(pubkey_to_address(txin_type, bh2u(child.eckey().get_public_key_bytes(true))));
  }
  return out;
}

std::string file_password(const BIP32Node& root) {
  return bh2u(root.subkey_at_private_derivation(kStorageEncryptionPath).eckey().get_public_key_bytes(true));
}

// The no-device page for the debug text, as the user reads it.
std::string no_device_text(const std::string& debug) {
  return "No hardware device detected.\nTo trigger a rescan, press 'Next'.\n\n"
         "On Linux, you might have to add a new permission to your udev rules.\n\n\nDebug message\n" +
         debug;
}

// ---------------------------------------------------------------------------

class WizardHwTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_sim_devices();
    set_sim_device_library_version("1.0.0");
    sim_device_handler()->reset();
    register_sim_device_plugin_package();
  }
  void TearDown() override {
    plugins_.reset();
    config_.reset();
    clear_sim_devices();
    sim_device_handler()->reset();
    set_sim_device_library_version("1.0.0");
    unregister_sim_device_plugin_package();
    unregister_keystore(SIM_DEVICE_PLUGIN_NAME);
  }

  // A fresh plugin loader and device table, for one case of a table.
  void reset_case() {
    plugins_.reset();
    config_.reset();
    clear_sim_devices();
    sim_device_handler()->reset();
    set_sim_device_library_version("1.0.0");
  }

  Plugins& plugins() {
    if (!plugins_) {
      config_ = std::make_unique<SimpleConfig>(json{{"vantorel_path", dir_.str()}});
      plugins_ = std::make_unique<Plugins>(*config_, "qt");
    }
    return *plugins_;
  }
  std::unique_ptr<ScriptedWizard> wizard(std::vector<Answer> answers) {
    Plugins& loader = plugins();
    return std::make_unique<ScriptedWizard>(*config_, loader, std::move(answers));
  }
  static SimDevice& device(std::uint8_t fill, std::string label) {
    return add_sim_device(Bytes(32, fill), std::move(label), "soft-" + std::to_string(fill));
  }
  static std::string key_of(const SimDevice& dev) { return std::string(SIM_DEVICE_PLUGIN_NAME) + ":" + dev.serial(); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Opens the file as the program does and checks its first addresses.
  void expect_wallet(const std::string& file, const std::optional<std::string>& file_password,
                     const std::vector<std::string>& expected) {
    auto storage = std::make_shared<WalletStorage>(file);
    if (file_password) {
      ASSERT_TRUE(storage->is_encrypted_with_hw_device());
      storage->decrypt(*file_password);
    } else {
      ASSERT_FALSE(storage->is_encrypted());
    }
    auto db = std::make_shared<WalletDB>(storage->read(), /*manual_upgrades=*/false);
    auto wallet = Wallet(db, storage, *config_);
    std::vector<std::string> got = wallet->get_receiving_addresses();
    ASSERT_GE(got.size(), expected.size());
    got.resize(expected.size());
    EXPECT_EQ(got, expected);
  }

  TempDir dir_;
  std::unique_ptr<SimpleConfig> config_;
  std::unique_ptr<Plugins> plugins_;
};

TEST_F(WizardHwTest, StandardWalletFromADeviceAfterNoDeviceAWrongAndARefusedPin) {
  SimDevice* dev = nullptr;
  auto plug_in = [&] {
    dev = &device(3, "my device");
    dev->set_pin("1234");
    sim_device_handler()->push_pin("0000");  // wrong
  };
  auto dev_key = [&] { return key_of(*dev); };
  const std::string account = bip44_derivation(0, 84);
  auto w = wizard({
      pick("standard"),
      pick("choose_hw_device"),
      next_page(plug_in),         // no device yet
      pick_later(dev_key),        // wrong PIN
      pick_later(dev_key),        // the user cancels the PIN (no answer queued)
      pick_later(dev_key, [] { sim_device_handler()->push_pin("1234"); }),
      derivation(account, "p2wpkh"),
      encrypt_file(true),
  });
  w->run("new");
  ASSERT_TRUE(w->terminated);
  EXPECT_FALSE(w->aborted);
  ASSERT_NE(dev, nullptr);

  EXPECT_EQ(w->page_names(), (std::vector<std::string>{"choice", "choice", "confirm", "choice", "choice", "choice",
                                                       "derivation", "storage_encryption"}));
  const PageShown& none = w->pages[2];
  EXPECT_EQ(none.title, "Hardware Keystore");
  EXPECT_EQ(none.message, no_device_text("  No exceptions encountered."));
  const PageShown& list = w->pages[3];
  EXPECT_EQ(list.title, "Hardware Keystore");
  EXPECT_EQ(list.message, "Select a device:");
  EXPECT_EQ(list.keys, (std::vector<std::string>{key_of(*dev)}));
  EXPECT_EQ(list.labels, (std::vector<std::string>{"my device [Simulated device, initialized, simulated]"}));
  // The wrong PIN is shown; the cancelled one is not.
  EXPECT_EQ(w->errors, (std::vector<std::string>{"Simulated device: invalid PIN"}));
  EXPECT_EQ(dev->wrong_pins, 1);
  // Scans and device exchanges ran off the front end's thread.
  ASSERT_FALSE(w->task_threads.empty());
  for (const auto& id : w->task_threads) EXPECT_NE(id, std::this_thread::get_id());

  // The keystore map the wizard built.
  const json& ks = w->data.at("keystore");
  EXPECT_EQ(ks.at("type"), "hardware");
  EXPECT_EQ(ks.at("hw_type"), "simdevice");
  EXPECT_EQ(ks.at("derivation"), account);
  EXPECT_EQ(ks.at("root_fingerprint"), dev->root_fingerprint());
  EXPECT_EQ(ks.at("xpub"), device_xpub(3, account, "p2wpkh"));
  EXPECT_EQ(xpub_type(ks.at("xpub").get<std::string>()), "p2wpkh");
  EXPECT_EQ(ks.at("label"), "my device");
  EXPECT_EQ(ks.at("soft_device_id"), "soft-3");
  EXPECT_EQ(w->data.at("wallet_type"), "standard");

  // The file is encrypted with the device's password.
  ASSERT_TRUE(w->pw_args);
  EXPECT_EQ(w->pw_args->storage_enc_version, StorageEncryptionVersion::XPUB_PASSWORD);
  EXPECT_EQ(w->pw_args->password, file_password(device_root(3)));
  const std::string file = path("hw_wallet");
  w->create_storage(file);
  expect_wallet(file, file_password(device_root(3)), first_addresses(device_root(3), account, "p2wpkh"));
}

TEST_F(WizardHwTest, DeviceUnpluggedOnTheDerivationPageIsChosenAgainOncePluggedBack) {
  SimDevice& dev = device(4, "travel");
  const std::string account = bip44_derivation(0, 49);
  auto w = wizard({
      pick("standard"),
      pick("choose_hw_device"),
      pick(key_of(dev)),
      derivation(account, "p2wpkh-p2sh", [&] { dev.connected = false; }),
      next_page([&] { dev.connected = true; }),  // no device any more
      pick(key_of(dev)),
      derivation(account, "p2wpkh-p2sh"),
      encrypt_file(false),
  });
  w->run("new");
  ASSERT_TRUE(w->terminated);
  EXPECT_EQ(w->page_names(), (std::vector<std::string>{"choice", "choice", "choice", "derivation", "confirm",
                                                       "choice", "derivation", "storage_encryption"}));
  EXPECT_EQ(w->errors,
            (std::vector<std::string>{"Failed to create a client for this device.\nMake sure it is in the correct state."}));
  EXPECT_EQ(w->pages[4].message, no_device_text("  No exceptions encountered."));
  // The abandoned derivation left nothing behind.
  EXPECT_EQ(w->data.at("keystore").at("xpub"), device_xpub(4, account, "p2wpkh-p2sh"));
  const std::string file = path("hw_wallet");
  w->create_storage(file);
  expect_wallet(file, std::nullopt, first_addresses(device_root(4), account, "p2wpkh-p2sh"));
}

TEST_F(WizardHwTest, NoDevicePageNamesWhatFailed) {
  struct Case {
    std::string name;
    std::function<void()> arrange;  // before the plugin loader exists
    std::string debug;              // what the debug text holds
  };
  const std::vector<Case> cases = {
      {"library missing",
       [] {
         device(5, "fine");
         set_sim_device_library_version(std::nullopt);
       },
       "  simdevice: (error getting device infos)\n    Missing libraries for simdevice."},
      {"device broken", [] { device(5, "broken").broken = true; },
       "  simdevice: (error getting device infos)\n    Simulated device: cannot open the device\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_case();
    c.arrange();
    // A working device is listed only when the plugin can talk to it.
    auto w = wizard({pick("standard"), pick("choose_hw_device"), next_page()});
    EXPECT_THROW(w->run("new"), ScriptEnded);
    ASSERT_EQ(w->page_names(), (std::vector<std::string>{"choice", "choice", "confirm", "confirm"}));
    const std::string& message = w->pages[2].message;
    EXPECT_EQ(message.rfind(no_device_text(""), 0), 0u) << message;
    EXPECT_NE(message.find(c.debug), std::string::npos) << message;
    // "Next" scans again.
    EXPECT_EQ(w->pages[3].message, message);
  }
}

// A hardware plugin package whose plugin cannot be built.
TEST_F(WizardHwTest, PluginThatFailedToLoadIsNamedInTheDebugText) {
  register_plugin_package("brokenhw", [] {
    PluginDescription d;
    d.fullname = "Broken device";
    d.available_for = {"qt"};
    d.registers_keystore = KeystoreRegistration{"hardware", "brokenhw", "Broken device"};
    d.modules.emplace("qt", [](Plugins&, SimpleConfig&, const std::string&) -> std::unique_ptr<BasePlugin> {
      throw std::runtime_error("no usb library\nlibusb-1.0 not found");
    });
    d.keystore_factory = [](BasePlugin&, const json&) -> std::shared_ptr<Hardware_KeyStore> { return nullptr; };
    return d;
  });
  struct Unregister {
    ~Unregister() {
      unregister_plugin_package("brokenhw");
      unregister_keystore("brokenhw");
    }
  } unregister;
  SimDevice& dev = device(6, "ok");
  auto w = wizard({pick("standard"), pick("choose_hw_device")});
  EXPECT_THROW(w->run("new"), ScriptEnded);
  // The working device is still offered.
  ASSERT_EQ(w->page_names(), (std::vector<std::string>{"choice", "choice", "choice"}));
  EXPECT_EQ(w->pages[2].keys, (std::vector<std::string>{key_of(dev)}));

  // Without a working device, the failure is on the page.
  dev.connected = false;
  auto again = wizard({pick("standard"), pick("choose_hw_device")});
  EXPECT_THROW(again->run("new"), ScriptEnded);
  ASSERT_EQ(again->page_names(), (std::vector<std::string>{"choice", "choice", "confirm"}));
  const std::string& message = again->pages[2].message;
  EXPECT_NE(message.find("  brokenhw: (error during plugin init)\n    You might have an incompatible library.\n    "),
            std::string::npos)
      << message;
  EXPECT_NE(message.find("no usb library\n    libusb-1.0 not found\n"), std::string::npos) << message;
}

TEST_F(WizardHwTest, OutdatedFirmwareIsIgnoredOnlyWhenTheUserSaysSo) {
  SimDevice& dev = device(7, "old");
  dev.outdated_firmware = true;
  const std::string account = bip44_derivation(0, 84);
  auto w = wizard({
      pick("standard"),
      pick("choose_hw_device"),
      pick(key_of(dev)),  // asked: no
      pick(key_of(dev)),  // asked: yes
      pick(key_of(dev)),
      derivation(account, "p2wpkh"),
      encrypt_file(false),
  });
  w->question_answers = {false, true};
  w->run("new");
  ASSERT_TRUE(w->terminated);
  ASSERT_EQ(w->questions.size(), 2u);
  for (const auto& [title, message] : w->questions) {
    EXPECT_EQ(title, "Outdated device firmware");
    EXPECT_NE(message.find("Ignore and continue?"), std::string::npos);
  }
  EXPECT_TRUE(w->errors.empty());
  EXPECT_EQ(w->data.at("keystore").at("xpub"), device_xpub(7, account, "p2wpkh"));
}

TEST_F(WizardHwTest, UnsupportedScriptTypeStaysOnTheDerivationPage) {
  SimDevice& dev = device(8, "no segwit");
  dev.unsupported_xtypes = {"p2wpkh"};
  const std::string account = bip44_derivation(0, 49);
  auto w = wizard({
      pick("standard"),
      pick("choose_hw_device"),
      pick(key_of(dev)),
      derivation(bip44_derivation(0, 84), "p2wpkh"),
      derivation(account, "p2wpkh-p2sh"),
      encrypt_file(false),
  });
  w->run("new");
  ASSERT_TRUE(w->terminated);
  EXPECT_EQ(w->errors, (std::vector<std::string>{"This type of script is not supported with Simulated device."}));
  const auto derivation_pages = w->pages_named("derivation");
  ASSERT_EQ(derivation_pages.size(), 2u);
  // Shown again in the same place of the back stack.
  EXPECT_EQ(derivation_pages[1].stack, derivation_pages[0].stack);
  EXPECT_EQ(xpub_type(w->data.at("keystore").at("xpub").get<std::string>()), "p2wpkh-p2sh");
  const std::string file = path("hw_wallet");
  w->create_storage(file);
  expect_wallet(file, std::nullopt, first_addresses(device_root(8), account, "p2wpkh-p2sh"));
}

TEST_F(WizardHwTest, DeviceDecryptsTheFileItEncryptedAndAnotherDeviceIsRefused) {
  SimDevice& dev = device(9, "owner");
  const std::string account = bip44_derivation(0, 84);
  const std::string file = path("hw_wallet");
  {
    auto w = wizard({pick("standard"), pick("choose_hw_device"), pick(key_of(dev)), derivation(account, "p2wpkh"),
                     encrypt_file(true)});
    w->run("new");
    ASSERT_TRUE(w->terminated);
    w->create_storage(file);
  }
  // The program starts again: no device is paired.
  plugins_.reset();
  config_.reset();
  {
    auto storage = std::make_shared<WalletStorage>(file);
    ASSERT_TRUE(storage->is_encrypted_with_hw_device());
    auto w = wizard({pick(key_of(dev))});
    w->choose_hw_device(HWD_SETUP_DECRYPT_WALLET, storage);
    EXPECT_TRUE(storage->is_past_initial_decryption());
    EXPECT_TRUE(w->page_names() == std::vector<std::string>{"choice"});
  }
  {
    SimDevice& other = device(10, "stranger");
    dev.connected = false;
    auto storage = std::make_shared<WalletStorage>(file);
    auto w = wizard({pick(key_of(other))});
    EXPECT_THROW(w->choose_hw_device(HWD_SETUP_DECRYPT_WALLET, storage), InvalidPassword);
    EXPECT_FALSE(storage->is_past_initial_decryption());
    // The session is cleared so that another passphrase can be entered.
    auto client = std::dynamic_pointer_cast<SimDeviceClient>(
        plugins().device_manager()->client_by_id(other.serial(), /*scan_now=*/false));
    ASSERT_NE(client, nullptr);
    EXPECT_FALSE(client->has_session());
  }
}

TEST_F(WizardHwTest, HardwareCosignerOfAMultisigWallet) {
  SimDevice& dev = device(11, "cosigner");
  const std::string account = purpose48_derivation(0, "p2wsh");
  auto w = wizard({pick("choose_hw_device"), pick(key_of(dev)), derivation(account, "p2wsh")});
  // Enter the flow after the multisig page.
  w->wallet_type = "multisig";
  w->n = 2;
  w->data["wallet_type"] = "2of2";
  EXPECT_THROW(w->run("choose_keystore"), ScriptEnded);
  ASSERT_EQ(w->keystores.size(), 1u);
  auto* hw = dynamic_cast<Hardware_KeyStore*>(w->keystores[0].get());
  ASSERT_NE(hw, nullptr);
  EXPECT_EQ(hw->xpub(), device_xpub(11, account, "p2wsh"));
  // Its master public key is shown for the other cosigners.
  ASSERT_EQ(w->pages.back().page, "show_xpub");
  EXPECT_EQ(w->pages.back().message, device_xpub(11, account, "p2wsh"));
}

TEST_F(WizardHwTest, RoundThatFailsAfterTheKeystoreLeavesNothingBehind) {
  // Two devices the manager cannot tell apart (same label, no soft id): when
  // the wizard asks the keystore's device for the file password, the user
  // must pick one.  The first time the user picks none.
  SimDevice& first = add_sim_device(Bytes(32, 12), "twin");
  SimDevice& second = add_sim_device(Bytes(32, 13), "twin");
  const std::string account = bip44_derivation(0, 84);
  auto w = wizard({
      pick("standard"),
      pick("choose_hw_device"),
      pick(key_of(first)),
      derivation(account, "p2wpkh"),  // then the password request is cancelled
      pick(key_of(second), [] { sim_device_handler()->push_choice(1); }),
      derivation(account, "p2wpkh"),
      encrypt_file(true),
  });
  w->run("new");
  ASSERT_TRUE(w->terminated);
  EXPECT_EQ(sim_device_handler()->seen().choice_labels.size(), 2u);
  // Only the second round's keystore is in the wallet.
  ASSERT_EQ(w->keystores.size(), 1u);
  EXPECT_EQ(w->data.at("keystore").at("xpub"), device_xpub(13, account, "p2wpkh"));
  EXPECT_EQ(w->pw_args->password, file_password(device_root(13)));
  const std::string file = path("hw_wallet");
  w->create_storage(file);
  expect_wallet(file, file_password(device_root(13)), first_addresses(device_root(13), account, "p2wpkh"));
}

}  // namespace
}  // namespace vantorel
