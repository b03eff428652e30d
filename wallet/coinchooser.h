// Coin selection.  Given the outputs to pay, the inputs already fixed, the
// wallet's spendable coins, change addresses, a fee estimator and the dust
// threshold, a coin chooser picks the coins to spend and splits the change.
//
// The privacy chooser spends all coins of one address together or not at
// all, prefers confirmed coins, prefers change close in size to the payment
// and splits and rounds change so that it looks like payments.  Every random
// choice comes from a generator seeded by the candidate coins' outpoints, so
// the same coins and outputs always give the same transaction, whatever the
// order in which the coins are given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/exceptions.h"
#include "core/logging.h"
#include "core/psbt.h"
#include "core/util.h"

namespace vantorel {

class SimpleConfig;

// Deterministic byte generator: a SHA-256 chain over the seed.
class PRNG {
 public:
  explicit PRNG(ByteSpan seed);

  // The next n bytes: the pool is refilled with the state (which then
  // becomes its own SHA-256) until it holds n bytes.
  Bytes get_bytes(std::size_t n);
  // A number in [start, end), built from whole bytes.  A one-value range
  // uses no bytes; ValueError unless end > start.
  std::int64_t randint(std::int64_t start, std::int64_t end);
  // seq[randint(0, size)]; ValueError for an empty sequence.
  template <typename T>
  const T& choice(const std::vector<T>& seq) {
    return seq[static_cast<std::size_t>(randint(0, static_cast<std::int64_t>(seq.size())))];
  }
  // In place: for i from size - 1 down to 1, swap x[i] with x[randint(0, i + 1)].
  template <typename T>
  void shuffle(std::vector<T>& x) {
    for (std::size_t i = x.size(); i-- > 1;) {
      const auto j = static_cast<std::size_t>(randint(0, static_cast<std::int64_t>(i) + 1));
      std::swap(x[i], x[j]);
    }
  }

 private:
  Bytes state_;
  Bytes pool_;
  std::size_t pool_pos_ = 0;  // bytes of pool_ already handed out
};

using CoinList = std::vector<std::shared_ptr<PartialTxInput>>;
using TxOutputList = std::vector<std::shared_ptr<PartialTxOutput>>;
// Virtual size (vbytes) -> fee (base units).
using FeeEstimatorVb = std::function<std::int64_t(std::int64_t vsize)>;

// A group of coins spent as a whole.
struct Bucket {
  std::string desc;             // the grouping key
  std::int64_t weight = 0;      // weight units of its inputs
  std::int64_t value = 0;       // base units
  std::int64_t effective_value = 0;
  CoinList coins;
  int min_height = 0;           // smallest block height of its coins
  bool witness = false;         // spent as segwit inputs
};

struct ScoredCandidate {
  double penalty = 0;
  PartialTransaction tx;
  std::vector<Bucket> buckets;
};

class CoinChooserBase : public Logger {
 public:
  // (selected buckets, sum of their values) -> whether they pay for the
  // transaction.
  using SufficientFunds = std::function<bool(const std::vector<Bucket>&, std::int64_t bucket_value_sum)>;
  // Selected buckets -> (candidate transaction, its change outputs).
  using TxFromBuckets = std::function<std::pair<PartialTransaction, TxOutputList>(const std::vector<Bucket>&)>;
  using PenaltyFunc = std::function<ScoredCandidate(const std::vector<Bucket>&)>;
  // Number of change outputs -> fee of the transaction with that many.
  using FeeWithChange = std::function<std::int64_t(std::int64_t)>;

  explicit CoinChooserBase(bool enable_output_value_rounding, std::string logger_name);
  ~CoinChooserBase() override;

  // The transaction paying `outputs` with `inputs` (both kept, first and in
  // their order) and a selection of `coins`, with change to `change_addrs`
  // (the first input's address when empty).  NotEnoughFunds when no
  // selection suffices.
  PartialTransaction make_tx(const CoinList& coins, const CoinList& inputs, const TxOutputList& outputs,
                             const std::vector<std::string>& change_addrs, const FeeEstimatorVb& fee_estimator_vb,
                             std::int64_t dust_threshold);

  // One grouping key per coin.
  virtual std::vector<std::string> keys(const CoinList& coins) const = 0;
  virtual PenaltyFunc penalty_func(const PartialTransaction& base_tx, TxFromBuckets tx_from_buckets) const = 0;
  virtual ScoredCandidate choose_buckets(const std::vector<Bucket>& buckets, const SufficientFunds& sufficient_funds,
                                         const PenaltyFunc& penalty_func) = 0;

  // Steps of make_tx, open for tests.
  std::vector<Bucket> bucketize_coins(const CoinList& coins, const FeeEstimatorVb& fee_estimator_vb) const;
  // Base weight plus the buckets' weights, with the segwit marker and flag
  // and the empty witnesses of non-witness coins when any bucket is a
  // witness bucket.  Change outputs are not counted.
  static std::int64_t _get_tx_weight(const std::vector<Bucket>& buckets, std::int64_t base_weight);
  // Change amounts for at most `count` change outputs of `tx` (which has no
  // change yet).  Needs the generator of make_tx (or set_prng).
  std::vector<std::int64_t> _change_amounts(const PartialTransaction& tx, std::int64_t count,
                                            const FeeWithChange& fee_with);
  // The change outputs: amounts below the dust threshold dropped, the rest
  // going in order to the addresses in order.
  TxOutputList _change_outputs(const PartialTransaction& tx, const std::vector<std::string>& change_addrs,
                               const FeeWithChange& fee_with, std::int64_t dust_threshold);

  bool enable_output_value_rounding() const { return enable_output_value_rounding_; }
  // The generator used by the random steps (make_tx seeds its own).
  void set_prng(PRNG prng) { p_.emplace(std::move(prng)); }

 protected:
  PRNG& prng();

 private:
  bool enable_output_value_rounding_;
  std::optional<PRNG> p_;
};

// Picks among random selections (confirmed coins first) by penalty.
class CoinChooserRandom : public CoinChooserBase {
 public:
  using CoinChooserBase::CoinChooserBase;

  // Candidate selections (bucket lists) from one class of buckets, each
  // reduced to what it needs.
  std::vector<std::vector<Bucket>> bucket_candidates_any(const std::vector<Bucket>& buckets,
                                                         const SufficientFunds& sufficient_funds);
  // Candidates preferring confirmed buckets over unconfirmed over others.
  std::vector<std::vector<Bucket>> bucket_candidates_prefer_confirmed(const std::vector<Bucket>& buckets,
                                                                      const SufficientFunds& sufficient_funds);
  ScoredCandidate choose_buckets(const std::vector<Bucket>& buckets, const SufficientFunds& sufficient_funds,
                                 const PenaltyFunc& penalty_func) override;
};

// Groups coins by address and favours change close to the payment.
class CoinChooserPrivacy : public CoinChooserRandom {
 public:
  explicit CoinChooserPrivacy(bool enable_output_value_rounding);

  std::vector<std::string> keys(const CoinList& coins) const override;
  PenaltyFunc penalty_func(const PartialTransaction& base_tx, TxFromBuckets tx_from_buckets) const override;
};

using CoinChooserFactory = std::function<std::unique_ptr<CoinChooserBase>(bool enable_output_value_rounding)>;
// Registered choosers by name.
extern const std::map<std::string, CoinChooserFactory> COIN_CHOOSERS;

// The setting "coin_chooser" when it names a registered chooser, else "Privacy".
std::string get_name(const SimpleConfig& config);
// A new chooser of that name, output rounding from
// "coin_chooser_output_rounding" (default on).
std::unique_ptr<CoinChooserBase> get_coin_chooser(const SimpleConfig& config);

}  // namespace vantorel
