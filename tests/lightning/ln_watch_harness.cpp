/*
 * Supplies the pieces for testing a channel watcher: signed P2WPKH spends wrapped as sweep
 * entries, a channel that answers with preset sweep plans, a worker and a network that record what
 * is asked of them, and a harness on a real regtest node. A test registers a plan under a closing
 * txid, and the watcher gets it back when it asks the channel about that transaction. Spends go
 * either to the recording network, which keeps their txids, or to the node through the harness.
 * The recording objects guard their state with a mutex and hand out copies, so a test can read
 * them while the watcher runs.
 */
#include "tests/lightning/ln_watch_harness.h"

#include <stdexcept>
#include <utility>

#include "core/asyncio.h"
#include "core/bitcoin.h"
#include "core/bytes.h"
#include "core/callback_mgr.h"
#include "core/crypto.h"
#include "core/decimal.h"
#include "core/ecc.h"
#include "core/json.h"
#include "core/simple_config.h"
#include "lightning/lnutil.h"
#include "network/network.h"
#include "tests/support/test_util.h"
#include "tests/support/wallet_test_util.h"
#include "wallet/wallet_db.h"

namespace vantorel::ln::watch_test {

using namespace std::chrono_literals;

// The secret is 0x5a, thirty zero bytes, then the seed, so it is a valid key even for seed 0, and
// the same seed gives the same key and address in each run. Seeds 200 to 203 are used below for
// the channel backup and the worker's node key; a test that reuses them shares those keys.
TestKey TestKey::from_seed(std::uint8_t seed) {
  TestKey key;
  key.secret = Bytes(32, 0);
  key.secret[0] = 0x5a;
  key.secret[31] = seed;
  key.pubkey = ECPrivkey(key.secret).get_public_key_bytes();
  key.address = public_key_to_p2wpkh(key.pubkey);
  return key;
}

// Builds one input and one output, with the fee taken from the output: 100000 sat at a fee of 300
// pays 99700 to the address. The segwit signature commits to the input amount, so for a real
// output value_sat must be exact or the node rejects the spend. The prevout must pay the key's own
// address.
PartialTransaction sign_p2wpkh_spend(const TestKey& key, const std::string& prevout, std::int64_t value_sat,
                                     const std::string& to_address, std::int64_t fee_sat, std::uint32_t nsequence,
                                     std::uint32_t locktime) {
  auto txin = std::make_shared<PartialTxInput>(TxOutpoint::from_str(prevout));
  txin->script_type = "p2wpkh";
  txin->num_sig = 1;
  txin->pubkeys = {key.pubkey};
  txin->nsequence = nsequence;
  txin->set_witness_utxo(TxOutput::from_address_and_value(key.address, value_sat));
  auto out = PartialTxOutput::from_address_and_value(to_address, value_sat - fee_sat);
  // Version 2 is required for the input's nSequence to act as a relative lock time; with version 1
  // a CSV delay would not be enforced.
  PartialTransaction tx = PartialTransaction::from_io({txin}, {out}, locktime, 2, /*bip69_sort=*/false);
  // The amount is the test's own: no previous transaction is needed.
  tx.add_signature_to_txin(0, bh2u(key.pubkey), tx.sign_txin(0, key.secret));
  // Stops at the faulty spend itself instead of letting an unsigned transaction surface later as a
  // failed broadcast.
  if (!tx.is_complete()) throw std::logic_error("test spend did not sign");
  return tx;
}

// Goes through the network serialization, so the caller gets a plain Transaction parsed from the
// bytes a node would receive, without the partial-signing data.
Transaction signed_p2wpkh_spend(const TestKey& key, const std::string& prevout, std::int64_t value_sat,
                                const std::string& to_address, std::int64_t fee_sat) {
  return Transaction(sign_p2wpkh_spend(key, prevout, value_sat, to_address, fee_sat).serialize_to_network());
}

// The delays are stored in the entry and also built into the transaction, so what the watcher
// reads and what the chain enforces agree. With csv_delay 144 and cltv_expiry 500, the spend has
// nSequence 144 and lock time 500.
SweepInfo p2wpkh_sweep_entry(std::string name, const TestKey& key, const std::string& prevout,
                             std::int64_t value_sat, const std::string& to_address, std::int64_t fee_sat,
                             std::int64_t csv_delay, std::int64_t cltv_expiry) {
  SweepInfo info;
  info.name = std::move(name);
  info.csv_delay = csv_delay;
  info.cltv_expiry = cltv_expiry;
  // Without a CSV delay the sequence must still be below 0xFFFFFFFF, otherwise the lock time would
  // be ignored. 0xFFFFFFFD also signals replaceability and sets no relative lock.
  const std::uint32_t nsequence = csv_delay > 0 ? static_cast<std::uint32_t>(csv_delay) : 0xFFFFFFFD;
  const std::uint32_t locktime = static_cast<std::uint32_t>(cltv_expiry);
  // Captures by value, because the entry outlives this call's arguments. Each call signs afresh
  // from the same data.
  info.gen_tx = [=]() -> std::optional<PartialTransaction> {
    return sign_p2wpkh_spend(key, prevout, value_sat, to_address, fee_sat, nsequence, locktime);
  };
  return info;
}

// An entry whose generator yields no transaction, for the case where an output is listed in the
// plan but there is nothing to broadcast for it.
SweepInfo dust_sweep_entry(std::string name, std::int64_t csv_delay) {
  SweepInfo info;
  info.name = std::move(name);
  info.csv_delay = csv_delay;
  info.gen_tx = []() -> std::optional<PartialTransaction> { return std::nullopt; };
  return info;
}

// ---------------------------------------------------------------------------
// PlannedChannel

namespace {

// Only the funding outpoint and address come from the caller; the rest is fixed. The private key
// is that of seed 201, the same seed that FakeChannelWorker::node_pubkey uses, so the backup and
// the worker belong to one node.
std::shared_ptr<ChannelBackupStorage> made_up_backup(const std::string& funding_outpoint,
                                                     const std::string& funding_address) {
  const TxOutpoint op = TxOutpoint::from_str(funding_outpoint);
  ChannelBackupStorage::Fields f;
  f.node_id = TestKey::from_seed(200).pubkey;
  f.privkey = TestKey::from_seed(201).secret;
  f.funding_txid = op.txid_hex();
  f.funding_index = op.out_idx;
  f.funding_address = funding_address;
  f.host = "127.0.0.1";
  f.port = 9735;
  f.is_initiator = true;
  f.channel_seed = Bytes(32, 0x77);
  f.local_delay = 144;
  f.remote_delay = 144;
  f.remote_payment_pubkey = TestKey::from_seed(202).pubkey;
  f.remote_revocation_pubkey = TestKey::from_seed(203).pubkey;
  return std::make_shared<ChannelBackupStorage>(std::move(f));
}

}  // namespace

PlannedChannel::PlannedChannel(const std::string& funding_outpoint, const std::string& funding_address,
                               LNChannelWorker* worker)
    : ChannelBackup(made_up_backup(funding_outpoint, funding_address), {}, worker) {}

// Setting a plan again for the same closing txid replaces the earlier one, so a test can change
// the answer between two checks by the watcher.
void PlannedChannel::set_plan(const std::string& closing_txid, SweepPlan plan) {
  std::lock_guard guard(mutex_);
  plans_[closing_txid] = std::move(plan);
}

// Looks only at the txid of the closing transaction and returns a copy of the plan, made under the
// lock. A transaction with no plan gives nullopt, which differs from a plan that is set but empty.
std::optional<SweepPlan> PlannedChannel::create_sweeptxs_for_our_ctx(const Transaction& ctx,
                                                                     std::set<Bytes>*) const {
  std::lock_guard guard(mutex_);
  auto it = plans_.find(ctx.txid().value_or(""));
  if (it == plans_.end()) return std::nullopt;
  return it->second;
}

// Keyed by both txids, so the same HTLC transaction under another closing transaction finds no
// entry.
void PlannedChannel::set_revoked_htlc_entry(const std::string& closing_txid, const std::string& htlc_txid,
                                            SweepInfo entry) {
  std::lock_guard guard(mutex_);
  htlc_entries_[{closing_txid, htlc_txid}] = std::move(entry);
}

std::optional<SweepInfo> PlannedChannel::maybe_sweep_revoked_htlc(const Transaction& ctx,
                                                                 const Transaction& htlc_tx) const {
  std::lock_guard guard(mutex_);
  auto it = htlc_entries_.find({ctx.txid().value_or(""), htlc_tx.txid().value_or("")});
  if (it == htlc_entries_.end()) return std::nullopt;
  return it->second;
}

// Counts the call and ignores the input: no preimage is saved in the worker. A test that needs one
// adds it with add_preimage.
void PlannedChannel::extract_preimage_from_htlc_txin(const TxInput&) {
  std::lock_guard guard(mutex_);
  ++extractions_;
}

int PlannedChannel::preimage_extractions() const {
  std::lock_guard guard(mutex_);
  return extractions_;
}

// ---------------------------------------------------------------------------
// FakeChannelWorker

FakeChannelWorker::FakeChannelWorker(const SimpleConfig& config, std::shared_ptr<Abstract_Wallet> wallet,
                                     std::string name)
    : config_(&config), wallet_(std::move(wallet)), name_(std::move(name)) {}

// The key is read from chan before the assignment moves the pointer. A second channel with the
// same funding outpoint replaces the first.
void FakeChannelWorker::add_channel(std::shared_ptr<AbstractChannel> chan) {
  std::lock_guard guard(mutex_);
  channels_[chan->funding_outpoint().to_str()] = std::move(chan);
}

void FakeChannelWorker::refuse_future_txs(bool refuse) {
  std::lock_guard guard(mutex_);
  refuse_future_ = refuse;
}

void FakeChannelWorker::add_preimage(ByteSpan preimage) { save_preimage(sha256(preimage), preimage); }

std::optional<Bytes> FakeChannelWorker::get_preimage(ByteSpan payment_hash) const {
  std::lock_guard guard(mutex_);
  auto it = preimages_.find(Bytes(payment_hash.begin(), payment_hash.end()));
  if (it == preimages_.end()) return std::nullopt;
  return it->second;
}

// Stores the pair as given, without checking that the hash matches the preimage; add_preimage
// derives the hash itself.
void FakeChannelWorker::save_preimage(ByteSpan payment_hash, ByteSpan preimage) {
  std::lock_guard guard(mutex_);
  preimages_[Bytes(payment_hash.begin(), payment_hash.end())] = Bytes(preimage.begin(), preimage.end());
}

std::vector<FakeChannelWorker::FutureTx> FakeChannelWorker::future_txs() const {
  std::lock_guard guard(mutex_);
  return future_txs_;
}

std::map<std::string, std::string> FakeChannelWorker::labels() const {
  std::lock_guard guard(mutex_);
  return labels_;
}

int FakeChannelWorker::channel_updates() const {
  std::lock_guard guard(mutex_);
  return channel_updates_;
}

int FakeChannelWorker::wallet_updates() const {
  std::lock_guard guard(mutex_);
  return wallet_updates_;
}

Bytes FakeChannelWorker::node_pubkey() const { return TestKey::from_seed(201).pubkey; }

Bytes FakeChannelWorker::sign_with_node_key(ByteSpan) const { return Bytes(64, 0); }

std::shared_ptr<AbstractChannel> FakeChannelWorker::channel_by_txo(const std::string& outpoint) const {
  std::lock_guard guard(mutex_);
  auto it = channels_.find(outpoint);
  return it == channels_.end() ? nullptr : it->second;
}

void FakeChannelWorker::on_channel_update(AbstractChannel&) {
  std::lock_guard guard(mutex_);
  ++channel_updates_;
}

// Without a wallet no outpoint counts as spent; with one, the answer comes from the wallet's
// database.
std::optional<std::string> FakeChannelWorker::wallet_spender_of(const std::string& outpoint) const {
  if (!wallet_) return std::nullopt;
  const TxOutpoint op = TxOutpoint::from_str(outpoint);
  return wallet_->db()->get_spent_outpoint(op.txid_hex(), op.out_idx);
}

// Without a wallet every transaction is reported as local, that is, neither in the mempool nor
// mined.
TxMinedInfo FakeChannelWorker::wallet_tx_height(const std::string& txid) const {
  if (!wallet_) return TxMinedInfo{TX_HEIGHT_LOCAL, 0, {}, {}, {}};
  return wallet_->get_tx_height(txid);
}

bool FakeChannelWorker::is_wallet_address(const std::string& address) const {
  return wallet_ && wallet_->is_mine(address);
}

void FakeChannelWorker::set_wallet_label(const std::string& txid, const std::string& label) {
  if (wallet_) wallet_->set_label(txid, label);
  std::lock_guard guard(mutex_);
  labels_[txid] = label;
}

// Refusal is checked first, so a refused transaction reaches neither the wallet nor the record.
// The wallet is called with the mutex released, so a call back into this worker from there does
// not wait on it. Only accepted transactions are recorded; without a wallet each one counts as
// accepted.
bool FakeChannelWorker::add_future_tx(const Transaction& tx, int num_blocks) {
  {
    std::lock_guard guard(mutex_);
    if (refuse_future_) return false;
  }
  const bool added = wallet_ ? wallet_->add_future_tx(tx, num_blocks) : true;
  if (added) {
    std::lock_guard guard(mutex_);
    future_txs_.push_back({tx, num_blocks});
  }
  return added;
}

void FakeChannelWorker::remove_wallet_tx(const std::string& txid) {
  if (wallet_) {
    const int height = wallet_->get_tx_height(txid).height;
    // Only transactions that are not yet on the network may be dropped from the wallet; one in the
    // mempool or in a block stays. The record in future_txs_ is erased in either case.
    if (height == TX_HEIGHT_LOCAL || height == TX_HEIGHT_FUTURE) wallet_->remove_transaction(txid);
  }
  std::lock_guard guard(mutex_);
  std::erase_if(future_txs_, [&](const FutureTx& f) { return f.tx.txid() == txid; });
}

// The count is raised before the callback fires, and the lock is released by then, so a handler
// can already read the new count through wallet_updates().
void FakeChannelWorker::wallet_updated() {
  {
    std::lock_guard guard(mutex_);
    ++wallet_updates_;
  }
  if (wallet_) trigger_callback("wallet_updated", std::shared_ptr<AddressSynchronizer>(wallet_));
}

// ---------------------------------------------------------------------------
// RecordingWatcherNetwork

namespace {

// Takes addresses and answers nothing: the test delivers transactions.
class IdleSynchronizer final : public HistorySynchronizerBase {
 public:
  void add(const std::string&) override {}
  // Equal counts mean that no request is outstanding, so nothing waits for an answer that will not
  // come.
  std::pair<std::int64_t, std::int64_t> num_requests_sent_and_answered() const override { return {0, 0}; }
  Awaitable<void> stop() override { co_return; }
};

class FakeNetworkWithJobs final : public FakeNetwork {
 public:
  using FakeNetwork::FakeNetwork;
  std::shared_ptr<HistorySynchronizerBase> make_synchronizer(AddressSynchronizer&) override {
    return std::make_shared<IdleSynchronizer>();
  }
};

}  // namespace

RecordingWatcherNetwork::RecordingWatcherNetwork(std::shared_ptr<EventLoop> loop, bool with_synchronizer)
    : fake_(with_synchronizer ? std::make_shared<FakeNetworkWithJobs>(loop) : std::make_shared<FakeNetwork>(loop)) {}

// The txid is recorded before the failure is raised, so broadcasts() lists failed attempts too,
// and a retried transaction appears once per try.
Awaitable<void> RecordingWatcherNetwork::broadcast_transaction(Transaction tx) {
  bool fail = false;
  {
    std::lock_guard guard(mutex_);
    broadcasts_.push_back(tx.txid().value_or(""));
    fail = fail_;
  }
  if (fail) throw TxBroadcastServerReturnedError("missing inputs");
  co_return;
}

// Broadcast errors end here, as the caller only asked for an attempt; other exceptions still reach
// the awaiter.
Awaitable<void> RecordingWatcherNetwork::try_broadcasting(Transaction tx, std::string name) {
  (void)name;
  try {
    co_await broadcast_transaction(std::move(tx));
  } catch (const TxBroadcastError&) {
  }
}

void RecordingWatcherNetwork::fail_broadcasts(bool fail) {
  std::lock_guard guard(mutex_);
  fail_ = fail;
}

std::vector<std::string> RecordingWatcherNetwork::broadcasts() const {
  std::lock_guard guard(mutex_);
  return broadcasts_;
}

// The transaction is handed over before it is marked verified. A height of 0 or less leaves it
// unverified, as for a mempool transaction; a positive height mines it in a made-up block. A
// transaction without a txid throws.
void deliver(AddressSynchronizer& adb, const Transaction& tx, int height) {
  const std::string txid = tx.txid().value();
  adb.receive_tx_callback(txid, tx, height);
  if (height > 0) adb.add_verified_tx(txid, TxMinedInfo{height, std::nullopt, 1700000000, 1, std::string(64, 'a')});
}

// ---------------------------------------------------------------------------
// RegtestWatchHarness

RegtestWatchHarness::RegtestWatchHarness(json options, std::function<void(SimpleConfig&)> before_network) {
  // Each early return sets skip_reason_ and leaves ready_ untouched, so a test can skip instead of
  // failing.
  if (!test::WalletServer::available()) {
    skip_reason_ = test::WalletServer::kMissingMessage;
    return;
  }
  node_ = &test::LitecoindNode::shared();
  node_->create_wallet("w");
  node_address_ = node_->get_new_address("bech32", "w");
  const json balance = node_->rpc("getbalance", json::array(), "w");
  const Decimal coins = balance.is_string() ? Decimal::from_string(balance.get<std::string>()) : json_to_decimal(balance);
  // A coinbase output needs 100 confirmations before it can be spent, so 101 blocks make the first
  // new reward usable. The node is shared, so this is skipped when enough coins remain from
  // earlier tests.
  if (coins < Decimal::from_int(5)) node_->generate_to_address(101, node_address_);
  server_ = std::make_unique<test::WalletServer>(*node_);
  server_->start();
  // These three options hold the client to the test server, so it does not pick or switch to
  // another one.
  options["server"] = server_->server_string('s');
  options["auto_connect"] = false;
  options["oneserver"] = true;
  env_ = std::make_unique<test_support::NetworkEnv>(options);
  // Runs when the config exists but the network has not started, so settings read at startup can
  // still be changed.
  if (before_network) before_network(*env_->config);
  Network& n = env_->start_network();
  if (!test_support::wait_until([&] { return n.is_connected(); }, 30s)) {
    skip_reason_ = "the network did not connect to the test wallet server";
    return;
  }
  ready_ = true;
}

// The order matters: watchers use the network and wallets, wallets hold a non-owning pointer to
// the network inside env_, and the client is connected to the server. Each is stopped before what
// it depends on goes away. After a skipped setup the lists are empty and node_ may be null.
RegtestWatchHarness::~RegtestWatchHarness() {
  for (auto& w : watchers_) w->stop();
  watchers_.clear();
  for (auto& w : wallets_) w->stop();
  wallets_.clear();
  env_.reset();
  server_.reset();
  // Other tests share the node: leave nothing of ours in its mempool.
  if (node_ && !node_->rpc("getrawmempool").empty()) node_->generate_to_address(1, node_address_);
}

// A random seed gives addresses with no history on the shared chain, so earlier tests cannot
// affect the balance.
std::shared_ptr<Abstract_Wallet> RegtestWatchHarness::make_online_wallet() {
  Bytes seed(32);
  random_bytes(seed);
  std::shared_ptr<Abstract_Wallet> w = test_support::make_standard_wallet(seed, "p2wpkh", config());
  // The deleter does nothing because env_ owns the network. The wallet must therefore be stopped
  // before env_ is reset, which the destructor does.
  w->start_network(std::shared_ptr<WalletNetwork>(env_->network.get(), [](WalletNetwork*) {}));
  wallets_.push_back(w);
  return w;
}

std::shared_ptr<LNWalletWatcher> RegtestWatchHarness::start_wallet_watcher(LNChannelWorker& worker) {
  auto watcher = std::make_shared<LNWalletWatcher>(worker, network());
  watcher->start_network();
  watchers_.push_back(watcher);
  return watcher;
}

Funding RegtestWatchHarness::fund(const std::string& address, const std::string& coins) {
  return fund_address(*node_, address, coins);
}

namespace {
// Node amounts come as a JSON string or number; both go through Decimal, so 0.001 becomes exactly
// 100000.
std::int64_t sat_of(const json& value) {
  const Decimal d = value.is_string() ? Decimal::from_string(value.get<std::string>()) : json_to_decimal(value);
  return (d * Decimal::from_int(100000000)).to_integral().to_int64();
}
}  // namespace

// Pays from the node wallet "w", which the harness constructor creates, and leaves the transaction
// unmined; call mine() to confirm it.
Funding fund_address(test::LitecoindNode& node, const std::string& address, const std::string& coins) {
  Funding f;
  f.txid = node.rpc("sendtoaddress", json::array({address, coins}), "w").get<std::string>();
  const json tx = node.rpc("getrawtransaction", json::array({f.txid, true}));
  const Bytes script = address_to_script_bytes(address);
  for (const json& out : tx.at("vout")) {
    // The node may put its change output first, so the position is found by comparing scripts, not
    // assumed to be 0.
    if (out.at("scriptPubKey").at("hex").get<std::string>() != bh2u(script)) continue;
    f.outpoint = f.txid + ":" + std::to_string(out.at("n").get<int>());
    f.value_sat = sat_of(out.at("value"));
  }
  if (f.outpoint.empty()) throw std::runtime_error("funding output not found");
  return f;
}

std::string RegtestWatchHarness::send(const Transaction& tx) {
  return node_->rpc("sendrawtransaction", json::array({tx.serialize()})).get<std::string>();
}

// Waits until the server has caught up with the new blocks. Wallets may still lag behind it, so
// follow with wait_synced or wait_confirmed.
std::vector<std::string> RegtestWatchHarness::mine(int n) {
  auto hashes = node_->generate_to_address(n, node_address_);
  server_->wait_synced();
  return hashes;
}

int RegtestWatchHarness::node_height() const { return node_->rpc("getblockcount").get<int>(); }

bool RegtestWatchHarness::in_node_mempool(const std::string& txid) const {
  for (const json& t : node_->rpc("getrawmempool"))
    if (t.get<std::string>() == txid) return true;
  return false;
}

// Returns -1 when the node does not know the transaction, 0 when it is in the mempool, where the
// reply has no confirmations field, and 1 or more once mined.
int RegtestWatchHarness::node_confirmations(const std::string& txid) const {
  try {
    const json tx = node_->rpc("getrawtransaction", json::array({txid, true}));
    return tx.contains("confirmations") ? tx.at("confirmations").get<int>() : 0;
  } catch (const test::LitecoindRpcError&) {
    return -1;
  }
}

json RegtestWatchHarness::node_tx(const std::string& txid) const {
  return node_->rpc("getrawtransaction", json::array({txid, true}));
}

// A transaction does not state its input values, so each one is looked up in the transaction it
// spends: 100000 sat in and 99700 out give 300. A coinbase input has no txid and makes this throw.
std::int64_t RegtestWatchHarness::node_fee(const std::string& txid) const {
  const json tx = node_tx(txid);
  std::int64_t fee = 0;
  for (const json& in : tx.at("vin"))
    fee += sat_of(node_tx(in.at("txid").get<std::string>()).at("vout").at(in.at("vout").get<std::size_t>()).at("value"));
  for (const json& out : tx.at("vout")) fee -= sat_of(out.at("value"));
  return fee;
}

bool RegtestWatchHarness::wait(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  return test_support::wait_until(pred, limit, 20ms);
}

bool RegtestWatchHarness::wait_synced(const AddressSynchronizer& adb, std::chrono::milliseconds limit) {
  // The target height is read once, so blocks mined during the wait are not waited for.
  const int height = node_height();
  // Both conditions are needed: a wallet can be up to date with an older tip, or know the new
  // height while histories are still being fetched.
  return wait([&] { return adb.get_local_height() >= height && adb.is_up_to_date(); }, limit);
}

bool RegtestWatchHarness::wait_confirmed(const AddressSynchronizer& adb, const std::string& txid,
                                         std::chrono::milliseconds limit) {
  const int height = node_height();
  return wait(
      [&] {
        return adb.get_local_height() >= height && adb.is_up_to_date() && adb.get_tx_height(txid).conf.value_or(0) >= 1;
      },
      limit);
}

}  // namespace vantorel::ln::watch_test
