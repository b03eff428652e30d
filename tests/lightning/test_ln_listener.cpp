// The Lightning listener under load, with workers of our own on loopback,
// raw sockets that never speak and scripted strangers that finish the
// handshake and init and then stay silent: the handshake pool turns over
// (per address, oldest first, short time-out), channel peers always get a
// slot, strangers give theirs up only when silent, the listener's repeated
// log lines are counted into one per interval, and an address that cannot
// be bound is an error the worker survives.
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <regex>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "core/bytes.h"
#include "lightning/lnpeer.h"
#include "lightning/lnworker.h"
#include "tests/support/ln_daemon_net.h"
#include "tests/support/ln_node_harness.h"
#include "tests/support/ln_scripted_peer.h"
#include "tests/support/test_util.h"

namespace vantorel::ln {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;
using test_support::LnNodeHarness;
using test_support::LnNodeOptions;
using test_support::LnScriptedPeer;
using test_support::LnTestNode;
using test_support::LogCapture;

constexpr double kT0 = 2'000'000;

// A worker that counts the nodes named here as channel peers.
class PartnerWorker : public LNWorker {
 public:
  using LNWorker::LNWorker;
  bool is_channel_peer(ByteSpan node_id) const override {
    std::lock_guard lock(partners_mutex_);
    return partners_.count(to_bytes(node_id)) > 0;
  }
  void add_partner(const Bytes& id) {
    std::lock_guard lock(partners_mutex_);
    partners_.insert(id);
  }

 private:
  mutable std::mutex partners_mutex_;
  std::set<Bytes> partners_;
};

struct Clock {
  std::shared_ptr<std::atomic<double>> now = std::make_shared<std::atomic<double>>(kT0);
  void advance(double s) { now->store(now->load() + s); }
};

// A listening node with a test clock and the given limits.
LnTestNode& listener(LnNodeHarness& h, const IncomingLimits& limits, const Clock& clock) {
  auto now = clock.now;
  return h.add_node(
      LnNodeOptions()
          .listening()
          .with_worker([](const BIP32Node& root, SimpleConfig&) -> std::unique_ptr<LNWorker> {
            return std::make_unique<PartnerWorker>(root, LNWorker::default_features());
          })
          .with_setup([limits, now](LNWorker& w) {
            w.clock = [now] { return now->load(); };
            w.set_incoming_limits(limits);
          }));
}

PartnerWorker& partners_of(LnTestNode& n) { return dynamic_cast<PartnerWorker&>(*n.worker); }

// Blocking raw connections that never send a byte.
class SilentSockets {
 public:
  // Connected from `source` (any 127.0.0.0/8 address is loopback).
  tcp::socket& open(int port, const std::string& source = "127.0.0.1") {
    auto s = std::make_unique<tcp::socket>(ioc_);
    s->open(tcp::v4());
    s->bind(tcp::endpoint(boost::asio::ip::make_address(source), 0));
    s->connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    sockets_.push_back(std::move(s));
    return *sockets_.back();
  }
  tcp::socket& at(std::size_t i) { return *sockets_.at(i); }
  std::size_t size() const { return sockets_.size(); }
  // Whether the other side has closed it, waiting at most `wait` for that.
  static bool closed_by_peer(tcp::socket& s, std::chrono::milliseconds wait) {
    timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>((wait.count() % 1000) * 1000)};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char byte;
    const ssize_t n = ::recv(s.native_handle(), &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  boost::asio::io_context ioc_;
  std::vector<std::unique_ptr<tcp::socket>> sockets_;
};

// A scripted stranger that finishes the handshake and init, then is silent;
// null when the listener closed the connection during the handshake.
std::shared_ptr<LnScriptedPeer> join_silently(LnNodeHarness& h, std::uint16_t port, const Bytes& id) {
  auto peer = LnScriptedPeer::create();
  const bool joined = h.run([](std::shared_ptr<LnScriptedPeer> p, std::uint16_t port, Bytes id) -> Awaitable<bool> {
    try {
      co_await p->connect(port, std::move(id));
    } catch (const HandshakeFailed&) {
      co_return false;
    }
    try {
      p->send_init(LNWorker::default_features());
    } catch (const std::exception&) {
      // Sent away already.
    }
    co_return true;
  }(peer, port, id));
  return joined ? peer : nullptr;
}
std::shared_ptr<LnScriptedPeer> join_silently(LnNodeHarness& h, LnTestNode& to) {
  return join_silently(h, static_cast<std::uint16_t>(to.port()), to.node_id());
}

bool has_initialised_peer(const LNWorker& w, const Bytes& id) {
  auto all = w.peers();
  auto it = all.find(id);
  return it != all.end() && it->second->is_initialized();
}

// Log lines containing `text`.
std::vector<std::string> lines_with(const LogCapture& log, const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& l : log.lines())
    if (l.find(text) != std::string::npos) out.push_back(l);
  return out;
}

// The number N of a summary line "... N more ..." (or "refused N more").
std::size_t counted(const std::string& line) {
  static const std::regex number(R"((\d+) more)");
  std::smatch m;
  return std::regex_search(line, m, number) ? std::stoul(m[1].str()) : 0;
}

// ---------------------------------------------------------------------------
// Repeated log lines

TEST(LnListenerLogThrottle, OneLinePerKindAndIntervalAndTheRestCounted) {
  struct Step {
    const char* kind;
    double at;
    bool logged;  // what note() answers
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    double flush_at;
    std::vector<std::pair<std::string, std::size_t>> summaries;
  };
  const std::vector<Case> cases = {
      {"the first is logged, the rest of the interval counted",
       {{"refuse", 0, true}, {"refuse", 1, false}, {"refuse", 9.9, false}},
       10,
       {{"refuse", 2}}},
      {"nothing counted, nothing to report", {{"refuse", 0, true}}, 10, {}},
      {"an interval still open is not reported", {{"refuse", 0, true}, {"refuse", 1, false}}, 9.99, {}},
      {"kinds are counted apart",
       {{"refuse", 0, true}, {"drop", 0.5, true}, {"drop", 1, false}, {"refuse", 2, false}, {"refuse", 3, false}},
       10.5,
       {{"drop", 1}, {"refuse", 2}}},
      {"after the interval a new one opens with a logged line",
       {{"accept", 0, true}, {"accept", 10, true}, {"accept", 12, false}},
       20,
       {{"accept", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogThrottle t(10);
    for (const Step& s : c.steps) EXPECT_EQ(t.note(s.kind, s.at), s.logged) << s.kind << " at " << s.at;
    EXPECT_EQ(t.flush(c.flush_at), c.summaries);
    // Once reported, a count is gone.
    if (!c.summaries.empty()) {
      EXPECT_TRUE(t.flush(c.flush_at + 100).empty());
    }
  }
}

// ---------------------------------------------------------------------------
// The handshake pool

TEST(LnListenerHandshakes, SilentSocketsGiveWayToNewConnectionsOldestFirst) {
  struct Case {
    const char* name;
    std::vector<std::string> sources;  // one silent socket each, in order
    std::set<std::size_t> dropped;     // which of them the listener closes
  };
  const std::vector<Case> cases = {
      {"an address keeps only its share",
       {"127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.2"},
       {0, 1, 2}},
      {"others' handshakes stay while one address churns its own",
       {"127.0.0.3", "127.0.0.2", "127.0.0.2", "127.0.0.2"},
       {1}},
      {"a full pool drops its oldest",
       {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3", "127.0.0.4", "127.0.0.4", "127.0.0.5"},
       {0}},
  };
  IncomingLimits limits;
  limits.max_handshakes = 6;
  limits.max_handshakes_per_address = 2;
  limits.handshake_timeout = 60s;  // only turnover closes them here
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LnNodeHarness h;
    Clock clock;
    LnTestNode& a = listener(h, limits, clock);
    // One accept loop takes them in the order they were opened.
    SilentSockets silent;
    for (const std::string& src : c.sources) silent.open(a.port(), src);
    EXPECT_TRUE(h.wait_until([&] { return a.worker->incoming_handshakes() == c.sources.size() - c.dropped.size(); }));
    for (std::size_t i = 0; i < silent.size(); ++i)
      EXPECT_EQ(SilentSockets::closed_by_peer(silent.at(i), c.dropped.count(i) ? 3000ms : 100ms), c.dropped.count(i) > 0)
          << "socket " << i << " from " << c.sources[i];
    EXPECT_EQ(a.worker->incoming_handshakes(), c.sources.size() - c.dropped.size());
  }
}

TEST(LnListenerHandshakes, TwelveSilentSocketsDoNotKeepAPeerOfTheSameAddressOut) {
  LnNodeHarness h;
  Clock clock;
  LnTestNode& a = listener(h, IncomingLimits{}, clock);
  SilentSockets silent;
  for (int i = 0; i < 12; ++i) silent.open(a.port());
  ASSERT_TRUE(h.wait_until([&] { return a.worker->incoming_handshakes() == MAX_INCOMING_HANDSHAKES_PER_ADDRESS; }));
  LnTestNode& b = h.add_node();
  b.worker->add_peer(a.connect_string());
  // One attempt is enough: no retry is needed to get in.
  EXPECT_TRUE(h.wait_until([&] { return has_initialised_peer(*a.worker, b.node_id()); }, 5s));
  EXPECT_TRUE(has_initialised_peer(*b.worker, a.node_id()));
}

TEST(LnListenerHandshakes, ASilentSocketIsDroppedAfterTheShortTimeOut) {
  EXPECT_LE(LN_INCOMING_HANDSHAKE_TIMEOUT, 10s) << "the handshake pool must turn over fast";
  LogCapture log(/*debug=*/true);
  LnNodeHarness h;
  Clock clock;
  IncomingLimits limits;
  limits.handshake_timeout = 300ms;
  LnTestNode& a = listener(h, limits, clock);
  SilentSockets silent;
  silent.open(a.port());
  EXPECT_TRUE(SilentSockets::closed_by_peer(silent.at(0), 5000ms));
  EXPECT_TRUE(h.wait_until([&] { return a.worker->incoming_handshakes() == 0; }));
  EXPECT_TRUE(h.wait_until(
      [&] { return log.contains("handshake failure from incoming connection: responder: handshake timed out"); }));
}

// ---------------------------------------------------------------------------
// Incoming peer slots

TEST(LnListenerPeers, SilentStrangersGiveTheirSlotsToChannelPeersAndToLaterStrangers) {
  struct Case {
    const char* name;
    bool newcomer_is_partner;
    int talker;          // the stranger that sends a ping before the newcomer (-1: none)
    double then_advance; // seconds the clock moves before the newcomer
    bool admitted;
    int dropped;         // the stranger closed for the newcomer (-1: none)
  };
  IncomingLimits limits;
  limits.max_peers = 4;
  limits.stranger_idle = 30;
  const std::vector<Case> cases = {
      {"a channel peer takes the slot of the longest-idle stranger", true, -1, 0, true, 0},
      {"a stranger that spoke keeps its slot", true, 0, 0, true, 1},
      {"a new stranger is refused while the others are fresh", false, -1, 0, false, -1},
      {"a new stranger takes the slot of one silent for long", false, -1, 31, true, 0},
      {"a stranger silent for long is dropped before one that spoke", false, 0, 31, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LnNodeHarness h;
    Clock clock;
    LnTestNode& a = listener(h, limits, clock);
    std::vector<std::shared_ptr<LnScriptedPeer>> strangers;
    for (std::size_t i = 0; i < limits.max_peers; ++i) {
      strangers.push_back(join_silently(h, a));
      ASSERT_TRUE(strangers.back()) << "stranger " << i << " failed its handshake";
      ASSERT_TRUE(h.wait_until([&] { return has_initialised_peer(*a.worker, strangers.back()->node_id()); }));
      clock.advance(1);
    }
    ASSERT_EQ(a.worker->incoming_peers(), limits.max_peers);
    if (c.talker >= 0) {
      auto talker = strangers[static_cast<std::size_t>(c.talker)];
      h.on_loop([&] { talker->send_ping(4); });
      ASSERT_TRUE(h.run([](std::shared_ptr<LnScriptedPeer> p) -> Awaitable<bool> {
        co_await p->expect("pong", 5);
        co_return true;
      }(talker)));
      clock.advance(1);
    }
    clock.advance(c.then_advance);
    LnTestNode& b = h.add_node();
    if (c.newcomer_is_partner) partners_of(a).add_partner(b.node_id());
    b.worker->add_peer(a.connect_string());
    if (c.admitted) {
      EXPECT_TRUE(h.wait_until([&] { return has_initialised_peer(*a.worker, b.node_id()); }, 5s));
    } else {
      EXPECT_TRUE(h.wait_until([&] { return b.worker->peers().empty(); }, 5s)) << "B was not sent away";
      EXPECT_EQ(a.worker->peers().count(b.node_id()), 0u);
    }
    for (std::size_t i = 0; i < strangers.size(); ++i) {
      const bool should_close = static_cast<int>(i) == c.dropped;
      if (should_close) {
        EXPECT_TRUE(h.run([](std::shared_ptr<LnScriptedPeer> p) -> Awaitable<bool> {
          co_return co_await p->wait_closed(5);
        }(strangers[i]))) << "stranger " << i << " kept its slot";
      } else {
        EXPECT_FALSE(strangers[i]->closed()) << "stranger " << i << " lost its slot";
      }
    }
    EXPECT_LE(a.worker->incoming_peers(), limits.max_peers);
  }
}

TEST(LnListenerPeers, ChannelPeersGetInEvenWhenEverySlotIsAChannelPeers) {
  LnNodeHarness h;
  Clock clock;
  IncomingLimits limits;
  limits.max_peers = 2;
  LnTestNode& a = listener(h, limits, clock);
  std::vector<LnTestNode*> partners;
  for (int i = 0; i < 3; ++i) {
    LnTestNode& p = h.add_node();
    partners_of(a).add_partner(p.node_id());
    p.worker->add_peer(a.connect_string());
    ASSERT_TRUE(h.wait_until([&] { return has_initialised_peer(*a.worker, p.node_id()); }, 5s)) << "partner " << i;
    partners.push_back(&p);
  }
  for (LnTestNode* p : partners) EXPECT_TRUE(has_initialised_peer(*a.worker, p->node_id()));
  EXPECT_EQ(a.worker->incoming_peers(), 3u);
}

// ---------------------------------------------------------------------------
// Bounded logging under a flood

TEST(LnListenerLog, AFloodIsLoggedInAFewLinesWithItsCounts) {
  LogCapture log(/*debug=*/true);
  LnNodeHarness h;
  Clock clock;
  IncomingLimits limits;
  limits.max_peers = 1;
  limits.handshake_timeout = 60s;
  limits.log_interval = 10;
  LnTestNode& a = listener(h, limits, clock);

  // Strangers with no room left, then connections that close at once,
  // then connections that stay silent (beyond the address's share).
  constexpr int kRefused = 12;
  constexpr int kClosing = 200;
  constexpr int kSilent = 50;
  auto first = join_silently(h, a);
  ASSERT_TRUE(first);
  ASSERT_TRUE(h.wait_until([&] { return has_initialised_peer(*a.worker, first->node_id()); }));
  std::vector<std::shared_ptr<LnScriptedPeer>> refused;
  for (int i = 0; i < kRefused; ++i) {
    refused.push_back(join_silently(h, a));
    ASSERT_TRUE(refused.back()) << "stranger " << i << " was sent away before its handshake ended";
    ASSERT_TRUE(h.run([](std::shared_ptr<LnScriptedPeer> p) -> Awaitable<bool> {
      co_return co_await p->wait_closed(5);
    }(refused.back()))) << "stranger " << i << " was let in";
  }
  {
    SilentSockets closing;
    for (int i = 0; i < kClosing; ++i) closing.open(a.port());
  }
  SilentSockets silent;
  for (int i = 0; i < kSilent; ++i) silent.open(a.port());
  ASSERT_TRUE(h.wait_until([&] {
    return a.worker->incoming_handshakes() == MAX_INCOMING_HANDSHAKES_PER_ADDRESS &&
           lines_with(log, "handshake failure from incoming connection").size() == 1;
  }));
  // Within the interval: one line of each kind.
  EXPECT_EQ(lines_with(log, "handshake failure from incoming connection").size(), 1u);
  EXPECT_EQ(lines_with(log, "dropping the oldest pending incoming handshake").size(), 1u);
  EXPECT_EQ(lines_with(log, "refusing incoming peer").size(), 1u);

  // After it: one line with the count of each.
  clock.advance(limits.log_interval);
  ASSERT_TRUE(h.wait_until([&] {
    return lines_with(log, "more incoming connections in the last 10 s").size() == 1 &&
           lines_with(log, "more pending incoming handshakes in the last 10 s").size() == 1 &&
           lines_with(log, "more handshake failures from incoming connections in the last 10 s").size() == 1;
  }));
  const std::string refusals = lines_with(log, "more incoming connections in the last 10 s")[0];
  EXPECT_NE(refusals.find("refused 11 more incoming connections in the last 10 s: too many incoming peers"),
            std::string::npos)
      << refusals;
  // Every connection that left the pool is in the counts once: failed or
  // dropped, logged or counted (a few more intervals, should the listener
  // still have been taking the flood).
  const auto total = [&](const std::string& line, const std::string& summary) {
    std::size_t n = lines_with(log, line).size();
    for (const std::string& l : lines_with(log, summary)) n += counted(l);
    return n;
  };
  const auto left_the_pool = [&] {
    return total("handshake failure from incoming connection", "more handshake failures from incoming connections") +
           total("dropping the oldest pending incoming handshake", "more pending incoming handshakes");
  };
  constexpr std::size_t kLeft = kClosing + kSilent - MAX_INCOMING_HANDSHAKES_PER_ADDRESS;
  for (int i = 0; i < 5 && left_the_pool() != kLeft; ++i) {
    clock.advance(limits.log_interval);
    h.wait_until([&] { return left_the_pool() == kLeft; }, 1s);
  }
  EXPECT_EQ(left_the_pool(), kLeft);
  EXPECT_LT(log.lines().size(), 200u) << "the log grows with the flood";
}

// The highest file descriptor this process holds.
int highest_open_fd() {
  int highest = 2;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      const long fd = std::strtol(e->d_name, &end, 10);
      if (end != e->d_name && *end == 0) highest = std::max(highest, static_cast<int>(fd));
    }
    ::closedir(d);
  }
  return highest;
}

// Out of file descriptors: every accept fails with EMFILE while
// connections wait in the queue.  The listener waits, longer while it
// lasts, logs it once per interval, and takes the waiting connections once
// descriptors are back.
TEST(LnListenerLog, AcceptFailuresAreLoggedOnceAndTheListenerGoesOn) {
  LogCapture log(/*debug=*/true);
  LnNodeHarness h;
  Clock clock;
  LnTestNode& a = listener(h, IncomingLimits{}, clock);
  const int port = a.port();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // A child dials, so that this process needs no descriptor for it.
  constexpr int kWaiting = 8;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    timespec pause{0, 300'000'000};
    ::nanosleep(&pause, nullptr);  // until the parent is out of descriptors
    for (int i = 0; i < kWaiting; ++i) {
      const int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<std::uint16_t>(port));
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    timespec hold{30, 0};
    ::nanosleep(&hold, nullptr);
    ::_exit(0);
  }
  // No free descriptor below the limit: the gaps are filled first.
  const int top = highest_open_fd();
  std::vector<int> fillers;
  for (int fd = ::dup(2); fd >= 0; fd = ::dup(2)) {
    if (fd > top) {
      ::close(fd);
      break;
    }
    fillers.push_back(fd);
  }
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(top + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Long enough for a dozen retries at a fixed 100 ms.
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  for (int fd : fillers) ::close(fd);
  EXPECT_TRUE(h.wait_until([&] { return a.worker->incoming_handshakes() == MAX_INCOMING_HANDSHAKES_PER_ADDRESS; }, 5s))
      << "the waiting connections were not taken";
  const auto failures = lines_with(log, "accepting an incoming connection failed");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("Too many open files"), std::string::npos) << failures[0];
  clock.advance(LN_LISTENER_LOG_INTERVAL);
  EXPECT_TRUE(h.wait_until([&] { return log.contains("accepting incoming connections failed"); }));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // And it still lets peers in.
  LnTestNode& b = h.add_node();
  b.worker->add_peer(a.connect_string());
  EXPECT_TRUE(h.wait_until([&] { return has_initialised_peer(*a.worker, b.node_id()); }, 5s));
}

// ---------------------------------------------------------------------------
// Listening, and failing to

TEST(LnListenerListen, TheBoundAddressOrTheErrorWithItsAddress) {
  LnNodeHarness h;
  LnTestNode& taken = h.add_node(LnNodeOptions().listening());
  const std::string taken_address = "127.0.0.1:" + std::to_string(taken.port());
  struct Case {
    std::string value;
    bool listens;
    std::string error;  // in listen_error() and in an ERROR line
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:0", true, ""},
      {taken_address, false, "cannot listen for lightning p2p. error: " + taken_address + ": "},
      {"no port here:", false, "failed to parse config key 'lightning_listen'. got:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    LogCapture log(/*debug=*/true);
    LnNodeOptions o;
    o.config["lightning_listen"] = c.value;
    LnTestNode& n = h.add_node(o);
    h.run(n.worker->maybe_listen());
    EXPECT_FALSE(n.worker->listen_pending());
    if (c.listens) {
      EXPECT_EQ(n.worker->listening_address(), "127.0.0.1:" + std::to_string(n.port()));
      EXPECT_FALSE(n.worker->listen_error());
      continue;
    }
    EXPECT_FALSE(n.worker->listening_address());
    EXPECT_FALSE(n.worker->listening_port());
    ASSERT_TRUE(n.worker->listen_error());
    EXPECT_NE(n.worker->listen_error()->find(c.error), std::string::npos) << *n.worker->listen_error();
    const auto errors = lines_with(log, c.error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("E", 0), 0u) << "not at error level: " << errors[0];
    // The worker goes on: it still dials out.
    n.worker->add_peer(taken.connect_string());
    EXPECT_TRUE(h.wait_until([&] { return has_initialised_peer(*n.worker, taken.node_id()); }, 5s));
  }
}

// ---------------------------------------------------------------------------
// Daemons of the real binary on litecoind -regtest

using test_support::LnDaemon;
using test_support::LnDaemonNet;

// Lines of a daemon's log holding `text`.
std::size_t log_lines_with(const LnDaemon& d, const std::string& text) {
  std::istringstream in(d.home->log_text());
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
  return n;
}

TEST(LnListenerDaemons, AHeldListenerLetsTheChannelPartnerInAndPayAndLogsTheFloodBoundedly) {
  LnDaemonNet net;
  if (!net.ready()) GTEST_SKIP() << net.skip_reason();
  LnDaemon& a = net.add("a");
  LnDaemon& b = net.add("b");
  // B listens, and says where.
  EXPECT_EQ(b.ok({"nodeid"}), b.connect_string());
  net.fund(a, "0.02");
  const std::string point = net.open(a, b, 200000);
  ASSERT_FALSE(point.empty());
  net.stop(a);
  ASSERT_TRUE(net.wait_channel(b, point, [](const json& c) { return c.value("peer_state", "") != "GOOD"; }));

  LnNodeHarness h;  // the loop of the scripted strangers
  const Bytes b_id = bfh(b.node_id);
  // Every incoming slot of B taken by strangers that finished the
  // handshake and init and then say nothing ...
  std::vector<std::shared_ptr<LnScriptedPeer>> strangers;
  for (std::size_t i = 0; i < MAX_INCOMING_PEERS; ++i) {
    strangers.push_back(join_silently(h, b.ln_port, b_id));
    ASSERT_TRUE(strangers.back()) << "stranger " << i << " failed its handshake";
    ASSERT_TRUE(h.run([](std::shared_ptr<LnScriptedPeer> p) -> Awaitable<bool> {
      co_await p->expect("init", 10);
      co_return true;
    }(strangers.back()))) << "stranger " << i;
  }
  // ... more strangers, sent away ...
  constexpr int kMoreStrangers = 20;
  for (int i = 0; i < kMoreStrangers; ++i) {
    // Sent away after the handshake, or during it.
    auto late = join_silently(h, b.ln_port, b_id);
    if (!late) continue;
    EXPECT_TRUE(h.run([](std::shared_ptr<LnScriptedPeer> p) -> Awaitable<bool> {
      co_return co_await p->wait_closed(10);
    }(late))) << "late stranger " << i << " got a slot";
  }
  // ... a flood of connections that close at once ...
  constexpr int kFlood = 2000;
  for (int i = 0; i < kFlood; ++i) {
    SilentSockets one;
    one.open(b.ln_port);
  }
  // ... and sockets that never send a byte.
  SilentSockets silent;
  for (int i = 0; i < 12; ++i) silent.open(b.ln_port);

  // A comes back: its first attempt gets in, the channel is reestablished
  // and a payment goes through.
  net.start(a);
  const auto tried = std::chrono::steady_clock::now();
  EXPECT_TRUE(net.wait_channel(a, point, [](const json& c) { return c.value("peer_state", "") == "GOOD"; }, 30s));
  const auto reconnected = std::chrono::steady_clock::now() - tried;
  EXPECT_LT(reconnected, 5s) << "A needed "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(reconnected).count()
                             << " ms to get back in";
  const json paid = a.run_json({"lnpay", net.invoice(b, 1000, "through the flood")});
  EXPECT_EQ(paid.value("success", false), true) << paid.dump();

  // The flood left a few lines, not one per connection.
  const std::size_t failures = log_lines_with(b, "handshake failure from incoming connection");
  const std::size_t refusals = log_lines_with(b, "refusing incoming peer");
  const std::size_t drops = log_lines_with(b, "dropping the oldest pending incoming handshake");
  EXPECT_GE(failures + drops, 1u) << "the flood left no trace";
  EXPECT_LE(failures, 3u);
  EXPECT_LE(refusals, 3u);
  EXPECT_LE(drops, 6u);
  const std::size_t all = log_lines_with(b, "incoming");
  EXPECT_LE(all, 40u) << "B logs a flood of " << kFlood << " connections line by line";
  std::cout << "[          ] back in after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(reconnected).count() << " ms; " << all
            << " log lines about incoming connections (" << failures << " handshake failures, " << drops
            << " drops, " << refusals << " refusals logged in full)\n";
  EXPECT_TRUE(b.running());
}

TEST(LnListenerDaemons, APortInUseIsAnErrorWithItsAddressAndNodeidNamesNoAddress) {
  LnDaemonNet net;
  if (!net.ready()) GTEST_SKIP() << net.skip_reason();
  // Another program holds the port.
  boost::asio::io_context ioc;
  tcp::acceptor other(ioc, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const std::string address = "127.0.0.1:" + std::to_string(other.local_endpoint().port());
  LnDaemon& d = net.add("busy", {{"lightning_listen", address}});
  EXPECT_TRUE(d.running());
  EXPECT_EQ(d.ok({"nodeid"}), d.node_id) << "nodeid names an address nobody of ours listens on";
  ASSERT_TRUE(LnDaemonNet::wait([&] { return log_lines_with(d, "cannot listen for lightning p2p") > 0; }, 10s))
      << d.home->log_text();
  std::istringstream in(d.home->log_text());
  bool found = false;
  for (std::string line; std::getline(in, line);) {
    if (line.find("cannot listen for lightning p2p") == std::string::npos) continue;
    found = true;
    EXPECT_NE(line.find("ERROR"), std::string::npos) << line;
    EXPECT_NE(line.find(address), std::string::npos) << line;
    EXPECT_NE(line.find("in use"), std::string::npos) << line;
  }
  EXPECT_TRUE(found);
  // The daemon goes on.
  EXPECT_EQ(d.run({"getbalance"}).status, 0);
  EXPECT_TRUE(d.running());
}

}  // namespace
}  // namespace vantorel::ln
