// Fiat exchange rates: the current price of the coin in the user's fiat
// currency from one of eighteen providers over HTTPS, the daily price
// history of the providers that offer one (cached on disk in "cache" of the
// data directory), and the formatting of fiat amounts.
//
// Threads: the job's loop and every HTTP request run on the event loop.
// Quotes, histories, the currency table, the chosen provider and the
// currency are published as immutable snapshots (a std::shared_ptr<const T>
// replaced as a whole under a mutex), so the wallet, the front ends and the
// commands read them from any thread.  Settings live in the configuration,
// which has its own lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/asyncio_fwd.h"

#include "core/callback_mgr.h"
#include "core/decimal.h"
#include "core/json.h"
#include "core/logging.h"
#include "wallet/wallet_services.h"

namespace vantorel {

class Network;
class SimpleConfig;
class Event;

// Decimals shown per currency; any other currency has 2.
extern const std::map<std::string, int, std::less<>> CCY_PRECISIONS;
int ccy_precision(std::string_view ccy);

// Current rates: currency code -> rate, or none for a currency the provider
// lists without a value.
using FxQuotes = std::map<std::string, std::optional<Decimal>>;
// A daily rate history: "YYYY-MM-DD" -> rate.
using FxRateMap = std::map<std::string, Decimal>;
struct FxRateHistory {
  FxRateMap rates;
  double timestamp = 0;  // when obtained (seconds since the epoch)
};
// Provider name -> its currency codes.
using FxCurrencyTable = std::map<std::string, std::vector<std::string>>;

// A provider reply that lacks what the provider's rules read.
VANTOREL_DEFINE_ERROR(FxReplyError, VantorelError)

// The names of the eighteen providers, in a fixed order.
const std::vector<std::string>& exchange_names();
bool is_exchange_name(std::string_view name);
// The provider's public API host (the default of its host setting).
std::string default_exchange_host(std::string_view provider);
// The setting that holds a provider's API host ("fx_host_<provider>").
std::string exchange_host_key(std::string_view provider);
inline constexpr const char* DEFAULT_EXCHANGE = "CoinGecko";
inline constexpr const char* DEFAULT_CURRENCY = "EUR";

// Three capital letters A-Z.
bool is_valid_currency_code(std::string_view ccy);
// The cache file of a provider's history in one currency: <cache_dir>/
// <provider>_<ccy>.  None (and nothing built) unless the provider is one of
// exchange_names() and the code is three capital letters.
std::optional<std::filesystem::path> history_cache_path(const std::filesystem::path& cache_dir,
                                                        std::string_view provider, std::string_view ccy);

// "YYYY-MM-DD" of a broken-down time.
std::string fx_date_text(const std::tm& date);

// What a provider needs from its surroundings.
struct ExchangeContext {
  // The provider's API host (with an optional ":port").
  std::function<std::string(const std::string& provider)> host;
  // The proxy map the requests go through (null: direct).
  std::function<json()> proxy;
  // Another CA bundle for the TLS checks (tests); none: the platform's.
  std::function<std::optional<std::string>()> ca_file;
  // The provider's currencies (of the currency table).
  std::function<std::vector<std::string>(const std::string& provider)> currencies;
  // Seconds since the epoch.
  std::function<double()> now;
};

// One provider.  Quotes and histories are snapshots; the coroutines run on
// one event loop (the caller keeps the object alive while they run).
class ExchangeBase : public Logger {
 public:
  ExchangeBase(std::string name, std::shared_ptr<const ExchangeContext> context);
  ~ExchangeBase() override;

  const std::string& name() const { return name_; }

  std::shared_ptr<const FxQuotes> quotes() const;
  // The quote of one currency: none when absent or listed without a value.
  std::optional<Decimal> quote(const std::string& ccy) const;
  // The history of a currency held in memory, or null.
  std::shared_ptr<const FxRateHistory> history(const std::string& ccy) const;
  // The rate of a date text in the currency's history.
  std::optional<Decimal> historical_rate(const std::string& ccy, const std::string& date) const;

  // Called after every quote update and every new history (any thread).
  void set_callbacks(std::function<void()> on_quotes, std::function<void()> on_history);

  // Provider operations.
  virtual Awaitable<FxQuotes> get_rates(std::string ccy) = 0;
  virtual std::vector<std::string> history_ccys() const { return {}; }
  virtual Awaitable<FxRateMap> request_history(std::string ccy);
  // The three-letter codes with a value in the answer to get_rates(""),
  // sorted (unless the provider fixes its list).
  virtual Awaitable<std::vector<std::string>> get_currencies();

  // Fetches the quotes of `ccy`; a failure empties them.  "on_quotes" is
  // called in every case; cancellation passes through.
  Awaitable<void> update_safe(std::string ccy);
  // Whether the history of `ccy` must be fetched: the provider has one for
  // it and neither memory nor the cache file holds one that is at most a
  // day old.  Reads the cache file into memory when needed.
  bool history_refresh_due(const std::string& ccy, const std::filesystem::path& cache_dir);
  // Fetches the history, writes the cache file, keeps it and calls
  // "on_history"; a failure is logged.  Cancellation passes through.
  Awaitable<void> get_historical_rates_safe(std::string ccy, std::filesystem::path cache_dir);
  // Reads the cache file: none when missing, unreadable, not a map or
  // empty; else held in memory (timestamp: the file's modification time)
  // and "on_history" is called.
  std::shared_ptr<const FxRateHistory> read_historical_rates(const std::string& ccy,
                                                             const std::filesystem::path& cache_dir);

 protected:
  // GET https://<host><path>, through the proxy; an HTTP error status and a
  // reply that is not JSON fail.
  Awaitable<json> get_json(std::string path) const;
  const ExchangeContext& context() const { return *context_; }

 private:
  void set_quotes(FxQuotes quotes);
  void set_history(const std::string& ccy, std::shared_ptr<const FxRateHistory> history);
  void fire_quotes() const;
  void fire_history() const;

  std::string name_;
  std::shared_ptr<const ExchangeContext> context_;
  mutable std::mutex mutex_;
  std::shared_ptr<const FxQuotes> quotes_;
  std::shared_ptr<const std::map<std::string, std::shared_ptr<const FxRateHistory>>> history_;
  std::function<void()> on_quotes_, on_history_;
};

// The provider of that name (null for a name that is not a provider).
std::shared_ptr<ExchangeBase> make_exchange(std::string_view name, std::shared_ptr<const ExchangeContext> context);

// Helpers of the provider rules (exposed for tests).
// A rate of a JSON value: integers, exact decimals and decimal texts of a
// positive number from 1E-12 up to below 1E+15; anything else (null, other
// texts, NaN, infinities, zero, negative numbers, numbers out of that range,
// containers) gives none.  Every rate of a provider's reply and of the
// history cache passes through here, so such a rate is never shown, kept or
// cached: a quote becomes "listed without a value", a history entry is
// dropped.
std::optional<Decimal> fx_rate_of(const json& value);

struct FxThreadOptions {
  // The currency table shipped beside the program (default: data/
  // currencies.json of the resource directory).
  std::optional<std::filesystem::path> currencies_file;
  // The loop's wait between quote refreshes.
  std::chrono::milliseconds poll_interval{150'000};
  // The limit for asking every provider for its currencies.
  std::chrono::milliseconds currencies_timeout{10'000};
  // Another CA bundle for the providers' TLS checks (tests).
  std::optional<std::string> ca_file;
  // Seconds since the epoch (default: the system clock).
  std::function<double()> now;
};

// The fiat-rate job.  Built by the daemon with its network (absent when
// offline: nothing is fetched and trigger_update() does nothing).  Its loop
// run() runs as a job of the network; the object must outlive it.
class FxThread : public Logger, public FxRates {
 public:
  FxThread(SimpleConfig& config, Network* network, FxThreadOptions options = {});
  ~FxThread() override;
  FxThread(const FxThread&) = delete;
  FxThread& operator=(const FxThread&) = delete;

  // The loop: waits for a wake-up at most the poll interval (after a
  // wake-up, refreshes the history when it is shown), then fetches the
  // quotes when enabled.  Runs until cancelled; never fails otherwise.
  Awaitable<void> run();

  // ---- Settings.
  bool is_enabled() const override;
  void set_enabled(bool enabled);
  std::optional<bool> get_history_config(bool allow_none = false) const;
  void set_history_config(bool enabled);
  bool get_history_capital_gains_config() const;
  void set_history_capital_gains_config(bool enabled);
  bool get_fiat_address_config() const;
  void set_fiat_address_config(bool enabled);
  // The currency in use.
  std::string get_currency() const override;
  // The setting `use_exchange`.
  std::string config_exchange() const;
  // Stores and saves the currency, wakes the loop, fires "on_quotes".
  void set_currency(const std::string& ccy);
  // The provider of that name, or the default one for an unknown name (the
  // requested name is saved when it differs from the setting).  Wakes the
  // loop and loads the cached history of the current currency.
  void set_exchange(const std::string& name);
  // Wakes the loop (any thread).
  void trigger_update();
  // Tests: another CA bundle for the providers' TLS checks.
  void set_ca_file(std::optional<std::string> path);

  // The provider in use.
  std::shared_ptr<ExchangeBase> exchange() const;
  // The currency table (empty while it is being regenerated).
  std::shared_ptr<const FxCurrencyTable> currencies_table() const;
  std::filesystem::path cache_dir() const { return cache_dir_; }

  bool show_history() const;
  bool has_history() const override { return get_history_config().value_or(false); }
  // Every code some provider offers (with `history`: has history for),
  // sorted.
  std::vector<std::string> get_currencies(bool history) const;
  std::vector<std::string> get_exchanges_by_ccy(const std::string& ccy, bool history) const;

  // ---- Values and texts.
  Decimal exchange_rate() const;
  static Decimal fiat_value(std::optional<std::int64_t> satoshis, const Decimal& rate);
  std::string format_fiat(const Decimal& value) const;
  std::string value_str(std::optional<std::int64_t> satoshis, const Decimal& rate) const;
  std::string ccy_amount_str(const Decimal& amount, bool commas) const override;
  static std::string ccy_amount_str(const Decimal& amount, bool commas, std::string_view ccy);
  static std::string remove_thousands_separator(std::string_view text);
  std::string format_amount(std::optional<std::int64_t> satoshis) const;
  std::string format_amount_and_units(std::optional<std::int64_t> satoshis) const;
  std::string get_fiat_status_text(std::int64_t balance, const std::string& base_unit, int decimal_point) const;

  // ---- History.  Dates are local broken-down times.
  Decimal history_rate(const std::optional<std::tm>& date) const;
  Decimal historical_value(std::optional<std::int64_t> satoshis, const std::optional<std::tm>& date) const;
  std::string historical_value_str(std::optional<std::int64_t> satoshis, const std::optional<std::tm>& date) const;
  // The rate at the local date of a time stamp (now when none).
  Decimal timestamp_rate(std::optional<std::int64_t> timestamp) const override;
  // Set once a history rate came from the current quote.
  bool history_used_spot() const { return history_used_spot_.load(); }
  // Forgets that (the history view clears it before it reads its rates).
  void clear_history_used_spot() const { history_used_spot_.store(false); }

  // ---- The currency table.
  // The table's file in the data directory (written when the one beside
  // the program cannot be read).
  std::filesystem::path data_dir_currencies_file() const;
  // Asks every provider for its currencies (together at most the time
  // limit), publishes the result and writes it to the data directory.
  Awaitable<void> regenerate_currencies();

 private:
  double now() const;
  void load_currencies();
  void fire(std::string_view event) const;

  SimpleConfig* config_;
  Network* network_;
  FxThreadOptions options_;
  std::filesystem::path cache_dir_;
  std::shared_ptr<ExchangeContext> context_;

  // Shared with context_ (the providers read them from the loop).
  struct CurrencyHolder;
  std::shared_ptr<CurrencyHolder> currencies_;
  struct CaFile;
  std::shared_ptr<CaFile> ca_file_;

  mutable std::mutex mutex_;  // guards ccy_ and exchange_
  std::string ccy_;
  std::shared_ptr<ExchangeBase> exchange_;

  mutable std::atomic<bool> history_used_spot_{false};
  std::shared_ptr<Event> wake_;  // used on the loop only
  CallbackHandle proxy_handle_;
};

}  // namespace vantorel
