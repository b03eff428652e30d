/*
 * Drives the steps that create or restore a wallet, up to writing its file. A step is a named
 * action: run() saves the current state on a stack and passes the name to the active plugin or to
 * the wizard's own table, and the step usually opens a dialog whose callback leads to the next
 * one. Seeds and master keys become keystores that on_keystore() checks and collects; imported
 * addresses and keys go straight to create_wallet(). The password step then completes `data` and
 * `pw_args`. create_storage() has to come after that, because it consumes these settings and
 * writes `data` out.
 */
#include "app/base_wizard.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "app/hw_device_manager.h"
#include "app/hw_plugin_base.h"
#include "app/plugins.h"
#include "core/bip32.h"
#include "core/bitcoin.h"
#include "core/constants.h"
#include "core/i18n.h"
#include "core/simple_config.h"
#include "wallet/keystore.h"
#include "wallet/mnemonic.h"
#include "wallet/storage.h"
#include "wallet/wallet.h"
#include "wallet/wallet_db.h"

namespace vantorel {

namespace {

constexpr const char* TWOFACTOR_PLUGIN = "twofactor";

bool path_exists(const std::string& path) {
  std::error_code ec;
  // A dangling link counts as present: writing there would follow it.
  const auto status = std::filesystem::symlink_status(path, ec);
  return !ec && status.type() != std::filesystem::file_type::not_found;
}

// Gives null for a keystore that is not an Xpub and for one whose xpub is unset. on_keystore()
// relies on this to tell extended keys from the others.
std::optional<std::string> xpub_type_of(const KeyStore& keystore) {
  const auto* xpub = dynamic_cast<const Xpub*>(&keystore);
  if (!xpub || !xpub->xpub()) return std::nullopt;
  return xpub_type(*xpub->xpub());
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

BaseWizard::BaseWizard(SimpleConfig& config_in, Plugins* plugins_in)
    : Logger("base_wizard.BaseWizard"), config(config_in), plugins(plugins_in) {}

BaseWizard::~BaseWizard() = default;

std::string BaseWizard::default_task_message() { return _("Please wait..."); }

// ---------------------------------------------------------------------------
// The back stack

void BaseWizard::run(const WizardAction& action, WizardStepArgs args) {
  // The state is saved before the step runs, so the item holds what the step started from, and
  // go_back() can run it again under the same conditions.
  WizardStackItem item;
  item.action = action;
  item.args = args.args;
  item.kwargs = args.kwargs;
  item.db_data = data;
  item.keystores = keystores;
  item.wallet_type = wallet_type;
  item.n = n;
  item.seed_type = seed_type;
  stack_.push_back(std::move(item));
  // An empty name only leaves its item on the stack.
  if (action.name.empty()) return;
  // An action that names no plugin keeps the current one, so the steps of a plugin can follow each
  // other by name alone.
  if (action.plugin) plugin = action.plugin;
  // The plugin is asked first and can therefore take over a name that the wizard's own table also
  // has. With no plugin set, the cast gives null and the table is used.
  if (auto* steps = dynamic_cast<WizardStepPlugin*>(plugin); steps && steps->has_wizard_step(action.name)) {
    steps->run_wizard_step(action.name, *this, args);
    return;
  }
  if (run_own_step(action.name, args)) return;
  throw VantorelError("unknown action: " + action.name);
}

void BaseWizard::go_back(bool rerun_previous) {
  if (!can_go_back()) return;
  // The top item belongs to the step on show, the one below it to the step before. With new,
  // choose_keystore and restore_from_seed on the stack, restore_from_seed is dropped and the state
  // comes from choose_keystore's item. This needs at least two items.
  stack_.pop_back();
  WizardStackItem previous = stack_.back();
  data = previous.db_data;
  // The list holds shared pointers, so this undoes additions to the list but not changes made
  // inside a keystore.
  keystores = previous.keystores;
  wallet_type = previous.wallet_type;
  n = previous.n;
  seed_type = previous.seed_type;
  if (rerun_previous) {
    // run() pushes the action again; without this pop the step would be on the stack twice.
    stack_.pop_back();
    run(previous.action, WizardStepArgs{previous.args, previous.kwargs});
  }
}

// Looks the name up in a table of calls and reports an unknown one with false, which run() turns
// into an error. The entries read their arguments by position, so what is given to run() must
// match the order and types read here.
bool BaseWizard::run_own_step(const std::string& name, const WizardStepArgs& a) {
  using Step = std::function<void(BaseWizard&, const WizardStepArgs&)>;
  // Built at the first call. The lambdas capture nothing and get the wizard as a parameter, so one
  // table serves all wizard objects.
  static const std::map<std::string, Step> steps = {
      {"new", [](BaseWizard& w, const WizardStepArgs&) { w.new_(); }},
      {"on_wallet_type", [](BaseWizard& w, const WizardStepArgs& x) { w.on_wallet_type(x.at<std::string>(0)); }},
      {"choose_multisig", [](BaseWizard& w, const WizardStepArgs&) { w.choose_multisig(); }},
      {"choose_keystore", [](BaseWizard& w, const WizardStepArgs&) { w.choose_keystore(); }},
      {"choose_seed_type", [](BaseWizard& w, const WizardStepArgs&) { w.choose_seed_type(); }},
      {"create_segwit_seed", [](BaseWizard& w, const WizardStepArgs&) { w.create_segwit_seed(); }},
      {"create_standard_seed", [](BaseWizard& w, const WizardStepArgs&) { w.create_standard_seed(); }},
      {"create_seed", [](BaseWizard& w, const WizardStepArgs& x) { w.create_seed(x.at<std::string>(0)); }},
      {"request_passphrase",
       [](BaseWizard& w, const WizardStepArgs& x) { w.request_passphrase(x.at<std::string>(0), x.at<bool>(1)); }},
      {"confirm_seed",
       [](BaseWizard& w, const WizardStepArgs& x) { w.confirm_seed(x.at<std::string>(0), x.at<std::string>(1)); }},
      {"confirm_passphrase",
       [](BaseWizard& w, const WizardStepArgs& x) {
         w.confirm_passphrase(x.at<std::string>(0), x.at<std::string>(1));
       }},
      {"restore_from_seed", [](BaseWizard& w, const WizardStepArgs&) { w.restore_from_seed(); }},
      {"on_restore_seed",
       [](BaseWizard& w, const WizardStepArgs& x) {
         w.on_restore_seed(x.at<std::string>(0), x.at<bool>(1), x.at<bool>(2));
       }},
      {"on_restore_bip39",
       [](BaseWizard& w, const WizardStepArgs& x) {
         w.on_restore_bip39(x.at<std::string>(0), x.at<std::string>(1));
       }},
      {"on_bip43",
       [](BaseWizard& w, const WizardStepArgs& x) {
         w.on_bip43(x.at<std::string>(0), x.at<std::string>(1), x.at<std::string>(2), x.at<std::string>(3));
       }},
      {"create_keystore",
       [](BaseWizard& w, const WizardStepArgs& x) { w.create_keystore(x.at<std::string>(0), x.at<std::string>(1)); }},
      {"restore_from_key", [](BaseWizard& w, const WizardStepArgs&) { w.restore_from_key(); }},
      {"on_restore_from_key",
       [](BaseWizard& w, const WizardStepArgs& x) { w.on_restore_from_key(x.at<std::string>(0)); }},
      {"import_addresses_or_keys", [](BaseWizard& w, const WizardStepArgs&) { w.import_addresses_or_keys(); }},
      {"on_import", [](BaseWizard& w, const WizardStepArgs& x) { w.on_import(x.at<std::string>(0)); }},
      {"on_keystore",
       [](BaseWizard& w, const WizardStepArgs& x) { w.on_keystore(x.at<std::shared_ptr<KeyStore>>(0)); }},
      {"show_xpub_and_add_cosigners",
       [](BaseWizard& w, const WizardStepArgs& x) { w.show_xpub_and_add_cosigners(x.at<std::string>(0)); }},
      {"create_wallet", [](BaseWizard& w, const WizardStepArgs&) { w.create_wallet(); }},
      {"upgrade_db",
       [](BaseWizard& w, const WizardStepArgs& x) {
         w.upgrade_db(x.at<std::shared_ptr<WalletStorage>>(0), x.at<std::shared_ptr<WalletDB>>(1));
       }},
      {"choose_hw_device",
       [](BaseWizard& w, const WizardStepArgs& x) {
         // Both arguments have defaults, so the menu in choose_keystore() can run this step with
         // none and gets the purpose of setting up a new wallet.
         w.choose_hw_device(x.get<int>(0, "purpose", HWD_SETUP_NEW_WALLET),
                            x.get<std::shared_ptr<WalletStorage>>(1, "storage", nullptr));
       }},
      {"on_device",
       [](BaseWizard& w, const WizardStepArgs& x) {
         w.on_device(x.at<std::string>(0), x.at<DeviceInfo>(1), x.get<int>(2, "purpose", HWD_SETUP_NEW_WALLET),
                     x.get<std::shared_ptr<WalletStorage>>(3, "storage", nullptr));
       }},
      {"on_hw_derivation",
       [](BaseWizard& w, const WizardStepArgs& x) {
         w.on_hw_derivation(x.at<std::string>(0), x.at<DeviceInfo>(1), x.at<std::string>(2), x.at<std::string>(3));
       }},
  };
  auto it = steps.find(name);
  if (it == steps.end()) return false;
  it->second(*this, a);
  return true;
}

// ---------------------------------------------------------------------------
// Wallet kind

void BaseWizard::new_() {
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {"standard", _("Standard wallet")},
      {"2fa", _("Wallet with two-factor authentication")},
      {"multisig", _("Multi-signature wallet")},
      {"imported", _("Import Litecoin addresses or private keys")},
  };
  const std::vector<std::string> registered = wallet_types();
  std::vector<WizardChoice> choices;
  for (const auto& [key, label] : kinds) {
    // A kind without a registered wallet type is left out of the menu; the order stays that of the
    // list above.
    if (contains(registered, key)) choices.push_back({key, label, {}});
  }
  // on_wallet_type() is called directly and gets no stack item of its own, so going back from the
  // step after it leads to this menu.
  choice_dialog(_("Create new wallet"), _("What kind of wallet do you want to create?"), choices,
                [this](const WizardChoice& choice) { on_wallet_type(choice.key); });
}

namespace {
// Shared by the choice of wallet kind and the restoring of a two-factor seed, so both leave the
// same entries in `data`. Without a plugin loader it throws before it changes anything.
BasePlugin* load_twofactor(BaseWizard& wizard) {
  if (!wizard.plugins) throw VantorelError("two-factor wallets need the plugin loader");
  wizard.data["wallet_type"] = "2fa";
  wizard.data["use_twofactor"] = true;
  return &wizard.plugins->load_plugin(TWOFACTOR_PLUGIN);
}
}  // namespace

// Picks the first step for a wallet kind. An unknown kind throws before `wallet_type` or `data` is
// touched.
void BaseWizard::on_wallet_type(const std::string& choice) {
  std::string action;
  if (choice == "standard") {
    action = "choose_keystore";
  } else if (choice == "multisig") {
    action = "choose_multisig";
  } else if (choice == "2fa") {
    action = "";  // decided by the plugin below
  } else if (choice == "imported") {
    action = "import_addresses_or_keys";
  } else {
    throw VantorelError("unknown wallet type: " + choice);
  }
  wallet_type = choice;
  data["wallet_type"] = choice;
  if (choice == "2fa") {
    // Set before run() below, which looks for the plugin's steps through this member.
    plugin = load_twofactor(*this);
    auto* steps = dynamic_cast<WizardStepPlugin*>(plugin);
    if (!steps) throw VantorelError("the two-factor plugin has no wizard steps");
    // The plugin gets the collected data and names the first step itself, so the entries above
    // must be in place by now.
    action = steps->get_action(data);
  }
  run(action);
}

void BaseWizard::choose_multisig() {
  multisig_dialog([this](int m, int count) {
    // For 2 of 3 cosigners the file's type becomes "2of3", while the member `wallet_type` stays
    // "multisig", which is what the steps compare against. `n` becomes 3, the number of keystores
    // to collect.
    data["wallet_type"] = fmt::format("{}of{}", m, count);
    n = count;
    run("choose_keystore");
  });
}

void BaseWizard::choose_keystore() {
  if (wallet_type != "standard" && wallet_type != "multisig")
    throw std::logic_error("choose_keystore: wallet type " + wallet_type);
  // The number of keystores already accepted: with one of three in place, the title ends in "(2 of
  // 3)".
  const std::size_t i = keystores.size();
  const std::string title = wallet_type == "multisig"
                                ? _("Add cosigner") + fmt::format(" ({} of {})", i + 1, n)
                                : _("Keystore");
  std::string message;
  std::vector<WizardChoice> choices;
  // A new seed is offered only for the first keystore; later cosigners bring an existing seed, a
  // key or a device.
  if (wallet_type == "standard" || i == 0) {
    message = _("Do you want to create a new seed, or to restore a wallet using an existing seed?");
    choices = {
        {"choose_seed_type", _("Create a new seed"), {}},
        {"restore_from_seed", _("I already have a seed"), {}},
        {"restore_from_key", _("Use a master key"), {}},
        {"choose_hw_device", _("Use a hardware device"), {}},
    };
  } else {
    message = _("Add a cosigner to your multi-sig wallet");
    choices = {
        {"restore_from_key", _("Enter cosigner key"), {}},
        {"restore_from_seed", _("Enter cosigner seed"), {}},
        {"choose_hw_device", _("Cosign with hardware device"), {}},
    };
  }
  // The keys of the choices are action names and go to run() as they are, so a new entry needs a
  // step of the same name.
  choice_dialog(title, message, choices, [this](const WizardChoice& choice) { run(choice.key); });
}

// ---------------------------------------------------------------------------
// New seed

void BaseWizard::choose_seed_type() {
  const std::string message = fmt::format(
      "{} {} {} {}", _("The seed type decides which kind of addresses your wallet uses."),
      _("Segwit seeds give native segwit addresses (bech32, BIP173), with lower fees."),
      _("Some services and older wallets cannot pay to such addresses yet."),
      _("If you need to receive from them, a legacy seed gives addresses that everybody accepts."));
  const std::vector<WizardChoice> choices = {
      {"create_segwit_seed", _("Segwit"), {}},
      {"create_standard_seed", _("Legacy"), {}},
  };
  choice_dialog(_("Choose Seed type"), message, choices, [this](const WizardChoice& choice) { run(choice.key); });
}

void BaseWizard::create_segwit_seed() { create_seed("segwit"); }
void BaseWizard::create_standard_seed() { create_seed("standard"); }

void BaseWizard::create_seed(const std::string& type) {
  seed_type = type;
  const std::string seed = Mnemonic("en").make_seed(type);
  // The seed dialog's options are set before it opens: a seed made here is not a BIP39 one, but it
  // may be extended with a passphrase.
  opt_bip39 = false;
  opt_ext = true;
  // The seed is captured by value because the callback may run after this function has returned.
  show_seed_dialog(seed, [this, seed](bool wants_extension) { request_passphrase(seed, wants_extension); });
}

void BaseWizard::request_passphrase(const std::string& seed, bool opt_passphrase) {
  // With an extension, the dialog's callback calls confirm_seed() directly and adds no stack item;
  // without one, run() adds an item for that step.
  if (opt_passphrase) {
    passphrase_dialog([this, seed](const std::string& passphrase) { confirm_seed(seed, passphrase); });
  } else {
    run("confirm_seed", seed, std::string());
  }
}

void BaseWizard::confirm_seed(const std::string& seed, const std::string& passphrase) {
  // The pre-filled confirmation is a developer's shortcut: release builds
  // never offer it, whatever the configuration says.
  std::string prefill;
#ifndef NDEBUG
  if (config.get_bool("debug_seed", false)) prefill = seed;
#endif
  // The typed text must match exactly. The callback ignores it and passes on the generated seed it
  // captured.
  confirm_seed_dialog(
      prefill, [seed](const std::string& text) { return text == seed; },
      [this, seed, passphrase](const std::string&) { confirm_passphrase(seed, passphrase); });
}

void BaseWizard::confirm_passphrase(const std::string& seed, const std::string& passphrase) {
  // Both paths below end here, so the keystore is made in the same way with and without an
  // extension.
  auto next = [this, seed](const std::string& typed) { run("create_keystore", seed, typed); };
  // Without an extension there is nothing to type again, so the dialog is skipped.
  if (passphrase.empty()) {
    next("");
    return;
  }
  const std::string message =
      _("Your seed extension must be saved together with your seed.") + "\n" + _("Please type it here.");
  line_dialog(
      _("Confirm Seed Extension"), message, "", [passphrase](const std::string& text) { return text == passphrase; },
      "", false, next);
}

void BaseWizard::passphrase_dialog(TextNext run_next, bool is_restoring) {
  const std::string message = _("You may extend your seed with custom words.") + "\n" +
                              _("Your seed extension must be saved together with your seed.");
  const std::string warning =
      _("Note that this is NOT your encryption password.") + "\n" +
      _("If you do not know what this is, leave this field empty.");
  // Extra whitespace is warned about only when a BIP39 seed is restored. `seed_type` must already
  // be set by then, which on_restore_seed() does before it calls this; an unset type compares
  // unequal and gives no warning.
  const bool warn_whitespace = is_restoring && seed_type == "bip39";
  // The test accepts any text, the empty one included, so leaving the field empty means no
  // extension.
  line_dialog(
      _("Seed extension"), message, "", [](const std::string&) { return true; }, warning, warn_whitespace,
      std::move(run_next));
}

// ---------------------------------------------------------------------------
// Restore from a seed

void BaseWizard::restore_from_seed() {
  opt_bip39 = true;
  opt_ext = true;
  TextTest test;
  // A standard wallet takes every seed that is_seed() recognises. Cosigners are limited to two
  // types, so old-style and two-factor seeds are turned away in the dialog already.
  if (wallet_type == "standard") {
    test = [](const std::string& text) { return is_seed(text); };
  } else {
    test = [](const std::string& text) {
      // The namespace is needed because the member `seed_type` would otherwise hide the function
      // of that name.
      const std::string type = vantorel::seed_type(text);
      return type == "standard" || type == "segwit";
    };
  }
  restore_seed_dialog(test, [this](const std::string& seed, bool is_bip39, bool is_ext) {
    run("on_restore_seed", seed, is_bip39, is_ext);
  });
}

// Sends a seed on according to its type. A BIP39 seed does not say which addresses it was used
// for, so it goes through the derivation dialog first; standard and segwit seeds go straight to
// create_keystore.
void BaseWizard::on_restore_seed(const std::string& seed, bool is_bip39, bool is_ext) {
  // The caller's BIP39 flag decides alone; the text is examined only when it is not set.
  const std::string type = is_bip39 ? std::string("bip39") : vantorel::seed_type(seed);
  // Stored before any dialog opens, because passphrase_dialog() reads it, and on_password() later
  // writes it to the file.
  seed_type = type;
  if (type == "bip39") {
    auto next = [this, seed](const std::string& passphrase) { on_restore_bip39(seed, passphrase); };
    if (is_ext) {
      passphrase_dialog(next, /*is_restoring=*/true);
    } else {
      next("");
    }
  } else if (type == "standard" || type == "segwit") {
    auto next = [this, seed](const std::string& passphrase) { run("create_keystore", seed, passphrase); };
    if (is_ext) {
      passphrase_dialog(next, /*is_restoring=*/true);
    } else {
      next("");
    }
  } else if (type == "old") {
    // This type takes no extension, so `is_ext` is not looked at.
    run("create_keystore", seed, std::string());
  } else if (is_any_2fa_seed_type(type)) {
    plugin = load_twofactor(*this);
    // run() asks the plugin before its own table, so with the plugin just loaded this name can
    // reach the plugin's step, which gets the seed and the extension flag.
    run("on_restore_seed", seed, is_ext);
  } else {
    throw VantorelError("Unknown seed type: " + type);
  }
}

GetAccountXpub BaseWizard::bip39_account_xpub(const std::string& seed, const std::string& passphrase) {
  // BIP39 stretches the words with many rounds of hashing. Doing that once here leaves only key
  // derivation to the returned function, which discovery calls on the event loop. Copies of the
  // function share this root seed, and it lives as long as the last of them.
  auto root_seed = std::make_shared<const Bytes>(bip39_to_seed(seed, passphrase));
  return [root_seed](const std::vector<std::uint32_t>& account_path) {
    // "standard" settles only the form of the resulting xpub; discovery takes the script type from
    // the layout it is scanning.
    const BIP32Node root = BIP32Node::from_rootseed(*root_seed, "standard");
    return root.subkey_at_private_derivation(account_path).to_xpub();
  };
}

void BaseWizard::on_restore_bip39(const std::string& seed, const std::string& passphrase) {
  auto next = [this, seed, passphrase](const std::string& derivation, const std::string& script_type) {
    run("on_bip43", seed, passphrase, derivation, script_type);
  };
  GetAccountXpub get_account_xpub;
  // For other wallet kinds the function stays empty. Calling an empty std::function throws, so a
  // dialog has to test it first.
  if (wallet_type == "standard") get_account_xpub = bip39_account_xpub(seed, passphrase);
  derivation_and_script_type_dialog(next, get_account_xpub);
}

void BaseWizard::on_bip43(const std::string& seed, const std::string& passphrase, const std::string& derivation,
                          const std::string& script_type) {
  on_keystore(from_bip39_seed(seed, passphrase, derivation, script_type));
}

void BaseWizard::create_keystore(const std::string& seed, const std::string& passphrase) {
  // Keys for a multisig wallet are made differently from the same seed, so `wallet_type` must be
  // final before this step.
  on_keystore(from_seed(seed, passphrase, /*is_p2sh=*/wallet_type == "multisig"));
}

// ---------------------------------------------------------------------------
// Master keys, addresses and private keys

void BaseWizard::restore_from_key() {
  TextNext next = [this](const std::string& text) { on_restore_from_key(text); };
  if (wallet_type == "standard") {
    const std::string message =
        _("To create a watching-only wallet, please enter your master public key (xpub/ypub/zpub).") + " " +
        _("To create a spending wallet, please enter a master private key (xprv/yprv/zprv).");
    add_xpub_dialog(
        _("Create keystore from a master key"), message, [](const std::string& text) { return is_master_key(text); },
        /*allow_multi=*/false, /*show_wif_help=*/false, next);
  } else {
    // The number shown counts from 1: with one keystore accepted, this asks for cosigner 2. The
    // test asks for a BIP32 key because on_keystore() refuses a multisig keystore without an
    // extended key.
    add_cosigner_dialog(
        static_cast<int>(keystores.size()) + 1, [](const std::string& text) { return is_bip32_key(text); }, next);
  }
}

void BaseWizard::on_restore_from_key(const std::string& text) { on_keystore(from_master_key(text)); }

void BaseWizard::import_addresses_or_keys() {
  add_xpub_dialog(
      _("Import Litecoin Addresses"),
      _("Enter a list of Litecoin addresses (this will create a watching-only wallet), or a list of private keys."),
      [](const std::string& text) {
        return is_address_list(text) ||
               is_private_key_list(text, /*allow_spaces_inside_key=*/true, /*raise_on_error=*/true);
      },
      /*allow_multi=*/true, /*show_wif_help=*/true, [this](const std::string& text) { on_import(text); });
}

void BaseWizard::on_import(const std::string& text) {
  // An address list gives a watching-only wallet: `data` gets the addresses and no keystore is
  // added. Being keyed by address, repeated ones fall together into one entry.
  if (is_address_list(text)) {
    json addresses = json::object();
    for (const std::string& address : split_words(text)) addresses[address] = json::object();
    data["addresses"] = std::move(addresses);
  } else if (auto keys = get_private_keys(text)) {
    auto keystore = std::make_shared<Imported_KeyStore>(json::object());
    json addresses = json::object();
    for (const std::string& key : *keys) {
      // Imported without a password for now; on_password() applies the chosen one to the whole
      // keystore later.
      const auto [txin_type, pubkey] = keystore->import_privkey(key, std::nullopt);
      // Unlike a watched address, this entry records the script type and public key that belong to
      // the imported key.
      addresses[pubkey_to_address(txin_type, pubkey)] = json{{"type", txin_type}, {"pubkey", pubkey}};
    }
    data["addresses"] = std::move(addresses);
    keystores.push_back(std::move(keystore));
  } else {
    // Text that is neither kind ends the wizard as aborted, and create_wallet is not run.
    terminate(nullptr, nullptr, /*aborted=*/true);
    return;
  }
  run("create_wallet");
}

// ---------------------------------------------------------------------------
// Accepting a keystore

std::optional<std::string> BaseWizard::get_script_type_of_wallet() const {
  // The first keystore decides for the whole wallet. Null means that there is none yet or that it
  // has no extended key.
  if (keystores.empty()) return std::nullopt;
  return xpub_type_of(*keystores.front());
}

// Checks a new keystore against the wallet kind and the keystores already accepted, then picks the
// next step. A refused one is reported and not added, and the user returns to the choice of
// keystore.
void BaseWizard::on_keystore(std::shared_ptr<KeyStore> keystore) {
  const std::optional<std::string> type = xpub_type_of(*keystore);
  auto refuse = [this](const std::string& message) {
    show_error(message);
    run("choose_keystore");
  };
  if (wallet_type == "standard") {
    // A keystore without a script type passes, since old-style keys have none. Types meant for
    // multisig, such as p2wsh, are refused here.
    if (type && *type != "standard" && *type != "p2wpkh" && *type != "p2wpkh-p2sh") {
      refuse(_("Wrong key type") + " " + *type);
      return;
    }
    keystores.push_back(std::move(keystore));
    run("create_wallet");
    return;
  }
  if (wallet_type != "multisig") throw std::logic_error("on_keystore: wallet type " + wallet_type);
  // Multisig cosigners are extended keys; an old-style key has no script
  // type to agree on.
  if (!type) {
    refuse(_("Wrong key type") + " " + keystore->type());
    return;
  }
  if (*type != "standard" && *type != "p2wsh" && *type != "p2wsh-p2sh") {
    refuse(_("Wrong key type") + " " + *type);
    return;
  }
  // The cast cannot fail here: `type` has a value only for an Xpub whose xpub is set.
  const std::string xpub = *dynamic_cast<const Xpub&>(*keystore).xpub();
  for (const auto& existing : keystores) {
    const auto* other = dynamic_cast<const Xpub*>(existing.get());
    // The same key twice would let one cosigner provide two of the required signatures.
    if (other && other->xpub() == xpub) {
      refuse(_("Error: duplicate master public key"));
      return;
    }
  }
  if (!keystores.empty()) {
    const std::string first = get_script_type_of_wallet().value_or("");
    // All cosigners must share one script type: after a first p2wsh key, a "standard" one is
    // refused.
    if (*type != first) {
      refuse(_("Cannot add this cosigner:") + "\n" +
             fmt::format("Their key type is '{}', we are '{}'", *type, first));
      return;
    }
  }
  if (keystores.empty()) {
    // Read before the keystore is moved away below.
    const std::string master = dynamic_cast<const MasterPublicKeyMixin&>(*keystore).get_master_public_key();
    // The stack is reset before the keystore is added, and run() then saves a state that already
    // contains it. Going back can therefore not undo an accepted cosigner.
    reset_stack();
    keystores.push_back(std::move(keystore));
    run("show_xpub_and_add_cosigners", master);
    return;
  }
  reset_stack();
  keystores.push_back(std::move(keystore));
  // With n = 3, the second keystore gives 2 < 3 and another is asked for; the third leads on to
  // create_wallet.
  if (static_cast<int>(keystores.size()) < n) {
    run("choose_keystore");
  } else {
    run("create_wallet");
  }
}

void BaseWizard::show_xpub_and_add_cosigners(const std::string& xpub) {
  show_xpub_dialog(xpub, [this] { run("choose_keystore"); });
}

// ---------------------------------------------------------------------------
// Script type and derivation

void BaseWizard::derivation_and_script_type_dialog(DerivationNext f, GetAccountXpub get_account_xpub) {
  const std::string message1 = _("Choose the type of addresses in your wallet.");
  const std::string message2 = _("You can override the suggested derivation path.") + " " +
                               _("If you are not sure what this is, leave this field unchanged.");
  bool hide_choices = false;
  // Index 2 is the native segwit entry in both lists below, so reordering a list changes the
  // suggestion.
  int default_choice_idx = 2;
  std::vector<ScriptTypeChoice> choices;
  if (wallet_type == "multisig") {
    choices = {
        {"standard", "legacy multisig (p2sh)", "m/45'/0"},
        {"p2wsh-p2sh", "p2sh-segwit multisig (p2wsh-p2sh)", purpose48_derivation(0, "p2wsh-p2sh")},
        {"p2wsh", "native segwit multisig (p2wsh)", purpose48_derivation(0, "p2wsh")},
    };
    // Later cosigners must use the first one's script type.
    if (auto first = get_script_type_of_wallet()) {
      for (std::size_t i = 0; i < choices.size(); ++i) {
        // With no match, the default and the visible choices stay as they are.
        if (choices[i].script_type == *first) {
          default_choice_idx = static_cast<int>(i);
          hide_choices = true;
        }
      }
    }
  } else {
    choices = {
        {"standard", "legacy (p2pkh)", bip44_derivation(0, 44)},
        {"p2wpkh-p2sh", "p2sh-segwit (p2wpkh-p2sh)", bip44_derivation(0, 49)},
        {"p2wpkh", "native segwit (p2wpkh)", bip44_derivation(0, 84)},
    };
  }
  // The path is brought to one spelling before it reaches the next step, so the stack and the
  // keystore see the same text. A path that cannot be normalised throws, even though the dialog
  // has its own test.
  DerivationNext next = [f = std::move(f)](const std::string& derivation, const std::string& script_type) {
    const auto normalised = normalize_bip32_derivation(derivation);
    if (!normalised) throw VantorelError("invalid derivation path: " + derivation);
    f(*normalised, script_type);
  };
  // When the dialog, or a step it runs through `next`, throws ScriptTypeNotSupported, the message
  // is shown and the dialog opens again for another choice. Other exceptions leave the loop.
  // `next` is passed without being moved because a further round needs it again.
  for (;;) {
    try {
      derivation_and_script_type_gui_specific_dialog(
          _("Script type and Derivation path"), message1, message2, choices,
          [](const std::string& text) { return is_bip32_derivation(text); }, default_choice_idx, get_account_xpub,
          hide_choices, next);
      return;
    } catch (const ScriptTypeNotSupported& e) {
      show_error(e.what());
    }
  }
}

// ---------------------------------------------------------------------------
// Password and file

void BaseWizard::create_wallet() {
  bool encrypt_keystore = false;
  // One keystore that may have a password is enough to offer encryption of the keys.
  for (const auto& keystore : keystores) encrypt_keystore = encrypt_keystore || keystore->may_have_password();
  auto* hardware = keystores.empty() ? nullptr : dynamic_cast<Hardware_KeyStore*>(keystores.front().get());
  if (wallet_type == "standard" && hardware) {
    // The file can be encrypted with a password that the device derives.
    auto* hw_plugin = dynamic_cast<HW_PluginBase*>(plugin);
    // `plugin` must still be the one that handled the device, as its handler is needed for the
    // request below.
    if (!hw_plugin) throw std::logic_error("create_wallet: a hardware keystore without its hardware plugin");
    // A new device round starts without this round's keystore, so that the
    // file gets the key of the device finally chosen.
    auto forget_keystore = [this, keystore = keystores.front()] {
      // The lambda owns a reference of its own, so the raw pointer `hardware` stays valid in this
      // function even after the keystore has left the list.
      keystores.erase(std::remove(keystores.begin(), keystores.end(), keystore), keystores.end());
    };
    std::string password;
    try {
      // The handler has to be in place before the password is requested, since the device may need
      // its user during that call.
      hardware->set_handler(hw_plugin->create_handler(this));
      // The device may wait for its user: keep the front end answering.
      run_task_without_blocking_gui([&] { password = hardware->get_password_for_storage_encryption(); });
    } catch (const UserCancelled&) {
      // Only a cancelled request unpairs the device; the handler for other errors below leaves the
      // pairing alone.
      if (plugins && plugins->device_manager() && hardware->xpub())
        plugins->device_manager()->unpair_xpub(*hardware->xpub());
      forget_keystore();
      // Passes control to the caller, which has to start the choice of device again; the list no
      // longer holds the rejected keystore.
      throw ChooseHwDeviceAgain();
    } catch (const std::exception& e) {
      logger().exception("asking the device for the file password");
      show_error(e.what());
      forget_keystore();
      throw ChooseHwDeviceAgain();
    }
    // The device keeps the private keys, so only the file is encrypted and the keystore flag is
    // false. XPUB_PASSWORD records that the password came from the device and was not typed by the
    // user.
    request_storage_encryption([this, password](bool encrypt_storage) {
      on_password(password, encrypt_storage, StorageEncryptionVersion::XPUB_PASSWORD, /*encrypt_keystore=*/false);
    });
    return;
  }
  // No way back past this point: the keystores are final.
  reset_stack();
  // The first argument is true when no keystore may have a password, as in a watching-only wallet;
  // a password would then serve the file alone.
  request_password(!encrypt_keystore,
                   [this, encrypt_keystore](std::optional<std::string> password, bool encrypt_storage) {
                     on_password(std::move(password), encrypt_storage, StorageEncryptionVersion::USER_PASSWORD,
                                 encrypt_keystore);
                   });
}

void BaseWizard::on_password(std::optional<std::string> password, bool encrypt_storage,
                             StorageEncryptionVersion storage_enc_version, bool encrypt_keystore) {
  // Passwords are applied before the dumps below, because dump() copies a keystore's present state
  // into `data`. A later change would not reach the file.
  for (const auto& keystore : keystores) {
    if (!keystore->may_have_password()) continue;
    auto* software = dynamic_cast<Software_KeyStore*>(keystore.get());
    if (!software) throw std::logic_error("a keystore that may hold a password is not a software keystore");
    // The first argument is the old password: the keystores have had none so far.
    software->update_password(std::nullopt, password);
  }
  if (wallet_type == "standard") {
    // Stored as null when the wallet was not made from a seed.
    data["seed_type"] = seed_type ? json(*seed_type) : json(nullptr);
    data["keystore"] = keystores.at(0)->dump();
  } else if (wallet_type == "multisig") {
    // Cosigners are numbered from 1 in the order they were accepted: "x1/", "x2/" and so on.
    for (std::size_t i = 0; i < keystores.size(); ++i) data[fmt::format("x{}/", i + 1)] = keystores[i]->dump();
  } else if (wallet_type == "imported") {
    // A wallet of watched addresses has no keystore; on_import() has already put its addresses
    // into `data`.
    if (!keystores.empty()) data["keystore"] = keystores.front()->dump();
  } else {
    throw VantorelError("Unknown wallet type");
  }
  // Kept for create_storage(), which needs the settings after the wizard has ended. The password
  // is moved only here, after its last use above.
  pw_args = WizardWalletPasswordSetting{std::move(password), encrypt_storage, storage_enc_version, encrypt_keystore};
  // No storage or database is passed, because the file does not exist yet; create_storage() makes
  // both.
  terminate(nullptr, nullptr, /*aborted=*/false);
}

// Writes the new wallet file from the collected data and the password settings. It works once for
// each on_password(), since it takes the settings away.
std::pair<std::shared_ptr<WalletStorage>, std::shared_ptr<WalletDB>> BaseWizard::create_storage(
    const std::string& path) {
  // Tested before the settings are consumed, so the caller can try again with another path.
  if (path_exists(path)) throw VantorelError("file already exists at path");
  if (!pw_args) throw std::logic_error("create_storage: no password settings");
  const WizardWalletPasswordSetting settings = std::move(*pw_args);
  // Leaves no password behind in `pw_args` and makes a second call end in the error above.
  pw_args.reset();
  auto storage = std::make_shared<WalletStorage>(path);
  // Set before write() below, so that the first content to reach the disk already follows the
  // encryption choice.
  if (settings.encrypt_storage) storage->set_password(settings.password.value_or(""), settings.storage_enc_version);
  auto db = std::make_shared<WalletDB>("", /*manual_upgrades=*/false);
  // An empty password counts as none. A password derived by a hardware device gives false as well,
  // because it comes with `encrypt_keystore` false.
  db->set_keystore_encryption(settings.password.has_value() && !settings.password->empty() &&
                              settings.encrypt_keystore);
  // All entries go in before load_plugins() and write(), so both work on the complete data.
  for (const auto& [key, value] : data.items()) db->put(key, value);
  db->load_plugins();
  db->write(*storage);
  return {storage, db};
}

void BaseWizard::upgrade_db(std::shared_ptr<WalletStorage> storage, std::shared_ptr<WalletDB> db) {
  // Shared by the two callbacks below, which may run after this function has returned.
  auto failure = std::make_shared<std::exception_ptr>();
  waiting_dialog(
      [db, failure] {
        // The error is stored instead of leaving the dialog's task, and is raised again once the
        // dialog reports the end.
        try {
          db->upgrade();
        } catch (...) {
          *failure = std::current_exception();
        }
      },
      _("Upgrading wallet format..."),
      [this, storage, db, failure] {
        // Thrown before terminate(), so a database whose upgrade failed is not handed on as
        // finished.
        if (*failure) std::rethrow_exception(*failure);
        terminate(storage, db, /*aborted=*/false);
      });
}

}  // namespace vantorel
