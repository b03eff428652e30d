/*
 * Flattens an event of the bus into plain values that a front end can carry to its own thread
 * without holding wallet objects. translate_event visits the arguments in order, lifts the first
 * wallet argument out as the event's key and appends one plain value for each other argument, so
 * positions in the result skip that wallet. The wallet_key overloads supply the key, and the JSON
 * helpers spell out mined info and HTLCs. The two readers at the top serve the receiving side,
 * falling back instead of throwing. No state is kept between calls.
 */
#include "gui/interfaces/events.h"

#include <type_traits>

#include "core/bytes.h"
#include "core/simple_config.h"
#include "core/transaction.h"
#include "core/util.h"
#include "gui/interfaces/seam_detail.h"
#include "lightning/lnchannel_base.h"
#include "lightning/lnutil.h"
#include "wallet/wallet.h"

namespace vantorel::interfaces {

// With args {"ab", 5}, index 0 gives "ab", while index 1 (an integer) and index 2 (past the end)
// both give the fallback. An object that was null on the bus also ends up as the fallback.
std::string event_text(const Event& event, std::size_t index, const std::string& fallback) {
  if (index >= event.args.size()) return fallback;
  if (const auto* text = std::get_if<std::string>(&event.args[index])) return *text;
  return fallback;
}

// The stored kind must match exactly: a bool or a double is not converted and gives the fallback.
std::int64_t event_int(const Event& event, std::size_t index, std::int64_t fallback) {
  if (index >= event.args.size()) return fallback;
  if (const auto* value = std::get_if<std::int64_t>(&event.args[index])) return *value;
  return fallback;
}

namespace detail {

namespace {

// A missing value becomes JSON null, so its key stays present in the object.
template <typename T>
json optional_json(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

json mined_info_json(const TxMinedInfo& info) {
  return json{{"height", info.height},
              {"conf", optional_json(info.conf)},
              {"timestamp", optional_json(info.timestamp)},
              {"txpos", optional_json(info.txpos)},
              {"header_hash", optional_json(info.header_hash)}};
}

json htlc_json(const ln::UpdateAddHtlc& htlc) {
  return json{{"amount_msat", htlc.amount_msat()},
              {"payment_hash", bh2u(htlc.payment_hash())},
              {"cltv_expiry", htlc.cltv_expiry()},
              {"htlc_id", optional_json(htlc.htlc_id())},
              {"timestamp", htlc.timestamp()}};
}

}  // namespace

// A wallet without a file keeps an empty key; the empty path is not passed to standardize_path.
std::string wallet_key(const Abstract_Wallet& wallet) {
  const std::string path = wallet.storage_path();
  return path.empty() ? std::string() : standardize_path(path);
}

// The bus hands wallets over as their base type, so the cast finds the real one; anything else
// gets an empty key.
std::string wallet_key(const AddressSynchronizer& adb) {
  const auto* wallet = dynamic_cast<const Abstract_Wallet*>(&adb);
  return wallet ? wallet_key(*wallet) : std::string();
}

Event translate_event(const std::string& name, const EventArgs& args) {
  Event event;
  event.name = name;
  // A flag rather than a test for an empty key: a null or fileless first wallet yields an empty
  // key and still counts as taken.
  bool wallet_taken = false;
  for (const EventArg& arg : args) {
    std::visit(
        [&](const auto& value) {
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, std::shared_ptr<AddressSynchronizer>>) {
            // The wallet the event concerns is named by its key; a second
            // wallet argument (none of the program's events has one) stays
            // an argument.
            const std::string key = value ? wallet_key(*value) : std::string();
            if (!wallet_taken) {
              wallet_taken = true;
              event.wallet_key = key;
            } else {
              event.args.emplace_back(key);
            }
          } else if constexpr (std::is_same_v<T, std::monostate> || std::is_same_v<T, bool> ||
                               std::is_same_v<T, std::int64_t> || std::is_same_v<T, double> ||
                               std::is_same_v<T, std::string>) {
            event.args.emplace_back(value);
          } else if constexpr (std::is_same_v<T, EventBytes>) {
            event.args.emplace_back(bh2u(value));
          } else if constexpr (std::is_same_v<T, std::shared_ptr<const json>>) {
            if (value) {
              event.args.emplace_back(*value);
            } else {
              event.args.emplace_back(std::monostate{});
            }
          } else if constexpr (std::is_same_v<T, std::shared_ptr<const TxMinedInfo>>) {
            if (value) {
              event.args.emplace_back(mined_info_json(*value));
            } else {
              event.args.emplace_back(std::monostate{});
            }
          } else if constexpr (std::is_same_v<T, std::shared_ptr<const Transaction>>) {
            // A null transaction and one without an id both leave an empty value, which holds the
            // slot so that later arguments keep their index.
            const auto txid = value ? value->txid() : std::nullopt;
            if (txid) {
              event.args.emplace_back(*txid);
            } else {
              event.args.emplace_back(std::monostate{});
            }
          } else if constexpr (std::is_same_v<T, std::shared_ptr<ln::AbstractChannel>>) {
            if (value) {
              event.args.emplace_back(bh2u(value->channel_id()));
            } else {
              event.args.emplace_back(std::monostate{});
            }
          } else if constexpr (std::is_same_v<T, std::shared_ptr<const ln::UpdateAddHtlc>>) {
            if (value) {
              event.args.emplace_back(htlc_json(*value));
            } else {
              event.args.emplace_back(std::monostate{});
            }
          } else {
            // The condition depends on T, so it fails just when an unhandled kind reaches this
            // branch. A kind added to EventArg without a branch here stops the build.
            static_assert(!sizeof(T*), "an argument kind of the bus is not translated");
          }
        },
        arg);
  }
  return event;
}

}  // namespace detail
}  // namespace vantorel::interfaces
