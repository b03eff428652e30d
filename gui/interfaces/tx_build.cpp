/*
 * Builds unsigned transactions for the fee dialogs and reads the amounts shown beside them. The
 * dialog's fee choice is translated into the wallet's fee argument, the outputs are copied, and
 * the wallet's builder does the rest. A maker binds coins and outputs once, so a dialog can call
 * it again for each new fee.
 */
#include "gui/interfaces/tx_build.h"

#include "core/psbt.h"
#include "gui/interfaces/seam_detail.h"
#include "wallet/plugin_hooks.h"
#include "wallet/wallet.h"

namespace vantorel::interfaces {
namespace {

FeeArg fee_arg(const TxBuildFee& fee) {
  if (const auto* fixed = std::get_if<std::int64_t>(&fee)) return *fixed;
  if (const auto* fn = std::get_if<TxBuildFeeFunction>(&fee)) {
    // An empty function would fail when called, so it falls through to the default argument, as
    // when no fee is given.
    if (*fn) return FeeEstimatorVb(*fn);
  }
  return {};
}

}  // namespace

std::shared_ptr<PartialTransaction> make_unsigned_transaction(Wallet& wallet, const TxBuildCoins& coins,
                                                              const TxBuildOutputs& outputs, const TxBuildFee& fee,
                                                              bool /*is_sweep*/) {
  const auto w = detail::wallet_of(wallet);
  // The builder fills the outputs it is given (spend max, wallet hints):
  // each call works on copies.
  TxOutputs copies;
  copies.reserve(outputs.size());
  // Copies the output itself, not just the pointer, so the entries must not be null. The coins are
  // handed on uncopied.
  for (const auto& o : outputs) copies.push_back(std::make_shared<PartialTxOutput>(*o));
  return std::make_shared<PartialTransaction>(w->make_unsigned_transaction(coins, copies, fee_arg(fee)));
}

TxBuildMaker tx_build_maker(Wallet& wallet, TxBuildCoins coins, TxBuildOutputs outputs, bool is_sweep) {
  // Coins and outputs are moved into the closure, so it stays valid after the caller's own lists
  // are gone.
  return [&wallet, coins = std::move(coins), outputs = std::move(outputs), is_sweep](const TxBuildFee& fee) {
    return make_unsigned_transaction(wallet, coins, outputs, fee, is_sweep);
  };
}

TxBuildCoins get_spendable_coins(const Wallet& wallet, bool nonlocal_only) {
  return detail::wallet_of(wallet)->get_spendable_coins(std::nullopt, nonlocal_only);
}

std::int64_t get_frozen_balance(const Wallet& wallet) { return detail::wallet_of(wallet)->get_frozen_balance().total(); }

std::int64_t relayfee(const Wallet& wallet) { return detail::wallet_of(wallet)->relayfee(); }

std::optional<TxBuildExtraFee> get_tx_extra_fee(Wallet& wallet, const Transaction& tx) {
  const auto w = detail::wallet_of(wallet);
  const hooks::ExtraFeeOutput answer = run_hook<hooks::get_tx_extra_fee>(*w, tx);
  if (!answer) return std::nullopt;
  return TxBuildExtraFee{answer->first, answer->second};
}

bool is_internal_address_corruption(std::exception_ptr e) {
  // Rethrowing a null exception_ptr is undefined, so null is answered first.
  if (!e) return false;
  try {
    // An exception_ptr does not reveal its type; rethrowing it here and catching it is how the
    // type is tested.
    std::rethrow_exception(e);
  } catch (const InternalAddressCorruption&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace vantorel::interfaces
