/*
 * Fetches DNS record sets and, where it can, proves them by a chain of signatures that starts at
 * the root's trust anchors. query() first tries get_and_validate() and on failure turns to
 * plain_lookup(), and the result says which of the two produced it. A validated step builds a
 * message with make_query(), carries it with exchange() over a private event loop, then lets
 * check_reply_sets() pick the data and signature sets and pass them to verify_sets(). The key set
 * proven for one zone is what the next step down is checked with, so the steps must run from the
 * root downwards. Internally records stay in ldns lists with owning pointers and become RRset
 * values at the public functions.
 */
#include "wallet/dnssec.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <ldns/ldns.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include <boost/asio/connect.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/asyncio.h"
#include "core/logging.h"
#include "core/network_util.h"
#include "core/simple_config.h"
#include "core/socks.h"
#include "core/threads.h"

namespace vantorel::dnssec {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

const NamedLogger& dns_log() { return get_logger("dnssec"); }

// ---------------------------------------------------------------------------
// ldns ownership

struct PktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
// The deep free also frees the records in the list, so a list held this way must own them. A
// section list that still belongs to a packet must not be wrapped in it; group_section() copies
// the records out instead.
struct RrListFree {
  void operator()(ldns_rr_list* l) const { ldns_rr_list_deep_free(l); }
};
struct RrFree {
  void operator()(ldns_rr* r) const { ldns_rr_free(r); }
};
// For buffers and strings that ldns allocates with malloc and leaves to the caller.
struct MallocFree {
  void operator()(void* p) const { std::free(p); }
};
using PktPtr = std::unique_ptr<ldns_pkt, PktFree>;
using RrListPtr = std::unique_ptr<ldns_rr_list, RrListFree>;
using RrPtr = std::unique_ptr<ldns_rr, RrFree>;

RrListPtr new_list() {
  RrListPtr list(ldns_rr_list_new());
  if (!list) throw std::bad_alloc();
  return list;
}

// Appends a copy of `rr`.
void push_clone(ldns_rr_list* list, const ldns_rr* rr) {
  // The copy stays owned until the list has accepted it, so a failed push frees it. Released
  // earlier it would leak; not released at all it would be freed twice, here and with the list.
  RrPtr copy(ldns_rr_clone(rr));
  if (!copy || !ldns_rr_list_push_rr(list, copy.get())) throw std::bad_alloc();
  copy.release();
}

// Takes ownership of `text` and frees it after copying; a null pointer gives an empty string.
std::string take_text(char* text) {
  std::unique_ptr<char, MallocFree> owned(text);
  return owned ? std::string(owned.get()) : std::string();
}

// Gives 0 for a record that is not a signature or whose covered-type field is malformed. Two
// ordinary records therefore compare equal on this value in group_section(), and it separates
// signature sets alone.
std::uint16_t covered_type(const ldns_rr* rr) {
  if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_RRSIG) return 0;
  const ldns_rdf* covered = ldns_rr_rrsig_typecovered(rr);
  if (!covered || ldns_rdf_get_type(covered) != LDNS_RDF_TYPE_TYPE || ldns_rdf_size(covered) != 2) return 0;
  return static_cast<std::uint16_t>(ldns_rdf2rr_type(covered));
}

// A missing name matches nothing, not even another missing name. The ldns comparison ignores
// letter case, so a reply that spells the name in other capitals still matches.
bool same_name(const ldns_rdf* a, const ldns_rdf* b) { return a && b && ldns_dname_compare(a, b) == 0; }

// The records of a section grouped into sets: one per owner name, class,
// type and, for signatures, covered type, in the order of first
// appearance.
std::vector<RrListPtr> group_section(const ldns_rr_list* section) {
  // The groups hold copies, so they stay valid after the packet they came from is freed;
  // check_reply_sets() relies on this when it returns them.
  std::vector<RrListPtr> groups;
  const std::size_t count = section ? ldns_rr_list_rr_count(section) : 0;
  for (std::size_t i = 0; i < count; ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(section, i);
    ldns_rr_list* target = nullptr;
    for (auto& group : groups) {
      // A group gets its first record in the same pass that creates it, so index 0 exists. That
      // record stands for the whole group: A, RRSIG over A, A for one name gives two groups, the
      // first with both A records.
      const ldns_rr* first = ldns_rr_list_rr(group.get(), 0);
      if (ldns_rr_get_type(first) == ldns_rr_get_type(rr) && ldns_rr_get_class(first) == ldns_rr_get_class(rr) &&
          covered_type(first) == covered_type(rr) && same_name(ldns_rr_owner(first), ldns_rr_owner(rr))) {
        target = group.get();
        break;
      }
    }
    if (!target) {
      groups.push_back(new_list());
      target = groups.back().get();
    }
    push_clone(target, rr);
  }
  return groups;
}

std::vector<std::string> txt_strings(const ldns_rr* rr) {
  std::vector<std::string> out;
  if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_TXT) return out;
  for (std::size_t i = 0; i < ldns_rr_rd_count(rr); ++i) {
    const ldns_rdf* rdf = ldns_rr_rdf(rr, i);
    if (!rdf || ldns_rdf_get_type(rdf) != LDNS_RDF_TYPE_STR || ldns_rdf_size(rdf) < 1) continue;
    const std::uint8_t* data = ldns_rdf_data(rdf);
    // A character string starts with its length byte. The minimum keeps the read inside the field
    // if that byte claims too much: the bytes 3, 'a', 'b', 'c' have size 4, so min(3, 3) gives
    // "abc", while a first byte of 9 would still give three characters.
    const std::size_t len = std::min<std::size_t>(data[0], ldns_rdf_size(rdf) - 1);
    out.emplace_back(reinterpret_cast<const char*>(data + 1), len);
  }
  return out;
}

RRset to_rrset(const ldns_rr_list* list) {
  RRset out;
  const std::size_t count = list ? ldns_rr_list_rr_count(list) : 0;
  for (std::size_t i = 0; i < count; ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(list, i);
    // The set's name, type, class and TTL come from its first record; TTLs of later records are
    // not compared. An empty list gives a default RRset with no name and type 0.
    if (i == 0) {
      out.name = take_text(ldns_rdf2str(ldns_rr_owner(rr)));
      out.rtype = static_cast<std::uint16_t>(ldns_rr_get_type(rr));
      out.rclass = static_cast<std::uint16_t>(ldns_rr_get_class(rr));
      out.ttl = ldns_rr_ttl(rr);
    }
    DnsRecord record;
    std::uint8_t* wire = nullptr;
    std::size_t size = 0;
    // Encoded as an answer record so that the TTL and data are written too; a question entry would
    // carry just name, type and class. to_ldns() decodes with the same section.
    if (ldns_rr2wire(&wire, rr, LDNS_SECTION_ANSWER, &size) != LDNS_STATUS_OK) {
      std::free(wire);
      throw DNSException("cannot encode a DNS record");
    }
    record.wire.assign(wire, wire + size);
    std::free(wire);
    record.text = take_text(ldns_rr2str(rr));
    while (!record.text.empty() && (record.text.back() == '\n' || record.text.back() == ' ')) record.text.pop_back();
    record.strings = txt_strings(rr);
    out.records.push_back(std::move(record));
  }
  return out;
}

// The way back from to_rrset(). It reads the wire form alone, so changes to a record's text or
// strings have no effect here. One malformed record fails the whole set.
RrListPtr to_ldns(const RRset& set) {
  RrListPtr list = new_list();
  for (const DnsRecord& record : set.records) {
    ldns_rr* rr = nullptr;
    std::size_t pos = 0;
    if (ldns_wire2rr(&rr, record.wire.data(), record.wire.size(), &pos, LDNS_SECTION_ANSWER) != LDNS_STATUS_OK ||
        !rr) {
      throw DNSException("malformed DNS record");
    }
    // The list stores the pointer itself and owns it from here on; a refused record still has to
    // be freed by hand.
    if (!ldns_rr_list_push_rr(list.get(), rr)) {
      ldns_rr_free(rr);
      throw std::bad_alloc();
    }
  }
  return list;
}

PktPtr parse_packet(std::span<const std::uint8_t> reply) {
  ldns_pkt* pkt = nullptr;
  const ldns_status status = ldns_wire2pkt(&pkt, reply.data(), reply.size());
  if (status != LDNS_STATUS_OK || !pkt) {
    ldns_pkt_free(pkt);
    throw DNSException(std::string("malformed DNS reply: ") + ldns_get_errorstr_by_id(status));
  }
  return PktPtr(pkt);
}

// ---------------------------------------------------------------------------
// Names

// The absolute form of a domain name ("a.b" and "a.b." give "a.b."); the
// root is ".".  DNSException for an empty label or a name ldns refuses.
std::string absolute_name(const std::string& name) {
  if (name == ".") return ".";
  std::string text = name;
  // One trailing dot is dropped and put back below, so both spellings run through the same checks:
  // "a.b." becomes "a.b" and then "a.b." again.
  if (!text.empty() && text.back() == '.') text.pop_back();
  // The NUL test matters because ldns reads a C string: it would check the part before the NUL,
  // while the full text would be returned as valid.
  if (text.empty() || text.find('\0') != std::string::npos || text.find("..") != std::string::npos ||
      text.front() == '.') {
    throw DNSException("invalid DNS name: " + name);
  }
  text += '.';
  // Built just to have ldns judge the name, for instance its label lengths, and freed at once.
  ldns_rdf* dname = ldns_dname_new_frm_str(text.c_str());
  if (!dname) throw DNSException("invalid DNS name: " + name);
  ldns_rdf_deep_free(dname);
  return text;
}

// "c.", "b.c.", "a.b.c." for "a.b.c.".
std::vector<std::string> suffixes_from_top(const std::string& absolute) {
  // The root has no labels, so the walk in get_and_validate() makes no steps and the root's own
  // keys check the final set.
  if (absolute == ".") return {};
  std::vector<std::string> labels;
  std::string current;
  for (char c : absolute.substr(0, absolute.size() - 1)) {
    if (c == '.') {
      labels.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  // The closing dot was cut off before the loop, so the last label has no dot after it to trigger
  // the push and must be added here.
  labels.push_back(current);
  std::vector<std::string> out;
  std::string suffix;
  for (auto it = labels.rbegin(); it != labels.rend(); ++it) {
    // Labels are taken from the right and put in front: for "a.b.c." the suffix grows from "c." to
    // "b.c." to "a.b.c.", so a parent comes before its child.
    suffix = *it + "." + suffix;
    out.push_back(suffix);
  }
  return out;
}

struct RdfFree {
  void operator()(ldns_rdf* r) const { ldns_rdf_deep_free(r); }
};
using RdfPtr = std::unique_ptr<ldns_rdf, RdfFree>;

RdfPtr dname(const std::string& absolute) {
  RdfPtr out(ldns_dname_new_frm_str(absolute.c_str()));
  if (!out) throw DNSException("invalid DNS name: " + absolute);
  return out;
}

// ---------------------------------------------------------------------------
// Messages on the wire

struct Query {
  // The encoded message, with its id kept alongside so that the exchange functions can match a
  // reply without decoding the query.
  Bytes wire;
  std::uint16_t id = 0;
};

Query make_query(const std::string& absolute, std::uint16_t rtype, bool want_dnssec) {
  ldns_rdf* owner = ldns_dname_new_frm_str(absolute.c_str());
  if (!owner) throw DNSException("invalid DNS name: " + absolute);
  // The packet takes over `owner` instead of copying it, so it is not freed separately. The flag
  // asks the resolver to do the recursion itself.
  PktPtr pkt(ldns_pkt_query_new(owner, static_cast<ldns_rr_type>(rtype), LDNS_RR_CLASS_IN, LDNS_RD));
  if (!pkt) throw std::bad_alloc();
  // Must come before the encoding: the id in the wire form and the one stored in the result have
  // to agree, or every reply would be turned away.
  ldns_pkt_set_random_id(pkt.get());
  // The DO flag asks the server to include signature records. It travels in the EDNS part of the
  // message together with the advertised UDP size. Without it a reply would normally carry no
  // RRSIG set, and check_reply_sets() would refuse it.
  if (want_dnssec) {
    ldns_pkt_set_edns_udp_size(pkt.get(), 1232);
    ldns_pkt_set_edns_do(pkt.get(), true);
  }
  std::uint8_t* wire = nullptr;
  std::size_t size = 0;
  if (ldns_pkt2wire(&wire, pkt.get(), &size) != LDNS_STATUS_OK) {
    std::free(wire);
    throw DNSException("cannot encode a DNS query");
  }
  Query q;
  q.wire.assign(wire, wire + size);
  q.id = ldns_pkt_id(pkt.get());
  std::free(wire);
  return q;
}

// The id is the first two bytes, high byte first: 0x12, 0x34 gives 0x1234. A reply too short to
// have one gives 0, which is also a possible id, so callers check the length of the DNS header (12
// bytes) first.
std::uint16_t reply_id(const Bytes& reply) {
  return reply.size() >= 2 ? static_cast<std::uint16_t>((reply[0] << 8) | reply[1]) : 0;
}

// The arguments are taken by value because the body starts running later, inside run_exchange();
// copies in the coroutine's frame last as long as it does.
asio::awaitable<Bytes> udp_exchange(std::string host, std::uint16_t port, Bytes query, std::uint16_t id) {
  const auto ex = co_await asio::this_coro::executor;
  udp::resolver resolver(ex);
  const auto endpoints = co_await resolver.async_resolve(host, std::to_string(port), asio::use_awaitable);
  if (endpoints.empty()) throw DNSException("cannot resolve the DNS resolver " + host);
  udp::socket socket(ex);
  // Connecting a UDP socket sends nothing; it fixes the peer, so datagrams from other addresses
  // are not delivered to this socket. Just the first resolved address is used.
  co_await socket.async_connect(endpoints.begin()->endpoint(), asio::use_awaitable);
  co_await socket.async_send(asio::buffer(query), asio::use_awaitable);
  Bytes buffer(65535);
  // The loop has no limit of its own. If no matching datagram comes, the time limit set in
  // run_exchange() ends it.
  for (;;) {
    const std::size_t n = co_await socket.async_receive(asio::buffer(buffer), asio::use_awaitable);
    Bytes reply(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    // A datagram that does not answer our query is not the reply.
    if (reply.size() >= 12 && reply_id(reply) == id) co_return reply;
  }
}

// Takes references, unlike its callers: they await it at once, and their frames keep the socket
// and the query alive meanwhile.
asio::awaitable<Bytes> tcp_exchange_on(tcp::socket& socket, const Bytes& query, std::uint16_t id) {
  Bytes framed;
  framed.reserve(query.size() + 2);
  // Over TCP a DNS message follows its length in two bytes, high byte first. A 300-byte query is
  // preceded by 1 and 44, as 1 * 256 + 44 = 300.
  framed.push_back(static_cast<std::uint8_t>(query.size() >> 8));
  framed.push_back(static_cast<std::uint8_t>(query.size() & 0xff));
  framed.insert(framed.end(), query.begin(), query.end());
  co_await asio::async_write(socket, asio::buffer(framed), asio::use_awaitable);
  std::array<std::uint8_t, 2> length{};
  co_await asio::async_read(socket, asio::buffer(length), asio::use_awaitable);
  // The reply is framed the same way. async_read completes when the buffer is full or fails, so a
  // connection closed early raises an error instead of giving a shortened message.
  Bytes reply(static_cast<std::size_t>((length[0] << 8) | length[1]));
  co_await asio::async_read(socket, asio::buffer(reply), asio::use_awaitable);
  // One query was sent on this connection, so a reply with another id is an error here, while the
  // UDP exchange keeps waiting for the right one.
  if (reply.size() < 12 || reply_id(reply) != id) throw DNSException("DNS reply does not answer the query");
  co_return reply;
}

asio::awaitable<Bytes> tcp_exchange(std::string host, std::uint16_t port, Bytes query, std::uint16_t id) {
  const auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  const auto endpoints = co_await resolver.async_resolve(host, std::to_string(port), asio::use_awaitable);
  tcp::socket socket(ex);
  // Tries the resolved addresses in turn until one accepts, all within the one time limit of the
  // exchange.
  co_await asio::async_connect(socket, endpoints, asio::use_awaitable);
  co_return co_await tcp_exchange_on(socket, query, id);
}

asio::awaitable<Bytes> proxied_exchange(MySocksProxy proxy, std::string host, std::uint16_t port, Bytes query,
                                        std::uint16_t id, std::chrono::seconds timeout) {
  // The proxy gets the resolver's host as it is: nothing is resolved here.
  tcp::socket socket = co_await proxy.open_connection(host, port, timeout);
  co_return co_await tcp_exchange_on(socket, query, id);
}

// Runs one exchange on a private event loop on the calling thread, within
// `timeout`.
Bytes run_exchange(asio::awaitable<Bytes> task, std::chrono::seconds timeout) {
  // The run() below blocks until the exchange ends. On the application's loop thread that would
  // stall everything else on that loop, so the call is refused there; with no loop there is
  // nothing to check.
  if (const auto loop = get_event_loop()) assert_not_on_loop_thread(*loop, "a DNS lookup");
  asio::io_context ioc;
  std::exception_ptr error;
  std::optional<Bytes> result;
  // The handler writes to locals by reference. That holds because run() returns after the spawned
  // work has finished, while those locals are still in scope.
  asio::co_spawn(ioc, wait_for(std::move(task), timeout), [&](std::exception_ptr e, Bytes value) {
    if (e) {
      error = e;
    } else {
      result = std::move(value);
    }
  });
  ioc.run();
  if (error) {
    // Turns network, proxy and time-out errors into DNSException, so callers have one type to
    // catch. The first handler lets a DNSException through unchanged; behind the general one it
    // would be wrapped a second time.
    try {
      std::rethrow_exception(error);
    } catch (const DNSException&) {
      throw;
    } catch (const TimeoutError&) {
      throw DNSException("DNS query timed out");
    } catch (const std::exception& e) {
      throw DNSException(std::string("DNS query failed: ") + e.what());
    }
  }
  if (!result) throw DNSException("DNS query failed");
  return std::move(*result);
}

// Sends the query to the configured resolver: over UDP when asked and no
// proxy is set, else over TCP (through the proxy when one is set).
Bytes exchange(const ResolverConfig& resolver, const Query& query, bool udp, std::chrono::seconds timeout) {
  if (resolver.proxy) {
    std::optional<MySocksProxy> proxy;
    try {
      proxy = MySocksProxy::from_proxy_dict(*resolver.proxy);
    } catch (const std::exception& e) {
      throw DNSException(std::string("unusable proxy settings: ") + e.what());
    }
    // A proxy that is set but cannot be used stops the lookup. Falling through to the direct paths
    // below would send the query outside the proxy.
    if (!proxy) throw DNSException("unusable proxy settings");
    return run_exchange(proxied_exchange(*proxy, resolver.host, resolver.port, query.wire, query.id, timeout),
                        timeout);
  }
  if (udp) return run_exchange(udp_exchange(resolver.host, resolver.port, query.wire, query.id), timeout);
  return run_exchange(tcp_exchange(resolver.host, resolver.port, query.wire, query.id), timeout);
}

// ---------------------------------------------------------------------------
// Signatures

// The DNSKEY records of `keys` owned by its first record's name.
RrListPtr zone_keys(const ldns_rr_list* keys) {
  // The first record's name decides the zone, whatever that record's type. Null or empty input
  // gives an empty list, which verify_sets() treats as a failure.
  RrListPtr out = new_list();
  const std::size_t count = keys ? ldns_rr_list_rr_count(keys) : 0;
  if (count == 0) return out;
  const ldns_rdf* zone = ldns_rr_owner(ldns_rr_list_rr(keys, 0));
  for (std::size_t i = 0; i < count; ++i) {
    const ldns_rr* key = ldns_rr_list_rr(keys, i);
    if (ldns_rr_get_type(key) == LDNS_RR_TYPE_DNSKEY && same_name(ldns_rr_owner(key), zone)) {
      push_clone(out.get(), key);
    }
  }
  return out;
}

// Verifies that one of the signatures made by the keys' zone holds over
// `data` at `now`, with one of `keys`.
void verify_sets(const ldns_rr_list* data, const ldns_rr_list* sigs, const ldns_rr_list* keys, std::time_t now) {
  RrListPtr usable_keys = zone_keys(keys);
  // Starts out as a failure, so having no usable key or no signature by the zone ends in
  // ValidationFailure without ldns being asked.
  ldns_status status = LDNS_STATUS_CRYPTO_NO_MATCHING_KEYTAG_DNSKEY;
  if (ldns_rr_list_rr_count(usable_keys.get()) > 0) {
    const ldns_rdf* zone = ldns_rr_owner(ldns_rr_list_rr(usable_keys.get(), 0));
    RrListPtr by_zone = new_list();
    for (std::size_t i = 0; i < ldns_rr_list_rr_count(sigs); ++i) {
      const ldns_rr* sig = ldns_rr_list_rr(sigs, i);
      // A signature naming another signer is left out, even if it covers the same data. Records
      // signed by a child zone thus cannot pass with the parent's keys, or the reverse.
      if (same_name(ldns_rr_rrsig_signame(sig), zone)) push_clone(by_zone.get(), sig);
    }
    if (ldns_rr_list_rr_count(by_zone.get()) > 0) {
      // `now` is held against the inception and expiration times of the signatures. The null
      // argument says that the list of keys that verified is not wanted.
      status = ldns_verify_time(data, by_zone.get(), usable_keys.get(), now, nullptr);
    }
  }
  if (status != LDNS_STATUS_OK) {
    throw ValidationFailure(std::string("signature check failed: ") + ldns_get_errorstr_by_id(status));
  }
}

// Both lists own their records and outlive the reply. The signatures are kept because
// get_and_validate() checks a DNSKEY set a second time with fewer keys.
struct SignedSets {
  RrListPtr data;
  RrListPtr sigs;
};

SignedSets check_reply_sets(std::span<const std::uint8_t> reply, const std::string& absolute, std::uint16_t rtype,
                            const ldns_rr_list* keys, std::time_t now) {
  const PktPtr pkt = parse_packet(reply);
  if (ldns_pkt_get_rcode(pkt.get()) != LDNS_RCODE_NOERROR) throw DNSException("No answer");
  std::vector<RrListPtr> answer = group_section(ldns_pkt_answer(pkt.get()));
  if (answer.empty()) throw DNSException("No DNS record found");
  // A single set is either data without signatures or signatures without data; in both cases there
  // is nothing to verify.
  if (answer.size() == 1) throw ValidationFailure("No DNSSEC record found");
  SignedSets sets;
  // Servers may put either set first, so both orders are accepted.
  if (ldns_rr_get_type(ldns_rr_list_rr(answer[0].get(), 0)) == LDNS_RR_TYPE_RRSIG) {
    sets.sigs = std::move(answer[0]);
    sets.data = std::move(answer[1]);
  } else if (ldns_rr_get_type(ldns_rr_list_rr(answer[1].get(), 0)) == LDNS_RR_TYPE_RRSIG) {
    sets.data = std::move(answer[0]);
    sets.sigs = std::move(answer[1]);
  } else {
    throw ValidationFailure("No signature set in record");
  }
  const ldns_rr* first_data = ldns_rr_list_rr(sets.data.get(), 0);
  const ldns_rr* first_sig = ldns_rr_list_rr(sets.sigs.get(), 0);
  // The data must be what was asked for (a signed set of another name or
  // type is no answer to this question), and the signatures must cover it.
  const RdfPtr qname = dname(absolute);
  // CNAME records are not followed here. If an A query is answered with a CNAME set and its
  // signatures first, the data type is 5 instead of 1 and the check fails; query() then falls back
  // to the plain lookup, which does follow them.
  if (ldns_rr_get_type(first_data) != static_cast<ldns_rr_type>(rtype) ||
      !same_name(ldns_rr_owner(first_data), qname.get())) {
    throw ValidationFailure("The answer does not match the query");
  }
  // Looking at the first signature is enough, since group_section() puts signatures in one group
  // only if they share owner and covered type.
  if (covered_type(first_sig) != rtype || !same_name(ldns_rr_owner(first_sig), qname.get())) {
    throw ValidationFailure("No signature set in record");
  }
  // Without keys the data must verify itself, which can work for a DNSKEY set alone: for other
  // types zone_keys() finds no key and the check fails. Self-signing does not show that the keys
  // belong to the zone; the caller has to establish that.
  verify_sets(sets.data.get(), sets.sigs.get(), keys ? keys : sets.data.get(), now);
  return sets;
}

SignedSets signed_query(const ResolverConfig& resolver, const std::string& absolute, std::uint16_t rtype,
                        const ldns_rr_list* keys) {
  const Query query = make_query(absolute, rtype, true);
  const Bytes reply = exchange(resolver, query, false, std::chrono::seconds(kTcpTimeoutSeconds));
  return check_reply_sets(reply, absolute, rtype, keys, resolver.now());
}

RrListPtr load_anchor_list(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw DNSException("cannot read the trust anchors file " + path);
  RrListPtr anchors = new_list();
  const RdfPtr root = dname(".");
  std::string line;
  while (std::getline(in, line)) {
    if (const auto semicolon = line.find(';'); semicolon != std::string::npos) line.resize(semicolon);
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    ldns_rr* rr = nullptr;
    // No origin and no previous owner are passed, so nothing carries over from one line to the
    // next.
    const ldns_status status = ldns_rr_new_frm_str(&rr, line.c_str(), 0, nullptr, nullptr);
    RrPtr owned(rr);
    // An unreadable line is logged and skipped, so the other anchors in the file remain usable.
    if (status != LDNS_STATUS_OK || !owned) {
      dns_log().warning("skipping an unreadable trust anchor in " + path);
      continue;
    }
    if (ldns_rr_get_type(owned.get()) != LDNS_RR_TYPE_DNSKEY || !same_name(ldns_rr_owner(owned.get()), root.get())) {
      continue;
    }
    if (!ldns_rr_list_push_rr(anchors.get(), owned.get())) throw std::bad_alloc();
    owned.release();
  }
  // The list may be empty, which is no error here; get_and_validate() then finds no root keys and
  // fails.
  return anchors;
}

// Compares the data fields byte by byte and ignores owner, class and TTL. A DS computed from a key
// may differ from the received one in TTL, so whole records could not be compared.
bool same_rdata(const ldns_rr* a, const ldns_rr* b) {
  if (ldns_rr_rd_count(a) != ldns_rr_rd_count(b)) return false;
  for (std::size_t i = 0; i < ldns_rr_rd_count(a); ++i) {
    const ldns_rdf* x = ldns_rr_rdf(a, i);
    const ldns_rdf* y = ldns_rr_rdf(b, i);
    if (!x || !y || ldns_rdf_size(x) != ldns_rdf_size(y) ||
        std::memcmp(ldns_rdf_data(x), ldns_rdf_data(y), ldns_rdf_size(x)) != 0) {
      return false;
    }
  }
  return true;
}

RrListPtr keys_matching_ds_list(const ldns_rr_list* dnskeys, const ldns_rr_list* ds_set) {
  RrListPtr matched = new_list();
  for (std::size_t k = 0; k < ldns_rr_list_rr_count(dnskeys); ++k) {
    const ldns_rr* key = ldns_rr_list_rr(dnskeys, k);
    // A DNSKEY has four fields: flags, protocol, algorithm and key. A DS has key tag, algorithm,
    // digest type and digest, which makes index 2 below the digest type.
    if (ldns_rr_get_type(key) != LDNS_RR_TYPE_DNSKEY || ldns_rr_rd_count(key) != 4) continue;
    for (std::size_t d = 0; d < ldns_rr_list_rr_count(ds_set); ++d) {
      const ldns_rr* ds = ldns_rr_list_rr(ds_set, d);
      if (ldns_rr_get_type(ds) != LDNS_RR_TYPE_DS || ldns_rr_rd_count(ds) < 4) continue;
      const ldns_rdf* digest_type = ldns_rr_rdf(ds, 2);
      // Other digest types match nothing: for a DS of type 4 a SHA-1 DS of type 1 is computed, and
      // the type field already differs in same_rdata().
      const bool sha256 = ldns_rdf_size(digest_type) == 1 && ldns_rdf_data(digest_type)[0] == 2;
      RrPtr computed(ldns_key_rr2ds(key, sha256 ? LDNS_SHA256 : LDNS_SHA1));
      if (computed && same_rdata(computed.get(), ds)) {
        push_clone(matched.get(), key);
        // One match is enough. Going on would add the key twice when the zone publishes both a
        // SHA-1 and a SHA-256 DS for it.
        break;
      }
    }
  }
  return matched;
}

// The set of `type` for `absolute` in an answer section, following CNAME
// records within it.
std::optional<RRset> answer_rrset(const ldns_pkt* pkt, const std::string& absolute, std::uint16_t rtype) {
  std::vector<RrListPtr> groups = group_section(ldns_pkt_answer(pkt));
  RdfPtr name = dname(absolute);
  // The limit ends a chain that points back to itself, such as a to b to a.
  for (int hops = 0; hops < 16; ++hops) {
    const ldns_rr_list* cname = nullptr;
    for (const auto& group : groups) {
      const ldns_rr* first = ldns_rr_list_rr(group.get(), 0);
      if (!same_name(ldns_rr_owner(first), name.get())) continue;
      // Tested before the CNAME case, so a query for CNAME records gets that set itself instead of
      // being led on to its target. After a chain the returned set carries the name of the last
      // target, not the name asked for.
      if (ldns_rr_get_type(first) == static_cast<ldns_rr_type>(rtype)) return to_rrset(group.get());
      if (ldns_rr_get_type(first) == LDNS_RR_TYPE_CNAME) cname = group.get();
    }
    if (!cname) break;
    const ldns_rdf* target = ldns_rr_rdf(ldns_rr_list_rr(cname, 0), 0);
    if (!target) break;
    // The target belongs to the group's record, while `name` frees what it holds, so it needs a
    // copy of its own.
    name.reset(ldns_rdf_clone(target));
  }
  return std::nullopt;
}

std::string type_name(std::uint16_t rtype) {
  return take_text(ldns_rr_type2str(static_cast<ldns_rr_type>(rtype)));
}

// An ordinary lookup through the system's resolver.
Bytes system_lookup(const std::string& absolute, std::uint16_t rtype, std::optional<std::uint16_t> port) {
  // A private resolver state, so changing the servers and timing below does not affect other users
  // of the resolver in the process.
  struct __res_state state;
  std::memset(&state, 0, sizeof state);
  if (res_ninit(&state) != 0) throw DNSException("cannot initialise the DNS resolver");
  // Closes the resolver state on each way out, including the exceptions thrown below.
  struct Closer {
    struct __res_state* s;
    ~Closer() { res_nclose(s); }
  } closer{&state};
  if (port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(*port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // With a count of 1 the servers read from the system's settings are not asked. The small retry
    // values keep a silent test server from holding up the call.
    state.nscount = 1;
    state.nsaddr_list[0] = sa;
    state.retrans = 1;
    state.retry = 2;
  }
  Bytes answer(65535);
  // Asks for the name exactly as given; this call does not append the system's search domains.
  const int n = res_nquery(&state, absolute.c_str(), ns_c_in, rtype, answer.data(), static_cast<int>(answer.size()));
  if (n < 0) {
    switch (state.res_h_errno) {
      case NO_DATA:
        throw DNSException("The DNS response does not contain an answer to the question: " + absolute + " IN " +
                           type_name(rtype));
      case HOST_NOT_FOUND:
        throw DNSException("The DNS query name does not exist: " + absolute);
      case TRY_AGAIN:
        throw DNSException("The DNS lookup of " + absolute + " timed out or the server failed");
      default:
        throw DNSException("The DNS lookup of " + absolute + " failed");
    }
  }
  // The returned length can exceed the buffer when the reply did not fit, so it is capped before
  // the resize; otherwise the vector would grow by zero bytes that were not received.
  answer.resize(static_cast<std::size_t>(std::min(n, static_cast<int>(answer.size()))));
  return answer;
}

// The unvalidated lookup: through the system's resolver, or with a proxy
// over TCP through it to the configured resolver.
RRset plain_lookup(const ResolverConfig& resolver, const std::string& absolute, std::uint16_t rtype) {
  Bytes reply;
  if (resolver.proxy) {
    reply = exchange(resolver, make_query(absolute, rtype, false), false, std::chrono::seconds(kTcpTimeoutSeconds));
  } else {
    // system_lookup() blocks without passing through run_exchange(), so the thread check made
    // there has to be made here as well.
    if (const auto loop = get_event_loop()) assert_not_on_loop_thread(*loop, "a DNS lookup");
    reply = system_lookup(absolute, rtype, resolver.system_resolver_port);
  }
  const PktPtr pkt = parse_packet(reply);
  const auto rcode = ldns_pkt_get_rcode(pkt.get());
  // res_nquery already reports such codes as failures, so these checks matter mainly for a reply
  // through the proxy, which arrives unexamined.
  if (rcode == LDNS_RCODE_NXDOMAIN) throw DNSException("The DNS query name does not exist: " + absolute);
  if (rcode != LDNS_RCODE_NOERROR) throw DNSException("The DNS lookup of " + absolute + " failed");
  auto rrset = answer_rrset(pkt.get(), absolute, rtype);
  if (!rrset) {
    throw DNSException("The DNS response does not contain an answer to the question: " + absolute + " IN " +
                       type_name(rtype));
  }
  return std::move(*rrset);
}

}  // namespace

// ---------------------------------------------------------------------------

ResolverConfig ResolverConfig::from_config(const SimpleConfig& config) {
  ResolverConfig out;
  out.host = config.get_string(kResolverHostKey, kDefaultResolverHost);
  // A setting that is present but empty counts as not set.
  if (out.host.empty()) out.host = kDefaultResolverHost;
  const long long port = config.get_int(kResolverPortKey, kDefaultResolverPort);
  // The range is tested on the wide integer before narrowing: 65536 cast straight to 16 bits would
  // become port 0.
  out.port = port >= 1 && port <= 65535 ? static_cast<std::uint16_t>(port) : kDefaultResolverPort;
  out.trust_anchors_file = config.get_string(kTrustAnchorsKey, kDefaultTrustAnchorsFile);
  if (out.trust_anchors_file.empty()) out.trust_anchors_file = kDefaultTrustAnchorsFile;
  out.proxy = deserialize_proxy(config.get("proxy"));
  return out;
}

std::time_t ResolverConfig::now() const { return clock ? clock() : std::time(nullptr); }

// Reports the id and reply code without judging them: a reply with an error code is returned as it
// is, usually with an empty answer.
DnsReply parse_reply(std::span<const std::uint8_t> reply) {
  const PktPtr pkt = parse_packet(reply);
  DnsReply out;
  out.id = ldns_pkt_id(pkt.get());
  out.rcode = static_cast<int>(ldns_pkt_get_rcode(pkt.get()));
  for (const auto& group : group_section(ldns_pkt_answer(pkt.get()))) out.answer.push_back(to_rrset(group.get()));
  for (const auto& group : group_section(ldns_pkt_authority(pkt.get()))) {
    out.authority.push_back(to_rrset(group.get()));
  }
  return out;
}

SignedRRset check_reply(std::span<const std::uint8_t> reply, const std::string& name, std::uint16_t rtype,
                        const RRset* keys, std::time_t now) {
  const std::string absolute = absolute_name(name);
  RrListPtr key_list;
  // A null `keys` leaves the list null, which makes the set verify itself. An RRset that is
  // present but empty gives an empty list instead, and the check fails.
  if (keys) key_list = to_ldns(*keys);
  SignedSets sets = check_reply_sets(reply, absolute, rtype, key_list.get(), now);
  return SignedRRset{to_rrset(sets.data.get()), to_rrset(sets.sigs.get())};
}

RRset check_query(const ResolverConfig& resolver, const std::string& name, std::uint16_t rtype, const RRset* keys) {
  const std::string absolute = absolute_name(name);
  RrListPtr key_list;
  if (keys) key_list = to_ldns(*keys);
  // The temporary sets live until to_rrset() has copied the data; the signatures are dropped once
  // they have served.
  return to_rrset(signed_query(resolver, absolute, rtype, key_list.get()).data.get());
}

RRset load_trust_anchors(const std::string& path) { return to_rrset(load_anchor_list(path).get()); }

RRset keys_matching_ds(const RRset& dnskeys, const RRset& ds_set) {
  const RrListPtr keys = to_ldns(dnskeys);
  const RrListPtr ds = to_ldns(ds_set);
  return to_rrset(keys_matching_ds_list(keys.get(), ds.get()).get());
}

RRset get_and_validate(const ResolverConfig& resolver, const std::string& name, std::uint16_t rtype) {
  const std::string absolute = absolute_name(name);
  // Read once, so the checks made directly in this function share one time; signed_query() reads
  // the clock again after each reply.
  const std::time_t now = resolver.now();

  // The root's keys: its DNSKEY set signed by one of the trust anchors.
  const RrListPtr anchors = load_anchor_list(resolver.trust_anchors_file);
  // The root's keys are fetched once and the same reply is tried against the anchors one by one.
  const Query root_query = make_query(".", TYPE_DNSKEY, true);
  const Bytes root_reply = exchange(resolver, root_query, false, std::chrono::seconds(kTcpTimeoutSeconds));
  RrListPtr keys;
  for (std::size_t i = 0; i < ldns_rr_list_rr_count(anchors.get()) && !keys; ++i) {
    RrListPtr anchor = new_list();
    push_clone(anchor.get(), ldns_rr_list_rr(anchors.get(), i));
    // Only a failed validation moves on to the next anchor. A malformed or refused reply would be
    // just as bad for the others, so its DNSException ends the lookup.
    try {
      // The whole root set is kept, not just the anchor that signed it, because other keys in it
      // may sign the DS sets below.
      keys = check_reply_sets(root_reply, ".", TYPE_DNSKEY, anchor.get(), now).data;
    } catch (const ValidationFailure&) {
      // Another anchor may sign it.
    }
  }
  if (!keys) throw ValidationFailure("None of the trust anchors found in DNS");

  // Down the name, one zone cut at a time.
  for (const std::string& sub : suffixes_from_top(absolute)) {
    // This query is unsigned and proves nothing; it just shows where to look for a zone cut. Were
    // a cut passed over by mistake, the child's signatures would name a signer other than the
    // keys' zone, and verify_sets() would refuse them.
    const Query ns_query = make_query(sub, TYPE_NS, false);
    const Bytes ns_reply = exchange(resolver, ns_query, true, std::chrono::seconds(kUdpTimeoutSeconds));
    const PktPtr ns_pkt = parse_packet(ns_reply);
    if (ldns_pkt_get_rcode(ns_pkt.get()) != LDNS_RCODE_NOERROR) throw DNSException("query error");
    std::vector<RrListPtr> authority = group_section(ldns_pkt_authority(ns_pkt.get()));
    std::vector<RrListPtr> answer = group_section(ldns_pkt_answer(ns_pkt.get()));
    // A name without NS records is typically answered with the SOA of its zone in the authority
    // section, so that section is looked at first, and its first set decides.
    const ldns_rr_list* first = !authority.empty() ? authority.front().get()
                                : !answer.empty()  ? answer.front().get()
                                                   : nullptr;
    if (!first) throw DNSException("query error");
    if (ldns_rr_get_type(ldns_rr_list_rr(first, 0)) == LDNS_RR_TYPE_SOA) continue;  // not a zone cut

    // The zone's keys, signed by themselves, and its DS set, signed by the
    // parent.
    SignedSets dnskeys = signed_query(resolver, sub, TYPE_DNSKEY, nullptr);
    // `keys` still holds the parent's set at this point; it must not be replaced until this zone
    // has passed all its checks.
    SignedSets ds = signed_query(resolver, sub, TYPE_DS, keys.get());
    const RrListPtr matched = keys_matching_ds_list(dnskeys.data.get(), ds.data.get());
    if (ldns_rr_list_rr_count(matched.get()) == 0) throw ValidationFailure("DS does not match DNSKEY");
    // A key of the set may be anybody's: the set counts only when a key
    // that the parent vouches for has signed it.
    try {
      verify_sets(dnskeys.data.get(), dnskeys.sigs.get(), matched.get(), now);
    } catch (const ValidationFailure& e) {
      throw ValidationFailure(std::string("DNSKEY set not signed by a key of its DS records: ") + e.what());
    }
    // From here the entire key set counts, not just the keys with a matching DS, since a zone may
    // sign its records with other keys of the set.
    keys = std::move(dnskeys.data);
  }

  // The record set itself, signed by the last zone's keys.
  return to_rrset(signed_query(resolver, absolute, rtype, keys.get()).data.get());
}

DnsAnswer query(const ResolverConfig& resolver, const std::string& url, std::uint16_t rtype) {
  try {
    return DnsAnswer{get_and_validate(resolver, url, rtype), true};
  } catch (const std::exception& e) {
    dns_log().info(std::string("DNSSEC error: ") + e.what());
  }
  // Stands outside the try block, so its errors reach the caller. A name that is invalid fails a
  // second time here and surfaces as DNSException.
  return DnsAnswer{plain_lookup(resolver, absolute_name(url), rtype), false};
}

}  // namespace vantorel::dnssec
