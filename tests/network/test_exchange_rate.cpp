// Fiat rates against one loopback HTTPS server (certificate of a test CA)
// that answers every provider's paths with the JSON fixtures of
// tests/fixtures/fx/.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "core/asyncio.h"
#include "core/callback_mgr.h"
#include "core/json.h"
#include "core/simple_config.h"
#include "network/exchange_rate.h"
#include "network/network.h"
#include "tests/support/http_test_server.h"
#include "tests/support/network_env.h"
#include "tests/support/test_util.h"

using namespace vantorel;
using vantorel::test::HttpTestServer;
using vantorel::test::TestHttpRequest;
using vantorel::test::TestHttpResponse;
using vantorel::test::TestPki;
using vantorel::test::TlsFiles;
using vantorel::test_support::NetworkEnv;
using vantorel::test_support::TempDir;
using vantorel::test_support::wait_until;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

const char* const kGeckoCoin =
    "/api/v3/coins/litecoin?localization=false&tickers=false&community_data=false&developer_data=false"
    "&sparkline=false";
const char* const kGeckoChart = "/api/v3/coins/litecoin/market_chart?vs_currency=EUR&days=max";

std::string read_fixture(const std::string& name) {
  std::ifstream in(fs::path(VANTOREL_FIXTURES) / "fx" / name, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Path and query -> fixture.
const std::map<std::string, std::string>& routes() {
  static const std::map<std::string, std::string> table = {
      {"/Exchanges/LTCNIS/Ticker.json", "bit2c_ticker.json"},
      {"/indices/global/ticker/short", "bitcoinaverage_ticker.json"},
      {"/", "bitcoinvenezuela_ticker.json"},
      {"/historical/index.php?coin=LTC", "bitcoinvenezuela_history.json"},
      {"/v1/pubticker/ltcusd", "bitfinex_ticker.json"},
      {"/v3/ticker/?book=ltc_mxn", "bitso_ticker.json"},
      {"/api/v2/ticker/ltceur/", "bitstamp_ticker_eur.json"},
      {"/v2/exchange-rates?currency=LTC", "coinbase_rates.json"},
      {"/v2/rates/litecoin/", "coincap_rate.json"},
      {"/v2/assets/litecoin/history?interval=d1&limit=2000", "coincap_history.json"},
      {kGeckoCoin, "coingecko_coin.json"},
      {kGeckoChart, "coingecko_history.json"},
      {"/pubapi/latest", "coinspot_latest.json"},
      {"/prices", "gocoin_prices.json"},
      {"/api/2/public/ticker/LTCUSD", "hitbtc_ticker.json"},
      {"/api/2/public/ticker/LTCEUR", "hitbtc_ticker.json"},
      {"/0/public/AssetPairs", "kraken_pairs.json"},
      {"/0/public/Ticker?pair=XLTCZEUR,XLTCZUSD", "kraken_ticker.json"},
      {"/0/public/OHLC?pair=LTCEUR&interval=1440", "kraken_ohlc.json"},
      {"/api/v1/ticker.do?symbol=ltc_usd", "okcoin_ticker.json"},
      {"/api/ltc/ticker/", "mercadobitcoin_ticker.json"},
      {"/v1/funds/LTCEUR/ticker", "therocktrading_ticker.json"},
      {"/v2/ticker?book=ltc_cad", "quadrigacx_ticker.json"},
      {"/v1/index?asset=LTC&market=BRL", "bitragem_index.json"},
  };
  return table;
}

// The providers' server.  Replies of single paths can be replaced for a
// test (error statuses, other bodies).
class FxServer {
 public:
  FxServer() {
    auto [cert, key] = pki_.make_server_cert("fx", "IP:127.0.0.1");
    server_ = std::make_unique<HttpTestServer>([this](const TestHttpRequest& r) { return handle(r); },
                                               TlsFiles{cert, key});
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(server_->port()); }
  std::string ca_file() const { return pki_.ca_cert().string(); }

  void set_reply(const std::string& target, int status, std::string body) {
    std::lock_guard lock(mutex_);
    overrides_[target] = TestHttpResponse{status, {{"Content-Type", "application/json"}}, std::move(body)};
  }
  void set_fixture(const std::string& target, const std::string& fixture) { set_reply(target, 200, read_fixture(fixture)); }
  void reset() {
    std::lock_guard lock(mutex_);
    overrides_.clear();
  }
  // How many requests asked for the target (all targets: empty).
  std::size_t count(const std::string& target = "") const {
    std::size_t n = 0;
    for (const auto& r : server_->requests())
      if (target.empty() || r.target == target) ++n;
    return n;
  }
  std::size_t count_prefix(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& r : server_->requests())
      if (r.target.rfind(prefix, 0) == 0) ++n;
    return n;
  }

 private:
  TestHttpResponse handle(const TestHttpRequest& request) {
    {
      std::lock_guard lock(mutex_);
      if (auto it = overrides_.find(request.target); it != overrides_.end()) return it->second;
    }
    const auto it = routes().find(request.target);
    if (it == routes().end()) return TestHttpResponse{404, {}, "not found"};
    return TestHttpResponse{200, {{"Content-Type", "text/plain"}}, read_fixture(it->second)};
  }

  TestPki pki_;
  std::unique_ptr<HttpTestServer> server_;
  std::mutex mutex_;
  std::map<std::string, TestHttpResponse> overrides_;
};

// A fixed time zone for one test.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

std::tm date(int year, int month, int day, int hour = 12) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  return tm;
}

// Seconds since the epoch of a UTC date (the tests run with TZ=UTC).
std::int64_t utc_seconds(int year, int month, int day, int hour = 12) {
  std::tm tm = date(year, month, day, hour);
  return static_cast<std::int64_t>(::timegm(&tm));
}

Decimal dec(const std::string& text) { return Decimal::from_string(text); }

std::string read_file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

template <typename T>
T run_here(asio::awaitable<T> task) {
  return vantorel::test::run_async(std::move(task), std::chrono::seconds(30));
}

// Counts an event of the bus.
class EventCounter {
 public:
  explicit EventCounter(const std::string& event)
      : handle_(register_callback({event}, [this](const std::string&, const EventArgs&) { ++count_; })) {}
  int count() const { return count_.load(); }

 private:
  std::atomic<int> count_{0};
  CallbackHandle handle_;
};

}  // namespace

class FxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!vantorel::test::have_program("openssl")) return;
    server_ = new FxServer();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!server_) GTEST_SKIP() << "the openssl command-line tool is missing";
    server_->reset();
  }

  static std::shared_ptr<const ExchangeContext> context() {
    auto c = std::make_shared<ExchangeContext>();
    const std::string host = server_->host();
    c->host = [host](const std::string&) { return host; };
    c->proxy = [] { return json(nullptr); };
    c->ca_file = [ca = server_->ca_file()]() -> std::optional<std::string> { return ca; };
    c->currencies = [](const std::string& provider) {
      return provider == "CoinGecko" ? std::vector<std::string>{"EUR", "USD"} : std::vector<std::string>{};
    };
    c->now = [] { return static_cast<double>(std::time(nullptr)); };
    return c;
  }
  static std::shared_ptr<ExchangeBase> provider(const std::string& name) {
    auto ex = make_exchange(name, context());
    if (!ex) throw std::runtime_error("no provider " + name);
    return ex;
  }

  // Command-line options pointing every provider at the server.
  static json host_options() {
    json o = json::object();
    for (const auto& name : exchange_names()) o[exchange_host_key(name)] = server_->host();
    return o;
  }
  FxThreadOptions fx_options() const {
    FxThreadOptions o;
    o.ca_file = server_->ca_file();
    o.poll_interval = 100ms;
    return o;
  }

  static FxServer* server_;
};

FxServer* FxTest::server_ = nullptr;

// ---------------------------------------------------------------------------
// Provider rules.

TEST_F(FxTest, EveryProviderQuoteShape) {
  struct Case {
    std::string provider, ccy;
    std::vector<std::pair<std::string, std::optional<std::string>>> expected;  // none: listed without a value
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {"Bit2C", "NIS", {{"NIS", "250.5"}}, {}},
      {"BitcoinAverage", "EUR", {{"EUR", "64.3"}, {"USD", "70.12"}}, {"timestamp", "LTCEUR"}},
      {"BitcoinVenezuela", "EUR", {{"EUR", "64.25"}, {"ARS", "5400.75"}}, {"VEF"}},
      {"Bitfinex", "USD", {{"USD", "71.25"}}, {}},
      {"Bitso", "MXN", {{"MXN", "1400.10"}}, {}},
      {"BitStamp", "EUR", {{"EUR", "63.10"}}, {"USD"}},
      {"Coinbase", "EUR", {{"EUR", "64.005"}, {"USD", "70.1"}, {"BTC", "0.0062"}}, {}},
      {"CoinCap", "USD", {{"USD", "70.4"}}, {}},
      {"CoinGecko", "EUR", {{"EUR", "64.12"}, {"USD", "70.3"}, {"JPY", "7500"}}, {"eur"}},
      {"CoinSpot", "AUD", {{"AUD", "105.5"}}, {}},
      {"GoCoin", "EUR", {{"EUR", "64.0"}, {"USD", "70.0"}}, {}},
      {"HitBTC", "USD", {{"USD", "70.9"}}, {}},
      {"HitBTC", "EUR", {{"USD", std::nullopt}}, {"EUR"}},
      {"Kraken", "EUR", {{"EUR", "63.55"}, {"USD", std::nullopt}}, {"XBT"}},
      {"OKCoin", "USD", {{"USD", "70.33"}}, {}},
      {"MercadoBitcoin", "BRL", {{"BRL", "290.10"}}, {}},
      {"TheRockTrading", "EUR", {{"EUR", "63.9"}}, {}},
      {"QuadrigaCX", "CAD", {{"CAD", "92.15"}}, {}},
      {"Bitragem", "BRL", {{"BRL", "291.5"}}, {}},
  };
  std::set<std::string> covered;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + " " + c.ccy);
    covered.insert(c.provider);
    const auto ex = provider(c.provider);
    EXPECT_EQ(ex->name(), c.provider);
    const FxQuotes quotes = run_here(ex->get_rates(c.ccy));
    for (const auto& [code, rate] : c.expected) {
      ASSERT_TRUE(quotes.count(code)) << code;
      if (rate) {
        ASSERT_TRUE(quotes.at(code).has_value()) << code;
        EXPECT_EQ(*quotes.at(code), dec(*rate)) << code;
      } else {
        EXPECT_FALSE(quotes.at(code).has_value()) << code;
      }
    }
    for (const auto& code : c.absent) EXPECT_FALSE(quotes.count(code)) << code;
  }
  EXPECT_EQ(covered, std::set<std::string>(exchange_names().begin(), exchange_names().end()));
  EXPECT_EQ(exchange_names().size(), 18u);
}

TEST_F(FxTest, HistoryShapes) {
  ScopedTimeZone utc("UTC");
  struct Case {
    std::string provider, ccy;
    std::map<std::string, std::string> expected;
  };
  const std::vector<Case> cases = {
      // Entries without a number (null) are left out.
      {"BitcoinVenezuela", "EUR", {{"2020-01-01", "37.5"}, {"2020-01-02", "38.25"}}},
      {"CoinCap", "USD", {{"2020-01-01", "41.5"}, {"2020-01-02", "42.25"}}},
      // The last millisecond of a day still belongs to it.
      {"CoinGecko", "EUR", {{"2020-01-01", "37.9"}, {"2020-01-02", "38.2"}}},
      {"Kraken", "EUR", {{"2020-01-01", "37.55"}, {"2020-01-02", "38.10"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    const auto ex = provider(c.provider);
    const auto ccys = ex->history_ccys();
    EXPECT_NE(std::find(ccys.begin(), ccys.end(), c.ccy), ccys.end());
    const FxRateMap history = run_here(ex->request_history(c.ccy));
    ASSERT_EQ(history.size(), c.expected.size());
    for (const auto& [day, rate] : c.expected) {
      ASSERT_TRUE(history.count(day)) << day;
      EXPECT_EQ(history.at(day), dec(rate)) << day;
    }
  }
  // Kraken's dates are local dates of its seconds; CoinGecko's stay UTC.
  {
    ScopedTimeZone west("EST5");
    const FxRateMap kraken = run_here(provider("Kraken")->request_history("EUR"));
    EXPECT_EQ(kraken.begin()->first, "2019-12-31");
    const FxRateMap gecko = run_here(provider("CoinGecko")->request_history("EUR"));
    EXPECT_EQ(gecko.begin()->first, "2020-01-01");
  }
  // Providers without history.
  for (const auto& name : {"Bitfinex", "BitStamp", "Coinbase"}) EXPECT_TRUE(provider(name)->history_ccys().empty());
}

TEST_F(FxTest, BitStampOutsideItsListMakesNoRequest) {
  const auto ex = provider("BitStamp");
  const std::size_t before = server_->count_prefix("/api/v2/ticker/");
  EXPECT_TRUE(run_here(ex->get_rates("JPY")).empty());
  EXPECT_TRUE(run_here(ex->get_rates("")).empty());
  EXPECT_EQ(server_->count_prefix("/api/v2/ticker/"), before);
  EXPECT_EQ(run_here(ex->get_currencies()), (std::vector<std::string>{"USD", "EUR"}));
}

TEST_F(FxTest, CurrenciesOfARateAnswer) {
  // Three-letter codes with a value, sorted.
  EXPECT_EQ(run_here(provider("CoinGecko")->get_currencies()), (std::vector<std::string>{"EUR", "JPY", "USD"}));
  EXPECT_EQ(run_here(provider("Coinbase")->get_currencies()), (std::vector<std::string>{"BTC", "EUR", "USD"}));
}

TEST(FxRateOf, OnlyFiniteNumbers) {
  EXPECT_EQ(fx_rate_of(json(7)), Decimal(7));
  EXPECT_EQ(fx_rate_of(json_decode("1.25")), dec("1.25"));
  EXPECT_EQ(fx_rate_of(json("64.005")), dec("64.005"));
  EXPECT_EQ(fx_rate_of(json(" 3 ")), Decimal(3));
  for (const json& bad : {json(nullptr), json("n/a"), json("NaN"), json("Infinity"), json("1,5"), json(""),
                          json::array({1}), json::object(), json(true)})
    EXPECT_FALSE(fx_rate_of(bad).has_value()) << json_dumps(bad);
}

// A rate must be a positive number of a sane size: a reply of 1e999999
// would be kept and shown (and its fiat values fail every sum), 1e308 or
// -5 shown as given.
TEST(FxRateOf, OnlyPositiveRatesOfASaneSize) {
  struct Case {
    json value;
    std::optional<std::string> rate;
  };
  const std::vector<Case> cases = {
      {json_decode("0.0013"), "0.0013"},  // a unit worth more than the coin
      {json("1E-12"), "1E-12"},           // the smallest taken
      {json(12000000000), "12000000000"},  // hyperinflation
      {json_decode("999999999999999.9"), "999999999999999.9"},  // the largest magnitude taken
      {json("1e999999"), std::nullopt},
      {json_decode("1e999999"), std::nullopt},
      {json_decode("1e308"), std::nullopt},
      {json(1e308), std::nullopt},
      {json("1E+15"), std::nullopt},
      {json("9.9E-13"), std::nullopt},
      {json("1e-999999"), std::nullopt},
      {json(-5), std::nullopt},
      {json("-0.5"), std::nullopt},
      {json(0), std::nullopt},
      {json("-0"), std::nullopt},
      {json_decode("0.000"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json_encode(c.value));
    const std::optional<Decimal> rate = fx_rate_of(c.value);
    ASSERT_EQ(rate.has_value(), c.rate.has_value());
    if (rate) {
      EXPECT_EQ(*rate, dec(*c.rate));
    }
  }
}

TEST_F(FxTest, RatesOutOfRangeAreNeitherShownNorCached) {
  ScopedTimeZone utc("UTC");
  server_->set_reply(kGeckoCoin, 200,
                     R"({"market_data": {"current_price": {"eur": "1e999999", "usd": 1e308, "jpy": -5,
                         "gbp": 0, "chf": "0.93"}}})");
  // One good day among days of bad rates (text, number, negative, zero).
  server_->set_reply(kGeckoChart, 200,
                     R"({"prices": [[1577836800000, "1e999999"], [1577923200000, 1e308],
                         [1578009600000, -5], [1578096000000, 0], [1578182400000, 40.5]]})");
  const auto ex = provider("CoinGecko");
  const FxQuotes quotes = run_here(ex->get_rates("EUR"));
  const FxQuotes expected = {{"EUR", std::nullopt}, {"USD", std::nullopt}, {"JPY", std::nullopt},
                             {"GBP", std::nullopt}, {"CHF", dec("0.93")}};
  EXPECT_EQ(quotes, expected);

  TempDir cache;
  run_here(ex->get_historical_rates_safe("EUR", cache.path()));
  const json cached = json_decode(read_file_text(cache.path() / "CoinGecko_EUR"));
  ASSERT_TRUE(cached.is_object()) << read_file_text(cache.path() / "CoinGecko_EUR");
  EXPECT_EQ(json_encode(cached), "{\n    \"2020-01-05\": \"40.5\"\n}");
  EXPECT_FALSE(ex->historical_rate("EUR", "2020-01-01").has_value());
  EXPECT_EQ(ex->historical_rate("EUR", "2020-01-05"), dec("40.5"));
}

// A cache written before rates were checked (or by hand) may hold any
// number: such entries are dropped when it is read, the others serve, and
// a file of nothing but bad entries is no history at all.
TEST_F(FxTest, BadCacheEntriesAreDroppedNotFatal) {
  ScopedTimeZone utc("UTC");
  TempDir data;
  const fs::path cache = data.path() / "cache";
  fs::create_directories(cache);
  write_file_text(cache / "CoinGecko_EUR",
                  R"({"2020-01-01": 1e999999, "2020-01-02": "1e999999", "2020-01-03": -5,
                      "2020-01-04": 1e308, "2020-01-05": 37.9})");
  SimpleConfig config(json::object(), SimpleConfig::ReadUserConfig{},
                      [d = data.str()] { return std::optional<std::string>(d); });
  FxThreadOptions options = fx_options();
  const double today = static_cast<double>(utc_seconds(2020, 3, 1));
  options.now = [today] { return today; };
  {
    FxThread fx(config, nullptr, options);
    for (int day = 1; day <= 4; ++day) {
      SCOPED_TRACE(day);
      EXPECT_TRUE(fx.history_rate(date(2020, 1, day)).is_nan());
      EXPECT_EQ(fx.historical_value_str(250000000, date(2020, 1, day)), "No data");
      EXPECT_TRUE(fx.timestamp_rate(utc_seconds(2020, 1, day)).is_nan());
    }
    EXPECT_EQ(fx.history_rate(date(2020, 1, 5)), dec("37.9"));
    EXPECT_EQ(fx.historical_value_str(250000000, date(2020, 1, 5)), "94.75");
  }
  write_file_text(cache / "CoinGecko_EUR", R"({"2020-01-01": "1e999999", "2020-01-02": -5})");
  FxThread fx(config, nullptr, options);
  EXPECT_FALSE(fx.exchange()->history("EUR"));
  EXPECT_TRUE(fx.exchange()->history_refresh_due("EUR", cache));
  EXPECT_TRUE(fx.history_rate(date(2020, 1, 1)).is_nan());
}

// ---------------------------------------------------------------------------
// Failing providers.

TEST_F(FxTest, FailingProviderEmptiesQuotesAndStillReports) {
  struct Case {
    std::string what;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"HTTP 500", 500, "{\"error\": \"down\"}"},
      {"not JSON", 200, "<html>busy</html>"},
      {"rate missing", 200, read_fixture("missing_rate.json")},
      {"rate not a number", 200, read_fixture("not_a_number.json")},
      {"rate null", 200, read_fixture("null_rate.json")},
      {"rate NaN", 200, read_fixture("nan_rate.json")},
  };
  const auto ex = provider("Bitfinex");
  std::atomic<int> reported{0};
  ex->set_callbacks([&] { ++reported; }, [] {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server_->reset();
    run_here(ex->update_safe("USD"));
    ASSERT_EQ(ex->quote("USD"), dec("71.25"));
    const int before = reported.load();
    server_->set_reply("/v1/pubticker/ltcusd", c.status, c.body);
    run_here(ex->update_safe("USD"));
    EXPECT_FALSE(ex->quote("USD").has_value());
    EXPECT_EQ(reported.load(), before + 1);
  }
}

TEST_F(FxTest, ClosedConnectionEmptiesQuotes) {
  HttpTestServer closing([](asio::ip::tcp::socket) -> asio::awaitable<void> { co_return; });
  auto c = std::make_shared<ExchangeContext>(*context());
  const std::string host = "127.0.0.1:" + std::to_string(closing.port());
  c->host = [host](const std::string&) { return host; };
  const auto ex = make_exchange("Bitfinex", c);
  int reported = 0;
  ex->set_callbacks([&] { ++reported; }, [] {});
  run_here(ex->update_safe("USD"));
  EXPECT_TRUE(ex->quotes()->empty());
  EXPECT_EQ(reported, 1);
}

// ---------------------------------------------------------------------------
// Formatting.

TEST(FxFormat, PrecisionRoundingAndSeparators) {
  struct Case {
    std::string ccy, amount;
    bool commas;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"EUR", "0.125", false, "0.12"},  // half to even
      {"EUR", "0.135", false, "0.14"},
      {"EUR", "0.126", false, "0.13"},
      {"EUR", "100", true, "100.00"},
      {"EUR", "999.995", true, "1,000.00"},
      {"USD", "1234567.891", true, "1,234,567.89"},
      {"USD", "1234567.891", false, "1234567.89"},
      {"EUR", "-1234.5", true, "-1,234.50"},
      {"JPY", "1234.5", true, "1,234"},
      {"JPY", "1235.5", true, "1,236"},
      {"BHD", "1.2345", false, "1.234"},
      {"BHD", "1234567.0005", true, "1,234,567.000"},
      {"KWD", "0.0015", false, "0.002"},
      {"XAU", "1.23456", false, "1.2346"},
      {"MGA", "2.25", false, "2.2"},
      {"ABC", "3", false, "3.00"},
      {"EUR", "NaN", false, "NaN"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FxThread::ccy_amount_str(dec(c.amount), c.commas, c.ccy), c.expected) << c.ccy << " " << c.amount;
  EXPECT_EQ(ccy_precision("JPY"), 0);
  EXPECT_EQ(ccy_precision("BHD"), 3);
  EXPECT_EQ(ccy_precision("EUR"), 2);
  EXPECT_EQ(FxThread::remove_thousands_separator("1,234,567.89"), "1234567.89");
}

TEST(FxFormat, ValuesAndStatusTexts) {
  TempDir dir;
  SimpleConfig config(json::object(), SimpleConfig::ReadUserConfig{},
                      [d = dir.str()] { return std::optional<std::string>(d); });
  FxThread fx(config, nullptr);
  EXPECT_EQ(fx.get_currency(), "EUR");
  EXPECT_EQ(fx.exchange()->name(), "CoinGecko");
  EXPECT_EQ(fx.value_str(100000000, dec("0.125")), "0.12");
  EXPECT_EQ(fx.value_str(123456789000, dec("64.12")), "79,160.49");
  EXPECT_EQ(fx.value_str(std::nullopt, dec("64.12")), "No data");
  EXPECT_EQ(fx.format_fiat(Decimal::nan()), "No data");
  // No quote yet.
  EXPECT_TRUE(fx.exchange_rate().is_nan());
  EXPECT_EQ(fx.format_amount(100000000), "");
  EXPECT_EQ(fx.format_amount_and_units(100000000), "");
  EXPECT_EQ(fx.get_fiat_status_text(0, "LTC", 8), "  (No FX rate available)");
}

TEST_F(FxTest, StatusTextWithARate) {
  TempDir dir;
  SimpleConfig config(json::object(), SimpleConfig::ReadUserConfig{},
                      [d = dir.str()] { return std::optional<std::string>(d); });
  FxThread fx(config, nullptr, fx_options());
  config.set_key("fx_host_CoinGecko", server_->host());
  run_here(fx.exchange()->update_safe("EUR"));
  EXPECT_EQ(fx.exchange_rate(), dec("64.12"));
  EXPECT_EQ(fx.get_fiat_status_text(0, "LTC", 8), " 1 LTC~64.12 EUR");
  EXPECT_EQ(fx.get_fiat_status_text(0, "mLTC", 5), " 1 mLTC~0.06 EUR");
  EXPECT_EQ(fx.format_amount(150000000), "96.18");
  EXPECT_EQ(fx.format_amount_and_units(150000000), "96.18 EUR");
}

// ---------------------------------------------------------------------------
// Settings.

TEST_F(FxTest, SetCurrencyReportsAtOnceAndSetExchangeFallsBack) {
  NetworkEnv env(host_options());
  env.network = std::make_unique<Network>(*env.config);
  const std::size_t requests = server_->count();
  FxThread fx(*env.config, env.network.get(), fx_options());
  EventCounter quotes("on_quotes");
  fx.set_currency("USD");
  EXPECT_TRUE(wait_until([&] { return quotes.count() == 1; }));
  EXPECT_EQ(fx.get_currency(), "USD");
  EXPECT_EQ(env.config->get_string("currency"), "USD");
  // Nothing was fetched: the loop does not run.
  EXPECT_EQ(server_->count(), requests);

  fx.set_exchange("Kraken");
  EXPECT_EQ(fx.exchange()->name(), "Kraken");
  EXPECT_EQ(fx.config_exchange(), "Kraken");
  fx.set_exchange("NoSuchExchange");
  EXPECT_EQ(fx.exchange()->name(), "CoinGecko");
  EXPECT_EQ(env.config->get_string("use_exchange"), "NoSuchExchange");
  // A restart with that setting gets the default provider too.
  FxThread again(*env.config, nullptr);
  EXPECT_EQ(again.exchange()->name(), "CoinGecko");

  EXPECT_EQ(fx.get_history_config(true), std::nullopt);
  EXPECT_EQ(fx.get_history_config(false), false);
  fx.set_history_config(true);
  EXPECT_EQ(fx.get_history_config(true), true);
  EXPECT_FALSE(fx.show_history());  // not enabled
  fx.set_enabled(true);
  fx.set_currency("EUR");
  EXPECT_TRUE(fx.show_history());
  fx.set_currency("NIS");  // CoinGecko has no history for it
  EXPECT_FALSE(fx.show_history());
  env.stop_network();
}

TEST_F(FxTest, CacheFileNamesAreChecked) {
  const fs::path dir = "/nonexistent/cache";
  EXPECT_EQ(history_cache_path(dir, "CoinGecko", "EUR"), dir / "CoinGecko_EUR");
  for (const auto& [name, ccy] : std::vector<std::pair<std::string, std::string>>{
           {"CoinGecko", "../x"}, {"CoinGecko", "eur"}, {"CoinGecko", "EURO"}, {"CoinGecko", ""},
           {"CoinGecko", "E/R"}, {"NoSuchExchange", "EUR"}, {"../CoinGecko", "EUR"}})
    EXPECT_FALSE(history_cache_path(dir, name, ccy).has_value()) << name << " " << ccy;

  // Refused codes never reach the file system or the provider.
  TempDir data;
  const fs::path cache = data.path() / "cache";
  fs::create_directory(cache);
  auto c = std::make_shared<ExchangeContext>(*context());
  c->currencies = [](const std::string&) { return std::vector<std::string>{"EUR", "../x", "eur"}; };
  const auto ex = make_exchange("CoinGecko", c);
  EXPECT_EQ(ex->history_ccys(), std::vector<std::string>{"EUR"});
  const std::size_t before = server_->count();
  for (const std::string ccy : {"../x", "eur", "EURO"}) {
    EXPECT_EQ(ex->read_historical_rates(ccy, cache), nullptr);
    EXPECT_FALSE(ex->history_refresh_due(ccy, cache));
    run_here(ex->get_historical_rates_safe(ccy, cache));
  }
  EXPECT_EQ(server_->count(), before);
  EXPECT_TRUE(fs::is_empty(cache));
  EXPECT_EQ(std::distance(fs::directory_iterator(data.path()), fs::directory_iterator()), 1);
}

// ---------------------------------------------------------------------------
// The loop, the history and its cache.

TEST_F(FxTest, LoopFetchesQuotesAndKeepsGoingAfterFailures) {
  NetworkEnv env(host_options());
  env.config->set_key("use_exchange_rate", true);
  env.config->set_key("use_exchange", "Bitfinex");
  env.config->set_key("currency", "USD");
  server_->set_reply("/v1/pubticker/ltcusd", 500, "down");
  env.network = std::make_unique<Network>(*env.config);
  auto fx = std::make_shared<FxThread>(*env.config, env.network.get(), fx_options());
  EventCounter quotes("on_quotes");
  env.network->start({[fx]() -> asio::awaitable<void> { co_await fx->run(); }});

  ASSERT_TRUE(wait_until([&] { return quotes.count() >= 1; }, 10s));
  EXPECT_TRUE(fx->exchange()->quotes()->empty());
  EXPECT_TRUE(fx->exchange_rate().is_nan());
  EXPECT_EQ(fx->value_str(100000000, fx->exchange_rate()), "No data");

  // A reply that is no number: still no rate, still reported.
  server_->set_fixture("/v1/pubticker/ltcusd", "not_a_number.json");
  const int seen = quotes.count();
  ASSERT_TRUE(wait_until([&] { return quotes.count() > seen + 1; }, 10s));
  EXPECT_TRUE(fx->exchange_rate().is_nan());

  server_->reset();
  ASSERT_TRUE(wait_until([&] { return fx->exchange_rate() == dec("71.25"); }, 10s));
  EXPECT_EQ(fx->format_amount_and_units(200000000), "142.50 USD");
  env.stop_network();
}

TEST_F(FxTest, HistoryIsCachedAndReadAfterARestart) {
  ScopedTimeZone utc("UTC");
  TempDir data;
  json options = host_options();
  {
    NetworkEnv env(options);
    // The data directory outlives this environment.
    SimpleConfig config(options, SimpleConfig::ReadUserConfig{}, [d = data.str()] { return std::optional<std::string>(d); });
    config.set_key("use_exchange_rate", true);
    config.set_key("history_rates", true);
    env.network = std::make_unique<Network>(*env.config);
    auto fx = std::make_shared<FxThread>(config, env.network.get(), fx_options());
    EventCounter history("on_history");
    env.network->start({[fx]() -> asio::awaitable<void> { co_await fx->run(); }});
    const fs::path file = data.path() / "cache" / "CoinGecko_EUR";
    ASSERT_TRUE(wait_until([&] { return history.count() >= 1 && fs::exists(file); }, 10s));
    EXPECT_EQ(fx->history_rate(date(2020, 1, 2)), dec("38.2"));
    env.stop_network();
    // The file holds the map with numbers, as the history came.
    const json cached = json_decode(read_file_text(file));
    ASSERT_TRUE(cached.is_object());
    EXPECT_EQ(cached.size(), 2u);
    EXPECT_EQ(json_to_decimal(cached["2020-01-01"]), dec("37.9"));
    EXPECT_EQ(json_dumps(cached["2020-01-02"], JsonWriteOptions{.decimals_as_text = false}), "38.2");
  }
  // A restart without a network and without the server: the cache serves.
  const std::size_t requests = server_->count();
  SimpleConfig config(json::object(), SimpleConfig::ReadUserConfig{},
                      [d = data.str()] { return std::optional<std::string>(d); });
  FxThread fx(config, nullptr);
  EXPECT_EQ(fx.history_rate(date(2020, 1, 1)), dec("37.9"));
  EXPECT_EQ(fx.historical_value_str(250000000, date(2020, 1, 2)), "95.50");
  EXPECT_EQ(fx.timestamp_rate(utc_seconds(2020, 1, 2, 23)), dec("38.2"));
  EXPECT_EQ(server_->count(), requests);
}

TEST_F(FxTest, StaleCacheIsUsedWhileARefreshIsFetched) {
  ScopedTimeZone utc("UTC");
  NetworkEnv env(host_options());
  env.config->set_key("use_exchange_rate", true);
  env.config->set_key("history_rates", true);
  const fs::path cache = env.dir.path() / "cache";
  fs::create_directories(cache);
  const fs::path file = cache / "CoinGecko_EUR";
  write_file_text(file, "{\"2020-01-01\": 11.5}");
  const auto two_days_ago = fs::last_write_time(file) - std::chrono::hours(48);
  fs::last_write_time(file, two_days_ago);

  env.network = std::make_unique<Network>(*env.config);
  auto fx = std::make_shared<FxThread>(*env.config, env.network.get(), fx_options());
  EXPECT_EQ(fx->history_rate(date(2020, 1, 1)), dec("11.5"));
  ASSERT_TRUE(fx->exchange()->history("EUR"));
  EXPECT_TRUE(fx->exchange()->history_refresh_due("EUR", cache));
  const std::size_t charts = server_->count(kGeckoChart);

  env.network->start({[fx]() -> asio::awaitable<void> { co_await fx->run(); }});
  ASSERT_TRUE(wait_until([&] { return fx->history_rate(date(2020, 1, 1)) == dec("37.9"); }, 10s));
  EXPECT_GT(server_->count(kGeckoChart), charts);
  EXPECT_GT(fs::last_write_time(file), two_days_ago);
  EXPECT_FALSE(fx->exchange()->history_refresh_due("EUR", cache));
  env.stop_network();
}

TEST_F(FxTest, RecentDaysFallBackToTheSpotRate) {
  ScopedTimeZone utc("UTC");
  TempDir data;
  fs::create_directories(data.path() / "cache");
  write_file_text(data.path() / "cache" / "CoinGecko_EUR", "{\"2020-01-01\": 37.9}");
  SimpleConfig config(json::object(), SimpleConfig::ReadUserConfig{},
                      [d = data.str()] { return std::optional<std::string>(d); });
  config.set_key("fx_host_CoinGecko", server_->host());
  FxThreadOptions options = fx_options();
  const double today = static_cast<double>(utc_seconds(2020, 1, 5));
  options.now = [today] { return today; };
  FxThread fx(config, nullptr, options);
  run_here(fx.exchange()->update_safe("EUR"));

  EXPECT_EQ(fx.history_rate(date(2020, 1, 1)), dec("37.9"));
  EXPECT_FALSE(fx.history_used_spot());
  EXPECT_TRUE(fx.history_rate(date(2020, 1, 2)).is_nan());  // 3 days back
  EXPECT_FALSE(fx.history_used_spot());
  EXPECT_EQ(fx.history_rate(date(2020, 1, 4)), dec("64.12"));  // yesterday
  EXPECT_TRUE(fx.history_used_spot());
  EXPECT_EQ(fx.history_rate(date(2020, 1, 3)), dec("64.12"));  // 2 days back
  EXPECT_EQ(fx.history_rate(date(2020, 1, 9)), dec("64.12"));  // later than today
  EXPECT_TRUE(fx.history_rate(std::nullopt).is_nan());
  EXPECT_EQ(fx.timestamp_rate(std::nullopt), dec("64.12"));  // now
  EXPECT_EQ(fx.timestamp_rate(utc_seconds(2020, 1, 1, 8)), dec("37.9"));
  EXPECT_EQ(fx.historical_value_str(100000000, date(2019, 12, 1)), "No data");
}

// ---------------------------------------------------------------------------
// The currency table.

TEST_F(FxTest, CurrencyTableShippedWithTheProgram) {
  TempDir data;
  SimpleConfig config(json::object(), SimpleConfig::ReadUserConfig{},
                      [d = data.str()] { return std::optional<std::string>(d); });
  FxThread fx(config, nullptr);
  const auto table = fx.currencies_table();
  for (const auto& name : exchange_names()) EXPECT_TRUE(table->count(name)) << name;
  EXPECT_EQ(table->at("BitStamp"), (std::vector<std::string>{"USD", "EUR"}));
  const auto all = fx.get_currencies(false);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  EXPECT_NE(std::find(all.begin(), all.end(), "NIS"), all.end());
  const auto with_history = fx.get_currencies(true);
  EXPECT_NE(std::find(with_history.begin(), with_history.end(), "VEF"), with_history.end());
  EXPECT_EQ(fx.get_exchanges_by_ccy("NIS", false), std::vector<std::string>{"Bit2C"});
  EXPECT_EQ(fx.get_exchanges_by_ccy("ARS", true), (std::vector<std::string>{"BitcoinVenezuela", "CoinGecko"}));
  EXPECT_TRUE(fx.get_exchanges_by_ccy("NIS", true).empty());
  const auto usd_history = fx.get_exchanges_by_ccy("USD", true);
  EXPECT_EQ(std::set<std::string>(usd_history.begin(), usd_history.end()),
            (std::set<std::string>{"BitcoinVenezuela", "CoinCap", "CoinGecko", "Kraken"}));
  EXPECT_FALSE(fs::exists(data.path() / "currencies.json"));
}

TEST_F(FxTest, MissingCurrencyTableIsRegeneratedIntoTheDataDirectory) {
  TempDir program;
  fs::create_directories(program.path() / "data");
  const fs::path beside = program.path() / "data" / "currencies.json";
  NetworkEnv env(host_options());
  FxThreadOptions options = fx_options();
  options.currencies_file = beside;
  env.network = std::make_unique<Network>(*env.config);
  auto fx = std::make_shared<FxThread>(*env.config, env.network.get(), options);
  EXPECT_TRUE(fx->currencies_table()->empty());
  const fs::path in_data_dir = env.dir.path() / "currencies.json";
  EXPECT_EQ(fx->data_dir_currencies_file(), in_data_dir);

  // Disabled: the loop runs but asks nobody.
  const std::size_t before = server_->count();
  env.network->start({[fx]() -> asio::awaitable<void> { co_await fx->run(); }});
  fx->trigger_update();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server_->count(), before);
  EXPECT_FALSE(fs::exists(in_data_dir));

  fx->set_enabled(true);
  ASSERT_TRUE(wait_until([&] { return fs::exists(in_data_dir) && !fx->currencies_table()->empty(); }, 15s));
  EXPECT_FALSE(fs::exists(beside));
  EXPECT_TRUE(fs::is_empty(program.path() / "data"));
  env.stop_network();

  const json written = json_decode(read_file_text(in_data_dir));
  ASSERT_TRUE(written.is_object());
  EXPECT_EQ(written["CoinGecko"], json::array({"EUR", "JPY", "USD"}));
  EXPECT_EQ(written["BitStamp"], json::array({"USD", "EUR"}));
  EXPECT_EQ(written["Bitfinex"], json::array({"USD"}));
  EXPECT_FALSE(written.contains("Kraken"));  // no pair for an empty code
  EXPECT_FALSE(written.contains("HitBTC"));  // no ticker without a code

  // The next start reads it from the data directory and asks nobody.
  const std::size_t requests = server_->count();
  FxThread next(*env.config, nullptr, options);
  EXPECT_EQ(next.currencies_table()->at("CoinGecko"), (std::vector<std::string>{"EUR", "JPY", "USD"}));
  EXPECT_EQ(server_->count(), requests);
}
