// The contact book: loading and migration, changes stored at once, import
// and export, resolution of addresses and contacts, OpenAlias records, and
// aliases looked up in signed zones served by nsd.
#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.h"
#include "core/json.h"
#include "core/simple_config.h"
#include "tests/support/dns_test_zones.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_util.h"
#include "tests/support/wallet_test_util.h"
#include "wallet/contacts.h"
#include "wallet/dnssec.h"
#include "wallet/wallet_db.h"

namespace vantorel {
namespace {

using test_support::DnsTestZones;
using test_support::LogCapture;
using test_support::WalletTestConfig;

// Valid mainnet addresses.
const std::string kAddrA = "ltc1qcr8te4kr609gcawutmrza0j4xv80jy8z4nqduv";
const std::string kAddrB = "ltc1qnjg0jd8228aq7egyzacy8cys3knf9xvralvdac";
const std::string kAddrC = "LcoRfRoCWHwidgBwnQjpvee9eZSYkqKJ7c";
const std::string kAddrD = "ltc1q8c6fshw2dlwun7ekn9qwf37cu2rn755u9ym7p0";

// Reads the raw value under "contacts" straight from the database, past the Contacts object, so a
// check through it shows what was stored and not what the book holds in memory.
json stored_book(const WalletDB& db) { return db.get("contacts").to_json(); }

// Puts the value in place before a Contacts is made over the database, because the constructor
// does the loading. The value need not be a map; one test passes an array and a text.
std::shared_ptr<WalletDB> db_with_book(const json& book) {
  auto db = test_support::new_wallet_db();
  db->put("contacts", StoredValue(book));
  return db;
}

// The stream is a temporary that closes at the end of the statement, so the text is on disk before
// the function returns.
void write_text(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

// In the old form the key is the name and the pair holds the address. {"Alice": ["address", A]}
// must become {A: ["address", "Alice"]}, while entries already keyed by an address or an alias
// keep their key. A value that is no pair, such as 5 or a list of one, is dropped without an
// error.
TEST(Contacts, LoadingMovesTheOldFormAndDropsMalformedEntries) {
  WalletTestConfig env;
  auto db = db_with_book(json{{"Alice", json::array({"address", kAddrA})},
                              {kAddrB, json::array({"address", "Bob"})},
                              {"carol@example.test", json::array({"openalias", "Carol"})},
                              {"broken", 5},
                              {"short", json::array({"address"})}});
  Contacts book(db, env.config());
  // The order counts too: Alice stood first in the stored map, but her re-keyed entry comes after
  // the two that kept their keys.
  EXPECT_EQ(book.keys(), (std::vector<std::string>{kAddrB, "carol@example.test", kAddrA}));
  EXPECT_EQ(book.get(kAddrA), (ContactEntry{"address", "Alice"}));
  EXPECT_EQ(book.get(kAddrB), (ContactEntry{"address", "Bob"}));
  EXPECT_EQ(book.get("carol@example.test"), (ContactEntry{"openalias", "Carol"}));
  EXPECT_FALSE(book.contains("Alice"));
  EXPECT_FALSE(book.contains("broken"));
  // The moved form is stored.
  EXPECT_EQ(stored_book(*db), (json{{kAddrB, json::array({"address", "Bob"})},
                                    {"carol@example.test", json::array({"openalias", "Carol"})},
                                    {kAddrA, json::array({"address", "Alice"})}}));

  // A stored book that is not a map is not read.
  for (const json& stored : {json::array({1, 2}), json("text")}) {
    Contacts empty(db_with_book(stored), env.config());
    EXPECT_EQ(empty.size(), 0u);
  }
}

// No save is called here; the database is read back after set and after pop to show that both
// write through.
TEST(Contacts, ChangesAreStoredAtOnce) {
  WalletTestConfig env;
  auto db = test_support::new_wallet_db();
  Contacts book(db, env.config());
  book.set(kAddrA, {"address", "Alice"});
  book.set("shop@example.test", {"openalias", "Shop"});
  EXPECT_EQ(stored_book(*db), (json{{kAddrA, json::array({"address", "Alice"})},
                                    {"shop@example.test", json::array({"openalias", "Shop"})}}));
  // Setting an existing key keeps its place.
  book.set(kAddrA, {"address", "Alice B."});
  EXPECT_EQ(book.keys(), (std::vector<std::string>{kAddrA, "shop@example.test"}));

  // With the flag cleared first, a true value afterwards could come only from popping the missing
  // key, which must not mark the database as changed.
  db->set_modified(false);
  EXPECT_FALSE(book.pop("missing"));
  EXPECT_FALSE(db->modified());
  EXPECT_EQ(book.pop(kAddrA), (ContactEntry{"address", "Alice B."}));
  EXPECT_EQ(stored_book(*db), (json{{"shop@example.test", json::array({"openalias", "Shop"})}}));

  // A new book over the same database reads what was stored.
  Contacts again(db, env.config());
  EXPECT_EQ(again.items(), book.items());
}

// An entry is taken when its key is an address and its value is a pair of type "address". Of the
// five entries below only Alice's passes; the others are skipped in silence and do not make the
// import fail.
TEST(Contacts, ImportKeepsOnlyAddressEntriesKeyedByAnAddress) {
  WalletTestConfig env;
  const json entries{{kAddrA, json::array({"address", "Alice"})},
                     {"Bob", json::array({"address", kAddrB})},          // keyed by a name
                     {kAddrC, json::array({"openalias", "Carol"})},     // not an address entry
                     {kAddrD, "junk"},                                   // malformed
                     {"ltc1qnotanaddress", json::array({"address", "X"})}};
  struct Case {
    const char* what;
    json file;
  };
  // Both files carry the same entries, so one expected result serves both. The "version" member
  // beside the inner map must not become a contact.
  const Case cases[] = {
      {"top-level map", entries},
      {"inner contacts map", json{{"version", 1}, {"contacts", entries}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new database for each case, so that contacts imported by the first cannot hide a failure
    // of the second.
    auto db = test_support::new_wallet_db();
    Contacts book(db, env.config());
    // The file has a malformed entry under this same key. Dave must survive it, and as an existing
    // contact he stays ahead of the imported one.
    book.set(kAddrD, {"address", "Dave"});
    const auto path = env.dir() / "import.json";
    write_json_file(path, c.file);
    book.import_file(path);
    EXPECT_EQ(book.items(), (std::vector<std::pair<std::string, ContactEntry>>{{kAddrD, {"address", "Dave"}},
                                                                               {kAddrA, {"address", "Alice"}}}));
    EXPECT_EQ(stored_book(*db)[kAddrA], json::array({"address", "Alice"}));
  }

  // One book takes all the failing imports, so the size check at the end covers every one of them:
  // a failed import leaves nothing behind.
  Contacts book(test_support::new_wallet_db(), env.config());
  // Valid JSON that is no map, a "contacts" member that is no map, and text that is no JSON all
  // end in the same exception type, as does a file that does not exist.
  for (const char* text : {"[1, 2]", "{\"contacts\": 5}", "not json"}) {
    SCOPED_TRACE(text);
    write_text(env.dir() / "bad.json", text);
    EXPECT_THROW(book.import_file(env.dir() / "bad.json"), FileImportFailed);
  }
  EXPECT_THROW(book.import_file(env.dir() / "missing.json"), FileImportFailed);
  EXPECT_EQ(book.size(), 0u);
}

// Export writes every entry, but import takes address entries only, so three contacts go out and
// two come back: the OpenAlias contact is lost on the way. The name with a two-byte UTF-8
// character must pass through both steps unchanged.
TEST(Contacts, ExportAndImportRoundTrip) {
  WalletTestConfig env;
  Contacts book(test_support::new_wallet_db(), env.config());
  book.set(kAddrA, {"address", "Alice"});
  book.set(kAddrB, {"address", "Bob \xc3\xa9"});
  book.set("shop@example.test", {"openalias", "Shop"});
  const auto path = env.dir() / "contacts.json";
  book.export_file(path);
  // The exported file is the bare map, without a "contacts" object around it.
  EXPECT_EQ(read_json_file(path), (json{{kAddrA, json::array({"address", "Alice"})},
                                        {kAddrB, json::array({"address", "Bob \xc3\xa9"})},
                                        {"shop@example.test", json::array({"openalias", "Shop"})}}));

  Contacts other(test_support::new_wallet_db(), env.config());
  other.import_file(path);
  EXPECT_EQ(other.items(), (std::vector<std::pair<std::string, ContactEntry>>{{kAddrA, {"address", "Alice"}},
                                                                              {kAddrB, {"address", "Bob \xc3\xa9"}}}));
  // The parent directories do not exist, and the export reports that instead of creating them.
  EXPECT_THROW(book.export_file(env.dir() / "no" / "such" / "dir.json"), FileExportFailed);
}

// Addresses and book entries resolve without any lookup; anything else is
// an alias, and a failed alias lookup is an error naming the key.
TEST(Contacts, ResolveAddressesAndContactsWithoutDns) {
  // Every lookup passes the hook; the proxy refuses at once, so that an
  // alias lookup fails quickly and nothing goes out directly.
  const std::string proxy = "socks5:127.0.0.1:" + std::to_string(test::unused_loopback_port()) + "::";
  WalletTestConfig env(json{{"proxy", proxy}});
  Contacts book(test_support::new_wallet_db(), env.config());
  std::atomic<int> lookups{0};
  // The hook is handed the resolver settings of a lookup, so counting its calls tells whether
  // resolve turned to DNS, and the check inside shows that the configured proxy reached those
  // settings.
  book.set_resolver_hook([&](dnssec::ResolverConfig& r) {
    ++lookups;
    EXPECT_TRUE(r.proxy);
  });
  book.set(kAddrB, {"address", "Bob"});
  // Keyed by a name with the address as value: loading would turn such an entry round, but set
  // keeps it as given, and resolve must still find the address through the name.
  book.set("Carol", {"address", kAddrC});  // as a GUI could store it
  book.set("shop@example.test", {"openalias", "Shop"});

  // An address resolves to itself whether or not the book knows it; Bob's label does not appear in
  // the result. Type "contact" is for a key that is no address but whose entry holds one.
  EXPECT_EQ(book.resolve(kAddrA), (json{{"address", kAddrA}, {"type", "address"}}));
  EXPECT_EQ(book.resolve(kAddrB), (json{{"address", kAddrB}, {"type", "address"}}));
  EXPECT_EQ(book.resolve("Carol"), (json{{"address", kAddrC}, {"type", "contact"}}));
  EXPECT_EQ(lookups.load(), 0);

  LogCapture log(true);
  // The entry of an OpenAlias contact holds just a label, so its address has to come from DNS even
  // though the key is in the book.
  EXPECT_EQ(test_support::error_text<VantorelError>([&] { book.resolve("shop@example.test"); }),
            "('Invalid Litecoin address or alias', 'shop@example.test')");
  EXPECT_EQ(lookups.load(), 1);
  EXPECT_TRUE(log.contains("Error resolving openalias: "));
}

// The parser takes the TXT records as lists of strings and returns address and name of the first
// usable record. For "recipient_address=A-x;" the address stops at the "-", and as no name is
// given the address doubles as the name, so the result is {A, A}.
TEST(Contacts, OpenAliasRecords) {
  const std::string a = kAddrA, b = kAddrB;
  using Records = std::vector<std::vector<std::string>>;
  using Found = std::optional<std::pair<std::string, std::string>>;
  struct Case {
    const char* what;
    Records records;
    Found found;
  };
  const Case cases[] = {
      {"address and name", {{"oa1:ltc recipient_address=" + a + "; recipient_name=Shop;"}}, Found{{a, "Shop"}}},
      {"no name: the address", {{"oa1:ltc recipient_address=" + a + ";"}}, Found{{a, a}}},
      {"empty name: the address", {{"oa1:ltc recipient_address=" + a + "; recipient_name=;"}}, Found{{a, a}}},
      {"name up to the next ;",
       {{"oa1:ltc recipient_name=Big Shop; recipient_address=" + a + "; tx_description=Pay;"}},
       Found{{a, "Big Shop"}}},
      {"name at the end", {{"oa1:ltc recipient_address=" + a + "; recipient_name=Shop"}}, Found{{a, "Shop"}}},
      {"address ends at a non-alphanumeric", {{"oa1:ltc recipient_address=" + a + "-x;"}}, Found{{a, a}}},
      {"other coin ignored",
       {{"oa1:btc recipient_address=1BoatSLRHtKNngkdXEeobR76b53LETtpyT;"}, {"oa1:ltc recipient_address=" + b}},
       Found{{b, b}}},
      {"record without address skipped",
       {{"oa1:ltc recipient_name=Nobody;"}, {"oa1:ltc recipient_address=" + b + "; recipient_name=B;"}},
       Found{{b, "B"}}},
      {"first with an address wins",
       {{"oa1:ltc recipient_address=" + a + ";"}, {"oa1:ltc recipient_address=" + b + ";"}}, Found{{a, a}}},
      {"only the first string counts", {{"v=spf1 -all", "oa1:ltc recipient_address=" + a}}, std::nullopt},
      {"prefix must start the text", {{" oa1:ltc recipient_address=" + a}}, std::nullopt},
      {"no strings", {{}}, std::nullopt},
      {"not UTF-8", {{"oa1:ltc recipient_address=" + a + "; recipient_name=\xff;"}}, std::nullopt},
      {"none", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Parsing is a static function, so the table runs without a book, a configuration or a server.
    EXPECT_EQ(Contacts::parse_openalias_records(c.records), c.found);
  }
}

class ContactsDnsTest : public test_support::DnsZonesSuite {
 protected:
  void SetUp() override {
    DnsZonesSuite::SetUp();
    // A skip or failure raised inside the base SetUp ends that function only, so it has to be
    // asked for here before zones_ is used.
    if (setup_stopped()) return;
    env_ = std::make_unique<WalletTestConfig>(json{{dnssec::kResolverHostKey, "127.0.0.1"},
                                                   {dnssec::kResolverPortKey, zones_->port()},
                                                   {dnssec::kTrustAnchorsKey, zones_->anchors_file().string()}});
    book_ = std::make_unique<Contacts>(test_support::new_wallet_db(), env_->config());
    // The unvalidated fallback asks nsd instead of the system's servers.
    book_->set_resolver_hook([port = zones_->port()](dnssec::ResolverConfig& r) { r.system_resolver_port = port; });
  }

  // Declared before the book, so the configuration handed to the book is destroyed after it.
  std::unique_ptr<WalletTestConfig> env_;
  std::unique_ptr<Contacts> book_;
};

TEST_F(ContactsDnsTest, AliasesResolveThroughSignedRecords) {
  const json donate{{"address", DnsTestZones::kDonateAddress}, {"name", "Donate"}, {"type", "openalias"},
                    {"validated", true}};
  // The at sign is a dot: both forms are the same lookup.
  EXPECT_EQ(book_->resolve("donate@example.test"), donate);
  EXPECT_EQ(book_->resolve("donate.example.test"), donate);
  // Another coin's record and one without an address are passed over.
  EXPECT_EQ(book_->resolve("multi@example.test"),
            (json{{"address", DnsTestZones::kMultiAddress}, {"name", DnsTestZones::kMultiAddress},
                  {"type", "openalias"}, {"validated", true}}));
  // The record's name "Shop" comes back with the address, and the last field says that the
  // signature chain was validated.
  EXPECT_EQ(book_->resolve_openalias("shop@example.test"),
            (OpenAliasResult{DnsTestZones::kShopAddress, "Shop", true}));
}

// A broken or absent signature chain does not stop the lookup: the address still comes back, with
// validated set to false. A caller has to look at that flag before relying on the address.
TEST_F(ContactsDnsTest, UnvalidatedAliasesSaySo) {
  for (const char* alias : {"donate@plain.test", "donate@forged.test", "donate@expired.test"}) {
    SCOPED_TRACE(alias);
    // A fresh capture for each alias, so a message logged for an earlier one cannot satisfy the
    // check.
    LogCapture log(true);
    EXPECT_EQ(book_->resolve_openalias(alias), (OpenAliasResult{DnsTestZones::kDonateAddress, "Donate", false}));
    EXPECT_TRUE(log.contains("DNSSEC error: "));
  }
  // A name that exists nowhere resolves to nothing.
  LogCapture log(true);
  // The two calls differ on failure: resolve_openalias returns nothing and logs the reason, while
  // resolve throws.
  EXPECT_FALSE(book_->resolve_openalias("nobody@example.test"));
  EXPECT_TRUE(log.contains("Error resolving openalias: "));
  EXPECT_THROW(book_->resolve("nobody@example.test"), VantorelError);
}

}  // namespace
}  // namespace vantorel
