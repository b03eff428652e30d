// The hardware plugin base, the terminal device handler and the helpers
// device plugins share.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/hw_plugin_base.h"
#include "app/plugins.h"
#include "core/bip32.h"
#include "core/bitcoin.h"
#include "core/psbt.h"
#include "core/simple_config.h"
#include "core/transaction.h"
#include "tests/support/test_util.h"

namespace vantorel {
namespace {

using test_support::error_text;
using test_support::LogCapture;
using test_support::TempDir;

// ---------------------------------------------------------------------------
// The terminal handler, fed through a real pipe as standard input would be.

class PipedHandler {
 public:
  // The whole input is written before the handler reads a byte, on the same thread, so it must fit
  // in the pipe's buffer; a longer text would block in write for good. The short strings used here
  // fit easily.
  explicit PipedHandler(const std::string& input) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    read_fd_ = fds[0];
    const ssize_t written = ::write(fds[1], input.data(), input.size());
    ::close(fds[1]);  // end of input after what was typed
    // A short write counts as a failure too, since the handler would then see cut-off input. The
    // check comes after the close, so the write end is released on either path.
    if (written != static_cast<ssize_t>(input.size())) throw std::runtime_error("write");
    // The handler is built last because it needs the open read end and the stream that err() later
    // returns. err_ is declared before handler_, so it also outlives the handler.
    handler_ = std::make_unique<CmdLineHandler>(read_fd_, err_);
  }
  // Declaring the destructor rules out implicit moves, and the stream and unique_ptr members rule
  // out copies, so the descriptor has one owner and is closed once.
  ~PipedHandler() { ::close(read_fd_); }
  CmdLineHandler& operator*() { return *handler_; }
  CmdLineHandler* operator->() { return handler_.get(); }
  std::string err() const { return err_.str(); }

 private:
  int read_fd_ = -1;
  std::ostringstream err_;
  std::unique_ptr<CmdLineHandler> handler_;
};

// The letters a to i are positions in a three by three grid whose digits read 7 8 9, 4 5 6, 1 2 3
// from the top row down. Typing "ai" picks the top left and bottom right cells and gives "73".
// Letters may repeat, as "eee" does.
TEST(CmdLineHandler, PinMatrixMapsLettersToTheDeviceGrid) {
  struct Case {
    std::string typed;
    std::optional<std::string> pin;  // none: refused
    std::string error;
  };
  // The refused inputs sit just outside the accepted alphabet: j is the first letter past the
  // grid, digits are not taken as typed PINs, and upper case does not match.
  const std::vector<Case> cases = {
      {"ai\n", "73", ""},
      {"abcdefghi\n", "789456123", ""},
      {"eee\n", "555", ""},
      {"aj\n", std::nullopt, "Character 'j' not in matrix!"},
      {"1\n", std::nullopt, "Character '1' not in matrix!"},
      {"A\n", std::nullopt, "Character 'A' not in matrix!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    PipedHandler h(c.typed);
    if (c.pin) {
      EXPECT_EQ(h->get_pin("Enter your PIN"), c.pin);
    } else {
      EXPECT_EQ(error_text<UserFacingException>([&] { h->get_pin("Enter your PIN"); }), c.error);
    }
    // The prompt and grid are expected for refused input as well, so they must be written before
    // the letters are checked.
    EXPECT_EQ(h.err(), "Enter your PIN\na b c\nd e f\ng h i\n-----\n");
  }
  // End of input: nothing entered, the prompt is cancelled.
  PipedHandler closed("");
  EXPECT_EQ(closed->get_pin("pin"), std::nullopt);
}

TEST(CmdLineHandler, PassphraseConfirmationAsksTwiceAndRefusesAMismatch) {
  {
    PipedHandler h("hidden words\nhidden words\n");
    EXPECT_EQ(h->get_passphrase("Passphrase:", /*confirm=*/true), "hidden words");
    EXPECT_EQ(h.err(), "Passphrase:\nPlease enter the passphrase again to confirm it:\n");
  }
  {
    PipedHandler h("hidden words\nhiden words\n");
    // The second line lacks one letter, so the answers differ and the call throws instead of
    // returning either of them.
    EXPECT_EQ(error_text<UserFacingException>([&] { h->get_passphrase("Passphrase:", true); }),
              "Passphrases do not match.");
  }
  {
    // Without confirmation one answer is enough (the second line stays unread).
    PipedHandler h("one\ntwo\n");
    EXPECT_EQ(h->get_passphrase("Passphrase:", false), "one");
    // The second call must get "two", so whatever the first call reads beyond its own line has to
    // stay available to later calls on the same handler.
    EXPECT_EQ(h->get_passphrase("Again:", false), "two");
  }
  {
    // The empty passphrase is a passphrase; running out of input cancels.
    PipedHandler h("\n\n");
    // Both empty lines are used up here: one as the answer and one as its confirmation. An empty
    // result is therefore distinct from std::nullopt, which means cancelled.
    EXPECT_EQ(h->get_passphrase("Passphrase:", true), "");
    PipedHandler first_only("x\n");
    // The first answer is read but the input ends before the confirmation, which counts as a
    // cancel and not as a mismatch.
    EXPECT_EQ(first_only->get_passphrase("Passphrase:", true), std::nullopt);
  }
}

// Only y in either case counts as yes, and "yY" shows that it may be repeated. "yes" fails because
// of its other letters, and " y" fails because the leading space is not trimmed.
TEST(CmdLineHandler, YesNoQuestionTakesAnEmptyAnswerAsNo) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"y\n", true}, {"Y\n", true}, {"yY\n", true}, {"\n", false}, {"n\n", false},
      {"yes\n", false}, {" y\n", false}, {"", false},  // end of input
  };
  for (const auto& [typed, yes] : cases) {
    SCOPED_TRACE(typed);
    PipedHandler h(typed);
    EXPECT_EQ(h->yes_no_question("Send the coins?"), yes);
    EXPECT_EQ(h.err(), "Send the coins?\n");
  }
}

TEST(CmdLineHandler, OtherPrompts) {
  // One handler serves all the prompts below, each taking the next line, so the order of the calls
  // must match the order of the lines. Adding or moving a prompt shifts the answers of those after
  // it.
  PipedHandler h("\nsecret\n2\n7\nword\n");
  EXPECT_EQ(h->prompt_auth("Code:"), std::nullopt);  // empty answer
  EXPECT_EQ(h->prompt_auth("Code:"), "secret");
  // The user types the number shown in the menu, counted from 1, while the result is an index
  // counted from 0: typing 2 gives 1.
  EXPECT_EQ(h->query_choice("Which one?", {"first", "second"}), 1);
  EXPECT_EQ(h->query_choice("Which one?", {"first", "second"}), std::nullopt);  // out of range
  EXPECT_EQ(h->get_word("Word:"), "word");
  h->show_message("Confirm on the device");
  h->show_error("Something failed");
  EXPECT_NE(h.err().find("1. first\n2. second\n"), std::string::npos);
  EXPECT_NE(h.err().find("Confirm on the device\nSomething failed\n"), std::string::npos);

  // The capture has to exist before update_status runs, because the status goes to the log and not
  // to the error stream checked above.
  LogCapture log(/*debug=*/true);
  h->update_status(true);
  EXPECT_TRUE(log.contains("hw device status True"));
}

// ---------------------------------------------------------------------------
// OP_RETURN outputs

TxOutput output(const std::string& script_hex, std::int64_t value) { return TxOutput(bfh(script_hex), value); }

TEST(HardwareHelpers, OpReturnValidation) {
  // An 80-byte script starting with OP_RETURN (the size check does not read pushes).
  const std::string eighty = "6a4e" + std::string(78 * 2, 'a');
  // The two limits in the table, 80 and 79, only test the boundary if this script is exactly 80
  // bytes: 2 leading bytes plus 78 bytes of 0xaa.
  ASSERT_EQ(bfh(eighty).size(), 80u);
  struct Case {
    std::string script;
    std::int64_t value;
    // The limit applies to the whole script, including the OP_RETURN byte and push bytes, and is
    // inclusive: 80 bytes pass a limit of 80 and fail one of 79.
    std::optional<std::size_t> max_size;
    std::string error;  // empty: accepted
  };
  // A bare 6a without data is accepted here, whereas the Trezor variant tested below refuses it.
  // The nonzero amount is paired with a script that passes at zero, so the amount alone causes
  // that error.
  const std::vector<Case> cases = {
      {"6a0401020304", 0, std::nullopt, ""},
      {"6a", 0, std::nullopt, ""},
      {"6a0401020304", 1, std::nullopt, "Amount for OP_RETURN output must be zero."},
      {"76a914" + std::string(40, '0') + "88ac", 0, std::nullopt, "Only OP_RETURN scripts are supported."},
      {"", 0, std::nullopt, "Only OP_RETURN scripts are supported."},
      {eighty, 0, 80, ""},
      {eighty, 0, 79, "OP_RETURN payload too large.\n(scriptpubkey size 80 > 79)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const TxOutput out = output(c.script, c.value);
    if (c.error.empty()) {
      EXPECT_NO_THROW(validate_op_return_output(out, c.max_size));
    } else {
      EXPECT_EQ(error_text<UserFacingException>([&] { validate_op_return_output(out, c.max_size); }), c.error);
    }
  }
}

// The byte after OP_RETURN must be a direct push length, and exactly that many bytes must follow.
// In 6a0401020304 the length is 4 and the four bytes after it are returned. The longest direct
// push is 0x4b, 75 bytes, which the third case covers.
TEST(HardwareHelpers, TrezorOpReturnNeedsOneConstantPush) {
  const std::string one_push = "Only OP_RETURN scripts, with one constant push, are supported.";
  struct Case {
    std::string script;
    std::string data;   // the pushed data when accepted
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"6a0401020304", "01020304", ""},
      {"6a00", "", ""},
      {"6a4b" + std::string(75 * 2, 'b'), std::string(75 * 2, 'b'), ""},
      {"6a", "", one_push},                                // no push at all
      {"6a0501020304", "", one_push},                      // length byte larger than the rest
      {"6a020102ff", "", one_push},                        // bytes after the push
      {"6a4c0401020304", "", one_push},                    // OP_PUSHDATA1 is not a constant push here
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const TxOutput out = output(c.script, 0);
    // The error field decides which branch runs, not the data field, because 6a00 is accepted and
    // yields empty data.
    if (c.error.empty()) {
      EXPECT_EQ(bh2u(trezor_validate_op_return_output_and_get_data(out)), c.data);
    } else {
      EXPECT_EQ(error_text<UserFacingException>([&] { trezor_validate_op_return_output_and_get_data(out); }),
                c.error);
    }
  }
  // The general checks come first.
  EXPECT_EQ(error_text<UserFacingException>([&] { trezor_validate_op_return_output_and_get_data(output("6a00", 5)); }),
            "Amount for OP_RETURN output must be zero.");
}

// ---------------------------------------------------------------------------
// Key origins of partial transactions

TEST(HardwareHelpers, XpubsAndDerivationSuffixes) {
  // Fixed seeds make every run derive the same keys. The two seeds must differ, since the
  // fingerprints of the roots are what tells the cosigners apart.
  const BIP32Node root_a = BIP32Node::from_rootseed(Bytes(32, 1), "standard");
  const BIP32Node root_b = BIP32Node::from_rootseed(Bytes(32, 2), "standard");
  // Adding BIP32_PRIME marks a step as hardened, so this is 48'/1'/0'/2'. Hardened steps need the
  // private key, which is why the derivation starts at the private roots and converts to public
  // only at the account level.
  const std::vector<std::uint32_t> account = {48 + BIP32_PRIME, 1 + BIP32_PRIME, BIP32_PRIME, 2 + BIP32_PRIME};
  const BIP32Node acct_a = root_a.subkey_at_private_derivation(account).convert_to_public();
  const BIP32Node acct_b = root_b.subkey_at_private_derivation(account).convert_to_public();
  // The fingerprint belongs to the root node, not to the account node. The same value has to
  // appear in bip32_paths and in tx.xpubs for a key to be matched with its xpub.
  const Bytes fp_a = root_a.calc_fingerprint_of_this_node();
  const Bytes fp_b = root_b.calc_fingerprint_of_this_node();

  // Returns the full path from the root, so path_to(0, 5) is 48'/1'/0'/2'/0/5. The last two steps
  // are the suffix the helper is expected to recover.
  auto path_to = [&](std::uint32_t change, std::uint32_t n) {
    std::vector<std::uint32_t> p = account;
    p.push_back(change);
    p.push_back(n);
    return p;
  };
  const Bytes key_a = root_a.subkey_at_private_derivation(path_to(0, 5)).eckey().get_public_key_bytes(true);
  const Bytes key_b = root_b.subkey_at_private_derivation(path_to(1, 3)).eckey().get_public_key_bytes(true);

  auto txin = std::make_shared<PartialTxInput>(TxOutpoint(Bytes(32, 7), 0));
  txin->pubkeys = {key_b, key_a};  // the order of the keys is kept
  // Each key carries its root fingerprint and its full path, so the helper can find the xpub whose
  // path is a prefix of it.
  txin->bip32_paths[key_a] = {fp_a, path_to(0, 5)};
  txin->bip32_paths[key_b] = {fp_b, path_to(1, 3)};
  auto txout = PartialTxOutput::from_address_and_value(public_key_to_p2wpkh(key_a), TxOutputValue(1000));
  txout->pubkeys = {key_a};
  txout->bip32_paths[key_a] = {fp_a, path_to(0, 5)};
  txout->is_change = true;
  PartialTransaction tx = PartialTransaction::from_io({txin}, {txout});
  // This runs before any xpub is added, so the answer must not depend on them.
  EXPECT_TRUE(is_any_tx_output_on_change_branch(tx));
  // With the four account steps registered here, the six steps of a key's path leave two: key_b
  // ends in 1/3 and key_a in 0/5.
  tx.xpubs[acct_a] = {fp_a, account};
  tx.xpubs[acct_b] = {fp_b, account};

  const auto in = get_xpubs_and_der_suffixes_from_txinout(tx, tx.inputs()[0]);
  // The entries are read by index below, so a wrong size has to stop the test here.
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in[0].first.to_xpub(), acct_b.to_xpub());
  EXPECT_EQ(in[0].second, (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(in[1].first.to_xpub(), acct_a.to_xpub());
  EXPECT_EQ(in[1].second, (std::vector<std::uint32_t>{0, 5}));
  const auto out = get_xpubs_and_der_suffixes_from_txinout(tx, tx.outputs()[0]);
  // Two xpubs are registered but the output has one key, so the result follows the keys of the
  // output and not the list of xpubs.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].second, (std::vector<std::uint32_t>{0, 5}));

  // Without the global xpub of one cosigner.
  tx.xpubs.erase(acct_b);
  EXPECT_EQ(error_text([&] { get_xpubs_and_der_suffixes_from_txinout(tx, tx.inputs()[0]); }),
            "Partial transaction is missing global xpub for fingerprint (" + bh2u(fp_b) + ") in input/output");
  // Only the flag changes. The path of the output ends in 0/5 throughout, so the flag decides the
  // answer and not the change step of the path.
  tx.outputs()[0].is_change = false;
  EXPECT_FALSE(is_any_tx_output_on_change_branch(tx));
}

// ---------------------------------------------------------------------------
// The plugin base

HardwareKeystoreClass& test_keystore_class() {
  // One object serves every plugin built in these tests and outlives them all, so a plugin that is
  // destroyed must detach itself from it.
  static HardwareKeystoreClass state;
  return state;
}

// A device plugin whose library version the test chooses.
class VersionedPlugin : public HW_PluginBase {
 public:
  // The version callback lets a test return a version, return nothing, throw, or count its calls.
  VersionedPlugin(Plugins& parent, SimpleConfig& config, std::function<std::optional<std::string>()> version,
                  std::vector<int> minimum, std::optional<std::vector<int>> maximum)
      : HW_PluginBase(parent, config, "testhw", test_keystore_class(), "Test device"), version_(std::move(version)) {
    // The limits and ids are set after the base constructor has run, so they take effect only for
    // checks made once construction is complete.
    minimum_library_ = std::move(minimum);
    maximum_library_ = std::move(maximum);
    device_ids_ = {{0x1234, 0x0001}, {0x1234, 0x0002}};
  }
  std::optional<std::string> get_library_version() override { return version_(); }
  // The device operations return empty results, since the tests below exercise only version
  // checks, recognition and registration.
  std::shared_ptr<HardwareClientBase> setup_device(const DeviceInfo&, BaseWizard&, int) override { return nullptr; }
  std::shared_ptr<HardwareClientBase> create_client(const Device&, std::shared_ptr<HardwareHandlerBase>) override {
    return nullptr;
  }
  std::string get_xpub(const std::string&, const std::string&, const std::string&, BaseWizard&) override { return ""; }
  std::shared_ptr<HardwareHandlerBase> create_handler(BaseWizard*) override { return nullptr; }

 private:
  std::function<std::optional<std::string>()> version_;
};

class HwPluginBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The data directory is a temporary one, which keeps the tests off the user's own settings.
    // The configuration must exist before the Plugins object that is built from it.
    config_ = std::make_unique<SimpleConfig>(json{{"vantorel_path", dir_.str()}});
    plugins_ = std::make_unique<Plugins>(*config_, "cmdline");
  }
  std::unique_ptr<VersionedPlugin> plugin(std::function<std::optional<std::string>()> version,
                                          std::vector<int> minimum = {0},
                                          std::optional<std::vector<int>> maximum = std::nullopt) {
    return std::make_unique<VersionedPlugin>(*plugins_, *config_, std::move(version), std::move(minimum),
                                             std::move(maximum));
  }
  // Members are destroyed in reverse order: the plugins first, then the configuration, then the
  // directory they work in. A new member that uses one of these belongs after it.
  TempDir dir_;
  std::unique_ptr<SimpleConfig> config_;
  std::unique_ptr<Plugins> plugins_;
};

TEST_F(HwPluginBaseTest, LibraryVersionChecks) {
  const std::string incompatible = "Library version for 'testhw' is incompatible.\nInstalled: ";
  struct Case {
    std::optional<std::string> installed;  // none: the library is missing
    std::vector<int> minimum;
    std::optional<std::vector<int>> maximum;
    bool usable;
    std::string message;
  };
  // The minimum is inclusive and the maximum exclusive, so "1.0" passes and "2" fails for the
  // range 1.0 to 2, and "2.0.1" already lies above the maximum. A version that is not numeric is
  // refused even when the range is as wide as 0 to inf.
  const std::vector<Case> cases = {
      {"1.2.3", {1, 0}, std::vector<int>{2}, true, ""},
      {"1.0", {1, 0}, std::vector<int>{2}, true, ""},                       // the minimum itself is fine
      {"2", {1, 0}, std::vector<int>{2}, false, incompatible + "2, Needed: 1.0 <= x < 2"},  // the maximum is not
      {"2.0.1", {1, 0}, std::vector<int>{2}, false, incompatible + "2.0.1, Needed: 1.0 <= x < 2"},
      {"0.9.9", {1, 0}, std::vector<int>{2}, false, incompatible + "0.9.9, Needed: 1.0 <= x < 2"},
      {"unknown", {0}, std::nullopt, false, incompatible + "unknown, Needed: 0 <= x < inf"},
      {"99.0", {0}, std::nullopt, true, ""},
      {std::nullopt, {0}, std::nullopt, false,
       "Missing libraries for testhw.\nMake sure the device library is installed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.installed.value_or("missing"));
    // A fresh capture for each case keeps a warning logged by an earlier one from satisfying the
    // log check below.
    LogCapture log;
    auto p = plugin([v = c.installed] { return v; }, c.minimum, c.maximum);
    EXPECT_EQ(p->libraries_available(), c.usable);
    if (!c.usable) {
      EXPECT_EQ(p->get_library_not_available_message(), c.message);
      // The incompatibility is logged as a warning; a missing library is not.
      EXPECT_EQ(log.contains(incompatible), c.installed.has_value());
    }
  }
  // A library found but unusable tells its version.
  auto unusable = plugin([]() -> std::optional<std::string> { throw LibraryFoundButUnusable("0.5"); });
  // The exception must not escape from the check. It turns into a plain false, and the version it
  // carries shows up in the message as the installed one.
  EXPECT_FALSE(unusable->libraries_available());
  EXPECT_EQ(unusable->get_library_not_available_message(), incompatible + "0.5, Needed: 0 <= x < inf");
  // The check runs once.
  int calls = 0;
  auto counted = plugin([&calls]() -> std::optional<std::string> {
    ++calls;
    return "1.0";
  });
  EXPECT_TRUE(counted->libraries_available());
  EXPECT_TRUE(counted->libraries_available());
  // Two calls ask the library for its version once, so the result is kept. A library installed
  // later would not be noticed by this plugin object.
  EXPECT_EQ(calls, 1);

  // Hooks of a plugin without its library do not run.
  int ran = 0;
  // The hook returns an optional so that a skipped call can be seen from its result, while the
  // counter shows whether the body really ran.
  auto answer = [&ran](int x) {
    ++ran;
    return std::optional<int>(x);
  };
  auto missing = plugin([] { return std::optional<std::string>(); });
  EXPECT_EQ(only_hook_if_libraries_available(*missing, answer)(5), std::nullopt);
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(only_hook_if_libraries_available(*counted, answer)(5), 5);
  EXPECT_EQ(ran, 1);
  // A hook that returns nothing must work with the wrapper as well; here only the unchanged
  // counter can show that it was skipped.
  only_hook_if_libraries_available(*missing, [&ran] { ++ran; })();
  EXPECT_EQ(ran, 1);
}

TEST_F(HwPluginBaseTest, DeviceFromHidEnumeration) {
  auto p = plugin([] { return std::optional<std::string>("1.0"); });
  HidEnumerationEntry entry;
  entry.path = "/dev/hidraw3";
  entry.vendor_id = 0x1234;
  entry.product_id = 0x0001;
  entry.usage_page = 65280;
  entry.interface_number = 0;

  // Without a serial number the id is built from the path.
  std::optional<Device> d = p->create_device_from_hid_enumeration(entry, {0x1234, 0x0001});
  // The result is dereferenced right below, so an empty one has to end the test here.
  ASSERT_TRUE(d);
  // The id joins path, interface number and usage page without separators: "/dev/hidraw3", "0" and
  // "65280".
  EXPECT_EQ(d->id_, "/dev/hidraw3065280");
  EXPECT_EQ(d->path, "/dev/hidraw3");
  EXPECT_EQ(d->interface_number, 0);
  EXPECT_EQ(d->usage_page, 65280);
  EXPECT_EQ(d->product_key, (ProductKey{0x1234, 0x0001}));
  EXPECT_EQ(d->transport_ui_string, "hid");
  EXPECT_TRUE(p->can_recognize_device(*d));

  // With one, and without an interface number (-1).
  entry.serial_number = "ABC123";
  entry.interface_number.reset();
  entry.usage_page = 1;
  // The entry still holds product id 0x0001 while the key passed in says 0x0009. The device is
  // later not recognized, so recognition goes by the key given and not by the entry.
  d = p->create_device_from_hid_enumeration(entry, {0x1234, 0x0009});
  ASSERT_TRUE(d);
  // The serial number replaces the path, and the missing interface number is written as -1:
  // "ABC123", "-1" and "1".
  EXPECT_EQ(d->id_, "ABC123-11");
  EXPECT_EQ(d->interface_number, -1);
  EXPECT_FALSE(p->can_recognize_device(*d));  // not one of its product ids
}

TEST_F(HwPluginBaseTest, PluginJoinsAndLeavesItsKeystoreKind) {
  {
    auto p = plugin([] { return std::optional<std::string>("1.0"); });
    // The cast turns the pointer into the base type that the keystore class stores, so both sides
    // compare the same part of the object. The inner block ends the plugin's life before the last
    // check of this test.
    EXPECT_EQ(test_keystore_class().plugin(), static_cast<HardwareKeystorePlugin*>(p.get()));
    EXPECT_TRUE(p->is_enabled());  // no enable setting needed
    EXPECT_FALSE(p->is_outdated_fw_ignored());
    p->set_ignore_outdated_fw();
    EXPECT_TRUE(p->is_outdated_fw_ignored());
    // Comparing addresses shows that the plugin shares the manager of the Plugins object and has
    // none of its own.
    EXPECT_EQ(&p->device_manager(), plugins_->device_manager().get());
  }
  // Gone: no dangling plugin for the kind.
  EXPECT_EQ(test_keystore_class().plugin(), nullptr);
}

TEST(HardwareExceptions, OutdatedFirmwareText) {
  const std::string tail =
      "The firmware of your hardware device is too old. If possible, you should upgrade it. You can ignore this "
      "error and try to continue, however things are likely to break.\n\nIgnore and continue?";
  EXPECT_EQ(OutdatedHwFirmwareException("Firmware 1.0 found.").text_ignore_old_fw_and_continue(),
            "Firmware 1.0 found.\n\n" + tail);
  // With an empty message the blank line that separates it from the fixed text must go too, or the
  // text would start with empty lines.
  EXPECT_EQ(OutdatedHwFirmwareException("").text_ignore_old_fw_and_continue(), tail);
  EXPECT_EQ(LibraryFoundButUnusable().library_version(), "unknown");
}

}  // namespace
}  // namespace vantorel
