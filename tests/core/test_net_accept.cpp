// The servers' shared limits: the connection caps in total and per
// address, the address a cap counts, the token bucket of rate limits, and
// the start reports a daemon waits for.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/net_accept.h"

namespace vantorel {
namespace {

using namespace std::chrono_literals;

// An IPv6 address is counted by its first four groups, so a host that changes its lower 64 bits
// still shares one key: 2001:db8:1:2:3:4:5:6 and 2001:db8:1:2:ffff::1 fall together. IPv4 keeps
// the whole address, also when it comes in mapped form.
TEST(ConnectionLimits, AddressKeyGroupsWhatOneHostHolds) {
  struct Case {
    const char* address;
    const char* key;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1"},
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},  // IPv4 arriving on an IPv6 socket
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connection_address_key(boost::asio::ip::make_address(c.address)), c.key) << c.address;
  }
}

TEST(ConnectionLimits, CapsCountInTotalAndPerAddressAndPlacesComeBack) {
  // Three places in total, two for one address.
  ConnectionLimiter limiter({3, 2});
  ConnectionLimiter::Refusal why = ConnectionLimiter::Refusal::none;
  ConnectionLimiter::Slot a1 = limiter.admit("a", &why);
  ConnectionLimiter::Slot a2 = limiter.admit("a", &why);
  EXPECT_TRUE(a1 && a2);
  EXPECT_EQ(why, ConnectionLimiter::Refusal::none);
  // A third from "a" is over its share, though the total has room.
  EXPECT_FALSE(limiter.admit("a", &why));
  EXPECT_EQ(why, ConnectionLimiter::Refusal::per_address);
  ConnectionLimiter::Slot b1 = limiter.admit("b", &why);
  EXPECT_TRUE(b1);
  // Full in total: even a new address waits.
  EXPECT_FALSE(limiter.admit("c", &why));
  EXPECT_EQ(why, ConnectionLimiter::Refusal::total);
  // Refused calls take no place: two from "a" and one from "b" make three.
  EXPECT_EQ(limiter.active(), 3u);
  EXPECT_EQ(limiter.active_from("a"), 2u);

  // A moved place is given back once, by its last holder.
  ConnectionLimiter::Slot moved = std::move(a1);
  EXPECT_FALSE(a1);
  EXPECT_EQ(limiter.active(), 3u);
  // Assigning an empty slot over a held one gives its place back, so the count drops from 3 to 2.
  moved = ConnectionLimiter::Slot();
  EXPECT_EQ(limiter.active(), 2u);
  EXPECT_EQ(limiter.active_from("a"), 1u);
  EXPECT_TRUE(limiter.admit("c"));  // a temporary: given back at once
  EXPECT_EQ(limiter.active_from("c"), 0u);

  // Lower caps apply to the next admission; a place outlives its limiter.
  limiter.set_limits({1, 1});
  // Lowering the caps throws nobody out: a2 and b1 stay admitted. Two held against a total of 1
  // refuses "d", and the reason is the total, as "d" itself holds nothing.
  EXPECT_FALSE(limiter.admit("d", &why));
  EXPECT_EQ(why, ConnectionLimiter::Refusal::total);
  {
    ConnectionLimiter short_lived({1, 1});
    // The assignment returns b1's old place to the first limiter and takes one in short_lived.
    // That limiter is gone when b1 is emptied below, so a slot must not depend on the limiter
    // object still existing.
    b1 = short_lived.admit("x");
    EXPECT_TRUE(b1);
  }
  b1 = ConnectionLimiter::Slot();
  // Only a2 is left.
  EXPECT_EQ(limiter.active(), 1u);
}

TEST(ConnectionLimits, TheCapsFitTheDesktopFileLimit) {
  // The three servers at their caps, with their busy replies, and room for
  // the daemon's own files.
  const std::size_t servers = kRpcMaxConnections + kPayServerMaxConnections + kWatchtowerMaxConnections +
                              3 * kMaxRefusing;
  // 1024 is the usual soft limit on open files for a Linux desktop process; 256 of them are kept
  // aside.
  EXPECT_LE(servers + 256, 1024u);
  for (auto [total, per_address] : {std::pair{kRpcMaxConnections, kRpcMaxConnectionsPerAddress},
                                    std::pair{kPayServerMaxConnections, kPayServerMaxConnectionsPerAddress},
                                    std::pair{kWatchtowerMaxConnections, kWatchtowerMaxConnectionsPerAddress}}) {
    EXPECT_LT(per_address, total);  // one address never takes every place
  }
}

TEST(ConnectionLimits, OpenFileLimitIsRaisedToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // An infinite hard limit gives no number to compare with, and below 64 the soft limit set next
  // would exceed the hard one, which setrlimit refuses.
  if (before.rlim_max == RLIM_INFINITY || before.rlim_max < 64) GTEST_SKIP() << "no usable hard limit";
  rlimit lowered = before;
  // Only the soft limit goes down. An unprivileged process could not raise a lowered hard limit
  // again.
  lowered.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(raise_open_file_limit(), static_cast<std::size_t>(before.rlim_max));
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &before);
}

TEST(RateLimits, TokenBucketAllowsItsBurstThenItsRate) {
  using Clock = TokenBucket::Clock;
  const Clock::time_point t0{};
  struct Step {
    Clock::duration at;
    bool allowed;
  };
  struct Case {
    const char* what;
    TokenBucket::Rate rate;
    std::vector<Step> steps;
  };
  // Times are offsets from t0 handed to the bucket, so nothing sleeps. In the first case the token
  // of 1s is spent at 1s, and two more have come by 3s. In the last, the step from 5s back up to
  // 10s must not earn tokens a second time.
  const std::vector<Case> cases = {
      {"a burst of three, then one a second",
       {3, 1s},
       {{0s, true}, {0s, true}, {0s, true}, {0s, false}, {999ms, false}, {1s, true}, {1s, false}, {3s, true},
        {3s, true}, {3s, false}}},
      {"refills stop at the burst", {2, 1s}, {{0s, true}, {100s, true}, {100s, true}, {100s, false}}},
      {"a clock that goes back gives nothing", {1, 1s}, {{10s, true}, {5s, false}, {10s, false}, {11s, true}}},
  };
  for (const auto& c : cases) {
    // Each case gets a new bucket, which starts full.
    TokenBucket bucket(c.rate, t0);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(bucket.try_take(t0 + c.steps[i].at), c.steps[i].allowed) << c.what << ", step " << i;
    }
  }
  TokenBucket bucket({1, 10s}, t0);
  EXPECT_TRUE(bucket.is_full(t0));
  EXPECT_EQ(bucket.wait_time(t0), Clock::duration::zero());
  ASSERT_TRUE(bucket.try_take(t0));
  EXPECT_FALSE(bucket.is_full(t0 + 9s));
  // With one token per 10 s, 4 s of waiting leave 6 s. Rounding keeps small fractions out of the
  // comparison.
  EXPECT_EQ(std::chrono::round<std::chrono::seconds>(bucket.wait_time(t0 + 4s)), 6s);
  EXPECT_TRUE(bucket.is_full(t0 + 10s));
}

TEST(ListenerStarts, ServersBuiltInAScopeReportTheirFirstOutcome) {
  ListenerStarts starts;
  // Without an open scope a claim gives null, so callers must cope with having no report.
  EXPECT_EQ(ListenerStarts::claim_report("outside"), nullptr);
  std::shared_ptr<ListenerStartReport> a, b, c;
  {
    ListenerStarts::Scope scope(starts);
    a = ListenerStarts::claim_report("a");
    {
      // Scopes nest: the inner one takes the claims while it is open, and its end brings the outer
      // one back. So "b" and "c" go to starts, and "elsewhere" does not.
      ListenerStarts other;
      ListenerStarts::Scope inner(other);
      EXPECT_NE(ListenerStarts::claim_report("elsewhere"), nullptr);
      // The returned pointer was dropped at once, yet the claim still counts.
      EXPECT_EQ(other.size(), 1u);
    }
    b = ListenerStarts::claim_report("b");
    c = ListenerStarts::claim_report("c");
  }
  EXPECT_EQ(ListenerStarts::claim_report("after"), nullptr);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(starts.size(), 3u);
  EXPECT_FALSE(starts.settled());

  a->listening("127.0.0.1:1");
  a->failed("too late");  // the first outcome counts
  b->failed("b cannot listen on 127.0.0.1:2: Address already in use");
  // One report without an outcome, here c, keeps the whole set unsettled.
  EXPECT_FALSE(starts.settled());
  // Ending without listening or failing is an outcome too. It settles the set, and the failure
  // reported after it is missing from failures().
  c->ended();
  c->failed("after its end");
  EXPECT_TRUE(starts.settled());
  EXPECT_EQ(a->state(), ListenerStartReport::State::listening);
  EXPECT_EQ(a->text(), "127.0.0.1:1");
  EXPECT_EQ(c->state(), ListenerStartReport::State::ended);
  EXPECT_EQ(starts.failures(), std::vector<std::string>{"b cannot listen on 127.0.0.1:2: Address already in use"});
}

TEST(ListenerStarts, AddressTextBracketsIpv6) {
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  EXPECT_EQ(address_text("127.0.0.1", 80), "127.0.0.1:80");
  EXPECT_EQ(address_text("::1", 8080), "[::1]:8080");
}

}  // namespace
}  // namespace vantorel
