// The wallet core on standard wallets in memory: construction refusals,
// the Lightning key, backups, labels, fiat values and capital gains, the
// on-chain history views and transaction status texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/bip32.h"
#include "core/bitcoin.h"
#include "core/constants.h"
#include "core/crypto.h"
#include "core/decimal.h"
#include "core/exceptions.h"
#include "core/format.h"
#include "core/json.h"
#include "core/psbt.h"
#include "core/simple_config.h"
#include "core/transaction.h"
#include "core/util.h"
#include "core/asyncio.h"
#include "tests/support/fake_network.h"
#include "tests/support/test_util.h"
#include "tests/support/wallet_test_util.h"
#include "wallet/keystore.h"
#include "wallet/plugin_hooks.h"
#include "wallet/storage.h"
#include "wallet/wallet.h"
#include "wallet/wallet_db.h"
#include "wallet/wallet_services.h"

namespace vantorel {
namespace {

using test_support::error_text;
using test_support::TempDir;
using test_support::WalletTestConfig;

// Builds an exact decimal from text, so expected prices such as "74.985" compare without binary
// rounding.
Decimal dec(const char* text) { return Decimal::from_string(text); }

// Outpoints are "txid:index" strings and outputs are (address, satoshis) pairs. The default
// signals replace-by-fee, so status texts for these transactions carry "rbf" unless a test passes
// false.
Transaction make_tx(const std::vector<std::string>& outpoints,
                    const std::vector<std::pair<std::string, std::int64_t>>& outs, bool rbf = true) {
  return test_support::make_test_tx(outpoints, outs, rbf);
}

// A transaction from a made-up foreign outpoint (one per salt).
Transaction funding_tx(const std::vector<std::pair<std::string, std::int64_t>>& outs, int salt, bool rbf = true) {
  // The SHA-256 hex has the 64 digits of a real txid, and no wallet owns the coin it names. Equal
  // salts give the same outpoint, so transactions meant to coexist in one wallet need different
  // salts.
  return make_tx({bh2u(sha256("foreign " + std::to_string(salt))) + ":0"}, outs, rbf);
}

// A witness version 0 address over 20 copies of the byte n, so it is stable between runs and
// differs for each n below 256. It is encoded for the network active at the time of the call.
std::string foreign_address(int n = 1) { return hash_to_segwit_addr(Bytes(20, static_cast<std::uint8_t>(n)), 0); }

// Describes a verified block position. The header hash is a filler of the right length, and the
// number of confirmations is left unset because it depends on the local height.
TxMinedInfo mined(int height, std::int64_t timestamp, int txpos = 1) {
  TxMinedInfo info;
  info.height = height;
  info.timestamp = timestamp;
  info.txpos = txpos;
  info.header_hash = std::string(64, 'a');
  return info;
}

// Rates by time stamp (NaN where none is known), the current rate for "now",
// two decimals with "," separators.
class FakeFx : public FxRates {
 public:
  // Looked up by exact time stamp with no nearest match: a rate at 1000 says nothing about 1500,
  // which is how the tests get a missing price.
  std::map<std::int64_t, Decimal> rates;
  Decimal now_rate = Decimal::nan();
  bool enabled = true;
  bool history = true;

  bool is_enabled() const override { return enabled; }
  bool has_history() const override { return history; }
  std::string get_currency() const override { return "EUR"; }
  // An empty time stamp asks for the current rate. An unknown one gives NaN rather than zero, so a
  // missing price shows up in the sums built on it.
  Decimal timestamp_rate(std::optional<std::int64_t> timestamp) const override {
    if (!timestamp) return now_rate;
    auto it = rates.find(*timestamp);
    return it == rates.end() ? Decimal::nan() : it->second;
  }
  std::string ccy_amount_str(const Decimal& amount, bool commas) const override {
    // NaN has no decimal point, so it must leave here, before the code below searches for one.
    if (!amount.is_finite()) return amount.to_sci_string();
    std::string text = amount.to_fixed(2);
    if (!commas) return text;
    const bool negative = text.front() == '-';
    // The integer part without its sign. For "-1234.50" the point is at index 5, so 4 characters
    // are taken from index 1, giving "1234".
    std::string digits = text.substr(negative ? 1 : 0, text.find('.') - (negative ? 1 : 0));
    std::string grouped;
    for (std::size_t i = 0; i < digits.size(); ++i) {
      // A comma goes where the number of digits still to come is a multiple of three: "1234" gets
      // one at i = 1 with 3 left, giving "1,234". The test on i keeps "100" from becoming ",100".
      if (i && (digits.size() - i) % 3 == 0) grouped += ',';
      grouped += digits[i];
    }
    return (negative ? "-" : "") + grouped + text.substr(text.find('.'));
  }
};

// A Lightning worker that reports made-up channels and history.
class FakeWorker : public LightningWorkerBase {
 public:
  // Serves two answers: has_channels() is true when this map is not empty, and
  // create_channel_backups() returns it as it stands.
  std::map<std::string, json> backups;
  // The tests can fill these fields at any time, even after the wallet is built, because the
  // wallet and the test share the one worker.
  std::vector<std::string> funding_txids;
  json onchain = json::object();
  json payments = json::object();
  // Call counters. They add up over all the wallets that share this worker, so a test with several
  // cases must reset them.
  int started = 0;
  int stopped = 0;

  void start_network(WalletNetwork&) override { ++started; }
  void stop() override { ++stopped; }
  bool has_channels() const override { return !backups.empty(); }
  std::vector<std::string> channel_funding_txids() const override { return funding_txids; }
  json get_onchain_history() const override { return onchain; }
  json get_lightning_history() const override { return payments; }
  std::map<std::string, json> create_channel_backups() const override { return backups; }
};

// Installs a worker factory for its lifetime and restores the previous one.
class WorkerFactoryScope {
 public:
  // The old factory is saved in the initializer list, before the body replaces it. The lambda
  // holds the worker by shared pointer, so each wallet built in this scope gets the same object
  // and the test can inspect it.
  explicit WorkerFactoryScope(std::shared_ptr<FakeWorker> worker) : previous_(lightning_worker_factory()) {
    set_lightning_worker_factory([worker](Abstract_Wallet&, const std::string&) { return worker; });
  }
  // Restoring also runs when a failed assertion leaves the test early, so the fake does not leak
  // into later tests.
  ~WorkerFactoryScope() { set_lightning_worker_factory(previous_); }
  // A copy would restore the saved factory a second time, at the wrong moment.
  WorkerFactoryScope(const WorkerFactoryScope&) = delete;
  WorkerFactoryScope& operator=(const WorkerFactoryScope&) = delete;

 private:
  LightningWorkerFactory previous_;
};

// Counts starts and stops, so a test can tell that the wallet drives this object along with its
// Lightning worker.
class FakeBackups : public ChannelBackupsBase {
 public:
  int started = 0;
  int stopped = 0;
  void start_network(WalletNetwork&) override { ++started; }
  void stop() override { ++stopped; }
};

// The same arrangement as WorkerFactoryScope for the factory of channel backups: the fake is
// installed for the lifetime of the object, then the saved factory returns.
class BackupsFactoryScope {
 public:
  // Each wallet built in this scope shares the one fake, so its counters must be reset between
  // cases.
  explicit BackupsFactoryScope(std::shared_ptr<FakeBackups> backups) : previous_(channel_backups_factory()) {
    set_channel_backups_factory([backups](Abstract_Wallet&) { return backups; });
  }
  ~BackupsFactoryScope() { set_channel_backups_factory(previous_); }
  BackupsFactoryScope(const BackupsFactoryScope&) = delete;
  BackupsFactoryScope& operator=(const BackupsFactoryScope&) = delete;

 private:
  ChannelBackupsFactory previous_;
};

// A network that counts the requests to follow the gossip.
class GossipCountingNetwork : public FakeNetwork {
 public:
  using FakeNetwork::FakeNetwork;
  // Records the request without doing anything on the network.
  void start_gossip() override { ++gossip_starts; }
  int gossip_starts = 0;
};

// A plugin that records the labels it is told about.
class LabelRecorder : public BasePlugin {
 public:
  explicit LabelRecorder(SimpleConfig& config) : BasePlugin(nullptr, &config, "label_recorder") {
    // Stores each call as "key=text" in order of arrival. A removed label arrives with empty text
    // and so reads "k=".
    add_hook<hooks::set_label>([this](Abstract_Wallet&, const std::string& key, const std::string& text) {
      seen.push_back(key + "=" + text);
    });
  }
  bool is_enabled() const override { return true; }
  std::vector<std::string> seen;
};

// Reads a text field of the database. A missing field and one that is not a JSON string both come
// back empty, so an expected "" means that no text is stored.
std::string stored_text(const WalletDB& db, const char* key) {
  const StoredValue v = db.get(key);
  return v.is_json() && v.as_json().is_string() ? v.as_json().get<std::string>() : std::string();
}

class WalletCoreTest : public ::testing::Test {
 protected:
  // The fixed secret gives the same addresses on every run. FullHistoryMergesLightningItems relies
  // on this when it builds a second wallet from the same bytes to receive the same transactions.
  void SetUp() override { wallet = test_support::make_standard_wallet(Bytes(32, 7), "p2wpkh", env.config()); }

  // Uses at(), so an index past the generated addresses throws instead of reading out of bounds.
  std::string receiving(std::size_t i) const { return wallet->get_receiving_addresses().at(i); }

  // Declared before the wallet and therefore destroyed after it, since the wallet is built on this
  // environment's configuration.
  WalletTestConfig env;
  std::shared_ptr<Standard_Wallet> wallet;
};

// ---------------------------------------------------------------------------
// Construction

TEST(WalletCoreConstruction, RefusesADatabaseThatIsNotReady) {
  WalletTestConfig env;
  const json doc = {{"seed_version", 30},
                    {"wallet_type", "standard"},
                    {"keystore", {{"type", "imported"}, {"keypairs", json::object()}}}};
  // With manual upgrades requested, the database does not become ready on its own. The assertion
  // below confirms that state, so the refusal tested next has the intended cause.
  auto db = std::make_shared<WalletDB>(doc.dump(), /*manual_upgrades=*/true);
  ASSERT_FALSE(db->is_ready_to_be_used_by_wallet());
  EXPECT_EQ(error_text([&] { make_wallet<Imported_Wallet>(db, nullptr, env.config()); }),
            "storage not ready to be used by Abstract_Wallet");
}

TEST(WalletCoreConstruction, RefusesAddressesOfAnotherNetwork) {
  WalletTestConfig env;
  auto keystore = test_support::software_keystore(Bytes(32, 3), "p2wpkh");
  std::string testnet_address;
  {
    // The address must be encoded while testnet is active. The wallet is opened after this block,
    // back on the default network, where the prefix is foreign.
    test_support::NetScope testnet(set_testnet);
    testnet_address = hash_to_segwit_addr(Bytes(20, 9), 0);
  }
  auto db = test_support::new_wallet_db();
  db->put("keystore", StoredValue(keystore->dump()));
  db->put("wallet_type", "standard");
  // The foreign address is placed among the receiving addresses, as if the file had been made on
  // the other network.
  db->put("addresses", StoredValue(json{{"receiving", {testnet_address}}, {"change", json::array()}}));
  // The message shortens the address to its first 5 and last 2 characters with ".." between them,
  // and adds the full length.
  const std::string expected = "The addresses in this wallet are not litecoin addresses.\ne.g. " +
                               testnet_address.substr(0, 5) + ".." +
                               testnet_address.substr(testnet_address.size() - 2) +
                               " (length: " + std::to_string(testnet_address.size()) + ")";
  EXPECT_EQ(error_text<WalletFileException>([&] { Wallet(db, nullptr, env.config()); }), expected);
}

TEST(WalletCoreConstruction, ReadsStoredFieldsAndRecordsTheWalletType) {
  WalletTestConfig env;
  auto keystore = test_support::software_keystore(Bytes(32, 3), "p2wpkh");
  auto db = test_support::new_wallet_db();
  db->put("keystore", StoredValue(keystore->dump()));
  // No wallet type was put into the database. The class is named directly here, and the check
  // below shows that construction writes the type back.
  auto w = make_wallet<Standard_Wallet>(db, nullptr, env.config());
  EXPECT_EQ(stored_text(*db, "wallet_type"), "standard");
  // Without a storage there is no file to take a name from, so both names fall back to a fixed
  // text and the path is empty.
  EXPECT_EQ(w->basename(), "no name");
  EXPECT_EQ(w->diagnostic_name(), "no name");
  EXPECT_EQ(w->storage_path(), "");
  EXPECT_EQ(w->txin_type(), "p2wpkh");
  // The script type would allow Lightning, but no worker factory is installed in this test, so
  // there is no worker.
  EXPECT_FALSE(w->has_lightning());
  EXPECT_EQ(w->lnbackups(), nullptr);
}

// ---------------------------------------------------------------------------
// The Lightning key

TEST(WalletCoreLightning, OnlyNativeSegwitWalletsGetAKey) {
  WalletTestConfig env;
  struct Case {
    const char* script_type;
    bool expect_key;
  };
  // Of the three script types only p2wpkh, with no p2sh wrapping, qualifies.
  for (const Case& c : {Case{"p2pkh", false}, Case{"p2wpkh-p2sh", false}, Case{"p2wpkh", true}}) {
    SCOPED_TRACE(c.script_type);
    auto w = test_support::make_standard_wallet(Bytes(32, 5), c.script_type, env.config());
    EXPECT_EQ(w->can_have_lightning(), c.expect_key);
    const std::string key = stored_text(*w->db(), "lightning_privkey2");
    if (!c.expect_key) {
      EXPECT_EQ(key, "");
      // Asking for a key on a wallet that cannot have one is a programming error and throws,
      // instead of quietly doing nothing.
      EXPECT_THROW(w->init_lightning(), std::logic_error);
      continue;
    }
    // The stored key must parse as a private BIP32 master node: depth 0, and of type "standard"
    // even though the wallet's own script type is p2wpkh.
    const BIP32Node node = BIP32Node::from_xkey(key);
    EXPECT_TRUE(node.is_private());
    EXPECT_EQ(node.xtype(), "standard");
    EXPECT_EQ(node.depth(), 0);
    // Calling again keeps the key.
    w->init_lightning();
    EXPECT_EQ(stored_text(*w->db(), "lightning_privkey2"), key);
  }
}

// Two wallets from the same secret share their addresses but not their Lightning keys. The
// keystore secret alone therefore cannot bring back the Lightning key, which must be kept in the
// wallet file.
TEST(WalletCoreLightning, TheKeyIsRandomNotDerivedFromTheSeed) {
  WalletTestConfig env;
  auto a = test_support::make_standard_wallet(Bytes(32, 5), "p2wpkh", env.config());
  auto b = test_support::make_standard_wallet(Bytes(32, 5), "p2wpkh", env.config());
  EXPECT_EQ(a->get_receiving_addresses().at(0), b->get_receiving_addresses().at(0));
  EXPECT_NE(stored_text(*a->db(), "lightning_privkey2"), stored_text(*b->db(), "lightning_privkey2"));
}

TEST(WalletCoreLightning, WorkerComesFromTheInstalledFactory) {
  WalletTestConfig env;
  auto worker = std::make_shared<FakeWorker>();
  {
    WorkerFactoryScope scope(worker);
    auto w = test_support::make_standard_wallet(Bytes(32, 6), "p2wpkh", env.config());
    EXPECT_TRUE(w->has_lightning());
    // Compares pointers: the wallet uses the very object the factory returned.
    EXPECT_EQ(w->lnworker(), worker);
    // A wallet without a stored key gets none.
    auto legacy = test_support::make_standard_wallet(Bytes(32, 6), "p2pkh", env.config());
    EXPECT_FALSE(legacy->has_lightning());
  }
  // The scope has put back the earlier factory, which was empty. This also holds the other tests
  // to cleaning up after themselves.
  EXPECT_FALSE(lightning_worker_factory());
  // This wallet can have a Lightning key like the first one, but without a factory nothing makes a
  // worker from it.
  auto later = test_support::make_standard_wallet(Bytes(32, 6), "p2wpkh", env.config());
  EXPECT_FALSE(later->has_lightning());
}

TEST(WalletCoreLifecycle, NetworkStartsAndStopsTheLightningWorkers) {
  WalletTestConfig env;
  auto worker = std::make_shared<FakeWorker>();
  auto backups = std::make_shared<FakeBackups>();
  WorkerFactoryScope worker_scope(worker);
  BackupsFactoryScope backups_scope(backups);
  // Runs the event loop that the fake network is built on. It is stopped and joined at the end of
  // the test.
  auto started = create_and_start_event_loop();
  // The expected gossip requests depend on whether the wallet has channels: none without, one
  // with.
  struct Case {
    bool with_channels;
    int gossip_starts;
  };
  for (const Case& c : {Case{false, 0}, Case{true, 1}}) {
    SCOPED_TRACE(c.with_channels);
    // Both cases share the same fakes, so the counts of the previous round have to be cleared.
    worker->started = worker->stopped = backups->started = backups->stopped = 0;
    auto w = test_support::make_standard_wallet(Bytes(32, 4), "p2wpkh", env.config());
    ASSERT_EQ(w->lnworker(), worker);
    ASSERT_EQ(w->lnbackups(), backups);
    // The channels go into the database after construction but before the network starts. The fake
    // worker still reports no channels, as its backups are empty, so the gossip decision tested
    // here follows the stored table.
    if (c.with_channels) w->db()->put("channels", StoredValue(json{{"aa", {{"state", "OPEN"}}}}));
    auto network = std::make_shared<GossipCountingNetwork>(started.loop);
    w->start_network(network);
    EXPECT_EQ(worker->started, 1);
    EXPECT_EQ(backups->started, 1);
    EXPECT_EQ(network->gossip_starts, c.gossip_starts);
    // Stopping an online wallet stops each worker once and then drops both, so the accessors
    // return null afterwards.
    w->stop();
    EXPECT_EQ(worker->stopped, 1);
    EXPECT_EQ(backups->stopped, 1);
    EXPECT_EQ(w->lnworker(), nullptr);
    EXPECT_EQ(w->lnbackups(), nullptr);
  }
  // Stopping an offline wallet leaves the workers in place.
  auto offline = test_support::make_standard_wallet(Bytes(32, 4), "p2wpkh", env.config());
  offline->stop();
  EXPECT_EQ(offline->lnworker(), worker);
  EXPECT_EQ(offline->lnbackups(), backups);
  // Ends the loop and waits for its thread, so nothing is left running when the test's objects go
  // away.
  started.loop->stop();
  started.loop->join();
}

// ---------------------------------------------------------------------------
// Saving and backups

struct StoredWallet {
  std::shared_ptr<WalletStorage> storage;
  std::shared_ptr<Abstract_Wallet> wallet;
};

// Creates a standard wallet with a file behind it. The order matters: the password is set on the
// storage before save_db() writes, so the first write is already encrypted. Without a password the
// file is plain text.
StoredWallet make_stored_wallet(const std::filesystem::path& path, SimpleConfig& config,
                                const std::optional<std::string>& password) {
  StoredWallet out;
  out.storage = std::make_shared<WalletStorage>(path.string());
  if (password) out.storage->set_password(*password, StorageEncryptionVersion::USER_PASSWORD);
  auto db = test_support::new_wallet_db();
  db->put("keystore", StoredValue(test_support::software_keystore(Bytes(32, 8), "p2wpkh")->dump()));
  // The generic Wallet() call below picks the class from the database, so the type has to be
  // stored first.
  db->put("wallet_type", "standard");
  out.wallet = Wallet(db, out.storage, config);
  // Writes the file now, so callers can rely on its being on disk.
  out.wallet->save_db();
  return out;
}

TEST(WalletCoreBackup, NoBackupWithoutABackupDirectory) {
  WalletTestConfig env;
  TempDir dir;
  auto stored = make_stored_wallet(dir / "w1", env.config(), std::nullopt);
  // With no backup directory configured, save_backup() returns no path instead of throwing.
  EXPECT_EQ(stored.wallet->save_backup(), std::nullopt);
  // With a storage present, the name comes from the last part of the path instead of the "no name"
  // fallback.
  EXPECT_EQ(stored.wallet->basename(), "w1");
  EXPECT_EQ(stored.wallet->storage_path(), (dir / "w1").string());
}

TEST(WalletCoreBackup, BackupOpensWithTheWalletPasswordAndHoldsChannelBackupsOnly) {
  TempDir dir;
  // The directory is made beforehand, and its path is then handed to the wallet through the
  // configuration.
  std::filesystem::create_directories(dir / "backups");
  WalletTestConfig env(json{{"backup_dir", (dir / "backups").string()}});
  auto worker = std::make_shared<FakeWorker>();
  // The keys match the channels stored below, so the backup can be checked for holding the
  // worker's entry in place of each full channel.
  worker->backups = {{"aa01", json{{"funding_txid", "01"}}}, {"bb02", json{{"funding_txid", "02"}}}};
  WorkerFactoryScope scope(worker);
  auto stored = make_stored_wallet(dir / "default_wallet", env.config(), std::string("secret"));
  ASSERT_TRUE(stored.wallet->has_lightning());
  // Full channel states are stored by hand so that their absence from the backup means something.
  stored.wallet->db()->put("channels", StoredValue(json{{"aa01", {{"state", "OPEN"}}}, {"bb02", {{"state", "OPEN"}}}}));

  const auto path = stored.wallet->save_backup();
  ASSERT_TRUE(path.has_value());
  // The backup is named after the wallet file with ".backup" appended.
  EXPECT_EQ(*path, (dir / "backups" / "default_wallet.backup").string());

  WalletStorage backup(*path);
  EXPECT_TRUE(backup.is_encrypted_with_user_pw());
  // A wrong password throws and leaves the storage usable: the right one is accepted by the same
  // object on the next line.
  EXPECT_THROW(backup.decrypt("wrong"), InvalidPassword);
  backup.decrypt("secret");
  // Opens the decrypted text as a database of its own, so the checks see what a restored wallet
  // would hold.
  WalletDB copy(backup.read(), false);
  const auto channel_backups = copy.get("channel_backups").as_dict();
  ASSERT_NE(channel_backups, nullptr);
  EXPECT_EQ(channel_backups->keys(), (std::vector<std::string>{"aa01", "bb02"}));
  // The live channel states and the Lightning key are left out, while the keystore stays, so
  // on-chain funds can still be spent from the backup.
  EXPECT_TRUE(copy.get("channels").is_null());
  EXPECT_TRUE(copy.get("lightning_privkey2").is_null());
  EXPECT_FALSE(copy.get("keystore").is_null());
  // The wallet itself keeps its channels and key.
  EXPECT_FALSE(stored.wallet->db()->get("channels").is_null());
  EXPECT_NE(stored_text(*stored.wallet->db(), "lightning_privkey2"), "");
}

TEST(WalletCoreBackup, PlaintextWalletGivesAPlaintextBackup) {
  TempDir dir;
  // The backup directory is the one that holds the wallet. The ".backup" suffix keeps the copy
  // from overwriting the original.
  WalletTestConfig env(json{{"backup_dir", dir.str()}});
  auto stored = make_stored_wallet(dir / "plain", env.config(), std::nullopt);
  const auto path = stored.wallet->save_backup();
  ASSERT_TRUE(path.has_value());
  WalletStorage backup(*path);
  EXPECT_FALSE(backup.is_encrypted());
  // Reads without a decrypt() call, which works because the backup is no more encrypted than its
  // wallet.
  WalletDB copy(backup.read(), false);
  EXPECT_EQ(stored_text(copy, "wallet_type"), "standard");
}

TEST(WalletCoreBackup, StopSavesTheWallet) {
  TempDir dir;
  WalletTestConfig env;
  auto stored = make_stored_wallet(dir / "w", env.config(), std::nullopt);
  // Nothing saves after this change, so the label can reach the disk only through stop().
  stored.wallet->set_label(stored.wallet->get_receiving_addresses().at(0), "kept");
  stored.wallet->stop();
  // A second storage on the same path sees what was written to the file and nothing of the first
  // wallet's memory.
  WalletStorage reopened((dir / "w").string());
  WalletDB db(reopened.read(), false);
  const auto labels = db.get("labels").as_dict();
  ASSERT_NE(labels, nullptr);
  EXPECT_EQ(labels->get(stored.wallet->get_receiving_addresses().at(0)).as_json(), "kept");
}

// ---------------------------------------------------------------------------
// Labels

TEST_F(WalletCoreTest, SetLabelEdgeCases) {
  // One call to set_label(): "changed" is the expected return value and "stored" is what
  // get_label() must give afterwards.
  struct Step {
    std::string name;
    std::optional<std::string> text;
    bool changed;
    std::string stored;
  };
  // The steps build on each other, each starting from the label the last one left. Line breaks
  // become spaces before the comparison, so repeating the two-line text is no change. An empty
  // text and no text both remove the label, and removing a missing one is no change. An empty name
  // is ignored.
  const std::vector<Step> steps = {
      {"", std::string("ignored"), false, ""},
      {"k", std::string("first line\nsecond line"), true, "first line second line"},
      {"k", std::string("first line second line"), false, "first line second line"},
      {"k", std::string("first line\nsecond line"), false, "first line second line"},
      {"k", std::string("other"), true, "other"},
      {"k", std::string(""), true, ""},
      {"k", std::string(""), false, ""},
      {"k", std::string("back"), true, "back"},
      {"k", std::nullopt, true, ""},
      {"k", std::nullopt, false, ""},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(wallet->set_label(steps[i].name, steps[i].text), steps[i].changed);
    EXPECT_EQ(wallet->get_label(steps[i].name), steps[i].stored);
  }
  // Removed labels leave no empty entries behind.
  EXPECT_TRUE(wallet->get_all_labels().empty());
}

// Of the five calls two change something. The first stores "a b", which makes the second a repeat;
// the third has no name; the fourth removes the label; the fifth finds nothing to remove. The hook
// receives the cleaned text, not the original with its line break.
TEST_F(WalletCoreTest, SetLabelRunsTheHookOnlyOnChanges) {
  LabelRecorder plugin(env.config());
  wallet->set_label("k", "a\nb");
  wallet->set_label("k", "a b");
  wallet->set_label("", "nothing");
  wallet->set_label("k", std::nullopt);
  wallet->set_label("k", std::nullopt);
  EXPECT_EQ(plugin.seen, (std::vector<std::string>{"k=a b", "k="}));
}

TEST_F(WalletCoreTest, LabelForTxidFallsBackToReceivingAddressLabels) {
  // Outputs 0 and 2 belong to the wallet and output 1 does not, so the fallback has to skip the
  // foreign one.
  const Transaction incoming = funding_tx({{receiving(0), 100000}, {foreign_address(), 5}, {receiving(1), 200000}}, 1);
  test_support::deliver_tx(*wallet, incoming, 0);
  const std::string txid = *incoming.txid();
  EXPECT_EQ(wallet->get_label_for_txid(txid), "");
  wallet->set_label(receiving(0), "x");
  EXPECT_EQ(wallet->get_label_for_txid(txid), "x");
  wallet->set_label(receiving(1), "y");
  // The labels of the two paid addresses are joined with a comma. A label on the transaction
  // itself then replaces the whole fallback.
  EXPECT_EQ(wallet->get_label_for_txid(txid), "x, y");
  wallet->set_label(txid, "own");
  EXPECT_EQ(wallet->get_label_for_txid(txid), "own");

  // Spending a wallet coin: no fallback to the address labels.
  const Transaction outgoing = make_tx({txid + ":0"}, {{foreign_address(2), 50000}, {receiving(0), 40000}});
  test_support::deliver_tx(*wallet, outgoing, 0);
  EXPECT_EQ(wallet->get_label_for_txid(*outgoing.txid()), "");
}

TEST_F(WalletCoreTest, LabelsExportAndImport) {
  TempDir dir;
  wallet->set_label("a", "one");
  wallet->set_label("b", "two");
  const auto file = (dir / "labels.json").string();
  wallet->export_labels(file);
  EXPECT_EQ(read_json_file(file), (json{{"a", "one"}, {"b", "two"}}));

  auto other = test_support::make_standard_wallet(Bytes(32, 9), "p2wpkh", env.config());
  other->set_label("b", "old");
  other->set_label("c", "stays");
  // Importing merges: "a" is added, "b" is overwritten by the file, and "c", which the file lacks,
  // stays.
  other->import_labels(file);
  EXPECT_EQ(other->get_all_labels(),
            (std::map<std::string, std::string>{{"a", "one"}, {"b", "two"}, {"c", "stays"}}));

  const auto bad = (dir / "bad.json").string();
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // import reads it.
  std::ofstream(bad) << "{not json";
  EXPECT_EQ(error_text<FileImportFailed>([&] { other->import_labels(bad); }),
            "Failed to import from file.\nInvalid JSON code.");
  const auto list = (dir / "list.json").string();
  // Valid JSON is not enough: the top level has to be an object of names and texts.
  std::ofstream(list) << "[1, 2]";
  EXPECT_THROW(other->import_labels(list), FileImportFailed);
  const auto mixed = (dir / "mixed.json").string();
  // One value that is not a string spoils the whole file. The check on "d" below shows that the
  // valid entry before it was not imported either.
  std::ofstream(mixed) << R"({"d": "four", "e": 5})";
  EXPECT_THROW(other->import_labels(mixed), FileImportFailed);
  EXPECT_EQ(other->get_label("d"), "");
  EXPECT_THROW(other->import_labels((dir / "missing.json").string()), FileImportFailed);
  // The parent directories do not exist, so the export fails with its own exception type.
  EXPECT_THROW(wallet->export_labels((dir / "no" / "such" / "dir.json").string()), FileExportFailed);
}

// ---------------------------------------------------------------------------
// Fiat values

TEST_F(WalletCoreTest, SetFiatValueResetsOnTheRoundedDefault) {
  FakeFx fx;
  fx.rates[1500000000] = dec("1234.5");
  const Transaction tx = funding_tx({{receiving(0), 2 * COIN}}, 2);
  test_support::deliver_mined_tx(*wallet, tx, mined(100, 1500000000));
  const std::string txid = *tx.txid();
  // 2 coins at 1234.5 make 2469, the value that the steps below compare against.
  EXPECT_EQ(wallet->default_fiat_value(txid, fx, 2 * COIN), dec("2469"));

  // The result is true when the value goes back to the default, false when it does not, and empty
  // for an unknown transaction. An empty "stored" means that no value of the user is kept.
  struct Step {
    std::string text;
    std::optional<bool> result;
    std::optional<Decimal> stored;
  };
  // The steps run in order on one transaction. Thousands separators are accepted. Text that is no
  // finite number returns false and keeps the earlier 1000.5. An empty text removes the stored
  // value, and so does a value that rounds to the default.
  const std::vector<Step> steps = {
      {"1,000.5", false, dec("1000.5")},
      {"not a number", false, dec("1000.5")},
      {"NaN", false, dec("1000.5")},
      {"2,469.004", true, std::nullopt},  // equals the default once rounded
      {"", true, std::nullopt},
      {"12", false, dec("12")},
      {"", true, std::nullopt},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].text);
    EXPECT_EQ(wallet->set_fiat_value(txid, "EUR", steps[i].text, fx, 2 * COIN), steps[i].result);
    EXPECT_EQ(wallet->get_fiat_value(txid, "EUR"), steps[i].stored);
  }
  // The wallet does not know this transaction, so the call reports that with an empty result and
  // stores nothing.
  EXPECT_EQ(wallet->set_fiat_value(std::string(64, 'f'), "EUR", "5", fx, COIN), std::nullopt);
  EXPECT_EQ(wallet->get_fiat_value(std::string(64, 'f'), "EUR"), std::nullopt);
}

// Adds a purchase and a partial sale with known rates, so that the expected gains can be worked
// out by hand.
class WalletCoreGainsTest : public WalletCoreTest {
 protected:
  void SetUp() override {
    // Must come first: receiving() below needs the wallet that the base class builds.
    WalletCoreTest::SetUp();
    // The keys equal the block times of the two transactions below, since the fake finds rates by
    // exact match.
    fx.rates[1000] = dec("100");
    fx.rates[2000] = dec("120");
    fx.now_rate = dec("150");
    // One coin acquired at 100 per coin, then 0.5 coin sent away with 0.4999
    // coin back as change (fee 0.0001 coin).
    acquire = funding_tx({{receiving(0), COIN}}, 3);
    test_support::deliver_mined_tx(*wallet, acquire, mined(100, 1000));
    spend = make_tx({*acquire.txid() + ":0"}, {{foreign_address(), COIN / 2}, {receiving(1), 49990000}});
    test_support::deliver_mined_tx(*wallet, spend, mined(101, 2000));
  }

  // Tests may change rates after SetUp(). The price functions read this object at each call, so
  // they see the change.
  FakeFx fx;
  Transaction acquire;
  Transaction spend;
};

TEST_F(WalletCoreGainsTest, CapitalGainOfHalfACoin) {
  const std::string txid = *spend.txid();
  const PriceFunction f = [this](std::optional<std::int64_t> ts) { return fx.timestamp_rate(ts); };
  // The price per coin that the spend's inputs were acquired at: one coin at 100. The rate of 120
  // at the time of the spend plays no part.
  EXPECT_EQ(wallet->average_price(txid, f, "EUR"), dec("100"));
  // The inputs of the purchase are not the wallet's, so there is no acquisition price to average.
  EXPECT_TRUE(wallet->average_price(*acquire.txid(), f, "EUR").is_nan());

  // The fiat value -60 comes from the rate at the spend (120 per coin) or,
  // at another rate, from the value the user stored.
  struct Case {
    const char* stored;
    const char* rate;
    bool is_default;
    const char* fee;
  };
  // The order counts, as the value stored in the second case stays in the wallet. Gain in both: 60
  // received less 0.5 coin at 100 makes 10. The fee of 0.0001 coin is 0.012 at 120, shown as 0.01,
  // and 0.02 at 200.
  for (const Case& c : {Case{nullptr, "120", true, "0.01"}, Case{"-60", "200", false, "0.02"}}) {
    SCOPED_TRACE(c.rate);
    fx.rates[2000] = dec(c.rate);
    if (c.stored) {
      // At 200 the default for half a coin is -100, so -60 counts as the user's own value and the
      // result is false.
      EXPECT_EQ(wallet->set_fiat_value(txid, "EUR", c.stored, fx, -COIN / 2), false);
    }
    // The amount leaves out the fee, which is passed separately as 10000 satoshis.
    const json item = wallet->get_tx_item_fiat(txid, -COIN / 2, fx, 10000);
    EXPECT_EQ(item["fiat_currency"], "EUR");
    EXPECT_EQ(item["fiat_rate"], Fiat(dec(c.rate), "EUR").to_string());
    EXPECT_EQ(item["fiat_value"], "-60.00");
    EXPECT_EQ(item["fiat_default"], c.is_default);
    // The fee follows the market rate even when the user has set the value of the transaction.
    EXPECT_EQ(item["fiat_fee"], c.fee);
    EXPECT_EQ(item["acquisition_price"], "50.00");
    EXPECT_EQ(item["capital_gain"], "10.00");
  }
  // Incoming items carry no acquisition price; a zero fee has no fiat fee.
  const json incoming = wallet->get_tx_item_fiat(*acquire.txid(), COIN, fx, 0);
  EXPECT_EQ(incoming["fiat_value"], "100.00");
  EXPECT_TRUE(incoming["fiat_fee"].is_null());
  EXPECT_FALSE(incoming.contains("acquisition_price"));
  EXPECT_FALSE(incoming.contains("capital_gain"));
}

TEST_F(WalletCoreGainsTest, CoinPricesAndUnrealizedGains) {
  const PriceFunction f = [this](std::optional<std::int64_t> ts) { return fx.timestamp_rate(ts); };
  // Without a known amount the coin cannot be priced, and the result is NaN rather than zero.
  EXPECT_TRUE(wallet->coin_price(*acquire.txid(), f, "EUR", std::nullopt).is_nan());
  // A coin received from outside costs the rate at its arrival: 0.25 coin at 100 makes 25.
  EXPECT_EQ(wallet->coin_price(*acquire.txid(), f, "EUR", COIN / 4), dec("25"));
  // The change coin of the spend inherits the average price of its inputs.
  EXPECT_EQ(wallet->coin_price(*spend.txid(), f, "EUR", 49990000), dec("49.99"));
  // Only the change coin is left: 0.4999 coin now worth 150 per coin.
  EXPECT_EQ(wallet->unrealized_gains(std::nullopt, f, "EUR"), dec("74.985") - dec("49.99"));
  // A stored fiat value of the acquisition is the price of the whole coin.
  wallet->clear_coin_price_cache();
  wallet->set_fiat_value(*acquire.txid(), "EUR", "80", fx, COIN);
  EXPECT_EQ(wallet->coin_price(*acquire.txid(), f, "EUR", COIN), dec("80"));
  // The new price passes on to the spend, whose single input is that coin.
  EXPECT_EQ(wallet->average_price(*spend.txid(), f, "EUR"), dec("80"));
}

// Transaction a spends b and b spends a, which cannot happen on a real chain. A price walk that
// simply followed the inputs would go round without end; it has to stop and give NaN from either
// side.
TEST_F(WalletCoreTest, AveragePriceSurvivesACycleInADamagedFile) {
  FakeFx fx;
  const PriceFunction f = [&fx](std::optional<std::int64_t> ts) { return fx.timestamp_rate(ts); };
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  // Written straight into the table of spent inputs: spending txid, address, outpoint spent and
  // its value. No full transaction is needed for the walk.
  wallet->db()->add_txi_addr(a, receiving(0), b + ":0", 1000);
  wallet->db()->add_txi_addr(b, receiving(0), a + ":0", 1000);
  EXPECT_TRUE(wallet->average_price(a, f, "EUR").is_nan());
  EXPECT_TRUE(wallet->coin_price(b, f, "EUR", 1000).is_nan());
}

// The price of the last link depends on that of the first, 20000 steps back. A walk that used a
// level of call stack for each link could run out of stack here.
TEST_F(WalletCoreTest, AveragePriceAlongALongChainOfSelfSpends) {
  FakeFx fx;
  fx.rates[1000] = dec("250");
  const PriceFunction f = [&fx](std::optional<std::int64_t> ts) { return fx.timestamp_rate(ts); };
  const Transaction first = funding_tx({{receiving(0), COIN}}, 70);
  test_support::deliver_mined_tx(*wallet, first, mined(100, 1000));
  // Each link spends the previous one whole: txi entries are all the price
  // walk needs, so the chain is written to the tables directly.
  std::string prev = *first.txid();
  std::string last;
  // Each link has the same value as the one before it, so nothing dilutes the price and the 250 of
  // the first coin must arrive unchanged.
  for (int i = 0; i < 20000; ++i) {
    last = bh2u(sha256("link " + std::to_string(i)));
    wallet->db()->add_txi_addr(last, receiving(0), prev + ":0", COIN);
    prev = last;
  }
  EXPECT_EQ(wallet->average_price(last, f, "EUR"), dec("250"));
}

TEST_F(WalletCoreGainsTest, DetailedHistorySummary) {
  // The first two arguments bound the time window, and leaving both empty takes the whole history,
  // oldest first.
  const json all = wallet->get_detailed_history(std::nullopt, std::nullopt, &fx, /*show_addresses=*/true);
  ASSERT_EQ(all["transactions"].size(), 2u);
  const json& out = all["transactions"][1];
  // The fee is known because the spent coin belongs to the wallet: 100000000 in, less 50000000 and
  // 49990000 out.
  EXPECT_EQ(out["fee"], Satoshis{10000}.to_string());
  // 0.5001 coin went out: 60.012 at 120 per coin against 50.01 at 100.
  EXPECT_EQ(out["capital_gain"], "10.00");
  EXPECT_EQ(out["outputs"].size(), 2u);
  EXPECT_EQ(out["outputs"][0]["address"], foreign_address());
  EXPECT_EQ(out["inputs"].size(), 1u);
  const json& summary = all["summary"];
  EXPECT_EQ(summary["start_balance"], Satoshis{0}.to_string());
  EXPECT_EQ(summary["end_balance"], Satoshis{49990000}.to_string());
  EXPECT_EQ(summary["incoming"], Satoshis{COIN}.to_string());
  // The outgoing sum includes the fee, 50000000 + 10000, so that start balance plus incoming less
  // outgoing gives the end balance of 49990000.
  EXPECT_EQ(summary["outgoing"], Satoshis{50010000}.to_string());
  EXPECT_EQ(summary["fiat_incoming"], "100.00");
  // 0.5001 coin at 120 is 60.012, shown with two decimals.
  EXPECT_EQ(summary["fiat_outgoing"], "60.01");
  EXPECT_EQ(summary["fiat_capital_gains"], "10.00");
  // Without a lower bound there is no start date, hence no rate for it, and the fiat start balance
  // is NaN.
  EXPECT_TRUE(summary["start_date"].is_null());
  EXPECT_EQ(summary["fiat_start_balance"], Fiat(Decimal::nan(), "EUR").to_string());

  // A window holding only the spend.
  const json window = wallet->get_detailed_history(1500, 2500, &fx, false);
  ASSERT_EQ(window["transactions"].size(), 1u);
  EXPECT_FALSE(window["transactions"][0].contains("inputs"));
  EXPECT_EQ(window["summary"]["start_balance"], Satoshis{COIN}.to_string());
  EXPECT_FALSE(window["summary"]["start_date"].is_null());
  // No rate is known for 1500 itself, so the start value is NaN until the next lines add one: one
  // coin at 110 then gives 110.00.
  EXPECT_EQ(window["summary"]["fiat_start_value"], Fiat(Decimal::nan(), "EUR").to_string());
  fx.rates[1500] = dec("110");
  const json priced = wallet->get_detailed_history(1500, 2500, &fx, false);
  EXPECT_EQ(priced["summary"]["fiat_start_balance"], "110.00");
  EXPECT_EQ(priced["summary"]["fiat_start_value"], "110.00");

  // Nothing in the window: an empty summary.
  const json empty = wallet->get_detailed_history(5000, 6000, &fx, false);
  EXPECT_TRUE(empty["transactions"].empty());
  EXPECT_TRUE(empty["summary"].empty());
  // Without fiat the fiat fields are left out.
  fx.enabled = false;
  const json plain = wallet->get_detailed_history(std::nullopt, std::nullopt, &fx, false);
  EXPECT_FALSE(plain["summary"].contains("fiat_currency"));
  EXPECT_FALSE(plain["transactions"][0].contains("fiat_value"));
}

// ---------------------------------------------------------------------------
// History

TEST_F(WalletCoreTest, MonotonicTimestampsAndBalanceAtTimestamp) {
  const Transaction t1 = funding_tx({{receiving(0), 1000}}, 10);
  const Transaction t2 = funding_tx({{receiving(1), 2000}}, 11);
  const Transaction t3 = funding_tx({{receiving(2), 4000}}, 12);
  test_support::deliver_mined_tx(*wallet, t1, mined(100, 1111));
  test_support::deliver_tx(*wallet, t2, 105);  // reported in a block, not verified yet
  test_support::deliver_mined_tx(*wallet, t3, mined(110, 3333));
  wallet->set_label(receiving(2), "third");

  const auto history = wallet->get_onchain_history();
  ASSERT_EQ(history.size(), 3u);
  const std::vector<std::pair<std::string, std::int64_t>> expected = {
      {*t1.txid(), 1111}, {*t2.txid(), 999999999999}, {*t3.txid(), 999999999999}};
  for (std::size_t i = 0; i < history.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(history[i]["txid"], expected[i].first);
    EXPECT_EQ(history[i]["monotonic_timestamp"], expected[i].second);
    EXPECT_EQ(history[i]["incoming"], true);
  }
  EXPECT_TRUE(history[1]["timestamp"].is_null());
  EXPECT_TRUE(history[1]["date"].is_null());
  EXPECT_FALSE(history[0]["date"].is_null());
  EXPECT_EQ(history[0]["height"], 100);
  EXPECT_EQ(history[0]["txpos_in_block"], 1);
  EXPECT_EQ(history[2]["bc_value"], Satoshis{4000}.to_string());
  // The running balance adds up the items in order: 1000 + 2000 + 4000.
  EXPECT_EQ(history[2]["bc_balance"], Satoshis{7000}.to_string());
  // The transaction has no label of its own; this one comes from the address it pays.
  EXPECT_EQ(history[2]["label"], "third");
  // The inputs are foreign and their values unknown, so no fee can be given.
  EXPECT_TRUE(history[0]["fee_sat"].is_null());

  // For the whole wallet the time 5000 still shows 1000, because the third transaction counts from
  // its monotonic time and not from 3333.
  const std::vector<std::pair<std::int64_t, std::int64_t>> balances = {
      {1110, 0}, {1111, 1000}, {5000, 1000}};
  for (const auto& [when, balance] : balances) {
    EXPECT_EQ(wallet->balance_at_timestamp(std::nullopt, when), balance) << when;
  }
  // For this address alone the history holds just the third transaction. Nothing unverified stands
  // before it, so its real time of 3333 applies: 4000 at 5000 and nothing at 3332.
  EXPECT_EQ(wallet->balance_at_timestamp(std::vector<std::string>{receiving(2)}, 5000), 4000);
  EXPECT_EQ(wallet->balance_at_timestamp(std::vector<std::string>{receiving(2)}, 3332), 0);
  // The one payment to this address is unverified and has no time yet, so it does not count.
  EXPECT_EQ(wallet->balance_at_timestamp(std::vector<std::string>{receiving(1)}, 5000), 0);
  EXPECT_EQ(wallet->balance_at_timestamp(std::vector<std::string>{receiving(0)}, 5000), 1000);
}

TEST_F(WalletCoreTest, FullHistoryMergesLightningItems) {
  const Transaction open = funding_tx({{receiving(0), 50000}}, 20);
  const Transaction later = funding_tx({{receiving(1), 7000}}, 21);
  test_support::deliver_mined_tx(*wallet, open, mined(100, 1000));
  test_support::deliver_mined_tx(*wallet, later, mined(101, 3000));

  // Without a worker: the on-chain items with values and balances.
  FakeFx fx;
  fx.rates[1000] = dec("1000");
  fx.rates[3000] = dec("20");
  fx.rates[2000] = dec("4000");
  const json plain = wallet->get_full_history(&fx);
  ASSERT_EQ(plain.size(), 2u);
  // 50000 + 7000 on chain, as this wallet has no Lightning side.
  EXPECT_EQ(plain[*later.txid()]["balance"], Satoshis{57000}.to_string());
  EXPECT_EQ(plain[*open.txid()]["fiat_value"], "0.50");  // 0.0005 coin at 1000

  auto worker = std::make_shared<FakeWorker>();
  // An entry under an on-chain txid is merged into that transaction. Amounts are in thousandths of
  // a satoshi, so this one is -30000 satoshis.
  worker->onchain = {{*open.txid(), {{"group_id", "g1"}, {"label", "channel open"}, {"type", "channel"},
                                     {"amount_msat", -30000000}}}};
  // Two payments of 2500 satoshis and 1 satoshi. The second has no time stamp and has to be sorted
  // to the end.
  worker->payments = {{"p1", {{"payment_hash", "ph1"}, {"amount_msat", 2500000}, {"timestamp", 2000},
                              {"label", "coffee"}}},
                      {"p2", {{"payment_hash", "ph2"}, {"amount_msat", 1000}, {"timestamp", nullptr}}}};
  WorkerFactoryScope scope(worker);
  // Built from the same secret as the fixture's wallet, so both transactions pay this one too. The
  // worker scope has to be in place before this line, as the worker is attached during
  // construction.
  auto w = test_support::make_standard_wallet(Bytes(32, 7), "p2wpkh", env.config());
  ASSERT_TRUE(w->has_lightning());
  test_support::deliver_mined_tx(*w, open, mined(100, 1000));
  test_support::deliver_mined_tx(*w, later, mined(101, 3000));

  const json full = w->get_full_history(&fx);
  std::vector<std::string> keys;
  for (const auto& [k, v] : full.items()) keys.push_back(k);
  // Sorted by time: 1000, 2000, 3000, then the payment without a time. Payments are keyed by their
  // payment hash, not by the worker's "p1" and "p2". The check needs a JSON object that keeps
  // insertion order.
  EXPECT_EQ(keys, (std::vector<std::string>{*open.txid(), "ph1", *later.txid(), "ph2"}));
  const json& channel = full[*open.txid()];
  EXPECT_EQ(channel["label"], "channel open");
  EXPECT_EQ(channel["group_id"], "g1");
  EXPECT_EQ(channel["ln_value"], Satoshis{-30000}.to_string());
  // The total joins both sides: 50000 on chain less 30000 on Lightning.
  EXPECT_EQ(channel["value"], Satoshis{20000}.to_string());
  EXPECT_EQ(full["ph1"]["lightning"], true);
  EXPECT_EQ(full["ph1"]["value"], Satoshis{2500}.to_string());
  // The balance runs over both kinds of items: 20000 + 2500 = 22500, then 29500 after the on-chain
  // 7000 and 29501 after the last payment.
  EXPECT_EQ(full["ph1"]["balance"], Satoshis{22500}.to_string());
  EXPECT_EQ(full["ph1"]["fiat_value"], "0.10");  // 0.000025 coin at 4000
  EXPECT_EQ(full["ph1"]["fiat_default"], true);
  EXPECT_EQ(full[*later.txid()]["balance"], Satoshis{29500}.to_string());
  EXPECT_EQ(full["ph2"]["balance"], Satoshis{29501}.to_string());

  // The flag leaves out the payments even though the wallet has a worker.
  const json onchain_only = w->get_full_history(nullptr, std::nullopt, /*include_lightning=*/false);
  EXPECT_EQ(onchain_only.size(), 2u);
}

// ---------------------------------------------------------------------------
// Status

TEST_F(WalletCoreTest, TxStatusIndexesAndTexts) {
  // Both transactions are added without block data and differ in the replace-by-fee signal. Their
  // inputs are foreign, so no fee rate appears in the texts.
  const Transaction rbf_tx = funding_tx({{receiving(0), 1000}}, 30, /*rbf=*/true);
  const Transaction final_tx = funding_tx({{receiving(1), 1000}}, 31, /*rbf=*/false);
  wallet->add_transaction(rbf_tx);
  wallet->add_transaction(final_tx);
  const std::int64_t t = 1600000000;
  const auto info = [](int height, std::optional<int> conf, std::optional<std::int64_t> ts) {
    TxMinedInfo i;
    i.height = height;
    i.conf = conf;
    i.timestamp = ts;
    return i;
  };
  struct Case {
    std::string txid;
    TxMinedInfo info;
    int index;
    std::string text;
  };
  // Confirmed transactions have index 3 plus the confirmations, capped at 6: 1 gives 4, 3 gives 6,
  // and both 6 and 8 give 9. A block height without confirmations is 2, "Not Verified". A future
  // transaction with -5 confirmations reads "in 5 blocks".
  const std::vector<Case> cases = {
      {*rbf_tx.txid(), info(TX_HEIGHT_FUTURE, -5, std::nullopt), 2, "in 5 blocks"},
      {std::string(64, 'e'), info(0, 0, std::nullopt), 2, "unknown"},
      {*rbf_tx.txid(), info(TX_HEIGHT_UNCONFIRMED, 0, std::nullopt), 0, "Unconfirmed [rbf]"},
      {*final_tx.txid(), info(TX_HEIGHT_UNCONFIRMED, 0, std::nullopt), 0, "Unconfirmed"},
      {*rbf_tx.txid(), info(TX_HEIGHT_UNCONF_PARENT, 0, std::nullopt), 1, "Unconfirmed parent [rbf]"},
      {*final_tx.txid(), info(TX_HEIGHT_LOCAL, 0, std::nullopt), 3, "Local"},
      {*final_tx.txid(), info(120, 0, std::nullopt), 2, "Not Verified"},
      {*final_tx.txid(), info(120, 1, t), 4, format_time(t)},
      {*final_tx.txid(), info(120, 6, t), 9, format_time(t)},
      {*final_tx.txid(), info(120, 8, t), 9, format_time(t)},
      {*final_tx.txid(), info(120, 3, std::nullopt), 6, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " / " + std::to_string(c.index));
    EXPECT_EQ(wallet->get_tx_status(c.txid, c.info), (std::pair<int, std::string>{c.index, c.text}));
  }
  EXPECT_EQ(tx_status_text(2), "Not Verified");
  // Indexes from 4 up stand for confirmations, whose text is the block time, so index 4 has no
  // fixed text.
  EXPECT_THROW(tx_status_text(4), std::out_of_range);
}

TEST_F(WalletCoreTest, TxStatusShowsFeeRateAndMempoolDepth) {
  const Transaction funding = funding_tx({{receiving(0), 100000}}, 40);
  test_support::deliver_mined_tx(*wallet, funding, mined(100, 1000));
  const Transaction spend = make_tx({*funding.txid() + ":0"}, {{foreign_address(), 90000}});
  wallet->add_transaction(spend);
  const std::string txid = *spend.txid();
  // 100000 in less 90000 out. The fee must be known for the rate to appear in the status.
  ASSERT_EQ(wallet->get_tx_fee(txid), 10000);
  // Worked out from the transaction's own size, so the test does not depend on a fixed byte count.
  const std::string rate =
      format_fee_satoshis(Decimal(10000) / Decimal(static_cast<std::int64_t>(spend.estimated_size())));

  TxMinedInfo unconfirmed;
  unconfirmed.height = TX_HEIGHT_UNCONFIRMED;
  unconfirmed.conf = 0;
  EXPECT_EQ(wallet->get_tx_status(txid, unconfirmed).second, "Unconfirmed [rbf, " + rate + " sat/b]");

  // Pairs of fee rate and bytes waiting at that rate. The expected depth counts both entries:
  // 1500000 + 2000000 bytes, shown as 3.50 MB.
  env.config().set_mempool_fees(FeeHistogram{{dec("500"), 1500000}, {dec("1"), 2000000}});
  EXPECT_EQ(wallet->get_tx_status(txid, unconfirmed).second,
            "Unconfirmed [rbf, " + rate + " sat/b, 3.50 MB]");
  TxMinedInfo local = unconfirmed;
  // A local transaction is not in the mempool, so its text has the fee rate but no depth, although
  // the histogram is still set.
  local.height = TX_HEIGHT_LOCAL;
  EXPECT_EQ(wallet->get_tx_status(txid, local), (std::pair<int, std::string>{3, "Local [rbf, " + rate + " sat/b]"}));
}

TEST_F(WalletCoreTest, TxInfoOfStoredSignedAndUnsignedTransactions) {
  const Transaction funding = funding_tx({{receiving(0), 100000}}, 50, /*rbf=*/false);
  test_support::deliver_mined_tx(*wallet, funding, mined(100, 1000));
  // Mined at 100 with the tip at 107: the block itself counts, so this makes 8 confirmations.
  test_support::set_local_height(*wallet, 107);
  TxWalletDetails mined_info = wallet->get_tx_info(funding);
  EXPECT_EQ(mined_info.status, "8 confirmations");
  EXPECT_EQ(mined_info.amount, 100000);
  EXPECT_FALSE(mined_info.can_remove);
  EXPECT_FALSE(mined_info.can_save_as_local);

  const Transaction spend = make_tx({*funding.txid() + ":0"}, {{foreign_address(), 60000}, {receiving(1), 30000}});
  // The wallet has not stored this transaction yet, so it is described from its own data:
  // "Signed", and open to saving.
  TxWalletDetails signed_info = wallet->get_tx_info(spend);
  EXPECT_EQ(signed_info.status, "Signed");
  EXPECT_FALSE(signed_info.can_broadcast);  // offline
  EXPECT_TRUE(signed_info.can_save_as_local);
  EXPECT_EQ(signed_info.fee, 10000);
  // The amount sent, without the 30000 of change and without the fee of 10000.
  EXPECT_EQ(signed_info.amount, -60000);

  // Once stored, the same transaction turns "Local": it can be removed or bumped, but not saved
  // again.
  wallet->add_transaction(spend);
  TxWalletDetails local_info = wallet->get_tx_info(spend);
  EXPECT_EQ(local_info.status, "Local");
  EXPECT_TRUE(local_info.can_remove);
  EXPECT_TRUE(local_info.can_bump);
  EXPECT_FALSE(local_info.can_save_as_local);

  // Moves the stored transaction to the mempool without a server. The status here is the bare
  // word, without the bracketed details that get_tx_status() adds.
  wallet->add_unverified_tx(*spend.txid(), TX_HEIGHT_UNCONFIRMED);
  TxWalletDetails unconfirmed_info = wallet->get_tx_info(spend);
  EXPECT_EQ(unconfirmed_info.status, "Unconfirmed");
  EXPECT_TRUE(unconfirmed_info.can_bump);
  EXPECT_TRUE(unconfirmed_info.can_dscancel);

  // Neither inputs nor outputs touch the wallet, so there is no amount to show and no reason to
  // store it.
  const Transaction foreign = funding_tx({{foreign_address(), 100}}, 51);
  TxWalletDetails unrelated = wallet->get_tx_info(foreign);
  EXPECT_EQ(unrelated.amount, std::nullopt);
  EXPECT_FALSE(unrelated.can_save_as_local);

  auto coin = wallet->get_spendable_coins().at(0);
  // A copy, so building the transaction does not touch the coin object that the wallet returned.
  auto input = std::make_shared<PartialTxInput>(*coin);
  auto output = PartialTxOutput::from_address_and_value(foreign_address(), TxOutputValue(1000));
  PartialTransaction unsigned_tx = PartialTransaction::from_io({input}, {output});
  EXPECT_EQ(wallet->get_tx_info(unsigned_tx).status, "Unsigned");
}

TEST_F(WalletCoreTest, FrozenBalanceByAddressAndCoin) {
  // The amounts of 1000, 20000 and 300000 use different digits, so each sum below tells which
  // coins were counted.
  const Transaction a = funding_tx({{receiving(0), 1000}, {receiving(1), 20000}}, 60);
  test_support::deliver_mined_tx(*wallet, a, mined(100, 1000));
  const Transaction b = funding_tx({{receiving(1), 300000}}, 61);
  test_support::deliver_mined_tx(*wallet, b, mined(101, 1001));
  test_support::set_local_height(*wallet, 110);
  EXPECT_EQ(wallet->get_frozen_balance(), Balance{});
  wallet->set_frozen_state_of_addresses({receiving(0)}, true);
  EXPECT_EQ(wallet->get_frozen_balance().confirmed, 1000);
  // Freezes one coin and not its address: the 20000 on the same address stays free, and the total
  // is 1000 + 300000.
  wallet->set_frozen_state_of_coins({*b.txid() + ":0"}, true);
  EXPECT_EQ(wallet->get_frozen_balance().confirmed, 301000);
  // The two kinds of freezing are independent: releasing the address leaves the frozen coin at
  // 300000.
  wallet->set_frozen_state_of_addresses({receiving(0)}, false);
  EXPECT_EQ(wallet->get_frozen_balance().confirmed, 300000);
}

// A payment a server claims mined counts as confirmed only once proved
// (or with "skipmerklecheck"): until then the balance, the coins offered
// for spending with "confirmed_only", the status text and the request it
// pays show what an unconfirmed payment shows.
TEST_F(WalletCoreTest, AClaimedPaymentCountsAsUnconfirmedUntilProved) {
  struct Case {
    const char* name;
    int height;  // claimed by the server
    bool proved;
    bool skip_merkle_check;
    bool confirmed;
    int status_index;
    std::optional<int> request_confirmations;
  };
  // The tip is at 110 in each case. A claim at 105 counts as confirmed when proved, with 6
  // confirmations and status 3 + 6 = 9. With proofs skipped it counts for the balance, but the
  // status stays 2 and the request unpaid. A claim above the tip stays unconfirmed even then.
  const std::vector<Case> cases = {
      {"mempool", 0, false, false, false, 0, 0},
      {"claimed at the tip", 110, false, false, false, 2, 0},
      {"claimed above the tip", 1110, false, false, false, 2, 0},
      {"proved", 105, true, false, true, 9, 6},
      {"claimed, proofs skipped", 105, false, true, true, 2, 0},
      {"claimed above the tip, proofs skipped", 1110, false, true, false, 2, 0},
  };
  // Raised for each case, so that every payment spends an outpoint of its own.
  int salt = 70;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh configuration and wallet for each case, so no setting or payment carries over.
    WalletTestConfig config;
    config.config().set_key("skipmerklecheck", c.skip_merkle_check, false);
    auto w = test_support::make_standard_wallet(Bytes(32, 9), "p2wpkh", config.config());
    const std::string address = w->get_receiving_addresses().at(0);
    test_support::set_local_height(*w, 100);
    // The request is made at height 100 and the tip then moves to 110, so the claimed and proved
    // height of 105 lies after the request. It asks for the same 7000 that is paid below.
    w->add_payment_request(w->make_payment_request(address, 7000, "claimed", 0));
    test_support::set_local_height(*w, 110);
    const Transaction pay = funding_tx({{address, 7000}}, ++salt);
    const std::string txid = *pay.txid();
    if (c.proved) {
      test_support::deliver_mined_tx(*w, pay, mined(c.height, 1600000000));
    } else {
      test_support::deliver_tx(*w, pay, c.height);
    }

    // The whole amount sits either in the first part of the balance, confirmed, or in the second,
    // unconfirmed.
    EXPECT_EQ(w->get_balance(), c.confirmed ? (Balance{7000, 0, 0}) : (Balance{0, 7000, 0}));
    // Switched on for one check and then off again, as the coin must be offered in every case
    // without it.
    config.config().set_key("confirmed_only", true, false);
    EXPECT_EQ(w->get_spendable_coins().size(), c.confirmed ? 1u : 0u);
    config.config().set_key("confirmed_only", false, false);
    ASSERT_EQ(w->get_spendable_coins().size(), 1u);
    // An unproved coin reports height 0, like one in the mempool, while get_tx_height() below
    // still gives the height the server claimed.
    EXPECT_EQ(w->get_spendable_coins()[0]->block_height, c.confirmed ? c.height : 0);
    const TxMinedInfo info = w->get_tx_height(txid);
    EXPECT_EQ(info.height, c.height);
    EXPECT_EQ(w->get_tx_status(txid, info).first, c.status_index);
    // Paid only once proved by its Merkle branch.
    EXPECT_EQ(w->get_request_status(address), c.request_confirmations.value_or(0) >= 1 ? PR_PAID : PR_UNCONFIRMED);
    // The first part is true even for an unconfirmed payment, as the amount is covered; the
    // confirmations are reported separately. The cast is needed because get_request() returns the
    // general request type.
    EXPECT_EQ(w->get_onchain_request_status(*std::dynamic_pointer_cast<OnchainInvoice>(w->get_request(address))),
              (std::pair<bool, std::optional<int>>{true, c.request_confirmations}));
  }
}

}  // namespace
}  // namespace vantorel
