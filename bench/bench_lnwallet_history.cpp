// The wallet node's histories over a wallet file with 100 channels and
// 10,000 settled payments (100 a channel, sent and received, a tenth of
// them without a payment record, so read as forwards), every channel
// funded and a tenth of them closed:
//
//  - BM_LNWalletHistory/GetHistory: `get_history`, both lists merged by
//    time with the running balance.  Must stay under 100 ms.
//  - BM_LNWalletHistory/LightningHistory: `get_lightning_history` alone.
//  - BM_LNWalletHistory/OnchainHistory: `get_onchain_history` alone.
//
// The wallet file is written once and opened again, so the node reads its
// channels and records as a restarted wallet would.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/scratch_dir.h"
#include "core/crypto.h"
#include "core/simple_config.h"
#include "core/util.h"
#include "lightning/lnchannel.h"
#include "lightning/lnhtlc.h"
#include "lightning/lnutil.h"
#include "lightning/lnwallet.h"
#include "tests/lightning/ln_channel_fixture.h"
#include "wallet/invoices.h"
#include "wallet/storage.h"
#include "wallet/wallet.h"
#include "wallet/wallet_db.h"

namespace {

using namespace vantorel;
using namespace vantorel::ln;

constexpr int kChannels = 100;
constexpr int kPaymentsPerChannel = 100;
constexpr std::int64_t kFirstTimestamp = 1'700'000'000;

Bytes preimage_of(std::int64_t n) {
  Bytes p(32, 0x5a);
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return p;
}

// We sign the remote commitment and the remote revokes; the remote signs
// ours and we revoke.
void we_sign(HTLCManager& hm) {
  hm.send_ctx();
  hm.recv_rev();
}
void they_sign(HTLCManager& hm) {
  hm.recv_ctx();
  hm.send_rev();
}

// Settles `count` HTLCs on the channel's log, alternately sent and
// received, numbered from `first`; the payment records, preimages and
// labels go into the wallet.
void settle_payments(Channel& chan, Abstract_Wallet& wallet, std::int64_t first, int count) {
  HTLCManager& hm = chan.hm();
  const auto payments = wallet.db()->get_dict("lightning_payments");
  const auto preimages = wallet.db()->get_dict("lightning_preimages");
  for (int i = 0; i < count; ++i) {
    const std::int64_t n = first + i;
    const Bytes preimage = preimage_of(n);
    const Bytes hash = sha256(preimage);
    const std::int64_t amount_msat = 10'000 + (n % 97) * 1000;
    const bool sent = i % 2 == 0;
    const HTLCOwner owner = sent ? LOCAL : REMOTE;
    UpdateAddHtlc htlc(UpdateAddHtlc::Fields{amount_msat, hash, 800'000, kFirstTimestamp + n * 60,
                                             hm.get_next_htlc_id(owner)});
    if (sent) hm.send_htlc(htlc);
    else hm.recv_htlc(htlc);
    const std::string key = bh2u(hash);
    if (n % 10 != 9) {
      payments->set(key, json::array({amount_msat / 1000, static_cast<int>(sent ? Direction::SENT : Direction::RECEIVED),
                                      PR_PAID}));
      wallet.set_label(key, fmt::format("payment {}", n));
    }
    preimages->set(key, bh2u(preimage));
  }
  we_sign(hm);
  they_sign(hm);
  we_sign(hm);
  for (const auto& [direction, htlc] : hm.get_htlcs_in_oldest_unrevoked_ctx(LOCAL)) {
    if (direction == SENT) hm.recv_settle(*htlc.htlc_id());
    else hm.send_settle(*htlc.htlc_id());
  }
  they_sign(hm);
  we_sign(hm);
  they_sign(hm);
}

std::shared_ptr<Abstract_Wallet> open_wallet(const std::string& path, SimpleConfig& config) {
  auto storage = std::make_shared<WalletStorage>(path);
  auto db = std::make_shared<WalletDB>(storage->take_text(), /*manual_upgrades=*/false);
  return Wallet(db, storage, config);
}

// The wallet file, written once, and the node over it opened again.
struct HistoryWallet {
  bench::ScratchDir dir;
  std::unique_ptr<SimpleConfig> config;
  std::shared_ptr<Abstract_Wallet> wallet;
  std::unique_ptr<LNWallet> node;

  HistoryWallet() {
    register_lnutil_stored_converters();
    config = std::make_unique<SimpleConfig>(
        json{{"vantorel_path", dir.path().string()}, {"offline", true}, {"dynamic_fees", false}},
        SimpleConfig::ReadUserConfig{}, SimpleConfig::UserDirFunc{});
    const std::string path = (dir.path() / "wallet").string();
    create_new_wallet(path, *config, std::nullopt, std::nullopt, /*encrypt_file=*/false);
    {
      auto w = open_wallet(path, *config);
      for (int c = 0; c < kChannels; ++c) {
        testing::ChannelPairOptions o;
        o.seed = static_cast<std::uint8_t>(c + 1);
        o.short_channel_id = ShortChannelID::from_components(1000 + c, 1, 0);
        o.alice_sweep_address = w->get_receiving_address();
        auto pair = testing::make_channel_pair(o, w->db().get());
        settle_payments(*pair.alice, *w, static_cast<std::int64_t>(c) * kPaymentsPerChannel, kPaymentsPerChannel);
        const std::string funding_txid = pair.alice->funding_outpoint().txid();
        pair.alice->save_funding_height(funding_txid, 1000 + c, kFirstTimestamp - 86'400 + c);
        if (c % 10 == 0) {
          const std::string closing_txid = bh2u(sha256(Bytes(funding_txid.begin(), funding_txid.end())));
          pair.alice->save_closing_height(closing_txid, 200'000 + c,
                                          kFirstTimestamp + kChannels * kPaymentsPerChannel * 60 + c);
        }
      }
      w->save_db();
    }
    wallet = open_wallet(path, *config);
    node = std::make_unique<LNWallet>(*wallet, wallet->db()->get("lightning_privkey2").as_json().get<std::string>());
  }
  ~HistoryWallet() {
    node.reset();
    wallet.reset();
  }
};

HistoryWallet& history_wallet() {
  static HistoryWallet w;
  return w;
}

// One history of the node, built again each iteration.
void BM_LNWalletHistory(benchmark::State& state, json (LNWallet::*history)() const) {
  const LNWallet& node = *history_wallet().node;
  std::size_t items = 0;
  for (auto _ : state) {
    json out = (node.*history)();
    items = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["items"] = static_cast<double>(items);
}
BENCHMARK_CAPTURE(BM_LNWalletHistory, GetHistory, &LNWallet::get_history)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LNWalletHistory, LightningHistory, &LNWallet::get_lightning_history)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LNWalletHistory, OnchainHistory, &LNWallet::get_onchain_history)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
