// The DNSSEC walk against signed zones served by a real nsd: a valid chain,
// forged and broken chains, signature times, trust anchors, answers for
// another name, and lookups through a SOCKS proxy.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/simple_config.h"
#include "tests/support/dns_test_zones.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_util.h"
#include "wallet/dnssec.h"

namespace vantorel {
namespace {

using namespace dnssec;
using test_support::DnsTestZones;
using test_support::LogCapture;

// A DNS query in wire form with the DNSSEC flag (an OPT record with DO).
Bytes signed_query_wire(const std::string& name, std::uint16_t rtype, std::uint16_t id) {
  Bytes q{static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 1};
  std::size_t start = 0;
  while (start < name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<std::uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<std::ptrdiff_t>(start), name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  q.push_back(0);
  q.insert(q.end(), {static_cast<std::uint8_t>(rtype >> 8), static_cast<std::uint8_t>(rtype), 0, 1});
  // OPT: root owner, type 41, payload 1232, DO set.
  q.insert(q.end(), {0, 0, 41, 0x04, 0xd0, 0, 0, 0x80, 0, 0, 0});
  return q;
}

// The reply of the server on the port to the query, over TCP.
Bytes raw_tcp_exchange(std::uint16_t port, const Bytes& query) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  Bytes reply;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    Bytes framed{static_cast<std::uint8_t>(query.size() >> 8), static_cast<std::uint8_t>(query.size())};
    framed.insert(framed.end(), query.begin(), query.end());
    if (::send(fd, framed.data(), framed.size(), 0) == static_cast<ssize_t>(framed.size())) {
      Bytes all;
      std::array<std::uint8_t, 4096> buf{};
      ssize_t n;
      while ((n = ::recv(fd, buf.data(), buf.size(), 0)) > 0) {
        all.insert(all.end(), buf.begin(), buf.begin() + n);
        if (all.size() >= 2 && all.size() >= 2u + ((all[0] << 8) | all[1])) break;
      }
      if (all.size() >= 2) reply.assign(all.begin() + 2, all.end());
    }
  }
  ::close(fd);
  return reply;
}

class DnssecTest : public test_support::DnsZonesSuite {
 protected:

  // The resolver pointing at nsd; the unvalidated fallback asks nsd too.
  static ResolverConfig resolver() {
    ResolverConfig r;
    r.host = "127.0.0.1";
    r.port = zones_->port();
    r.trust_anchors_file = zones_->anchors_file().string();
    r.system_resolver_port = zones_->port();
    return r;
  }
  static json socks5(std::uint16_t port) { return json{{"mode", "socks5"}, {"host", "127.0.0.1"}, {"port", std::to_string(port)}}; }
  static std::string first_string(const RRset& set) {
    return set.records.empty() || set.records[0].strings.empty() ? "" : set.records[0].strings[0];
  }

};

TEST_F(DnssecTest, ValidChainValidatesTheRecord) {
  const RRset set = get_and_validate(resolver(), "donate.example.test", TYPE_TXT);
  EXPECT_EQ(set.name, "donate.example.test.");
  EXPECT_EQ(set.rtype, TYPE_TXT);
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(first_string(set), std::string("oa1:ltc recipient_address=") + DnsTestZones::kDonateAddress +
                                   "; recipient_name=Donate;");

  LogCapture log(true);
  const DnsAnswer answer = query(resolver(), "donate.example.test.", TYPE_TXT);
  EXPECT_TRUE(answer.validated);
  EXPECT_EQ(first_string(answer.rrset), first_string(set));
  EXPECT_FALSE(log.contains("DNSSEC error"));
}

// Each broken chain fails the validated lookup with its reason, and the
// lookup falls back to an unvalidated answer: never a validated one.
TEST_F(DnssecTest, BrokenChainsAreNeverValidated) {
  struct Case {
    const char* name;
    const char* error;
  };
  const Case cases[] = {
      // The real key-signing key sits in the set and the DS matches it, but
      // another key signed the set.
      {"donate.forged.test", "DNSKEY set not signed by a key of its DS records"},
      {"donate.nomatch.test", "DS does not match DNSKEY"},
      {"donate.expired.test", "signature check failed"},
      {"donate.nosig.test", "No DNSSEC record found"},
      {"donate.plain.test", "No DNS record found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      get_and_validate(resolver(), c.name, TYPE_TXT);
      ADD_FAILURE() << "validated";
    } catch (const DNSException& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
    LogCapture log(true);
    const DnsAnswer answer = query(resolver(), c.name, TYPE_TXT);
    EXPECT_FALSE(answer.validated);
    EXPECT_NE(first_string(answer.rrset).find(DnsTestZones::kDonateAddress), std::string::npos);
    EXPECT_TRUE(log.contains(std::string("DNSSEC error: ")));
    EXPECT_TRUE(log.contains(c.error));
  }
}

TEST_F(DnssecTest, SignatureTimesAreCheckedAgainstTheClock) {
  struct Case {
    std::time_t at;
    bool valid;
  };
  const Case cases[] = {
      {zones_->signatures_incepted() + 60, true},
      {zones_->signatures_expire() - 60, true},
      {zones_->signatures_incepted() - 60, false},  // not yet valid
      {zones_->signatures_expire() + 60, false},    // expired
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    ResolverConfig r = resolver();
    r.clock = [at = c.at] { return at; };
    if (c.valid) {
      EXPECT_NO_THROW(get_and_validate(r, "donate.example.test", TYPE_TXT));
    } else {
      EXPECT_THROW(get_and_validate(r, "donate.example.test", TYPE_TXT), ValidationFailure);
      EXPECT_FALSE(query(r, "donate.example.test", TYPE_TXT).validated);
    }
  }
}

TEST_F(DnssecTest, RootKeysComeFromTheAnchorsFile) {
  // The fixture's file: a comment, an unrelated key, the root's key.
  const RRset anchors = load_trust_anchors(zones_->anchors_file().string());
  ASSERT_EQ(anchors.size(), 2u);
  EXPECT_EQ(anchors.name, ".");
  EXPECT_EQ(anchors.rtype, TYPE_DNSKEY);

  // Without the test root's key nothing validates.
  test_support::TempDir dir;
  const auto only_unrelated = dir / "unrelated.key";
  {
    std::ifstream in(zones_->anchors_file());
    std::ofstream out(only_unrelated);
    std::string line;
    int dnskeys = 0;
    while (std::getline(in, line))
      if (line.find("DNSKEY") != std::string::npos && dnskeys++ == 0) out << line << "\n";
  }
  ResolverConfig r = resolver();
  r.trust_anchors_file = only_unrelated.string();
  EXPECT_EQ(test_support::error_text([&] { get_and_validate(r, "donate.example.test", TYPE_TXT); }),
            "None of the trust anchors found in DNS");
  r.trust_anchors_file = (dir / "missing.key").string();
  EXPECT_THROW(get_and_validate(r, "donate.example.test", TYPE_TXT), DNSException);
  EXPECT_FALSE(query(r, "donate.example.test", TYPE_TXT).validated);

  // Debian's file holds the published root keys.
  if (std::ifstream(kDefaultTrustAnchorsFile)) {
    const RRset published = load_trust_anchors(kDefaultTrustAnchorsFile);
    EXPECT_GE(published.size(), 1u);
    for (const auto& record : published.records) {
      EXPECT_NE(record.text.find("DNSKEY\t257 3 8"), std::string::npos);
    }
  }
}

TEST_F(DnssecTest, SignedReplyMustAnswerTheQuestionAndVerify) {
  const RRset keys = check_query(resolver(), "example.test", TYPE_DNSKEY, nullptr);
  const Bytes reply = raw_tcp_exchange(zones_->port(), signed_query_wire("shop.example.test", TYPE_TXT, 0x4242));
  ASSERT_FALSE(reply.empty());
  const std::time_t now = std::time(nullptr);

  const SignedRRset good = check_reply(reply, "shop.example.test", TYPE_TXT, &keys, now);
  ASSERT_EQ(good.data.size(), 1u);
  EXPECT_EQ(good.data.records[0].strings,
            (std::vector<std::string>{std::string("oa1:ltc recipient_address=") + DnsTestZones::kShopAddress +
                                          "; recipient_name=Shop; tx_description=Pay the shop;",
                                      "more"}));
  EXPECT_EQ(good.rrsigs.rtype, TYPE_RRSIG);

  // A validly signed set of another name is no answer for this one.
  EXPECT_EQ(test_support::error_text([&] { check_reply(reply, "donate.example.test", TYPE_TXT, &keys, now); }),
            "The answer does not match the query");
  // Changed data no longer verifies.
  Bytes tampered = reply;
  const std::string shop = "recipient_name=Shop";
  auto at = std::search(tampered.begin(), tampered.end(), shop.begin(), shop.end());
  ASSERT_NE(at, tampered.end());
  *(at + static_cast<std::ptrdiff_t>(shop.size()) - 1) = 'q';
  EXPECT_THROW(check_reply(tampered, "shop.example.test", TYPE_TXT, &keys, now), ValidationFailure);
  // Keys of another zone do not verify it.
  const RRset other_keys = check_query(resolver(), "nosig.test", TYPE_DNSKEY, nullptr);
  EXPECT_THROW(check_reply(reply, "shop.example.test", TYPE_TXT, &other_keys, now), ValidationFailure);
  // Garbage is a DNS error, not a crash.
  EXPECT_THROW(check_reply(Bytes{1, 2, 3}, "shop.example.test", TYPE_TXT, &keys, now), DNSException);
}

TEST_F(DnssecTest, DsMatchesOnlyTheKeyTheParentVouchesFor) {
  const RRset test_keys = check_query(resolver(), "test", TYPE_DNSKEY, nullptr);
  struct Case {
    const char* zone;
    std::size_t matched;
  };
  // forged.test.: the copied real key still matches; only the signature
  // check on the set tells the forgery.
  for (const Case& c : {Case{"example.test", 1}, Case{"forged.test", 1}, Case{"nomatch.test", 0}}) {
    SCOPED_TRACE(c.zone);
    const RRset dnskeys = check_query(resolver(), c.zone, TYPE_DNSKEY, nullptr);
    const RRset ds = check_query(resolver(), c.zone, TYPE_DS, &test_keys);
    const RRset matched = keys_matching_ds(dnskeys, ds);
    ASSERT_EQ(matched.size(), c.matched);
    if (c.matched) {
      EXPECT_NE(matched.records[0].text.find("DNSKEY\t257 3 13"), std::string::npos);
    }
  }
}

// Through a proxy every query goes over TCP to the configured resolver,
// with its host handed to the proxy as it is.
TEST_F(DnssecTest, WithAProxyEveryQueryGoesThroughIt) {
  test::FakeSocksProxy proxy(zones_->port());
  ResolverConfig r = resolver();
  r.host = "resolver.invalid";  // resolvable by nobody: only the proxy may see it
  r.proxy = socks5(proxy.port());
  r.system_resolver_port.reset();
  const DnsAnswer answer = query(r, "donate.example.test", TYPE_TXT);
  EXPECT_TRUE(answer.validated);
  const auto records = proxy.records();
  // The root's keys; NS, DNSKEY and DS for test. and example.test.; NS and
  // TXT for donate.example.test.
  EXPECT_EQ(records.size(), 9u);
  for (const auto& rec : records) {
    EXPECT_EQ(rec.host, "resolver.invalid");
    EXPECT_TRUE(rec.host_was_name);
    EXPECT_EQ(rec.port, zones_->port());
  }

  // The unvalidated fallback goes through the proxy too.
  LogCapture log(true);
  const DnsAnswer plain = query(r, "donate.plain.test", TYPE_TXT);
  EXPECT_FALSE(plain.validated);
  EXPECT_NE(first_string(plain.rrset).find(DnsTestZones::kDonateAddress), std::string::npos);
  EXPECT_TRUE(log.contains("DNSSEC error: "));
}

TEST_F(DnssecTest, LookupsReachTheResolverThroughMicrosocks) {
  if (!test::MicrosocksProcess::available()) GTEST_SKIP() << "needs " << test::MicrosocksProcess::kProgram;
  test::MicrosocksProcess microsocks;
  ResolverConfig r = resolver();
  r.proxy = socks5(microsocks.port());
  r.system_resolver_port.reset();
  const DnsAnswer answer = query(r, "donate.example.test", TYPE_TXT);
  EXPECT_TRUE(answer.validated);
  EXPECT_NE(first_string(answer.rrset).find(DnsTestZones::kDonateAddress), std::string::npos);
}

TEST_F(DnssecTest, AProxyThatIsDownFailsTheLookupInsteadOfGoingDirect) {
  ResolverConfig r = resolver();  // the direct fallback would reach nsd
  r.proxy = socks5(test::unused_loopback_port());
  LogCapture log(true);
  EXPECT_THROW(query(r, "donate.example.test", TYPE_TXT), DNSException);
  EXPECT_TRUE(log.contains("DNSSEC error: "));
  // An unusable proxy setting is no reason to go direct either.
  r.proxy = json{{"mode", "socks5"}, {"host", "127.0.0.1"}, {"port", "not a port"}};
  EXPECT_THROW(query(r, "donate.example.test", TYPE_TXT), DNSException);
}

TEST(DnssecConfig, SettingsComeFromTheConfiguration) {
  test_support::TempDir dir;
  SimpleConfig defaults(json{{"vantorel_path", dir.str()}}, SimpleConfig::ReadUserConfig{},
                        SimpleConfig::UserDirFunc{});
  const ResolverConfig d = ResolverConfig::from_config(defaults);
  EXPECT_EQ(d.host, kDefaultResolverHost);
  EXPECT_EQ(d.port, kDefaultResolverPort);
  EXPECT_EQ(d.trust_anchors_file, "/usr/share/dns/root.key");
  EXPECT_FALSE(d.proxy);

  SimpleConfig set(json{{"vantorel_path", dir.str()},
                        {kResolverHostKey, "9.9.9.9"},
                        {kResolverPortKey, 5353},
                        {kTrustAnchorsKey, "/etc/anchors.key"},
                        {"proxy", "socks5:127.0.0.1:9050::"}},
                   SimpleConfig::ReadUserConfig{}, SimpleConfig::UserDirFunc{});
  const ResolverConfig s = ResolverConfig::from_config(set);
  EXPECT_EQ(s.host, "9.9.9.9");
  EXPECT_EQ(s.port, 5353);
  EXPECT_EQ(s.trust_anchors_file, "/etc/anchors.key");
  ASSERT_TRUE(s.proxy);
  EXPECT_EQ((*s.proxy)["host"], "127.0.0.1");
  EXPECT_EQ((*s.proxy)["port"], "9050");

  SimpleConfig bad_port(json{{"vantorel_path", dir.str()}, {kResolverPortKey, 70000}, {"proxy", "none"}},
                        SimpleConfig::ReadUserConfig{}, SimpleConfig::UserDirFunc{});
  EXPECT_EQ(ResolverConfig::from_config(bad_port).port, kDefaultResolverPort);
  EXPECT_FALSE(ResolverConfig::from_config(bad_port).proxy);
}

TEST(DnssecNames, InvalidNamesAreDnsErrors) {
  ResolverConfig r;
  r.host = "127.0.0.1";
  r.port = test::unused_loopback_port();
  r.trust_anchors_file = "/nonexistent";
  for (const char* name : {"", ".a", "a..b"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(get_and_validate(r, name, TYPE_TXT), DNSException);
  }
  EXPECT_THROW(get_and_validate(r, std::string(64, 'a') + ".test", TYPE_TXT), DNSException);
}

}  // namespace
}  // namespace vantorel
