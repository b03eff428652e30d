/*
 * Gives a server the parts it needs to listen: opening the socket, accepting connections through
 * passing errors, and limiting what peers can take up. open_listener prepares an acceptor, and
 * accept_connections hands each new socket from it to a callback. ConnectionLimiter counts open
 * connections through Slot objects that give their place back when released, TokenBucket limits
 * rates, and turn_away closes a surplus socket or lets a bounded number of tasks answer it.
 * ListenerStarts gathers reports on how listeners started, found through a per-thread pointer that
 * a Scope sets.
 */
#include "core/net_accept.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <boost/asio.hpp>
#include <fmt/format.h>

#include "core/asyncio.h"
#include "core/logging.h"

namespace vantorel {

using tcp = boost::asio::ip::tcp;

// ---------------------------------------------------------------------------
// Connection caps

std::string connection_address_key(const boost::asio::ip::address& address) {
  // An IPv4 address is its own key.
  if (address.is_v4()) return address.to_v4().to_string();
  const boost::asio::ip::address_v6 v6 = address.to_v6();
  // Must come before the /64 step. Mapped addresses all begin with eight zero bytes, so that step
  // would put every IPv4 client under one key; here they get the same key as plain IPv4.
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  boost::asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
  // Clears the lower 64 bits, so all hosts of one /64 network share a key and changing the host
  // part gains no extra places. Building from the bytes drops the scope id too.
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

// Shared by the limiter and its slots, so a slot can still be released after the limiter is gone.
struct ConnectionLimiter::State {
  mutable std::mutex mutex;
  ConnectionLimits limits;
  // Equals the sum of the counts in per_address; admit and release change both under one lock.
  std::size_t active = 0;
  // Holds no zero counts, so it has at most as many entries as there are active connections.
  std::map<std::string, std::size_t> per_address;
};

ConnectionLimiter::Slot& ConnectionLimiter::Slot::operator=(Slot&& other) noexcept {
  // Without this test a self-assignment would give up the slot's own place. The old place is
  // released before the new one is taken over, and the moved-from slot is left empty.
  if (this != &other) {
    release();
    limiter_ = std::move(other.limiter_);
    key_ = std::move(other.key_);
  }
  return *this;
}

ConnectionLimiter::Slot::~Slot() { release(); }

void ConnectionLimiter::Slot::release() {
  // An empty or already released slot does nothing, so an explicit release followed by the
  // destructor counts down once.
  if (!limiter_) return;
  // Declared before the lock, so it is destroyed after it: if this was the last owner, the mutex
  // is unlocked before the state holding it goes away.
  std::shared_ptr<State> state = std::move(limiter_);
  limiter_.reset();
  std::lock_guard lock(state->mutex);
  --state->active;
  auto it = state->per_address.find(key_);
  if (it != state->per_address.end() && --it->second == 0) state->per_address.erase(it);
}

ConnectionLimiter::ConnectionLimiter(ConnectionLimits limits) : state_(std::make_shared<State>()) {
  state_->limits = limits;
}

ConnectionLimiter::~ConnectionLimiter() = default;

void ConnectionLimiter::set_limits(ConnectionLimits limits) {
  std::lock_guard lock(state_->mutex);
  // Applies to later calls of admit. Places already given stay, even if they are now above the
  // limit.
  state_->limits = limits;
}

ConnectionLimits ConnectionLimiter::limits() const {
  std::lock_guard lock(state_->mutex);
  return state_->limits;
}

// Test and count happen under one lock, so two threads cannot both take the last place. With a
// total of 2 and 1 per address, A gets in, a second A is refused as per_address, B gets in and C
// is refused as total. When both limits are reached, total is the reason given.
ConnectionLimiter::Slot ConnectionLimiter::admit(const std::string& key, Refusal* why) {
  std::lock_guard lock(state_->mutex);
  Refusal refusal = Refusal::none;
  auto it = state_->per_address.find(key);
  const std::size_t from_key = it == state_->per_address.end() ? 0 : it->second;
  if (state_->active >= state_->limits.max_total) {
    refusal = Refusal::total;
  } else if (from_key >= state_->limits.max_per_address) {
    refusal = Refusal::per_address;
  }
  // Written on success as well, so a caller does not see a reason left from an earlier call.
  if (why != nullptr) *why = refusal;
  if (refusal != Refusal::none) return Slot();
  ++state_->active;
  ++state_->per_address[key];
  return Slot(state_, key);
}

std::size_t ConnectionLimiter::active() const {
  std::lock_guard lock(state_->mutex);
  return state_->active;
}

std::size_t ConnectionLimiter::active_from(const std::string& key) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->per_address.find(key);
  return it == state_->per_address.end() ? 0 : it->second;
}

// ---------------------------------------------------------------------------
// Rate limits

double TokenBucket::tokens_at(Clock::time_point now) const {
  // Works out the level without storing it. A time not after the last update adds nothing, and a
  // refill time of zero or less means no refilling, which also avoids dividing by zero.
  if (now <= updated_ || rate_.refill <= Clock::duration::zero()) return tokens_;
  // refill is the time for one token. At 2 s per token, a bucket holding 1 has 2.5 after 3 s; the
  // capacity caps the sum.
  const double gained = std::chrono::duration<double>(now - updated_) / std::chrono::duration<double>(rate_.refill);
  return std::min(rate_.capacity, tokens_ + gained);
}

bool TokenBucket::try_take(Clock::time_point now) {
  // Must come before updated_ moves, since tokens_at measures from it. updated_ never goes back,
  // or the same stretch of time would be credited twice.
  tokens_ = tokens_at(now);
  if (now > updated_) updated_ = now;
  // A refusal costs nothing, and the fraction gained so far is kept.
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

bool TokenBucket::is_full(Clock::time_point now) const { return tokens_at(now) >= rate_.capacity; }

TokenBucket::Clock::duration TokenBucket::wait_time(Clock::time_point now) const {
  const double tokens = tokens_at(now);
  if (tokens >= 1) return Clock::duration::zero();
  // The time for the missing part of a token: with 0.25 tokens and 2 s per token, 0.75 times 2 s
  // is 1.5 s.
  return std::chrono::duration_cast<Clock::duration>((1 - tokens) * std::chrono::duration<double>(rate_.refill));
}

// ---------------------------------------------------------------------------
// The accept loop

bool is_transient_accept_error(const boost::system::error_code& ec) {
  // Cancelling or closing the acceptor gives the two excluded codes. Other errors, such as a full
  // file table, are taken as passing.
  return ec && ec != boost::asio::error::operation_aborted && ec != boost::asio::error::bad_descriptor;
}

void turn_away(TaskGroup& group, const std::shared_ptr<std::size_t>& refusing, tcp::socket socket, bool reply,
               std::function<boost::asio::awaitable<void>(tcp::socket)> refuse) {
  // At the cap, or with no answer wanted or available, the socket is just closed; the error code
  // keeps close from throwing.
  if (*refusing >= kMaxRefusing || !reply || !refuse) {
    boost::system::error_code ec;
    socket.close(ec);
    return;
  }
  // Counted before the task runs, so tasks still waiting to start fill the cap too. The count is a
  // plain integer, so callers and tasks must not run in parallel.
  ++*refusing;
  // Everything is passed as a parameter, which the coroutine frame keeps. Captures would die with
  // the temporary lambda while the task still runs.
  group.spawn([](std::shared_ptr<std::size_t> count, tcp::socket s,
                 std::function<boost::asio::awaitable<void>(tcp::socket)> answer) -> boost::asio::awaitable<void> {
    struct Release {
      std::shared_ptr<std::size_t> count;
      ~Release() { --*count; }
    } release{count};
    try {
      co_await answer(std::move(s));
    } catch (...) {
      // Cancellation must travel on to the task group; another failure to answer matters to this
      // one connection only.
      if (is_cancellation(std::current_exception())) throw;
    }
  }(refusing, std::move(socket), std::move(refuse)));
}

boost::asio::awaitable<void> accept_connections(tcp::acceptor& acceptor, const NamedLogger& log, std::string label,
                                                std::function<void(tcp::socket)> on_accept) {
  using Clock = std::chrono::steady_clock;
  std::chrono::milliseconds backoff = kAcceptBackoffMin;
  bool failing = false;
  bool reported = false;
  // Kept across recoveries, so the report interval holds over several runs of errors.
  std::optional<Clock::time_point> last_report;
  // Has no normal exit: the coroutine ends by an exception.
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (!ec) {
      // Logged only if this run of errors was reported, so the two messages come in pairs.
      if (failing && reported) log.info(fmt::format("{}: accepting connections again", label));
      failing = false;
      reported = false;
      backoff = kAcceptBackoffMin;
      // Runs inside the loop: no further connection is accepted until it returns, and an exception
      // from it ends the listener.
      on_accept(std::move(socket));
      continue;
    }
    if (!is_transient_accept_error(ec) || !acceptor.is_open()) {
      // Cancelled, or the acceptor was closed: the listener ends here.
      co_await boost::asio::this_coro::throw_if_cancelled();
      throw boost::system::system_error(ec);
    }
    if (!failing) {
      failing = true;
      // Once per run of errors, and at most once in kAcceptErrorReportInterval:
      // a full file table repeats at every try, and a flood that keeps it
      // full starts run after run.
      const Clock::time_point now = Clock::now();
      if (!last_report || now - *last_report >= kAcceptErrorReportInterval) {
        log.error(fmt::format("{}: accept failed: {}; pausing and going on", label, ec.message()));
        last_report = now;
        reported = true;
      }
    }
    // A full file table makes the next accept fail at once, so without the pause the loop would
    // spin.
    co_await sleep_for(backoff);
    // If the minimum were 50 ms, the pauses would be 50, 100, 200 ms and so on up to the maximum.
    // One accepted connection starts it over.
    backoff = std::min(backoff * 2, kAcceptBackoffMax);
  }
}

std::string address_text(const std::string& host, std::uint16_t port) {
  // A colon in the host marks an IPv6 literal. The brackets keep its colons apart from the one
  // before the port.
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

boost::asio::awaitable<void> open_listener(tcp::acceptor& acceptor, const std::string& what, const std::string& host,
                                           std::uint16_t port) {
  const std::string address = address_text(host, port);
  // Builds the exception and leaves the throw to the caller.
  auto fail = [&](const std::string& reason) -> ListenError {
    return ListenError(fmt::format("{} cannot listen on {}: {}", what, address, reason));
  };
  auto executor = co_await boost::asio::this_coro::executor;
  tcp::resolver resolver(executor);
  boost::system::error_code ec;
  auto endpoints = co_await resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service,
                                                   boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) {
    co_await boost::asio::this_coro::throw_if_cancelled();
    throw fail(ec.message());
  }
  if (endpoints.empty()) throw fail("the host does not resolve");
  // Only the first result is used, so a name with several addresses is listened on at one of them.
  const tcp::endpoint wanted = endpoints.begin()->endpoint();
  acceptor.open(wanted.protocol(), ec);
  if (ec) throw fail(ec.message());
  // Must be set before bind. It lets a restarted server take its port again while old connections
  // linger in TIME_WAIT.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  // Each step runs only if the one before succeeded, so ec keeps the first error.
  if (!ec) acceptor.bind(wanted, ec);
  if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) {
    // A separate code, so closing does not overwrite the reason reported. The acceptor is left
    // closed and can be opened again.
    boost::system::error_code ignored;
    acceptor.close(ignored);
    throw fail(ec.message());
  }
}

// ---------------------------------------------------------------------------
// Open-file limit

std::size_t raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  // A process may raise its soft limit up to the hard one without privileges. If that fails, the
  // old soft limit is returned; 0 means the limit could not be read.
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  // No limit is reported as the largest size_t.
  if (limit.rlim_cur == RLIM_INFINITY) return static_cast<std::size_t>(-1);
  return static_cast<std::size_t>(limit.rlim_cur);
}

// ---------------------------------------------------------------------------
// Listener start reports

void ListenerStartReport::settle(State state, std::string text) {
  std::lock_guard lock(mutex_);
  // The first outcome stays: ended() after listening() changes nothing, so it marks only a
  // listener that stopped before reporting.
  if (state_ != State::starting) return;
  state_ = state;
  text_ = std::move(text);
}

void ListenerStartReport::listening(std::string address) { settle(State::listening, std::move(address)); }
void ListenerStartReport::failed(std::string text) { settle(State::failed, std::move(text)); }
void ListenerStartReport::ended() { settle(State::ended, {}); }

ListenerStartReport::State ListenerStartReport::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::string ListenerStartReport::text() const {
  // State and text change together once, so a text read after state() has shown an outcome belongs
  // to that outcome.
  std::lock_guard lock(mutex_);
  return text_;
}

namespace {
thread_local ListenerStarts* current_starts = nullptr;
}  // namespace

// Remembers the previous collection, so scopes can nest. They must end in reverse order on the
// thread that made them, and the collection must outlive its scope.
ListenerStarts::Scope::Scope(ListenerStarts& starts) : previous_(std::exchange(current_starts, &starts)) {}
ListenerStarts::Scope::~Scope() { current_starts = previous_; }

std::shared_ptr<ListenerStartReport> ListenerStarts::claim_report(const std::string& name) {
  // Null when no scope is open on this thread, so callers must check the result.
  if (current_starts == nullptr) return nullptr;
  return current_starts->add(name);
}

std::shared_ptr<ListenerStartReport> ListenerStarts::add(const std::string& name) {
  // Shared by the collection and the caller, so either may go first.
  auto report = std::make_shared<ListenerStartReport>(name);
  std::lock_guard lock(mutex_);
  reports_.push_back(report);
  return report;
}

std::vector<std::shared_ptr<ListenerStartReport>> ListenerStarts::reports() const {
  std::lock_guard lock(mutex_);
  return reports_;
}

std::size_t ListenerStarts::size() const {
  std::lock_guard lock(mutex_);
  return reports_.size();
}

// True for an empty collection too. Takes the lock of each report while holding the collection's;
// settle() takes the report's alone, so the order cannot reverse.
bool ListenerStarts::settled() const {
  std::lock_guard lock(mutex_);
  return std::none_of(reports_.begin(), reports_.end(),
                      [](const auto& r) { return r->state() == ListenerStartReport::State::starting; });
}

std::vector<std::string> ListenerStarts::failures() const {
  std::vector<std::string> texts;
  // The texts come in the order the reports were added. Listeners still starting are left out, so
  // the list can grow until settled() is true.
  std::lock_guard lock(mutex_);
  for (const auto& r : reports_) {
    if (r->state() == ListenerStartReport::State::failed) texts.push_back(r->text());
  }
  return texts;
}

}  // namespace vantorel
