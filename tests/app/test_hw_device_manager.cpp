// The hardware device manager with the simulated device plugin: scanning,
// pairing, choosing a device, the worker thread and the time-out job.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/hw_device_manager.h"
#include "app/hw_plugin_base.h"
#include "app/plugins.h"
#include "core/asyncio.h"
#include "core/ecc.h"
#include "core/simple_config.h"
#include "core/threads.h"
#include "tests/support/sim_device.h"
#include "tests/support/sim_device_plugin.h"
#include "tests/support/test_util.h"
#include "tests/support/wallet_test_util.h"
#include "wallet/plugin_hooks.h"
#include "wallet/wallet.h"
#include "wallet/keystore.h"

namespace vantorel {
namespace {

using test_support::error_text;
using test_support::LogCapture;
using test_support::TempDir;
using test_support::wallet_from_records;

// The signing test appends "/0/0" to this path to reach the key of the first address, so it
// carries no trailing slash.
constexpr const char* kAccount = "m/84'/1'/0'";

// The result is a plain double, so the signing test can shift it by an hour either way and hand it
// to the manager as its clock.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The simulated devices, their handler and the library version are state outside the fixture that
// outlives a test. SetUp and TearDown therefore both reset them, and no test sees the devices or
// scripted answers of another.
class DeviceMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_sim_devices();
    set_sim_device_library_version("1.0.0");
    sim_device_handler()->reset();
    // The package has to be registered before the loader below is asked for the plugin by its
    // name.
    register_sim_device_plugin_package();
    config_ = std::make_unique<SimpleConfig>(json{{"vantorel_path", dir_.str()}});
    plugins_ = std::make_unique<Plugins>(*config_, "cmdline");
    // Casting the address rather than the reference gives null for a plugin of another type, which
    // the next check reports instead of a thrown bad_cast.
    plugin_ = dynamic_cast<SimDeviceHardwarePlugin*>(&plugins_->get_plugin(SIM_DEVICE_PLUGIN_NAME));
    ASSERT_NE(plugin_, nullptr);
    mgr_ = plugins_->device_manager();
    ASSERT_NE(mgr_, nullptr);
  }
  void TearDown() override {
    // The manager reference goes first, then the loader it came from; config_, which the loader
    // was built on, lives until the fixture itself is destroyed.
    mgr_.reset();
    plugins_.reset();
    clear_sim_devices();
    sim_device_handler()->reset();
    // One test sets the version to "unknown"; putting it back keeps that from refusing the scans
    // of whatever runs next.
    set_sim_device_library_version("1.0.0");
    unregister_sim_device_plugin_package();
    unregister_keystore(SIM_DEVICE_PLUGIN_NAME);
  }

  // The seed is one byte repeated 32 times, so tests tell their devices apart by giving each a
  // different number. The device is attached as well as created, unlike a SimDevice constructed
  // directly.
  static SimDevice& device(std::uint8_t seed, std::string label, std::optional<std::string> soft_id = std::nullopt) {
    return add_sim_device(Bytes(32, seed), std::move(label), std::move(soft_id));
  }
  // A keystore of `device`'s account, with the label and soft id given.
  static std::shared_ptr<SimDevice_KeyStore> keystore_of(const SimDevice& device, std::optional<std::string> label,
                                                         std::optional<std::string> soft_id) {
    // The map starts with the device's own values. A missing label or soft id is written as null
    // rather than left alone, because otherwise the keystore would keep the one the map came with.
    json map = sim_device_keystore_map(device, kAccount, "p2wpkh");
    map["label"] = label ? json(*label) : json(nullptr);
    map["soft_device_id"] = soft_id ? json(*soft_id) : json(nullptr);
    return make_hardware_keystore<SimDevice_KeyStore>(map);
  }
  // Answers are scripted on, and questions read back from, this one shared handler, so a reset()
  // drops both.
  std::shared_ptr<SimDeviceHandler> user() const { return sim_device_handler(); }

  // Declared before config_, whose path points into it, so that the directory is removed only
  // after the config is gone.
  TempDir dir_;
  std::unique_ptr<SimpleConfig> config_;
  std::unique_ptr<Plugins> plugins_;
  // Not owned. A test that rebuilds plugins_ has to fetch the plugin again instead of using this
  // pointer.
  SimDeviceHardwarePlugin* plugin_ = nullptr;
  std::shared_ptr<DeviceMgr> mgr_;
};

// ---------------------------------------------------------------------------
// Choosing a device

TEST_F(DeviceMgrTest, SelectDeviceRules) {
  struct Dev {
    std::string label;
    std::optional<std::string> soft_id;
  };
  // One row of the selection table. Either `chosen` is set and `error` is empty, or the other way
  // round: the error text is compared for every row, so a success must leave it empty.
  struct Case {
    std::string name;
    std::vector<Dev> devices;
    std::optional<std::string> ks_label;
    std::optional<std::string> ks_soft_id;
    bool allow_user_interaction;
    std::optional<int> user_choice;  // scripted answer to the choice
    // The chosen device's index, or the error's kind.
    std::optional<std::size_t> chosen;
    std::string error;
    // Whether the handler recorded any question, which separates an automatic choice from one the
    // user made.
    bool asked;
  };
  // In the first row both devices are called "desk", so only the soft id "id-2" can decide, giving
  // index 1 without a question. In the third, "id-9" matches no device and the label "desk" gives
  // index 0. The last row differs from the placeholder row by the keystore's soft id "id-7": as
  // the lone device reports "id-1", it is not taken silently and the user has to confirm it.
  const std::vector<Case> cases = {
      {"soft id wins over an ambiguous label", {{"desk", "id-1"}, {"desk", "id-2"}}, "desk", "id-2", false,
       std::nullopt, 1, "", false},
      {"unique label", {{"desk", std::nullopt}, {"travel", std::nullopt}}, "travel", std::nullopt, false,
       std::nullopt, 1, "", false},
      {"unknown soft id falls back to the label", {{"desk", "id-1"}, {"travel", "id-2"}}, "desk", "id-9", false,
       std::nullopt, 0, "", false},
      {"single device, placeholder label", {{" ", std::nullopt}}, " ", std::nullopt, false, std::nullopt, 0, "",
       false},
      {"single device, keystore without label", {{"desk", std::nullopt}}, std::nullopt, std::nullopt, false,
       std::nullopt, 0, "", false},
      {"same labels: the user chooses", {{"desk", std::nullopt}, {"desk", std::nullopt}}, "desk", std::nullopt, true,
       1, 1, "", true},
      {"same labels without interaction", {{"desk", std::nullopt}, {"desk", std::nullopt}}, "desk", std::nullopt,
       false, std::nullopt, std::nullopt, "CannotAutoSelectDevice", false},
      {"the user chooses nothing", {{"desk", std::nullopt}, {"desk", std::nullopt}}, "desk", std::nullopt, true,
       std::nullopt, std::nullopt, "UserCancelled", true},
      {"single device with another label is not taken blindly", {{"desk", std::nullopt}}, "travel", std::nullopt,
       false, std::nullopt, std::nullopt, "CannotAutoSelectDevice", false},
      {"single device, keystore soft id unknown", {{" ", "id-1"}}, " ", "id-7", true, 0, 0, "", true},
  };
  // No attached device has this seed, as theirs repeat the bytes 10 and 11. The keystore's key
  // thus matches none of them, and the choice can rest only on labels and soft ids; comparing the
  // xpub is left to pairing.
  const BIP32Node unrelated = BIP32Node::from_rootseed(Bytes(32, 0x99), "standard");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Devices of the previous row would otherwise still be candidates, and its questions would
    // count in `asked`.
    clear_sim_devices();
    user()->reset();
    std::vector<SimDevice*> devs;
    // Seeds count up from 10, so two devices with the same label are still different devices and
    // the serial shows which was chosen.
    for (std::size_t i = 0; i < c.devices.size(); ++i)
      devs.push_back(&device(static_cast<std::uint8_t>(10 + i), c.devices[i].label, c.devices[i].soft_id));
    // Constructed directly and never attached, so it only lends its key to the keystore and cannot
    // be selected.
    SimDevice keystore_device(unrelated, "unused", std::nullopt);
    const auto ks = keystore_of(keystore_device, c.ks_label, c.ks_soft_id);
    // With nothing scripted the handler answers with no choice, which is how the "chooses nothing"
    // row arrives at UserCancelled.
    if (c.user_choice) user()->push_choice(c.user_choice);
    std::optional<DeviceInfo> info;
    std::string error;
    try {
      info = mgr_->select_device(*plugin_, user(), *ks, std::nullopt, c.allow_user_interaction);
    } catch (const VantorelError& e) {
      // Comparing the kind by name lets one table expect different exception types. An exception
      // that is not a VantorelError escapes and fails the test.
      error = e.kind();
    }
    EXPECT_EQ(error, c.error);
    if (c.chosen) {
      ASSERT_TRUE(info);
      EXPECT_EQ(info->device.id_, devs[*c.chosen]->serial());
      EXPECT_EQ(info->plugin_name, SIM_DEVICE_PLUGIN_NAME);
      EXPECT_EQ(info->model_name, "Simulated device");
    }
    EXPECT_EQ(!user()->seen().questions.empty(), c.asked);
  }
}

TEST_F(DeviceMgrTest, AskingTheUser) {
  // Two devices alike: the question lists both, with what is known of them.
  SimDevice& a = device(1, "desk");
  SimDevice& b = device(2, "desk");
  // Makes the second choice read "wiped" where the first reads "initialized".
  b.initialized = false;
  const auto ks = keystore_of(a, "desk", std::nullopt);
  // Index 0 is the first entry offered, which is the device `a`.
  user()->push_choice(0);
  const DeviceInfo info = mgr_->select_device(*plugin_, user(), *ks);
  EXPECT_EQ(info.device.id_, a.serial());
  const auto seen = user()->seen();
  ASSERT_EQ(seen.questions.size(), 1u);
  EXPECT_EQ(seen.questions[0], "Please select which Simulated device device to use:");
  // Each entry is the device's label followed by its model, its state and its transport, so two
  // devices of the same name can still be told apart by state.
  EXPECT_EQ(seen.choice_labels[0], (std::vector<std::string>{"desk (Simulated device, initialized, simulated)",
                                                               "desk (Simulated device, wiped, simulated)"}));

  // No device: asked to plug it in, until the user gives up.
  clear_sim_devices();
  user()->reset();
  user()->push_yes_no(true);  // try again (still nothing), then no answer: no
  // Giving up at the question ends in UserCancelled with an empty text, unlike the non-interactive
  // call further down, which reports that no device could be selected.
  EXPECT_EQ(error_text<UserCancelled>([&] { mgr_->select_device(*plugin_, user(), *ks); }), "");
  const auto asked = user()->seen().questions;
  ASSERT_EQ(asked.size(), 2u);
  // The name in brackets is the keystore's label, since no device is there to supply one.
  EXPECT_EQ(asked[0],
            "Please insert your Simulated device (desk). Verify the cable is connected and that no other "
            "application is using it.\n\nTry to connect again?");
  // Without interaction nobody is asked.
  user()->reset();
  EXPECT_THROW(mgr_->select_device(*plugin_, user(), *ks, std::nullopt, false), CannotAutoSelectDevice);
  EXPECT_TRUE(user()->seen().questions.empty());
}

// ---------------------------------------------------------------------------
// Pairing, unplugging and the devices' paths

TEST_F(DeviceMgrTest, PairsThenDropsAVanishedDevice) {
  SimDevice& dev = device(3, "desk", "soft-3");
  const auto ks = keystore_of(dev, "desk", "soft-3");
  ASSERT_EQ(ks->handler(), user());  // the plugin's init_keystore hook
  const std::string xpub = *ks->xpub();

  // Not paired yet: nothing without force_pair.
  EXPECT_EQ(plugin_->get_client(*ks, /*force_pair=*/false), nullptr);
  EXPECT_EQ(mgr_->xpub_id(xpub), std::nullopt);

  std::shared_ptr<HardwareClientBase> client;
  // Clears the statuses recorded so far, so that the pair expected below comes from this pairing
  // alone.
  user()->reset();
  {
    LogCapture log(/*debug=*/true);
    client = plugin_->get_client(*ks);
    EXPECT_TRUE(log.contains("Registering simdevice client for device " + dev.serial()));
  }
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(mgr_->xpub_id(xpub), dev.serial());
  EXPECT_EQ(mgr_->xpub_by_id(dev.serial()), xpub);
  EXPECT_EQ(client->handler(), user());
  // One pairing reports twice to the handler: first false, then true once the device is connected.
  EXPECT_EQ(user()->seen().statuses, (std::vector<bool>{false, true}));
  EXPECT_TRUE(ks->has_usable_connection_with_device());
  // The paired client is cached: the same one again, no new session.
  EXPECT_EQ(plugin_->get_client(*ks, false), client);
  // The lookup by device id and the lookup by keystore have to end at the same object; a second
  // client would mean a second session on the device.
  EXPECT_EQ(mgr_->client_by_id(dev.serial()), client);
  EXPECT_EQ(mgr_->client_count(), 1u);

  // Unplugged: the next scan drops the client, unpairs it and tells the
  // handler.
  dev.connected = false;
  // Without this the statuses of the pairing would precede the single false that the scan reports.
  user()->reset();
  EXPECT_TRUE(mgr_->scan_devices().empty());
  EXPECT_EQ(mgr_->client_count(), 0u);
  EXPECT_EQ(mgr_->xpub_id(xpub), std::nullopt);
  EXPECT_EQ(user()->seen().statuses, (std::vector<bool>{false}));
  EXPECT_EQ(plugin_->get_client(*ks, false), nullptr);

  // Plugged in again: paired afresh with a new client.
  dev.connected = true;
  auto again = plugin_->get_client(*ks);
  ASSERT_NE(again, nullptr);
  // `client` still holds the dropped object, so its address cannot have been reused and the
  // inequality proves that a new one was made.
  EXPECT_NE(again, client);
  EXPECT_EQ(mgr_->xpub_id(xpub), dev.serial());
  // Unpairing closes that client.
  const int closes = dev.closes.load();
  mgr_->unpair_xpub(xpub);
  // Compared with the count taken just before, so that a close from the earlier unplugging does
  // not matter.
  EXPECT_EQ(dev.closes.load(), closes + 1);
  EXPECT_EQ(mgr_->client_count(), 0u);
}

// Selection goes by label and may pick a device with the wrong key; pairing then compares xpubs
// and refuses it. A device that gives no xpub at all ends in the same error, and neither failure
// keeps a later attempt from succeeding.
TEST_F(DeviceMgrTest, DeviceAnsweringAnotherXpubCannotBePaired) {
  const std::string unpairable =
      "Vantorel cannot pair with your Simulated device.\n\nBefore you request litecoins to be sent to addresses in "
      "this wallet, ensure you can pair with your device, or that you have its seed (and passphrase, if any).  "
      "Otherwise all litecoins you receive will be unspendable.";
  // The only device (same label) holds another key.
  device(4, "desk");
  // Never attached: the keystore built from it asks for a key that the attached "desk" does not
  // have.
  SimDevice other(BIP32Node::from_rootseed(Bytes(32, 0x44), "standard"), "desk", std::nullopt);
  const auto ks = keystore_of(other, "desk", std::nullopt);
  EXPECT_EQ(error_text<DeviceUnpairableError>([&] { plugin_->get_client(*ks); }), unpairable);
  // A refused device must not stay recorded under the keystore's xpub.
  EXPECT_EQ(mgr_->xpub_id(*ks->xpub()), std::nullopt);

  // A device whose user cancels the PIN gives no answer either.
  clear_sim_devices();
  SimDevice& locked = device(5, "desk");
  locked.set_pin("1234");
  const auto own = keystore_of(locked, "desk", std::nullopt);
  EXPECT_EQ(error_text<DeviceUnpairableError>([&] { plugin_->get_client(*own); }), unpairable);
  // The PIN is asked for once; a cancelled prompt is not repeated within the same attempt.
  EXPECT_EQ(locked.pin_requests.load(), 1);
  // With the right PIN it pairs.
  user()->push_pin("1234");
  EXPECT_NE(plugin_->get_client(*own), nullptr);
  EXPECT_EQ(mgr_->xpub_id(*own->xpub()), locked.serial());
}

TEST_F(DeviceMgrTest, SigningThroughThePairedDevice) {
  SimDevice& dev = device(6, "desk");
  dev.set_pin("2468");
  dev.passphrase_protection = true;
  // The keystore of the hidden wallet of "extra words".
  json map = sim_device_keystore_map(dev, kAccount, "p2wpkh");
  // The passphrase leads to another root key, so the xpub and the root fingerprint both have to be
  // replaced. With the values of the plain wallet, the device unlocked by "extra words" would
  // answer a different xpub and could not be paired.
  map["xpub"] = dev.get_xpub(kAccount, "p2wpkh", "extra words");
  map["root_fingerprint"] = dev.root_fingerprint("extra words");
  const auto ks = make_hardware_keystore<SimDevice_KeyStore>(map);

  // Both answers are queued up front because nothing has paired the device yet: the signing call
  // below does that itself and asks for them on the way.
  user()->push_pin("2468");
  user()->push_passphrase("extra words");
  const Bytes signature = ks->sign_message(KeySequence(0, 0), "hello", std::nullopt);
  // A recoverable message signature is one header byte followed by 64 bytes for r and s.
  EXPECT_EQ(signature.size(), 65u);
  EXPECT_EQ(dev.sessions.load(), 1);
  EXPECT_EQ(dev.sign_message_requests.load(), 1);
  EXPECT_EQ(user()->seen().messages.back(), "Confirm the message on your Simulated device");
  // Made by the hidden wallet's key of the account's first address.
  const ECPubkey signer(dev.root_for_passphrase("extra words")
                            .subkey_at_private_derivation(std::string(kAccount) + "/0/0")
                            .eckey()
                            .get_public_key_bytes(true));
  const std::string hello = "hello";
  // Verification reports a mismatch by throwing, so the absence of an exception is the check.
  EXPECT_NO_THROW(signer.verify_message_for_address(signature, ByteSpan(reinterpret_cast<const std::uint8_t*>(
                                                                            hello.data()),
                                                                        hello.size())));

  // The session stays open: no second PIN.
  ks->sign_message(KeySequence(0, 1), "again", std::nullopt);
  EXPECT_EQ(dev.pin_requests.load(), 1);
  // A refused confirmation cancels.
  dev.refuse_confirmation = true;
  EXPECT_THROW(ks->sign_message(KeySequence(0, 0), "no", std::nullopt), UserCancelled);
  // Left set, the flag would have later signing refused at the device and hide the PIN error
  // expected at the end.
  dev.refuse_confirmation = false;

  // The time-out job closes idle sessions only.
  auto client = std::dynamic_pointer_cast<SimDeviceClient>(mgr_->client_by_id(dev.serial(), false));
  ASSERT_NE(client, nullptr);
  // The refused confirmation has not ended the session, so there is one for the time-out job to
  // judge.
  ASSERT_TRUE(client->has_session());
  config_->set_session_timeout(300);
  // The session was used moments ago. With the clock an hour back its idle time is about -3600,
  // below the limit of 300, and it stays; with the clock an hour ahead it is about 3600 and the
  // session is closed.
  mgr_->set_clock([] { return now_seconds() - 3600; });  // not idle yet
  // Called directly, so the result does not depend on when a background thread would get to it.
  mgr_->run();
  EXPECT_TRUE(client->has_session());
  mgr_->set_clock([] { return now_seconds() + 3600; });  // idle for an hour
  mgr_->run();
  EXPECT_FALSE(client->has_session());
  // A wrong PIN for the new session is refused.
  user()->push_pin("1111");
  // The closed session forces a new unlock, and the wrong PIN reaches the caller as a message fit
  // to show the user.
  EXPECT_EQ(error_text<UserFacingException>([&] { ks->sign_message(KeySequence(0, 0), "x", std::nullopt); }),
            "Simulated device: invalid PIN");
  EXPECT_EQ(dev.wrong_pins.load(), 1);
}

TEST_F(DeviceMgrTest, UnpairedDeviceInfos) {
  SimDevice& good = device(7, "good", "soft-7");
  SimDevice& broken = device(8, "broken");
  broken.broken = true;
  SimDevice& paired = device(9, "paired");
  // Any string serves as the xpub here: binding it to the serial is enough to keep this device out
  // of both lists below, without a client being made.
  mgr_->pair_xpub("xpub-of-another-wallet", paired.serial());

  {
    LogCapture log;
    const auto infos = mgr_->unpaired_device_infos(user(), *plugin_);
    // Only `good` is left: `paired` is taken, and `broken` is logged and skipped because its
    // client cannot be created.
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].device.id_, good.serial());
    EXPECT_EQ(infos[0].label, "good");
    EXPECT_EQ(infos[0].initialized, true);
    EXPECT_EQ(infos[0].soft_device_id, "soft-7");
    EXPECT_EQ(infos[0].device.transport_ui_string, "simulated");
    EXPECT_TRUE(log.contains("failed to create client for simdevice at sim:" + broken.serial() +
                             ": Simulated device: cannot open the device"));
  }
  // The last argument keeps devices that failed, each with its exception. nullopt asks for a scan,
  // whereas the empty vector further down is a list already given, so nothing is found although
  // devices are attached.
  const auto with_failing = mgr_->unpaired_device_infos(user(), *plugin_, std::nullopt, true);
  ASSERT_EQ(with_failing.size(), 2u);
  EXPECT_EQ(with_failing[1].device.id_, broken.serial());
  ASSERT_TRUE(with_failing[1].exception);
  EXPECT_EQ(exception_text(with_failing[1].exception), "Simulated device: cannot open the device");
  // Given devices are not scanned again.
  EXPECT_TRUE(mgr_->unpaired_device_infos(user(), *plugin_, std::vector<Device>{}).empty());
}

TEST_F(DeviceMgrTest, MissingLibraryRefusesTheScan) {
  // A new loader, whose plugin checks its library afresh.
  mgr_.reset();
  plugins_.reset();
  // Has to come before the new loader creates the plugin, as that is when the library is checked.
  set_sim_device_library_version("unknown");
  plugins_ = std::make_unique<Plugins>(*config_, "cmdline");
  auto& plugin = dynamic_cast<SimDeviceHardwarePlugin&>(plugins_->get_plugin(SIM_DEVICE_PLUGIN_NAME));
  device(11, "desk");
  // Loading the plugin with an unusable library succeeds; the refusal comes only when its devices
  // are asked for.
  EXPECT_EQ(error_text<HardwarePluginLibraryUnavailable>(
                [&] { plugins_->device_manager()->unpaired_device_infos(user(), plugin); }),
            "Library version for 'simdevice' is incompatible.\nInstalled: unknown, Needed: 0 <= x < inf");
}

// A task thread a front end would attach to the keystore kind.
class CountingTaskThread : public HardwareTaskThread {
 public:
  // Only counts, since no real thread runs behind it.
  void stop() override { ++stops; }
  std::atomic<int> stops{0};
};

TEST_F(DeviceMgrTest, ClosingTheWalletUnpairsItsDevice) {
  SimDevice& dev = device(12, "desk", "soft-12");
  auto wallet = wallet_from_records({{"keystore", sim_device_keystore_map(dev, kAccount, "p2wpkh")}}, "standard",
                                    *config_);
  auto ks = std::dynamic_pointer_cast<SimDevice_KeyStore>(wallet->get_keystore());
  ASSERT_NE(ks, nullptr);
  ASSERT_NE(plugin_->get_client(*ks), nullptr);
  ASSERT_EQ(mgr_->xpub_id(*ks->xpub()), dev.serial());
  auto thread = std::make_shared<CountingTaskThread>();
  // The thread belongs to the keystore class and not to `ks`, so it would stay there for later
  // tests if the end of this one did not take it away.
  SimDevice_KeyStore::class_state().set_thread(thread);

  // The hook is run by hand, so the unpairing and the stopped thread come from its handlers and
  // not from the wallet being destroyed.
  run_hook<hooks::close_wallet>(*wallet);
  EXPECT_EQ(mgr_->xpub_id(*ks->xpub()), std::nullopt);
  EXPECT_EQ(mgr_->client_count(), 0u);
  EXPECT_EQ(dev.closes.load(), 1);
  EXPECT_EQ(thread->stops.load(), 1);
  SimDevice_KeyStore::class_state().set_thread(nullptr);
}

// ---------------------------------------------------------------------------
// Enumeration

// HID entries chosen by the test in place of the USB bus.
class FakeHidMgr : public DeviceMgr {
 public:
  using DeviceMgr::DeviceMgr;
  std::vector<HidEnumerationEntry> entries;

 protected:
  // Replaces only the reading of the bus; matching entries to claims and building the ids is still
  // done by DeviceMgr.
  std::vector<HidEnumerationEntry> enumerate_hid_devices() override { return entries; }
};

TEST_F(DeviceMgrTest, ScanCombinesHidAndExtraEnumerations) {
  // Separate from the loader's manager, so it knows no claims beyond those registered below.
  auto mgr = std::make_shared<FakeHidMgr>(*config_);
  auto entry = [](std::uint16_t vendor, std::uint16_t product, std::string serial) {
    HidEnumerationEntry e;
    e.path = "/dev/hidraw" + std::to_string(product);
    e.vendor_id = vendor;
    e.product_id = product;
    e.serial_number = std::move(serial);
    e.interface_number = 1;
    e.usage_page = 2;
    return e;
  };
  // The first entry is claimed by its exact vendor and product, the second by its vendor alone,
  // and the third by nobody, so it is left out. Two entries and the one from the extra function
  // make the three devices expected.
  mgr->entries = {entry(0x1234, 1, "S1"), entry(0x5678, 9, ""), entry(0x9999, 1, "unclaimed")};
  mgr->register_devices({{0x1234, 1}}, *plugin_);
  mgr->register_vendor_ids({0x5678}, *plugin_);
  mgr->register_enumerate_func([] { return std::vector<Device>{Device{"extra:1", 0, "X1", {1, 2}, 0, "bluetooth"}}; },
                               "extra_enum");
  // A function that throws must cost only its own devices: the scan logs it and goes on.
  mgr->register_enumerate_func([]() -> std::vector<Device> { throw VantorelError("boom"); }, "broken_enum");

  LogCapture log;
  const std::vector<Device> devices = mgr->scan_devices();
  ASSERT_EQ(devices.size(), 3u);
  // The id is the serial number followed by interface and usage page: "S1", 1 and 2 give "S112".
  // Without a serial number the path takes its place, so "/dev/hidraw9" becomes "/dev/hidraw912".
  EXPECT_EQ(devices[0].id_, "S112");
  EXPECT_EQ(devices[1].id_, "/dev/hidraw912");  // the vendor's claim, no serial number
  EXPECT_EQ(devices[1].product_key, (ProductKey{0x5678, 9}));
  // Ids from an extra function are used as given, with nothing appended.
  EXPECT_EQ(devices[2].id_, "X1");
  EXPECT_TRUE(log.contains("custom device enum failed. func broken_enum, error boom"));

  // Without any HID device only the extra functions find devices; the real
  // bus of this machine is read without harm.
  mgr->entries.clear();
  EXPECT_EQ(mgr->scan_devices().size(), 1u);
  // What is plugged into this machine is unknown, so only the absence of an exception can be
  // checked.
  EXPECT_NO_THROW(mgr_->scan_devices());

  // A plugin that goes away takes its claims and functions along.
  mgr->forget_plugin(*plugin_);
  EXPECT_EQ(mgr->scan_devices().size(), 1u);  // the extra function has no owner
}

// ---------------------------------------------------------------------------
// The worker thread

TEST(HwdThread, RunsDeviceWorkOnOneThread) {
  EXPECT_FALSE(is_hwd_thread());
  EXPECT_EQ(error_text<std::logic_error>([] { assert_runs_in_hwd_thread(); }),
            "must only be called from HWD communication thread");
  // The call blocks and hands back what the function returns, here the name of the thread it ran
  // on.
  const std::string name = run_in_hwd_thread([] {
    assert_runs_in_hwd_thread();
    // Nested calls run in place instead of waiting for themselves.
    return run_in_hwd_thread([] { return current_thread_name(); });
  });
  // rfind with position 0 tests for a prefix, so the thread's name may continue after it.
  EXPECT_EQ(name.rfind("hwd_comms_thread", 0), 0u);
  // An exception thrown on the worker thread reaches the caller with its type and text.
  EXPECT_EQ(error_text<UserFacingException>([] { run_in_hwd_thread([] { throw UserFacingException("device says no"); }); }),
            "device says no");
  int value = 0;
  // Capturing a local by reference is fine because the call returns only after the function has
  // run.
  run_in_hwd_thread([&] { value = 42; });
  EXPECT_EQ(value, 42);
}

// Waiting for a device on the event loop thread would stall everything else the loop serves, so
// the call is refused with a logic_error there, while the same call from the test's thread goes
// through.
TEST(HwdThread, BlockingCallsAreRefusedOnTheEventLoop) {
  TempDir dir;
  SimpleConfig config(json{{"vantorel_path", dir.str()}});
  DeviceMgr mgr(config);
  auto loop = std::make_shared<EventLoop>();
  loop->start();
  // The current loop is global state, so the one found here is kept to be put back at the end.
  auto previous = get_event_loop();
  set_event_loop(loop);
  std::promise<std::string> outcome;
  call_soon_threadsafe(*loop, [&] {
    try {
      mgr.scan_devices();
      // Reached only if the scan was not refused; the text then differs from the expected message
      // and the check shows it.
      outcome.set_value("ran");
    } catch (const std::logic_error& e) {
      outcome.set_value(e.what());
    }
  });
  // The promise holds its shared state from construction, so taking the future after posting the
  // work loses nothing, even if the result is already set.
  auto future = outcome.get_future();
  // The limit keeps get() below from waiting forever on a result that never comes.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(future.get(), "run_in_hwd_thread: blocking call on the event loop thread");
  // Off the loop the same call runs.
  EXPECT_NO_THROW(mgr.scan_devices());
  // The previous loop is put back before this one stops, so that the global never refers to a
  // stopped loop.
  set_event_loop(previous);
  loop->stop();
  loop->join();
}

}  // namespace
}  // namespace vantorel
