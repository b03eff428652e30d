/*
 * Gives hardware wallet plugins their common base, along with transaction helpers and a handler
 * that talks to the user on a terminal. A plugin registers itself with its keystore class when
 * built and takes itself out when destroyed; in between it checks its library once, matches
 * devices by USB id and passes client requests to the device manager, which it reaches through its
 * parent. The library verdict, its message and the old-firmware flag are shared between threads
 * under mutex_. The transaction helpers use only their arguments, and the terminal handler prints
 * a prompt and then reads one line for its answer.
 */
#include "app/hw_plugin_base.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <iostream>
#include <map>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/base_wizard.h"
#include "app/plugins.h"
#include "core/bitcoin.h"
#include "core/i18n.h"
#include "core/literal.h"
#include "core/psbt.h"
#include "core/transaction.h"
#include "wallet/wallet.h"

namespace vantorel {

// ---------------------------------------------------------------------------
// Exceptions

LibraryFoundButUnusable::LibraryFoundButUnusable(std::string library_version)
    : VantorelError("library found but unusable: " + library_version), library_version_(std::move(library_version)) {}

std::string OutdatedHwFirmwareException::text_ignore_old_fw_and_continue() const {
  std::string text;
  // The exception's own text, when there is one, goes above the general warning, separated by a
  // blank line.
  if (const std::string own = what(); !own.empty()) text = own + "\n\n";
  text += _("The firmware of your hardware device is too old. If possible, you should upgrade it. "
            "You can ignore this error and try to continue, however things are likely to break.") +
          "\n\n" + _("Ignore and continue?");
  return text;
}

// Joins the parts with dots, the reverse of parse_version: {1, 2, 3} gives "1.2.3", and an empty
// list gives an empty string.
std::string version_text(const std::vector<int>& version) {
  std::string out;
  for (std::size_t i = 0; i < version.size(); ++i) {
    if (i > 0) out += '.';
    out += std::to_string(version[i]);
  }
  return out;
}

namespace {

// "1.2.3" -> {1, 2, 3}; none for anything else ("unknown" included).
std::optional<std::vector<int>> parse_version(std::string_view text) {
  std::vector<int> out;
  if (text.empty()) return std::nullopt;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    // After the last dot the part runs to the end of the text, so "1.2.3" yields "1", "2" and "3",
    // and the loop ends when no further dot is found.
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? text.size() - start : dot - start);
    int value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // from_chars stops at the first character that is not a digit, so comparing end with the
    // part's end rejects "2rc1". It also accepts a minus sign, hence the test for negative values.
    // An empty part catches "1..2" and "1.", and a number too large for int sets ec.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size() || value < 0) return std::nullopt;
    out.push_back(value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// HW_PluginBase

HW_PluginBase::HW_PluginBase(Plugins& parent, SimpleConfig& config, const std::string& name,
                             HardwareKeystoreClass& keystore_class, std::string device)
    : BasePlugin(&parent, &config, name), keystore_class_(keystore_class), device_(std::move(device)) {
  keystore_class_.set_plugin(this);
  add_hook<hooks::close_wallet>([this](Abstract_Wallet& wallet) { close_wallet(wallet); });
}

HW_PluginBase::~HW_PluginBase() {
  // The keystore class and the manager both refer to this plugin by address, so both have to let
  // go of it before the object is gone. A missing parent or manager is tolerated here, unlike in
  // device_manager(), because a destructor must not throw.
  keystore_class_.replace_plugin(this, nullptr);
  if (parent() != nullptr) {
    if (std::shared_ptr<DeviceMgr> manager = parent()->device_manager()) manager->forget_plugin(*this);
  }
}

// The verdict is worked out once and then kept, so a library installed later is not noticed by
// this object.
bool HW_PluginBase::libraries_available() {
  {
    std::lock_guard lock(mutex_);
    if (libraries_available_) return *libraries_available_;
  }
  // The check runs with mutex_ released because check_libraries_available() takes mutex_ itself to
  // store its message. Two threads may therefore both run the check; the first verdict stored
  // stands, and both callers return that one.
  const bool available = check_libraries_available();
  std::lock_guard lock(mutex_);
  if (!libraries_available_) libraries_available_ = available;
  return *libraries_available_;
}

// Throws std::logic_error when there is no parent or no manager. The reference carries no
// ownership, so it must not be kept beyond the manager's life.
DeviceMgr& HW_PluginBase::device_manager() const {
  std::shared_ptr<DeviceMgr> manager = parent() != nullptr ? parent()->device_manager() : nullptr;
  if (!manager) throw std::logic_error(name() + ": no device manager");
  return *manager;
}

std::optional<Device> HW_PluginBase::create_device_from_hid_enumeration(const HidEnumerationEntry& entry,
                                                                        ProductKey product_key) {
  const int interface_number = entry.interface_number.value_or(-1);
  const int usage_page = entry.usage_page;
  // The serial number keeps the id the same when the device moves to another port; without one,
  // the path has to serve. Interface and usage page are appended because one device can appear as
  // several HID entries. Serial "AB12" with no interface number and usage page 0 becomes
  // "AB12-10": "AB12", then "-1", then "0".
  std::string id = entry.serial_number.empty() ? entry.path : entry.serial_number;
  id += std::to_string(interface_number) + std::to_string(usage_page);
  Device device;
  device.path = entry.path;
  device.interface_number = interface_number;
  device.id_ = std::move(id);
  device.product_key = product_key;
  device.usage_page = usage_page;
  device.transport_ui_string = "hid";
  return device;
}

// Hook for a closing wallet, which may also hold software keystores or those of other plugins. The
// cast yields null for the former, and comparing the addresses of the class objects skips the
// latter. For the rest, the pairing is dropped, which closes the device's client, and the
// keystore's thread is stopped.
void HW_PluginBase::close_wallet(Abstract_Wallet& wallet) {
  for (const auto& keystore : wallet.get_keystores()) {
    auto hw = std::dynamic_pointer_cast<Hardware_KeyStore>(keystore);
    if (!hw || &hw->keystore_class() != &keystore_class_) continue;
    if (const auto xpub = hw->xpub()) device_manager().unpair_xpub(*xpub);
    if (auto thread = hw->thread()) thread->stop();
  }
}

std::shared_ptr<HardwareClientBase> HW_PluginBase::scan_and_create_client_for_device(const std::string& device_id,
                                                                                     BaseWizard& wizard) {
  std::shared_ptr<HardwareClientBase> client;
  // The lookup scans for devices first and can take a while, so the wizard runs it as a task. The
  // lambda writes to a local by reference, so run_task_without_blocking_gui must not return before
  // the task has finished.
  wizard.run_task_without_blocking_gui([&] { client = device_manager().client_by_id(device_id); });
  if (!client)
    throw UserFacingException(_("Failed to create a client for this device.") + "\n" +
                              _("Make sure it is in the correct state."));
  // The handler is tied to this wizard, so questions from the device from now on appear there.
  client->set_handler(create_handler(&wizard));
  return client;
}

std::shared_ptr<HardwareClientBase> HW_PluginBase::get_client(Hardware_KeyStore& keystore, bool force_pair,
                                                              bool allow_user_interaction) {
  return get_client(keystore, force_pair, std::nullopt, allow_user_interaction);
}

std::shared_ptr<HardwareClientBase> HW_PluginBase::get_client(Hardware_KeyStore& keystore, bool force_pair,
                                                              std::optional<std::vector<Device>> devices,
                                                              bool allow_user_interaction) {
  // The manager declares client_for_keystore for the worker thread, so callers should already be
  // on it, for instance through run_in_device_thread. The result may be null when no device fits.
  return device_manager().client_for_keystore(*this, keystore.handler(), keystore, force_pair, std::move(devices),
                                              allow_user_interaction);
}

void HW_PluginBase::show_address(Abstract_Wallet& /*wallet*/, const std::string& /*address*/,
                                 Hardware_KeyStore* /*keystore*/) {}

// Checks to make before an address is shown on a device; true means the caller may go on. A null
// keystore stands for the wallet's own one, provided that is a hardware keystore.
bool HW_PluginBase::show_address_helper(Abstract_Wallet& wallet, const std::string& address,
                                        Hardware_KeyStore* keystore) {
  // Declared outside the branch so that the shared pointer keeps the object alive while the raw
  // keystore pointer is in use.
  std::shared_ptr<KeyStore> wallet_keystore;
  if (keystore == nullptr) {
    wallet_keystore = wallet.get_keystore();
    keystore = dynamic_cast<Hardware_KeyStore*>(wallet_keystore.get());
  }
  // Without a hardware keystore or a handler there is nowhere to show the text, and the caller
  // learns of the refusal only from the false result.
  auto show_error = [&](const std::string& text) {
    if (keystore == nullptr) return;
    if (auto handler = keystore->handler()) handler->show_error(text);
  };
  if (!is_address(address)) {
    show_error(_("Invalid Litecoin Address"));
    return false;
  }
  if (!wallet.is_mine(address)) {
    show_error(_("Address not in wallet."));
    return false;
  }
  // A keystore that belongs to another plugin, or none at all, gives false without a message.
  return keystore != nullptr && &keystore->keystore_class() == &keystore_class_;
}

bool HW_PluginBase::check_libraries_available() {
  std::optional<std::string> installed;
  bool usable = true;
  try {
    installed = get_library_version();
    // Returns before any message is stored, so get_library_not_available_message() falls back to
    // its "Missing libraries" text.
    if (!installed) return false;  // the library is missing
    const auto version = parse_version(*installed);
    // The range includes the minimum and excludes the maximum, and parts compare as numbers from
    // the left. With minimum {1, 2} and maximum {2}, "1.10" and "1.2.0" pass, while "1.1.9", "2"
    // and "2.0" do not. A version that cannot be parsed counts as incompatible.
    if (!version || *version < minimum_library_ || (maximum_library_ && *version >= *maximum_library_))
      usable = false;
  } catch (const LibraryFoundButUnusable& e) {
    // The exception supplies the version for the message below, so installed holds a value on each
    // path that reaches it.
    installed = e.library_version();
    usable = false;
  }
  if (usable) return true;
  const std::string message =
      fmt::format(fmt::runtime(_("Library version for '{}' is incompatible.")), name()) + "\n" +
      fmt::format("Installed: {}, Needed: {} <= x < {}", *installed, version_text(minimum_library_),
                  maximum_library_ ? version_text(*maximum_library_) : std::string("inf"));
  logger().warning(message);
  std::lock_guard lock(mutex_);
  // Kept so that the user is told about the wrong version instead of a missing library.
  library_message_ = message;
  return false;
}

std::string HW_PluginBase::get_library_not_available_message() {
  {
    std::lock_guard lock(mutex_);
    if (library_message_) return *library_message_;
  }
  return fmt::format(fmt::runtime(_("Missing libraries for {}.")), name()) + "\n" +
         _("Make sure the device library is installed.");
}

void HW_PluginBase::set_ignore_outdated_fw() {
  std::lock_guard lock(mutex_);
  ignore_outdated_fw_ = true;
}

bool HW_PluginBase::is_outdated_fw_ignored() const {
  std::lock_guard lock(mutex_);
  return ignore_outdated_fw_;
}

// Vendor and product id must both match an entry of device_ids_; with an empty list no device is
// recognised.
bool HW_PluginBase::can_recognize_device(const Device& device) {
  for (const ProductKey& key : device_ids_) {
    if (key == device.product_key) return true;
  }
  return false;
}

void HW_PluginBase::run_in_device_thread(const std::function<void()>& f) { run_in_hwd_thread(f); }

void HW_PluginBase::assert_runs_in_device_thread() const { assert_runs_in_hwd_thread(); }

// ---------------------------------------------------------------------------
// Helpers

bool is_any_tx_output_on_change_branch(const PartialTransaction& tx) {
  // One output flagged as change is enough; a transaction without outputs gives false.
  for (const auto& output : tx.outputs()) {
    if (output.is_change) return true;
  }
  return false;
}

void validate_op_return_output(const TxOutput& output, std::optional<std::size_t> max_size) {
  const Bytes& script = output.scriptpubkey;
  if (script.empty() || script[0] != static_cast<std::uint8_t>(opcodes::OP_RETURN))
    throw UserFacingException(_("Only OP_RETURN scripts are supported."));
  // The limit applies to the whole script, opcodes included, not just to the payload. With
  // max_size 77, a payload of 75 bytes just fits: one byte for OP_RETURN, one for the push and 75
  // of data.
  if (max_size && script.size() > *max_size)
    throw UserFacingException(_("OP_RETURN payload too large.") + "\n" +
                              fmt::format("(scriptpubkey size {} > {})", script.size(), *max_size));
  // An amount set to "max" is refused before sats() is read, so only a plain amount is compared
  // with zero.
  if (output.value.is_max() || output.value.sats() != 0)
    throw UserFacingException(_("Amount for OP_RETURN output must be zero."));
}

Bytes trezor_validate_op_return_output_and_get_data(const TxOutput& output) {
  // No size limit is passed, since the single push checked below already keeps the script at 77
  // bytes or less.
  validate_op_return_output(output);
  const Bytes& script = output.scriptpubkey;
  // OP_RETURN, one push opcode of 0..75 bytes, exactly that many bytes.
  if (script.size() < 2 || script[1] > 75 || script[1] != script.size() - 2)
    throw UserFacingException(_("Only OP_RETURN scripts, with one constant push, are supported."));
  // Skips OP_RETURN and the push opcode. The script 6a 03 01 02 03 has 5 bytes and its push says
  // 3, which equals 5 - 2, so 01 02 03 is returned. The script 6a 00 gives empty data.
  return Bytes(script.begin() + 2, script.end());
}

namespace {

// Pairs each pubkey, in the given order, with the global xpub it descends from and the path from
// that xpub down to it. The link between the two is the fingerprint in their key origins.
std::vector<std::pair<BIP32Node, std::vector<std::uint32_t>>> xpubs_and_der_suffixes(
    const PartialTransaction& tx, const std::vector<Bytes>& pubkeys, const std::map<Bytes, KeyOrigin>& bip32_paths) {
  std::map<Bytes, const BIP32Node*> by_fingerprint;
  // The map points into tx.xpubs, so its entries are valid only while tx is unchanged. When two
  // xpubs carry the same fingerprint, emplace keeps the first.
  for (const auto& [node, origin] : tx.xpubs) by_fingerprint.emplace(origin.first, &node);
  std::vector<std::pair<BIP32Node, std::vector<std::uint32_t>>> out;
  for (const Bytes& pubkey : pubkeys) {
    auto origin = bip32_paths.find(pubkey);
    const BIP32Node* node = nullptr;
    if (origin != bip32_paths.end()) {
      if (auto it = by_fingerprint.find(origin->second.first); it != by_fingerprint.end()) node = it->second;
    }
    // Reached when the pubkey has no origin, reported as "unknown", or when no global xpub has its
    // fingerprint. Past this check origin is known to be valid, which the next step relies on.
    if (node == nullptr) {
      const std::string fingerprint = origin != bip32_paths.end() ? bh2u(origin->second.first) : "unknown";
      throw VantorelError("Partial transaction is missing global xpub for fingerprint (" + fingerprint +
                          ") in input/output");
    }
    const std::vector<std::uint32_t>& path = origin->second.second;
    // The xpub's depth tells how many leading path steps it already covers. For m/48'/1'/0'/2'/0/5
    // and an xpub of depth 4 the suffix is {0, 5}. A negative depth is raised to 0, as it would
    // turn into a huge number when converted to size_t.
    const auto depth = static_cast<std::size_t>(std::max(node->depth(), 0));
    std::vector<std::uint32_t> suffix;
    // An xpub at least as deep as the path leaves an empty suffix.
    if (depth < path.size()) suffix.assign(path.begin() + static_cast<std::ptrdiff_t>(depth), path.end());
    out.emplace_back(*node, std::move(suffix));
  }
  return out;
}

}  // namespace

std::vector<std::pair<BIP32Node, std::vector<std::uint32_t>>> get_xpubs_and_der_suffixes_from_txinout(
    const PartialTransaction& tx, const PartialTxInput& txin) {
  return xpubs_and_der_suffixes(tx, txin.pubkeys, txin.bip32_paths);
}

std::vector<std::pair<BIP32Node, std::vector<std::uint32_t>>> get_xpubs_and_der_suffixes_from_txinout(
    const PartialTransaction& tx, const PartialTxOutput& txout) {
  return xpubs_and_der_suffixes(tx, txout.pubkeys, txout.bip32_paths);
}

// ---------------------------------------------------------------------------
// CmdLineHandler

CmdLineHandler::CmdLineHandler() : CmdLineHandler(STDIN_FILENO, std::cerr) {}

// Neither the descriptor nor the stream is owned: the stream must outlive the handler, and the
// descriptor is not closed by it.
CmdLineHandler::CmdLineHandler(int in_fd, std::ostream& err) : in_fd_(in_fd), err_(err) {}

void CmdLineHandler::print(const std::string& text) { err_ << text << '\n' << std::flush; }

// Returns one line without its newline. Nothing means the input ended or failed before a single
// byte came, whereas just pressing Enter gives an empty string. Text cut off by the end of input
// is still returned.
std::optional<std::string> CmdLineHandler::read_line(bool echo) {
  // Secrets typed on a terminal are not shown.
  termios saved{};
  bool restore = false;
  // Piped input has no echo to turn off, so terminal settings are changed only on a real terminal.
  // restore is set only if the change worked, so settings are put back only when they were
  // altered. TCSAFLUSH also discards anything typed before the prompt.
  if (!echo && ::isatty(in_fd_) == 1 && ::tcgetattr(in_fd_, &saved) == 0) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    restore = ::tcsetattr(in_fd_, TCSAFLUSH, &quiet) == 0;
  }
  std::string line;
  bool got_any = false;
  for (;;) {
    char c = 0;
    // Reads one byte at a time so that nothing past the newline is consumed; with piped answers
    // the rest must stay for the next prompt. A read interrupted by a signal is tried again.
    const ssize_t n = ::read(in_fd_, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got_any = true;
    if (c == '\n') break;
    line.push_back(c);
  }
  if (restore) {
    ::tcsetattr(in_fd_, TCSAFLUSH, &saved);
    // The user's Enter was not echoed either, so the line break is printed for them.
    err_ << '\n' << std::flush;
  }
  if (!got_any) return std::nullopt;
  return line;
}

std::optional<std::string> CmdLineHandler::get_passphrase(const std::string& msg, bool confirm) {
  print(msg);
  std::optional<std::string> passphrase = read_line(/*echo=*/false);
  // An empty passphrase is a valid answer and is returned as such; only the end of input yields
  // nothing, at the second prompt too.
  if (!passphrase || !confirm) return passphrase;
  print(_("Please enter the passphrase again to confirm it:"));
  const std::optional<std::string> again = read_line(/*echo=*/false);
  if (!again) return std::nullopt;
  // A typing mistake here would lock the user out of the funds.
  if (*again != *passphrase) throw UserFacingException(_("Passphrases do not match."));
  return passphrase;
}

std::optional<std::string> CmdLineHandler::get_pin(const std::string& msg, bool /*show_strength*/) {
  // Letters name places in the printed grid, and the map turns them into digits laid out as on a
  // numeric keypad, with 7 8 9 on top. Typing "aei" gives "753". Other characters, capitals and
  // spaces included, are refused, and an empty line gives an empty PIN.
  static const std::map<char, char> matrix = {{'a', '7'}, {'b', '8'}, {'c', '9'}, {'d', '4'}, {'e', '5'},
                                              {'f', '6'}, {'g', '1'}, {'h', '2'}, {'i', '3'}};
  print(msg);
  print("a b c\nd e f\ng h i\n-----");
  const std::optional<std::string> answer = read_line(/*echo=*/true);
  if (!answer) return std::nullopt;
  std::string pin;
  for (char c : *answer) {
    auto it = matrix.find(c);
    if (it == matrix.end())
      throw UserFacingException(fmt::format("Character {} not in matrix!", to_literal_string(std::string(1, c))));
    pin.push_back(it->second);
  }
  return pin;
}

std::optional<std::string> CmdLineHandler::prompt_auth(const std::string& msg) {
  print(msg);
  std::optional<std::string> answer = read_line(/*echo=*/false);
  // Unlike in get_passphrase, an empty line counts as no answer.
  if (!answer || answer->empty()) return std::nullopt;
  return answer;
}

bool CmdLineHandler::yes_no_question(const std::string& msg) {
  print(msg);
  const std::optional<std::string> answer = read_line(/*echo=*/true);
  // Nothing typed is no: these questions can risk funds.
  return answer && (*answer == "y" || *answer == "Y" || *answer == "yY");
}

std::optional<std::string> CmdLineHandler::get_word(const std::string& msg) {
  print(msg);
  std::optional<std::string> answer = read_line(/*echo=*/true);
  if (!answer || answer->empty()) return std::nullopt;
  return answer;
}

// The list is numbered from 1 for the user, while the result is an index from 0: answering "2"
// returns 1.
std::optional<int> CmdLineHandler::query_choice(const std::string& msg, const std::vector<std::string>& labels) {
  print(msg);
  for (std::size_t i = 0; i < labels.size(); ++i) print(std::to_string(i + 1) + ". " + labels[i]);
  const std::optional<std::string> answer = read_line(/*echo=*/true);
  if (!answer) return std::nullopt;
  int number = 0;
  const auto [end, ec] = std::from_chars(answer->data(), answer->data() + answer->size(), number);
  // The whole line must be a number: "2x", " 2" and an empty line count as no choice.
  if (ec != std::errc() || end != answer->data() + answer->size()) return std::nullopt;
  // Testing for less than 1 first keeps a negative number from turning into a huge one in the
  // cast. With three labels, "0" and "4" are both refused.
  if (number < 1 || static_cast<std::size_t>(number) > labels.size()) return std::nullopt;
  return number - 1;
}

// The text is printed and the call returns at once; on_cancel is not kept, so it is never called
// from here.
void CmdLineHandler::show_message(const std::string& msg, std::function<void()> /*on_cancel*/) { print(msg); }

void CmdLineHandler::show_error(const std::string& msg, bool /*blocking*/) { print(msg); }

// The pairing state goes to the log and not to the terminal, so it does not get mixed up with
// prompts.
void CmdLineHandler::update_status(bool paired) {
  get_logger("plugins.hw_wallet.cmdline").info(std::string("hw device status ") + (paired ? "True" : "False"));
}

}  // namespace vantorel
