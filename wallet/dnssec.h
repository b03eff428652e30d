// DNS lookups for aliases, validated along the DNSSEC chain of trust from
// the root (RFC 4033 to 4035).
//
// The validated lookup walks down the name from the root: the root's
// DNSKEY set must be signed by one of the trust anchors (read from a file
// of DNSKEY records); at every zone cut below, the zone's DS set must be
// signed by the parent's keys and the zone's DNSKEY set must be signed by a
// key that one of those DS records matches; the final record set must be
// signed by the last zone's keys.  Every signature is checked against the
// clock (inception and expiration).
//
// Messages are built, parsed and verified with ldns; they travel over our
// own sockets: NS queries over UDP, signed queries over TCP, and while a
// proxy is set every query over TCP through the SOCKS proxy to the
// configured resolver (nothing is then sent or resolved outside it).
//
// Every lookup blocks (up to 5 s per query): call it from a worker thread,
// never from the event loop.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>  // the proxy map is held by value

#include "core/exceptions.h"
#include "core/json.h"
#include "core/util.h"

namespace vantorel {

class SimpleConfig;

namespace dnssec {

// A DNS lookup failed: time-out, network or proxy failure, a malformed or
// refused reply, no such record.
VANTOREL_DEFINE_ERROR(DNSException, VantorelError)
// The answer could not be validated along the chain of trust.
VANTOREL_DEFINE_ERROR(ValidationFailure, DNSException)

// Record types (RFC 1035, RFC 4034).
inline constexpr std::uint16_t TYPE_A = 1;
inline constexpr std::uint16_t TYPE_NS = 2;
inline constexpr std::uint16_t TYPE_CNAME = 5;
inline constexpr std::uint16_t TYPE_SOA = 6;
inline constexpr std::uint16_t TYPE_TXT = 16;
inline constexpr std::uint16_t TYPE_DS = 43;
inline constexpr std::uint16_t TYPE_RRSIG = 46;
inline constexpr std::uint16_t TYPE_DNSKEY = 48;

// Settings of the configuration.
inline constexpr const char* kResolverHostKey = "dnssec_resolver_host";
inline constexpr const char* kResolverPortKey = "dnssec_resolver_port";
inline constexpr const char* kTrustAnchorsKey = "dnssec_trust_anchors";
// A DNSSEC-validating public recursive resolver.
inline constexpr const char* kDefaultResolverHost = "8.8.8.8";
inline constexpr std::uint16_t kDefaultResolverPort = 53;
// The root key-signing keys as Debian's dns-root-data package ships them.
inline constexpr const char* kDefaultTrustAnchorsFile = "/usr/share/dns/root.key";

// Time limits of one query.
inline constexpr int kUdpTimeoutSeconds = 3;
inline constexpr int kTcpTimeoutSeconds = 5;

// One record: its whole wire form (owner name uncompressed) and its
// presentation form.
struct DnsRecord {
  Bytes wire;
  std::string text;
  // The character strings of a TXT record, as bytes (empty for other
  // types).
  std::vector<std::string> strings;
};

// The records of one owner name, class and type (for RRSIG: and covered
// type), in the order of the message.
struct RRset {
  std::string name;  // absolute, as in the message ("example.test.")
  std::uint16_t rtype = 0;
  std::uint16_t rclass = 1;
  std::uint32_t ttl = 0;
  std::vector<DnsRecord> records;

  bool empty() const { return records.empty(); }
  std::size_t size() const { return records.size(); }
};

// Where and how lookups go.
struct ResolverConfig {
  std::string host = kDefaultResolverHost;
  std::uint16_t port = kDefaultResolverPort;
  std::string trust_anchors_file = kDefaultTrustAnchorsFile;
  // A proxy map (deserialize_proxy, core/network_util.h); none: direct.
  std::optional<json> proxy;
  // The time signatures are checked against; empty: the system clock.
  std::function<std::time_t()> clock;
  // Tests: the unvalidated fallback asks 127.0.0.1 on this port instead of
  // the system's configured name servers.
  std::optional<std::uint16_t> system_resolver_port;

  // The resolver settings and the proxy ("proxy", the network's setting)
  // of the configuration.  A port that is not a number from 1 to 65535
  // gives the default port.
  static ResolverConfig from_config(const SimpleConfig& config);
  std::time_t now() const;
};

struct DnsAnswer {
  RRset rrset;
  bool validated = false;
};

// The lookup of `url` (a domain name): the validated lookup, and on any
// failure (logged as "DNSSEC error: " with the error) the unvalidated one:
// through the system's resolver, or, with a proxy, over TCP through the
// proxy to the configured resolver.  A failure of that one raises
// DNSException.
DnsAnswer query(const ResolverConfig& resolver, const std::string& url, std::uint16_t rtype);

// The validated lookup (the walk described above).  Raises DNSException
// (ValidationFailure where a signature or a key does not hold).
RRset get_and_validate(const ResolverConfig& resolver, const std::string& name, std::uint16_t rtype);

// One signed query over TCP: the record set of `name` and `rtype` with its
// signatures, validated with `keys` (a DNSKEY set of the signer's zone) or,
// without keys, with the record set itself as the keys of that name.
RRset check_query(const ResolverConfig& resolver, const std::string& name, std::uint16_t rtype,
                  const RRset* keys);

// The checks of check_query on a reply in wire form, at time `now`: the
// reply code must be NOERROR ("No answer"); the answer must not be empty
// ("No DNS record found") and must hold more than one set ("No DNSSEC
// record found"); of its first two sets one must be the data of `name` and
// `rtype` and the other its RRSIG set ("No signature set in record"); a
// signature by the keys' zone must verify over the data.  Returns the data
// set and its signatures.
struct SignedRRset {
  RRset data;
  RRset rrsigs;
};
SignedRRset check_reply(std::span<const std::uint8_t> reply, const std::string& name, std::uint16_t rtype,
                        const RRset* keys, std::time_t now);

// The sections of a reply in wire form, as record sets.  DNSException on a
// malformed message.
struct DnsReply {
  std::uint16_t id = 0;
  int rcode = 0;
  std::vector<RRset> answer;
  std::vector<RRset> authority;
};
DnsReply parse_reply(std::span<const std::uint8_t> reply);

// The DNSKEY records of the root in a trust-anchors file (one record per
// line in zone-file form; comments after ";" and other records are
// skipped).  DNSException when the file cannot be read.
RRset load_trust_anchors(const std::string& path);

// Of the DNSKEY set, the keys that one of the DS records matches (the DS
// digest computed from the key: SHA-256 for digest type 2, SHA-1
// otherwise).
RRset keys_matching_ds(const RRset& dnskeys, const RRset& ds_set);

}  // namespace dnssec
}  // namespace vantorel
