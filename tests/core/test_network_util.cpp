/*
 * Checks the back-off between connection attempts, the sorting of host texts into kinds of
 * address, and the lookup of SRV records. The retry tests set a fake clock and offset, record
 * attempts or successes, and then ask on both sides of the moment a retry falls due. The address
 * tests run tables of edge cases through the classifiers. For SRV, the resolver queries a
 * responder thread on loopback, which reads the name asked for and answers through make_reply. The
 * parser test uses the same builder without a network and then damages its bytes at computed
 * positions, so those positions depend on the exact layout make_reply writes.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "core/network_util.h"

using namespace vantorel;

namespace {

// A retry manager on a fake clock with a fixed random offset.
template <typename Addr = std::string>
struct FakeClockRetry {
  // The callbacks read both fields at the time of the call, so a test moves the clock by assigning
  // to now.
  double now = 1000.0;
  double offset = 0.5;
  NetworkRetryManager<Addr> mgr;
  FakeClockRetry(double max_n, double init_n, std::optional<double> max_u = std::nullopt,
                 std::optional<double> init_u = std::nullopt)
      : mgr(max_n, init_n, max_u, init_u) {
    // The callbacks hold this object's address, so it must not be copied or moved once built.
    mgr.set_clock([this] { return now; });
    mgr.set_random_offset([this] { return offset; });
  }
};

}  // namespace

// The delay is the first delay doubled once per failure, up to a maximum: 600 s up to 3600 s
// normally, 4 s up to 300 s when urgent.
TEST(NetworkRetryManager, LightningDelays) {
  FakeClockRetry r(3600, 600, 300, 4);
  const std::string peer = "peer";
  // Never tried: may be tried at once, even at a small clock reading.
  EXPECT_TRUE(r.mgr._can_retry_addr(peer));
  // An unknown address reads as last tried at 0 with no failures. Taken literally, that would
  // block it until 600, so having no record has to count as free.
  EXPECT_TRUE(r.mgr._can_retry_addr(peer, 1.0));
  EXPECT_EQ(r.mgr.retry_record(peer), (std::pair<double, std::uint64_t>{0.0, 0}));

  r.mgr._trying_addr_now(peer);  // at 1000 + 0.5
  // The random offset is part of the stored time, so it shifts normal and urgent retries alike.
  EXPECT_EQ(r.mgr.retry_record(peer), (std::pair<double, std::uint64_t>{1000.5, 1}));
  // One failure: 600 * 2 = 1200 s; the comparison is strict.
  EXPECT_FALSE(r.mgr._can_retry_addr(peer, 1000.5 + 1199.9));
  EXPECT_FALSE(r.mgr._can_retry_addr(peer, 1000.5 + 1200));
  EXPECT_TRUE(r.mgr._can_retry_addr(peer, 1000.5 + 1200.01));
  // Urgent: 4 * 2 = 8 s.
  EXPECT_FALSE(r.mgr._can_retry_addr(peer, 1008.5, true));
  EXPECT_TRUE(r.mgr._can_retry_addr(peer, 1008.51, true));
  // The clock is used when no time is given.
  r.now = 2200.0;
  // Due after 1000.5 + 1200 = 2200.5, so 2200 is too early and 2201 is late enough.
  EXPECT_FALSE(r.mgr._can_retry_addr(peer));
  r.now = 2201.0;
  EXPECT_TRUE(r.mgr._can_retry_addr(peer));

  // A success: (now, 0), due again after 600 s (no random offset).
  r.now = 5000.0;
  r.mgr._on_connection_successfully_established(peer);
  // The success clears the failure count, which brings the delay back to 600 * 2^0.
  EXPECT_EQ(r.mgr.retry_record(peer), (std::pair<double, std::uint64_t>{5000.0, 0}));
  EXPECT_FALSE(r.mgr._can_retry_addr(peer, 5600.0));
  EXPECT_TRUE(r.mgr._can_retry_addr(peer, 5600.01));
  // The urgent delay is 4 s with no failures, counted from 5000.
  EXPECT_TRUE(r.mgr._can_retry_addr(peer, 5004.01, true));
}

TEST(NetworkRetryManager, NetworkDelaysAndUrgentDefault) {
  FakeClockRetry r(600, 15, 10, 1);
  r.offset = 0.99;
  r.mgr._trying_addr_now("s");
  // One failure doubles 15 s to 30 s; the urgent 1 s below becomes 2 s.
  EXPECT_FALSE(r.mgr._can_retry_addr("s", 1000.99 + 30));
  EXPECT_TRUE(r.mgr._can_retry_addr("s", 1000.99 + 30.01));
  EXPECT_TRUE(r.mgr._can_retry_addr("s", 1000.99 + 2.01, true));
  r.mgr._on_connection_successfully_established("s");
  // The clock still reads 1000 and a success adds no offset, so the retry is due just after 1015.
  EXPECT_FALSE(r.mgr._can_retry_addr("s", 1015.0));
  EXPECT_TRUE(r.mgr._can_retry_addr("s", 1015.01));

  // Without an urgent pair, urgency uses the normal delays.
  FakeClockRetry plain(600, 15);
  EXPECT_EQ(plain.mgr.max_retry_delay_urgent(), 600);
  EXPECT_EQ(plain.mgr.init_retry_delay_urgent(), 15);
  plain.mgr._trying_addr_now("s");
  EXPECT_FALSE(plain.mgr._can_retry_addr("s", 1000.5 + 30, true));
  EXPECT_TRUE(plain.mgr._can_retry_addr("s", 1000.5 + 30.01, true));
}

TEST(NetworkRetryManager, DelayCapsAndOverflow) {
  FakeClockRetry r(3600, 600, 300, 4);
  // The clock stands still, so all thirty attempts store the time 1000.5 and only the count grows.
  for (int i = 0; i < 30; ++i) r.mgr._trying_addr_now("p");
  EXPECT_EQ(r.mgr.retry_record("p").second, 30u);
  // The delay stays at the maximum: 3600 s normal, 300 s urgent.
  EXPECT_FALSE(r.mgr._can_retry_addr("p", 1000.5 + 3600));
  EXPECT_TRUE(r.mgr._can_retry_addr("p", 1000.5 + 3600.01));
  EXPECT_FALSE(r.mgr._can_retry_addr("p", 1000.5 + 300, true));
  EXPECT_TRUE(r.mgr._can_retry_addr("p", 1000.5 + 300.01, true));

  using M = NetworkRetryManager<std::string>;
  // The arguments are first delay, maximum and failure count. 600 * 2^2 = 2400 fits, while 600 *
  // 2^3 = 4800 is cut to 3600.
  EXPECT_EQ(M::calc_delay(600, 3600, 0), 600);
  EXPECT_EQ(M::calc_delay(600, 3600, 2), 2400);
  EXPECT_EQ(M::calc_delay(600, 3600, 3), 3600);
  EXPECT_EQ(M::calc_delay(600, 3600, 1023), 3600);      // 2^1023 is finite, the product is not
  EXPECT_EQ(M::calc_delay(600, 3600, 1024), 3600);      // the power overflows
  EXPECT_EQ(M::calc_delay(600, 3600, 100000), 3600);
  EXPECT_EQ(M::calc_delay(600, 3600, std::uint64_t{1} << 40), 3600);  // counted up to 100000
  // The product alone would not give this, as zero times infinity is not a number; the overflow
  // has to be caught before multiplying.
  EXPECT_EQ(M::calc_delay(0, 3600, 5000), 3600);        // overflow of the power means the maximum
  EXPECT_EQ(M::calc_delay(0, 3600, 10), 0);
  EXPECT_EQ(M::calc_delay(-5, 3600, 1), 0);             // never below 0

  // The count stops at 100000.
  FakeClockRetry many(10, 1);
  // Five attempts more than the count can hold.
  for (int i = 0; i < 100005; ++i) many.mgr._trying_addr_now("x");
  EXPECT_EQ(many.mgr.retry_record("x").second, 100000u);
  EXPECT_FALSE(many.mgr._can_retry_addr("x", 1000.5 + 10));
  EXPECT_TRUE(many.mgr._can_retry_addr("x", 1000.5 + 10.01));
}

TEST(NetworkRetryManager, ClearAndDefaultClock) {
  FakeClockRetry r(3600, 600);
  r.mgr._trying_addr_now("a");
  r.mgr._trying_addr_now("b");
  EXPECT_FALSE(r.mgr._can_retry_addr("a"));
  // Clearing forgets every address together with its failure count, so the next failure starts
  // from the first delay again.
  r.mgr._clear_addr_retry_times();
  EXPECT_TRUE(r.mgr._can_retry_addr("a"));
  EXPECT_TRUE(r.mgr._can_retry_addr("b"));
  EXPECT_EQ(r.mgr.retry_record("a").second, 0u);

  // Wall clock and a real random offset in [0, 1).
  NetworkRetryManager<int> real(600, 15);
  const double before =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (int i = 0; i < 50; ++i) real._trying_addr_now(i);
  const double after =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (int i = 0; i < 50; ++i) {
    const auto rec = real.retry_record(i);
    EXPECT_GE(rec.first, before);
    // The stored time lies between the two clock readings, plus an offset below one second.
    EXPECT_LT(rec.first, after + 1.0);
    EXPECT_FALSE(real._can_retry_addr(i));
  }
}

TEST(NetworkUtil, IsIpAddress) {
  // The parser is strict: four decimal parts without leading zeros, no brackets or blanks, and a
  // zone only on IPv6, not empty and with a single percent sign. The last entry gives its length
  // of 8 explicitly, since the string would otherwise stop before the zero byte and be valid.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"1.2.3.4", true},        {"0.0.0.0", true},         {"255.255.255.255", true},
      {"::1", true},            {"::", true},              {"2001:db8::1", true},
      {"fe80::1%eth0", true},   {"::ffff:1.2.3.4", true},  {"1:2:3:4:5:6:7:8", true},
      {"FE80::A", true},        {"", false},               {"1.2.3", false},
      {"1.2.3.4.5", false},     {"256.1.1.1", false},      {"01.2.3.4", false},
      {"1.2.3.04", false},      {" 1.2.3.4", false},       {"1.2.3.4 ", false},
      {"[::1]", false},         {"::1%", false},           {"fe80::1%a%b", false},
      {"1.2.3.4%eth0", false},  {":::", false},            {"1:2:3:4:5:6:7:8:9", false},
      {"localhost", false},     {"example.com", false},    {"0x7f.0.0.1", false},
      {"127.1", false},         {std::string("1.2.3.4\0", 8), false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(is_ip_address(text), want) << "'" << text << "'";

  const std::vector<std::uint8_t> good{'1', '0', '.', '0', '.', '0', '.', '1'};
  EXPECT_TRUE(is_ip_address(std::span<const std::uint8_t>(good)));
  // The byte 0xff cannot occur in UTF-8. Such input gives false rather than an exception.
  const std::vector<std::uint8_t> invalid_utf8{0xff, ':', ':', '1'};
  EXPECT_FALSE(is_ip_address(std::span<const std::uint8_t>(invalid_utf8)));
  // Valid UTF-8 and a digit in Unicode, but only ASCII digits make an address.
  const std::vector<std::uint8_t> non_ascii{':', ':', 0xd9, 0xa1};  // "::" + ARABIC-INDIC DIGIT ONE
  EXPECT_FALSE(is_ip_address(std::span<const std::uint8_t>(non_ascii)));
}

TEST(NetworkUtil, IsPrivateNetaddress) {
  const std::vector<std::string> private_hosts = {
      "localhost", "localhost.", "LocalHost", "[::1]", "::1", "::", "[::]",
      "127.0.0.1", "127.255.255.254", "0.0.0.0", "0.1.2.3", "10.0.0.1", "10.255.255.255", "[10.0.0.1]",
      "100.64.0.1", "100.127.255.255", "169.254.1.1", "172.16.0.1", "172.31.255.255",
      "192.0.0.1", "192.0.0.8", "192.0.0.170", "192.0.0.255", "192.0.2.1", "192.168.1.1",
      "198.18.0.1", "198.19.255.255", "198.51.100.7", "203.0.113.9", "240.0.0.1", "255.255.255.254",
      "255.255.255.255",
      "::ffff:10.0.0.1", "::ffff:127.0.0.1", "64:ff9b:1::1", "100::1", "100:0:0:1::5",
      "2001::1", "2001:1::4", "2001:2::1", "2001:10::1", "2001:1ff:ffff::1", "2001:db8::1", "[2001:db8::1]",
      "2002:a00:1::1", "2002:c0a8:101::", "3fff::1", "3fff:fff::1", "5f00::1", "5f00:ffff::1",
      "fc00::1", "fd12:3456::1", "fe80::1", "fe80::1%eth0", "febf::1", "[fe80::1%2]",
  };
  for (const auto& h : private_hosts) EXPECT_TRUE(is_private_netaddress(h)) << h;

  const std::vector<std::string> public_hosts = {
      "example.com", "localhost.localdomain", "localhostx", "my.localhost", "", "[]", "[example.com]",
      "1.1.1.1", "8.8.8.8", "[8.8.8.8]", "100.63.255.255", "100.128.0.0", "172.15.255.255", "172.32.0.0",
      "192.0.0.9", "192.0.0.10", "192.0.1.1", "192.31.196.1", "192.52.193.1", "192.88.99.1",
      "192.175.48.1", "192.169.0.1", "198.17.255.255", "198.20.0.0", "223.255.255.255", "224.0.0.1",
      "239.255.255.255", "127.1", "::ffff:8.8.8.8", "64:ff9b::808:808", "2001:1::1", "2001:1::2",
      "2001:1::3", "2001:3::1", "2001:4:112::1", "2001:20::1", "2001:2f::1", "2001:30::1", "2001:3f::1",
      "2001:200::1", "2001:db9::1", "2002:808:808::1", "2606:4700::1111", "2620:4f:8000::1",
      "3fff:1000::1", "5f01::1", "fe00::1", "fec0::1", "ff02::1",
  };
  for (const auto& h : public_hosts) EXPECT_FALSE(is_private_netaddress(h)) << h;
}

// What a server bound to a host listens on: the any-address in every
// notation is "unspecified", never private.
TEST(NetworkUtil, ClassifyListenHost) {
  using K = ListenHostKind;
  struct Case {
    const char* host;
    K kind;
  };
  const std::vector<Case> cases = {
      {"0.0.0.0", K::unspecified},
      {"0.1.2.3", K::unspecified},
      {"::", K::unspecified},
      {"[::]", K::unspecified},
      {"::0", K::unspecified},
      {"[::0]", K::unspecified},
      {"0:0:0:0:0:0:0:0", K::unspecified},
      {"[0:0:0:0:0:0:0:0]", K::unspecified},
      {"0000:0000:0000:0000:0000:0000:0000:0000", K::unspecified},
      {"::0.0.0.0", K::unspecified},
      {"::%lo", K::unspecified},
      {"[::ffff:0.0.0.0]", K::unspecified},
      {"::ffff:0:0", K::unspecified},
      {"[::ffff:0:0]", K::unspecified},
      {"::FFFF:0.0.0.0", K::unspecified},
      {"0:0:0:0:0:ffff:0:0", K::unspecified},
      {"127.0.0.1", K::loopback},
      {"127.1.2.3", K::loopback},
      {"::1", K::loopback},
      {"[::1]", K::loopback},
      {"0:0:0:0:0:0:0:1", K::loopback},
      {"::ffff:127.0.0.1", K::loopback},
      {"[::ffff:7f00:1]", K::loopback},
      {"localhost", K::loopback},
      {"LOCALHOST.", K::loopback},
      {"10.0.0.1", K::private_network},
      {"192.168.1.2", K::private_network},
      {"::ffff:192.168.1.2", K::private_network},
      {"fd00::1", K::private_network},
      {"[fe80::1%eth0]", K::private_network},
      {"8.8.8.8", K::public_address},
      {"::ffff:8.8.8.8", K::public_address},
      {"[2606:4700::1111]", K::public_address},
      {"::7f00:1", K::public_address},  // IPv4-compatible, not loopback
      {"224.0.0.1", K::public_address},
      {"example.com", K::host_name},
      {"my.localhost", K::host_name},
      {"0", K::host_name},
      {"127.1", K::host_name},
      {"0x7f000001", K::host_name},
      {"", K::host_name},
      {"[]", K::host_name},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_listen_host(c.host), c.kind) << c.host;
}

// ---------------------------------------------------------------------------
// SRV lookups against a small DNS responder on a loopback UDP port.

namespace {

// DNS numbers have the high byte first: 0x8180 becomes 0x81, 0x80.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

// Writes each label after its length and closes with a zero byte: "t.example" becomes 1 t 7
// example 0, 11 bytes. An empty string leaves only the zero, the root. Labels must stay below 64
// bytes, because the two top bits of a length mark a compression pointer.
void put_name(std::vector<std::uint8_t>& out, const std::string& dotted) {
  std::size_t start = 0;
  while (start < dotted.size()) {
    auto end = dotted.find('.', start);
    if (end == std::string::npos) end = dotted.size();
    out.push_back(static_cast<std::uint8_t>(end - start));
    out.insert(out.end(), dotted.begin() + static_cast<long>(start), dotted.begin() + static_cast<long>(end));
    start = end + 1;
  }
  out.push_back(0);
}

// With compress set the target is ignored and may stay empty.
struct SrvAnswer {
  std::uint16_t priority, weight, port;
  std::string target;  // dotted, without the final dot; "" for the root
  bool compress = false;  // target written as a pointer to the question name
};

// Builds a reply to `query` with the given answers and rcode.
std::vector<std::uint8_t> make_reply(const std::vector<std::uint8_t>& query, const std::vector<SrvAnswer>& answers,
                                     int rcode, bool with_cname) {
  // The question ends after its name and 4 bytes of type and class.
  std::size_t pos = 12;
  while (pos < query.size() && query[pos] != 0) pos += query[pos] + 1;
  // pos rests on the zero that ends the name; that byte and the four after it make 5. For
  // "_x.example" the zero is at 23 and the question ends at 28.
  const std::size_t qend = pos + 5;
  std::vector<std::uint8_t> out(query.begin(), query.begin() + 2);  // id
  // The flags say response, recursion desired and recursion available. The low four bits carry the
  // result code, so 3 gives 0x8183.
  put16(out, static_cast<std::uint16_t>(0x8180 | rcode));
  put16(out, 1);
  put16(out, static_cast<std::uint16_t>(answers.size() + (with_cname ? 1 : 0)));
  put16(out, 0);
  put16(out, 0);
  // The question is copied unchanged right after the 12-byte header, so its name starts at offset
  // 12, where the pointers below lead.
  out.insert(out.end(), query.begin() + 12, query.begin() + static_cast<long>(qend));
  if (with_cname) {
    // The two top bits mark a pointer and the rest is the offset, 12.
    put16(out, 0xC00C);
    put16(out, 5);  // CNAME
    put16(out, 1);
    put16(out, 0);
    put16(out, 60);
    std::vector<std::uint8_t> rd;
    put_name(rd, "alias.example");
    put16(out, static_cast<std::uint16_t>(rd.size()));
    out.insert(out.end(), rd.begin(), rd.end());
  }
  for (const auto& a : answers) {
    put16(out, 0xC00C);  // owner: the question name
    put16(out, 33);      // SRV
    put16(out, 1);       // IN
    put16(out, 0);
    put16(out, 300);  // TTL
    // The record data is built apart because its length has to be written before it.
    std::vector<std::uint8_t> rd;
    put16(rd, a.priority);
    put16(rd, a.weight);
    put16(rd, a.port);
    if (a.compress)
      put16(rd, 0xC00C);
    else
      put_name(rd, a.target);
    put16(out, static_cast<std::uint16_t>(rd.size()));
    out.insert(out.end(), rd.begin(), rd.end());
  }
  return out;
}

// Answers on its own thread from construction to destruction. The socket is bound before the
// constructor returns, so a query sent at once waits in the socket even if the thread has not
// started to receive.
class FakeDnsServer {
 public:
  FakeDnsServer() : socket_(ioc_, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    // Port 0 lets the system choose a free port; the real one is read back for the tests.
    port_ = socket_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeDnsServer() {
    // Set before the wake-up datagram, so that the loop sees it when the blocking receive returns.
    stop_ = true;
    boost::system::error_code ec;
    // Wake the receive with a datagram of our own.
    boost::asio::ip::udp::socket s(ioc_, boost::asio::ip::udp::v4());
    s.send_to(boost::asio::buffer("x", 1), socket_.local_endpoint(), 0, ec);
    // The thread uses the socket and the flag, so it must end before the members are destroyed.
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::atomic<int> queries{0};

 private:
  void serve() {
    std::array<std::uint8_t, 1500> buf;
    while (!stop_) {
      boost::asio::ip::udp::endpoint from;
      boost::system::error_code ec;
      const std::size_t n = socket_.receive_from(boost::asio::buffer(buf), from, 0, ec);
      if (ec || stop_) break;
      // A 12-byte header, an empty name of one byte, and type and class in four make 17, the least
      // a question needs.
      if (n < 17) continue;
      ++queries;
      std::vector<std::uint8_t> q(buf.begin(), buf.begin() + static_cast<long>(n));
      std::string qname;
      // Turns the length-prefixed labels back into dotted text, which the comparisons below match
      // exactly.
      for (std::size_t pos = 12; pos < n && buf[pos] != 0; pos += buf[pos] + 1) {
        if (!qname.empty()) qname += '.';
        qname.append(reinterpret_cast<const char*>(&buf[pos + 1]), buf[pos]);
      }
      std::vector<std::uint8_t> reply;
      if (qname == "_seeds.example")
        reply = make_reply(q,
                           {{10, 5, 9735, "b.example.net"},
                            {10, 60, 9736, "a.example.net"},
                            {0, 1, 1, "first.example"},
                            {20, 100, 9737, "", false},
                            {10, 5, 9738, "", true}},
                           0, true);
      else if (qname == "_nodata.example")
        reply = make_reply(q, {}, 0, false);
      else
        reply = make_reply(q, {}, 3, false);  // NXDOMAIN
      // The error code keeps a failed send from throwing; an exception leaving the thread would
      // end the whole program.
      socket_.send_to(boost::asio::buffer(reply), from, 0, ec);
    }
  }

  // Declared before the socket, which is built from it and must be destroyed first.
  boost::asio::io_context ioc_;
  boost::asio::ip::udp::socket socket_;
  std::uint16_t port_ = 0;
  // Atomic because the destructor writes it while the serving thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

TEST(NetworkUtil, ResolveDnsSrvSortedWithTrailingDots) {
  FakeDnsServer dns;
  const auto recs = resolve_dns_srv_records("_seeds.example", dns.port());
  ASSERT_EQ(recs.size(), 5u);  // the CNAME record is skipped
  // Priority ascending, then weight descending; equal keys keep their order.
  EXPECT_EQ(recs[0].host, "first.example.");
  EXPECT_EQ(recs[0].port, 1);
  // Priority 10 has three records: weight 60 leads although it was sent second, then the two of
  // weight 5 in the order of the reply.
  EXPECT_EQ(recs[1].host, "a.example.net.");
  EXPECT_EQ(recs[1].port, 9736);
  EXPECT_EQ(recs[1].weight, 60);
  EXPECT_EQ(recs[2].host, "b.example.net.");
  EXPECT_EQ(recs[3].host, "_seeds.example.");  // compressed target
  EXPECT_EQ(recs[3].port, 9738);
  EXPECT_EQ(recs[4].host, ".");  // the root: "no service here"
  EXPECT_EQ(recs[4].priority, 20);

  // A reply without records and with result code 0 is an empty list, not an error. Code 3 throws,
  // and the message names the query.
  EXPECT_TRUE(resolve_dns_srv_records("_nodata.example", dns.port()).empty());
  try {
    resolve_dns_srv_records("_missing.example", dns.port());
    FAIL() << "no error";
  } catch (const DnsError& e) {
    EXPECT_STREQ(e.what(), "The DNS query name does not exist: _missing.example");
  }
}

TEST(NetworkUtil, ParseSrvAnswerRejectsMalformedMessages) {
  // A header of zeros with the question count set in the low byte of its field. make_reply takes
  // only the id and the question from it.
  std::vector<std::uint8_t> query(12, 0);
  query[5] = 1;  // qdcount 1
  put_name(query, "_x.example");
  put16(query, 33);
  put16(query, 1);
  auto good = make_reply(query, {{1, 2, 3, "t.example"}}, 0, false);
  const auto recs = parse_srv_answer(good);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].host, "t.example.");
  EXPECT_EQ(json({{"host", recs[0].host}, {"port", recs[0].port}}).dump(), R"({"host":"t.example.","port":3})");

  // The reply has 57 bytes. The cuts fall in the last byte of the target, in the port field with
  // the target gone, just inside the question name, and within the header.
  for (std::size_t cut : {good.size() - 1, good.size() - 12, std::size_t{13}, std::size_t{5}}) {
    std::vector<std::uint8_t> bad(good.begin(), good.begin() + static_cast<long>(cut));
    EXPECT_THROW(parse_srv_answer(bad), DnsError) << cut;
  }
  // An SRV record whose data is too short for priority, weight and port.
  auto short_rd = good;
  // 57 - 17 - 2 = 38, the place of the two-byte data length.
  const std::size_t rdlen_pos = short_rd.size() - (6 + 11) - 2;  // rdata = 6 + "t.example" (11)
  short_rd[rdlen_pos + 1] = 4;
  // Cut to the four bytes now declared, so length and data agree and the fault lies only in the
  // missing port and target.
  short_rd.resize(rdlen_pos + 2 + 4);
  EXPECT_THROW(parse_srv_answer(short_rd), DnsError);
  // A compression pointer to itself.
  auto loop = good;
  // The target starts 11 bytes before the end, at 46. The bytes 0xC0 and 46 point back to that
  // same place, so following it without a bound would not end.
  loop[loop.size() - 11] = 0xC0;
  loop[loop.size() - 10] = static_cast<std::uint8_t>(loop.size() - 11);
  loop.resize(loop.size() - 9);
  // Six fixed bytes and the two-byte pointer, so the length is right and only the pointer is
  // wrong.
  loop[rdlen_pos + 1] = 8;
  EXPECT_THROW(parse_srv_answer(loop), DnsError);
}
