// The commands that manage the daemon and its open wallets, create and
// restore wallet files, read settings, and expose addresses, keys, labels,
// contacts, message signing and message encryption.  Most call one wallet,
// keystore, configuration or daemon operation and return its answer.
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <unicode/unistr.h>
#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "core/bip32.h"
#include "core/asyncio.h"
#include "core/bitcoin.h"
#include "core/crypto.h"
#include "core/ecc.h"
#include "core/literal.h"
#include "core/simple_config.h"
#include "core/tx_sign.h"
#include "core/util.h"
#include "core/version.h"
#include "network/network.h"
#include "wallet/bip70.h"
#include "wallet/contacts.h"
#include "wallet/keystore.h"
#include "wallet/mnemonic.h"
#include "wallet/plugin_hooks.h"
#include "wallet/wallet.h"

namespace vantorel {

namespace {

using Awaitable = boost::asio::awaitable<json>;

// ---------------------------------------------------------------------------
// Argument helpers

bool flag_arg(const CommandArgs& args, const std::string& name) { return json_truth(args.get(name)); }

// Null gives an empty optional, so callers choose their own default. A JSON integer or a text that
// is wholly a number gives a value, and anything else, fractions and booleans included, throws.
std::optional<int> opt_int(const CommandArgs& args, const std::string& name) {
  const json& v = args.get(name);
  if (v.is_null()) return std::nullopt;
  if (v.is_number_integer()) return static_cast<int>(v.get<std::int64_t>());
  if (v.is_string()) {
    try {
      std::size_t used = 0;
      // std::stoi stops at the first character that is no digit and does not complain, so the
      // count of characters used must be kept. No digits, or a number beyond int, makes it throw;
      // the handler below swallows that and the TypeError at the end reports it.
      int n = std::stoi(v.get<std::string>(), &used);
      // "12" uses 2 of 2 characters and gives 12. "12x" uses 2 of 3 and ends in the TypeError.
      if (used == v.get_ref<const std::string&>().size()) return n;
    } catch (const std::exception&) {
    }
  }
  throw TypeError(fmt::format("{} must be an integer instead of {}", name, to_literal(v)));
}

// Gives a reference, so the commands that need the daemon can use the result without a null check
// of their own.
CommandDaemon& daemon_of(Commands& runner) {
  if (runner.daemon() == nullptr) throw VantorelError("this command needs a running daemon");
  return *runner.daemon();
}

// The wallet path of a `wallet_path` option: the given one, else the
// configured one.
std::string wallet_path_arg(Commands& runner, const CommandArgs& args) {
  if (auto path = opt_text(args, "wallet_path")) return *path;
  return runner.config().get_wallet_path();
}

// Both tests are needed: the cast gives access to the deterministic methods, and
// is_deterministic() lets a wallet of that class still say no. The reference points into the
// caller's wallet and must not outlive it.
Deterministic_Wallet& deterministic(Abstract_Wallet& wallet) {
  auto* d = dynamic_cast<Deterministic_Wallet*>(&wallet);
  if (d == nullptr || !wallet.is_deterministic()) throw VantorelError("This wallet is not deterministic.");
  return *d;
}

// The kind and text of an error, as the importprivkey answer shows it.
std::string error_repr(const std::exception& e) {
  // The fallback for errors from the standard library: only a VantorelError carries its own kind.
  // A std::runtime_error therefore shows as Exception(...) around its quoted text.
  const char* kind = "Exception";
  if (const auto* v = dynamic_cast<const VantorelError*>(&e)) kind = v->kind();
  return fmt::format("{}({})", kind, to_literal_string(e.what()));
}

// ---------------------------------------------------------------------------
// Daemon, files and configuration

Awaitable cmd_getinfo(Commands& runner, CommandArgs&) {
  // The handler is a coroutine that holds its parameters by reference, so the caller must keep the
  // runner and the arguments alive until it has finished. This holds for the other handlers too.
  SimpleConfig& config = runner.config();
  Network* network = runner.network();
  auto fee = config.fee_per_kb();
  json out = json::object();
  // Both branches fill the same eight keys, so a client can read the answer without first asking
  // whether the daemon is offline. A key added to one branch belongs in the other as well.
  if (network != nullptr) {
    // Taken once, so that the server and auto_connect below come from the same set of parameters.
    const NetworkParameters parameters = network->get_parameters();
    out["path"] = network->config().path();
    // No chosen server gives an explicit null, not a missing key. Both arms are wrapped in json
    // because the conditional operator needs one common type.
    out["server"] = parameters.server ? json(parameters.server->host()) : json(nullptr);
    out["blockchain_height"] = network->get_local_height();
    out["server_height"] = network->get_server_height();
    out["spv_nodes"] = network->get_interfaces().size();
    out["connected"] = network->is_connected();
    out["auto_connect"] = parameters.auto_connect;
    // The followed chain still lacks the minimum work: nothing on it
    // counts as confirmed yet.
    out["headers_syncing"] = network->is_syncing_headers();
  } else {
    // An offline daemon has no network: nothing is connected.
    out["path"] = config.path();
    out["server"] = nullptr;
    out["blockchain_height"] = 0;
    out["server_height"] = 0;
    out["spv_nodes"] = 0;
    out["connected"] = false;
    // Without a network the setting itself is read, and it counts as on when it was never set.
    out["auto_connect"] = config.get_bool("auto_connect", true);
    out["headers_syncing"] = false;
  }
  out["version"] = std::string(VANTOREL_VERSION);
  // This is the configured path. It says nothing about which wallets are open; list_wallets
  // answers that.
  out["default_wallet"] = config.get_wallet_path();
  out["fee_per_kb"] = fee ? json(*fee) : json(nullptr);
  co_return out;
}

Awaitable cmd_stop(Commands& runner, CommandArgs&) {
  // daemon_of throws first when there is no daemon, so the success text is only returned after
  // stop() was called.
  daemon_of(runner).stop();
  co_return "Daemon stopped";
}

Awaitable cmd_list_wallets(Commands& runner, CommandArgs&) {
  json out = json::array();
  for (const auto& [path, wallet] : daemon_of(runner).get_wallets()) {
    // An entry may hold a null wallet. The test before the call keeps it from being dereferenced,
    // and such an entry is listed as not synchronized.
    out.push_back(json{{"path", path}, {"synchronized", wallet && wallet->is_up_to_date()}});
  }
  co_return out;
}

Awaitable cmd_load_wallet(Commands& runner, CommandArgs& args) {
  CommandDaemon& daemon = daemon_of(runner);
  // The password comes from the command's own option and not from args.password, since there is no
  // open wallet yet to which that field could belong.
  auto wallet = daemon.load_wallet(wallet_path_arg(runner, args), opt_text(args, "password"),
                                   /*manual_upgrades=*/false);
  // The hook runs only for a wallet that was really opened. No window belongs to a wallet opened
  // by command, so a null pointer of the window type is passed, and hook code has to cope with it.
  if (wallet) run_hook<hooks::load_wallet>(*wallet, static_cast<qt::VantorelWindow*>(nullptr));
  // A null wallet from the daemon becomes the answer false. Exceptions thrown while loading are
  // not caught here and reach the caller as errors.
  co_return wallet != nullptr;
}

Awaitable cmd_close_wallet(Commands& runner, CommandArgs& args) {
  CommandDaemon& daemon = daemon_of(runner);
  // Without a wallet_path option this closes the wallet at the configured path.
  co_return daemon.stop_wallet(wallet_path_arg(runner, args));
}

Awaitable cmd_create(Commands& runner, CommandArgs& args) {
  // The daemon is not involved: the wallet is made in its file but not added to the daemon's open
  // wallets, for which load_wallet is a separate step. File encryption is on unless the option
  // turns it off.
  NewWalletResult d = create_new_wallet(wallet_path_arg(runner, args), runner.config(), opt_text(args, "passphrase"),
                                        opt_text(args, "password"), bool_option(args, "encrypt_file", true),
                                        opt_text(args, "seed_type"));
  // The seed is returned in clear text, and whoever reads this answer can rebuild the wallet from
  // it. Callers should not log it.
  co_return json{{"seed", d.seed}, {"path", d.wallet->storage_path()}, {"msg", d.msg}};
}

Awaitable cmd_restore(Commands& runner, CommandArgs& args) {
  // Takes the same options as create except the seed type. The answer leaves out the seed, because
  // the caller supplied the text.
  RestoredWalletResult d = restore_wallet_from_text(text_arg(args, "text"), wallet_path_arg(runner, args),
                                                    runner.config(), opt_text(args, "passphrase"),
                                                    opt_text(args, "password"), bool_option(args, "encrypt_file", true));
  co_return json{{"path", d.wallet->storage_path()}, {"msg", d.msg}};
}

Awaitable cmd_password(Commands&, CommandArgs& args) {
  Abstract_Wallet& wallet = *args.wallet;
  auto new_password = opt_text(args, "new_password");
  const auto& storage = wallet.storage();
  // Only a non-empty new password is refused for such a file. A missing or empty one passes this
  // test and goes on to update_password. A wallet without storage skips the test.
  if (storage && storage->is_encrypted_with_hw_device() && new_password && !new_password->empty()) {
    throw VantorelError("Can't change the password of a wallet encrypted with a hw device.");
  }
  // Read before the update and handed on, so that the file stays encrypted or plain as it was. No
  // storage counts as not encrypted.
  const bool encrypted = storage && storage->is_encrypted();
  wallet.update_password(args.password, new_password, encrypted);
  // Saving comes after the update so that the new state is what gets written. If update_password
  // throws, for example, this line is not reached.
  wallet.save_db();
  // Asked after the change, so the answer describes the new state, not the old one.
  co_return json{{"password", wallet.has_password()}};
}

Awaitable cmd_get(Commands&, CommandArgs& args) { co_return args.wallet->db()->get(text_arg(args, "key")).to_json(); }

Awaitable cmd_get_ssl_domain(Commands& runner, CommandArgs&) {
  SimpleConfig& config = runner.config();
  const json keyfile = config.get("ssl_keyfile");
  const json certfile = config.get("ssl_certfile");
  // Both settings are needed, and with either one unset the answer is null, not an error. The
  // check of the certificate runs only when both are there.
  if (!json_truth(keyfile) || !json_truth(certfile)) co_return nullptr;
  co_return check_ssl_config(config);
}

Awaitable cmd_make_seed(Commands&, CommandArgs& args) {
  Mnemonic mnemonic(opt_text(args, "language"));
  // The table declares null for the three options, so the defaults for seed type and size are set
  // here and not there.
  std::string seed_type = opt_text(args, "seed_type").value_or("segwit");
  int nbits = opt_int(args, "nbits").value_or(132);
  co_return mnemonic.make_seed(seed_type, nbits);
}

// ---------------------------------------------------------------------------
// Balances

Awaitable cmd_getbalance(Commands&, CommandArgs& args) {
  // One balance object feeds all three on-chain figures, so they belong to the same moment.
  const Balance balance = args.wallet->get_balance();
  json out = json::object();
  out["confirmed"] = commands::format_satoshis(balance.confirmed);
  // A zero amount is left out, so clients must read a missing key as zero. Only "confirmed" is
  // present in every answer.
  if (balance.unconfirmed != 0) out["unconfirmed"] = commands::format_satoshis(balance.unconfirmed);
  if (balance.unmatured != 0) out["unmatured"] = commands::format_satoshis(balance.unmatured);
  if (const auto worker = args.wallet->lnworker()) {
    const std::int64_t msat = worker->balance_msat();
    // The worker counts in thousandths of a satoshi. Dividing as Decimal keeps the fraction: 1500
    // becomes 1.5 satoshis, where integer division would give 1.
    if (msat != 0) out["lightning"] = commands::format_satoshis(Decimal(msat) / Decimal(1000));
  }
  co_return out;
}

// ---------------------------------------------------------------------------
// Addresses

Awaitable cmd_listaddresses(Commands&, CommandArgs& args) {
  // The filters add up: an address must pass each one that is switched on. Asking for receiving
  // and change together gives an empty list, since every address fails one of the two.
  Abstract_Wallet& wallet = *args.wallet;
  const bool receiving = flag_arg(args, "receiving");
  const bool change = flag_arg(args, "change");
  const bool labels = flag_arg(args, "labels");
  const bool frozen = flag_arg(args, "frozen");
  const bool unused = flag_arg(args, "unused");
  const bool funded = flag_arg(args, "funded");
  const bool balance = flag_arg(args, "balance");
  json out = json::array();
  for (const std::string& addr : wallet.get_addresses()) {
    if (frozen && !wallet.is_frozen_address(addr)) continue;
    if (receiving && wallet.is_change(addr)) continue;
    if (change && !wallet.is_change(addr)) continue;
    if (unused && wallet.is_used(addr)) continue;
    std::optional<std::int64_t> total;
    // The balance is looked up only if a filter or the output needs it, and after the cheaper
    // filters have dropped what they can.
    if (funded || balance) total = wallet.get_addr_balance(addr).total();
    if (funded && total == 0) continue;
    // The shape of the entries depends on the options. With neither labels nor balance the list
    // holds plain address texts, which getprivatekeys can take as its input.
    if (!labels && !balance) {
      out.push_back(addr);
      continue;
    }
    // Entries are read by position: address, then balance, then label. With labels alone the label
    // is the second item; with both options it is the third.
    json item = json::array({addr});
    // The total is set here, because the balance option alone is enough to trigger the lookup
    // above.
    if (balance) item.push_back(commands::format_satoshis(*total));
    // The label goes through the literal helper and is not pushed as raw text, so clients get it
    // in that written form.
    if (labels) item.push_back(to_literal_string(wallet.get_label(addr)));
    out.push_back(std::move(item));
  }
  co_return out;
}

// The false asks for a receiving address and not a change address.
Awaitable cmd_createnewaddress(Commands&, CommandArgs& args) { co_return args.wallet->create_new_address(false); }

// The first receiving address without any transaction, local ones included
// (payment requests are not kept by this version, so none reserves one).
Awaitable cmd_getunusedaddress(Commands&, CommandArgs& args) {
  // Unused: no history and held by no request that is still open.
  auto addr = args.wallet->get_unused_address();
  co_return addr ? json(*addr) : json(nullptr);
}

// Thrown as the error text of changegaplimit. The option it names must stay the same as the one
// that command reads and the table declares.
const char* const kGapLimitWarning =
    "WARNING: Are you SURE you want to change the gap limit?\n"
    "It makes recovering your wallet from seed difficult!\n"
    "Please do your research and make sure you understand the implications.\n"
    "Typically only merchants and power users might want to do this.\n"
    "To proceed, try again, with the --iknowwhatimdoing option.";

Awaitable cmd_changegaplimit(Commands&, CommandArgs& args) {
  // Consent is checked before the wallet type and the new limit, so a first try shows the warning
  // whatever else is wrong with the call.
  if (!bool_option(args, "iknowwhatimdoing", false)) throw VantorelError(kGapLimitWarning);
  Deterministic_Wallet& wallet = deterministic(*args.wallet);
  auto limit = opt_int(args, "new_limit");
  // Reached only for a null argument. opt_int has already thrown for text that is no number, but
  // it treats null as not given, which is no use for a required value.
  if (!limit) throw TypeError("new_limit must be an integer instead of None");
  co_return wallet.change_gap_limit(*limit);
}

Awaitable cmd_getminacceptablegap(Commands&, CommandArgs& args) {
  Deterministic_Wallet& wallet = deterministic(*args.wallet);
  // The gap is worked out from the used addresses. Before the wallet is up to date some of them
  // may still be unknown, and the result could be too small, so the command refuses.
  if (!args.wallet->is_up_to_date()) throw NotSynchronizedException();
  co_return wallet.min_acceptable_gap();
}

Awaitable cmd_ismine(Commands&, CommandArgs& args) { co_return args.wallet->is_mine(text_arg(args, "address")); }

Awaitable cmd_validateaddress(Commands&, CommandArgs& args) {
  const json& v = args.get("address");
  // A value that is no text answers false and raises no error. The type test must come first,
  // since get<std::string>() throws on other JSON types.
  co_return v.is_string() && is_address(v.get<std::string>());
}

Awaitable cmd_getpubkeys(Commands&, CommandArgs& args) {
  // The answer is a list even for a single key, so multisig and single-key addresses are read the
  // same way.
  json out = json::array();
  for (const auto& k : args.wallet->get_public_keys(text_arg(args, "address"))) out.push_back(k);
  co_return out;
}

Awaitable cmd_getmpk(Commands&, CommandArgs& args) {
  auto mpk = args.wallet->get_master_public_key();
  co_return mpk ? json(*mpk) : json(nullptr);
}

// ---------------------------------------------------------------------------
// Keys

Awaitable cmd_getmasterprivate(Commands&, CommandArgs& args) {
  // The cast gives null both for a missing keystore and for one that is not of the BIP32 kind, so
  // the one test below covers the two cases.
  auto keystore = std::dynamic_pointer_cast<BIP32_KeyStore>(args.wallet->get_keystore());
  if (!keystore) throw VantorelError("This wallet has no master private key.");
  co_return keystore->get_master_private_key(args.password);
}

Awaitable cmd_getseed(Commands&, CommandArgs& args) { co_return args.wallet->get_seed(args.password); }

Awaitable cmd_getprivatekeys(Commands&, CommandArgs& args) {
  Abstract_Wallet& wallet = *args.wallet;
  const json& address = args.get("address");
  // One valid address gives one text as the answer, while a list gives a list. Surrounding blanks
  // are removed first. A text that is no address is not refused yet, as it may still be a list
  // written as text.
  if (address.is_string()) {
    std::string addr = strip(address.get<std::string>());
    if (is_address(addr)) co_return wallet.export_private_key(addr, args.password);
  }
  auto list = as_list(address);
  if (!list) throw VantorelError(fmt::format("invalid address: {}", to_literal(address)));
  json out = json::array();
  for (const auto& a : *list) {
    if (!a.is_string()) throw VantorelError(fmt::format("invalid address: {}", to_literal(a)));
    // Keys come out in the order of the addresses. The first element that fails ends the whole
    // command with its error, so there is never a partial list.
    out.push_back(wallet.export_private_key(strip(a.get<std::string>()), args.password));
  }
  co_return out;
}

Awaitable cmd_getprivatekeyforpath(Commands&, CommandArgs& args) {
  const json& path = args.get("path");
  std::string text;
  // Three forms are accepted: a JSON array, a list that as_list can read from another form, and a
  // path text. The list forms are tried first and turned into path text, so that the wallet sees a
  // single format.
  if (path.is_array()) {
    text = convert_bip32_intpath_to_strpath(path);
  } else if (auto list = as_list(path)) {
    text = convert_bip32_intpath_to_strpath(*list);
  } else {
    text = text_arg(args, "path");
  }
  co_return args.wallet->export_private_key_for_path(text, args.password);
}

Awaitable cmd_dumpprivkeys(Commands&, CommandArgs&) {
  // A normal answer and not an error, so scripts that call this command get this text where they
  // might expect keys.
  co_return "This command is deprecated. Use a pipe instead: 'vantorel-ltc listaddresses | vantorel-ltc "
            "getprivatekeys - '";
}

// Failures come back as text that begins with "Error: " and are not thrown. A caller has to look
// at the text to tell success from failure.
std::string import_privkey(Abstract_Wallet& any_wallet, const json& privkey, const std::optional<std::string>& password) {
  auto* wallet = dynamic_cast<Imported_Wallet*>(&any_wallet);
  if (wallet == nullptr || !wallet->can_import_privkey()) {
    return "Error: This type of wallet cannot import private keys. Try to create a new wallet with that key.";
  }
  try {
    // Thrown inside the try on purpose of form: a wrong type then comes back as error text, like a
    // failure of the import itself.
    if (!privkey.is_string()) throw TypeError("privkey must be a string instead of " + to_literal(privkey));
    return "Keypair imported: " + wallet->import_private_key(privkey.get<std::string>(), password);
  } catch (const std::exception& e) {
    return "Error: " + error_repr(e);
  }
}

Awaitable cmd_importprivkey(Commands&, CommandArgs& args) {
  co_return import_privkey(*args.wallet, args.get("privkey"), args.password);
}

std::string convert_xkey(const std::string& xkey, const std::string& xtype) {
  // An optional lets the node be declared outside the try block and filled inside it.
  std::optional<BIP32Node> node;
  try {
    node = BIP32Node::from_xkey(xkey);
  } catch (const std::exception&) {
    // Every parse failure is replaced by this one message. The steps after it are outside the try,
    // so a problem with xtype keeps its own error text.
    throw VantorelError("xkey should be a master public/private key");
  }
  if (node->is_private()) {
    // Only the script type changes. Key, chain code, depth, fingerprint and child number are
    // copied, so the result stands for the same point in the key tree and derives the same child
    // keys.
    return BIP32Node(xtype, node->privkey(), node->chaincode(), node->depth(), node->fingerprint(),
                     node->child_number())
        .to_xkey();
  }
  // A public node has no private key to pass on, so it is rebuilt from its public key and stays
  // public.
  return BIP32Node(xtype, node->eckey(), node->chaincode(), node->depth(), node->fingerprint(), node->child_number())
      .to_xkey();
}

Awaitable cmd_convert_xkey(Commands&, CommandArgs& args) {
  co_return convert_xkey(text_arg(args, "xkey"), text_arg(args, "xtype"));
}

// ---------------------------------------------------------------------------
// Freezing, labels, contacts

Awaitable cmd_freeze(Commands&, CommandArgs& args) {
  // Freezing and unfreezing share one wallet call that takes a set of addresses; here it holds a
  // single one, and the flag is all that differs.
  co_return args.wallet->set_frozen_state_of_addresses({text_arg(args, "address")}, true);
}

Awaitable cmd_unfreeze(Commands&, CommandArgs& args) {
  co_return args.wallet->set_frozen_state_of_addresses({text_arg(args, "address")}, false);
}

Awaitable cmd_setlabel(Commands&, CommandArgs& args) {
  // The key must be given, while the label is passed on as an optional so that the wallet can tell
  // a missing label from a text.
  args.wallet->set_label(text_arg(args, "key"), opt_text(args, "label"));
  co_return nullptr;
}

// The contact book as a map key -> [type, value].
json contacts_map(const Contacts& contacts, const std::function<bool(const std::string&)>& keep) {
  // Starts as an object, so that no match gives an empty map and not null.
  json out = json::object();
  for (const auto& [key, entry] : contacts.items()) {
    if (keep(key)) out[key] = json::array({entry.type, entry.value});
  }
  return out;
}

std::string folded(const std::string& text) {
  std::string out;
  // Unicode case folding reaches further than lower-casing ASCII: "Straße" and "STRASSE" both
  // become "strasse". Text must be folded on both sides of a comparison to match.
  icu::UnicodeString::fromUTF8(text).foldCase().toUTF8String(out);
  return out;
}

Awaitable cmd_listcontacts(Commands&, CommandArgs& args) {
  co_return contacts_map(args.wallet->contacts(), [](const std::string&) { return true; });
}

Awaitable cmd_getalias(Commands&, CommandArgs& args) {
  // An alias lookup waits on DNS round trips: never on the event loop.
  const std::string key = text_arg(args, "key");
  // The shared pointer is copied so that the wallet object stays alive until the lookup ends, even
  // if the wallet is closed meanwhile. The lambda also owns its copy of the key, as it does not
  // run on this thread.
  std::shared_ptr<Abstract_Wallet> wallet = args.wallet;
  std::function<json()> lookup = [wallet, key] { return wallet->contacts().resolve(key); };
  co_return co_await run_blocking(std::move(lookup));
}

Awaitable cmd_searchcontacts(Commands&, CommandArgs& args) {
  // Folded once here, while each contact key is folded as it is compared. The query "BO" finds
  // "Bob", and an empty query finds every contact.
  const std::string query = folded(text_arg(args, "query"));
  // Capturing the query by reference is fine because contacts_map calls the filter only before it
  // returns and does not keep it.
  co_return contacts_map(args.wallet->contacts(),
                         [&query](const std::string& key) { return folded(key).find(query) != std::string::npos; });
}

// ---------------------------------------------------------------------------
// Messages

Awaitable cmd_signmessage(Commands&, CommandArgs& args) {
  Bytes sig = args.wallet->sign_message(text_arg(args, "address"), text_arg(args, "message"), args.password);
  co_return base64_encode(sig);
}

Awaitable cmd_verifymessage(Commands&, CommandArgs& args) {
  // The exact reverse of signmessage: the Base64 text is turned back into raw signature bytes
  // before the check. No wallet is needed, as the address and message are enough.
  Bytes sig = base64_decode(text_arg(args, "signature"));
  const std::string message = text_arg(args, "message");
  co_return verify_message_with_address(text_arg(args, "address"), sig, std::string_view(message));
}

void check_pubkey_arg(const json& pubkey) {
  // Takes the raw JSON value, so a wrong type and bad hex give the same message. Callers read the
  // value as a string right after this check. Whether the bytes form a real public key is left to
  // the code that uses them.
  if (!is_hex_str(pubkey)) throw VantorelError("pubkey must be a hex string instead of " + to_literal(pubkey));
}

Awaitable cmd_encrypt(Commands&, CommandArgs& args) {
  const json& pubkey = args.get("pubkey");
  check_pubkey_arg(pubkey);
  const json& message = args.get("message");
  if (!message.is_string()) {
    throw VantorelError("message must be a string-like object instead of " + to_literal(message));
  }
  ECPubkey key(bfh(pubkey.get<std::string>()));
  const std::string& text = message.get_ref<const std::string&>();
  // The span only points at the message's bytes and does not copy them; the text lives in the
  // arguments, which outlast the call. What gets encrypted is the UTF-8 form of the message.
  co_return key.encrypt_message(ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Awaitable cmd_decrypt(Commands&, CommandArgs& args) {
  const json& pubkey = args.get("pubkey");
  check_pubkey_arg(pubkey);
  const json& encrypted = args.get("encrypted");
  if (!encrypted.is_string()) {
    throw VantorelError("encrypted must be a string-like object instead of " + to_literal(encrypted));
  }
  std::string plain = args.wallet->decrypt_message(pubkey.get<std::string>(), encrypted.get<std::string>(),
                                                   args.password);
  // Decrypted data can be any bytes, but the answer is a JSON string, and the JSON library throws
  // by default when it writes invalid UTF-8. Refusing here gives a clear error instead.
  if (!is_valid_utf8(plain)) throw ValueError("decrypted message is not UTF-8 text");
  co_return plain;
}

Awaitable cmd_createmultisig(Commands&, CommandArgs& args) {
  auto list = as_list(args.get("pubkeys"));
  if (!list) throw TypeError("pubkeys must be a list instead of " + to_literal(args.get("pubkeys")));
  auto num = opt_int(args, "num");
  // As in changegaplimit, null passes opt_int as not given and has to be refused for a required
  // number.
  if (!num) throw TypeError("num must be an integer instead of None");
  std::vector<std::string> pubkeys;
  for (const auto& k : *list) {
    if (!k.is_string()) throw TypeError("pubkeys must be hex strings instead of " + to_literal(k));
    // The keys are handed to the script builder in the order given.
    pubkeys.push_back(k.get<std::string>());
  }
  std::string redeem_script = multisig_script(pubkeys, *num);
  // The hash is taken over the script's bytes, not its hex text. A 2-of-2 script with compressed
  // keys is 142 hex digits, and bfh turns them into the 71 bytes that are hashed.
  std::string address = hash160_to_p2sh(hash_160(bfh(redeem_script)));
  // The address holds only a hash of the script, and spending needs the script itself, so callers
  // should keep both values.
  co_return json{{"address", address}, {"redeemScript", redeem_script}};
}

}  // namespace

// The handlers have internal linkage, so this table is what makes them reachable by name from
// other files. A handler without a row cannot be called as a command.
void register_wallet_commands() {
  // The default that opt_text and opt_int see when an option is not given.
  const json none = nullptr;
  // A "w" marks the rows whose handler uses args.wallet, and a "p" those that read args.password.
  // Handlers do not test the wallet for null, so a new one that uses it needs the letter.
  // Arguments are looked up by the names written here, so a rename must be made in the handler
  // too.
  const std::vector<CommandDecl> table = {
      // Daemon, files and configuration.
      {"getinfo", "n", {}, {},
       "Return information about the network: data directory, server, heights, connections, the default "
       "wallet and the fee rate.",
       cmd_getinfo},
      {"stop", "n", {}, {}, "Stop the daemon.", cmd_stop},
      {"list_wallets", "n", {}, {},
       "List the wallets open in the daemon. Each entry has the wallet path and whether it is synchronized.",
       cmd_list_wallets},
      {"load_wallet", "n", {}, {{"wallet_path", none}, {"password", none}},
       "Open a wallet in the daemon. Older wallet files are upgraded; returns whether the wallet is open.",
       cmd_load_wallet},
      {"close_wallet", "n", {}, {{"wallet_path", none}},
       "Close a wallet open in the daemon. Returns whether a wallet was open.", cmd_close_wallet},
      {"create", "", {},
       {{"passphrase", none}, {"password", none}, {"encrypt_file", true}, {"seed_type", none}, {"wallet_path", none}},
       "Create a new wallet file from a new seed. Returns the seed, the path of the file and a message.",
       cmd_create},
      {"restore", "", {"text"},
       {{"passphrase", none}, {"password", none}, {"encrypt_file", true}, {"wallet_path", none}},
       "Restore a wallet file from a seed phrase, a master public or private key, or a list of addresses or "
       "private keys. Returns the path of the file and a message.",
       cmd_restore,
       {{"text", "Seed phrase, master public or private key, or addresses or private keys separated by blanks"}}},
      {"password", "wp", {}, {{"password", none}, {"new_password", none}, {"wallet", none}},
       "Change the wallet password. File encryption stays as it is; returns whether the wallet has a password.",
       cmd_password},
      {"get", "w", {"key"}, {{"wallet", none}}, "Return an item of the wallet file by its top-level key.", cmd_get,
       {{"key", "Top-level key of the wallet file"}}},
      {"get_ssl_domain", "", {}, {},
       "Return the domain of the configured TLS certificate. No value when no certificate is configured.",
       cmd_get_ssl_domain},
      {"make_seed", "", {}, {{"nbits", none}, {"language", none}, {"seed_type", none}},
       "Create a new seed phrase. Options choose the word list language, the seed type and the entropy.",
       cmd_make_seed},
      // Addresses.
      {"listaddresses", "w", {},
       {{"receiving", false},
        {"change", false},
        {"labels", false},
        {"frozen", false},
        {"unused", false},
        {"funded", false},
        {"balance", false},
        {"wallet", none}},
       "List the wallet addresses. Options filter the list and add balances and labels.", cmd_listaddresses},
      {"getbalance", "w", {}, {{"wallet", none}},
       "Return the balance of the wallet: confirmed, and unconfirmed and unmatured when not zero.",
       cmd_getbalance},
      {"createnewaddress", "w", {}, {{"wallet", none}},
       "Create a new receiving address, beyond the gap limit of the wallet.", cmd_createnewaddress},
      {"getunusedaddress", "w", {}, {{"wallet", none}},
       "Return the first unused receiving address of the wallet. No value when every address is used.",
       cmd_getunusedaddress},
      {"changegaplimit", "w", {"new_limit"}, {{"iknowwhatimdoing", false}, {"wallet", none}},
       "Change the gap limit of a deterministic wallet. Changing it makes recovering the wallet from its seed "
       "harder.",
       cmd_changegaplimit,
       {{"new_limit", "The new gap limit: how many unused addresses follow the last used one"}}},
      {"getminacceptablegap", "wn", {}, {{"wallet", none}},
       "Return the smallest gap limit that still finds every used address of the wallet.",
       cmd_getminacceptablegap},
      {"ismine", "w", {"address"}, {{"wallet", none}}, "Check whether an address belongs to the wallet.", cmd_ismine},
      {"validateaddress", "", {"address"}, {}, "Check whether a text is a valid address of the network.",
       cmd_validateaddress},
      {"getpubkeys", "w", {"address"}, {{"wallet", none}}, "Return the public keys of a wallet address.",
       cmd_getpubkeys},
      {"getmpk", "w", {}, {{"wallet", none}}, "Return the master public key of the wallet.", cmd_getmpk},
      // Keys.
      {"getmasterprivate", "wp", {}, {{"password", none}, {"wallet", none}},
       "Return the master private key of the wallet.", cmd_getmasterprivate},
      {"getseed", "wp", {}, {{"password", none}, {"wallet", none}}, "Return the seed phrase of the wallet.",
       cmd_getseed},
      {"getprivatekeys", "wp", {"address"}, {{"password", none}, {"wallet", none}},
       "Return the private key of an address, or the keys of a list of addresses. Keys are in WIF form with "
       "their script type.",
       cmd_getprivatekeys},
      {"getprivatekeyforpath", "wp", {"path"}, {{"password", none}, {"wallet", none}},
       "Return the private key at a derivation path. The path is a text such as m/0/50 or a list of integers.",
       cmd_getprivatekeyforpath,
       {{"path", "Derivation path below the wallet's key, such as m/0/50, or a JSON list of integers"}}},
      {"dumpprivkeys", "", {}, {}, "Deprecated. Use a pipe of listaddresses into getprivatekeys instead.",
       cmd_dumpprivkeys},
      {"importprivkey", "wp", {"privkey"}, {{"password", none}, {"wallet", none}},
       "Import a private key into an imported-keys wallet. Returns the new address or an error text.",
       cmd_importprivkey},
      {"convert_xkey", "", {"xkey", "xtype"}, {},
       "Convert an extended key to another script type. For example xpub to zpub.", cmd_convert_xkey,
       {{"xkey", "Extended public or private key"},
        {"xtype", "Script type of the result: standard, p2wpkh-p2sh, p2wsh-p2sh, p2wpkh or p2wsh"}}},
      // Freezing, labels, contacts.
      {"freeze", "w", {"address"}, {{"wallet", none}}, "Freeze an address. Its coins are not spent.", cmd_freeze},
      {"unfreeze", "w", {"address"}, {{"wallet", none}}, "Unfreeze an address. Its coins can be spent again.",
       cmd_unfreeze},
      {"setlabel", "w", {"key", "label"}, {{"wallet", none}},
       "Set the label of an address or a transaction id.", cmd_setlabel,
       {{"key", "Address or transaction id to label"}, {"label", "The label; empty text removes it"}}},
      {"listcontacts", "w", {}, {{"wallet", none}}, "Return the contacts of the wallet.", cmd_listcontacts},
      {"getalias", "w", {"key"}, {{"wallet", none}}, "Resolve a contact name or an alias.", cmd_getalias,
       {{"key", "Contact name or alias (an OpenAlias address such as name@example.org)"}}},
      {"searchcontacts", "w", {"query"}, {{"wallet", none}},
       "Search the contacts. Keys that contain the query, ignoring case, match.", cmd_searchcontacts,
       {{"query", "Text to look for in the contact names"}}},
      // Messages.
      {"signmessage", "wp", {"address", "message"}, {{"password", none}, {"wallet", none}},
       "Sign a message with the key of a wallet address. Returns the signature in Base64.", cmd_signmessage},
      {"verifymessage", "", {"address", "signature", "message"}, {},
       "Verify a signed message. The signature is in Base64.", cmd_verifymessage,
       {{"signature", "Signature of the message (Base64)"}}},
      {"encrypt", "", {"pubkey", "message"}, {}, "Encrypt a message to a public key. Returns Base64 text.",
       cmd_encrypt},
      {"decrypt", "wp", {"pubkey", "encrypted"}, {{"password", none}, {"wallet", none}},
       "Decrypt a message encrypted to a public key of the wallet.", cmd_decrypt},
      {"createmultisig", "", {"num", "pubkeys"}, {},
       "Create a multisig address. Takes the number of signatures and a JSON list of public keys; returns the "
       "address and the redeem script.",
       cmd_createmultisig,
       {{"num", "Number of signatures needed to spend"}, {"pubkeys", "JSON list of public keys (hexadecimal)"}}},
  };
  register_commands(table);
}

}  // namespace vantorel
