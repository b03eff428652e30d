#include "core/network_util.h"
#include "core/util.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include <boost/asio/ip/address_v6.hpp>
#include <nlohmann/json.hpp>

namespace vantorel {

namespace {

bool is_ipv4_literal(const std::string& text) {
  in_addr addr{};
  return inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

// An IPv6 literal, optionally with a zone ("%eth0": not empty, no further
// '%').  Writes the 16 address bytes when `out` is given.
bool parse_ipv6_literal(std::string_view text, std::array<std::uint8_t, 16>* out = nullptr) {
  std::string addr_part(text);
  if (auto pct = addr_part.find('%'); pct != std::string::npos) {
    std::string_view zone = std::string_view(addr_part).substr(pct + 1);
    if (zone.empty() || zone.find('%') != std::string_view::npos) return false;
    addr_part.resize(pct);
  }
  in6_addr addr{};
  if (inet_pton(AF_INET6, addr_part.c_str(), &addr) != 1) return false;
  if (out) std::memcpy(out->data(), &addr, 16);
  return true;
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// ---------------------------------------------------------------------------
// Blocks that the IANA special-purpose address registries mark as not
// globally reachable ("Globally Reachable: False").
//
// IPv4 (IPv4 Special-Purpose Address Registry):
//   0.0.0.0/8          "this network" (includes 0.0.0.0/32)
//   10.0.0.0/8         private use
//   100.64.0.0/10      shared address space (carrier-grade NAT)
//   127.0.0.0/8        loopback
//   169.254.0.0/16     link local
//   172.16.0.0/12      private use
//   192.0.0.0/24       IETF protocol assignments, except the globally
//                      reachable 192.0.0.9/32 (PCP anycast) and
//                      192.0.0.10/32 (TURN anycast)
//   192.0.2.0/24       documentation (TEST-NET-1)
//   192.168.0.0/16     private use
//   198.18.0.0/15      benchmarking
//   198.51.100.0/24    documentation (TEST-NET-2)
//   203.0.113.0/24     documentation (TEST-NET-3)
//   240.0.0.0/4        reserved
//   255.255.255.255/32 limited broadcast
// Globally reachable entries of the registry (192.31.196.0/24,
// 192.52.193.0/24, 192.175.48.0/24) and the deprecated 6to4 relay anycast
// 192.88.99.0/24 ("N/A") are public.  Multicast (224.0.0.0/4) has its own
// registry and is not listed here.
//
// IPv6 (IPv6 Special-Purpose Address Registry):
//   ::1/128            loopback
//   ::/128             unspecified
//   ::ffff:0:0/96      IPv4-mapped: listed as not reachable because such
//                      addresses never appear on the wire; a host written
//                      this way reaches the embedded IPv4 address, so it is
//                      judged by that address
//   64:ff9b:1::/48     local-use IPv4/IPv6 translation
//   100::/64           discard-only
//   100:0:0:1::/64     dummy IPv6 prefix
//   2001::/23          IETF protocol assignments (Teredo 2001::/32,
//                      benchmarking 2001:2::/48, ORCHID 2001:10::/28
//                      included), except the globally reachable
//                      2001:1::1/128 (PCP anycast), 2001:1::2/128 (TURN
//                      anycast), 2001:1::3/128 (DNS-SD SRP anycast),
//                      2001:3::/32 (AMT), 2001:4:112::/48 (AS112-v6),
//                      2001:20::/28 (ORCHIDv2), 2001:30::/28 (drone
//                      remote ID tags)
//   2001:db8::/32      documentation
//   2002::/16          6to4 ("N/A" in the registry): judged by the IPv4
//                      address it embeds (bits 16 to 47)
//   3fff::/20          documentation
//   5f00::/16          segment routing (SRv6) SIDs
//   fc00::/7           unique local
//   fe80::/10          link-local unicast
// 64:ff9b::/96 (well-known NAT64 prefix) is globally reachable.
// ---------------------------------------------------------------------------

struct V4Block {
  std::uint32_t prefix;
  int length;
};

constexpr std::uint32_t v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

constexpr V4Block kV4NotGlobal[] = {
    {v4(0, 0, 0, 0), 8},       {v4(10, 0, 0, 0), 8},      {v4(100, 64, 0, 0), 10},
    {v4(127, 0, 0, 0), 8},     {v4(169, 254, 0, 0), 16},  {v4(172, 16, 0, 0), 12},
    {v4(192, 0, 0, 0), 24},    {v4(192, 0, 2, 0), 24},    {v4(192, 168, 0, 0), 16},
    {v4(198, 18, 0, 0), 15},   {v4(198, 51, 100, 0), 24}, {v4(203, 0, 113, 0), 24},
    {v4(240, 0, 0, 0), 4},     {v4(255, 255, 255, 255), 32},
};
constexpr V4Block kV4GlobalExceptions[] = {
    {v4(192, 0, 0, 9), 32},
    {v4(192, 0, 0, 10), 32},
};

bool in_v4_block(std::uint32_t addr, const V4Block& block) {
  if (block.length == 0) return true;
  const std::uint32_t mask = block.length == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> block.length);
  return (addr & mask) == (block.prefix & mask);
}

bool is_private_v4(std::uint32_t addr) {
  for (const auto& b : kV4GlobalExceptions)
    if (in_v4_block(addr, b)) return false;
  for (const auto& b : kV4NotGlobal)
    if (in_v4_block(addr, b)) return true;
  return false;
}

struct V6Block {
  std::array<std::uint16_t, 8> prefix;  // groups, as written
  int length;
};

constexpr V6Block kV6NotGlobal[] = {
    {{0, 0, 0, 0, 0, 0, 0, 1}, 128},          // ::1/128
    {{0, 0, 0, 0, 0, 0, 0, 0}, 128},          // ::/128
    {{0x64, 0xff9b, 1, 0, 0, 0, 0, 0}, 48},   // 64:ff9b:1::/48
    {{0x100, 0, 0, 0, 0, 0, 0, 0}, 64},       // 100::/64
    {{0x100, 0, 0, 1, 0, 0, 0, 0}, 64},       // 100:0:0:1::/64
    {{0x2001, 0, 0, 0, 0, 0, 0, 0}, 23},      // 2001::/23
    {{0x2001, 0xdb8, 0, 0, 0, 0, 0, 0}, 32},  // 2001:db8::/32
    {{0x3fff, 0, 0, 0, 0, 0, 0, 0}, 20},      // 3fff::/20
    {{0x5f00, 0, 0, 0, 0, 0, 0, 0}, 16},      // 5f00::/16
    {{0xfc00, 0, 0, 0, 0, 0, 0, 0}, 7},       // fc00::/7
    {{0xfe80, 0, 0, 0, 0, 0, 0, 0}, 10},      // fe80::/10
};
constexpr V6Block kV6GlobalExceptions[] = {
    {{0x2001, 1, 0, 0, 0, 0, 0, 1}, 128},      // 2001:1::1/128
    {{0x2001, 1, 0, 0, 0, 0, 0, 2}, 128},      // 2001:1::2/128
    {{0x2001, 1, 0, 0, 0, 0, 0, 3}, 128},      // 2001:1::3/128
    {{0x2001, 3, 0, 0, 0, 0, 0, 0}, 32},       // 2001:3::/32
    {{0x2001, 4, 0x112, 0, 0, 0, 0, 0}, 48},   // 2001:4:112::/48
    {{0x2001, 0x20, 0, 0, 0, 0, 0, 0}, 28},    // 2001:20::/28
    {{0x2001, 0x30, 0, 0, 0, 0, 0, 0}, 28},    // 2001:30::/28
};

bool in_v6_block(const std::array<std::uint8_t, 16>& addr, const V6Block& block) {
  int bits = block.length;
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    const std::uint16_t group = block.prefix[i / 2];
    const std::uint8_t want = static_cast<std::uint8_t>(i % 2 == 0 ? group >> 8 : group & 0xFF);
    const std::uint8_t mask = bits >= 8 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - bits));
    if ((addr[i] & mask) != (want & mask)) return false;
  }
  return true;
}

bool is_private_v6(const std::array<std::uint8_t, 16>& a) {
  // ::ffff:0:0/96, IPv4-mapped: the embedded IPv4 address decides.
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a.data(), kMapped, 12) == 0) return is_private_v4(v4(a[12], a[13], a[14], a[15]));
  // 2002::/16, 6to4: the IPv4 address in bits 16 to 47 decides.
  if (a[0] == 0x20 && a[1] == 0x02) return is_private_v4(v4(a[2], a[3], a[4], a[5]));
  for (const auto& b : kV6GlobalExceptions)
    if (in_v6_block(a, b)) return false;
  for (const auto& b : kV6NotGlobal)
    if (in_v6_block(a, b)) return true;
  return false;
}


}  // namespace

bool is_ip_address(std::string_view text) {
  if (text.empty() || has_nul(text)) return false;
  for (unsigned char c : text)
    if (c >= 0x80 || c <= 0x20) return false;  // literals are printable ASCII
  std::string s(text);
  return is_ipv4_literal(s) || parse_ipv6_literal(s);
}

bool is_ip_address(std::span<const std::uint8_t> bytes) {
  // Any byte above 0x7F is either invalid UTF-8 or a non-ASCII character;
  // neither can be part of an address literal.
  return is_ip_address(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool is_private_netaddress(std::string_view host) {
  if (iequals_ascii(host, "localhost") || iequals_ascii(host, "localhost.")) return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!is_ip_address(host)) return false;
  std::string s(host);
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) return is_private_v4(ntohl(a4.s_addr));
  std::array<std::uint8_t, 16> a6{};
  if (parse_ipv6_literal(s, &a6)) return is_private_v6(a6);
  return false;
}

ListenHostKind classify_listen_host(std::string_view host) {
  if (iequals_ascii(host, "localhost") || iequals_ascii(host, "localhost.")) return ListenHostKind::loopback;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!is_ip_address(host)) return ListenHostKind::host_name;
  const std::string s(host);
  const auto classify_v4 = [](std::uint32_t addr) {
    // 0.0.0.0 binds every interface; the rest of "this network" is no
    // address of a host either.
    if ((addr >> 24) == 0) return ListenHostKind::unspecified;
    if ((addr >> 24) == 127) return ListenHostKind::loopback;
    return is_private_v4(addr) ? ListenHostKind::private_network : ListenHostKind::public_address;
  };
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) return classify_v4(ntohl(a4.s_addr));
  std::array<std::uint8_t, 16> a6{};
  if (!parse_ipv6_literal(s, &a6)) return ListenHostKind::host_name;
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a6.data(), kMapped, 12) == 0) return classify_v4(v4(a6[12], a6[13], a6[14], a6[15]));
  static constexpr std::array<std::uint8_t, 16> kAny{};
  static constexpr std::array<std::uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (a6 == kAny) return ListenHostKind::unspecified;
  if (a6 == kLoopback) return ListenHostKind::loopback;
  return is_private_v6(a6) ? ListenHostKind::private_network : ListenHostKind::public_address;
}

// ---------------------------------------------------------------------------
// SRV lookups

std::vector<SrvRecord> parse_srv_answer(std::span<const std::uint8_t> message) {
  ns_msg msg;
  if (message.size() > 65535 || ns_initparse(message.data(), static_cast<int>(message.size()), &msg) < 0)
    throw DnsError("malformed DNS reply");
  std::vector<SrvRecord> out;
  const int count = ns_msg_count(msg, ns_s_an);
  for (int i = 0; i < count; ++i) {
    ns_rr rr;
    if (ns_parserr(&msg, ns_s_an, i, &rr) < 0) throw DnsError("malformed DNS reply");
    if (ns_rr_type(rr) != ns_t_srv || ns_rr_class(rr) != ns_c_in) continue;  // CNAME and the like
    const unsigned char* rd = ns_rr_rdata(rr);
    const int rdlen = ns_rr_rdlen(rr);
    if (rdlen < 7) throw DnsError("malformed SRV record");
    SrvRecord rec;
    rec.priority = static_cast<std::uint16_t>(ns_get16(rd));
    rec.weight = static_cast<std::uint16_t>(ns_get16(rd + 2));
    rec.port = static_cast<std::uint16_t>(ns_get16(rd + 4));
    char target[NS_MAXDNAME];
    const int used = dn_expand(ns_msg_base(msg), ns_msg_end(msg), rd + 6, target, sizeof target);
    if (used < 0 || used > rdlen - 6) throw DnsError("malformed SRV record");
    rec.host = target;
    rec.host += '.';
    if (rec.host == "..") rec.host = ".";
    out.push_back(std::move(rec));
  }
  std::stable_sort(out.begin(), out.end(), [](const SrvRecord& a, const SrvRecord& b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    return a.weight > b.weight;
  });
  return out;
}

std::vector<SrvRecord> resolve_dns_srv_records(const std::string& name,
                                               std::optional<std::uint16_t> nameserver_port) {
  if (name.empty() || has_nul(name)) throw DnsError("invalid DNS name");
  struct __res_state state;
  std::memset(&state, 0, sizeof state);
  if (res_ninit(&state) != 0) throw DnsError("cannot initialise the DNS resolver");
  struct Closer {
    struct __res_state* s;
    ~Closer() { res_nclose(s); }
  } closer{&state};
  if (nameserver_port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(*nameserver_port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    state.nscount = 1;
    state.nsaddr_list[0] = sa;
    state.retrans = 1;
    state.retry = 2;
  }
  std::vector<std::uint8_t> answer(65535);
  const int n = res_nquery(&state, name.c_str(), ns_c_in, ns_t_srv, answer.data(), static_cast<int>(answer.size()));
  if (n < 0) {
    switch (state.res_h_errno) {
      case NO_DATA:
        return {};
      case HOST_NOT_FOUND:
        throw DnsError("The DNS query name does not exist: " + name);
      case TRY_AGAIN:
        throw DnsError("The DNS lookup of " + name + " timed out or the server failed");
      default:
        throw DnsError("The DNS lookup of " + name + " failed");
    }
  }
  answer.resize(static_cast<std::size_t>(std::min(n, 65535)));
  return parse_srv_answer(answer);
}

json resolve_dns_srv(const std::string& name) {
  json out = json::array();
  for (const auto& rec : resolve_dns_srv_records(name)) out.push_back(json{{"host", rec.host}, {"port", rec.port}});
  return out;
}

namespace {

std::string lower_ascii(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::vector<std::string> split_colons(const std::string& s) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = s.find(':', start);
    if (colon == std::string::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, colon - start));
    start = colon + 1;
  }
}

bool is_ipv6_literal(const std::string& text) {
  boost::system::error_code ec;
  boost::asio::ip::make_address_v6(text, ec);
  return !ec;
}

}  // namespace

const std::vector<std::string>& proxy_modes() {
  static const std::vector<std::string> modes = {"socks4", "socks5"};
  return modes;
}

std::optional<json> deserialize_proxy(const json& text) {
  if (!text.is_string()) return std::nullopt;
  const std::string& s = text.get_ref<const std::string&>();
  if (lower_ascii(s) == "none") return std::nullopt;
  json proxy = json::object();
  proxy["mode"] = "socks5";
  proxy["host"] = "localhost";
  std::vector<std::string> args = split_colons(s);
  std::size_t n = 0;
  const auto& modes = proxy_modes();
  if (std::find(modes.begin(), modes.end(), args[n]) != modes.end()) {
    proxy["mode"] = args[n];
    ++n;
  }
  // An IPv6 host has colons of its own: written in brackets it spans the
  // parts up to the closing bracket; a bare IPv6 address alone is the host.
  if (args.size() > n && !args[n].empty() && args[n].front() == '[') {
    std::size_t last = n;
    while (last < args.size() && (args[last].empty() || args[last].back() != ']')) ++last;
    if (last < args.size()) {
      std::string host = args[n];
      for (std::size_t i = n + 1; i <= last; ++i) host += ":" + args[i];
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(n) + 1, args.begin() + static_cast<std::ptrdiff_t>(last) + 1);
      args[n] = host.substr(1, host.size() - 2);
    }
  } else if (args.size() > n + 1) {
    std::string rest = args[n];
    for (std::size_t i = n + 1; i < args.size(); ++i) rest += ":" + args[i];
    if (is_ipv6_literal(rest)) {
      args.resize(n + 1);
      args[n] = rest;
    }
  }
  if (args.size() > n) {
    proxy["host"] = args[n];
    ++n;
  }
  proxy["port"] = args.size() > n ? args[n] : std::string("1080");
  if (args.size() > n) ++n;
  if (args.size() > n) {
    proxy["user"] = args[n];
    ++n;
  }
  if (args.size() > n) proxy["password"] = args[n];
  return proxy;
}

}  // namespace vantorel
