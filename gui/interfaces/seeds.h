// What the front ends' password, seed and key screens ask of the program:
// seed-type detection, the BIP39 checksum, the completion word list, the
// recognisers of typed keys and addresses, a wallet's password state, the
// plugin hook of the password prompt and BIP39 account discovery.
// Plain values only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QGridLayout;
class QLineEdit;

namespace vantorel::interfaces {

class Node;
class Wallet;

// ---------------------------------------------------------------------------
// Seeds

// "old", "standard", "segwit", "2fa", "2fa_segwit", or empty when the text
// is no seed of this program.
std::string seed_type_of(const std::string& text);
bool is_seed_phrase(const std::string& text);

enum class Bip39Checksum { ok, failed, unknown_wordlist };
// The checksum state of a BIP39 phrase: unknown_wordlist when a word is not
// in the English list.
Bip39Checksum bip39_checksum_state(const std::string& text);

// The words the seed entry completes: the English BIP39 list joined with
// the words of the legacy list (when it is installed) that the BIP39 list
// lacks, sorted.
struct CompletionWords {
  std::vector<std::string> words;
  // Per word: only in the legacy list.
  std::vector<bool> legacy_only;
};
// Built once; shared afterwards.
std::shared_ptr<const CompletionWords> seed_completion_words();

// ---------------------------------------------------------------------------
// Keys and addresses typed or scanned by the user (never throw)

bool is_master_key_text(const std::string& text);
bool is_bip32_key_text(const std::string& text);
bool is_private_key_list_text(const std::string& text);
bool is_address_list_text(const std::string& text);

// ---------------------------------------------------------------------------
// Passwords

// What the password dialogs need to know of a wallet.
struct WalletPasswordState {
  bool has_password = false;              // keystore or file encrypted
  bool has_keystore_encryption = false;
  bool has_storage_encryption = false;    // the file is encrypted
  bool can_have_keystore_encryption = false;
  bool hw_file_encryption = false;        // the file key comes from a device
};
WalletPasswordState password_state(const Wallet& wallet);

// Raises the plugin hook of the password prompt: plugins may add widgets
// to `grid` at `row` beside the field.
void run_password_dialog_hook(QLineEdit& field, QGridLayout& grid, int row);

// ---------------------------------------------------------------------------
// BIP39 account discovery

struct Bip39Account {
  std::string description;
  std::string derivation_path;  // "m/84'/2'/0'"
  std::string script_type;      // "p2pkh", "p2wpkh-p2sh", "p2wpkh"
  friend bool operator==(const Bip39Account&, const Bip39Account&) = default;
};

// The extended public key of the account at a derivation path; called on
// the event loop's thread, one call at a time, so it must be quick.
using AccountXpubGetter = std::function<std::string(const std::vector<std::uint32_t>& account_path)>;

// One discovery over the process's network.  run() blocks (not on the GUI
// or the event-loop thread) until every known layout has been scanned and
// returns the accounts with history; it raises the discovery's error.
// cancel() may come from any thread, before or during run(), which then
// raises UserCancelled.
class Bip39AccountDiscovery {
 public:
  virtual ~Bip39AccountDiscovery() = default;
  virtual std::vector<Bip39Account> run() = 0;
  virtual void cancel() = 0;
};

std::shared_ptr<Bip39AccountDiscovery> make_bip39_account_discovery(Node& node, AccountXpubGetter get_account_xpub);

}  // namespace vantorel::interfaces
