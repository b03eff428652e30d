// What the program's listening servers share: the caps on the connections
// one server serves (in total and per remote address), an accept loop that
// outlives every accept error, and the report of a listener's start that
// the daemon waits for before it says it runs.
//
// This header pulls in Asio: include it only from the sources of servers.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/exceptions.h"

namespace vantorel {

class NamedLogger;
class TaskGroup;

// A listener cannot bind or listen on its address.
VANTOREL_DEFINE_ERROR(ListenError, VantorelError)

// ---------------------------------------------------------------------------
// Connection caps
//
// The daemon raises its soft open-file limit to the hard one at start
// (raise_open_file_limit); the usual desktop limit is 1,024.  Besides the
// listeners the daemon holds its wallet and gossip files, the connections
// to its wallet servers, its Lightning peers and the files of its threads
// (well below 200 together).  The caps below add up to 480 served
// connections (plus at most kMaxRefusing per server being turned away), so
// a flood of any one server leaves the others, above all the local user's
// JSON-RPC commands, their files.

// The JSON-RPC command server: the local user's commands and scripts, which
// come from the loopback address; when it listens beyond loopback, one
// remote address cannot take the places of all others.
inline constexpr std::size_t kRpcMaxConnections = 96;
inline constexpr std::size_t kRpcMaxConnectionsPerAddress = 64;
// The pay server: one status WebSocket per open payment page.  Behind a
// reverse proxy every visitor comes from the proxy's address, hence the
// generous share of one address.
inline constexpr std::size_t kPayServerMaxConnections = 320;
inline constexpr std::size_t kPayServerMaxConnectionsPerAddress = 80;
// The watchtower server: other wallets, one or two connections each.
inline constexpr std::size_t kWatchtowerMaxConnections = 64;
inline constexpr std::size_t kWatchtowerMaxConnectionsPerAddress = 8;
// Connections beyond a cap get a short busy reply; at most this many at a
// time per server, the others are closed at once.
inline constexpr std::size_t kMaxRefusing = 16;

// Accept errors (a full file table, no buffers, an aborted connection)
// pause the listener for this long at first, doubling up to the maximum
// while they go on.
inline constexpr std::chrono::milliseconds kAcceptBackoffMin{50};
inline constexpr std::chrono::milliseconds kAcceptBackoffMax{1000};
// A listener logs its accept errors at most once in this interval.
inline constexpr std::chrono::seconds kAcceptErrorReportInterval{60};

struct ConnectionLimits {
  std::size_t max_total = 0;
  std::size_t max_per_address = 0;
};

// The remote address that the per-address cap counts: an IPv4 address as it
// stands (also when it arrives mapped into IPv6), an IPv6 address by its
// /64 prefix, which one host or one customer line commonly holds whole.
std::string connection_address_key(const boost::asio::ip::address& address);

// Counts the connections a server serves, in total and per address key
// (thread-safe).  A place is held by a Slot and given back when the Slot
// goes, also after the limiter itself.
class ConnectionLimiter {
 public:
  enum class Refusal { none, total, per_address };

  struct State;

  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept = default;
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();
    explicit operator bool() const { return limiter_ != nullptr; }

   private:
    friend class ConnectionLimiter;
    Slot(std::shared_ptr<State> limiter, std::string key) : limiter_(std::move(limiter)), key_(std::move(key)) {}
    void release();
    std::shared_ptr<State> limiter_;  // null: no place held
    std::string key_;
  };

  explicit ConnectionLimiter(ConnectionLimits limits);
  ~ConnectionLimiter();

  // Applies to admissions from now on.
  void set_limits(ConnectionLimits limits);
  ConnectionLimits limits() const;

  // A place for a connection from `key`, or an empty Slot and the reason.
  Slot admit(const std::string& key, Refusal* why = nullptr);
  std::size_t active() const;
  std::size_t active_from(const std::string& key) const;

 private:
  std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------
// Rate limits

// A token bucket: up to `capacity` actions at once, then one more for every
// `refill` that passes.  Time is given by the caller (a steady clock).
class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;
  struct Rate {
    double capacity = 1;
    Clock::duration refill = std::chrono::seconds(1);
  };

  TokenBucket(Rate rate, Clock::time_point now) : rate_(rate), tokens_(rate.capacity), updated_(now) {}
  // Takes one token when there is one.
  bool try_take(Clock::time_point now);
  // Full again at `now`: the bucket can be forgotten.
  bool is_full(Clock::time_point now) const;
  // How long until the next token.
  Clock::duration wait_time(Clock::time_point now) const;

 private:
  double tokens_at(Clock::time_point now) const;
  Rate rate_;
  double tokens_;
  Clock::time_point updated_;
};

// ---------------------------------------------------------------------------
// The accept loop

// Whether an accept error is one the listener waits out (every error but
// the end of the acceptor and a cancellation).
bool is_transient_accept_error(const boost::system::error_code& ec);

// Accepts connections on `acceptor` until cancelled and hands each to
// `on_accept` (on the acceptor's executor).  An accept error never ends the
// loop: the first of a run of errors is logged at error level with `label`
// (the listener and its address; at most once per
// kAcceptErrorReportInterval), the loop pauses (kAcceptBackoffMin, doubling
// up to kAcceptBackoffMax) and goes on; the first success after a logged
// run is logged too.  Cancellation and a closed acceptor end it.
boost::asio::awaitable<void> accept_connections(boost::asio::ip::tcp::acceptor& acceptor, const NamedLogger& log,
                                                std::string label,
                                                std::function<void(boost::asio::ip::tcp::socket)> on_accept);

// Turns away a connection that its server has no place for: while fewer
// than kMaxRefusing connections are being turned away (counted in
// `refusing`) and `reply` holds, `refuse` answers it with a short reply as
// a task of `group`; otherwise it is closed at once (a TLS client, say,
// cannot read a plain reply).
void turn_away(TaskGroup& group, const std::shared_ptr<std::size_t>& refusing, boost::asio::ip::tcp::socket socket,
               bool reply, std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)> refuse);

// Binds and listens on host:port (numeric host, port 0: any free one).
// Every failure raises ListenError naming the listener and the address,
// for example "the pay server cannot listen on 127.0.0.1:8080: Address
// already in use".
boost::asio::awaitable<void> open_listener(boost::asio::ip::tcp::acceptor& acceptor, const std::string& what,
                                           const std::string& host, std::uint16_t port);

// "host:port", with an IPv6 host in brackets.
std::string address_text(const std::string& host, std::uint16_t port);

// ---------------------------------------------------------------------------
// Open-file limit

// Raises the soft limit on open files to the hard one.  Returns the soft
// limit in force afterwards (0 when it cannot be read).
std::size_t raise_open_file_limit();

// ---------------------------------------------------------------------------
// Listener start reports

// What became of one listener's start.
class ListenerStartReport {
 public:
  enum class State { starting, listening, failed, ended };

  explicit ListenerStartReport(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

  // The first of these that comes counts.
  void listening(std::string address);
  void failed(std::string text);
  // The listener's job ended without either.
  void ended();

  State state() const;
  // The bound address when listening, the error when failed.
  std::string text() const;

 private:
  void settle(State state, std::string text);
  const std::string name_;
  mutable std::mutex mutex_;
  State state_ = State::starting;
  std::string text_;
};

// The start reports of one daemon's listeners, in the order they were made.
// While a Scope is open on a thread, every server built on that thread
// takes its report from it (claim_report); servers built elsewhere (tests,
// tools) have none.
class ListenerStarts {
 public:
  class Scope {
   public:
    explicit Scope(ListenerStarts& starts);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    ListenerStarts* previous_;
  };

  // A new report for `name` when a Scope is open on this thread, else null.
  static std::shared_ptr<ListenerStartReport> claim_report(const std::string& name);

  std::shared_ptr<ListenerStartReport> add(const std::string& name);
  std::vector<std::shared_ptr<ListenerStartReport>> reports() const;
  // The number of reports made so far (the next one's index).
  std::size_t size() const;
  // True once no report is starting any more.
  bool settled() const;
  // The texts of the failed reports, in order.
  std::vector<std::string> failures() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<ListenerStartReport>> reports_;
};

}  // namespace vantorel
