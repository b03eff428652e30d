// libFuzzer target: transactions seen on chain, handed to a channel's sweep
// code.  The chain watcher gives every transaction that spends a watched
// output to `sweep_ctx`, `maybe_sweep_revoked_htlc` and
// `extract_preimage_from_htlc_txin`, and anybody can publish such a
// transaction.  None of them may crash, and a sweep must never spend an
// output that is not the channel's: each built sweep spends exactly the
// outpoint its plan entry names, that outpoint is an output of the
// transaction looked at (or of our own HTLC transaction that spends one),
// and it pays the channel's sweep address.  A preimage is only ever learnt
// for an HTLC of the channel.
//
// The first input byte picks the form: 0, the rest is a raw transaction;
// 1 to 4, one of the channel's own transactions (our latest commitment,
// the peer's latest, a revoked one of the peer's, the peer's HTLC
// transaction spending that revoked one) altered by the rest of the input,
// read as (position high byte, position low byte, XOR mask) triples.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/exceptions.h"
#include "core/simple_config.h"
#include "core/transaction.h"
#include "core/util.h"
#include "lightning/lnchannel.h"
#include "lightning/lnchannel_worker.h"
#include "lightning/lnutil_tx.h"
#include "tests/lightning/ln_channel_fixture.h"

using namespace vantorel;
using namespace vantorel::ln;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// A node worker that knows the preimages of some HTLCs and records the
// ones it is told.
class SweepWorker final : public LNChannelWorker {
 public:
  SweepWorker()
      : config_(json{{"dynamic_fees", false}, {"fee_per_kb", 20000}}, [](const std::optional<std::string>&) { return json::object(); },
                [] {
                  return std::optional<std::string>(
                      (std::filesystem::temp_directory_path() / "vantorel-fuzz-channel-sweep").string());
                }) {}

  std::map<Bytes, Bytes> preimages;  // payment hash -> preimage
  std::vector<Bytes> learnt;         // hashes of saved preimages

  std::string diagnostic_name() const override { return "fuzz"; }
  const SimpleConfig& config() const override { return config_; }
  Bytes node_pubkey() const override { return Bytes(33, 0x02); }
  Bytes sign_with_node_key(ByteSpan) const override { return Bytes(64, 0); }
  std::optional<Bytes> get_preimage(ByteSpan payment_hash) const override {
    auto it = preimages.find(Bytes(payment_hash.begin(), payment_hash.end()));
    if (it == preimages.end()) return std::nullopt;
    return it->second;
  }
  void save_preimage(ByteSpan payment_hash, ByteSpan preimage) override {
    check(sha256(preimage) == Bytes(payment_hash.begin(), payment_hash.end()));
    learnt.emplace_back(payment_hash.begin(), payment_hash.end());
  }
  std::optional<int> get_payment_status(ByteSpan) const override { return std::nullopt; }
  void payment_sent(Channel&, ByteSpan) override {}
  void payment_received(Channel&, ByteSpan) override {}
  void payment_failed(Channel&, ByteSpan, const std::optional<Bytes>&,
                      const std::shared_ptr<const OnionRoutingFailureMessage>&) override {}
  void channel_state_changed(AbstractChannel&) override {}
  bool remove_channel(ByteSpan) override { return false; }
  std::shared_ptr<AbstractChannel> channel_by_txo(const std::string&) const override { return nullptr; }
  void on_channel_update(AbstractChannel&) override {}
  void save_db() override {}
  void schedule_force_close(ByteSpan) override {}
  std::shared_ptr<Transaction> get_watched_transaction(const std::string&) const override { return nullptr; }
  std::optional<std::string> wallet_spender_of(const std::string&) const override { return std::nullopt; }
  TxMinedInfo wallet_tx_height(const std::string&) const override { return TxMinedInfo{}; }
  bool is_wallet_address(const std::string&) const override { return true; }
  void set_wallet_label(const std::string&, const std::string&) override {}
  bool add_future_tx(const Transaction&, int) override { return false; }
  void remove_wallet_tx(const std::string&) override {}
  void wallet_updated() override {}

 private:
  SimpleConfig config_;
};

struct Fixture {
  SweepWorker worker;
  testing::ChannelPair pair;
  std::vector<Bytes> bases;  // the four base transactions, raw
  Transaction revoked_ctx;
  std::set<Bytes> channel_hashes;  // payment hashes of the channel's HTLCs
  std::string sweep_address;
};

Bytes raw_of(const Transaction& tx) { return bfh(tx.serialize_to_network()); }

Fixture& fixture() {
  static Fixture* f = [] {
    auto* fx = new Fixture;
    testing::ChannelPairOptions options;
    options.to_self_delay = 10;
    fx->pair = testing::make_channel_pair(options);
    Channel& alice = *fx->pair.alice;
    Channel& bob = *fx->pair.bob;
    alice.set_lnworker(&fx->worker);
    // Two HTLCs each way, all irrevocably committed.
    for (std::uint64_t n : {1, 2}) testing::send_htlc(alice, bob, testing::make_htlc(200'000'000, n, 600 + n));
    for (std::uint64_t n : {3, 4}) testing::send_htlc(bob, alice, testing::make_htlc(300'000'000, n, 700 + n));
    testing::commit_both_ways(alice, bob);
    for (std::uint64_t n : {1, 2, 3, 4}) fx->channel_hashes.insert(sha256(testing::preimage_of(n)));
    // We know the preimage of one HTLC we received.
    fx->worker.preimages[sha256(testing::preimage_of(3))] = testing::preimage_of(3);

    // The peer's commitment of now becomes revoked by the next round.
    const PartialTransaction revoked = bob.force_close_tx();
    const std::int64_t revoked_ctn = bob.get_latest_ctn(LOCAL);
    testing::send_htlc(alice, bob, testing::make_htlc(100'000'000, 5, 650));
    fx->channel_hashes.insert(sha256(testing::preimage_of(5)));
    testing::commit_both_ways(alice, bob);

    fx->bases.push_back(raw_of(alice.force_close_tx()));
    fx->bases.push_back(raw_of(bob.force_close_tx()));
    fx->bases.push_back(raw_of(revoked));
    fx->revoked_ctx = Transaction(fx->bases.back());
    // The peer's HTLC transaction for the first HTLC output of the revoked
    // commitment (its signatures do not matter here).
    const auto [secret, point] = alice.get_secret_and_point(REMOTE, revoked_ctn);
    (void)secret;
    const auto htlc_map = map_htlcs_to_ctx_output_idxs(alice, fx->revoked_ctx, point, REMOTE, revoked_ctn);
    if (!htlc_map.empty()) {
      const auto& [key, idxs] = *htlc_map.begin();
      auto [script, htlc_tx] = make_htlc_tx_with_open_channel(
          alice, point, REMOTE, revoked_ctn, key.first, fx->revoked_ctx, static_cast<std::uint32_t>(idxs.first),
          key.second);
      (void)script;
      // A witness of the success shape; the signatures need not verify.
      PartialTxInput& txin = htlc_tx.inputs()[0];
      txin.witness = make_htlc_tx_witness(Bytes(71, 0x30), Bytes(71, 0x30), testing::preimage_of(1),
                                          txin.witness_script.value());
      txin.script_sig = Bytes{};
      htlc_tx.invalidate_ser_cache();
      fx->bases.push_back(bfh(htlc_tx.serialize_to_network()));
    } else {
      fx->bases.push_back(fx->bases.back());
    }
    fx->sweep_address = alice.sweep_address();
    return fx;
  }();
  return *f;
}

std::optional<Transaction> parse(const Bytes& raw) {
  try {
    Transaction tx{ByteSpan(raw)};
    tx.deserialize();
    return tx;
  } catch (const SerializationError&) {
    return std::nullopt;
  } catch (const ValueError&) {  // the segwit marker byte
    return std::nullopt;
  }
}

// What a built sweep may do: spend the entry's outpoint and pay us.
void check_sweep(const std::string& prevout, const SweepInfo& info, const PartialTransaction& sweep,
                 const std::string& sweep_address) {
  check(sweep.inputs().size() == 1);
  check(sweep.inputs()[0].prevout.to_str() == prevout);
  check(sweep.outputs().size() == 1);
  if (info.name != "first-stage-htlc") check(sweep.outputs()[0].address() == sweep_address);
}

void run_plan(Channel& chan, const Transaction& ctx, const std::string& sweep_address) {
  const std::string ctx_txid = *ctx.txid();
  const SweepPlan plan = chan.sweep_ctx(ctx);
  std::set<std::string> our_htlc_txids;
  for (const auto& [prevout, info] : plan) {
    if (info.name == "second-stage-htlc") continue;
    // Every first-level entry spends an output of the transaction itself.
    const auto colon = prevout.rfind(':');
    check(colon != std::string::npos && prevout.substr(0, colon) == ctx_txid);
    const std::size_t index = std::stoul(prevout.substr(colon + 1));
    check(index < ctx.outputs().size());
    const std::optional<PartialTransaction> sweep = info.gen_tx();
    if (!sweep) continue;
    check_sweep(prevout, info, *sweep, sweep_address);
    if (info.name == "first-stage-htlc") our_htlc_txids.insert(*sweep->txid());
  }
  for (const auto& [prevout, info] : plan) {
    if (info.name != "second-stage-htlc") continue;
    // Only the output of our own HTLC transaction of this plan.
    check(our_htlc_txids.count(prevout.substr(0, prevout.rfind(':'))) == 1);
    if (const auto sweep = info.gen_tx()) check_sweep(prevout, info, *sweep, sweep_address);
  }
  chan.invalidate_sweep_plan(ctx_txid);
}

void run_revoked_htlc(const Channel& chan, const Transaction& ctx, const Transaction& htlc_tx,
                      const std::string& sweep_address) {
  const std::optional<SweepInfo> info = chan.maybe_sweep_revoked_htlc(ctx, htlc_tx);
  if (!info) return;
  const std::string prevout = *htlc_tx.txid() + ":0";
  if (const auto sweep = info->gen_tx()) check_sweep(prevout, *info, *sweep, sweep_address);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Fixture& fx = fixture();
  Bytes raw;
  const std::uint8_t form = data[0] % 5;
  if (form == 0) {
    raw.assign(data + 1, data + size);
  } else {
    raw = fx.bases[form - 1];
    for (std::size_t i = 1; i + 2 < size; i += 3) {
      const std::size_t pos = ((std::size_t{data[i]} << 8) | data[i + 1]) % raw.size();
      raw[pos] ^= data[i + 2];
    }
  }
  const std::optional<Transaction> tx = parse(raw);
  if (!tx || !tx->txid()) return 0;

  Channel& alice = *fx.pair.alice;
  run_plan(alice, *tx, fx.sweep_address);
  run_revoked_htlc(alice, fx.revoked_ctx, *tx, fx.sweep_address);
  run_revoked_htlc(alice, *tx, Transaction(fx.bases[3]), fx.sweep_address);

  fx.worker.learnt.clear();
  for (const auto& txin : tx->inputs()) alice.extract_preimage_from_htlc_txin(txin);
  for (const Bytes& hash : fx.worker.learnt) check(fx.channel_hashes.count(hash) == 1);
  return 0;
}
