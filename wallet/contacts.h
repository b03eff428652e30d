// The wallet's contact book and the resolution of names to addresses.
//
// The book maps a key to a pair (type, value), kept whole in the wallet
// database under "contacts" (each entry as the list [type, value]) and
// put back after every change.  An address contact is keyed by its address
// with the value ("address", name); other types (the GUI's "openalias"
// entries) are kept as they are.  Aliases resolve through OpenAlias TXT
// records, looked up with DNSSEC (wallet/dnssec.h).
//
// Thread-safe: the book is guarded by its own mutex and stored through the
// database's lock.  Alias lookups block on the network (call them from a
// worker thread) and hold no lock meanwhile.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json.h"

namespace vantorel {

class SimpleConfig;
class WalletDB;

namespace dnssec {
struct ResolverConfig;
struct DnsAnswer;
}  // namespace dnssec

struct ContactEntry {
  std::string type;   // "address", "openalias", ...
  std::string value;  // the name for "address" contacts
  friend bool operator==(const ContactEntry&, const ContactEntry&) = default;
};

// What resolve_openalias finds.
struct OpenAliasResult {
  std::string address;
  std::string name;
  bool validated = false;
  friend bool operator==(const OpenAliasResult&, const OpenAliasResult&) = default;
};

class Contacts {
 public:
  // The coin tag after "oa1:" in the OpenAlias records of this coin.
  static constexpr const char* kOpenAliasPrefix = "ltc";

  // Loads the book from the database and moves entries of the old form
  // (name -> ("address", address)) to the current one (address ->
  // ("address", name)).  `config` gives the resolver settings and the
  // proxy at each lookup; it must outlive the book.
  Contacts(std::shared_ptr<WalletDB> db, const SimpleConfig& config);

  // ---- The book.  Every change is stored at once.
  std::optional<ContactEntry> get(const std::string& key) const;
  bool contains(const std::string& key) const;
  std::size_t size() const;
  std::vector<std::string> keys() const;
  std::vector<std::pair<std::string, ContactEntry>> items() const;
  void set(const std::string& key, ContactEntry entry);
  // Removes the entry and returns it; a missing key changes nothing.
  std::optional<ContactEntry> pop(const std::string& key);
  // Stores the whole book in the database.
  void save();

  // Merges the "address" entries keyed by a valid address of the active
  // network from a JSON file (the inner map when the file has a top-level
  // "contacts"), then saves.  FileImportFailed for a file that cannot be
  // read or is not a JSON map.
  void import_file(const std::filesystem::path& path);
  // Writes the book as a JSON file (FileExportFailed).
  void export_file(const std::filesystem::path& path) const;

  // ---- Resolution.
  // {"address", "type": "address"} for an address; {"address", "type":
  // "contact"} for an "address" entry of the book; {"address", "name",
  // "type": "openalias", "validated"} for an alias.  VantorelError
  // "('Invalid Litecoin address or alias', '<k>')" when none applies.
  json resolve(const std::string& k) const;
  // The first OpenAlias record of this coin with an address at the name
  // ("name@domain" is looked up as "name.domain"); no value when there is
  // none or the lookup fails (logged as "Error resolving openalias: ").
  std::optional<OpenAliasResult> resolve_openalias(const std::string& url) const;
  // The DNSSEC lookup (dnssec::query) with this book's resolver settings.
  dnssec::DnsAnswer query(const std::string& url, std::uint16_t rtype) const;

  // The address and name of the first record, in order, whose first string
  // begins with "oa1:ltc" and carries a recipient_address.
  static std::optional<std::pair<std::string, std::string>> parse_openalias_records(
      const std::vector<std::vector<std::string>>& records);

  // Tests: adjusts the resolver settings read from the configuration
  // before each lookup (a fake clock, the fallback's name server).
  void set_resolver_hook(std::function<void(dnssec::ResolverConfig&)> hook);

 private:
  dnssec::ResolverConfig resolver_config() const;
  json to_json_locked() const;
  void set_locked(const std::string& key, ContactEntry entry);
  void save_locked();

  std::shared_ptr<WalletDB> db_;
  const SimpleConfig* config_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, ContactEntry> entries_;
  std::vector<std::string> order_;  // keys in insertion order
  std::function<void(dnssec::ResolverConfig&)> resolver_hook_;
};

}  // namespace vantorel
