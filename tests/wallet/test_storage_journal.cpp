// Saves that cost what changed: the database's record of changed entries,
// the journal beside the wallet file, its replay at load and its folding
// into the file.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/simple_config.h"
#include "core/transaction.h"
#include "tests/support/test_util.h"
#include "wallet/json_db.h"
#include "wallet/storage.h"
#include "wallet/wallet.h"
#include "wallet/wallet_db.h"
#include "wallet/wallet_db_upgrade.h"

namespace vantorel {
namespace {

using test_support::LogCapture;
using test_support::TempDir;
namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Appends to the complete name and replaces no extension, so "w" gives "w.journal" and "a.b" gives
// "a.b.journal". This has to match the name the storage uses, as the tests look for the journal
// here.
fs::path journal_of(const fs::path& p) { return fs::path(p.string() + ".journal"); }

// A wallet file opened the way the loaders open it.
struct Opened {
  // Both halves are kept because the database is built from the storage's text and is then handed
  // the storage again for each save. The storage knows the key and the journal position that a
  // save needs.
  std::shared_ptr<WalletStorage> storage;
  std::shared_ptr<WalletDB> db;
};

Opened open_file(const fs::path& path, const std::optional<std::string>& password = std::nullopt) {
  Opened o;
  o.storage = std::make_shared<WalletStorage>(path.string());
  if (o.storage->is_encrypted()) o.storage->decrypt(password.value_or(""));
  // Decryption has to come first, as a locked storage has no text to give. The records go to the
  // database separately, to be replayed there. C++ does not fix which of the two takes runs first,
  // so neither may rely on the other.
  o.db = std::make_shared<WalletDB>(o.storage->take_text(), o.storage->take_journal(), /*manual_upgrades=*/false);
  return o;
}

// A small record of the kind the Lightning channels keep ("local_config").
class TestConfig : public StoredObject {
 public:
  // A record without an amount loads as 0 instead of throwing.
  explicit TestConfig(const json& m) : amount_(m.value("amount", std::int64_t{0})) {}
  // The change goes through set_field so that the owning database learns of it. A plain assignment
  // to the member would alter the value in memory, and the next save would not know that anything
  // needs writing.
  void set_amount(std::int64_t a) { set_field(amount_, a); }

 protected:
  // A changed record is journalled whole, under its parent's path, from what this returns: setting
  // the amount to 7 gives {"amount": 7}. A field left out here would be lost at the next save.
  json all_fields() const override { return json{{"amount", amount_}}; }

 private:
  std::int64_t amount_;
};

// The converter is registered for the whole process, so it is removed again at the end of the
// scope and later tests see "local_config" as an ordinary map. Tests declare it before their
// databases: conversion happens while values are put or loaded, and the converter should outlive
// its users.
class ConverterScope {
 public:
  ConverterScope() {
    register_stored_value_converter("local_config",
                                    [](json v) { return StoredValue(std::make_shared<TestConfig>(v)); });
  }
  ~ConverterScope() { unregister_stored_value_converter("local_config"); }
};

// Nesting is what counts here: "adds" lies five keys deep, which tests long paths in the journal.
// "local_config" becomes a typed record only while a ConverterScope is active.
const char* kStart = R"({
  "labels": {"a": "one", "b": "two"},
  "channels": {"c1": {"state": "OPENING", "local_config": {"amount": 5},
                      "log": {"1": {"adds": {}, "locked_in": {}}}}},
  "prevouts_by_scripthash": {}
})";

// Text that does not compress, so that even an encrypted (compressed) file
// is larger than a few journal records: a journal larger than its file is
// folded into it.
std::string filler(std::size_t size) {
  std::string out;
  // The start value must not be zero, since shifts and XORs of zero stay zero and would give one
  // repeated digit. A fixed start also makes the text, and with it the file size, the same in each
  // run.
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  while (out.size() < size) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // One of 16 digits carries 4 bits, so the 16384 characters used below still need about 8192
    // bytes after compression. That leaves room for several journal records before the journal
    // outgrows the file.
    out.push_back("0123456789abcdef"[x & 15]);
  }
  return out;
}

// A loaded database whose document is on disk (the first save after
// loading is a whole one).
std::shared_ptr<WalletDB> saved_db(WalletStorage& storage) {
  auto db = std::make_shared<WalletDB>("", /*manual_upgrades=*/false);
  const json start = json::parse(kStart);
  for (const auto& [key, value] : start.items()) db->put(key, value);
  db->put("filler", filler(16384));
  // This whole save is what later journal records build on, and it clears the modified state.
  // Tests must go on with the same storage object, which has now seen the document reach the disk.
  db->write(storage);
  return db;
}

// ---------------------------------------------------------------------------
// What a save writes

TEST(SaveChanges, JournalRecordNamesWhatChanged) {
  ConverterScope converters;
  struct Case {
    const char* name;
    std::function<void(WalletDB&)> change;
    // The record as JSON; no value: a whole rewrite.
    std::optional<const char*> record;
  };
  // Looks the channel up anew on each call, because each case gets its own database and a pointer
  // kept from an earlier one would change the wrong document.
  auto channel = [](WalletDB& db) { return db.get_dict("channels")->get_dict("c1"); };
  // An entry is [path, key, value] for a set and [path, key] for a removal, where the path lists
  // the enclosing maps and is empty at the top level. The expectation has three forms: a JSON text
  // to compare, nullptr for a record checked by its content, and no value when a whole rewrite is
  // required.
  const std::vector<Case> cases = {
      {"nothing", [](WalletDB&) {}, "[]"},
      {"a label", [](WalletDB& db) { db.get_dict("labels")->set("a", "uno"); }, R"([[["labels"], "a", "uno"]])"},
      {"an equal value changes nothing", [](WalletDB& db) { db.get_dict("labels")->set("a", "one"); }, "[]"},
      {"a removal", [](WalletDB& db) { db.get_dict("labels")->erase("b"); }, R"([[["labels"], "b"]])"},
      {"set then removed in one save",
       [](WalletDB& db) {
         // The record is built from the keys that were touched and their state at save time. "c"
         // was touched and is gone, so it appears as a removal although it never reached the disk;
         // popping a missing key, in the next case, touches nothing.
         db.get_dict("labels")->set("c", "x");
         db.get_dict("labels")->pop("c");
       },
       R"([[["labels"], "c"]])"},
      {"a pop of a missing key", [](WalletDB& db) { db.get_dict("labels")->pop("zz", StoredValue()); }, "[]"},
      {"deep in a channel",
       [&](WalletDB& db) { channel(db)->get_dict("log")->get_dict("1")->get_dict("adds")->set("0", "htlc"); },
       R"([[["channels", "c1", "log", "1", "adds"], "0", "htlc"]])"},
      {"a record field",
       [&](WalletDB& db) { channel(db)->get_as<TestConfig>("local_config")->set_amount(7); },
       R"([[["channels", "c1"], "local_config", {"amount": 7}]])"},
      {"a new map carries its entries",
       [](WalletDB& db) {
         // Two changes give one entry. The new map is written with its contents at save time, so
         // "OPENING" appears and the earlier "PREOPENING" does not, and the inner change needs no
         // entry of its own.
         db.get_dict("channels")->set("c2", json{{"state", "PREOPENING"}});
         db.get_dict("channels")->get_dict("c2")->set("state", "OPENING");
       },
       R"([[["channels"], "c2", {"state": "OPENING"}]])"},
      {"changes inside a map that is then removed",
       [&](WalletDB& db) {
         // The change to the state lies below a key that is then removed. An entry for it would
         // point into a map that no longer exists, so only the removal remains.
         channel(db)->set("state", "CLOSED");
         db.get_dict("channels")->erase("c1");
       },
       R"([[["channels"], "c1"]])"},
      {"a top-level put", [](WalletDB& db) { db.put("stored_height", 120); }, R"([[[], "stored_height", 120]])"},
      {"a top-level removal", [](WalletDB& db) { db.put("labels", StoredValue()); }, R"([[[], "labels"]])"},
      {"a set changed in place",
       [](WalletDB& db) {
         // Both calls extend the same set. The journal has no entry for a single element, so the
         // set is written once in full, with two elements.
         db.add_prevout_by_scripthash("sh", TxOutpoint::from_str(std::string(64, 'a') + ":1"), 1000);
         db.add_prevout_by_scripthash("sh", TxOutpoint::from_str(std::string(64, 'b') + ":0"), 5);
       },
       nullptr},
      {"set_modified(true) without entries", [](WalletDB& db) { db.set_modified(true); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WalletStorage storage((dir / "w").string());
    auto db = saved_db(storage);
    // If changes were still pending from the setup, they would turn up in the record and blur what
    // the case itself did.
    ASSERT_FALSE(db->modified());
    c.change(*db);
    // Asking for the record writes nothing, so the content of a save can be examined without
    // touching the file.
    const std::optional<std::string> record = db->journal_record();
    if (!c.record) {
      EXPECT_FALSE(record.has_value());
      continue;
    }
    ASSERT_TRUE(record.has_value());
    if (*c.record == nullptr) {
      // Checked by its content below: the set's current form.
      const json r = json_decode(*record);
      ASSERT_EQ(r.size(), 1u);
      EXPECT_EQ(r[0][0], json::array({"prevouts_by_scripthash"}));
      EXPECT_EQ(r[0][1], "sh");
      EXPECT_EQ(r[0][2].size(), 2u);
      continue;
    }
    if (std::string(*c.record) == "[]") {
      // "[]" is only the table's notation for no change. The real record is then an empty string,
      // not an empty JSON array, which lets a save see that there is nothing to append.
      EXPECT_EQ(*record, "");
    } else {
      // Both sides are parsed first, so spacing and the order of keys do not count, but the order
      // of the entries does.
      EXPECT_EQ(json_decode(*record), json::parse(*c.record));
    }
  }
}

TEST(SaveChanges, BeforeTheFirstWholeSaveEverySaveIsWhole) {
  TempDir dir;
  const auto path = dir / "w";
  WalletStorage storage(path.string());
  WalletDB db("", false);
  db.put("labels", json{{"a", "b"}});
  // Not on disk yet: the save writes the file.
  EXPECT_FALSE(storage.can_append_journal());
  db.write(storage);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_FALSE(fs::exists(journal_of(path)));
  // Loading wraps the document: the first save after it is whole too.
  Opened o = open_file(path);
  // No value means that a record would not be enough and the whole document must be written. This
  // holds even though nothing has been changed since loading.
  EXPECT_FALSE(o.db->journal_record().has_value());
  o.db->get_dict("labels")->set("c", "d");
  o.db->write(*o.storage);
  EXPECT_FALSE(fs::exists(journal_of(path)));
  // Then saves append.
  o.db->get_dict("labels")->set("e", "f");
  o.db->write(*o.storage);
  EXPECT_TRUE(fs::exists(journal_of(path)));
  // The new key is in the journal only, and the file still has the earlier content. The quotes
  // belong to the search, as a bare e would occur in other words.
  EXPECT_EQ(read_file(path).find("\"e\""), std::string::npos);
}

// ---------------------------------------------------------------------------
// Reopening

struct Form {
  const char* name;
  std::optional<std::string> password;
};
// The journal tests run in both forms because records of an encrypted wallet are encrypted too and
// are read back only after decrypt, while plain ones are available as soon as the file is open.
const std::vector<Form> kForms = {{"plain", std::nullopt}, {"encrypted", "pw secret"}};

// Saves a series of changes as journal records on top of a whole save.
// (The caller registers the record converter.)
void make_journal(WalletDB& db, WalletStorage& storage) {
  // Three writes make three records, a count that the wrong-password test relies on. The second
  // groups changes in different maps, and the third covers a set and a top-level value. The
  // database must have been saved whole to this storage before, or the first write would not
  // append.
  db.get_dict("labels")->set("a", "secret-label-text");
  db.write(storage);
  db.get_dict("channels")->get_dict("c1")->set("state", "OPEN");
  db.get_dict("channels")->get_dict("c1")->get_as<TestConfig>("local_config")->set_amount(9);
  db.get_dict("labels")->erase("b");
  db.write(storage);
  db.add_prevout_by_scripthash("sh", TxOutpoint::from_str(std::string(64, 'a') + ":1"), 1000);
  db.put("stored_height", 77);
  db.write(storage);
}

TEST(SaveJournal, KilledWithAPendingJournalReopensToTheSavedState) {
  ConverterScope converters;
  for (const Form& f : kForms) {
    SCOPED_TRACE(f.name);
    TempDir dir;
    const auto path = dir / "w";
    std::string saved;
    std::string file_before;
    {
      WalletStorage storage(path.string());
      if (f.password) storage.set_password(*f.password, StorageEncryptionVersion::USER_PASSWORD);
      auto db = saved_db(storage);
      // Kept for comparison: saves that append must leave the wallet file byte for byte as it was.
      file_before = read_file(path);
      make_journal(*db, storage);
      saved = db->dump();
      // Neither folded nor closed: as after a kill.
    }
    EXPECT_EQ(read_file(path), file_before);
    ASSERT_TRUE(fs::exists(journal_of(path)));
    const std::string journal = read_file(journal_of(path));
    // The label must be legible in the journal of a plain wallet and absent from that of an
    // encrypted one. The plain half shows that the search would find the text if it were there.
    EXPECT_EQ(journal.find("secret-label-text") == std::string::npos, f.password.has_value());
    EXPECT_EQ(fs::status(journal_of(path)).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    {
      // A reader that knows nothing of the journal reads the saved state
      // too: the text comes with the journal replayed into it.
      WalletStorage unaware(path.string());
      if (f.password) unaware.decrypt(*f.password);
      EXPECT_EQ(WalletDB(unaware.read(), false).dump(), saved);
      // read() has already merged the records into the text, so they are no longer handed out.
      // Otherwise a caller using both calls would replay the same changes twice.
      EXPECT_TRUE(unaware.take_journal().empty());
    }
    Opened o = open_file(path, f.password);
    EXPECT_FALSE(o.storage->journal_warning().has_value());
    EXPECT_EQ(o.db->dump(), saved);
    EXPECT_EQ(o.db->get_seed_version(), FINAL_SEED_VERSION);
    EXPECT_TRUE(o.db->is_ready_to_be_used_by_wallet());
    // The typed values were made from the replayed state.
    auto config = o.db->get_dict("channels")->get_dict("c1")->get_as<TestConfig>("local_config");
    ASSERT_NE(config, nullptr);

    // A clean close folds the journal: the file alone, readable by any
    // loader (the text alone, without the journal).
    o.db->write_folded(*o.storage);
    EXPECT_FALSE(fs::exists(journal_of(path)));
    EXPECT_FALSE(o.storage->has_journal());
    WalletStorage plain(path.string());
    if (f.password) plain.decrypt(*f.password);
    WalletDB alone(plain.read(), false);
    EXPECT_EQ(alone.dump(), saved);
  }
}

TEST(SaveJournal, WrongPasswordLeavesTheJournalAlone) {
  ConverterScope converters;
  TempDir dir;
  const auto path = dir / "w";
  {
    WalletStorage storage(path.string());
    storage.set_password("right", StorageEncryptionVersion::USER_PASSWORD);
    auto db = saved_db(storage);
    make_journal(*db, storage);
  }
  const std::string journal = read_file(journal_of(path));
  WalletStorage storage(path.string());
  // With the wrong key the records cannot be read either. That must not be taken for a damaged
  // journal and cut off, because the right password may follow, as it does below on the same
  // object.
  EXPECT_THROW(storage.decrypt("wrong"), InvalidPassword);
  EXPECT_EQ(read_file(journal_of(path)), journal);
  storage.decrypt("right");
  // One record for each write in make_journal.
  EXPECT_EQ(storage.take_journal().size(), 3u);
}

TEST(SaveJournal, StaleJournalIsNotReplayedAndIsRemoved) {
  for (const Form& f : kForms) {
    SCOPED_TRACE(f.name);
    TempDir dir;
    const auto path = dir / "w";
    WalletStorage storage(path.string());
    if (f.password) storage.set_password(*f.password, StorageEncryptionVersion::USER_PASSWORD);
    auto db = saved_db(storage);
    db->get_dict("labels")->set("a", "old");
    db->write(storage);
    // Copied while it still belongs to the document on disk. Once folded, the same bytes refer to
    // a document that has been replaced.
    const std::string stale = read_file(journal_of(path));
    // A later whole save gives a new document; the old journal comes back
    // (left behind by a crash between the rename and the removal, or copied
    // back by hand).
    db->get_dict("labels")->set("a", "new");
    db->write_folded(storage);
    ASSERT_FALSE(fs::exists(journal_of(path)));
    write_file(journal_of(path), stale);
    // The capture has to be in place before the file is opened, since the message is logged during
    // loading.
    LogCapture log;
    Opened o = open_file(path, f.password);
    // Replaying the stale journal would bring back "old". The records have to be tied to the
    // document they were written for, not just to the file's name.
    EXPECT_EQ(o.db->get_dict("labels")->get("a").as_json(), "new");
    EXPECT_FALSE(fs::exists(journal_of(path)));
    EXPECT_TRUE(log.contains("stale journal"));
    // A stale journal holds nothing that the newer document lacks, so it is logged but not
    // reported to the user as lost changes.
    EXPECT_FALSE(o.storage->journal_warning().has_value());
  }
}

TEST(SaveJournal, JournalWithoutItsFileIsRemoved) {
  ConverterScope converters;
  TempDir dir;
  const auto path = dir / "w";
  {
    WalletStorage storage(path.string());
    auto db = saved_db(storage);
    make_journal(*db, storage);
  }
  // Records hold only differences, so a wallet cannot be rebuilt from the journal alone. Left in
  // place, it would lie beside the next wallet created under this name.
  fs::remove(path);
  WalletStorage storage(path.string());
  EXPECT_FALSE(storage.file_exists());
  EXPECT_FALSE(storage.has_journal());
  EXPECT_FALSE(fs::exists(journal_of(path)));
}

// A journal whose last record is cut at every byte (or damaged) opens with
// the records before it, says what it dropped, and takes the next save
// right after its durable part.
TEST(SaveJournal, CutLastRecordIsDroppedAtEveryOffset) {
  for (const Form& f : kForms) {
    SCOPED_TRACE(f.name);
    TempDir dir;
    const auto path = dir / "w";
    std::string before_last;
    std::string after_last;
    std::size_t last_start = 0;
    {
      WalletStorage storage(path.string());
      if (f.password) storage.set_password(*f.password, StorageEncryptionVersion::USER_PASSWORD);
      auto db = saved_db(storage);
      for (int i = 0; i < 2; ++i) {
        db->get_dict("labels")->set("k" + std::to_string(i), "v" + std::to_string(i));
        db->write(storage);
      }
      before_last = db->dump();
      // The journal's size after two records is the offset at which the third one starts, so it
      // must be read before the third write.
      last_start = storage.journal_size();
      // The last record changes two separate maps. If a damaged record were applied in part, the
      // result would match neither the state before it nor the state after it.
      db->get_dict("labels")->set("last", "value of the last save");
      db->get_dict("channels")->get_dict("c1")->set("state", "OPEN");
      db->write(storage);
      after_last = db->dump();
    }
    const std::string document = read_file(path);
    const std::string journal = read_file(journal_of(path));
    ASSERT_GT(journal.size(), last_start + 8);

    // Opening may repair or remove the journal, so each attempt gets its own copy of both files in
    // a fresh directory, and the originals stay usable for the next offset.
    auto open_with = [&](const std::string& journal_bytes) {
      TempDir copy;
      const auto p = copy / "w";
      write_file(p, document);
      write_file(journal_of(p), journal_bytes);
      LogCapture quiet;
      Opened o = open_file(p, f.password);
      return std::make_pair(o.db->dump(), o.storage->journal_warning());
    };
    for (std::size_t cut = last_start; cut < journal.size(); ++cut) {
      SCOPED_TRACE(cut);
      auto [state, warning] = open_with(journal.substr(0, cut));
      ASSERT_EQ(state, before_last);
      // A cut exactly at last_start leaves two complete records, and nothing was lost. One byte
      // more is a fragment that has to be dropped, and the user has to be told.
      ASSERT_EQ(warning.has_value(), cut > last_start);
    }
    // Every byte of the last record damaged in turn (length, checksum,
    // payload).
    for (std::size_t at = last_start; at < journal.size(); at += 1 + (journal.size() - last_start) / 40) {
      SCOPED_TRACE(at);
      std::string damaged = journal;
      // XOR with a nonzero mask changes the byte whatever its value, so no round tests an
      // undamaged journal by accident. The step adapts to the record: 200 bytes give a step of 6
      // and 34 positions, and there are never more than 40.
      damaged[at] = static_cast<char>(damaged[at] ^ 0x5A);
      auto [state, warning] = open_with(damaged);
      ASSERT_EQ(state, before_last);
      ASSERT_TRUE(warning.has_value());
    }
    // The control: the same procedure with the intact journal reaches the last state, so the
    // failures above come from the damage and not from the copying.
    EXPECT_EQ(open_with(journal).first, after_last);

    // The next save follows the durable part; nothing is dropped after it.
    const std::size_t cut = last_start + (journal.size() - last_start) / 2;
    write_file(journal_of(path), journal.substr(0, cut));
    std::string expected;
    {
      LogCapture log;
      Opened o = open_file(path, f.password);
      EXPECT_TRUE(log.contains("dropped"));
      // The first save after loading is whole: the journal is folded then.
      // Append directly to check the position of a record after the cut.
      o.db->set_modified(false);
      o.db->get_dict("labels")->set("after", "the cut");
      // Loading has dropped the fragment, so the journal ends with a complete record again and can
      // be continued.
      ASSERT_TRUE(o.storage->can_append_journal());
      o.db->write(*o.storage);
      expected = o.db->dump();
    }
    Opened again = open_file(path, f.password);
    // Had the new record been placed behind the fragment, this loading would stop at the fragment,
    // warn and lose the new label.
    EXPECT_FALSE(again.storage->journal_warning().has_value());
    EXPECT_EQ(again.db->dump(), expected);
  }
}

TEST(SaveJournal, JournalOutgrowingTheFileIsFolded) {
  TempDir dir;
  const auto path = dir / "w";
  WalletStorage storage(path.string());
  auto db = saved_db(storage);
  int saves = 0;
  // The size is compared before a save, not after it. The save that takes the journal past the
  // file's size still appends, and only the next one folds.
  while (storage.journal_size() <= read_file(path).size()) {
    db->get_dict("labels")->set("k" + std::to_string(saves), std::string(100, 'x'));
    db->write(storage);
    // Stops the test should the journal never outgrow the file. Each record carries more than 100
    // characters, so a document of a little over 16384 is passed long before 1000 saves.
    ASSERT_LT(++saves, 1000);
  }
  ASSERT_TRUE(fs::exists(journal_of(path)));
  const std::string before = read_file(path);
  db->get_dict("labels")->set("one more", "x");
  db->write(storage);
  EXPECT_FALSE(fs::exists(journal_of(path)));
  EXPECT_NE(read_file(path), before);
  Opened o = open_file(path);
  EXPECT_EQ(o.db->dump(), db->dump());
}

TEST(SaveJournal, FailedAppendKeepsTheChangesPending) {
  TempDir dir;
  const auto path = dir / "w";
  WalletStorage storage(path.string());
  auto db = saved_db(storage);
  // Something that is not a regular file where the journal goes.
  fs::create_directory(journal_of(path));
  db->get_dict("labels")->set("a", "pending");
  // The directory in the journal's place makes the append fail. The changes must stay marked as
  // pending, or the next save would find nothing to do and the label would be lost without notice.
  EXPECT_THROW(db->write(storage), StorageReadWriteError);
  EXPECT_TRUE(db->modified());
  fs::remove(journal_of(path));
  // Repeats the save without setting the label again, so what is written can only come from the
  // changes kept after the failure.
  db->write(storage);
  EXPECT_FALSE(db->modified());
  Opened o = open_file(path);
  EXPECT_EQ(o.db->get_dict("labels")->get("a").as_json(), "pending");
}

// ---------------------------------------------------------------------------
// Through the wallet: password changes and the clean close

TEST(SaveJournal, PasswordChangeAndRemovalWithAPendingJournal) {
  struct Case {
    const char* name;
    std::optional<std::string> old_pw;
    std::optional<std::string> new_pw;
    bool encrypt;
  };
  const std::vector<Case> cases = {
      {"encrypt a plain file", std::nullopt, "new pw", true},
      {"change the password", "old pw", "new pw", true},
      {"remove the password", "old pw", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    SimpleConfig config(json{{"vantorel_path", dir.path().string()}});
    const auto path = dir / "w";
    auto made = create_new_wallet(path.string(), config, std::nullopt, c.old_pw, c.old_pw.has_value());
    auto wallet = made.wallet;
    wallet->set_label("label-key", "pending label");
    wallet->save_db();
    ASSERT_TRUE(fs::exists(journal_of(path)));
    // The pending records were written under the old password or in plain form. The document,
    // including those changes, must be saved whole in the new form and the journal removed, since
    // old records could not be read with the new key.
    wallet->update_password(c.old_pw, c.new_pw, c.encrypt);
    EXPECT_FALSE(fs::exists(journal_of(path)));
    wallet->set_label("label-key-2", "after the change");
    // Saves once more after the change, so that a key still held from before would be found out
    // when the file is opened below.
    wallet->save_db();
    // Two shared pointers own the wallet, this one and the one in made. Both must go before the
    // wallet is destroyed and the files are opened afresh.
    wallet.reset();
    made.wallet.reset();

    WalletStorage storage(path.string());
    EXPECT_EQ(storage.is_encrypted(), c.new_pw.has_value());
    // Only the case with two passwords can test this. Without an old password there is nothing to
    // try, and without a new one the file is plain and accepts anything.
    if (c.old_pw && c.new_pw) EXPECT_THROW(storage.decrypt(*c.old_pw), InvalidPassword);
    if (c.new_pw) storage.decrypt(*c.new_pw);
    WalletDB db(storage.take_text(), storage.take_journal(), false);
    EXPECT_EQ(db.get_dict("labels")->get("label-key").as_json(), "pending label");
    EXPECT_EQ(db.get_dict("labels")->get("label-key-2").as_json(), "after the change");
  }
}

TEST(SaveJournal, CleanCloseLeavesThePlainWalletFile) {
  TempDir dir;
  SimpleConfig config(json{{"vantorel_path", dir.path().string()}});
  const auto path = dir / "w";
  auto made = create_new_wallet(path.string(), config, std::nullopt, "pw", true);
  made.wallet->set_label("x", "y");
  made.wallet->save_db();
  ASSERT_TRUE(fs::exists(journal_of(path)));
  // stop() is the clean close: it folds the journal into the file. The test above drops its wallet
  // without calling it and therefore has to take the journal as well when it reads the result.
  made.wallet->stop();
  EXPECT_FALSE(fs::exists(journal_of(path)));
  WalletStorage storage(path.string());
  storage.decrypt("pw");
  WalletDB db(storage.read(), false);
  EXPECT_EQ(db.get_seed_version(), FINAL_SEED_VERSION);
  EXPECT_EQ(db.get_dict("labels")->get("x").as_json(), "y");
}

// ---------------------------------------------------------------------------
// Replay and side files

TEST(SaveJournal, ReplayAppliesEntriesToThePlainDocument) {
  json doc = json::parse(R"({"a": {"b": {"c": 1}}, "keep": true})");
  // The first record sets c from 1 to 2 and adds d. In the second, the three-part entry sets x to
  // null while the two-part one removes keep, so a null value and a removal stay distinct. The
  // last entry leads into a map that does not exist and is passed over: 4 changes, 1 skipped.
  const std::vector<std::string> records = {
      R"([[["a","b"],"c",2],[["a","b"],"d",{"e":[1,2]}]])",
      R"([[["a"],"x",null],[[],"keep"],[["missing","map"],"k",1]])",
  };
  const JournalReplay done = replay_journal(doc, records);
  EXPECT_EQ(doc, json::parse(R"({"a": {"b": {"c": 2, "d": {"e": [1, 2]}}, "x": null}})"));
  EXPECT_EQ(done.records, 2u);
  EXPECT_EQ(done.changes, 4u);
  EXPECT_EQ(done.skipped, 1u);
  // A well-formed entry with an unknown path is skipped, but a malformed record is an error: no
  // array, an entry that is not one, a key or a path element that is a number, or no JSON at all.
  for (const char* bad : {"{}", "[[\"a\"]]", "[[[\"a\"], 1, 2]]", "[[[1], \"k\", 2]]", "not json"}) {
    SCOPED_TRACE(bad);
    json d = json::object();
    EXPECT_THROW(replay_journal(d, {bad}), WalletFileException);
  }
}

TEST(SaveJournal, SideFilesAreNotWallets) {
  TempDir dir;
  const auto wallet = dir / "default_wallet";
  {
    WalletStorage storage(wallet.string());
    auto db = saved_db(storage);
    db->get_dict("labels")->set("a", "b");
    db->write(storage);
  }
  write_file(dir / "notes.journal", "my own notes");
  write_file(dir / "w.tmp.abc", "{}");
  struct Case {
    fs::path path;
    bool side;
  };
  // A file is not a side file just because of its ending, so the user's notes.journal stays
  // visible. The path need not exist either: the two default_wallet temporary names are never
  // created. A name that starts with ".tmp." has no wallet name in front and does not count.
  const std::vector<Case> cases = {
      {wallet, false},
      {journal_of(wallet), true},
      {dir / "notes.journal", false},
      {dir / "default_wallet.tmp.12345", true},
      {dir / "default_wallet.tmptest.7", true},
      {dir / "w.tmp.abc", false},
      {dir / ".tmp.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(is_wallet_side_file(c.path.string()), c.side);
  }
}

}  // namespace
}  // namespace vantorel
