// Building unsigned transactions for the confirm and preview dialogs: the
// transaction maker they call with a fee estimator, and what they show
// beside the result (frozen coins, the relay fee, a plugin's extra fee).
// The builder's errors pass as they are: NotEnoughFunds,
// NoDynamicFeeEstimates and MultipleSpendMaxTxOutputs of core/exceptions.h;
// the wallet's InternalAddressCorruption is told apart by
// is_internal_address_corruption (its text is for the user).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vantorel {
class PartialTxInput;
class PartialTxOutput;
class PartialTransaction;
class Transaction;
namespace interfaces {

class Wallet;

// A fee of a virtual size, in base units.
using TxBuildFeeFunction = std::function<std::int64_t(std::int64_t size)>;
// The fee estimator: nothing (the configured fee policy), a fixed fee in
// base units, or a function of the size.
using TxBuildFee = std::variant<std::monostate, std::int64_t, TxBuildFeeFunction>;
using TxBuildCoins = std::vector<std::shared_ptr<PartialTxInput>>;
// Outputs with a value or "!" (spend max).
using TxBuildOutputs = std::vector<std::shared_ptr<PartialTxOutput>>;
// The transaction maker of the dialogs: a new unsigned transaction for
// each call, never null.
using TxBuildMaker = std::function<std::shared_ptr<PartialTransaction>(const TxBuildFee& fee)>;

// An unsigned transaction from `coins` to `outputs` with the fee of `fee`
// (the outputs are copied; the caller's stay as they are).  `is_sweep`:
// the coins are external ones being swept.
std::shared_ptr<PartialTransaction> make_unsigned_transaction(Wallet& wallet, const TxBuildCoins& coins,
                                                              const TxBuildOutputs& outputs, const TxBuildFee& fee,
                                                              bool is_sweep = false);
// The maker over fixed coins and outputs; it holds the wallet view by
// reference (the window's, which outlives its dialogs).
TxBuildMaker tx_build_maker(Wallet& wallet, TxBuildCoins coins, TxBuildOutputs outputs, bool is_sweep = false);

// The wallet's spendable coins (frozen addresses and coins left out).
TxBuildCoins get_spendable_coins(const Wallet& wallet, bool nonlocal_only = false);
// The total of the wallet's frozen coins (confirmed, unconfirmed and
// unmatured), in base units.
std::int64_t get_frozen_balance(const Wallet& wallet);
// The relay fee the wallet pays at least: the server's, else the default;
// base units per 1000 bytes.
std::int64_t relayfee(const Wallet& wallet);

// The (address, amount) of a plugin's additional fee in a transaction
// (hook get_tx_extra_fee), none without one.
struct TxBuildExtraFee {
  std::string address;
  std::int64_t amount = 0;
};
std::optional<TxBuildExtraFee> get_tx_extra_fee(Wallet& wallet, const Transaction& tx);

// Whether an exception is the wallet's InternalAddressCorruption.
bool is_internal_address_corruption(std::exception_ptr e);

}  // namespace interfaces
}  // namespace vantorel
