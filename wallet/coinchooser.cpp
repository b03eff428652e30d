/*
 * Picks which coins to spend and builds the unsigned transaction, change included. make_tx sorts
 * the coins, seeds the generator from their outpoints, and groups coins with equal keys into
 * buckets. choose_buckets gathers random bucket sets that pass the sufficiency test, turning to
 * less confirmed coins only when the better ones fall short. The penalty function builds a full
 * transaction for every candidate through a callback of make_tx, and the lowest penalty wins.
 * Randomness comes from the one generator held by the chooser, so it must be seeded before
 * candidates or change are computed, and the order of draws affects the result.
 */
#include "wallet/coinchooser.h"

#include <algorithm>
#include <numeric>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include <fmt/core.h>

#include "core/bitcoin.h"
#include "core/crypto.h"
#include "core/literal.h"
#include "core/simple_config.h"
#include "core/transaction.h"
#include "core/tx_sign.h"

namespace vantorel {

namespace {

// Floor of a / b for b > 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  // Integer division truncates toward zero, so a negative inexact quotient is lowered by one: -7 /
  // 2 gives -3, corrected to -4.
  std::int64_t q = a / b;
  if ((a % b != 0) && (a < 0)) --q;
  return q;
}

// Zero or negative exponents give 1; the result fits int64 up to an exponent of 18.
std::int64_t pow10(int e) {
  std::int64_t r = 1;
  for (int i = 0; i < e; ++i) r *= 10;
  return r;
}

// Zero has one digit, and a minus sign would be counted as one.
int decimal_digits(std::int64_t v) { return static_cast<int>(std::to_string(v).size()); }

// Counted on the decimal text: 1500000 gives 5, and 0 gives 1 because its only digit is a zero.
int trailing_zeroes(std::int64_t v) {
  const std::string s = std::to_string(v);
  int n = 0;
  for (auto it = s.rbegin(); it != s.rend() && *it == '0'; ++it) ++n;
  return n;
}

// `v` to the nearest multiple of 10^precision, a tie going to the even multiple.
std::int64_t round_half_even(std::int64_t v, int precision) {
  // With precision 2, 250 lies midway between 200 and 300 and goes to 200 (q = 2 is even), while
  // 350 goes to 400 (q = 3 is odd). The result can therefore be larger than `v`.
  if (precision <= 0) return v;
  const std::int64_t m = pow10(precision);
  std::int64_t q = floor_div(v, m);
  const std::int64_t r = v - q * m;
  if (2 * r > m || (2 * r == m && (q % 2 != 0))) ++q;
  return q * m;
}

// Refuses a coin whose amount is unknown, since counting it as zero would distort sums and fees
// without notice.
std::int64_t coin_value(const PartialTxInput& coin) {
  auto v = coin.value_sats();
  if (!v) throw MissingTxInputAmount();
  return *v;
}

std::vector<Bucket> concat(const std::vector<Bucket>& a, const std::vector<Bucket>& b) {
  std::vector<Bucket> out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

std::int64_t value_sum(const std::vector<Bucket>& buckets) {
  std::int64_t s = 0;
  for (const auto& b : buckets) s += b.value;
  return s;
}

// The shortest prefix of the buckets, largest value first, that suffices;
// nothing when the base alone does.
std::vector<Bucket> strip_unneeded(std::vector<Bucket> bkts, const CoinChooserBase::SufficientFunds& sufficient_funds) {
  // Empty input has to be tried separately, as the loop below tests prefixes of at least one
  // bucket.
  if (sufficient_funds({}, 0)) return {};
  // A stable sort keeps buckets of equal value in their given order, so the same input strips to
  // the same prefix. With values 1, 5 and 3 and a need of 6, the prefixes are {5}, then {5, 3},
  // which is returned.
  std::stable_sort(bkts.begin(), bkts.end(), [](const Bucket& a, const Bucket& b) { return a.value > b.value; });
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < bkts.size(); ++i) {
    sum += bkts[i].value;
    std::vector<Bucket> prefix(bkts.begin(), bkts.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    if (sufficient_funds(prefix, sum)) return prefix;
  }
  // Reached only if the whole set falls short. Callers pass sets that already passed the test, so
  // this marks a broken caller and not a lack of funds.
  throw std::logic_error("coin chooser: candidate selection does not suffice");
}

}  // namespace

// ---------------------------------------------------------------------------
// PRNG

PRNG::PRNG(ByteSpan seed) : state_(sha256(seed)) {}

// The stream is sha256(seed), then the hash of that, and so on, in blocks of 32 bytes. Unused
// bytes stay in the pool for the next call, so the stream does not depend on how requests are
// split: two calls for 1 byte yield the same bytes as one call for 2.
Bytes PRNG::get_bytes(std::size_t n) {
  while (pool_.size() - pool_pos_ < n) {
    // Drop what was handed out before growing the pool.
    if (pool_pos_ > 0) {
      pool_.erase(pool_.begin(), pool_.begin() + static_cast<std::ptrdiff_t>(pool_pos_));
      pool_pos_ = 0;
    }
    pool_.insert(pool_.end(), state_.begin(), state_.end());
    state_ = sha256(state_);
  }
  Bytes out(pool_.begin() + static_cast<std::ptrdiff_t>(pool_pos_),
            pool_.begin() + static_cast<std::ptrdiff_t>(pool_pos_ + n));
  pool_pos_ += n;
  return out;
}

// The range is half open: `end` itself is never returned.
std::int64_t PRNG::randint(std::int64_t start, std::int64_t end) {
  if (end <= start) throw ValueError(fmt::format("empty range for randint({}, {})", start, end));
  // end - start may not fit when the range spans most of int64.
  const unsigned __int128 n = static_cast<unsigned __int128>(static_cast<__int128>(end) - static_cast<__int128>(start));
  unsigned __int128 r = 0, p = 1;
  // Draws just enough bytes, most significant first, for p = 256^k to reach n. For n = 300 that
  // takes two bytes (p goes 1, 256, 65536); for n = 1 it takes none and the result is `start`.
  // Changing the number of bytes drawn here would shift every later draw.
  while (p < n) {
    r = get_bytes(1)[0] + (r << 8);
    p <<= 8;
  }
  return static_cast<std::int64_t>(static_cast<__int128>(start) + static_cast<__int128>(r % n));
}

// ---------------------------------------------------------------------------
// CoinChooserBase

CoinChooserBase::CoinChooserBase(bool enable_output_value_rounding, std::string logger_name)
    : Logger(std::move(logger_name)), enable_output_value_rounding_(enable_output_value_rounding) {}

CoinChooserBase::~CoinChooserBase() = default;

// The generator exists only once make_tx has seeded it, so calling the candidate or change code on
// its own fails here.
PRNG& CoinChooserBase::prng() {
  if (!p_) throw std::logic_error("coin chooser: generator not seeded");
  return *p_;
}

std::vector<Bucket> CoinChooserBase::bucketize_coins(const CoinList& coins,
                                                     const FeeEstimatorVb& fee_estimator_vb) const {
  // keys() must return one key per coin, in the order of the coins; ks.at(i) throws if there are
  // too few.
  const std::vector<std::string> ks = keys(coins);
  // Buckets are emitted in order of first appearance. Iterating the unordered map instead would
  // give an unspecified order and make the seeded shuffles irreproducible.
  std::vector<std::string> order;
  std::unordered_map<std::string, CoinList> groups;
  for (std::size_t i = 0; i < coins.size(); ++i) {
    auto [it, fresh] = groups.try_emplace(ks.at(i));
    if (fresh) order.push_back(ks[i]);
    it->second.push_back(coins[i]);
  }
  // Equal estimates for two very different sizes are taken to mean a fixed fee. Such a fee is paid
  // once per transaction, so subtracting it from each bucket would charge it several times over.
  const bool constant_fee = fee_estimator_vb(2000) == fee_estimator_vb(200);

  std::vector<Bucket> buckets;
  buckets.reserve(order.size());
  for (const auto& desc : order) {
    Bucket b;
    b.desc = desc;
    b.coins = std::move(groups[desc]);
    // Whether the transaction is segwit is guessed from this bucket alone.
    b.witness = std::any_of(b.coins.begin(), b.coins.end(),
                            [](const auto& c) { return c->is_segwit(/*guess_for_address=*/true); });
    bool first = true;
    for (const auto& c : b.coins) {
      // The input weight depends on b.witness, so that flag has to be settled over the whole
      // bucket before this loop.
      b.weight += static_cast<std::int64_t>(estimated_input_weight(*c, b.witness));
      b.value += coin_value(*c);
      // A coin of unknown height counts as unconfirmed.
      const int h = c->block_height.value_or(0);
      // The bucket takes the height of its least confirmed coin, because its coins are spent
      // together: heights 100 and 0 make it unconfirmed.
      b.min_height = first ? h : std::min(b.min_height, h);
      first = false;
    }
    // Virtual size not rounded up, so a linear fee adds up over buckets
    // without overestimating.
    b.effective_value = constant_fee ? b.value : b.value - fee_estimator_vb(b.weight / 4);
    buckets.push_back(std::move(b));
  }
  return buckets;
}

// A second pass is needed because one witness bucket changes the weight of all the others. Buckets
// weighing 300 (witness) and 1200 (two coins, no witness) add 300 + 1200 + 2 + 2 = 1504 to the
// base.
std::int64_t CoinChooserBase::_get_tx_weight(const std::vector<Bucket>& buckets, std::int64_t base_weight) {
  std::int64_t total = base_weight;
  bool is_segwit_tx = false;
  for (const auto& b : buckets) {
    total += b.weight;
    is_segwit_tx = is_segwit_tx || b.witness;
  }
  if (is_segwit_tx) {
    total += 2;  // marker and flag
    for (const auto& b : buckets) {
      // An empty witness (one byte) for every coin of a non-witness bucket.
      if (!b.witness) total += static_cast<std::int64_t>(b.coins.size());
    }
  }
  return total;
}

// Splits the change into at most `count` amounts that resemble the payments. Their sum never
// exceeds the surplus left after the fee; whatever rounding takes off is left to the fee.
std::vector<std::int64_t> CoinChooserBase::_change_amounts(const PartialTransaction& tx, std::int64_t count,
                                                           const FeeWithChange& fee_with) {
  std::vector<std::int64_t> output_amounts;
  for (const auto& o : tx.outputs()) output_amounts.push_back(o.value.sats());
  if (output_amounts.empty()) throw std::logic_error("coin chooser: no outputs");
  const std::int64_t largest = *std::max_element(output_amounts.begin(), output_amounts.end());
  // max_change = max(1.25 x largest, 0.02 coin), compared exactly.
  const auto within_max_change = [largest](std::int64_t q) { return q <= 2'000'000 || 4 * q <= 5 * largest; };

  if (count < 1) throw std::logic_error("coin chooser: no change address");
  const std::int64_t surplus = tx.input_value() - tx.output_value();
  std::int64_t n = 1;
  std::int64_t change_amount = 0;
  // Finds the smallest number of outputs whose average share is not conspicuously large. With a
  // largest output of 10,000,000 the limit is 12,500,000, so a change of 30,000,000 (fees aside)
  // fails for n = 1 and 2 and passes for n = 3. The fee is recomputed for each n, as every added
  // output costs weight.
  for (n = 1; n <= count; ++n) {
    change_amount = std::max<std::int64_t>(0, surplus - fee_with(n));
    if (within_max_change(change_amount / n)) break;
  }
  // If no n passed, the loop ended at count + 1, while change_amount still holds the value
  // computed for `count` outputs.
  if (n > count) n = count;

  // Trailing zero digits of the outputs, to make change look like them.
  int zmin = trailing_zeroes(output_amounts[0]), zmax = zmin;
  for (auto a : output_amounts) {
    zmin = std::min(zmin, trailing_zeroes(a));
    zmax = std::max(zmax, trailing_zeroes(a));
  }
  std::vector<int> zeroes;
  // Split change varies its roundness one digit beyond the range seen: outputs with 4 and 5
  // trailing zeroes allow 3 to 6. A single change output uses the smallest count, and only for the
  // final rounding below.
  if (n > 1) {
    for (int z = std::max(0, zmin - 1); z <= zmax + 1; ++z) zeroes.push_back(z);
  } else {
    zeroes.push_back(zmin);
  }

  PRNG& p = prng();
  std::vector<std::int64_t> amounts;
  std::int64_t remaining = change_amount;
  // Each pass fixes one amount around the average of what remains and leaves the rest to later
  // ones. With 30,000,000 left and n = 3, the draw runs from 7,000,000 up to but not including
  // 13,000,000.
  while (n > 1) {
    // floor(0.7 x remaining / n) and floor(1.3 x remaining / n), exactly.
    const std::int64_t lo = floor_div(7 * remaining, 10 * n);
    const std::int64_t hi = floor_div(13 * remaining, 10 * n);
    // An empty range (a remainder of a few units) gives its lower bound.
    std::int64_t amount = hi > lo ? p.randint(lo, hi) : lo;
    // Capping the precision at one less than the digit count keeps a positive amount from rounding
    // to zero: 8412 can become 8000 at most coarsely, even if 6 zeroes were chosen.
    const int precision = std::min(p.choice(zeroes), decimal_digits(amount) - 1);
    amount = round_half_even(amount, precision);
    amounts.push_back(amount);
    remaining -= amount;
    --n;
  }
  // The last amount is rounded down, never up, so it cannot eat into the fee. With two or more
  // zeroes in zeroes[0], 123,456 becomes 123,400 and the 56 go to the fee; the loss is at most 99.
  const std::int64_t last_n = enable_output_value_rounding_ ? pow10(std::min(2, zeroes[0])) : 1;
  amounts.push_back(floor_div(remaining, last_n) * last_n);

  // Guards the fee: change above change_amount would be paid for out of it.
  const std::int64_t total = std::accumulate(amounts.begin(), amounts.end(), std::int64_t{0});
  if (total > change_amount) throw std::logic_error("coin chooser: change amounts exceed the change");
  return amounts;
}

// Amounts below the threshold are dropped, which leaves their value to the fee. An address is used
// up only by an output that is kept, so a dropped amount leaves no gap in the addresses.
TxOutputList CoinChooserBase::_change_outputs(const PartialTransaction& tx, const std::vector<std::string>& change_addrs,
                                              const FeeWithChange& fee_with, std::int64_t dust_threshold) {
  const auto amounts = _change_amounts(tx, static_cast<std::int64_t>(change_addrs.size()), fee_with);
  TxOutputList change;
  std::size_t next_addr = 0;
  for (auto amount : amounts) {
    // A zero amount is never an output, whatever the threshold.
    if (amount < dust_threshold || amount <= 0) continue;
    auto out = PartialTxOutput::from_address_and_value(change_addrs.at(next_addr++), amount);
    out->is_change = true;
    change.push_back(std::move(out));
  }
  return change;
}

// `inputs` are spent in any case, while `coins` are merely available. The fee estimator takes
// virtual bytes, and an empty `change_addrs` sends change back to the address of the first input.
PartialTransaction CoinChooserBase::make_tx(const CoinList& coins, const CoinList& inputs, const TxOutputList& outputs,
                                            const std::vector<std::string>& change_addrs,
                                            const FeeEstimatorVb& fee_estimator_vb, std::int64_t dust_threshold) {
  if (outputs.empty()) throw std::logic_error("tx outputs cannot be empty");

  // The coins in the order of their outpoints' network form, which also
  // seeds the generator: the result never depends on the order given.
  std::vector<std::pair<Bytes, std::shared_ptr<PartialTxInput>>> keyed;
  keyed.reserve(coins.size());
  for (const auto& c : coins) keyed.emplace_back(c->prevout.serialize_to_network(), c);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Bytes seed;
  // An outpoint takes 36 bytes in network form: a 32-byte transaction hash and a 4-byte index.
  seed.reserve(keyed.size() * 36);
  CoinList sorted_coins;
  sorted_coins.reserve(keyed.size());
  for (auto& [o, c] : keyed) {
    seed.insert(seed.end(), o.begin(), o.end());
    sorted_coins.push_back(std::move(c));
  }
  // Replaces any generator left from an earlier call, so repeated calls do not influence one
  // another. It must precede choose_buckets, which draws from it.
  p_.emplace(seed);

  const PartialTransaction base_tx = PartialTransaction::from_io(inputs, outputs, std::nullopt, std::nullopt, false);
  const std::int64_t input_value = base_tx.input_value();
  const std::int64_t base_weight = static_cast<std::int64_t>(base_tx.estimated_weight());
  const std::int64_t spent_amount = base_tx.output_value();
  const bool have_inputs = !inputs.empty();

  const auto fee_estimator_w = [&fee_estimator_vb](std::int64_t weight) {
    return fee_estimator_vb(static_cast<std::int64_t>(virtual_size_from_weight(static_cast<std::size_t>(weight))));
  };

  // Tests against the fee without any change output. A set that just passes may have nothing left
  // once a change output is priced in; _change_amounts then clamps the change to zero and the
  // remainder goes to the fee.
  const SufficientFunds sufficient_funds = [&](const std::vector<Bucket>& buckets, std::int64_t bucket_value_sum) {
    const std::int64_t total_input = input_value + bucket_value_sum;
    if (total_input < spent_amount) return false;
    // A transaction needs at least one input.
    if (buckets.empty() && !have_inputs) return false;
    return total_input >= spent_amount + fee_estimator_w(_get_tx_weight(buckets, base_weight));
  };

  // Runs once per candidate, and its change amounts draw from the shared generator. The change of
  // a later candidate thus depends on those scored before it.
  const TxFromBuckets tx_from_buckets = [&](const std::vector<Bucket>& buckets) {
    CoinList all_inputs = inputs;
    for (const auto& b : buckets) all_inputs.insert(all_inputs.end(), b.coins.begin(), b.coins.end());
    PartialTransaction tx = PartialTransaction::from_io(all_inputs, outputs, std::nullopt, std::nullopt, false);

    std::vector<std::string> addrs = change_addrs;
    if (addrs.empty()) {
      std::optional<std::string> first;
      if (!all_inputs.empty()) first = all_inputs.front()->address();
      if (!first) throw std::logic_error("coin chooser: no address for change");
      addrs.push_back(*first);
    }
    // Output bytes are not witness data and weigh 4 units each, so a 31-byte output adds 124.
    // Every change output is priced at the size of the first address.
    const std::int64_t output_weight = 4 * static_cast<std::int64_t>(estimated_output_size(addrs.front()));
    const std::int64_t tx_weight = _get_tx_weight(buckets, base_weight);
    const FeeWithChange fee_with = [&](std::int64_t count) { return fee_estimator_w(tx_weight + count * output_weight); };

    TxOutputList change = _change_outputs(tx, addrs, fee_with, dust_threshold);
    // Without change, the transaction built above is already final; otherwise it is rebuilt with
    // the extra outputs.
    if (!change.empty()) {
      TxOutputList all_outputs = outputs;
      all_outputs.insert(all_outputs.end(), change.begin(), change.end());
      tx = PartialTransaction::from_io(std::move(all_inputs), std::move(all_outputs), std::nullopt, std::nullopt, false);
    }
    return std::pair<PartialTransaction, TxOutputList>(std::move(tx), std::move(change));
  };

  std::vector<Bucket> buckets = bucketize_coins(sorted_coins, fee_estimator_vb);
  // A bucket that costs more than it holds is never worth spending.
  std::erase_if(buckets, [](const Bucket& b) { return b.effective_value <= 0; });

  // The callbacks capture locals of this function by reference, so the penalty function must not
  // outlive this call.
  ScoredCandidate winner = choose_buckets(buckets, sufficient_funds, penalty_func(base_tx, tx_from_buckets));
  logger().info(fmt::format("using {} inputs", winner.tx.inputs().size()));
  json descs = json::array();
  for (const auto& b : winner.buckets) descs.push_back(b.desc);
  logger().info("using buckets: " + to_literal(descs));
  // A member is not moved implicitly on return, so without std::move the transaction would be
  // copied.
  return std::move(winner.tx);
}

// ---------------------------------------------------------------------------
// CoinChooserRandom

std::vector<std::vector<Bucket>> CoinChooserRandom::bucket_candidates_any(const std::vector<Bucket>& buckets,
                                                                         const SufficientFunds& sufficient_funds) {
  if (buckets.empty()) {
    // Returns one candidate holding no buckets, not an empty list: the caller needs something to
    // score when the fixed inputs already pay for everything.
    if (sufficient_funds({}, 0)) return {{}};
    throw NotEnoughFunds();
  }
  // Index sets, deduplicated, kept in the order first found.
  std::vector<std::vector<std::size_t>> candidates;
  // Index sets are sorted before they are added, so the same buckets reached through different
  // permutations count once.
  std::set<std::vector<std::size_t>> seen;
  const auto add = [&](std::vector<std::size_t> c) {
    if (seen.insert(c).second) candidates.push_back(std::move(c));
  };
  // Every single bucket that suffices becomes a candidate, so these do not depend on the luck of
  // the shuffles.
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    if (sufficient_funds({buckets[i]}, buckets[i].value)) add({i});
  }

  // One bucket gets 1 attempt, two get 11, and from eleven on the cap of 100 applies. The list is
  // not empty here, so size() - 1 cannot wrap around.
  const std::size_t attempts = std::min<std::size_t>(100, (buckets.size() - 1) * 10 + 1);
  std::vector<std::size_t> permutation(buckets.size());
  std::iota(permutation.begin(), permutation.end(), std::size_t{0});
  PRNG& p = prng();
  std::vector<Bucket> bkts;
  for (std::size_t attempt = 0; attempt < attempts; ++attempt) {
    // Each shuffle continues from the previous permutation, not from the sorted one.
    p.shuffle(permutation);
    bkts.clear();
    std::int64_t sum = 0;
    bool found = false;
    for (std::size_t count = 0; count < permutation.size(); ++count) {
      const Bucket& b = buckets[permutation[count]];
      bkts.push_back(b);
      sum += b.value;
      if (sufficient_funds(bkts, sum)) {
        std::vector<std::size_t> taken(permutation.begin(), permutation.begin() + static_cast<std::ptrdiff_t>(count) + 1);
        std::sort(taken.begin(), taken.end());
        add(std::move(taken));
        found = true;
        break;
      }
    }
    // The prefix had grown to all the buckets without sufficing. The caller catches this and moves
    // on to its next class of coins.
    if (!found) throw NotEnoughFunds();
  }

  std::vector<std::vector<Bucket>> out;
  out.reserve(candidates.size());
  for (const auto& c : candidates) {
    std::vector<Bucket> sel;
    sel.reserve(c.size());
    for (auto i : c) sel.push_back(buckets[i]);
    // A random prefix may hold buckets that its last one made needless: for a need of 6, the
    // values 1, 2, 7 shrink to 7 alone. Different index sets can end up as the same candidate.
    out.push_back(strip_unneeded(std::move(sel), sufficient_funds));
  }
  return out;
}

std::vector<std::vector<Bucket>> CoinChooserRandom::bucket_candidates_prefer_confirmed(
    const std::vector<Bucket>& buckets, const SufficientFunds& sufficient_funds) {
  std::vector<Bucket> classes[3];  // confirmed, unconfirmed, unconfirmed parents or local
  // The lowest height in the bucket decides: above 0, exactly 0, or negative.
  for (const auto& b : buckets) classes[b.min_height > 0 ? 0 : b.min_height == 0 ? 1 : 2].push_back(b);

  std::vector<Bucket> already_selected;
  std::int64_t already_sum = 0;
  std::optional<std::vector<std::vector<Bucket>>> candidates;
  for (const auto& cls : classes) {
    const SufficientFunds sfunds = [&](const std::vector<Bucket>& bkts, std::int64_t bucket_value_sum) {
      // The test must count the classes already taken in full, both their buckets (for the weight)
      // and their value.
      if (already_selected.empty()) return sufficient_funds(bkts, bucket_value_sum);
      return sufficient_funds(concat(already_selected, bkts), bucket_value_sum + already_sum);
    };
    try {
      candidates = bucket_candidates_any(cls, sfunds);
      break;
    } catch (const NotEnoughFunds&) {
      // A class that falls short is taken whole before the next is tried, so later classes only
      // have to cover the gap.
      already_selected.insert(already_selected.end(), cls.begin(), cls.end());
      already_sum += value_sum(cls);
    }
  }
  if (!candidates) throw NotEnoughFunds();

  std::vector<std::vector<Bucket>> out;
  out.reserve(candidates->size());
  // Strips the combined set against the original test. If confirmed values 3 and 1 fall short of 8
  // and an unconfirmed 10 is added, only the 10 remains.
  for (const auto& c : *candidates) out.push_back(strip_unneeded(concat(already_selected, c), sufficient_funds));
  return out;
}

ScoredCandidate CoinChooserRandom::choose_buckets(const std::vector<Bucket>& buckets,
                                                  const SufficientFunds& sufficient_funds,
                                                  const PenaltyFunc& penalty_func) {
  const auto candidates = bucket_candidates_prefer_confirmed(buckets, sufficient_funds);
  std::optional<ScoredCandidate> winner;
  for (const auto& c : candidates) {
    ScoredCandidate scored = penalty_func(c);
    // The strict comparison lets the earliest candidate win a tie, which keeps the choice
    // reproducible.
    if (!winner || scored.penalty < winner->penalty) winner.emplace(std::move(scored));
  }
  if (!winner) throw std::logic_error("coin chooser: no candidates");
  logger().info(fmt::format("Total number of buckets: {}", buckets.size()));
  logger().info(fmt::format("Num candidates considered: {}. Winning penalty: {}", candidates.size(),
                            float_repr(winner->penalty)));
  return std::move(*winner);
}

// ---------------------------------------------------------------------------
// CoinChooserPrivacy

CoinChooserPrivacy::CoinChooserPrivacy(bool enable_output_value_rounding)
    : CoinChooserRandom(enable_output_value_rounding, "coinchooser.CoinChooserPrivacy") {}

// The key is the output script in hex, so coins paid to the same script share a bucket and are
// spent together or not at all.
std::vector<std::string> CoinChooserPrivacy::keys(const CoinList& coins) const {
  std::vector<std::string> out;
  out.reserve(coins.size());
  for (const auto& c : coins) {
    auto spk = c->scriptpubkey();
    if (!spk) throw std::logic_error("coin chooser: coin without output script");
    out.push_back(bh2u(*spk));
  }
  return out;
}

CoinChooserBase::PenaltyFunc CoinChooserPrivacy::penalty_func(const PartialTransaction& base_tx,
                                                              TxFromBuckets tx_from_buckets) const {
  // The bounds for inconspicuous change come from the payments alone, so they are computed once
  // and hold for every candidate.
  std::int64_t smallest = 0, largest = 0;
  bool first = true;
  for (const auto& o : base_tx.outputs()) {
    const std::int64_t v = o.value.sats();
    smallest = first ? v : std::min(smallest, v);
    largest = first ? v : std::max(largest, v);
    first = false;
  }
  const double min_change = 0.75 * static_cast<double>(smallest);
  const double max_change = 1.33 * static_cast<double>(largest);
  return [min_change, max_change, tx_from_buckets = std::move(tx_from_buckets)](const std::vector<Bucket>& buckets) {
    // Each bucket beyond the first costs one point, as it links another script to the payment.
    // Converting before subtracting makes an empty selection -1 instead of a huge unsigned number.
    double badness = static_cast<double>(buckets.size()) - 1;
    auto [tx, change_outputs] = tx_from_buckets(buckets);
    std::int64_t change_sats = 0;
    for (const auto& o : change_outputs) change_sats += o->value.sats();
    const double change = static_cast<double>(change_sats);
    if (change_sats == 0) {
      // no change is best
    } else if (change < min_change) {
      // With a smallest output of 1,000,000, min_change is 750,000; change of 500,000 adds 250,000
      // / 760,000, about 0.33. The 10000 keeps the divisor above zero and softens the penalty for
      // tiny payments.
      badness += (min_change - change) / (min_change + 10000);
      // Change that small is worth little and costs fees later.
      if (change_sats < COIN / 1000) badness += 1;
    } else if (change > max_change) {
      // With a largest output of 10,000,000, max_change is 13,300,000; change of 20,000,000 adds
      // 6,700,000 / 13,310,000, about 0.5.
      badness += (change - max_change) / (max_change + 10000);
      // Large change reveals the wallet's wealth.
      badness += change / static_cast<double>(COIN * 5);
    }
    return ScoredCandidate{badness, std::move(tx), buckets};
  };
}

// ---------------------------------------------------------------------------
// Registry

const std::map<std::string, CoinChooserFactory> COIN_CHOOSERS = {
    {"Privacy", [](bool rounding) -> std::unique_ptr<CoinChooserBase> {
       return std::make_unique<CoinChooserPrivacy>(rounding);
     }},
};

// A missing, non-string or unknown setting falls back to "Privacy", so the returned name is a key
// of COIN_CHOOSERS.
std::string get_name(const SimpleConfig& config) {
  const json v = config.get("coin_chooser");
  if (v.is_string() && COIN_CHOOSERS.count(v.get<std::string>())) return v.get<std::string>();
  return "Privacy";
}

// at() relies on get_name returning a registered name; renaming the "Privacy" entry means changing
// the fallback as well. Output rounding is on unless configured otherwise.
std::unique_ptr<CoinChooserBase> get_coin_chooser(const SimpleConfig& config) {
  return COIN_CHOOSERS.at(get_name(config))(config.get_bool("coin_chooser_output_rounding", true));
}

}  // namespace vantorel
