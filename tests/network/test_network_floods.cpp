// Servers that flood a connection with what nobody asked for (tips that are
// no news, replies to no request, headers that link to nothing) or with
// statuses of a subscribed address, against the test wallet server over a
// real regtest node: the connection ends after a small allowance, or the
// statuses cost a request per burst, and the log stays short either way.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/bitcoin.h"
#include "network/interface.h"
#include "network/network.h"
#include "tests/network/sync_test_env.h"
#include "tests/support/network_env.h"
#include "tests/support/test_util.h"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using test_support::LogCapture;
using test_support::NetworkEnv;
using test_support::wait_until;

std::size_t lines_with(const LogCapture& log, const std::string& text) {
  const auto lines = log.lines();
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

class FloodTest : public sync_test::OnlineWalletTest {
 protected:
  // The server's record of our one connection.
  json our_session() {
    for (const auto& s : server->control("sessions"))
      if (s.value("client", json()) == json(Interface::client_name())) return s;
    ADD_FAILURE() << "no session of ours: " << server->control("sessions").dump();
    return json::object();
  }
  json flood(const json& session, json args) {
    args["session"] = session.at("id");
    return server->control("flood", args);
  }
};

TEST_F(FloodTest, UnaskedMessagesEndTheConnectionAfterTheAllowance) {
  start_server();
  struct Case {
    const char* kind;
    std::vector<std::string> logged;  // lines that say why the connection ended (one of them)
  };
  const Case cases[] = {
      {"same_tip", {"server sent too many tips that do not move forward"}},
      {"stale_replies", {"the server sent more than 20 messages that were not asked for"}},
      // The first header that links to nothing ends the connection: the
      // server's own chain does not lead to it, or does not reach it.
      {"junk_headers", {"unexpected bad header during binary", "disconnecting due to server error"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    NetworkEnv env;
    env.start_network();
    auto iface = env.connect(server->server_string('t'));
    ASSERT_TRUE(env.wait_ready(iface));
    ASSERT_TRUE(wait_until([&] { return iface->blockchain()->height() == node_height(); }, 30s));
    LogCapture log(/*debug=*/true);
    flood(our_session(), json{{"kind", c.kind}, {"count", 200000}});
    EXPECT_TRUE(env.wait_disconnected(iface, 20s));
    std::size_t why = 0;
    for (const std::string& text : c.logged) why += lines_with(log, text);
    EXPECT_GE(why, 1u);
    // A few lines for the allowance and the end, never one per message.
    EXPECT_LT(log.lines().size(), 150u);
    EXPECT_LE(lines_with(log, "skipping header"), 1u);
    EXPECT_LE(lines_with(log, "ignoring reply to no waiting request"), static_cast<std::size_t>(UNASKED_ALLOWANCE));
  }
}

// Statuses of a subscribed address were asked for: the connection stays.
// While one history request of the address is under way the statuses that
// arrive wait as one, so a burst costs a request per round trip, not one
// per status; afterwards the real status applies.
TEST_F(FloodTest, BurstOfStatusesOfOneAddressCostsAFewHistoryRequests) {
  start_server();
  Network& n = start_network();
  auto w = make_wallet();
  go_online(w);
  ASSERT_TRUE(wait_settled(*w));
  const std::string address = w->get_receiving_addresses().at(0);
  const std::string txid = pay(address, "0.01");
  server->wait_synced();
  ASSERT_TRUE(wait_until([&] { return w->get_tx_height(txid).height == TX_HEIGHT_UNCONFIRMED; }, 30s));
  const auto iface = n.interface();
  ASSERT_TRUE(iface);

  LogCapture log(/*debug=*/true);
  const json session = our_session();
  const long long before = session.value("requests", 0LL);
  constexpr int kStatuses = 50000;
  const json sent = flood(session, json{{"kind", "status"},
                                        {"scripthash", address_to_scripthash(address)},
                                        {"count", kStatuses}});
  EXPECT_EQ(sent.value("sent", 0), kStatuses);

  // The real status comes last: the payment confirmed.
  const std::string block = mine(1).at(0);
  ASSERT_TRUE(wait_until([&] { return verified_in(*w, txid, block); }, 30s));
  EXPECT_FALSE(iface->got_disconnected());
  EXPECT_EQ(n.interface(), iface);
  const long long requests = our_session().value("requests", 0LL) - before;
  EXPECT_LT(requests, kStatuses / 100) << requests << " requests for " << kStatuses << " statuses";
  EXPECT_LT(lines_with(log, "receiving history " + address), static_cast<std::size_t>(kStatuses / 100));
  ASSERT_TRUE(wait_settled(*w));
  EXPECT_EQ(w->get_balance(), (Balance{1000000, 0, 0}));
}

}  // namespace
}  // namespace vantorel
