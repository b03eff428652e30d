/*
 * Checks the wallet's JSON store from raw text to saved file: decoding, typing values by their
 * place in the tree, change tracking, locking, the dumped form and writes through WalletStorage. A
 * small document is wrapped into nested StoredDict maps by TestDB, whose hooks turn certain
 * entries into the record types defined first. Most tests start from loaded_db(), and since
 * wrapping itself marks the database as modified, those that watch the flag clear it before
 * acting. The reading tests build the same tree straight from text and compare it with the wrapped
 * one or with a reference decoder. The last tests cover lock sharing and which threads may save.
 */
#include "wallet/json_db.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/decimal.h"
#include "core/json.h"
#include "core/json_reference.h"
#include "core/threads.h"
#include "tests/support/test_util.h"
#include "wallet/storage.h"

namespace vantorel {
namespace {

using test_support::error_text;
using test_support::LogCapture;
using test_support::TempDir;

// ---------------------------------------------------------------------------
// Typed values of a small test database.

// A fixed-field record, written as [fee, calculated, inputs].
struct FeeRecord : StoredValueBase {
  // Kept as json rather than a number because the value may be null, as in record "bb" of the test
  // document, which is [null, false, null].
  json fee;
  bool calculated = false;
  json inputs;
  // at() throws when the list has fewer than three elements, and get<bool>() throws when the
  // second one is not a boolean, so a malformed record fails while it is being converted, not
  // later when it is read.
  explicit FeeRecord(const json& a) : fee(a.at(0)), calculated(a.at(1).get<bool>()), inputs(a.at(2)) {}
  json to_json() const override { return json::array({fee, calculated, inputs}); }
};

// An unparsed text kept as it is (like a raw transaction).
struct RawText : StoredValueBase {
  // RawText leaves equals() to the base class, unlike TextSet. Its to_json() gives back the bare
  // text, so a reloaded file needs the conversion hook to become typed again.
  std::string text;
  explicit RawText(std::string t) : text(std::move(t)) {}
  json to_json() const override { return text; }
};

// A set of texts, written as a sorted list; equal sets are equal whatever
// the order they were given in.
struct TextSet : StoredValueBase {
  std::set<std::string> items;
  explicit TextSet(const json& list) {
    // Inserting into a std::set drops duplicates and sorts: ["b", "a", "b"] leaves a and b, and is
    // written back as ["a", "b"].
    for (const auto& v : list) items.insert(v.get<std::string>());
  }
  json to_json() const override {
    json out = json::array();
    for (const auto& s : items) out.push_back(s);
    return out;
  }
  bool equals(const StoredValueBase& other) const override {
    // The cast gives null for a value of another type, which makes the comparison false instead of
    // reading a wrong object. The plain list ["a", "b"] is therefore not handled here as equal to
    // the set.
    auto* o = dynamic_cast<const TextSet*>(&other);
    return o && o->items == items;
  }
};

// A record with two public fields and a private one.
class ConfigRecord : public StoredObject {
 public:
  // A missing key falls back to its default, and keys other than these two are dropped. The
  // int64_t{0} default also sets the type that is read; a plain 0 would read the amount as int.
  explicit ConfigRecord(const json& m) : name_(m.value("name", "")), amount_(m.value("amount", int64_t{0})) {}
  int64_t amount() const { return amount_; }
  // The setter must go through set_field() rather than assign amount_ directly, because that call
  // is what marks the owning database as modified. Without it a changed amount would not be saved.
  void set_amount(int64_t a) { set_field(amount_, a); }
  void set_cache(std::string c) { set_field(cache_, std::move(c)); }

 protected:
  // Lists the private field too, under a key with a leading underscore. The tests expect to_json()
  // and the dump to leave "_cache" out, so that filtering happens outside this class.
  json all_fields() const override {
    return json{{"name", name_}, {"amount", amount_}, {"_cache", cache_}};
  }

 private:
  std::string name_;
  int64_t amount_;
  std::string cache_ = "private";
};

// Gives values their types by place. _should_convert_to_stored_dict() decides whether an object
// becomes a nested map, _convert_dict() replaces the items of a map, and _convert_value() replaces
// a single value.
class TestDB : public JsonDB {
 public:
  using JsonDB::JsonDB;

  // The keystore object stays one plain JSON value, so get("keystore") is JSON while a map such as
  // "labels" is a StoredDict with its own path.
  bool _should_convert_to_stored_dict(const std::string& key) const override { return key != "keystore"; }

  void _convert_dict(const StoredPath& path, const std::string& key, StoredItems& items) override {
    // The path passed in is that of the map that receives the new one, without the new key.
    // Appending the key gives the full place: for "tags" of channel c1, {"channels", "c1"} becomes
    // {"channels", "c1", "tags"}.
    dict_calls.push_back(path.to_vector());
    dict_calls.back().push_back(key);
    // Items are taken by reference so that assigning to v replaces the value in the caller's list.
    // A copy here would lose the typed records.
    for (auto& [k, v] : items) {
      if (key == "tx_fees") v = StoredValue(std::make_shared<FeeRecord>(v.as_json()));
      if (key == "transactions") v = StoredValue(std::make_shared<RawText>(v.as_json().get<std::string>()));
      if (key == "tags") v = StoredValue(std::make_shared<TextSet>(v.as_json()));
    }
  }

  StoredValue _convert_value(const StoredPath&, const std::string& key, StoredValue value) override {
    // Uses to_json() and not as_json(), since as_json() throws a TypeError for a nested map, while
    // to_json() gives a JSON form for plain values, maps and typed values alike.
    if (key == "config") return StoredValue(std::make_shared<ConfigRecord>(value.to_json()));
    return value;
  }

  // One full path for each _convert_dict() call, in call order, so tests can check both the places
  // and the order.
  std::vector<std::vector<std::string>> dict_calls;
};

// Holds one example of each kind the tests need: typed records, a plain keystore, empty
// containers, escaped text and null fields. It is not itself canonical: amount is an unquoted
// number, and "addr1" stands before "aa" in labels. Comparisons of the dump therefore use
// document_text().
const char* kDocument = R"({
    "amount": 1.10,
    "channels": {
        "c1": {
            "config": {
                "amount": 5,
                "name": "n"
            },
            "tags": {
                "t": [
                    "a",
                    "b"
                ]
            }
        }
    },
    "empty_list": [],
    "empty_map": {},
    "fiat_value": {
        "USD": {
            "aa": "1.5"
        }
    },
    "keystore": {
        "type": "bip32",
        "xpub": "xpub661"
    },
    "labels": {
        "addr1": "Caf\u00e9 \u20ac",
        "aa": "rent"
    },
    "seed_version": 33,
    "transactions": {
        "aa": "0100000001"
    },
    "tx_fees": {
        "aa": [
            1500,
            true,
            2
        ],
        "bb": [
            null,
            false,
            null
        ]
    },
    "winpos-qt": [
        1,
        2,
        3,
        4
    ]
})";

// The lambda is called at once, only to fill in the options inside the argument list. Indent 4 and
// sorted keys must match what JsonDB::dump() writes, as several tests compare the two byte for
// byte.
std::string document_text() {
  // The canonical text (the decimal is written as a text).
  return json_dumps(json_decode(kDocument), [] {
    JsonWriteOptions o;
    o.indent = 4;
    o.sort_keys = true;
    return o;
  }());
}

// The returned database is already marked as modified by the wrapping, so a write() right after
// this call does save.
std::unique_ptr<TestDB> loaded_db() {
  auto db = std::make_unique<TestDB>(json_decode(kDocument));
  db->wrap_root_as_stored_dict();
  return db;
}

// ---------------------------------------------------------------------------

TEST(StoredPathTest, ChildrenShareTheirPrefix) {
  StoredPath root;
  EXPECT_TRUE(root.empty());
  EXPECT_EQ(root.size(), 0u);
  // The root has no last key, so back() throws rather than returning an empty key, which would
  // look like a real key "".
  EXPECT_THROW(root.back(), std::out_of_range);
  StoredPath p = root.child("channels").child("c1").child("log");
  EXPECT_EQ(p.size(), 3u);
  EXPECT_EQ(p.back(), "log");
  EXPECT_EQ(p[0], "channels");
  EXPECT_EQ(p[1], "c1");
  // The path has three parts with indexes 0 to 2, so 3 is the first index out of range.
  EXPECT_THROW(p[3], std::out_of_range);
  EXPECT_EQ(p.to_vector(), (std::vector<std::string>{"channels", "c1", "log"}));
  EXPECT_EQ(p.parent().to_vector(), (std::vector<std::string>{"channels", "c1"}));
  EXPECT_TRUE(p == StoredPath::from({"channels", "c1", "log"}));
  EXPECT_FALSE(p == StoredPath::from({"channels", "c2", "log"}));
  EXPECT_FALSE(p == p.parent());
  // The parent of the root is the root again, so code that walks upwards has to test empty() to
  // stop.
  EXPECT_TRUE(root.parent().empty());
}

// ---------------------------------------------------------------------------
// The file form.

TEST(JsonDBDump, ExactFormPlainAndWrapped) {
  // Sorted keys (by code point: "z" before "é"), indentation 4, "," at line
  // ends, ": " after keys, non-ASCII as \u escapes (a surrogate pair above
  // the basic plane), empty containers on one line, decimals as text.
  const std::string input =
      "{\"z\": {\"y\": [true, {\"q\": []}], \"x\": 1}, \"\xC3\xA9\": 2, \"d\": \"\xF0\x9F\x98\x80\", "
      "\"e\": 1.10, \"b\": {}, \"a\": [], \"c\": [1, {\"x\": \"\xE2\x82\xAC\"}]}";
  const std::string expected = R"({
    "a": [],
    "b": {},
    "c": [
        1,
        {
            "x": "\u20ac"
        }
    ],
    "d": "\ud83d\ude00",
    "e": "1.10",
    "z": {
        "x": 1,
        "y": [
            true,
            {
                "q": []
            }
        ]
    },
    "\u00e9": 2
})";
  // The same input is dumped twice, once as plain JSON and once as nested maps. Both must give the
  // same bytes, or wrapping alone would change the file.
  JsonDB plain(json_decode(input));
  EXPECT_EQ(plain.dump(), expected);
  JsonDB wrapped(json_decode(input));
  wrapped.wrap_root_as_stored_dict();
  // Makes sure the second dump really goes through a nested map; without this the comparison could
  // pass with nothing below the root wrapped.
  ASSERT_TRUE(wrapped.root()->get("z").is_dict());
  EXPECT_EQ(wrapped.dump(), expected);
  EXPECT_EQ(expected.back(), '}');  // no trailing line end
}

TEST(JsonDBDump, EmptyDatabase) {
  JsonDB db;
  EXPECT_EQ(db.dump(), "{}");
  db.wrap_root_as_stored_dict();
  EXPECT_EQ(db.dump(), "{}");
}

TEST(JsonDBDump, TypedDocumentRoundTrips) {
  auto db = loaded_db();
  EXPECT_EQ(db->dump(), document_text());
  // The streaming writer and the plain form agree.
  JsonDB plain(db->root()->to_json());
  EXPECT_EQ(plain.dump(), document_text());
}

TEST(JsonDBDump, TextThatIsNotUtf8FailsAtDumpNotAtSet) {
  auto db = loaded_db();
  auto labels = db->root()->get_dict("labels");
  ASSERT_TRUE(labels);
  // The bytes FF and FE cannot occur in UTF-8. StoredDict::set() accepts them all the same, and
  // the error comes only when the map is encoded. JsonDB::put() differs: it refuses such a value
  // at once.
  EXPECT_NO_THROW(labels->set("bad", std::string("\xFF\xFE")));
  EXPECT_EQ(error_text<TypeError>([&] { db->dump(); }), "text is not valid UTF-8");
}

// ---------------------------------------------------------------------------
// Typed values and conversions.

TEST(JsonDBConversions, ValuesAreTypedByTheirPlace) {
  auto db = loaded_db();
  auto root = db->root();
  // Plain map kept plain; others become nested maps.
  EXPECT_TRUE(root->get("keystore").is_json());
  EXPECT_TRUE(root->get("keystore").as_json().is_object());
  EXPECT_TRUE(root->get("labels").is_dict());
  EXPECT_TRUE(root->get("empty_map").is_dict());
  // Only objects become nested maps. A list stays one JSON value, so it is replaced as a whole.
  EXPECT_TRUE(root->get("winpos-qt").is_json());

  auto fees = root->get_dict("tx_fees");
  ASSERT_TRUE(fees);
  auto fee = fees->get_as<FeeRecord>("aa");
  ASSERT_TRUE(fee);
  EXPECT_EQ(fee->fee, 1500);
  EXPECT_TRUE(fee->calculated);
  EXPECT_EQ(fee->inputs, 2);
  // A type mismatch and a missing key both give a null pointer, not an exception, so callers
  // cannot tell the two apart by get_as() alone.
  EXPECT_FALSE(fees->get_as<RawText>("aa"));  // another type: none
  EXPECT_FALSE(fees->get_as<FeeRecord>("missing"));

  auto tx = root->get_dict("transactions")->get_as<RawText>("aa");
  ASSERT_TRUE(tx);
  EXPECT_EQ(tx->text, "0100000001");

  auto c1 = root->get_dict("channels")->get_dict("c1");
  ASSERT_TRUE(c1);
  EXPECT_EQ(c1->path().to_vector(), (std::vector<std::string>{"channels", "c1"}));
  auto config = c1->get_as<ConfigRecord>("config");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->amount(), 5);
  EXPECT_EQ(config->db(), db.get());
  EXPECT_TRUE(c1->get_dict("tags")->get_as<TextSet>("t"));

  // The decimal stays exact.
  EXPECT_EQ(json_to_decimal(root->get("amount").as_json()).to_sci_string(), "1.10");
}

// Three nested objects give three calls, outermost first. The list under "t" is not an object and
// the root has no key, so neither adds a call.
TEST(JsonDBConversions, ConvertDictSeesThePathOfTheReceivingMap) {
  TestDB db(json_decode(R"({"channels": {"c1": {"tags": {"t": []}}}})"));
  db.wrap_root_as_stored_dict();
  EXPECT_EQ(db.dict_calls, (std::vector<std::vector<std::string>>{
                               {"channels"}, {"channels", "c1"}, {"channels", "c1", "tags"}}));
}

TEST(JsonDBConversions, RecordFieldAssignmentMarksTheDatabase) {
  auto db = loaded_db();
  db->set_modified(false);
  auto config = db->root()->get_dict("channels")->get_dict("c1")->get_as<ConfigRecord>("config");
  ASSERT_TRUE(config);
  config->set_amount(7);
  EXPECT_TRUE(db->modified());
  // Shows that the dump reads the live record: the assignment reaches the output without the
  // record being set into its map again.
  EXPECT_NE(db->dump().find("\"amount\": 7"), std::string::npos);
  db->set_modified(false);
  config->set_cache("other");  // private fields count as assignments too
  EXPECT_TRUE(db->modified());
  EXPECT_EQ(db->dump().find("other"), std::string::npos);

  // An unbound record changes nothing elsewhere.
  ConfigRecord loose(json{{"name", "x"}, {"amount", 1}});
  EXPECT_EQ(loose.db(), nullptr);
  // set_field() has to cope with a null database: the field still changes, there is just nothing
  // to mark.
  loose.set_amount(2);
  EXPECT_EQ(loose.amount(), 2);
}

TEST(JsonDBConversions, RecordJsonLeavesOutPrivateFields) {
  auto db = loaded_db();
  auto config = db->root()->get_dict("channels")->get_dict("c1")->get_as<ConfigRecord>("config");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->to_json(), (json{{"name", "n"}, {"amount", 5}}));
  // A copy is unbound.
  ConfigRecord copy(*config);
  EXPECT_EQ(copy.db(), nullptr);
}

TEST(JsonDBConversions, RecordsOutliveTheirDatabase) {
  std::shared_ptr<ConfigRecord> config;
  std::shared_ptr<StoredDict> c1;
  {
    auto db = loaded_db();
    // Both pointers share ownership with the tree, so the map and the record stay alive when the
    // block ends and the database is destroyed. Their link to it must read as null from then on,
    // not dangle.
    c1 = db->root()->get_dict("channels")->get_dict("c1");
    config = c1->get_as<ConfigRecord>("config");
  }
  ASSERT_TRUE(config);
  EXPECT_EQ(config->db(), nullptr);
  config->set_amount(9);  // no database to mark: nothing happens
  c1->set("x", 1);        // the orphaned map still works
  EXPECT_EQ(c1->db(), nullptr);
  EXPECT_EQ(c1->get("x").as_json(), 1);
}

TEST(JsonDBConversions, RebindingRunsConversionsForTheNewPlace) {
  auto db = loaded_db();
  auto loose = StoredDict::create(json{{"config", {{"name", "m"}, {"amount", 3}}},
                                       {"inner", {{"deep", {{"k", 1}}}}}});
  // Unbound: no conversions, an own lock.
  EXPECT_EQ(loose->db(), nullptr);
  // Conversions belong to a database, so without one "config" is an ordinary nested map. It
  // becomes a ConfigRecord only when the tree is stored below.
  EXPECT_TRUE(loose->get("config").is_dict());
  EXPECT_NE(loose->lock_ptr(), db->lock_ptr());

  db->set_modified(false);
  // Setting a StoredDict pointer puts that very map into the tree instead of a copy, so loose
  // itself gains a database, a path and the shared lock. JsonDB::put() copies instead.
  db->root()->get_dict("channels")->set("c2", loose);
  EXPECT_TRUE(db->modified());
  EXPECT_EQ(loose->db(), db.get());
  EXPECT_EQ(loose->path().to_vector(), (std::vector<std::string>{"channels", "c2"}));
  // Two levels further down, to show that the new binding reaches every level: a map left with its
  // old path or lock would miss change marking and be guarded by the wrong mutex.
  auto deep = loose->get_dict("inner")->get_dict("deep");
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->path().to_vector(), (std::vector<std::string>{"channels", "c2", "inner", "deep"}));
  EXPECT_EQ(deep->db(), db.get());
  EXPECT_EQ(deep->lock_ptr(), db->lock_ptr());
  auto config = loose->get_as<ConfigRecord>("config");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->db(), db.get());
  // And changes through the re-bound map mark the database.
  db->set_modified(false);
  deep->set("k", 2);
  EXPECT_TRUE(db->modified());
}

TEST(JsonDBConversions, AMapCannotHoldItself) {
  auto d = StoredDict::create();
  // A map holding itself would be a cycle of shared pointers that is never freed, and writing it
  // out would not end. The call is refused with an error instead.
  EXPECT_EQ(error_text<ValueError>([&] { d->set("me", d); }), "a stored map cannot hold itself");
}

// ---------------------------------------------------------------------------
// StoredDict operations.

TEST(StoredDictTest, IntegerKeysAreTheirDecimalText) {
  auto d = StoredDict::create();
  d->set(5, "five");
  EXPECT_TRUE(d->contains("5"));
  EXPECT_TRUE(d->contains(5));
  EXPECT_EQ(d->at("5").as_json(), "five");
  EXPECT_EQ(d->get(5).as_json(), "five");
  // The text "5" and the number 5 name one entry, so this replaces the value and the size stays 1
  // instead of growing to 2.
  d->set("5", "FIVE");
  EXPECT_EQ(d->size(), 1u);
  EXPECT_EQ(d->at(5).as_json(), "FIVE");
  d->set(-12, 1);
  EXPECT_TRUE(d->contains("-12"));
  EXPECT_EQ(d->pop(5).as_json(), "FIVE");
  d->erase(-12);
  EXPECT_TRUE(d->empty());
  // A literal 0 is also a null pointer constant in C++, so this checks that it is taken as the
  // number and stored under "0", not as a null text.
  d->set(0, true);
  EXPECT_EQ(d->keys(), std::vector<std::string>{"0"});
}

TEST(StoredDictTest, MissingKeys) {
  auto d = StoredDict::create(json{{"a", 1}, {"n", nullptr}});
  // The error text is the key in single quotes. An integer key is reported in its text form, so 7
  // gives '7'.
  EXPECT_EQ(error_text<KeyError>([&] { d->at("x"); }), "'x'");
  EXPECT_EQ(error_text<KeyError>([&] { d->erase("x"); }), "'x'");
  EXPECT_EQ(error_text<KeyError>([&] { d->pop("x"); }), "'x'");
  EXPECT_EQ(error_text<KeyError>([&] { d->at(7); }), "'7'");
  EXPECT_EQ(d->get("x", 9).as_json(), 9);
  EXPECT_TRUE(d->get("x").is_null());
  // A stored null is a value of a map (unlike JsonDB::get).
  EXPECT_TRUE(d->contains("n"));
  EXPECT_TRUE(d->get("n", 9).is_null());
  EXPECT_EQ(d->pop("x", "dflt").as_json(), "dflt");
}

// Each case runs one operation on the map "d" and checks whether the database counts as changed.
// Setting an equal value does not mark it, even across forms such as a plain object over an equal
// nested map. A typed value differs from its JSON form, so setting the list ["a", "b"] over an
// equal TextSet does mark it. A pop with a default marks even when the key is missing, while an
// erase or pop that throws does not.
TEST(StoredDictTest, ChangeTrackingTable) {
  struct Case {
    const char* name;
    std::function<void(StoredDict&)> op;
    bool modified;
  };
  const std::vector<Case> cases = {
      {"set equal scalar", [](StoredDict& d) { d.set("a", 1); }, false},
      {"set equal list", [](StoredDict& d) { d.set("l", json::array({1, "x"})); }, false},
      {"set equal plain map over a nested map", [](StoredDict& d) { d.set("m", json{{"k", "v"}}); }, false},
      {"set equal typed value",
       [](StoredDict& d) { d.get_dict("tags")->set("t", std::make_shared<TextSet>(json::array({"b", "a"}))); },
       false},
      {"set a typed value's JSON form", [](StoredDict& d) { d.get_dict("tags")->set("t", json::array({"a", "b"})); },
       true},
      {"set other value", [](StoredDict& d) { d.set("a", 2); }, true},
      {"set same value of another type", [](StoredDict& d) { d.set("a", "1"); }, true},
      {"set new key", [](StoredDict& d) { d.set("new", 1); }, true},
      {"set null over missing key", [](StoredDict& d) { d.set("new", nullptr); }, true},
      {"set changed nested map", [](StoredDict& d) { d.set("m", json{{"k", "w"}}); }, true},
      {"set nested map with one more key", [](StoredDict& d) { d.set("m", json{{"k", "v"}, {"j", 1}}); }, true},
      {"erase", [](StoredDict& d) { d.erase("a"); }, true},
      {"pop", [](StoredDict& d) { d.pop("a"); }, true},
      {"pop missing with default", [](StoredDict& d) { d.pop("zz", 0); }, true},
      {"failed erase", [](StoredDict& d) { EXPECT_THROW(d.erase("zz"), KeyError); }, false},
      {"failed pop", [](StoredDict& d) { EXPECT_THROW(d.pop("zz"), KeyError); }, false},
      {"reads", [](StoredDict& d) {
         (void)d.get("a");
         (void)d.contains("a");
         (void)d.items();
         (void)d.to_json();
       }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh database per case keeps one operation from affecting the next. In this brace syntax
    // a list of pairs that start with a text becomes an object, so {{"k", "v"}} is a map, while
    // {"a", "b"} and {1, "x"} are arrays.
    TestDB db(json{{"d", {{"a", 1}, {"l", {1, "x"}}, {"m", {{"k", "v"}}}, {"tags", {{"t", {"a", "b"}}}}}}});
    db.wrap_root_as_stored_dict();
    EXPECT_TRUE(db.modified());  // wrapping marks the database
    db.set_modified(false);
    c.op(*db.root()->get_dict("d"));
    EXPECT_EQ(db.modified(), c.modified);
  }
}

// ---------------------------------------------------------------------------
// Reading a file text straight into the stored maps

// The test database, with the keys whose items it converts named, so that
// its maps are read from the text down to the deepest level.
class ReadingDB : public TestDB {
 public:
  using TestDB::TestDB;
  using JsonDB::adopt_root;
  using JsonDB::build_root_from_text;
  // These are the keys that TestDB::_convert_dict() acts on, and the two lists must agree: a
  // nested map whose key is not named here gets no _convert_dict() call when read from text, so
  // its items would stay untyped.
  bool _converts_dict_items(const std::string& key) const override {
    return key == "tx_fees" || key == "transactions" || key == "tags";
  }
};

// A database without conversions that reads every map from the text, and
// one that keeps the default (every map's values read as decoded).
class PlainReadingDB : public JsonDB {
 public:
  using JsonDB::build_root_from_text;
  bool _converts_dict_items(const std::string&) const override { return false; }
};
class DefaultReadingDB : public JsonDB {
 public:
  using JsonDB::build_root_from_text;
};

// For depth 2 this gives {"d":{"d":1}}, so depth counts the objects and the number inside adds no
// level.
std::string nested_objects(std::size_t depth) {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += "{\"d\":";
  out += "1";
  out += std::string(depth, '}');
  return out;
}

TEST(JsonDBRead, TextReadsAsTheWrappedDecodedDocument) {
  // The two texts differ in the amount, the number 1.10 in one and the text "1.10" in the other,
  // and in key order. Both must dump to the same bytes.
  for (const std::string& text : {std::string(kDocument), document_text()}) {
    auto wrapped = loaded_db();
    ReadingDB db;
    // Cleared first so that the check below shows the marking done by build_root_from_text()
    // itself, before the root is installed.
    db.set_modified(false);
    auto root = db.build_root_from_text(text);
    ASSERT_TRUE(root);
    EXPECT_TRUE(db.modified());
    EXPECT_FALSE(db.is_root_stored_dict());  // built, not installed
    db.adopt_root(root);
    ASSERT_TRUE(db.is_root_stored_dict());
    // The very same map is installed, not a copy, so pointers taken from root before adoption stay
    // valid views of the database.
    EXPECT_EQ(db.root().get(), root.get());
    EXPECT_EQ(db.dump(), wrapped->dump());
    // The same values typed the same way, at the same places.
    EXPECT_TRUE(root->get_dict("channels")->get_dict("c1")->get_as<ConfigRecord>("config"));
    EXPECT_TRUE(root->get_dict("channels")->get_dict("c1")->get_dict("tags")->get_as<TextSet>("t"));
    EXPECT_TRUE(root->get_dict("tx_fees")->get_as<FeeRecord>("bb"));
    EXPECT_TRUE(root->get_dict("transactions")->get_as<RawText>("aa"));
    EXPECT_TRUE(root->get("keystore").is_json());
    EXPECT_EQ(root->get_dict("fiat_value")->path(), StoredPath::from({"fiat_value"}));
    EXPECT_EQ(root->get_dict("channels")->get_dict("c1")->path(), StoredPath::from({"channels", "c1"}));
    // The maps whose items are converted, and the plain one, went through
    // _convert_dict with their place, as when wrapping; maps whose items
    // are not converted need no call.
    auto calls = db.dict_calls;
    std::vector<std::vector<std::string>> expected;
    for (const auto& call : wrapped->dict_calls)
      if (db._converts_dict_items(call.back()) || call.back() == "keystore") expected.push_back(call);
    // Both lists are sorted because only the set of places has to agree; reading from text may
    // reach the maps in another order than wrapping.
    std::sort(calls.begin(), calls.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(calls, expected);
    // The four are channels/c1/tags, keystore, transactions and tx_fees. The fixed count also
    // rules out a pass where both lists are empty.
    EXPECT_EQ(calls.size(), 4u);
    // Records are bound to the database.
    db.set_modified(false);
    root->get_dict("channels")->get_dict("c1")->get_as<ConfigRecord>("config")->set_amount(6);
    EXPECT_TRUE(db.modified());
  }
  ReadingDB other;
  // This root is bound to a temporary database that is gone by the end of the statement. A
  // database takes only a root it built itself, so adopting this one throws.
  auto foreign = ReadingDB().build_root_from_text("{}");
  EXPECT_THROW(other.adopt_root(foreign), std::logic_error);
}

// What the text reader accepts and the values it gives, against the
// earlier reader's results: the same object, or nothing where that reader
// gives no object.
TEST(JsonDBRead, DecodingEdgeCasesTable) {
  // Texts with a zero byte inside are built with an explicit length, since a plain literal would
  // end at that byte: {"a": 1} is 8 bytes, the zero 1 and " garbage" 8, which makes 17. Depth
  // counts every container: two objects, 998 arrays and the inner {} make 1001, one over the
  // limit.
  const std::string cases[] = {
      // Numbers keep their exact text or their 64 bits.
      R"({"a": 1.10, "b": 1.5e10, "c": 0.0, "d": -0.0, "e": 1E5})", R"({"a": 1e400, "b": -1e400, "c": 1e-400})",
      R"({"a": 9223372036854775807, "b": 9223372036854775808, "c": 18446744073709551615})",
      R"({"a": 18446744073709551616, "b": -9223372036854775808, "c": -9223372036854775809})",
      "{\"a\": " + std::string(400, '9') + "}", R"({"a": 1e999999999999999999})", R"({"a": 1e9999999999999999999})",
      R"({"a": 01})", R"({"a": 1.})", R"({"a": .5})", R"({"a": -})", R"({"a": [1e999, 1.e999]})",
      // Repeated keys: the first position takes the last value, at every
      // level, whatever kinds the values have.
      R"({"b": 1, "a": 2, "b": 3})", R"({"m": {"x": 1}, "a": 0, "m": {"y": [2]}})", R"({"m": [1], "m": {"z": {}}})",
      R"({"m": {"x": 1, "x": {"q": 1}, "x": 2}})",
      R"({"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k3":{"n":33},"k0":{}})",
      R"({"": 1, "": {"": 2}})", R"({"a\u0000": 1, "a": 2, "a\u0000": {"b": 3}})",
      // Nesting: 1000 containers decode, 1001 do not, objects or arrays.
      nested_objects(1000), nested_objects(1001), "{\"a\": " + std::string(999, '[') + std::string(999, ']') + "}",
      "{\"a\": " + std::string(1000, '[') + std::string(1000, ']') + "}",
      "{\"a\": {\"b\": " + std::string(998, '[') + "{}" + std::string(998, ']') + "}}",
      // Texts: escapes, well-formed and ill-formed UTF-8, in keys and values.
      R"({"\u00e9\ud83d\ude00": "\u20ac\/\b\f\n\r\t\"\\", "x": "caf)" "\xc3\xa9" R"("})",
      "{\"\xff\": 1}", "{\"a\": \"\xc0\x80\"}", "{\"a\": {\"\xed\xa0\x80\": 1}}", R"({"a": "\ud83d"})",
      "{\"a\": \"tab\there\"}", R"({"a": "\x"})",
      // Words that are not JSON.
      R"({"a": NaN})", R"({"a": Infinity})", R"({"a": -Infinity})", R"({"a": True})", R"({'a': 1})", R"({a: 1})",
      // What surrounds the document.
      "\xef\xbb\xbf{}", " \t\r\n{\"a\": 1} \t\r\n", "{\"a\": 1} x", "{\"a\": 1}}", "{\"a\": 1} {}",
      std::string("{\"a\": 1}\0 garbage", 17), std::string("{\"a\": \0}", 8), std::string("\0{}", 3), "{\"a\": 1,}",
      "{,}", "{\"a\" 1}", "{\"a\":}", "{\"a\": 1", "{", "", " ", "{}", "[]", "[{}]", "1", "\"{}\"", "null",
      "/*c*/{}", "{} // c",
  };
  for (const std::string& text : cases) {
    // The nesting cases are thousands of characters long, so the trace shows just the first 120.
    SCOPED_TRACE(text.size() > 120 ? text.substr(0, 120) + "..." : text);
    const auto reference = detail::json_decode_reference(text);
    // A text can decode well and still give no root: "[]", "1" and "null" are valid JSON but not
    // objects, and the builder must return null for them just as for broken text.
    const bool is_object = reference && reference->is_object();
    PlainReadingDB plain;
    DefaultReadingDB by_default;
    for (JsonDB* db : {static_cast<JsonDB*>(&plain), static_cast<JsonDB*>(&by_default)}) {
      // The call goes through the derived types because their using-declarations make the function
      // accessible here. The loop variable is a JsonDB pointer, so the branch picks the right
      // object again.
      auto root = db == &plain ? plain.build_root_from_text(text) : by_default.build_root_from_text(text);
      ASSERT_EQ(root != nullptr, is_object);
      if (root) {
        EXPECT_TRUE(detail::json_identical(root->to_json(), *reference))
            << json_encode(root->to_json()) << "\n" << json_encode(*reference);
      }
    }
  }
}

TEST(StoredDictTest, InsertionOrderSurvivesRemovals) {
  auto d = StoredDict::create();
  // Keys "0" to "199" go in and the 100 even ones are removed. The 100 odd ones keep their order,
  // and the re-added "0" comes last, so 101 entries are expected.
  for (int i = 0; i < 200; ++i) d->set(i, i);
  for (int i = 0; i < 200; i += 2) d->erase(i);  // enough to compact
  d->set(0, "again");                             // back at the end
  d->set(1, "replaced");                          // keeps its place
  std::vector<std::string> expected;
  for (int i = 1; i < 200; i += 2) expected.push_back(std::to_string(i));
  expected.push_back("0");
  EXPECT_EQ(d->keys(), expected);
  EXPECT_EQ(d->size(), expected.size());
  EXPECT_EQ(d->at(1).as_json(), "replaced");
  // Starts at 3 because key 1 now holds "replaced". Looking up every survivor shows that the
  // lookup by key still matches the ordered entries after so many removals.
  for (int i = 3; i < 200; i += 2) EXPECT_EQ(d->at(i).as_json(), i);
  auto items = d->items();
  ASSERT_EQ(items.size(), expected.size());
  EXPECT_EQ(items.back().first, "0");
  EXPECT_EQ(d->values().front().as_json(), "replaced");
  std::vector<std::string> seen;
  d->for_each([&](const std::string& k, const StoredValue&) { seen.push_back(k); });
  EXPECT_EQ(seen, expected);
  // The plain form keeps that order too.
  EXPECT_EQ(d->to_json().begin().key(), "1");
}

TEST(StoredDictTest, SnapshotsAreNotViews) {
  auto d = StoredDict::create(json{{"a", 1}, {"b", 2}});
  // items() returns a list of its own, so it still shows a and b after a is erased and c is added.
  // Code may therefore change the map while going through such a list.
  auto items = d->items();
  d->erase("a");
  d->set("c", 3);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].first, "a");
  EXPECT_EQ(d->keys(), (std::vector<std::string>{"b", "c"}));
}

TEST(StoredValueTest, KindsAndEquality) {
  StoredValue null;
  EXPECT_TRUE(null.is_null());
  EXPECT_TRUE(StoredValue(nullptr).is_null());
  EXPECT_FALSE(StoredValue(0).is_null());
  EXPECT_EQ(error_text<TypeError>([] { (void)StoredValue(StoredDict::create()).as_json(); }), "not a JSON value");
  // A null map pointer turns into a null value, not into a map value that would crash on first
  // use.
  EXPECT_TRUE(StoredValue(std::shared_ptr<StoredDict>()).is_null());

  auto d = StoredDict::create(json{{"k", {1, 2}}});
  EXPECT_TRUE(StoredValue(d) == StoredValue(json{{"k", {1, 2}}}));
  // Equality is checked from both sides, as the plain JSON value and the nested map take turns on
  // the left and the result must not depend on that.
  EXPECT_TRUE(StoredValue(json{{"k", {1, 2}}}) == StoredValue(d));
  EXPECT_FALSE(StoredValue(d) == StoredValue(json{{"k", {1}}}));
  EXPECT_FALSE(StoredValue(d) == StoredValue(json::array()));
  EXPECT_TRUE(StoredValue(d) == StoredValue(StoredDict::create(json{{"k", {1, 2}}})));

  auto raw = std::make_shared<RawText>("00");
  EXPECT_TRUE(StoredValue(raw) == StoredValue(std::make_shared<RawText>("00")));
  EXPECT_FALSE(StoredValue(raw) == StoredValue(std::make_shared<RawText>("01")));
  EXPECT_FALSE(StoredValue(raw) == StoredValue("00"));  // a typed value is not its text
  EXPECT_EQ(StoredValue(raw).to_json(), "00");
  // as() gives back the stored object itself, so a change made through the result is seen by every
  // holder of the value.
  EXPECT_EQ(StoredValue(raw).as<RawText>(), raw);
  EXPECT_FALSE(StoredValue(raw).as<FeeRecord>());
  EXPECT_EQ(StoredValue(d).as<StoredDict>(), d);
}

// ---------------------------------------------------------------------------
// JsonDB get and put.

TEST(JsonDBPut, Table) {
  // changed is the expected return value of put(), not the modified flag, which the test expects
  // to be set in every case. For put() a null means removal, so null for a missing key changes
  // nothing; StoredDict::set() would store the null as a value.
  struct Case {
    const char* name;
    const char* key;
    json value;
    bool changed;
    json after;  // the key's value afterwards (null: absent)
  };
  const std::vector<Case> cases = {
      {"equal value", "a", 1, false, 1},
      {"equal nested map", "m", json{{"k", "v"}}, false, json{{"k", "v"}}},
      {"other value", "a", 2, true, 2},
      {"new key", "b", "x", true, "x"},
      {"null for missing key", "b", nullptr, false, nullptr},
      {"null for present key", "a", nullptr, true, nullptr},
      {"changed nested map", "m", json{{"k", "w"}}, true, json{{"k", "w"}}},
  };
  // Every case runs on the plain and on the wrapped root, since put() and get() must behave the
  // same before and after wrapping.
  for (bool wrapped : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (wrapped ? " (wrapped)" : " (plain)"));
      TestDB db(json{{"a", 1}, {"m", {{"k", "v"}}}});
      if (wrapped) db.wrap_root_as_stored_dict();
      db.set_modified(false);
      EXPECT_EQ(db.put(c.key, c.value), c.changed);
      EXPECT_TRUE(db.modified());  // a modifying operation, whatever it did
      StoredValue now = db.get(c.key);
      EXPECT_EQ(now.to_json(), c.after);
      // An object put into a wrapped root has to read back as a nested map; left as plain JSON,
      // later changes inside it would not be tracked.
      if (wrapped && c.after.is_object()) {
        EXPECT_TRUE(now.is_dict());
      }
    }
  }
}

TEST(JsonDBPut, StoresACopyThatGoesThroughTheConversions) {
  auto db = loaded_db();
  // The braces give {"cc": [10, false, 1]}, a plain object in the form that FeeRecord reads: fee
  // 10, not calculated, inputs 1.
  json fees = {{"cc", {10, false, 1}}};
  EXPECT_TRUE(db->put("tx_fees", fees));
  auto fee = db->root()->get_dict("tx_fees")->get_as<FeeRecord>("cc");
  ASSERT_TRUE(fee);
  EXPECT_EQ(fee->fee, 10);
  // Putting a map from the database elsewhere copies it.
  auto labels = db->get("labels").as_dict();
  ASSERT_TRUE(labels);
  EXPECT_TRUE(db->put("labels2", labels));
  auto copy = db->get("labels2").as_dict();
  ASSERT_TRUE(copy);
  // Different pointers prove the copy. If both keys shared one map, a change under "labels2" would
  // show up under "labels", and the map could have only one of the two paths.
  EXPECT_NE(copy, labels);
  copy->set("addr1", "changed");
  EXPECT_EQ(labels->at("addr1").as_json(), "Caf\u00e9 \u20ac");
  EXPECT_EQ(copy->path().to_vector(), std::vector<std::string>{"labels2"});
}

TEST(JsonDBPut, UnencodableValueIsRefusedAndLoggedByKeyOnly) {
  LogCapture log(true);
  // The space after \xFF matters: a hex escape takes every hex digit that follows, so without it
  // the "ab" of "able" would become part of the escape.
  const std::string seed = std::string("abandon ability \xFF able");
  for (bool wrapped : {false, true}) {
    SCOPED_TRACE(wrapped ? "wrapped" : "plain");
    JsonDB db(json{{"a", 1}});
    if (wrapped) db.wrap_root_as_stored_dict();
    db.set_modified(false);
    // put() reports the bad value by returning false and does not throw, and the key stays absent.
    // This keeps text that cannot be encoded out of the tree, where it would make later dumps
    // fail.
    EXPECT_FALSE(db.put("seed", json{{"words", seed}}));
    EXPECT_TRUE(db.modified());
    EXPECT_TRUE(db.get("seed").is_null());
    // The key is checked like the value: valid content under a key that is not UTF-8 is refused
    // too.
    EXPECT_FALSE(db.put(std::string("k\xFF"), 1));
  }
  EXPECT_TRUE(log.contains("json error: cannot save 'seed'"));
  // The log may name the key but must not contain any of the value, since a refused value can be a
  // secret such as seed words.
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("abandon"), std::string::npos) << line;
}

TEST(JsonDBGet, NullCountsAsAbsent) {
  for (bool wrapped : {false, true}) {
    SCOPED_TRACE(wrapped ? "wrapped" : "plain");
    JsonDB db(json{{"n", nullptr}, {"z", 0}});
    if (wrapped) db.wrap_root_as_stored_dict();
    EXPECT_EQ(db.get("n", 20).as_json(), 20);
    EXPECT_EQ(db.get("missing", 20).as_json(), 20);
    // Only null falls back to the default. A stored 0 is a real value and comes back as 0, not 20.
    EXPECT_EQ(db.get("z", 20).as_json(), 0);
    EXPECT_TRUE(db.get("missing").is_null());
  }
}

TEST(JsonDBRoot, PlainUntilWrapped) {
  JsonDB db(json{{"a", 1}});
  EXPECT_FALSE(db.modified());
  EXPECT_FALSE(db.is_root_stored_dict());
  EXPECT_EQ(db.root(), nullptr);
  // Before wrapping, data() gives direct access to the document, and a key added this way is part
  // of the tree built next. Once wrapped the nested maps hold the data, so data() throws.
  db.data()["b"] = 2;
  db.wrap_root_as_stored_dict();
  EXPECT_TRUE(db.modified());
  EXPECT_TRUE(db.is_root_stored_dict());
  EXPECT_EQ(db.root()->keys(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(db.root()->path().empty());
  EXPECT_THROW(db.data(), std::logic_error);
  db.set_modified(false);
  db.wrap_root_as_stored_dict();  // again: only marks
  EXPECT_TRUE(db.modified());
  EXPECT_EQ(db.root()->size(), 2u);
  EXPECT_EQ(error_text<TypeError>([] { JsonDB bad(json::array()); }),
            "the wallet document must be a JSON object, not array");
  // A null document is accepted as an empty object, while an array is refused with an error that
  // names its type.
  JsonDB from_null(json(nullptr));
  EXPECT_EQ(from_null.dump(), "{}");
}

TEST(JsonDBLock, OneLockForTheWholeTree) {
  auto db = loaded_db();
  auto lock = db->lock_ptr();
  EXPECT_EQ(db->root()->lock_ptr(), lock);
  // Compares the addresses of the mutexes: two levels down the map uses the very mutex of the
  // database, not one of its own.
  EXPECT_EQ(&db->root()->get_dict("channels")->get_dict("c1")->lock(), &db->lock());
  EXPECT_NE(StoredDict::create()->lock_ptr(), lock);
  // Re-entrant: held by the caller, the operations still work.
  std::lock_guard<std::recursive_mutex> guard(db->lock());
  db->root()->get_dict("labels")->set("x", "y");
  EXPECT_TRUE(db->put("k", 1));
}

// A record built outside a database (a channel before it is stored) and
// every map below it are guarded by one lock, whichever way a child map
// came in, so code that nests the record's lock and a child's takes one
// lock, in one order, before and after the record is stored.
TEST(JsonDBLock, UnboundTreeSharesOneLock) {
  // The record is filled in every way a child map can arrive: at creation, as a JSON object, as a
  // ready map that had its own lock until then, and through a child that is already inside.
  auto record = StoredDict::create(json{{"from_create", {{"deep", {{"k", 1}}}}}});
  record->set("from_object", json{{"inner", json::object()}});
  auto made = StoredDict::create(json{{"inner", json::object()}});
  record->set("from_map", made);
  record->get_dict("from_object")->set("later", json::object());
  const struct {
    const char* name;
    std::vector<std::string> keys;
  } cases[] = {
      {"created with the record", {"from_create"}},
      {"created with the record, two down", {"from_create", "deep"}},
      {"set as a JSON object", {"from_object"}},
      {"inside a JSON object set", {"from_object", "inner"}},
      {"set into a child later", {"from_object", "later"}},
      {"set as a map", {"from_map"}},
      {"inside a map set", {"from_map", "inner"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The walk starts at the record and follows the case's keys down, so {"from_map", "inner"}
    // ends at the map that was nested in made before made was added.
    std::shared_ptr<StoredDict> dict = record;
    for (const auto& key : c.keys) {
      dict = dict->get_dict(key);
      ASSERT_TRUE(dict);
    }
    EXPECT_EQ(dict->db(), nullptr);
    EXPECT_EQ(&dict->lock(), &record->lock());
    EXPECT_EQ(dict->lock_ptr(), record->lock_ptr());
  }
  // Two records outside a database stay apart.
  EXPECT_NE(StoredDict::create(json{{"a", json::object()}})->get_dict("a")->lock_ptr(), record->lock_ptr());
  // Stored, the whole tree moves to the database's lock.
  auto db = loaded_db();
  db->root()->get_dict("channels")->set("c3", record);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Walks down from the record pointer held since before storing, not from the database, which
    // shows that the existing maps changed their lock and were not replaced by copies.
    std::shared_ptr<StoredDict> dict = record;
    for (const auto& key : c.keys) dict = dict->get_dict(key);
    EXPECT_EQ(dict->lock_ptr(), db->lock_ptr());
  }
}

TEST(JsonDBLock, ConcurrentWritersAndDumps) {
  auto db = loaded_db();
  auto labels = db->root()->get_dict("labels");
  std::atomic<bool> stop{false};
  std::thread dumper([&] {
    while (!stop.load()) {
      std::string text = db->dump();
      // dump() must return a complete text at any moment while the writers run. A non-fatal
      // failure is used because a fatal one would only leave this thread's function, not the test.
      if (text.empty()) ADD_FAILURE();
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop variable changes while the threads run; by
    // reference, several writers could use the same key prefix. The rest outlives the threads,
    // which are joined below.
    writers.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        labels->set("w" + std::to_string(t) + "-" + std::to_string(i), i);
        if (i % 3 == 0) labels->erase("w" + std::to_string(t) + "-" + std::to_string(i));
      }
    });
  }
  // The writers are joined before stop is set, so dumps go on for the whole time of writing.
  for (auto& w : writers) w.join();
  stop.store(true);
  dumper.join();
  // Each writer adds 300 keys and erases those with i divisible by 3, which are 100, so 200
  // remain. With the two labels of the document that makes 2 + 4 * 200 = 802.
  EXPECT_EQ(labels->size(), 2u + 4u * 200u);
}

// ---------------------------------------------------------------------------
// Saving.

std::string read_file(const std::filesystem::path& p) {
  // Binary mode keeps line ends as they are, so the comparison with document_text() is exact. A
  // file that cannot be opened reads as an empty text.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(JsonDBSave, WritesOnlyWhenModified) {
  TempDir dir;
  const auto path = dir / "w";
  auto db = loaded_db();
  WalletStorage storage(path.string());
  // The first write saves because wrapping has marked the database. Success clears the flag, and
  // that is what makes the next write() do nothing.
  db->write(storage);
  EXPECT_FALSE(db->modified());
  EXPECT_EQ(read_file(path), document_text());
  // Not modified: the file is not rewritten.
  std::filesystem::remove(path);
  db->write(storage);
  EXPECT_FALSE(std::filesystem::exists(path));
  // A change is saved (appended to the journal beside the file) and is in
  // the file itself once the journal is folded in.
  db->root()->get_dict("labels")->set("new", "x");
  db->write(storage);
  EXPECT_FALSE(db->modified());
  EXPECT_TRUE(storage.has_journal());
  // Unlike write(), which may leave the change in the journal, this brings the file itself up to
  // date and removes the journal.
  db->write_folded(storage);
  EXPECT_FALSE(storage.has_journal());
  EXPECT_NE(read_file(path).find("\"new\": \"x\""), std::string::npos);
}

TEST(JsonDBSave, FailedWriteKeepsTheFlag) {
  TempDir dir;
  const auto path = dir / "w";
  auto db = loaded_db();
  WalletStorage storage(path.string());  // opened for a missing file
  { std::ofstream(path) << "someone else's"; }
  // The storage was opened while the file was missing, and a file has appeared since. The write
  // must throw rather than replace content it has not seen, and the flag stays set so that the
  // change is not taken as saved.
  EXPECT_THROW(db->write(storage), StorageWriteConflict);
  EXPECT_TRUE(db->modified());
  EXPECT_EQ(read_file(path), "someone else's");
}

TEST(JsonDBSave, DaemonThreadsDoNotWrite) {
  struct Case {
    const char* name;
    // Gets the save as a function and runs it on the thread the case describes. Each one joins its
    // thread before returning, so the checks afterwards see the finished result.
    std::function<void(const std::function<void()>&)> run;
    bool writes;
  };
  // A plain std::thread counts as a daemon and the project's own Thread does not, whatever its
  // name. An explicit mark overrides either default, in both directions.
  const std::vector<Case> cases = {
      {"main thread", [](const std::function<void()>& f) { f(); }, true},
      {"main thread marked daemon",
       [](const std::function<void()>& f) {
         // The mark belongs to the thread, and the main thread goes on to run the later cases, so
         // it has to be cleared here. Otherwise the final save of this case would be refused as
         // well. Cases with their own thread need no clearing, as the mark ends with the thread.
         set_current_thread_daemon(true);
         f();
         clear_current_thread_daemon_mark();
       },
       false},
      {"thread of another library", [](const std::function<void()>& f) { std::thread(f).join(); }, false},
      {"foreign thread marked as saving",
       [](const std::function<void()>& f) {
         std::thread([&] {
           set_current_thread_daemon(false);
           f();
         }).join();
       },
       true},
      {"our own thread", [](const std::function<void()>& f) { Thread("wallet-task", f).join(); }, true},
      {"the event-loop thread", [](const std::function<void()>& f) { Thread("EventLoop", f).join(); }, true},
      {"our own thread marked daemon",
       [](const std::function<void()>& f) {
         Thread("Plugins", [&] {
           set_current_thread_daemon(true);
           f();
         }).join();
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "w";
    auto db = loaded_db();
    WalletStorage storage(path.string());
    LogCapture log;
    c.run([&] { db->write(storage); });
    EXPECT_EQ(std::filesystem::exists(path), c.writes);
    // A refused save leaves the flag set, which is how the change is still picked up by a later
    // save from a permitted thread.
    EXPECT_EQ(db->modified(), !c.writes);
    EXPECT_EQ(log.contains("daemon thread cannot write db"), !c.writes);
    // The next save from the main thread writes.
    db->write(storage);
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_FALSE(db->modified());
  }
}

}  // namespace
}  // namespace vantorel
