// Coins, freezing, change, lock time, building, bumping, cpfp, dscancel,
// PSBT filling and signing.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/asyncio.h"
#include "core/bitcoin.h"
#include "core/format.h"
#include "core/i18n.h"
#include "core/simple_config.h"
#include "core/tx_sign.h"
#include "core/util.h"
#include "wallet/coinchooser.h"
#include "wallet/plugin_hooks.h"
#include "wallet/wallet.h"

namespace vantorel {

// ---------------------------------------------------------------------------
// Random source

namespace {

// Guards the variable below, not the calls made through it: random_below runs the source unlocked,
// so an installed source must cope with several threads at once.
std::mutex g_random_mutex;
WalletRandomBelow g_random_source;  // empty: the default generator (under g_random_mutex)

// The distribution's upper bound is inclusive, hence n - 1. With n = 0 that would wrap to
// 4294967295, so the caller has to rule zero out first, as random_below does. The generator is
// thread_local and therefore needs no lock.
std::uint32_t default_random_below(std::uint32_t n) {
  thread_local std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<std::uint32_t> dist(0, n - 1);
  return dist(generator);
}

// A uniform draw in [0, n), n > 0.
std::uint32_t random_below(std::uint32_t n) {
  if (n == 0) throw std::logic_error("random_below: empty range");
  WalletRandomBelow source;
  {
    // The function is copied under the mutex and called after its release, so a slow source holds
    // up nobody and a source that calls set_wallet_tx_random_source does not deadlock.
    std::lock_guard<std::mutex> guard(g_random_mutex);
    source = g_random_source;
  }
  const std::uint32_t r = source ? source(n) : default_random_below(n);
  // An installed source is held to the range too: callers use the result as a vector index, where
  // n itself would already be past the end.
  if (r >= n) throw std::logic_error("random source returned a value out of range");
  return r;
}

std::string cannot_bump_fee_text(const std::string& reason) { return _("Cannot bump fee") + ": " + reason; }
std::string cannot_cancel_text(const std::string& reason) { return _("Cannot cancel transaction") + ": " + reason; }

// Round half to even of a decimal to an integer.
std::int64_t round_half_even(const Decimal& d) { return d.to_integral(Rounding::ROUND_HALF_EVEN).to_int64(); }

// Integer division rounded to the nearest, a tie going to the even result
// (both operands non-negative, divisor positive).
std::int64_t div_round_half_even(std::int64_t numerator, std::int64_t divisor) {
  // 5 / 2 gives q = 2, r = 1: a tie with q even, so 2 stays. 7 / 2 gives q = 3, r = 1: a tie with
  // q odd, so the result is 4.
  std::int64_t q = numerator / divisor;
  const std::int64_t r = numerator % divisor;
  if (2 * r > divisor || (2 * r == divisor && (q % 2) != 0)) ++q;
  return q;
}

// Turns a rate per byte into the size-to-fee function the coin chooser takes; a rate of 5 becomes
// 5000 per kilobyte. The rate is captured by value, so the function may outlive the argument.
FeeEstimatorVb fee_estimator_for_rate(const Decimal& fee_rate_per_byte) {
  const Decimal per_kb = fee_rate_per_byte * Decimal(1000);
  return [per_kb](std::int64_t size) { return SimpleConfig::estimate_fee_for_feerate(per_kb, size); };
}

std::string txid_of_prevout(const TxInput& txin) { return txin.prevout.txid_hex(); }

}  // namespace

// Passing an empty function brings the default generator back, because random_below tests the
// source before it calls it.
void set_wallet_tx_random_source(WalletRandomBelow source) {
  std::lock_guard<std::mutex> guard(g_random_mutex);
  g_random_source = std::move(source);
}

// Returns the local tip height, or 0, which locks nothing, when there is no network, the tip is
// stale or the height is negative. At tip 800000 about nine calls in ten give 800000; the others
// give 799901 to 800000, since random_below(100) yields 0 to 99.
std::uint32_t get_locktime_for_new_transaction(const WalletNetwork* network) {
  if (network == nullptr) return 0;
  if (network->is_tip_stale()) return 0;
  std::int64_t height = network->get_local_height();
  if (height < 0) return 0;
  // Sometimes pick a lock time a little in the past, so that transactions
  // made with a delay (e.g. by a privacy tool) do not stand out.
  if (random_below(10) == 0) height = std::max<std::int64_t>(0, height - random_below(100));
  // The height cannot be negative here, so the cast does not wrap: height 50 less a draw of 80 was
  // raised to 0 above.
  return static_cast<std::uint32_t>(height);
}

// ---------------------------------------------------------------------------
// Coins, freezing, change

std::vector<Coin> Abstract_Wallet::get_spendable_coins(const AddressDomain& domain, bool nonlocal_only) const {
  // Both frozen sets are copied under the lock and the coins are gathered without it, so a freeze
  // made meanwhile shows only in the next call. Frozen addresses are handed to get_utxos; single
  // frozen coins are filtered out here by their outpoint string.
  std::set<std::string> frozen_addresses;
  std::set<std::string> frozen_coins;
  {
    std::lock_guard<std::recursive_mutex> guard(lock);
    frozen_addresses = frozen_addresses_;
    frozen_coins = frozen_coins_;
  }
  const bool confirmed_only = config().get_bool("confirmed_only", false);
  std::vector<Coin> utxos = get_utxos(domain, &frozen_addresses, /*mature_only=*/true, confirmed_only, nonlocal_only);
  std::vector<Coin> out;
  out.reserve(utxos.size());
  for (auto& coin : utxos)
    if (!frozen_coins.contains(coin->prevout.to_str())) out.push_back(std::move(coin));
  return out;
}

bool Abstract_Wallet::is_frozen_address(const std::string& address) const {
  std::lock_guard<std::recursive_mutex> guard(lock);
  return frozen_addresses_.contains(address);
}

bool Abstract_Wallet::is_frozen_coin(const std::string& outpoint) const {
  std::lock_guard<std::recursive_mutex> guard(lock);
  return frozen_coins_.contains(outpoint);
}

// All or nothing: ownership of the whole list is checked before the first change, so one foreign
// address returns false and leaves set and database as they were. Freezing a frozen address, or
// thawing one that is not frozen, has no effect on the set and still returns true.
bool Abstract_Wallet::set_frozen_state_of_addresses(const std::vector<std::string>& addresses, bool freeze) {
  for (const auto& address : addresses)
    if (!is_mine(address)) return false;
  std::lock_guard<std::recursive_mutex> guard(lock);
  for (const auto& address : addresses) {
    if (freeze)
      frozen_addresses_.insert(address);
    else
      frozen_addresses_.erase(address);
  }
  // The complete set is written, not the difference, and still under the lock, so two threads
  // cannot store their versions in the wrong order.
  db_->put("frozen_addresses", json(std::vector<std::string>(frozen_addresses_.begin(), frozen_addresses_.end())));
  return true;
}

// There is no ownership check here, unlike for addresses. The strings must have the form
// prevout.to_str() gives, because get_spendable_coins compares them literally; an outpoint written
// in another way would be stored but would freeze nothing.
void Abstract_Wallet::set_frozen_state_of_coins(const std::vector<std::string>& outpoints, bool freeze) {
  std::lock_guard<std::recursive_mutex> guard(lock);
  for (const auto& outpoint : outpoints) {
    if (freeze)
      frozen_coins_.insert(outpoint);
    else
      frozen_coins_.erase(outpoint);
  }
  db_->put("frozen_coins", json(std::vector<std::string>(frozen_coins_.begin(), frozen_coins_.end())));
}

bool Abstract_Wallet::is_address_reserved(const std::string& address) const {
  std::lock_guard<std::recursive_mutex> guard(lock);
  return reserved_addresses_.contains(address);
}

// A foreign address is ignored without an error. A reserved address is passed over by
// calc_unused_change_addresses even while it has no history, so it is not handed out as fresh
// change.
void Abstract_Wallet::set_reserved_state_of_address(const std::string& address, bool reserved) {
  if (!is_mine(address)) return;
  std::lock_guard<std::recursive_mutex> guard(lock);
  if (reserved)
    reserved_addresses_.insert(address);
  else
    reserved_addresses_.erase(address);
  db_->put("reserved_addresses",
           json(std::vector<std::string>(reserved_addresses_.begin(), reserved_addresses_.end())));
}

// Exporting needs key material held in software, so a missing keystore or one of another kind
// gives false even when the wallet is not watching-only.
bool Abstract_Wallet::can_export() const {
  if (is_watching_only()) return false;
  const auto ks = get_keystore();
  return ks != nullptr && dynamic_cast<const Software_KeyStore*>(ks.get()) != nullptr;
}

// Also prunes not_old_change_addresses_ for good: addresses that have become old leave the list,
// and later calls have fewer to scan. The lock is held throughout, because the list and the
// reserved set must not change under the loops.
std::vector<std::string> Abstract_Wallet::calc_unused_change_addresses() {
  std::lock_guard<std::recursive_mutex> guard(lock);
  std::erase_if(not_old_change_addresses_, [this](const std::string& a) { return address_is_old(a); });
  std::vector<std::string> unused;
  for (const auto& address : not_old_change_addresses_)
    if (get_address_history_len(address) == 0 && !reserved_addresses_.contains(address)) unused.push_back(address);
  return unused;
}

// Preferred addresses win even when the wallet's change setting is off. Otherwise unused change
// addresses are taken and, if there are none and allow_reuse is set, one existing change address.
// An empty result is normal, for instance with change turned off and no preference, so callers
// must handle it.
std::vector<std::string> Abstract_Wallet::get_change_addresses_for_new_transaction(
    const std::optional<std::vector<std::string>>& preferred, bool allow_reuse) {
  std::vector<std::string> change_addrs;
  bool use_change = false;
  bool multiple_change = false;
  {
    std::lock_guard<std::recursive_mutex> guard(lock);
    use_change = use_change_;
    multiple_change = multiple_change_;
  }
  if (preferred && !preferred->empty()) {
    change_addrs = *preferred;
  } else if (use_change) {
    change_addrs = calc_unused_change_addresses();
    if (change_addrs.empty() && allow_reuse) {
      const auto last = get_change_addresses(-gap_limit_for_change);
      // One address is drawn at random so that reuse does not always fall on the same one. The
      // emptiness test matters, since random_below(0) throws.
      if (!last.empty()) change_addrs = {last[random_below(static_cast<std::uint32_t>(last.size()))]};
    }
  }
  // Preferred addresses pass through the same checks as the wallet's own. This happens before the
  // list is cut, so an invalid address throws even if it would have been cut off.
  for (const auto& address : change_addrs) {
    if (!is_address(address)) throw std::logic_error("invalid change address: " + address);
    check_address_for_corruption(address);
  }
  // With three unused addresses and multiple_change off, only the first survives; with it on, up
  // to max_change_outputs do.
  const std::size_t max_change = multiple_change ? static_cast<std::size_t>(max_change_outputs) : 1;
  if (change_addrs.size() > max_change) change_addrs.resize(max_change);
  return change_addrs;
}

std::optional<std::string> Abstract_Wallet::get_single_change_address_for_new_transaction(
    const std::optional<std::vector<std::string>>& preferred, bool allow_reuse) {
  const auto addrs = get_change_addresses_for_new_transaction(preferred, allow_reuse);
  if (addrs.empty()) return std::nullopt;
  return addrs.front();
}

// Goes from unused change addresses to a random used one and at last to a receiving address, so it
// does not come back empty-handed for want of change addresses. It does not look at use_change_,
// since a sweep needs a destination whatever the change setting is.
std::string Abstract_Wallet::get_new_sweep_address_for_channel() {
  std::string address;
  const auto unused = calc_unused_change_addresses();
  if (!unused.empty()) {
    address = unused.front();
  } else {
    const auto last = get_change_addresses(-gap_limit_for_change);
    if (!last.empty())
      address = last[random_below(static_cast<std::uint32_t>(last.size()))];
    else
      address = get_receiving_address();
  }
  check_address_for_corruption(address);
  return address;
}

// The leading :: is needed: inside the class the member of the same name hides the free function.
// Offline, nullopt is passed and the free function settles the value.
std::int64_t Abstract_Wallet::relayfee() const {
  const auto net = network();
  return ::vantorel::relayfee(net ? net->relay_fee() : std::nullopt);
}

std::int64_t Abstract_Wallet::dust_threshold() const {
  const auto net = network();
  return ::vantorel::dust_threshold(net ? net->relay_fee() : std::nullopt);
}

// ---------------------------------------------------------------------------
// Building

namespace {

// The txid is kept beside the transaction because make_unsigned_transaction must recognise coins
// this transaction created. is_local selects the fee floor there: a transaction that was not
// broadcast has no relay rule for replacements to meet.
struct BaseTxForBatching {
  std::string txid;
  std::shared_ptr<PartialTransaction> tx;
  bool is_local = false;
};

// The unconfirmed payment new outputs may be added to, with its txid (the
// partial form without signatures may not have one).
std::optional<BaseTxForBatching> find_base_tx_for_batching(const Abstract_Wallet& wallet) {
  // Holds the last local match while the loop goes on. A broadcast match is returned at once and
  // so takes precedence; the local one is used only when the history yields no other.
  std::optional<BaseTxForBatching> candidate;
  const auto& db = wallet.db();
  for (const HistoryItem& item : wallet.get_history()) {
    const int height = item.tx_mined_status.height;
    if (item.tx_mined_status.conf.value_or(0) > 0) continue;
    if (height != TX_HEIGHT_UNCONFIRMED && height != TX_HEIGHT_UNCONF_PARENT && height != TX_HEIGHT_LOCAL) continue;
    // Only transactions that lower the wallet's balance count as payments; a delta of 0 or more
    // means that nothing net was spent.
    if (item.delta >= 0) continue;
    const auto tx = db->get_transaction(item.txid);
    if (!tx) continue;
    bool skip = false;
    const auto outs = tx->outputs();
    // An own output that is already spent rules the transaction out: a replacement gets another
    // txid, and the transaction spending that output would become invalid.
    for (std::size_t i = 0; i < outs.size() && !skip; ++i) {
      if (wallet.is_mine(wallet.get_txout_address(outs[i])) &&
          db->get_spent_outpoint(item.txid, static_cast<std::uint32_t>(i)))
        skip = true;
    }
    // A single foreign input is enough to reject it, because the wallet has to sign the
    // replacement anew and could not sign that input.
    for (const auto& txin : tx->inputs()) {
      if (skip) break;
      if (!wallet.is_mine(wallet.get_txin_address(txin))) skip = true;
    }
    if (skip) continue;
    // Without signatures: the batched transaction is signed anew.
    const auto* stored_partial = dynamic_cast<const PartialTransaction*>(tx.get());
    auto partial = std::make_shared<PartialTransaction>(stored_partial ? *stored_partial
                                                                       : PartialTransaction::from_tx(*tx));
    if (stored_partial) partial->remove_signatures();
    BaseTxForBatching found{item.txid, std::move(partial), height == TX_HEIGHT_LOCAL};
    if (found.is_local) {
      candidate = std::move(found);
      continue;
    }
    // A broadcast transaction marked final has not signalled that it may be replaced. Local ones
    // have left the loop body before this test, as no node has to accept a replacement for them.
    if (tx->is_final()) continue;
    return found;
  }
  return candidate;
}

}  // namespace

// Passes on only the transaction, or null when there is none. make_unsigned_transaction calls the
// helper itself, since it also needs the txid and the local flag.
std::shared_ptr<PartialTransaction> Abstract_Wallet::get_unconfirmed_base_tx_for_batching() const {
  auto found = find_base_tx_for_batching(*this);
  return found ? found->tx : nullptr;
}

// Builds in one of two ways: normally the coin chooser picks inputs and change, but with a
// spend-max output all given coins are used and that output takes the rest. Both ways ask one
// size-to-fee function, to which the three forms of the fee argument are reduced first. Lock time,
// wallet data and the plugin hook follow for both.
PartialTransaction Abstract_Wallet::make_unsigned_transaction(const std::vector<Coin>& coins_in,
                                                              const TxOutputs& outputs_in, const FeeArg& fee,
                                                              const std::optional<std::string>& change_addr) {
  for (const auto& coin : coins_in)
    if (coin->already_has_some_signatures()) throw VantorelError("Some inputs already contain signatures!");

  // Work on copies of the outputs: the caller's stay as given.
  TxOutputList outputs;
  outputs.reserve(outputs_in.size());
  // Keeps the position, since the amount is filled in later. With two such outputs the remainder
  // could not be divided, so the second one throws.
  std::optional<std::size_t> i_max;
  for (std::size_t i = 0; i < outputs_in.size(); ++i) {
    outputs.push_back(std::make_shared<PartialTxOutput>(*outputs_in[i]));
    if (outputs_in[i]->value.is_max()) {
      if (i_max) throw MultipleSpendMaxTxOutputs();
      i_max = i;
    }
  }

  // Tested before add_input_info, which may wait for the network, so a missing fee estimate is
  // reported without that delay.
  if (std::holds_alternative<std::monostate>(fee) && !config().fee_per_kb()) throw NoDynamicFeeEstimates();

  // Only the list is copied. Its elements are shared pointers, so add_input_info fills in the very
  // coin objects the caller holds.
  CoinList coins(coins_in.begin(), coins_in.end());
  for (const auto& coin : coins) add_input_info(*coin);

  FeeEstimatorVb fee_estimator;
  if (std::holds_alternative<std::monostate>(fee)) {
    SimpleConfig* cfg = config_;
    fee_estimator = [cfg](std::int64_t size) { return cfg->estimate_fee(size); };
  } else if (const auto* fixed = std::get_if<std::int64_t>(&fee)) {
    const std::int64_t fixed_fee = *fixed;
    fee_estimator = [fixed_fee](std::int64_t) { return fixed_fee; };
  } else {
    const auto& fn = std::get<FeeEstimatorVb>(fee);
    // An empty function would otherwise fail only when the chooser calls it, with a
    // std::bad_function_call that says nothing about the fee.
    if (!fn) throw VantorelError("Invalid argument fee: None");
    fee_estimator = fn;
  }

  PartialTransaction tx;
  if (!i_max) {
    auto coin_chooser = get_coin_chooser(config());
    CoinList txi;
    TxOutputList txo;
    std::vector<std::string> base_change_addrs;
    std::optional<BaseTxForBatching> base;
    // Batching belongs to this branch alone; a spend-max payment does not extend an earlier
    // transaction.
    if (config().get_bool("batch_rbf", false)) base = find_base_tx_for_batching(*this);
    if (base) {
      const auto& base_tx = base->tx;
      base_tx->add_info_from_wallet(*this);
      const auto base_fee = base_tx->get_fee();
      // Without the old fee the floor for the replacement cannot be worked out, so the base is
      // left aside and the payment is built on its own.
      if (base_fee) {
        // Outputs of the base cease to exist once it is replaced, so they cannot fund its
        // replacement.
        std::erase_if(coins, [&](const Coin& c) { return txid_of_prevout(*c) == base->txid; });
        const bool is_local = base->is_local;
        const std::int64_t relay_per_kb = relayfee();
        const std::int64_t base_fee_value = *base_fee;
        FeeEstimatorVb original = fee_estimator;
        // A replacement must pay the old fee plus relay cost for its own size. With an old fee of
        // 200, a relay fee of 1000 per kilobyte and a size of 250 the floor is 200 + 250 = 450; an
        // estimate of 300 is raised to 450, one of 600 stays. A local base has a floor of 0.
        fee_estimator = [original, base_fee_value, relay_per_kb, is_local](std::int64_t size) {
          const std::int64_t lower_bound =
              is_local ? 0 : base_fee_value + div_round_half_even(std::max<std::int64_t>(0, size) * relay_per_kb, 1000);
          return std::max(lower_bound, original(size));
        };
        for (const auto& txin : base_tx->inputs().to_vector()) txi.push_back(txin);
        for (const auto& txout : base_tx->outputs().to_vector()) {
          // Old change gives up only its address. Its amount is not lost: the base's inputs are
          // all in txi, and the chooser works out new change from them. Payments are carried over
          // unchanged.
          if (txout->is_change) {
            if (auto a = txout->address()) base_change_addrs.push_back(*a);
          } else {
            txo.push_back(txout);
          }
        }
      }
    }
    // The caller's change address comes first, then the base's, so that a batched payment keeps
    // its change where it was. With neither, the wallet chooses.
    std::optional<std::vector<std::string>> preferred;
    if (change_addr)
      preferred = std::vector<std::string>{*change_addr};
    else if (!base_change_addrs.empty())
      preferred = base_change_addrs;
    const auto change_addrs = get_change_addresses_for_new_transaction(preferred);
    TxOutputList all_outputs = outputs;
    all_outputs.insert(all_outputs.end(), txo.begin(), txo.end());
    tx = coin_chooser->make_tx(coins, txi, all_outputs, change_addrs, fee_estimator, dust_threshold());
  } else {
    // Spend max: every coin, no change.
    outputs[*i_max]->value = TxOutputValue(0);
    std::int64_t sendable = 0;
    for (const auto& coin : coins) {
      const auto v = coin->value_sats();
      // Counting an unknown amount as nothing would leave it to the miners as extra fee, so it is
      // an error.
      if (!v) throw MissingTxInputAmount();
      sendable += *v;
    }
    std::int64_t other_outputs = 0;
    for (std::size_t i = 0; i < outputs.size(); ++i)
      if (i != *i_max) other_outputs += outputs[i]->value.sats();
    // Sized while the max output still holds 0. An amount takes a fixed eight bytes in a
    // transaction, so the real value filled in later does not alter the size.
    const auto sizing = PartialTransaction::from_io(coins, outputs);
    const std::int64_t fee_value = fee_estimator(static_cast<std::int64_t>(sizing.estimated_size()));
    // With coins of 100000, other outputs of 30000 and a fee of 500 the max output gets 69500.
    const std::int64_t amount = sendable - other_outputs - fee_value;
    if (amount < 0) throw NotEnoughFunds();
    outputs[*i_max]->value = TxOutputValue(amount);
    tx = PartialTransaction::from_io(coins, outputs);
  }

  tx.set_locktime(get_locktime_for_new_transaction(network().get()));
  tx.add_info_from_wallet(*this);
  // Comes last so that plugins see the transaction with its lock time and wallet data; what they
  // change is what the caller receives.
  run_hook<hooks::make_unsigned_transaction>(*this, tx);
  return tx;
}

PartialTransaction Abstract_Wallet::mktx(const TxOutputs& outputs, const std::optional<std::string>& password,
                                         const FeeArg& fee, const std::optional<std::string>& change_addr,
                                         const AddressDomain& domain, bool rbf, bool nonlocal_only,
                                         std::optional<std::int32_t> tx_version, bool sign) {
  const auto coins = get_spendable_coins(domain, nonlocal_only);
  PartialTransaction tx = make_unsigned_transaction(coins, outputs, fee, change_addr);
  // The replaceability flag and the version must be settled before signing, because signatures
  // commit to the inputs' sequence numbers and to the version.
  tx.set_rbf(rbf);
  if (tx_version) tx.set_version(*tx_version);
  if (sign) sign_transaction(tx, password);
  return tx;
}

PartialTransaction Abstract_Wallet::create_transaction(const TxOutputs& outputs, std::optional<std::int64_t> fee,
                                                       std::optional<Decimal> feerate,
                                                       const std::optional<std::string>& change_addr,
                                                       const AddressDomain& domain_addr,
                                                       const std::optional<std::vector<std::string>>& domain_coins,
                                                       bool unsigned_, std::optional<bool> rbf,
                                                       const std::optional<std::string>& password,
                                                       std::optional<std::uint32_t> locktime) {
  if (fee && feerate) throw VantorelError("Cannot specify both 'fee' and 'feerate' at the same time!");
  auto coins = get_spendable_coins(domain_addr);
  // The names narrow the spendable coins and cannot widen them: a frozen or unknown outpoint is
  // simply absent, without an error. An empty list leaves no coin at all, whereas no list leaves
  // them all.
  if (domain_coins) {
    const std::set<std::string> wanted(domain_coins->begin(), domain_coins->end());
    std::erase_if(coins, [&](const Coin& c) { return !wanted.contains(c->prevout.to_str()); });
  }
  FeeArg fee_arg;
  if (feerate) {
    fee_arg = fee_estimator_for_rate(*feerate);
  } else if (fee) {
    fee_arg = *fee;
  }
  PartialTransaction tx = make_unsigned_transaction(coins, outputs, fee_arg, change_addr);
  // Overrides the lock time make_unsigned_transaction has set. Like the flag below, it has to
  // precede signing, since a later change would invalidate the signatures.
  if (locktime) tx.set_locktime(*locktime);
  tx.set_rbf(rbf.value_or(config().get_bool("use_rbf", true)));
  if (!unsigned_) sign_transaction(tx, password);
  return tx;
}

// ---------------------------------------------------------------------------
// Replacing

namespace {

// The checks bump_fee and dscancel share: replaceable, old fee known, new
// rate higher.  Returns (quantized new rate, old fee); the reason of a
// refusal goes to `refuse`.
// The size of a transaction as the wallet estimates an unsigned one: a
// signed original measured with its real signatures would come out a byte
// or so smaller than its replacement, which is estimated with placeholder
// signatures.
std::int64_t estimated_size_as_unsigned(Abstract_Wallet& wallet, const Transaction& tx) {
  PartialTransaction copy = PartialTransaction::from_tx(tx);
  copy.add_info_from_wallet(wallet);
  return static_cast<std::int64_t>(copy.estimated_size());
}

// `refuse` has to throw: the code after each check relies on it, for instance when it dereferences
// old_fee. The new rate is quantized before the comparison, so a raise that rounding removes is
// refused. With an old fee of 1000 at size 200 the old rate is 5, and a new rate of 5 is refused
// as well.
template <typename Refuse>
std::pair<Decimal, std::int64_t> check_replacement(Abstract_Wallet& wallet, const Transaction& tx,
                                                   const Decimal& new_fee_rate_in, Refuse refuse) {
  if (tx.is_final()) refuse(_("transaction is final"));
  const Decimal new_fee_rate = quantize_feerate(new_fee_rate_in);
  const auto txid = tx.txid();
  const auto old_fee = txid ? wallet.get_tx_fee(*txid) : std::nullopt;
  if (!old_fee) refuse(_("current fee unknown"));
  const auto old_size = estimated_size_as_unsigned(wallet, tx);
  const Decimal old_fee_rate = Decimal(*old_fee) / Decimal(old_size);
  if (!(new_fee_rate > old_fee_rate)) refuse(_("The new fee rate needs to be higher than the old fee rate."));
  return {new_fee_rate, *old_fee};
}

}  // namespace

// Tries two strategies in turn, each on its own copy of the original. The first keeps the payments
// and lets the coin chooser add coins; if that is refused, the second takes the missing fee out of
// the outputs. The result is checked against the target rate before it gets a new lock time, and
// it is returned unsigned.
PartialTransaction Abstract_Wallet::bump_fee(const Transaction& tx_in, const Decimal& new_fee_rate_in,
                                             const std::optional<std::vector<Coin>>& coins_in) {
  const auto refuse = [](const std::string& reason) { throw CannotBumpFee(cannot_bump_fee_text(reason)); };
  // Plain variables, not a structured binding: the lambdas below capture them.
  const auto checked = check_replacement(*this, tx_in, new_fee_rate_in, refuse);
  const Decimal new_fee_rate = checked.first;
  const std::int64_t old_fee = checked.second;
  const auto old_txid = tx_in.txid();
  // Measured in the same way as in check_replacement, so the target fee of strategy 2 and the old
  // rate refer to the same size.
  const auto old_size = estimated_size_as_unsigned(*this, tx_in);

  // Strategy 1: keep the payments, add coins, recompute the change.
  const auto through_coinchooser = [&]() -> PartialTransaction {
    PartialTransaction tx = PartialTransaction::from_tx(tx_in);
    tx.add_info_from_wallet(*this);
    const auto old_inputs = tx.inputs().to_vector();
    const auto old_outputs = tx.outputs().to_vector();
    std::vector<std::string> old_change_addrs;
    for (const auto& o : old_outputs)
      if (o->is_change)
        if (auto a = o->address()) old_change_addrs.push_back(*a);
    // If the original had no recognised change, the list is empty and the wallet falls back to its
    // own choice of change address.
    const auto change_addrs = get_change_addresses_for_new_transaction(old_change_addrs);
    TxOutputList fixed_outputs;
    // Recognised change is left out of the fixed outputs, and the chooser recreates it with
    // whatever remains after the higher fee. Without such change, own outputs take that part and
    // only foreign ones are kept; if all outputs are ours, none can be told apart as the payment.
    if (!old_change_addrs.empty()) {
      for (const auto& o : old_outputs)
        if (!o->is_change) fixed_outputs.push_back(o);
    } else {
      if (std::all_of(old_outputs.begin(), old_outputs.end(), [](const auto& o) { return o->is_mine; }))
        refuse(_("all outputs are non-change is_mine"));
      for (const auto& o : old_outputs)
        if (!o->is_mine) fixed_outputs.push_back(o);
    }
    // This happens when all outputs were change, as in a payment to oneself. The refusal leads on
    // to strategy 2, which can lower such an output.
    if (fixed_outputs.empty()) refuse(_("could not figure out which outputs to keep"));
    CoinList coins;
    if (coins_in)
      coins.assign(coins_in->begin(), coins_in->end());
    else
      coins = get_spendable_coins(std::nullopt);
    // The original's own outputs disappear with it, so its change must not come back as a new
    // input.
    std::erase_if(coins, [&](const Coin& c) { return old_txid && txid_of_prevout(*c) == *old_txid; });
    for (const auto& c : coins) add_input_info(*c);
    // All old inputs stay in place, which makes the new transaction conflict with the original and
    // so replace it; chosen coins are only added to them.
    CoinList fixed_inputs(old_inputs.begin(), old_inputs.end());
    try {
      auto chooser = get_coin_chooser(config());
      return chooser->make_tx(coins, fixed_inputs, fixed_outputs, change_addrs, fee_estimator_for_rate(new_fee_rate),
                              dust_threshold());
    } catch (const NotEnoughFunds& e) {
      // Becomes a CannotBumpFee, so a lack of further coins also leads to strategy 2 and does not
      // end the bump.
      refuse(e.what());
    }
    throw std::logic_error("unreachable");
  };

  // Strategy 2: lower (or drop) outputs, smallest first.  Whatever an
  // output gave up already counts towards the new fee, so the next one only
  // gives what is still missing.
  const auto through_decreasing_outputs = [&]() -> PartialTransaction {
    // Starts again from tx_in, so nothing strategy 1 did to its copy carries over.
    PartialTransaction tx = PartialTransaction::from_tx(tx_in);
    tx.add_info_from_wallet(*this);
    auto inputs = tx.inputs().to_vector();
    auto outputs = tx.outputs().to_vector();
    // The candidates point to the same objects as `outputs`, so setting a value below changes the
    // transaction's output directly.
    std::vector<std::shared_ptr<PartialTxOutput>> candidates;
    for (const auto& o : outputs)
      if (o->is_mine) candidates.push_back(o);
    // Own outputs are the first choice, since lowering them costs the recipients nothing. Only
    // without any do the other outputs pay, except one that matches the address and amount the
    // plugin hook reports as an extra fee; that one must stay whole.
    if (candidates.empty()) {
      const auto extra_fee = run_hook<hooks::get_tx_extra_fee>(*this, static_cast<const Transaction&>(tx));
      for (const auto& o : outputs) {
        if (extra_fee && o->address() == extra_fee->first && !o->value.is_max() &&
            o->value.sats() == extra_fee->second)
          continue;
        candidates.push_back(o);
      }
    }
    if (candidates.empty()) refuse(_("no outputs at all??"));
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return a->value.sats() < b->value.sats(); });
    // At size 200, old fee 200 and a new rate of 5 the target is 1000, so 800 is missing.
    const std::int64_t target_fee = round_half_even(Decimal(old_size) * new_fee_rate);
    std::int64_t missing = target_fee - old_fee;
    const std::int64_t dust = dust_threshold();
    for (const auto& o : candidates) {
      if (missing <= 0) break;
      const std::int64_t value = o->value.sats();
      // With 800 missing, a dust limit of 294 and candidates of 500 and 10000, the 500 cannot pay
      // and stay above dust, so it is dropped and 300 remains. The next output falls to 9700 and
      // the loop ends.
      if (value - missing >= dust) {
        o->value = TxOutputValue(value - missing);
        missing = 0;
        break;
      }
      if (outputs.size() <= 1) break;  // a transaction keeps at least one output
      // Compares pointers, so exactly this output goes, even if another one has the same address
      // and amount.
      std::erase(outputs, o);
      missing -= value;
    }
    // Reached with something missing when the last remaining output could not pay the rest and
    // stay above dust.
    if (missing > 0) refuse(_("could not find suitable outputs"));
    // Sorting is turned off so that the outputs keep the order they had in the original.
    return PartialTransaction::from_io(inputs, outputs, tx.locktime(), tx.version(), /*bip69_sort=*/false);
  };

  PartialTransaction tx_new;
  int method_used = 1;
  try {
    // Only CannotBumpFee leads to the second strategy; other exceptions leave bump_fee at once. If
    // the second strategy refuses too, its reason is the one the caller sees.
    tx_new = through_coinchooser();
  } catch (const CannotBumpFee& e) {
    logger().info(std::string("CannotBumpFee when using coinchooser: ") + e.what());
    tx_new = through_decreasing_outputs();
    method_used = 2;
  }

  const auto actual_fee = tx_new.get_fee();
  // One unit of slack allows for rounding to whole units: at rate 1.5 and size 141 the exact fee
  // is 211.5, and any fee from 210.5 up passes. A miss means the construction above is
  // inconsistent, hence a logic_error and not a refusal meant for the user.
  const Decimal target_min_fee = new_fee_rate * Decimal(static_cast<std::int64_t>(tx_new.estimated_size())) - Decimal(1);
  if (!actual_fee || Decimal(*actual_fee) < target_min_fee) {
    throw std::logic_error(fmt::format(
        "bump_fee fee target was not met (method: {}). got {}, expected >={}. target rate was {}", method_used,
        actual_fee ? std::to_string(*actual_fee) : std::string("None"), target_min_fee.to_string(),
        new_fee_rate.to_string()));
  }
  // Replaces the lock time strategy 2 copied from the original, so both strategies end with a
  // current one.
  tx_new.set_locktime(get_locktime_for_new_transaction(network().get()));
  tx_new.add_info_from_wallet(*this);
  return tx_new;
}

// Makes a child that spends the first own output of `tx` and pays `fee` for itself, so that miners
// gain by taking both. Returns nothing when there is no usable own output; a fee that does not fit
// throws CannotBumpFee.
std::optional<PartialTransaction> Abstract_Wallet::cpfp(const Transaction& tx, std::int64_t fee) {
  const auto txid = tx.txid();
  if (!txid) return std::nullopt;
  std::optional<std::string> address;
  std::optional<std::size_t> index;
  const auto outs = tx.outputs();
  // Stops at the first own output. If that one turns out to be spent, later own outputs are not
  // tried.
  for (std::size_t i = 0; i < outs.size(); ++i) {
    const auto a = get_txout_address(outs[i]);
    if (a && is_mine(a)) {
      address = a;
      index = i;
      break;
    }
  }
  if (!address) return std::nullopt;
  const auto coins = get_addr_utxo(*address);
  // The address may hold several coins, so the one created by this very transaction is looked up
  // by its outpoint. A missing entry means that it is no longer unspent.
  const auto it = coins.find(TxOutpoint(bfh(*txid), static_cast<std::uint32_t>(*index)).to_str());
  if (it == coins.end() || !it->second) return std::nullopt;
  // Works on a copy, so the details add_input_info fills in do not end up in the coin found in
  // `coins`.
  Coin item = std::make_shared<PartialTxInput>(*it->second);
  add_input_info(*item);
  const auto value = item->value_sats();
  if (!value) return std::nullopt;
  if (fee < 0) throw CannotBumpFee(cannot_bump_fee_text(_("the fee must not be negative")));
  // A coin of 10000 with a fee of 1000 leaves an output of 9000. A negative remainder and one
  // below dust are told apart only to give the user the exact reason.
  const std::int64_t output_value = *value - fee;
  if (output_value < 0)
    throw CannotBumpFee(cannot_bump_fee_text(_("the fee is larger than the value of the output being spent")));
  if (output_value < dust_threshold())
    throw CannotBumpFee(cannot_bump_fee_text(_("the remaining output would be below the dust threshold")));
  std::string out_address;
  // Reuse is switched off here, so without a fresh change address an unused receiving address
  // comes next. As a last resort the coin returns to the address it came from.
  if (auto change = get_single_change_address_for_new_transaction(std::nullopt, /*allow_reuse=*/false))
    out_address = *change;
  else if (auto unused = get_unused_address())
    out_address = *unused;
  else
    out_address = *address;
  TxOutputList outputs{PartialTxOutput::from_address_and_value(out_address, TxOutputValue(output_value))};
  PartialTransaction tx_new =
      PartialTransaction::from_io({item}, outputs, get_locktime_for_new_transaction(network().get()));
  tx_new.add_info_from_wallet(*this);
  return tx_new;
}

// Cancels an unconfirmed payment by spending the wallet's inputs of it back to the wallet at a
// higher fee. The two transactions conflict over those inputs, so only one of them can confirm.
PartialTransaction Abstract_Wallet::dscancel(const Transaction& tx_in, const Decimal& new_fee_rate_in) {
  const auto refuse = [](const std::string& reason) { throw CannotDoubleSpendTx(cannot_cancel_text(reason)); };
  // Plain variables, not a structured binding: the lambdas below capture them.
  const auto checked = check_replacement(*this, tx_in, new_fee_rate_in, refuse);
  const Decimal new_fee_rate = checked.first;
  const std::int64_t old_fee = checked.second;

  PartialTransaction tx = PartialTransaction::from_tx(tx_in);
  tx.add_info_from_wallet(*this);
  CoinList inputs;
  std::int64_t value = 0;
  for (const auto& txin : tx.inputs().to_vector()) {
    // Foreign inputs are dropped, as the wallet cannot sign them; a single shared input is enough
    // for the conflict.
    if (!is_mine(get_txin_address(*txin))) continue;
    // The value recorded with the input is preferred and the wallet's own lookup is the fallback.
    // Both unknown is a refusal, since the sum below decides the fee and the output.
    const auto v = txin->value_sats() ? txin->value_sats() : get_txin_value(*txin);
    if (!v) refuse(_("the value of an input of this wallet is unknown"));
    value += *v;
    inputs.push_back(txin);
  }
  if (inputs.empty()) refuse(_("the transaction spends no coins of this wallet"));
  // An own address from the original is used again if there is one, so the cancelled payment does
  // not take up another address. An empty list leaves the choice to the wallet.
  std::vector<std::string> own_outputs;
  for (const auto& o : tx.outputs())
    if (o.is_mine)
      if (auto a = o.address()) own_outputs.push_back(*a);
  std::string out_address;
  if (auto change = get_single_change_address_for_new_transaction(own_outputs))
    out_address = *change;
  else
    out_address = get_receiving_address();
  // Holds the full input value for now, only so that the size can be estimated; the fee is taken
  // off afterwards.
  TxOutputList outputs{PartialTxOutput::from_address_and_value(out_address, TxOutputValue(value))};
  const auto est_size =
      static_cast<std::int64_t>(PartialTransaction::from_io(inputs, outputs, std::nullopt, std::nullopt, false)
                                    .estimated_size());
  const Decimal by_rate = new_fee_rate * Decimal(est_size);
  const Decimal by_relay = Decimal(old_fee) + Decimal(relayfee()) * Decimal(est_size) / Decimal(1000);
  // The fee must meet the requested rate and also exceed the old fee by the relay cost of the new
  // size. At rate 5, size 110, old fee 1000 and a relay fee of 1000 per kilobyte these are 550 and
  // 1110, so 1110 is paid. Rounding up keeps a fraction from falling short of either bound.
  const std::int64_t new_fee = std::max(by_rate, by_relay).to_integral(Rounding::ROUND_CEILING).to_int64();
  const std::int64_t output_value = value - new_fee;
  if (output_value < 0) refuse(_("the fee would be larger than the value of the wallet's inputs"));
  if (output_value < dust_threshold()) refuse(_("the remaining output would be below the dust threshold"));
  // `outputs` still owns the object that was sized, so lowering it here sets the amount for the
  // transaction built next.
  outputs[0]->value = TxOutputValue(output_value);
  PartialTransaction tx_new =
      PartialTransaction::from_io(inputs, outputs, get_locktime_for_new_transaction(network().get()));
  tx_new.add_info_from_wallet(*this);
  return tx_new;
}

// ---------------------------------------------------------------------------
// PSBT support and signing

void Abstract_Wallet::add_input_info(PartialTxInput& txin, bool only_der_suffix) {
  // An input without a recognisable address, or one that neither belongs to the wallet nor yields
  // a derivation path of it, is left untouched. For the others the previous transaction is
  // attached first, because it can still show that the address is wrong; scripts and key data
  // follow.
  const auto address = get_txin_address(txin);
  if (!address) return;
  if (!is_mine(address) && !_learn_derivation_path_for_address_from_txinout(txin, *address)) return;
  if (!txin.utxo()) {
    // Network trouble is ignored here: the input then simply stays without its previous
    // transaction, and the rest is still filled in.
    if (auto prev = get_input_tx(txin.prevout.txid_hex(), /*ignore_network_issues=*/true)) {
      if (prev->txid() != txin.prevout.txid_hex()) {
        // Not the transaction asked for (a server's answer): not used.
        logger().warning("previous transaction does not match the outpoint " + txin.prevout.to_str());
      } else {
        // The previous transaction, checked against the outpoint's txid, is
        // what the input spends; a spent output given beside it that says
        // otherwise (another amount or script) is dropped.
        PartialTxInput updated(txin);
        const auto outs = prev->outputs();
        const std::uint32_t n = txin.prevout.out_idx;
        if (updated.witness_utxo() && (n >= outs.size() || !(outs[n] == *updated.witness_utxo()))) {
          logger().warning("the spent output given for " + txin.prevout.to_str() +
                           " contradicts its previous transaction; it is replaced");
          // The contradicting output is removed before the previous transaction is attached, so
          // the two never stand side by side in `updated`. An output index beyond the end of the
          // previous transaction counts as a contradiction too.
          updated.set_witness_utxo(std::nullopt);
        }
        updated.set_utxo(prev);
        // With the previous transaction attached, the address may come out differently. The
        // scripts and keys looked up for the old address would then not fit, so the method stops
        // before adding them, though the previous transaction stays on the input.
        const bool same_address = updated.address() == address;
        txin = std::move(updated);
        if (!same_address) {
          logger().warning("input " + txin.prevout.to_str() + " does not spend from " + *address);
          return;
        }
      }
    }
  }
  txin.script_type = get_txin_type(*address);
  txin.ensure_there_is_only_one_utxo();
  txin.num_sig = num_sig();
  // A script already present is kept. UnknownTxinType leaves the field unset and does not abort
  // the filling, so one input without a known script does not stop the work on a transaction.
  if (!txin.redeem_script) {
    try {
      if (auto s = get_redeem_script(*address)) txin.redeem_script = bfh(*s);
    } catch (const UnknownTxinType&) {
    }
  }
  if (!txin.witness_script) {
    try {
      if (auto s = get_witness_script(*address)) txin.witness_script = bfh(*s);
    } catch (const UnknownTxinType&) {
    }
  }
  _add_input_sig_info(txin, *address, only_der_suffix);
}

// Outputs of others are left as they are, so their flags keep the values they had. is_mine and
// is_change are what batching, bump_fee and dscancel go by when they separate payments from
// change.
void Abstract_Wallet::add_output_info(PartialTxOutput& txout, bool only_der_suffix) {
  const auto address = txout.address();
  if (!address) return;
  if (!is_mine(address) && !_learn_derivation_path_for_address_from_txinout(txout, *address)) return;
  txout.script_type = get_txin_type(*address);
  txout.is_mine = true;
  txout.is_change = is_change(*address);
  txout.num_sig = num_sig();
  _add_txinout_derivation_info(txout, *address, only_der_suffix);
  if (!txout.redeem_script) {
    try {
      if (auto s = get_redeem_script(*address)) txout.redeem_script = bfh(*s);
    } catch (const UnknownTxinType&) {
    }
  }
  if (!txout.witness_script) {
    try {
      if (auto s = get_witness_script(*address)) txout.witness_script = bfh(*s);
    } catch (const UnknownTxinType&) {
    }
  }
}

// Keystores that are no Xpub, or have no xpub yet, are skipped, so the result may be shorter than
// the keystore list. The empty path asks for the origin of the account key itself, not of an
// address below it.
std::vector<std::pair<BIP32Node, KeyOrigin>> Abstract_Wallet::xpubs_for_psbt() const {
  std::vector<std::pair<BIP32Node, KeyOrigin>> out;
  for (const auto& ks : get_keystores()) {
    const auto* xpub = dynamic_cast<const Xpub*>(ks.get());
    if (xpub == nullptr || !xpub->xpub()) continue;
    BIP32Node node = BIP32Node::from_xkey(xpub->get_xpub_to_be_used_in_partial_tx(/*only_der_suffix=*/false));
    KeyOrigin origin = xpub->get_fp_and_derivation_to_be_used_in_partial_tx({}, /*only_der_suffix=*/false);
    out.emplace_back(std::move(node), std::move(origin));
  }
  return out;
}

std::shared_ptr<Transaction> Abstract_Wallet::get_input_tx(const std::string& txid, bool ignore_network_issues) const {
  // The wallet's own copy comes first, so known transactions need neither a connection nor a wait.
  // Null means that the transaction could not be had; callers must expect it.
  if (auto tx = db_->get_transaction(txid)) return tx;
  const auto net = network();
  if (!net || !net->is_connected()) return nullptr;
  EventLoop& loop = net->event_loop();
  // Never wait for the network on the loop thread (get_input_tx_async is
  // the path there), nor when the loop does not run.
  if (loop.is_loop_thread() || !loop.is_running()) return nullptr;
  // Parsing the answer is inside the try as well, so a malformed reply is treated like a failed
  // request: logged, then thrown again or turned into null. add_input_info compares the result's
  // txid with the outpoint before it uses the transaction.
  try {
    const std::string raw = run_sync(loop, net->get_transaction(txid, 10.0), std::chrono::seconds(10));
    return std::make_shared<Transaction>(raw);
  } catch (const std::exception& e) {
    logger().info(std::string("got network error getting input txn. err: ") + e.what() + ". txid: " + txid);
    if (!ignore_network_issues) throw;
  }
  return nullptr;
}

// Awaits the request and does not block, which makes it fit for the loop thread, where
// get_input_tx would return null for an unknown transaction. The txid is taken by value, so the
// coroutine owns it across the suspension.
asio::awaitable<std::shared_ptr<Transaction>> Abstract_Wallet::get_input_tx_async(std::string txid,
                                                                                  bool ignore_network_issues) const {
  if (auto tx = db_->get_transaction(txid)) co_return tx;
  const auto net = network();
  if (!net || !net->is_connected()) co_return nullptr;
  std::exception_ptr error;
  std::string raw;
  try {
    raw = co_await net->get_transaction(txid, 10.0);
  } catch (const std::exception& e) {
    logger().info(std::string("got network error getting input txn. err: ") + e.what() + ". txid: " + txid);
    error = std::current_exception();
  }
  // With ignore_network_issues set, a failed request looks to the caller just like an unknown
  // transaction: null in both cases.
  if (error) {
    if (!ignore_network_issues) std::rethrow_exception(error);
    co_return nullptr;
  }
  co_return std::make_shared<Transaction>(raw);
}

// True as soon as one keystore can sign one own input, which does not promise that the transaction
// will be complete afterwards. A transaction that is already complete, or is not a partial one,
// gives false.
bool Abstract_Wallet::can_sign(const Transaction& tx) const {
  const auto* ptx = dynamic_cast<const PartialTransaction*>(&tx);
  if (ptx == nullptr || ptx->is_complete()) return false;
  // Fill a copy: the caller's transaction stays as it is.
  PartialTransaction copy(*ptx);
  copy.add_info_from_wallet(const_cast<Abstract_Wallet&>(*this));
  const auto keystores = get_keystores();
  for (const auto& txin : copy.inputs()) {
    // Inputs of others are passed over without asking the keystores about them.
    if (!is_mine(get_txin_address(txin))) continue;
    for (const auto& ks : keystores)
      if (ks && ks->can_sign_txin(txin)) return true;
  }
  return false;
}

// Signs a filled-in copy and merges the result into the caller's object, so an exception while
// checking or signing leaves `tx` without partial results. Returns null if the wallet cannot sign
// or `tx` is not partial, otherwise the address of `tx`; that is no proof that a signature was
// added.
Transaction* Abstract_Wallet::sign_transaction(Transaction& tx, const std::optional<std::string>& password) {
  if (is_watching_only()) return nullptr;
  auto* ptx = dynamic_cast<PartialTransaction*>(&tx);
  if (ptx == nullptr) return nullptr;
  PartialTransaction tmp(*ptx);
  // The xpubs go only into the copy, for keystores that need them, and are taken out again before
  // the merge.
  tmp.add_info_from_wallet(*this, /*include_xpubs=*/true);
  auto keystores = get_keystores();
  // No keystore (a device included) is asked to sign an input whose
  // amount could be lied about: it needs its previous transaction (a segwit
  // one too), which add_info_from_wallet has added when the wallet or its
  // server has it.
  for (const PartialTxInput& txin : tmp.inputs()) {
    // Finished inputs and those no keystore can sign are not checked, so a transaction shared with
    // others is not refused over their inputs. All checks run before the first signature is made.
    if (txin.is_complete()) continue;
    const bool ours = std::any_of(keystores.begin(), keystores.end(),
                                  [&](const std::shared_ptr<KeyStore>& ks) { return ks && ks->can_sign_txin(txin); });
    if (ours) {
      txin.validate_data(/*for_signing=*/true);
      txin.validate_spent_amount();
    }
  }
  std::vector<std::pair<bool, std::shared_ptr<KeyStore>>> ordered;
  for (const auto& ks : keystores)
    if (ks) ordered.emplace_back(ks->ready_to_sign(), ks);
  // Keystores that are ready go first; the stable sort keeps the wallet's order within each group.
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first && !b.first; });
  for (const auto& [ready, ks] : ordered) {
    (void)ready;
    // A cancelled keystore is skipped and the next one still gets its turn, so a multisig
    // transaction can collect the other signatures. Other errors, such as a wrong password, leave
    // the method before anything is merged.
    try {
      if (ks->can_sign(tmp)) ks->sign_transaction(tmp, password);
    } catch (const UserCancelled&) {
      continue;
    }
  }
  tmp.remove_xpubs_and_bip32_paths();
  // The caller's transaction gets the wallet's knowledge before the
  // signatures are merged in: a previous transaction the wallet holds has
  // replaced, in the copy, a spent output that contradicts it, and the
  // combine would refuse the two as inconsistent.
  ptx->add_info_from_wallet(*this, /*include_xpubs=*/false);
  // Combining adds signatures from the copy to whatever the caller's transaction already carried,
  // so earlier cosigners' signatures are kept.
  ptx->combine_with_other_psbt(tmp);
  ptx->add_info_from_wallet(*this, /*include_xpubs=*/false);
  return ptx;
}

// Tests run from the least to the most specific doubt, and the order decides which text is shown.
// With all previous transactions present the amounts are known, so there is no warning; a
// transaction without inputs ends here too.
std::optional<std::string> Abstract_Wallet::get_warning_for_risk_of_burning_coins_as_fees(
    const PartialTransaction& tx) const {
  const auto ins = tx.inputs();
  if (std::all_of(ins.begin(), ins.end(), [](const PartialTxInput& t) { return t.utxo() != nullptr; }))
    return std::nullopt;
  // A segwit signature commits to the amount of the input it signs, so with a single input a false
  // amount only makes the signature invalid. With several inputs each signature vouches for its
  // own amount alone, which is why that case goes on to the last warning.
  if (ins.size() == 1 && ins[0].is_segwit() && ins[0].witness_utxo()) return std::nullopt;
  if (std::any_of(ins.begin(), ins.end(), [this](const PartialTxInput& t) { return !is_mine(get_txin_address(t)); }))
    return _("Warning") + ": " +
           _("The input amounts could not be verified as the previous transactions are missing.\n"
             "The amount of money being spent CANNOT be verified.");
  // Older signatures do not cover the input amount, so a wrong one would go unnoticed and the
  // difference would be paid as fee.
  if (std::any_of(ins.begin(), ins.end(), [](const PartialTxInput& t) { return !t.is_segwit(); }))
    return _("Warning") + ": " +
           _("The fee could not be verified. Signing non-segwit inputs is risky:\n"
             "if this transaction was maliciously modified before you sign,\n"
             "you might end up paying a higher mining fee than displayed.");
  return _("Warning") + ": " +
         _("If you received this transaction from an untrusted device, do not accept to sign it more than once,\n"
           "otherwise you could end up paying a different fee.");
}

}  // namespace vantorel
