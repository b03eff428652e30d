/*
 * Fetches fiat quotes and daily histories for one coin from web providers and turns coin amounts
 * into fiat texts. Provider classes parse the JSON that ExchangeBase::get_json downloads; the base
 * class publishes the results as immutable snapshots under its mutex and then fires callbacks.
 * FxThread owns the chosen provider and a context of callbacks for host, proxy, certificate file,
 * clock and currency table, which providers consult on each request. Its run loop wakes on a
 * shared event or a poll timeout, refreshes history in the background and awaits the quotes. Value
 * queries do no fetching: they read the latest snapshots, with NaN standing for a missing rate.
 */
#include "network/exchange_rate.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/asyncio.h"
#include "core/http_session.h"
#include "core/i18n.h"
#include "core/simple_config.h"
#include "network/network.h"

namespace vantorel {

namespace fs = std::filesystem;

// Lists the exceptions to the two decimals that ccy_precision falls back to. The transparent
// comparator std::less<> lets a string_view be looked up without building a std::string.
const std::map<std::string, int, std::less<>> CCY_PRECISIONS = {
    {"BHD", 3}, {"BIF", 0}, {"BYR", 0}, {"CLF", 4}, {"CLP", 0}, {"CVE", 0}, {"DJF", 0}, {"GNF", 0},
    {"IQD", 3}, {"ISK", 0}, {"JOD", 3}, {"JPY", 0}, {"KMF", 0}, {"KRW", 0}, {"KWD", 3}, {"LYD", 3},
    {"MGA", 1}, {"MRO", 1}, {"OMR", 3}, {"PYG", 0}, {"RWF", 0}, {"TND", 3}, {"UGX", 0}, {"UYI", 0},
    {"VND", 0}, {"VUV", 0}, {"XAF", 0}, {"XAU", 4}, {"XOF", 0}, {"XPF", 0},
};

int ccy_precision(std::string_view ccy) {
  const auto it = CCY_PRECISIONS.find(ccy);
  return it == CCY_PRECISIONS.end() ? 2 : it->second;
}

namespace {

// Smallest units in one coin; amounts are integers in these units and are divided by this before a
// rate is applied.
constexpr std::int64_t kCoin = 100'000'000;
// In seconds, compared with FxRateHistory timestamps: a history older than a day is due for a new
// download.
constexpr double kHistoryMaxAge = 86400;

// The leading-digit exponents of a rate that is taken: 1E-12 up to below
// 1E+15.  Units worth more than the coin (gold, other coins) quote near
// 1E-3 and currencies in hyperinflation have reached 1E+10; anything far
// beyond is a broken or hostile reply, whose fiat values would not even
// fit the amount formatting.
constexpr std::int64_t kFxRateMinMagnitude = -12;
constexpr std::int64_t kFxRateMaxMagnitude = 14;

// The name doubles as config value, cache file prefix and the key make_exchange dispatches on. A
// new row therefore needs a matching branch there, because set_exchange uses the created object
// without testing it for null.
struct ProviderInfo {
  const char* name;
  const char* host;
};

// The providers with their public API hosts.
constexpr ProviderInfo kProviders[] = {
    {"Bit2C", "bit2c.co.il"},
    {"BitcoinAverage", "apiv2.bitcoinaverage.com"},
    {"BitcoinVenezuela", "api.bitcoinvenezuela.com"},
    {"Bitfinex", "api.bitfinex.com"},
    {"Bitso", "api.bitso.com"},
    {"BitStamp", "www.bitstamp.net"},
    {"Coinbase", "api.coinbase.com"},
    {"CoinCap", "api.coincap.io"},
    {"CoinGecko", "api.coingecko.com"},
    {"CoinSpot", "www.coinspot.com.au"},
    {"GoCoin", "x.g0cn.com"},
    {"HitBTC", "api.hitbtc.com"},
    {"Kraken", "api.kraken.com"},
    {"OKCoin", "www.okcoin.com"},
    {"MercadoBitcoin", "www.mercadobitcoin.net"},
    {"TheRockTrading", "api.therocktrading.com"},
    {"QuadrigaCX", "api.quadrigacx.com"},
    {"Bitragem", "api.bitragem.com"},
};

// Touches ASCII letters alone, so the result does not depend on the process locale.
std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string ascii_upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// Seconds since the epoch on the system clock, which makes it comparable with the file
// modification times that read_historical_rates uses as timestamps.
double system_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Fires an event of the bus; before any event loop runs nobody can listen,
// and the event is dropped.
void fire_event(std::string_view event) {
  CallbackManager& mgr = callback_mgr();
  if (!mgr.loop()) {
    // With no loop set on the manager, the event still goes out if get_event_loop finds one that
    // is running.
    const auto current = get_event_loop();
    if (!current || !current->is_running()) return;
  }
  mgr.trigger_callback(event);
}

// ---- Reading provider replies.

const json& member(const json& object, const std::string& key) {
  // The returned reference points into the caller's document, so that document must stay alive
  // while the result is used. The key is looked up with find because operator[] on a const object
  // has undefined behaviour for a missing key.
  if (!object.is_object()) throw FxReplyError("unexpected reply: no object holding \"" + key + "\"");
  const auto it = object.find(key);
  if (it == object.end()) throw FxReplyError("unexpected reply: \"" + key + "\" missing");
  return *it;
}

// The size is tested before indexing, since operator[] on a const array does no bounds check. As
// with member, the result refers into the caller's document.
const json& element(const json& array, std::size_t index) {
  if (!array.is_array() || array.size() <= index)
    throw FxReplyError(fmt::format("unexpected reply: no item {}", index));
  return array[index];
}

// The second argument serves the error text alone; the value itself is passed through by
// reference.
const json& array_of(const json& value, const std::string& what) {
  if (!value.is_array()) throw FxReplyError("unexpected reply: \"" + what + "\" is not a list");
  return value;
}

const json& object_of(const json& value, const std::string& what) {
  if (!value.is_object()) throw FxReplyError("unexpected reply: \"" + what + "\" is not a map");
  return value;
}

// Every entry of a map as a quote (entries that are not numbers are listed
// without a value).
FxQuotes all_quotes(const json& object, const std::string& what, bool upper_case = false,
                    bool skip_null = false) {
  // With skip_null a null entry is left out entirely; without it the code is listed with no rate.
  // Keys that become equal once upper-cased share one slot, and the later one wins.
  FxQuotes quotes;
  for (const auto& [key, value] : object_of(object, what).items()) {
    if (skip_null && value.is_null()) continue;
    quotes[upper_case ? ascii_upper(key) : key] = fx_rate_of(value);
  }
  return quotes;
}

// The date of a time stamp: UTC, or the local date.
std::optional<std::string> date_of_seconds(std::int64_t seconds, bool utc) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // The _r functions fill a local struct and so share no static buffer between threads. They
  // return null when the year does not fit into a tm, which becomes a missing date.
  if ((utc ? ::gmtime_r(&t, &tm) : ::localtime_r(&t, &tm)) == nullptr) return std::nullopt;
  return fx_date_text(tm);
}

// A finite number of a JSON value: integers, exact decimals and decimal
// texts; none for anything else.
std::optional<Decimal> fx_number_of(const json& value) {
  std::optional<Decimal> number;
  try {
    if (value.is_number_integer() || value.is_number_unsigned() || is_json_decimal(value)) {
      number = json_to_decimal(value);
    } else if (value.is_number_float()) {
      const double d = value.get<double>();
      // The double is printed as the shortest text that reads back to the same value, so 0.1
      // becomes the decimal 0.1 and not the long binary expansion behind it.
      if (std::isfinite(d)) number = Decimal::parse(fmt::format("{}", d));
    } else if (value.is_string()) {
      number = Decimal::parse(value.get_ref<const std::string&>());
    }
  } catch (const std::exception&) {
    // A text that does not parse counts as no number, so one bad entry costs that entry and not
    // the whole reply.
    return std::nullopt;
  }
  // Infinity and NaN stop here, so the callers can compare and round the result without testing
  // for them.
  if (number && !number->is_finite()) return std::nullopt;
  return number;
}

// Rounds towards minus infinity: 1500 ms gives 1.5 and then 1, while -1500 ms gives -2. A value
// that the decimal code rejects yields nothing, and the history readers then skip that row.
std::optional<std::int64_t> whole_seconds(const json& value, bool milliseconds) {
  const auto number = fx_number_of(value);
  if (!number) return std::nullopt;
  try {
    Decimal seconds = milliseconds ? Decimal::divide(*number, Decimal(1000)) : *number;
    return seconds.to_integral(Rounding::ROUND_FLOOR).to_int64();
  } catch (const DecimalError&) {
    return std::nullopt;
  }
}

// ---- The providers.

class Bit2C final : public ExchangeBase {
 public:
  using ExchangeBase::ExchangeBase;
  asio::awaitable<FxQuotes> get_rates(std::string) override {
    const json j = co_await get_json("/Exchanges/LTCNIS/Ticker.json");
    // Filed under NIS, so a lookup under another code for the same money finds nothing.
    co_return FxQuotes{{"NIS", fx_rate_of(member(j, "ll"))}};
  }
};

class BitcoinAverage final : public ExchangeBase {
 public:
  using ExchangeBase::ExchangeBase;
  asio::awaitable<FxQuotes> get_rates(std::string) override {
    const json j = co_await get_json("/indices/global/ticker/short");
    FxQuotes quotes;
    for (const auto& [key, value] : object_of(j, "ticker").items()) {
      if (key == "timestamp") continue;
      std::string code = key;
      // Strips the coin from the pair name, so LTCUSD is filed as USD. The search restarts at the
      // beginning after each removal, until no occurrence is left.
      for (std::size_t pos; (pos = code.find("LTC")) != std::string::npos;) code.erase(pos, 3);
      // An entry without a usable "last" field stays listed but has no rate; contains is tested
      // first because the entry is const and indexing a missing key would be undefined.
      quotes[code] = value.is_object() && value.contains("last") ? fx_rate_of(value["last"]) : std::nullopt;
    }
    co_return quotes;
  }
};

class BitcoinVenezuela final : public ExchangeBase {
 public:
  using ExchangeBase::ExchangeBase;
  asio::awaitable<FxQuotes> get_rates(std::string) override {
    const json j = co_await get_json("/");
    co_return all_quotes(member(j, "LTC"), "LTC", false, /*skip_null=*/true);
  }
  std::vector<std::string> history_ccys() const override { return {"ARS", "EUR", "USD", "VEF"}; }
  asio::awaitable<FxRateMap> request_history(std::string ccy) override {
    // One reply carries the histories of several currencies; the wanted one sits under a key such
    // as USD_LTC. Its date keys are stored unchanged, so they match a lookup only when written the
    // way fx_date_text writes them.
    const json j = co_await get_json("/historical/index.php?coin=LTC");
    FxRateMap rates;
    for (const auto& [date, value] : object_of(member(j, ccy + "_LTC"), ccy + "_LTC").items())
      if (auto rate = fx_rate_of(value)) rates[date] = *rate;
    co_return rates;
  }
};

class Bitfinex final : public ExchangeBase {
 public:
  using ExchangeBase::ExchangeBase;
  asio::awaitable<FxQuotes> get_rates(std::string) override {
    const json j = co_await get_json("/v1/pubticker/ltcusd");
    co_return FxQuotes{{"USD", fx_rate_of(member(j, "last_price"))}};
  }
};

class Bitso final : public ExchangeBase {
 public:
  using ExchangeBase::ExchangeBase;
  asio::awaitable<FxQuotes> get_rates(std::string) override {
    const json j = co_await get_json("/v3/ticker/?book=ltc_mxn");
    co_return FxQuotes{{"MXN", fx_rate_of(member(member(j, "payload"), "last"))}};
  }
};

class BitStamp final : public ExchangeBase {
 public:
  using ExchangeBase::ExchangeBase;
  // Overridden because the base version derives the list from get_rates(""), which gives no quotes
  // here: this provider is asked for one currency at a time.
  asio::awaitable<std::vector<std::string>> get_currencies() override { co_return std::vector<std::string>{"USD", "EUR"}; }
  asio::awaitable<FxQuotes> get_rates(std::string ccy) override {
    // Other codes return before a request is made, so only these two ever reach the URL.
    if (ccy != "USD" && ccy != "EUR") co_return FxQuotes{};
    const json j = co_await get_json("/api/v2/ticker/ltc" + ascii_lower(ccy) + "/");
    co_return FxQuotes{{ccy, fx_rate_of(member(j, "last"))}};
  }
};

class Coinbase final : public ExchangeBase {
 public:
  using ExchangeBase::ExchangeBase;
  asio::awaitable<FxQuotes> get_rates(std::string) override {
    const json j = co_await get_json("/v2/exchange-rates?currency=LTC");
    co_return all_quotes(member(member(j, "data"), "rates"), "rates");
  }
};

class CoinCap final : public ExchangeBase {
 public:
  using ExchangeBase::ExchangeBase;
  asio::awaitable<FxQuotes> get_rates(std::string) override {
    const json j = co_await get_json("/v2/rates/litecoin/");
    co_return FxQuotes{{"USD", fx_rate_of(member(member(j, "data"), "rateUsd"))}};
  }
  std::vector<std::string> history_ccys() const override { return {"USD"}; }
  asio::awaitable<FxRateMap> request_history(std::string) override {
    const json j = co_await get_json("/v2/assets/litecoin/history?interval=d1&limit=2000");
    FxRateMap rates;
    for (const json& item : array_of(member(j, "data"), "data")) {
      if (!item.is_object() || !item.contains("time") || !item.contains("priceUsd")) continue;
      // Time stamps arrive in milliseconds and are filed by UTC day: 1577836800000 becomes
      // 1577836800 seconds and the key 2020-01-01. When two items fall on one day, the later one
      // in the list replaces the earlier.
      const auto seconds = whole_seconds(item["time"], /*milliseconds=*/true);
      const auto rate = fx_rate_of(item["priceUsd"]);
      if (!seconds || !rate) continue;
      if (auto date = date_of_seconds(*seconds, /*utc=*/true)) rates[*date] = *rate;
    }
    co_return rates;
  }
};

class CoinGecko final : public ExchangeBase {
 public:
  using ExchangeBase::ExchangeBase;
  asio::awaitable<FxQuotes> get_rates(std::string) override {
    const json j = co_await get_json(
        "/api/v3/coins/litecoin?localization=false&tickers=false&community_data=false&developer_data=false"
        "&sparkline=false");
    // Codes are upper-cased because the quotes are looked up by upper-case currency code.
    co_return all_quotes(member(member(j, "market_data"), "current_price"), "current_price", /*upper_case=*/true);
  }
  // The list comes from the shared currency table through the context, so it is empty until a
  // table naming this provider is loaded. Codes that are not three capitals are dropped because
  // history_cache_path would refuse them anyway.
  std::vector<std::string> history_ccys() const override {
    std::vector<std::string> codes;
    if (!context().currencies) return codes;
    for (const auto& code : context().currencies(name()))
      if (is_valid_currency_code(code)) codes.push_back(code);
    return codes;
  }
  asio::awaitable<FxRateMap> request_history(std::string ccy) override {
    const json j = co_await get_json("/api/v3/coins/litecoin/market_chart?vs_currency=" + ccy + "&days=max");
    FxRateMap rates;
    for (const json& pair : array_of(member(j, "prices"), "prices")) {
      // Each point is a time in milliseconds followed by a rate; shorter or differently shaped
      // items are skipped, not treated as a broken reply. The last point of a UTC day is the one
      // that remains.
      if (!pair.is_array() || pair.size() < 2) continue;
      const auto seconds = whole_seconds(pair[0], /*milliseconds=*/true);
      const auto rate = fx_rate_of(pair[1]);
      if (!seconds || !rate) continue;
      if (auto date = date_of_seconds(*seconds, /*utc=*/true)) rates[*date] = *rate;
    }
    co_return rates;
  }
};

class CoinSpot final : public ExchangeBase {
 public:
  using ExchangeBase::ExchangeBase;
  asio::awaitable<FxQuotes> get_rates(std::string) override {
    const json j = co_await get_json("/pubapi/latest");
    co_return FxQuotes{{"AUD", fx_rate_of(member(member(member(j, "prices"), "ltc"), "last"))}};
  }
};

class GoCoin final : public ExchangeBase {
 public:
  using ExchangeBase::ExchangeBase;
  asio::awaitable<FxQuotes> get_rates(std::string) override {
    const json j = co_await get_json("/prices");
    co_return all_quotes(member(member(j, "prices"), "LTC"), "LTC");
  }
};

class HitBTC final : public ExchangeBase {
 public:
  using ExchangeBase::ExchangeBase;
  asio::awaitable<FxQuotes> get_rates(std::string ccy) override {
    const json j = co_await get_json("/api/2/public/ticker/LTC" + ccy);
    // Only USD gets a rate. For any other currency the result lists USD without a value, so a
    // quote lookup for the requested code finds nothing.
    if (ccy == "USD") co_return FxQuotes{{"USD", fx_rate_of(member(j, "last"))}};
    co_return FxQuotes{{"USD", std::nullopt}};
  }
};

class Kraken final : public ExchangeBase {
 public:
  using ExchangeBase::ExchangeBase;
  // Takes two requests: the first lists the pairs, the second asks for the tickers of those with
  // the wanted prefix in one comma-separated query.
  asio::awaitable<FxQuotes> get_rates(std::string ccy) override {
    const json pairs_reply = co_await get_json("/0/public/AssetPairs");
    std::vector<std::string> pairs;
    for (const auto& [pair, value] : object_of(member(pairs_reply, "result"), "result").items())
      if (pair.rfind("XLTCZ", 0) == 0) pairs.push_back(pair);
    std::string joined;
    for (const auto& pair : pairs) joined += (joined.empty() ? "" : ",") + pair;
    const json j = co_await get_json("/0/public/Ticker?pair=" + joined);
    FxQuotes quotes;
    // The prefix XLTCZ is five characters long, so XLTCZUSD is listed as USD. Each currency found
    // is entered without a rate first, then the requested one is filled in below.
    for (const auto& pair : pairs) quotes[pair.substr(5)] = std::nullopt;
    // A currency without such a pair makes member throw, which update_safe turns into an empty set
    // of quotes.
    const json& ticker = member(member(j, "result"), "XLTCZ" + ccy);
    quotes[ccy] = fx_rate_of(element(member(ticker, "c"), 0));
    co_return quotes;
  }
  std::vector<std::string> history_ccys() const override { return {"EUR", "USD"}; }
  asio::awaitable<FxRateMap> request_history(std::string ccy) override {
    const json j = co_await get_json("/0/public/OHLC?pair=LTC" + ccy + "&interval=1440");
    FxRateMap rates;
    const std::string key = "XLTCZ" + ccy;
    for (const json& entry : array_of(member(member(j, "result"), key), key)) {
      // Fields 0 and 4 are read, so a row needs at least five.
      if (!entry.is_array() || entry.size() < 5) continue;
      const auto seconds = whole_seconds(entry[0], /*milliseconds=*/false);
      const auto rate = fx_rate_of(entry[4]);
      if (!seconds || !rate) continue;
      // Files the row under the local date, while CoinCap and CoinGecko use the UTC date. Time
      // 1577836800 is 2020-01-01 in UTC but 2019-12-31 in a zone behind it, so the keys here
      // depend on the machine's time zone.
      if (auto date = date_of_seconds(*seconds, /*utc=*/false)) rates[*date] = *rate;
    }
    co_return rates;
  }
};

// A provider whose one currency is one field of its ticker.
class SingleTicker : public ExchangeBase {
 public:
  // The name must still be a provider name, as the host is looked up by it. The path starts with a
  // slash because get_json appends it directly to the host.
  SingleTicker(std::string name, std::shared_ptr<const ExchangeContext> context, std::string path,
               std::string ccy, std::vector<std::string> keys)
      : ExchangeBase(std::move(name), std::move(context)),
        path_(std::move(path)),
        ccy_(std::move(ccy)),
        keys_(std::move(keys)) {}
  asio::awaitable<FxQuotes> get_rates(std::string) override {
    const json j = co_await get_json(path_);
    const json* value = &j;
    // Descends one level per key: {"ticker", "last"} reads j["ticker"]["last"]. The pointer refers
    // into j, which lives in the coroutine frame until the quote has been copied out.
    for (const auto& key : keys_) value = &member(*value, key);
    co_return FxQuotes{{ccy_, fx_rate_of(*value)}};
  }

 private:
  std::string path_, ccy_;
  std::vector<std::string> keys_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Names, hosts, cache files.

const std::vector<std::string>& exchange_names() {
  // Built once, on the first call; the initialisation of a local static is thread-safe, and the
  // returned reference stays valid until the program ends.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& p : kProviders) out.emplace_back(p.name);
    return out;
  }();
  return names;
}

// An exact, case-sensitive match. It guards the cache file names and the choice of provider in
// set_exchange.
bool is_exchange_name(std::string_view name) {
  return std::any_of(std::begin(kProviders), std::end(kProviders),
                     [&](const ProviderInfo& p) { return name == p.name; });
}

// An unknown provider gives an empty string, not an error.
std::string default_exchange_host(std::string_view provider) {
  for (const auto& p : kProviders)
    if (provider == p.name) return p.host;
  return {};
}

// The config key of a host that replaces the built-in one, for example fx_host_Kraken.
std::string exchange_host_key(std::string_view provider) { return "fx_host_" + std::string(provider); }

// Exactly three ASCII capitals. Besides checking the form, this keeps separators and dots out of
// the file names that history_cache_path builds.
bool is_valid_currency_code(std::string_view ccy) {
  return ccy.size() == 3 && std::all_of(ccy.begin(), ccy.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// Kraken and EUR give the file Kraken_EUR in the cache directory. Both parts are checked first, so
// the result cannot point outside that directory; a refused pair has no path, and callers then
// neither read nor write.
std::optional<fs::path> history_cache_path(const fs::path& cache_dir, std::string_view provider,
                                           std::string_view ccy) {
  if (!is_exchange_name(provider) || !is_valid_currency_code(ccy)) return std::nullopt;
  return cache_dir / (std::string(provider) + "_" + std::string(ccy));
}

// A tm counts years from 1900 and months from zero: year 120, month 0, day 5 gives 2020-01-05.
// This text is the key of the rate histories, so writers and lookups have to agree on it.
std::string fx_date_text(const std::tm& date) {
  return fmt::format("{:04d}-{:02d}-{:02d}", date.tm_year + 1900, date.tm_mon + 1, date.tm_mday);
}

// Each provider's rates, and the cached ones, pass through here. A rate of 63.5 has leading
// exponent 1 and is kept; 1E+15 has 15, above the limit of 14, and is refused, as are zero and
// negative numbers.
std::optional<Decimal> fx_rate_of(const json& value) {
  const std::optional<Decimal> rate = fx_number_of(value);
  if (!rate || rate->is_zero() || rate->is_signed()) return std::nullopt;
  // Judged by the exponent of the leading digit alone, so that a value far
  // out of range is refused without being expanded.
  const std::int64_t magnitude = rate->adjusted();
  if (magnitude < kFxRateMinMagnitude || magnitude > kFxRateMaxMagnitude) return std::nullopt;
  return rate;
}

// Gives null for a name it does not know, so callers either check the name beforehand or test the
// result. Creating a provider sends no request, which makes short-lived objects cheap enough for
// mere queries.
std::shared_ptr<ExchangeBase> make_exchange(std::string_view name, std::shared_ptr<const ExchangeContext> context) {
  const std::string n(name);
  using V = std::vector<std::string>;
  if (n == "Bit2C") return std::make_shared<Bit2C>(n, context);
  if (n == "BitcoinAverage") return std::make_shared<BitcoinAverage>(n, context);
  if (n == "BitcoinVenezuela") return std::make_shared<BitcoinVenezuela>(n, context);
  if (n == "Bitfinex") return std::make_shared<Bitfinex>(n, context);
  if (n == "Bitso") return std::make_shared<Bitso>(n, context);
  if (n == "BitStamp") return std::make_shared<BitStamp>(n, context);
  if (n == "Coinbase") return std::make_shared<Coinbase>(n, context);
  if (n == "CoinCap") return std::make_shared<CoinCap>(n, context);
  if (n == "CoinGecko") return std::make_shared<CoinGecko>(n, context);
  if (n == "CoinSpot") return std::make_shared<CoinSpot>(n, context);
  if (n == "GoCoin") return std::make_shared<GoCoin>(n, context);
  if (n == "HitBTC") return std::make_shared<HitBTC>(n, context);
  if (n == "Kraken") return std::make_shared<Kraken>(n, context);
  // The providers from here on differ only in path, currency and the keys leading to the rate, so
  // one class serves them.
  if (n == "OKCoin") return std::make_shared<SingleTicker>(n, context, "/api/v1/ticker.do?symbol=ltc_usd", "USD", V{"ticker", "last"});
  if (n == "MercadoBitcoin") return std::make_shared<SingleTicker>(n, context, "/api/ltc/ticker/", "BRL", V{"ticker", "last"});
  if (n == "TheRockTrading") return std::make_shared<SingleTicker>(n, context, "/v1/funds/LTCEUR/ticker", "EUR", V{"last"});
  if (n == "QuadrigaCX") return std::make_shared<SingleTicker>(n, context, "/v2/ticker?book=ltc_cad", "CAD", V{"last"});
  if (n == "Bitragem") return std::make_shared<SingleTicker>(n, context, "/v1/index?asset=LTC&market=BRL", "BRL", V{"response", "index"});
  return nullptr;
}

// ---------------------------------------------------------------------------
// ExchangeBase

ExchangeBase::ExchangeBase(std::string name, std::shared_ptr<const ExchangeContext> context)
    : Logger("exchange_rate." + name),
      name_(std::move(name)),
      context_(std::move(context)),
      quotes_(std::make_shared<const FxQuotes>()),
      history_(std::make_shared<const std::map<std::string, std::shared_ptr<const FxRateHistory>>>()) {}

ExchangeBase::~ExchangeBase() = default;

// Hands out the current snapshot. The caller may read it without the lock, and it stays intact
// when set_quotes later puts a new one in place. It is never null: the constructor starts with an
// empty map.
std::shared_ptr<const FxQuotes> ExchangeBase::quotes() const {
  std::lock_guard lock(mutex_);
  return quotes_;
}

std::optional<Decimal> ExchangeBase::quote(const std::string& ccy) const {
  const auto q = quotes();
  const auto it = q->find(ccy);
  if (it == q->end()) return std::nullopt;
  // The stored value is itself optional, so a currency listed without a rate and one not listed at
  // all look the same to the caller.
  return it->second;
}

// Null means that no history has been loaded for this currency in this object; it says nothing
// about a file in the cache.
std::shared_ptr<const FxRateHistory> ExchangeBase::history(const std::string& ccy) const {
  std::shared_ptr<const std::map<std::string, std::shared_ptr<const FxRateHistory>>> all;
  {
    std::lock_guard lock(mutex_);
    all = history_;
  }
  const auto it = all->find(ccy);
  return it == all->end() ? nullptr : it->second;
}

// Needs an exact date key and does not fall back to a neighbouring day; FxThread::history_rate
// deals with recent gaps.
std::optional<Decimal> ExchangeBase::historical_rate(const std::string& ccy, const std::string& date) const {
  const auto h = history(ccy);
  if (!h) return std::nullopt;
  const auto it = h->rates.find(date);
  if (it == h->rates.end()) return std::nullopt;
  return it->second;
}

void ExchangeBase::set_callbacks(std::function<void()> on_quotes, std::function<void()> on_history) {
  std::lock_guard lock(mutex_);
  on_quotes_ = std::move(on_quotes);
  on_history_ = std::move(on_history);
}

void ExchangeBase::set_quotes(FxQuotes quotes) {
  // Allocated before the lock is taken, so readers wait for no more than a pointer exchange.
  auto fresh = std::make_shared<const FxQuotes>(std::move(quotes));
  std::lock_guard lock(mutex_);
  quotes_ = std::move(fresh);
}

void ExchangeBase::set_history(const std::string& ccy, std::shared_ptr<const FxRateHistory> history) {
  std::lock_guard lock(mutex_);
  // Copy on write: readers may still hold the old map, so a copy is changed and then swapped in.
  // Only pointers are copied, not the rates. The lock covers the copy as well, otherwise two
  // writers could start from the same map and one entry would be lost.
  auto copy = std::make_shared<std::map<std::string, std::shared_ptr<const FxRateHistory>>>(*history_);
  (*copy)[ccy] = std::move(history);
  history_ = std::move(copy);
}

void ExchangeBase::fire_quotes() const {
  std::function<void()> cb;
  {
    std::lock_guard lock(mutex_);
    // The callback is copied under the lock and run after its release, so it may call back into
    // this object, for instance to read the quotes, without deadlocking.
    cb = on_quotes_;
  }
  if (cb) cb();
}

void ExchangeBase::fire_history() const {
  std::function<void()> cb;
  {
    std::lock_guard lock(mutex_);
    cb = on_history_;
  }
  if (cb) cb();
}

// Host, proxy and certificate file are asked for anew on each request, so a changed setting takes
// effect with the next one and the provider need not be rebuilt.
asio::awaitable<json> ExchangeBase::get_json(std::string path) const {
  const std::string host = context_->host ? context_->host(name_) : default_exchange_host(name_);
  const json proxy = context_->proxy ? context_->proxy() : json(nullptr);
  HttpSession session = make_http_session(proxy);
  if (context_->ca_file) {
    if (auto ca_file = context_->ca_file()) session.set_ca_file(*ca_file);
  }
  const HttpResponse response = co_await session.get("https://" + host + path);
  // Checked before decoding, so the body of an error page is not taken for rates.
  response.raise_for_status();
  json value = json_decode(response.body);
  // Text that is not JSON comes back unchanged as a text.
  if (value.is_string() && value.get_ref<const std::string&>() == response.body)
    throw FxReplyError("the reply is not JSON");
  co_return value;
}

asio::awaitable<FxRateMap> ExchangeBase::request_history(std::string) {
  throw FxReplyError(name_ + " has no rate history");
  // Not reached, but it makes this function a coroutine, so the exception appears when the result
  // is awaited and not at the call.
  co_return FxRateMap{};
}

asio::awaitable<std::vector<std::string>> ExchangeBase::get_currencies() {
  // Works for providers whose reply does not depend on the requested currency. Codes without a
  // rate, or not three characters long, are left out of the list.
  const FxQuotes rates = co_await get_rates("");
  std::vector<std::string> codes;
  for (const auto& [code, rate] : rates)
    if (rate && code.size() == 3) codes.push_back(code);
  std::sort(codes.begin(), codes.end());
  co_return codes;
}

// Ends with a callback on success and on failure alike. A failure clears the quotes, so an
// outdated rate is not shown as current; a cancellation passes through and leaves the old quotes
// alone.
asio::awaitable<void> ExchangeBase::update_safe(std::string ccy) {
  try {
    logger().infof("getting fx quotes for {}", ccy);
    set_quotes(co_await get_rates(ccy));
    logger().info("received fx quotes");
  } catch (const HttpClientError& e) {
    logger().info(std::string("failed fx quotes: ") + e.kind() + "('" + e.what() + "')");
    set_quotes({});
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    // Swallowing a cancellation would keep the run loop going after it was told to stop.
    if (is_cancellation(error)) throw;
    logger().exception("failed fx quotes: " + describe_exception(error), error);
    set_quotes({});
  }
  fire_quotes();
}

bool ExchangeBase::history_refresh_due(const std::string& ccy, const fs::path& cache_dir) {
  const auto ccys = history_ccys();
  if (std::find(ccys.begin(), ccys.end(), ccy) == ccys.end()) return false;
  if (!history_cache_path(cache_dir, name_, ccy)) return false;
  auto h = history(ccy);
  // Falls back to the cache file. On success this also publishes the history and fires its
  // callback, so a mere check can notify listeners.
  if (!h) h = read_historical_rates(ccy, cache_dir);
  const double now = context_->now ? context_->now() : system_now();
  // Due when there is no history or it is over a day old: with now at 200000 the limit is 113600,
  // so a timestamp of 100000 is due and one of 120000 is not.
  return !h || h->timestamp < now - kHistoryMaxAge;
}

asio::awaitable<void> ExchangeBase::get_historical_rates_safe(std::string ccy, fs::path cache_dir) {
  // Checked before the download because the code goes into the request as well as into the file
  // name.
  const auto path = history_cache_path(cache_dir, name_, ccy);
  if (!path) {
    logger().warning("refusing fx history for an invalid currency code");
    co_return;
  }
  FxRateMap rates;
  try {
    logger().infof("requesting fx history for {}", ccy);
    rates = co_await request_history(ccy);
    logger().infof("received fx history for {}", ccy);
  } catch (const HttpClientError& e) {
    logger().info(std::string("failed fx history: ") + e.kind() + "('" + e.what() + "')");
    // A failed download returns early, so a history published earlier and its cache file both
    // remain in use.
    co_return;
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    if (is_cancellation(error)) throw;
    logger().exception("failed fx history: " + describe_exception(error), error);
    co_return;
  }
  json data = json::object();
  for (const auto& [date, rate] : rates) data[date] = json_decimal(rate);
  try {
    JsonWriteOptions options;
    // Writes the rates as JSON numbers; fx_rate_of reads them back through the same checks as a
    // provider's reply.
    options.decimals_as_text = false;
    atomic_write_file(*path, json_dumps(data, options), 0644);
  } catch (const std::exception& e) {
    // Not fatal: the history is still published below and lacks nothing but a copy for the next
    // start.
    logger().warning(std::string("cannot write the fx history cache: ") + e.what());
  }
  auto history = std::make_shared<FxRateHistory>();
  // The rates are moved away here, so the cache text has to be built before this point.
  history->rates = std::move(rates);
  history->timestamp = context_->now ? context_->now() : system_now();
  set_history(ccy, std::move(history));
  fire_history();
}

std::shared_ptr<const FxRateHistory> ExchangeBase::read_historical_rates(const std::string& ccy,
                                                                         const fs::path& cache_dir) {
  const auto path = history_cache_path(cache_dir, name_, ccy);
  if (!path) return nullptr;
  struct stat st {};
  // A missing file is the normal case on first use and gives no log line; directories and other
  // non-regular files are refused as well.
  if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  json data;
  try {
    data = read_json_file(*path);
  } catch (const std::exception&) {
    return nullptr;
  }
  if (!data.is_object() || data.empty()) return nullptr;
  auto history = std::make_shared<FxRateHistory>();
  // Cached rates face the same range check as downloaded ones, so a damaged entry is dropped by
  // itself. A file with no usable rate left counts as no history.
  for (const auto& [date, value] : data.items())
    if (auto rate = fx_rate_of(value)) history->rates[date] = *rate;
  if (history->rates.empty()) return nullptr;
  // The modification time stands for the time of download, so the age survives a restart: a file
  // written ten hours ago becomes due after another fourteen.
  history->timestamp = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  std::shared_ptr<const FxRateHistory> result = history;
  set_history(ccy, result);
  fire_history();
  return result;
}

// ---------------------------------------------------------------------------
// FxThread

struct FxThread::CurrencyHolder {
  // FxThread and the context's callback share this object through shared pointers, so a provider
  // that outlives FxThread can still ask for its currencies.
  mutable std::mutex mutex;
  std::shared_ptr<const FxCurrencyTable> table = std::make_shared<const FxCurrencyTable>();
  // Set when no table file could be read; it tells the run loop to build a table from the
  // providers.
  bool missing = false;

  std::shared_ptr<const FxCurrencyTable> get() const {
    std::lock_guard lock(mutex);
    return table;
  }
  // Table and flag change under one lock. The table is replaced as a whole, so a snapshot from get
  // stays valid for whoever holds it.
  void set(FxCurrencyTable value, bool is_missing) {
    auto fresh = std::make_shared<const FxCurrencyTable>(std::move(value));
    std::lock_guard lock(mutex);
    table = std::move(fresh);
    missing = is_missing;
  }
  bool is_missing() const {
    std::lock_guard lock(mutex);
    return missing;
  }
};

// Shared with the context in the same way, so set_ca_file can change the path while requests are
// running and the next request picks it up.
struct FxThread::CaFile {
  mutable std::mutex mutex;
  std::optional<std::string> path;

  std::optional<std::string> get() const {
    std::lock_guard lock(mutex);
    return path;
  }
  void set(std::optional<std::string> value) {
    std::lock_guard lock(mutex);
    path = std::move(value);
  }
};

namespace {

// A currency table file: a map of provider -> list of codes.  None when
// missing, unreadable or of another shape.
std::optional<FxCurrencyTable> read_currency_table(const fs::path& path) {
  std::error_code ec;
  // The error_code overload reports trouble such as a denied directory as false and does not
  // throw.
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  json data;
  try {
    data = read_json_file(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!data.is_object()) return std::nullopt;
  FxCurrencyTable table;
  for (const auto& [name, codes] : data.items()) {
    // One provider whose entry is not a list rejects the whole file, and load_currencies moves on
    // to the next place. A single code that is not text is merely skipped.
    if (!codes.is_array()) return std::nullopt;
    auto& list = table[name];
    for (const auto& code : codes)
      if (code.is_string()) list.push_back(code.get<std::string>());
  }
  return table;
}

// Days since 1970-01-01 of a civil date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March so that the leap day falls at the end. For 1970-01-01 this gives
  // y 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Integer division truncates towards zero, so negative years are shifted first to round down: -1
  // becomes -400 / 400, era -1.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The fraction gives the days before a month counted from March: 0 for March, 155 / 5 = 31 for
  // April, 308 / 5 = 61 for May. Adding -3 wraps in unsigned arithmetic and still gives the right
  // month index.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::int64_t days_of(const std::tm& tm) {
  return days_from_civil(static_cast<std::int64_t>(tm.tm_year) + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                         static_cast<unsigned>(tm.tm_mday));
}

std::optional<std::tm> local_date(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return std::nullopt;
  return tm;
}

}  // namespace

// The order matters: the clock is set before the context copies it, and context, currency and
// cache directory must be ready before set_exchange at the end uses them. The config is kept as a
// plain pointer, so it must outlive this object and any provider holding the context.
FxThread::FxThread(SimpleConfig& config, Network* network, FxThreadOptions options)
    : Logger("exchange_rate.FxThread"),
      config_(&config),
      network_(network),
      options_(std::move(options)),
      currencies_(std::make_shared<CurrencyHolder>()),
      ca_file_(std::make_shared<CaFile>()),
      wake_(std::make_shared<Event>()) {
  if (!options_.now) options_.now = system_now;
  cache_dir_ = fs::path(config.path()) / "cache";

  auto context = std::make_shared<ExchangeContext>();
  SimpleConfig* cfg = config_;
  context->host = [cfg](const std::string& provider) {
    std::string host = cfg->get_string(exchange_host_key(provider));
    // An empty setting counts as not set.
    return host.empty() ? default_exchange_host(provider) : host;
  };
  context->proxy = [network]() -> json {
    if (network) {
      if (auto proxy = network->proxy()) return *proxy;
    }
    // Null stands for no proxy; it is also the answer when there is no network object.
    return json(nullptr);
  };
  ca_file_->set(options_.ca_file);
  context->ca_file = [ca = ca_file_]() { return ca->get(); };
  std::shared_ptr<const CurrencyHolder> holder = currencies_;
  context->currencies = [holder](const std::string& provider) {
    const auto table = holder->get();
    const auto it = table->find(provider);
    return it == table->end() ? std::vector<std::string>{} : it->second;
  };
  context->now = options_.now;
  context_ = std::move(context);

  // Quotes are fetched again at once through the new proxy, without waiting for the next poll.
  proxy_handle_ = register_callback({"proxy_set"}, [this](const std::string&, const EventArgs&) { trigger_update(); });
  {
    std::string ccy = config.get_string("currency", DEFAULT_CURRENCY);
    std::lock_guard lock(mutex_);
    ccy_ = ccy.empty() ? DEFAULT_CURRENCY : ccy;
  }
  load_currencies();
  try {
    make_dir(cache_dir_.string());
  } catch (const std::exception& e) {
    // The program goes on without the directory; history is then kept in memory, and failed cache
    // writes are logged.
    logger().warning(std::string("cannot create the fx cache directory: ") + e.what());
  }
  set_exchange(config_exchange());
}

// The proxy_set callback captures this, so its handle is dropped before the other members are
// destroyed.
FxThread::~FxThread() { proxy_handle_.reset(); }

double FxThread::now() const { return options_.now(); }

void FxThread::fire(std::string_view event) const { fire_event(event); }

// Where regenerate_currencies writes its table, and the second place load_currencies looks.
fs::path FxThread::data_dir_currencies_file() const { return fs::path(config_->path()) / "currencies.json"; }

void FxThread::load_currencies() {
  // The file given in the options, or else the packaged one, takes precedence over the table in
  // the data directory. If neither can be read, the table stays empty and is flagged as missing.
  const fs::path beside = options_.currencies_file ? *options_.currencies_file
                                                   : fs::path(resource_path({"data", "currencies.json"}));
  if (auto table = read_currency_table(beside)) {
    currencies_->set(std::move(*table), false);
    return;
  }
  if (auto table = read_currency_table(data_dir_currencies_file())) {
    currencies_->set(std::move(*table), false);
    return;
  }
  logger().warning("cannot read currencies.json");
  currencies_->set({}, true);
}

std::shared_ptr<const FxCurrencyTable> FxThread::currencies_table() const { return currencies_->get(); }

asio::awaitable<void> FxThread::regenerate_currencies() {
  std::printf("cannot find currencies.json. will regenerate it now.\n");
  std::fflush(stdout);
  logger().info("cannot find currencies.json. will regenerate it now.");
  const auto executor = co_await asio::this_coro::executor;
  auto results = std::make_shared<FxCurrencyTable>();
  {
    // Under keep_going the failure of one provider does not end the queries to the others.
    TaskGroup group(executor, TaskGroup::FailurePolicy::keep_going);
    for (const auto& name : exchange_names()) {
      auto exchange = make_exchange(name, context_);
      // The provider and result map are parameters, not captures: the lambda is a temporary that
      // is gone once the coroutine suspends, and captures would dangle with it, while parameters
      // are kept in the coroutine frame.
      group.spawn([](std::shared_ptr<ExchangeBase> ex, std::shared_ptr<FxCurrencyTable> out) -> asio::awaitable<void> {
        try {
          auto codes = co_await ex->get_currencies();
          (*out)[ex->name()] = std::move(codes);
          std::printf("%s ok\n", ex->name().c_str());
        } catch (...) {
          if (is_cancellation(std::current_exception())) throw;
          std::printf("%s error\n", ex->name().c_str());
        }
        std::fflush(stdout);
      }(exchange, results));
    }
    try {
      // After the timeout the table is made from the providers that have answered by then.
      co_await wait_for(group.join(), options_.currencies_timeout);
    } catch (const TimeoutError&) {
      logger().info("not every provider answered in time");
    }
  }
  if (results->empty()) {
    // Written empty, the table would stand in the way of every later try.
    logger().warning("no provider listed its currencies");
    co_return;
  }
  json data = json::object();
  for (const auto& [name, codes] : *results) data[name] = codes;
  try {
    write_json_file(data_dir_currencies_file(), data);
  } catch (const std::exception& e) {
    logger().warning(std::string("cannot write currencies.json: ") + e.what());
  }
  // Takes effect even if the file could not be written, and clears the missing flag so that later
  // rounds do not query the providers again.
  currencies_->set(*results, false);
}

asio::awaitable<void> FxThread::run() {
  const auto executor = co_await asio::this_coro::executor;
  // History fetches run beside the loop and end with it.
  SilentTaskGroup background(executor);
  const std::shared_ptr<Event> wake = wake_;
  // Makes the first round start at once, not after a full poll interval.
  wake->set();
  for (;;) {
    bool woken = false;
    try {
      co_await wait_for(wake->wait(), options_.poll_interval);
      // Cleared before the round's work, so a trigger that arrives during a download sets it again
      // and leads to another round.
      wake->clear();
      woken = true;
    } catch (const TimeoutError&) {
    }
    // A failure of one round is logged; the loop, and the network's other
    // jobs, go on.
    try {
      if (is_enabled() && currencies_->is_missing()) co_await regenerate_currencies();
      // History is checked after a wake-up but not after a mere poll timeout; the quotes below are
      // fetched in both cases.
      if (woken && is_enabled() && show_history()) {
        const auto ex = exchange();
        const std::string ccy = get_currency();
        if (ex->history_refresh_due(ccy, cache_dir_)) {
          // Runs beside the loop so that a long download does not hold up the quotes. The values
          // are passed as parameters because the lambda itself is gone while the coroutine still
          // runs.
          background.spawn([](std::shared_ptr<ExchangeBase> ex, std::string ccy, fs::path dir) -> asio::awaitable<void> {
            co_await ex->get_historical_rates_safe(std::move(ccy), std::move(dir));
          }(ex, ccy, cache_dir_));
        }
      }
      if (is_enabled()) {
        // Read again here because the provider may have been replaced while an earlier step was
        // waiting. The local shared pointer keeps it alive through the await even if that happens
        // now.
        const auto ex = exchange();
        co_await ex->update_safe(get_currency());
      }
    } catch (...) {
      const std::exception_ptr error = std::current_exception();
      // Let through so that the loop can be stopped; other errors end this round only.
      if (is_cancellation(error)) throw;
      logger().exception("fx round failed: " + describe_exception(error), error);
    }
  }
}

// ---- Settings.

bool FxThread::is_enabled() const { return config_->get_bool("use_exchange_rate", false); }

void FxThread::set_enabled(bool enabled) {
  config_->set_key("use_exchange_rate", enabled);
  trigger_update();
}

// With allow_none the caller can tell a setting that was never stored from one stored as false;
// without it both give false.
std::optional<bool> FxThread::get_history_config(bool allow_none) const {
  const json value = config_->get("history_rates");
  if (value.is_null() && allow_none) return std::nullopt;
  if (value.is_boolean()) return value.get<bool>();
  // Any other stored value counts by its truth.
  if (value.is_null()) return false;
  // The number 0 counts as false and 2 as true; a text counts as true when it is not empty, so
  // even the text "false" does.
  if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  return !value.empty();
}

void FxThread::set_history_config(bool enabled) { config_->set_key("history_rates", enabled); }

bool FxThread::get_history_capital_gains_config() const {
  return config_->get_bool("history_rates_capital_gains", false);
}

void FxThread::set_history_capital_gains_config(bool enabled) {
  config_->set_key("history_rates_capital_gains", enabled);
}

bool FxThread::get_fiat_address_config() const { return config_->get_bool("fiat_address", false); }

void FxThread::set_fiat_address_config(bool enabled) { config_->set_key("fiat_address", enabled); }

std::string FxThread::get_currency() const {
  std::lock_guard lock(mutex_);
  return ccy_;
}

std::string FxThread::config_exchange() const { return config_->get_string("use_exchange", DEFAULT_EXCHANGE); }

// The new code is in place before the loop is woken, so the next round already asks for it. The
// event fires right away because the current quotes may already contain the new currency.
void FxThread::set_currency(const std::string& ccy) {
  {
    std::lock_guard lock(mutex_);
    ccy_ = ccy;
  }
  config_->set_key("currency", ccy, true);
  trigger_update();
  fire("on_quotes");
}

void FxThread::set_exchange(const std::string& name) {
  // An unknown name is served by the default provider, while the config keeps the name that was
  // passed in.
  const std::string chosen = is_exchange_name(name) ? name : std::string(DEFAULT_EXCHANGE);
  logger().infof("using exchange {}", name);
  // Written only on a change, so the constructor's call with the stored name does not write the
  // setting again.
  if (config_exchange() != name) config_->set_key("use_exchange", name, true);
  auto ex = make_exchange(chosen, context_);
  // The callbacks capture nothing, so a provider still busy in a background task can fire them
  // after FxThread has switched to another one or is gone.
  ex->set_callbacks([] { fire_event("on_quotes"); }, [] { fire_event("on_history"); });
  {
    std::lock_guard lock(mutex_);
    exchange_ = ex;
  }
  // A new provider has no quotes yet: ask for them now.
  trigger_update();
  // Brings back a cached history without waiting for the network. It comes after the provider is
  // published, so listeners of the history event find the new provider in place.
  ex->read_historical_rates(get_currency(), cache_dir_);
}

void FxThread::trigger_update() {
  // Without a network there is no event loop to wake.
  if (!network_) return;
  const std::shared_ptr<Event> wake = wake_;
  // The event is set on the loop's own thread, so settings may be changed from another one. The
  // shared pointer is captured instead of this, which keeps the event valid until the posted call
  // has run.
  call_soon_threadsafe(network_->event_loop(), [wake] { wake->set(); });
}

void FxThread::set_ca_file(std::optional<std::string> path) { ca_file_->set(std::move(path)); }

std::shared_ptr<ExchangeBase> FxThread::exchange() const {
  std::lock_guard lock(mutex_);
  return exchange_;
}

// Needs three things: rates enabled, history switched on, and a current provider that offers
// history for the current currency.
bool FxThread::show_history() const {
  if (!is_enabled() || !get_history_config().value_or(false)) return false;
  const auto ccys = exchange()->history_ccys();
  return std::find(ccys.begin(), ccys.end(), get_currency()) != ccys.end();
}

std::vector<std::string> FxThread::get_exchanges_by_ccy(const std::string& ccy, bool history) const {
  const auto table = currencies_table();
  std::vector<std::string> names;
  for (const auto& [name, codes] : *table) {
    std::vector<std::string> offered = codes;
    if (history) {
      // The table knows only current quotes, so a temporary provider object is asked for its
      // history currencies. A table name without a provider class offers none.
      const auto ex = make_exchange(name, context_);
      offered = ex ? ex->history_ccys() : std::vector<std::string>{};
    }
    if (std::find(offered.begin(), offered.end(), ccy) != offered.end()) names.push_back(name);
  }
  return names;
}

std::vector<std::string> FxThread::get_currencies(bool history) const {
  const auto table = currencies_table();
  // The set removes duplicates between providers and leaves the codes sorted.
  std::set<std::string> codes;
  for (const auto& [name, listed] : *table) {
    if (history) {
      const auto ex = make_exchange(name, context_);
      if (!ex) continue;
      for (const auto& code : ex->history_ccys()) codes.insert(code);
    } else {
      codes.insert(listed.begin(), listed.end());
    }
  }
  return {codes.begin(), codes.end()};
}

// ---- Values and texts.

Decimal FxThread::exchange_rate() const {
  const auto rate = exchange()->quote(get_currency());
  // NaN means no rate; it carries through the arithmetic, and the text functions turn it into a
  // message or an empty text.
  return rate ? *rate : Decimal::nan();
}

// With 150000000 units and a rate of 80 this gives 1.5 * 80 = 120. A missing amount yields NaN,
// the same mark as a missing rate.
Decimal FxThread::fiat_value(std::optional<std::int64_t> satoshis, const Decimal& rate) {
  if (!satoshis) return Decimal::nan();
  return Decimal(*satoshis) / Decimal(kCoin) * rate;
}

std::string FxThread::format_fiat(const Decimal& value) const {
  if (value.is_nan()) return _("No data");
  return ccy_amount_str(value, true);
}

std::string FxThread::value_str(std::optional<std::int64_t> satoshis, const Decimal& rate) const {
  return format_fiat(fiat_value(satoshis, rate));
}

std::string FxThread::ccy_amount_str(const Decimal& amount, bool commas) const {
  return ccy_amount_str(amount, commas, get_currency());
}

std::string FxThread::ccy_amount_str(const Decimal& amount, bool commas, std::string_view ccy) {
  if (!amount.is_finite()) return amount.to_sci_string();
  const int precision = ccy_precision(ccy);
  std::string text;
  try {
    // Ties go to the even digit: 2.345 becomes 2.34 and 2.355 becomes 2.36, and a currency without
    // decimals turns 2.5 into 2.
    text = amount.to_fixed(precision, Rounding::ROUND_HALF_EVEN);
  } catch (const DecimalError&) {
    // Too large to round: written as it stands.
    try {
      text = amount.to_plain_string();
    } catch (const DecimalError&) {
      return amount.to_sci_string();
    }
  }
  if (!commas) return text;
  // Groups only the digits between sign and point. For -1234567.89 start is 1, end is 8 and digits
  // is 7; commas go before the digits at i = 1 and i = 4, giving -1,234,567.89.
  const std::size_t start = (!text.empty() && text[0] == '-') ? 1 : 0;
  std::size_t end = text.find('.');
  if (end == std::string::npos) end = text.size();
  std::string grouped = text.substr(0, start);
  const std::size_t digits = end - start;
  for (std::size_t i = 0; i < digits; ++i) {
    // The test for i > 0 keeps a comma from leading the number when its length is a multiple of
    // three, as in 123.
    if (i > 0 && (digits - i) % 3 == 0) grouped += ',';
    grouped += text[start + i];
  }
  grouped += text.substr(end);
  return grouped;
}

// Undoes the grouping of ccy_amount_str: 1,234.50 becomes 1234.50. It removes every comma, so it
// must not be given text that uses the comma as decimal sign.
std::string FxThread::remove_thousands_separator(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != ',') out += c;
  return out;
}

std::string FxThread::format_amount(std::optional<std::int64_t> satoshis) const {
  const Decimal rate = exchange_rate();
  // No rate gives an empty text, which format_amount_and_units relies on to leave out the currency
  // code as well; a missing amount with a known rate gives the "No data" text.
  return rate.is_nan() ? std::string() : value_str(satoshis, rate);
}

std::string FxThread::format_amount_and_units(std::optional<std::int64_t> satoshis) const {
  const std::string amount = format_amount(satoshis);
  return amount.empty() ? std::string() : amount + " " + get_currency();
}

std::string FxThread::get_fiat_status_text(std::int64_t, const std::string& base_unit, int decimal_point) const {
  const Decimal rate = exchange_rate();
  if (rate.is_nan()) return _("  (No FX rate available)");
  // One base unit: 10^decimal_point base units of the coin.
  const Decimal one_unit = Decimal(1).scaleb(decimal_point);
  const Decimal value = Decimal::divide(one_unit, Decimal(kCoin)) * rate;
  return " 1 " + base_unit + "~" + format_fiat(value) + " " + get_currency();
}

// ---- History.

Decimal FxThread::history_rate(const std::optional<std::tm>& date) const {
  if (!date) return Decimal::nan();
  const std::string ccy = get_currency();
  const auto ex = exchange();
  std::optional<Decimal> rate = ex->historical_rate(ccy, fx_date_text(*date));
  if (!rate) {
    // Often there is no rate for the last days yet: use the spot quote.
    const auto today = local_date(static_cast<std::int64_t>(std::floor(now())));
    // Counts calendar days, not hours: on 10 March a gap on the 8th takes the spot quote, while
    // one on the 7th stays NaN. A later date gives a negative difference and takes the spot quote
    // too.
    if (today && days_of(*today) - days_of(*date) <= 2) {
      rate = ex->quote(ccy);
      // Records that a spot quote was consulted for a historical value, and is set even if the
      // provider had no quote to give.
      history_used_spot_.store(true);
    }
  }
  return rate ? *rate : Decimal::nan();
}

Decimal FxThread::historical_value(std::optional<std::int64_t> satoshis, const std::optional<std::tm>& date) const {
  return fiat_value(satoshis, history_rate(date));
}

std::string FxThread::historical_value_str(std::optional<std::int64_t> satoshis,
                                           const std::optional<std::tm>& date) const {
  return format_fiat(historical_value(satoshis, date));
}

Decimal FxThread::timestamp_rate(std::optional<std::int64_t> timestamp) const {
  // A missing time stamp counts as now. The date is the local one, and a time that cannot be
  // converted to a date ends as NaN in history_rate.
  const std::int64_t when = timestamp ? *timestamp : static_cast<std::int64_t>(std::floor(now()));
  return history_rate(local_date(when));
}

}  // namespace vantorel
