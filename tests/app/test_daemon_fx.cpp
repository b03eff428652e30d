// The daemon's fiat-rate job: built with the network and run as its job,
// against a loopback HTTPS provider; offline, built without a network.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/daemon.h"
#include "core/decimal.h"
#include "core/simple_config.h"
#include "network/exchange_rate.h"
#include "network/network.h"
#include "tests/support/http_test_server.h"
#include "tests/support/network_env.h"
#include "tests/support/test_util.h"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using test::HttpTestServer;
using test::TestHttpRequest;
using test::TestHttpResponse;
using test::TestPki;
using test::TlsFiles;
using test_support::NetworkEnv;
using test_support::wait_until;

TEST(DaemonFx, TheDaemonsJobFetchesTheRate) {
  if (!test::have_program("openssl")) GTEST_SKIP() << "the openssl command-line tool is missing";
  TestPki pki;
  auto [cert, key] = pki.make_server_cert("fx", "IP:127.0.0.1");
  HttpTestServer provider(
      [](const TestHttpRequest& request) {
        if (request.target == "/v1/pubticker/ltcusd") return TestHttpResponse{200, {}, "{\"last_price\": \"71.25\"}"};
        // Only the exact ticker path yields a price, so a request for another target leaves the
        // rate unset and fails the wait below.
        return TestHttpResponse{404, {}, "not found"};
      },
      TlsFiles{cert, key});

  json options = json::object();
  // The port is known only once the provider exists, so the options are built after it.
  options["fx_host_Bitfinex"] = "127.0.0.1:" + std::to_string(provider.port());
  NetworkEnv env(options);
  env.config->set_key("use_exchange_rate", true);
  env.config->set_key("use_exchange", "Bitfinex");
  env.config->set_key("currency", "USD");

  Daemon daemon(*env.config, std::nullopt, /*listen_jsonrpc=*/false);
  ASSERT_NE(daemon.network(), nullptr);
  const auto fx = daemon.fx();
  ASSERT_NE(fx, nullptr);
  // The CA file has to be in place before the update is triggered, since the provider's
  // certificate comes from the test's own CA.
  fx->set_ca_file(pki.ca_cert().string());
  fx->trigger_update();
  // The fetch finishes in its own time, so the rate is polled for up to 20 seconds.
  EXPECT_TRUE(wait_until([&] { return fx->exchange_rate() == Decimal::from_string("71.25"); }, 20s));
  // 100000000 base units are one coin: 1 x 71.25 gives "71.25 USD".
  EXPECT_EQ(fx->format_amount_and_units(100000000), "71.25 USD");
  daemon.on_stop();
}

TEST(DaemonFx, OfflineTheJobHasNoNetwork) {
  json options = json::object();
  options["offline"] = true;
  NetworkEnv env(options);
  env.config->set_key("use_exchange_rate", true);
  Daemon daemon(*env.config, std::nullopt, /*listen_jsonrpc=*/false);
  EXPECT_EQ(daemon.network(), nullptr);
  // The job object exists even without a network, so callers can use it offline.
  ASSERT_NE(daemon.fx(), nullptr);
  daemon.fx()->trigger_update();  // nothing to wake
  // With nothing fetched the rate is NaN, which keeps "unknown" distinct from a rate of zero.
  EXPECT_TRUE(daemon.fx()->exchange_rate().is_nan());
  daemon.on_stop();
}

}  // namespace
}  // namespace vantorel
