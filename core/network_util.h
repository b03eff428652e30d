// Small helpers shared by everything that talks to the network: the retry
// back-off for addresses (servers, Lightning peers), tests on host names and
// IP literals, and DNS SRV lookups.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/exceptions.h"
#include "core/json.h"

namespace vantorel {

// Truncated exponential back-off deciding when an address may be tried
// again.  For every address it keeps the time of the last attempt and the
// number of attempts since the last success.
//
// Delay after n failed attempts: init * 2^n, capped at the maximum and never
// below 0 (the urgent pair of delays when asked for urgency).  The network
// uses (600, 15, 10, 1) and the Lightning worker (3600, 600, 300, 4).
//
// Times are seconds on the wall clock (a double, like the clock's own
// reading).  The clock and the random offset added to each attempt are
// injectable for tests.  Thread-safe.
template <typename Addr, typename Compare = std::less<Addr>>
class NetworkRetryManager {
 public:
  using Clock = std::function<double()>;
  using RandomOffset = std::function<double()>;  // in [0, 1)

  // Attempts are counted at most up to this number.
  static constexpr std::uint64_t kMaxCountedAttempts = 100000;

  NetworkRetryManager(double max_retry_delay_normal, double init_retry_delay_normal,
                      std::optional<double> max_retry_delay_urgent = std::nullopt,
                      std::optional<double> init_retry_delay_urgent = std::nullopt)
      : max_normal_(max_retry_delay_normal),
        init_normal_(init_retry_delay_normal),
        max_urgent_(max_retry_delay_urgent.value_or(max_retry_delay_normal)),
        init_urgent_(init_retry_delay_urgent.value_or(init_retry_delay_normal)) {}
  virtual ~NetworkRetryManager() = default;
  NetworkRetryManager(const NetworkRetryManager&) = delete;
  NetworkRetryManager& operator=(const NetworkRetryManager&) = delete;

  // Records an attempt: time = now + a random offset in [0, 1) s, so that
  // many addresses do not become due at the same instant; attempts + 1.
  void _trying_addr_now(const Addr& addr) {
    const double t = now() + random_offset();
    std::lock_guard lock(mutex_);
    auto& rec = records_[addr];
    rec.first = t;
    if (rec.second < kMaxCountedAttempts) ++rec.second;
  }

  // Records a success: (now, 0 attempts).
  void _on_connection_successfully_established(const Addr& addr) {
    const double t = now();
    std::lock_guard lock(mutex_);
    records_[addr] = {t, 0};
  }

  // True when last attempt + delay < now.  An address without a record
  // (never tried, or forgotten) may be tried at once.
  bool _can_retry_addr(const Addr& addr, std::optional<double> now_time = std::nullopt,
                       bool urgent = false) const {
    const double t = now_time ? *now_time : now();
    std::pair<double, std::uint64_t> rec;
    {
      std::lock_guard lock(mutex_);
      auto it = records_.find(addr);
      if (it == records_.end()) return true;
      rec = it->second;
    }
    const double delay = urgent ? calc_delay(init_urgent_, max_urgent_, rec.second)
                                : calc_delay(init_normal_, max_normal_, rec.second);
    return rec.first + delay < t;
  }

  // Forgets every record (on a proxy change and similar resets).
  void _clear_addr_retry_times() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

  // The record of an address: (time of the last attempt, attempts since the
  // last success); (0, 0) for an address never seen.
  std::pair<double, std::uint64_t> retry_record(const Addr& addr) const {
    std::lock_guard lock(mutex_);
    auto it = records_.find(addr);
    return it == records_.end() ? std::pair<double, std::uint64_t>{0.0, 0} : it->second;
  }

  // init * 2^attempts, capped at max_delay, never below 0.  An overflow of
  // the power gives the maximum.
  static double calc_delay(double init_delay, double max_delay, std::uint64_t attempts) {
    if (attempts > kMaxCountedAttempts) attempts = kMaxCountedAttempts;
    const double power = std::ldexp(1.0, static_cast<int>(attempts));
    if (!std::isfinite(power)) return max_delay;
    const double res = init_delay * power;
    if (std::isnan(res)) return max_delay;
    return std::max(0.0, std::min(max_delay, res));
  }

  // Test hooks.
  void set_clock(Clock clock) {
    std::lock_guard lock(mutex_);
    clock_ = std::move(clock);
  }
  void set_random_offset(RandomOffset offset) {
    std::lock_guard lock(mutex_);
    random_offset_ = std::move(offset);
  }

  double max_retry_delay_normal() const { return max_normal_; }
  double init_retry_delay_normal() const { return init_normal_; }
  double max_retry_delay_urgent() const { return max_urgent_; }
  double init_retry_delay_urgent() const { return init_urgent_; }

 private:
  double now() const {
    Clock clock;
    {
      std::lock_guard lock(mutex_);
      clock = clock_;
    }
    if (clock) return clock();
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  double random_offset() {
    std::lock_guard lock(mutex_);
    if (random_offset_) return random_offset_();
    return std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
  }

  const double max_normal_, init_normal_, max_urgent_, init_urgent_;
  mutable std::mutex mutex_;
  std::map<Addr, std::pair<double, std::uint64_t>, Compare> records_;
  Clock clock_;
  RandomOffset random_offset_;
  std::mt19937_64 rng_{std::random_device{}()};
};

// Whether the value is an IPv4 or IPv6 address literal ("1.2.3.4", "::1",
// "fe80::1%eth0").  Bytes are read as UTF-8; invalid UTF-8 is no literal.
// IPv4 literals are the four-part dotted decimal form without leading zeros;
// brackets are not part of a literal.
bool is_ip_address(std::string_view text);
bool is_ip_address(std::span<const std::uint8_t> bytes);

// Whether a host is private: the loopback host name "localhost" (any letter
// case, with or without a final dot), or an IP literal in a block that the
// IANA special-purpose address registries mark as not globally reachable.
// A host in square brackets is unwrapped first.  Any other name is not
// private (nothing is resolved).  The block table is in network_util.cpp.
bool is_private_netaddress(std::string_view host);

// What a server bound to a host listens on, to decide whether it may speak
// plain HTTP.  The host is an IP literal in any notation (brackets, zone,
// IPv4-mapped IPv6) or a name; nothing is resolved.
enum class ListenHostKind {
  loopback,         // 127.0.0.0/8, ::1, ::ffff:127.0.0.0/104, "localhost"
  private_network,  // another address that is not globally reachable
  unspecified,      // every interface: 0.0.0.0/8, ::, ::ffff:0.0.0.0/104
  public_address,   // a globally reachable address
  host_name,        // any other name
};
ListenHostKind classify_listen_host(std::string_view host);

// A DNS lookup failed (no such name, server failure, time-out, bad reply).
VANTOREL_DEFINE_ERROR(DnsError, VantorelError)

struct SrvRecord {
  std::string host;  // the target name as returned, with its trailing dot
  std::uint16_t port = 0;
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
};

// The DNS SRV records of a name through the system resolver, sorted by
// priority ascending and, within a priority, weight descending.  A name
// without SRV records gives an empty list; other failures raise DnsError.
// Blocking: call it from a worker thread, never on the event loop.
//
// `nameserver_port`, when given, sends the query to 127.0.0.1 on that port
// instead of the configured servers (tests only).
std::vector<SrvRecord> resolve_dns_srv_records(const std::string& name,
                                               std::optional<std::uint16_t> nameserver_port = std::nullopt);
// The same as a JSON list of {"host": ..., "port": ...}.
json resolve_dns_srv(const std::string& name);

// Parses an SRV answer message (the wire form of a DNS reply).  Exposed for
// tests and fuzzing; raises DnsError on a malformed message.
std::vector<SrvRecord> parse_srv_answer(std::span<const std::uint8_t> message);

// The proxy kinds a proxy setting may name.
const std::vector<std::string>& proxy_modes();

// The proxy map {"mode", "host", "port", "user", "password"} of a proxy
// text "mode:host:port:user:password" (the setting "proxy"): anything that
// is not text and "none" (any letter case) give no proxy; the mode defaults
// to "socks5", the host to "localhost", the port to "1080".  An IPv6 host
// is written in brackets ("socks5:[::1]:9050::"); a bare IPv6 address alone
// ("::1", "socks5:::1") is taken whole as the host.  The map holds the host
// without brackets.
std::optional<json> deserialize_proxy(const json& text);

}  // namespace vantorel
