// The wallet watcher's pass over 100 channels on one block: what one
// "blockchain_updated" event costs with 100 watched funding outputs.
//  - open channels: every funding output unspent (examine the outpoint,
//    tell the channel its on-chain state, let the worker react);
//  - closed channels: every funding output spent by a mined closing
//    transaction whose one plan entry still waits for its CSV delay (the
//    closing outputs followed, the entry built and signed, and handed to
//    the wallet as a future transaction).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bench/scratch_dir.h"
#include "core/asyncio.h"
#include "core/bitcoin.h"
#include "core/bytes.h"
#include "core/constants.h"
#include "core/ecc.h"
#include "core/psbt.h"
#include "core/simple_config.h"
#include "lightning/lnchannel_base.h"
#include "lightning/lnchannel_worker.h"
#include "lightning/lnwatcher.h"
#include "wallet/wallet_services.h"

using namespace vantorel;
using namespace vantorel::ln;

namespace {

// Also spaces out the key numbers: funding outputs use keys 1 to 100 and closing outputs 1000 to
// 1099, clear of the fixed keys 5000 and 9001 to 9004. From 1000 channels on, the first two ranges
// would overlap.
constexpr int kChannels = 100;
constexpr int kTip = 1000;

// Built and started on the first call, then shared by both benchmarks. The loop is not deleted,
// and the pointer given to set_event_loop has an empty deleter, so dropping that pointer does not
// destroy it.
EventLoop& loop() {
  static EventLoop* l = [] {
    auto* made = new EventLoop();
    made->start();
    set_event_loop(std::shared_ptr<EventLoop>(made, [](EventLoop*) {}));
    return made;
  }();
  return *l;
}

// The directory is declared before the config, so it is destroyed after it, and the callback can
// still read its path for as long as the config exists.
SimpleConfig& config() {
  static bench::ScratchDir dir;
  static SimpleConfig c(json::object(), {}, [] { return std::optional<std::string>(dir.path().string()); });
  return c;
}

struct Key {
  Bytes secret;
  Bytes pubkey;
  std::string address;
};

// Deterministic key number n, so setup is the same on every run. The low 16 bits of n go
// big-endian into the last two bytes: 1000 gives 0x03, 0xE8. The fixed first byte keeps the secret
// non-zero and below the curve order. Numbers that differ by 65536 would give the same key.
Key key(int n) {
  Key k;
  k.secret = Bytes(32, 0);
  k.secret[0] = 0x31;
  k.secret[30] = static_cast<std::uint8_t>(n >> 8);
  k.secret[31] = static_cast<std::uint8_t>(n);
  k.pubkey = ECPrivkey(k.secret).get_public_key_bytes();
  k.address = public_key_to_p2wpkh(k.pubkey);
  return k;
}

// One input (a made-up prevout, a one-byte scriptSig) and one output.
Transaction funding_tx(int n, const std::string& address, std::int64_t value) {
  Bytes raw = {2, 0, 0, 0, 1};
  Bytes prev(32, 0x11);
  // The channel index makes each prevout, and so each funding txid, distinct.
  prev[0] = static_cast<std::uint8_t>(n);
  prev[1] = static_cast<std::uint8_t>(n >> 8);
  raw.insert(raw.end(), prev.begin(), prev.end());
  // Prevout index 0, script length 1 and its byte, final sequence, then the output count of 1.
  // There is no witness, so these bytes are the whole input.
  raw.insert(raw.end(), {0, 0, 0, 0, 1, 0x51, 0xff, 0xff, 0xff, 0xff, 1});
  TxOutput::from_address_and_value(address, value).serialize_to_network(raw);
  raw.insert(raw.end(), {0, 0, 0, 0});
  return Transaction(bh2u(raw));
}

// Pays one key's output to another address and signs it. The caller passes the exact value of the
// output being spent, because a segwit signature commits to that amount.
PartialTransaction spend(const Key& k, const std::string& prevout, std::int64_t value, const std::string& to,
                         std::uint32_t nsequence) {
  auto txin = std::make_shared<PartialTxInput>(TxOutpoint::from_str(prevout));
  txin->script_type = "p2wpkh";
  txin->num_sig = 1;
  txin->pubkeys = {k.pubkey};
  txin->nsequence = nsequence;
  txin->set_witness_utxo(TxOutput::from_address_and_value(k.address, value));
  // A flat fee of 1000: the 1,000,000 funding output leaves 999,000 in the closing transaction,
  // and the sweep of that leaves 998,000.
  auto out = PartialTxOutput::from_address_and_value(to, value - 1000);
  PartialTransaction tx = PartialTransaction::from_io({txin}, {out}, 0, 2, false);
  // Signed last, since the signature covers the sequence and the output set above.
  tx.add_signature_to_txin(0, bh2u(k.pubkey), tx.sign_txin(0, k.secret));
  return tx;
}

// The funding index 0 matches the ":0" outpoints under which run_pass registers the channels. The
// private key is number 9002, the one BenchWorker reports as its node key.
std::shared_ptr<ChannelBackupStorage> backup(const std::string& txid, const std::string& address) {
  ChannelBackupStorage::Fields f;
  f.node_id = key(9001).pubkey;
  f.privkey = key(9002).secret;
  f.funding_txid = txid;
  f.funding_index = 0;
  f.funding_address = address;
  f.host = "127.0.0.1";
  f.port = 9735;
  f.is_initiator = true;
  f.channel_seed = Bytes(32, 0x42);
  f.local_delay = 144;
  f.remote_delay = 144;
  f.remote_payment_pubkey = key(9003).pubkey;
  f.remote_revocation_pubkey = key(9004).pubkey;
  return std::make_shared<ChannelBackupStorage>(std::move(f));
}

// A backup whose closing transaction's plan is given.
class BenchChannel : public ChannelBackup {
 public:
  BenchChannel(const std::string& txid, const std::string& address, LNChannelWorker* worker)
      : ChannelBackup(backup(txid, address), {}, worker) {}
  // Empty for an open channel. run_pass fills it for a closed one before the first event is sent.
  std::optional<SweepPlan> plan;
  // Ignores the transaction it is given and returns a copy of the stored plan, so no commitment
  // has to be recognised or decoded.
  std::optional<SweepPlan> create_sweeptxs_for_our_ctx(const Transaction&, std::set<Bytes>*) const override {
    return plan;
  }
};

// Stands in for the wallet node. Most answers are fixed; the two with state are the channel lookup
// by funding outpoint and the count of future transactions.
class BenchWorker : public LNChannelWorker {
 public:
  std::map<std::string, std::shared_ptr<AbstractChannel>> channels;
  std::int64_t future_txs = 0;

  std::string diagnostic_name() const override { return "bench"; }
  // The global qualifier is needed: a plain config() here would name this member and recurse.
  const SimpleConfig& config() const override { return ::config(); }
  Bytes node_pubkey() const override { return key(9002).pubkey; }
  Bytes sign_with_node_key(ByteSpan) const override { return Bytes(64, 0); }
  std::optional<Bytes> get_preimage(ByteSpan) const override { return std::nullopt; }
  void save_preimage(ByteSpan, ByteSpan) override {}
  std::optional<int> get_payment_status(ByteSpan) const override { return std::nullopt; }
  void payment_sent(Channel&, ByteSpan) override {}
  void payment_received(Channel&, ByteSpan) override {}
  void payment_failed(Channel&, ByteSpan, const std::optional<Bytes>&,
                      const std::shared_ptr<const OnionRoutingFailureMessage>&) override {}
  void channel_state_changed(AbstractChannel&) override {}
  bool remove_channel(ByteSpan) override { return false; }
  std::shared_ptr<AbstractChannel> channel_by_txo(const std::string& outpoint) const override {
    auto it = channels.find(outpoint);
    return it == channels.end() ? nullptr : it->second;
  }
  void on_channel_update(AbstractChannel&) override {}
  void save_db() override {}
  void schedule_force_close(ByteSpan) override {}
  std::shared_ptr<Transaction> get_watched_transaction(const std::string&) const override { return nullptr; }
  std::optional<std::string> wallet_spender_of(const std::string&) const override { return std::nullopt; }
  TxMinedInfo wallet_tx_height(const std::string&) const override { return {}; }
  bool is_wallet_address(const std::string&) const override { return true; }
  void set_wallet_label(const std::string&, const std::string&) override {}
  // Counting is enough for run_pass to tell that a plan entry came all the way through to the
  // wallet.
  bool add_future_tx(const Transaction&, int) override {
    ++future_txs;
    return true;
  }
  void remove_wallet_tx(const std::string&) override {}
  void wallet_updated() override {}
};

class IdleSynchronizer final : public HistorySynchronizerBase {
 public:
  void add(const std::string&) override {}
  std::pair<std::int64_t, std::int64_t> num_requests_sent_and_answered() const override { return {0, 0}; }
  Awaitable<void> stop() override { co_return; }
};

// A network at a fixed tip whose synchroniser does nothing: the bookkeeping
// is filled by the benchmark.
class BenchNetwork final : public WalletNetwork, public WatcherNetwork {
 public:
  EventLoop& event_loop() override { return loop(); }
  int get_local_height() const override { return kTip; }
  bool is_connected() const override { return true; }
  bool is_tip_stale() const override { return false; }
  std::optional<std::int64_t> relay_fee() const override { return 1000; }
  void notify(const std::string&) override {}
  Awaitable<std::string> get_transaction(std::string, double) override { co_return std::string(); }
  Awaitable<json> listunspent_for_scripthash(std::string) override { co_return json::array(); }
  std::shared_ptr<HistorySynchronizerBase> make_synchronizer(AddressSynchronizer&) override {
    return std::make_shared<IdleSynchronizer>();
  }
  // A non-owning view of this object, so the network must outlive whoever holds it. run_pass keeps
  // its own shared pointer until after the watcher is stopped.
  std::shared_ptr<WalletNetwork> wallet_network() override {
    return std::shared_ptr<WalletNetwork>(static_cast<WalletNetwork*>(this), [](WalletNetwork*) {});
  }
  Awaitable<void> broadcast_transaction(Transaction) override { co_return; }
  Awaitable<void> try_broadcasting(Transaction, std::string) override { co_return; }
};

// Hands over the transaction first and then its mined position, as if the synchroniser and the
// verifier had reported them. The transaction must already have a txid.
void deliver(AddressSynchronizer& adb, const Transaction& tx, int height) {
  const std::string txid = *tx.txid();
  adb.receive_tx_callback(txid, tx, height);
  adb.add_verified_tx(txid, TxMinedInfo{height, std::nullopt, 1700000000, 1, std::string(64, 'b')});
}

// The library may call this several times with growing iteration counts, so all state is rebuilt
// on each call. Setup stays outside the timed loop. The worker is declared before the watcher,
// which refers to it, and so outlives it.
void run_pass(benchmark::State& state, bool closed) {
  loop();  // the process's loop, which events need
  // Chosen before any address is built, since address encoding depends on the network.
  set_regtest();
  auto network = std::make_shared<BenchNetwork>();
  BenchWorker worker;
  auto watcher = std::make_shared<LNWalletWatcher>(worker, std::static_pointer_cast<WatcherNetwork>(network));
  watcher->start_network();
  const std::int64_t value = 1000000;
  for (int i = 0; i < kChannels; ++i) {
    const Key f = key(i + 1);
    const Transaction funding = funding_tx(i, f.address, value);
    const std::string outpoint = *funding.txid() + ":0";
    auto chan = std::make_shared<BenchChannel>(*funding.txid(), f.address, &worker);
    worker.channels[outpoint] = chan;
    watcher->add_channel(outpoint, f.address);
    deliver(*watcher, funding, kTip - 200);
    if (closed) {
      const Key k = key(1000 + i);
      // Serialized and parsed again to get a plain transaction, as one from the network would be.
      // Sequence 0xFFFFFFFD has the top bit set, so it carries no relative lock, unlike the 144 in
      // the sweep below.
      const Transaction closing(spend(f, outpoint, value, k.address, 0xFFFFFFFD).serialize_to_network());
      const std::string to_local = *closing.txid() + ":0";
      SweepInfo entry;
      entry.name = "to_local";
      entry.csv_delay = 144;
      const Key dest = key(5000);
      // Captures by value because the plan keeps this closure after the loop iteration ends.
      // Calling it builds and signs the sweep afresh.
      entry.gen_tx = [k, to_local, value, dest]() -> std::optional<PartialTransaction> {
        return spend(k, to_local, value - 1000, dest.address, 144);
      };
      chan->plan = SweepPlan{{to_local, entry}};
      // Mined at 991 with the tip at 1000, the closing transaction has 10 confirmations of the 144
      // needed, so the sweep stays immature throughout the run.
      deliver(*watcher, closing, kTip - 9);
      watcher->add_address(k.address);
    }
  }
  // The idle synchroniser will not report progress, so the state is set by hand.
  watcher->set_up_to_date(true);
  run_sync(loop(), watcher->on_event("blockchain_updated", {}));  // warm-up: the plans are cached
  for (auto _ : state) {
    // run_sync waits for the handler to finish, so an iteration times a complete pass.
    run_sync(loop(), watcher->on_event("blockchain_updated", {}));
  }
  state.counters["channels"] = kChannels;
  // Guards against timing a pass that found nothing to sweep. The count includes the warm-up.
  if (closed && worker.future_txs == 0) state.SkipWithError("no future transaction was made");
  watcher->stop();
  set_mainnet();
}

void BM_WatcherPassOpenChannels(benchmark::State& state) { run_pass(state, false); }
void BM_WatcherPassClosedChannelsWaitingForCsv(benchmark::State& state) { run_pass(state, true); }

}  // namespace

BENCHMARK(BM_WatcherPassOpenChannels)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WatcherPassClosedChannelsWaitingForCsv)->Unit(benchmark::kMillisecond);
