// The swap commands: `normal_swap` (coins on chain out, Lightning funds in)
// and `reverse_swap` (Lightning funds out, coins on chain in), each with a
// dry run that only asks the service for its current fees.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "core/asyncio.h"
#include "core/literal.h"
#include "lightning/ln_commands.h"
#include "lightning/lnwallet.h"
#include "lightning/submarine_swaps.h"
#include "wallet/wallet.h"

namespace vantorel::ln {
namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

using Awaitable = boost::asio::awaitable<json>;

// The default of the optional arguments in the command table below: a JSON null.
const json none = nullptr;

// Walks from the wallet to its Lightning worker to that worker's swap manager. A command without a
// wallet, a worker that is not an LNWallet and a node without a swap manager all end in the same
// error. The commands keep the returned pointer in their coroutine frame, so the manager outlives
// each co_await.
std::shared_ptr<SwapManager> swaps_of(const CommandArgs& args) {
  auto node = args.wallet ? std::dynamic_pointer_cast<LNWallet>(args.wallet->lnworker()) : nullptr;
  if (!node) throw VantorelError("Lightning is not available for this wallet.");
  auto swaps = node->swap_manager();
  if (!swaps) throw VantorelError("Lightning is not available for this wallet.");
  return swaps;
}

// Only the exact text "dryrun" counts; another spelling is treated as an amount and goes to
// amount_sat().
bool is_dryrun(const json& value) { return value.is_string() && value.get_ref<const std::string&>() == "dryrun"; }

// An amount in coins to base units.
std::int64_t amount_sat(const json& amount, const std::string& name) {
  // Zero and negative amounts are refused here, as is whatever satoshis() does not turn into an
  // integer. The callers can therefore pass the result on without a range check of their own.
  const json sats = satoshis(amount);
  if (!sats.is_number_integer() || sats.get<std::int64_t>() <= 0)
    throw ValueError("Invalid amount for " + name + ": " + to_literal(amount));
  return sats.get<std::int64_t>();
}

// An amount that could not be worked out is shown as null, not as zero.
json coins_or_null(const std::optional<std::int64_t>& sat) {
  return sat ? json(commands::format_satoshis(*sat)) : json(nullptr);
}

// The position of "dryrun" picks the direction of the calculation: the other amount is the one
// that must be given. The Lightning amount is tested first, so with "dryrun" in both places the
// first branch runs and the on-chain text is then read as an amount. In a dry run txid stays null.
Awaitable cmd_normal_swap(Commands&, CommandArgs& args) {
  auto swaps = swaps_of(args);
  const json onchain = args.get("onchain_amount");
  const json lightning = args.get("lightning_amount");
  std::optional<std::int64_t> onchain_sat;
  std::optional<std::int64_t> lightning_sat;
  json txid = nullptr;
  if (is_dryrun(lightning)) {
    // The fees must have arrived before the conversion below, which works from them.
    co_await swaps->get_pairs();
    onchain_sat = amount_sat(onchain, "onchain_amount");
    lightning_sat = swaps->get_recv_amount(onchain_sat, /*is_reverse=*/false);
  } else if (is_dryrun(onchain)) {
    co_await swaps->get_pairs();
    lightning_sat = amount_sat(lightning, "lightning_amount");
    onchain_sat = swaps->get_send_amount(lightning_sat, /*is_reverse=*/false);
  } else {
    lightning_sat = amount_sat(lightning, "lightning_amount");
    onchain_sat = amount_sat(onchain, "onchain_amount");
    std::optional<std::string> password = args.password;
    // Both amounts go out as the user gave them; nothing here recomputes one from the other. The
    // dereferences hold because amount_sat() either returned a value or threw.
    txid = co_await swaps->normal_swap(*lightning_sat, *onchain_sat, std::move(password));
  }
  json out = json::object();
  out["txid"] = std::move(txid);
  out["lightning_amount"] = coins_or_null(lightning_sat);
  out["onchain_amount"] = coins_or_null(onchain_sat);
  co_return out;
}

// The mirror of cmd_normal_swap: the Lightning amount is what is sent and the on-chain amount what
// is received, so get_recv_amount() starts from the Lightning side here. It takes no password, and
// success stays null in a dry run.
Awaitable cmd_reverse_swap(Commands&, CommandArgs& args) {
  auto swaps = swaps_of(args);
  const json lightning = args.get("lightning_amount");
  const json onchain = args.get("onchain_amount");
  std::optional<std::int64_t> onchain_sat;
  std::optional<std::int64_t> lightning_sat;
  json success = nullptr;
  if (is_dryrun(onchain)) {
    co_await swaps->get_pairs();
    lightning_sat = amount_sat(lightning, "lightning_amount");
    onchain_sat = swaps->get_recv_amount(lightning_sat, /*is_reverse=*/true);
  } else if (is_dryrun(lightning)) {
    co_await swaps->get_pairs();
    onchain_sat = amount_sat(onchain, "onchain_amount");
    lightning_sat = swaps->get_send_amount(onchain_sat, /*is_reverse=*/true);
  } else {
    lightning_sat = amount_sat(lightning, "lightning_amount");
    onchain_sat = amount_sat(onchain, "onchain_amount");
    success = co_await swaps->reverse_swap(*lightning_sat, *onchain_sat);
  }
  json out = json::object();
  out["success"] = std::move(success);
  out["lightning_amount"] = coins_or_null(lightning_sat);
  out["onchain_amount"] = coins_or_null(onchain_sat);
  co_return out;
}

#pragma GCC diagnostic pop

}  // namespace

// Repeated or concurrent calls register the commands once. Should the registration throw, the flag
// stays unset and the next call tries again.
void register_swap_commands() {
  static std::once_flag once;
  std::call_once(once, [] {
    init_command_table();
    // Each entry lists the amount to be sent first: on chain for normal_swap, Lightning for
    // reverse_swap. The two orders differ on purpose and must match what callers pass.
    const std::vector<CommandDeclaration> table = {
        {"normal_swap", "wpn", {"onchain_amount", "lightning_amount"}, {{"password", none}, {"wallet", none}},
         std::string("Send coins on chain to the swap service and receive the value, less its fees, over "
                     "Lightning. With \"dryrun\" as the Lightning amount, show what the on-chain amount would "
                     "give; with \"dryrun\" as the on-chain amount, what the Lightning amount needs. Amounts are "
                     "in coins."),
         cmd_normal_swap},
        {"reverse_swap", "wn", {"lightning_amount", "onchain_amount"}, {{"wallet", none}},
         std::string("Pay the swap service over Lightning and receive coins on chain, claimed once the "
                     "service's lockup is confirmed. With \"dryrun\" as the on-chain amount, show what the "
                     "Lightning amount would give; with \"dryrun\" as the Lightning amount, what the on-chain "
                     "amount needs. Amounts are in coins."),
         cmd_reverse_swap},
    };
    for (const CommandDeclaration& command : table) register_command(command);
  });
}

}  // namespace vantorel::ln
