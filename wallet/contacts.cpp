/*
 * Keeps an insertion-ordered contact map in memory and turns typed text into an address. The data
 * sits in entries_ and the key sequence in order_; both must hold the same keys, so additions go
 * through set_locked and removals erase from both. Methods ending in _locked expect the caller to
 * hold mutex_, which is not recursive, so they must not call the public methods that lock it.
 * Resolution tries the cheap local answers first, then fetches TXT records through query and lets
 * parse_openalias_records pick one.
 */
#include "wallet/contacts.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/bitcoin.h"
#include "core/exceptions.h"
#include "core/literal.h"
#include "core/logging.h"
#include "core/util.h"
#include "wallet/dnssec.h"
#include "wallet/wallet_db.h"

namespace vantorel {

namespace {

const NamedLogger& contacts_log() { return get_logger("contacts"); }

// An entry in its stored form [type, value]; no value for anything else.
std::optional<ContactEntry> entry_from_json(const json& value) {
  // The size test comes before the indexing, so value[0] and value[1] exist when their types are
  // checked.
  if (!value.is_array() || value.size() != 2 || !value[0].is_string() || !value[1].is_string()) return std::nullopt;
  return ContactEntry{value[0].get<std::string>(), value[1].get<std::string>()};
}

// The first match of `key` followed by one or more characters that `allowed`
// accepts (the longest such run), searching from left to right.
template <typename Pred>
std::optional<std::string> find_value(const std::string& text, const std::string& key, Pred allowed) {
  // With key "k=" and text "k=;k=ab", the match at 0 has an empty run, the search resumes at 1,
  // finds the key again at 3 and returns "ab".
  std::size_t pos = 0;
  while ((pos = text.find(key, pos)) != std::string::npos) {
    const std::size_t start = pos + key.size();
    std::size_t end = start;
    while (end < text.size() && allowed(static_cast<unsigned char>(text[end]))) ++end;
    if (end > start) return text.substr(start, end - start);
    // Without this step an empty run would make find return the same position forever.
    ++pos;
  }
  return std::nullopt;
}

// Explicit ranges keep the test independent of the locale and reject the bytes of multi-byte UTF-8
// characters.
bool is_ascii_alnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

// A null db gives an empty book that lives in memory only.
Contacts::Contacts(std::shared_ptr<WalletDB> db, const SimpleConfig& config) : db_(std::move(db)), config_(&config) {
  std::lock_guard guard(mutex_);
  const json stored = db_ ? db_->get("contacts", json::object()).to_json() : json::object();
  if (!stored.is_object()) return;  // a book that is not a map is not read
  for (const auto& [key, value] : stored.items()) {
    auto entry = entry_from_json(value);
    if (!entry) {
      contacts_log().warning("dropping a malformed contact entry");
      continue;
    }
    set_locked(key, std::move(*entry));
  }
  // The old form was name -> ("address", address).
  bool changed = false;
  // The moves below change both entries_ and order_, so the loop walks a copy instead of iterators
  // they would invalidate.
  std::vector<std::pair<std::string, ContactEntry>> snapshot;
  for (const auto& k : order_) snapshot.emplace_back(k, entries_.at(k));
  for (const auto& [key, entry] : snapshot) {
    // An entry that an earlier move replaced is not moved again.
    const auto current = entries_.find(key);
    if (current == entries_.end() || !(current->second == entry)) continue;
    if (entry.type == "address" && is_address(entry.value)) {
      entries_.erase(current);
      order_.erase(std::find(order_.begin(), order_.end(), key));
      // Two names for one address collapse into one entry: "Ann" -> X and "Bob" -> X end as X ->
      // ("address", "Bob"), since the later move overwrites the earlier.
      set_locked(entry.value, ContactEntry{"address", key});
      changed = true;
    }
  }
  // Malformed entries dropped during loading do not set the flag, so on their own they cause no
  // write here.
  if (changed) save_locked();
}

std::optional<ContactEntry> Contacts::get(const std::string& key) const {
  std::lock_guard guard(mutex_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

bool Contacts::contains(const std::string& key) const {
  std::lock_guard guard(mutex_);
  return entries_.contains(key);
}

std::size_t Contacts::size() const {
  std::lock_guard guard(mutex_);
  return entries_.size();
}

std::vector<std::string> Contacts::keys() const {
  std::lock_guard guard(mutex_);
  return order_;
}

std::vector<std::pair<std::string, ContactEntry>> Contacts::items() const {
  std::lock_guard guard(mutex_);
  std::vector<std::pair<std::string, ContactEntry>> out;
  out.reserve(order_.size());
  for (const auto& key : order_) out.emplace_back(key, entries_.at(key));
  return out;
}

// Replacing an existing key keeps its place in order_; appending it again would list the contact
// twice.
void Contacts::set_locked(const std::string& key, ContactEntry entry) {
  const auto [it, inserted] = entries_.insert_or_assign(key, std::move(entry));
  if (inserted) order_.push_back(key);
}

void Contacts::set(const std::string& key, ContactEntry entry) {
  std::lock_guard guard(mutex_);
  set_locked(key, std::move(entry));
  save_locked();
}

std::optional<ContactEntry> Contacts::pop(const std::string& key) {
  std::lock_guard guard(mutex_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // The entry is moved out first because erasing invalidates the iterator.
  ContactEntry entry = std::move(it->second);
  entries_.erase(it);
  // The key is certain to be found, since order_ mirrors entries_; erasing at end() would be
  // undefined behaviour.
  order_.erase(std::find(order_.begin(), order_.end(), key));
  save_locked();
  return entry;
}

json Contacts::to_json_locked() const {
  json out = json::object();
  // Keys are unique here: append without the object's linear key search.
  auto& items = static_cast<std::vector<json::object_t::value_type>&>(out.get_ref<json::object_t&>());
  items.reserve(order_.size());
  for (const auto& key : order_) {
    const ContactEntry& entry = entries_.at(key);
    items.emplace_back(key, json::array({entry.type, entry.value}));
  }
  return out;
}

void Contacts::save_locked() {
  if (db_) db_->put("contacts", to_json_locked());
}

void Contacts::save() {
  std::lock_guard guard(mutex_);
  save_locked();
}

void Contacts::import_file(const std::filesystem::path& path) {
  json data = read_json_file(path);
  if (data.is_object() && data.contains("contacts")) data = data["contacts"];
  if (!data.is_object()) throw FileImportFailed(_("Invalid JSON code."));
  std::vector<std::pair<std::string, ContactEntry>> accepted;
  for (const auto& [key, value] : data.items()) {
    if (!is_address(key)) continue;
    auto entry = entry_from_json(value);
    if (!entry || entry->type != "address") continue;
    accepted.emplace_back(key, std::move(*entry));
  }
  // Reading and filtering are finished before the lock is taken, so a bad file throws with the
  // book unchanged. Imported entries overwrite those with the same key.
  std::lock_guard guard(mutex_);
  for (auto& [key, entry] : accepted) set_locked(key, std::move(entry));
  save_locked();
}

void Contacts::export_file(const std::filesystem::path& path) const {
  json data;
  {
    // Only the copy is made under the lock; the file is written after its release, so slow disk
    // access does not block other threads.
    std::lock_guard guard(mutex_);
    data = to_json_locked();
  }
  write_json_file(path, data);
}

// ---------------------------------------------------------------------------
// Resolution

json Contacts::resolve(const std::string& k) const {
  if (is_address(k)) return json{{"address", k}, {"type", "address"}};
  // An address was answered above, even one that is in the book. get returns a copy and releases
  // the mutex, so the network lookup below runs without it.
  if (const auto entry = get(k); entry && entry->type == "address") {
    return json{{"address", entry->value}, {"type", "contact"}};
  }
  if (const auto alias = resolve_openalias(k)) {
    return json{{"address", alias->address}, {"name", alias->name}, {"type", "openalias"},
                {"validated", alias->validated}};
  }
  LiteralWriteOptions as_tuple;
  as_tuple.arrays_as_tuples = true;
  throw VantorelError(to_literal(json::array({"Invalid Litecoin address or alias", k}), as_tuple));
}

// A record "oa1:ltc recipient_address=Labc; recipient_name=Ann;" yields ("Labc", "Ann"): the
// address run stops at the first non-alphanumeric character, the name run at the semicolon.
// Without a name, the address stands in for it.
std::optional<std::pair<std::string, std::string>> Contacts::parse_openalias_records(
    const std::vector<std::vector<std::string>>& records) {
  const std::string prefix = std::string("oa1:") + kOpenAliasPrefix;
  for (const auto& strings : records) {
    if (strings.empty()) continue;
    const std::string& text = strings.front();
    // The record's text is UTF-8; anything else is not a record of ours.
    if (!is_valid_utf8(text) || !text.starts_with(prefix)) continue;
    const auto address = find_value(text, "recipient_address=", is_ascii_alnum);
    if (!address) continue;
    const auto name = find_value(text, "recipient_name=", [](unsigned char c) { return c != ';'; });
    return std::make_pair(*address, name ? *name : *address);
  }
  return std::nullopt;
}

std::optional<OpenAliasResult> Contacts::resolve_openalias(const std::string& url) const {
  std::string name = url;
  std::replace(name.begin(), name.end(), '@', '.');
  dnssec::DnsAnswer answer;
  // Only DNSException becomes an empty result; other exceptions reach the caller.
  try {
    answer = query(name, dnssec::TYPE_TXT);
  } catch (const dnssec::DNSException& e) {
    contacts_log().info(std::string("Error resolving openalias: ") + e.what());
    return std::nullopt;
  }
  std::vector<std::vector<std::string>> records;
  records.reserve(answer.rrset.records.size());
  for (const auto& record : answer.rrset.records) records.push_back(record.strings);
  const auto found = parse_openalias_records(records);
  if (!found) return std::nullopt;
  // The validated flag belongs to the whole answer, not to the chosen record.
  return OpenAliasResult{found->first, found->second, answer.validated};
}

dnssec::DnsAnswer Contacts::query(const std::string& url, std::uint16_t rtype) const {
  return dnssec::query(resolver_config(), url, rtype);
}

// Built afresh for each query, so a changed setting applies from the next lookup.
dnssec::ResolverConfig Contacts::resolver_config() const {
  dnssec::ResolverConfig resolver = dnssec::ResolverConfig::from_config(*config_);
  std::function<void(dnssec::ResolverConfig&)> hook;
  {
    std::lock_guard guard(mutex_);
    // The hook is copied under the lock and called after it, so it can use this book without
    // deadlocking, and replacing it meanwhile does not disturb the call.
    hook = resolver_hook_;
  }
  if (hook) hook(resolver);
  return resolver;
}

void Contacts::set_resolver_hook(std::function<void(dnssec::ResolverConfig&)> hook) {
  std::lock_guard guard(mutex_);
  resolver_hook_ = std::move(hook);
}

}  // namespace vantorel
