// Submarine swaps: every check of the service's replies (one table), the
// amounts and their edge cases, the stored swaps across a reopened wallet
// file, the dry runs of the two commands against the fake service of
// tests/support/fake_swap_service.py, and, on litecoind -regtest, the money
// moving: a reverse swap claimed only once its lockup is confirmed, an
// undersized lockup never claimed, a normal swap refunded after its
// locktime and another whose lockup the service claims.
//
// The service's Lightning side is played by the test: the service asks an
// HTTP handler of the test for its invoices and for paying ours, and our
// own node is a stand-in that pays by telling the service that our HTLC
// arrived.  The chain legs are real.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "core/asyncio.h"
#include "core/bitcoin.h"
#include "core/bytes.h"
#include "core/constants.h"
#include "core/crypto.h"
#include "core/ecc.h"
#include "core/json.h"
#include "core/simple_config.h"
#include "core/util.h"
#include "lightning/ln_commands.h"
#include "lightning/lnaddr.h"
#include "lightning/lnutil_tx.h"
#include "lightning/lnwallet.h"
#include "lightning/lnwatcher.h"
#include "lightning/submarine_swaps.h"
#include "network/network.h"
#include "tests/lightning/ln_watch_harness.h"
#include "tests/support/http_test_server.h"
#include "tests/support/ln_test_wallet.h"
#include "tests/support/loop_scope.h"
#include "tests/support/test_util.h"
#include "tests/support/wallet_server.h"
#include "tests/support/wallet_test_util.h"
#include "wallet/wallet.h"
#include "wallet/wallet_db.h"
#include "wallet/wallet_services.h"

namespace vantorel::ln {
namespace {

using namespace std::chrono_literals;
using test_support::TempDir;
using test_support::TestLNWallet;

// Parentheses matter in Bytes(n, b): they give n copies of b, whereas braces would list two
// elements. The 32-byte default fits the private keys, preimages and payment hashes the tests
// need; calls with 20 stand for a HASH160 result.
Bytes filled(std::uint8_t b, std::size_t n = 32) { return Bytes(n, b); }
Bytes pubkey_of(const Bytes& secret) { return ECPrivkey(secret).get_public_key_bytes(true); }

// The service's node key, which signs its invoices.
const Bytes kServiceNodeKey = filled(0x55);

// Encodes an invoice signed with the service's node key. The amount goes in as whole coins, so
// 150000 sat becomes 150000 / 100000000 = 0.0015. The payment hash is copied as given, which lets
// a case ask for an invoice with a hash unrelated to the swap.
std::string make_invoice(ByteSpan payment_hash, std::int64_t amount_sat) {
  LnAddr a;
  a.paymenthash = Bytes(payment_hash.begin(), payment_hash.end());
  a.amount = Decimal(amount_sat) / Decimal(COIN);
  a.tags.push_back(LnTag{'d', std::string("swap")});
  return lnencode(a, kServiceNodeKey);
}

// ---------------------------------------------------------------------------
// The checks of the replies

struct ReplyCase {
  // It becomes the suffix of the generated test name, so it has to be unique in the table and made
  // of letters, digits and underscores only.
  const char* name;
  bool reverse;
  // Runs on a fresh reply from the fixture, so one case's damage doesn't reach the next.
  std::function<void(json& reply)> spoil;  // on a reply that passes
  // Compared for equality with the whole exception text, so a case that trips over a different
  // check fails even though the reply was refused.
  const char* error;
};

// GoogleTest finds this through argument-dependent lookup, so it has to live in the namespace of
// ReplyCase. Without it a failing case would be printed as a dump of the struct's raw bytes.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

// Builds replies that pass each check, for the tests to use as they are or after one spoiler. The
// preimage and our secret are fixed, so the file-level constants further down can repeat the same
// keys and hash for lambdas that have no access to the fixture.
class SwapReplyChecks : public ::testing::TestWithParam<ReplyCase> {
 protected:
  // The chain height handed to the checks. The default locktime is 600, 100 blocks ahead: near
  // enough for a normal swap, where 576 blocks ahead is refused, and far enough for a reverse one,
  // where 60 blocks ahead is refused.
  static constexpr std::int64_t kHeight = 500;
  const Bytes preimage = filled(0x11);
  const Bytes our_secret = filled(0x01);
  const Bytes our_key = pubkey_of(our_secret);
  const Bytes their_key = pubkey_of(filled(0x02));
  const Bytes other_key = pubkey_of(filled(0x03));

  // In a normal swap their key claims with the preimage and ours takes the refund after the
  // locktime. The address is derived from the script and the locktime appears both in the script
  // and beside it, so these fields have to change together unless their disagreement is what a
  // case tests.
  json normal_reply(std::int64_t locktime = kHeight + 100) const {
    const Bytes script = make_normal_lockup_script(hash_160(preimage), their_key, locktime, our_key);
    return json{{"id", "n1"},
                {"acceptZeroConf", false},
                {"expectedAmount", 100000},
                {"timeoutBlockHeight", locktime},
                {"address", script_to_p2wsh(ByteSpan(script))},
                {"redeemScript", bh2u(script)}};
  }
  // The roles of the keys are exchanged: ours claims, theirs is refunded. The invoice carries
  // SHA256 of the preimage while the script carries RIPEMD160 of that SHA256, so both are bound to
  // the same preimage although the two hashes look different.
  json reverse_reply(std::int64_t locktime = kHeight + 100) const {
    const Bytes script = make_reverse_lockup_script(hash_160(preimage), our_key, locktime, their_key);
    return json{{"id", "r1"},
                {"invoice", make_invoice(sha256(ByteSpan(preimage)), 150000)},
                {"lockupAddress", script_to_p2wsh(ByteSpan(script))},
                {"redeemScript", bh2u(script)},
                {"timeoutBlockHeight", locktime},
                {"onchainAmount", 140000}};
  }
  // Gives both kinds of reply the figures their builders use, 100000 on chain for a normal swap
  // and 150000 over Lightning for 140000 on chain for a reverse one. A refusal therefore comes
  // from the spoiler and not from these arguments.
  void check(const json& reply, bool reverse) const {
    if (reverse) {
      check_reverse_swap_reply(reply, preimage, our_key, 150000, 140000, kHeight,
                               [](const std::string& text) { return lndecode(text); });
    } else {
      check_normal_swap_reply(reply, preimage, our_key, 100000, kHeight);
    }
  }
};

// Replaces the script (and keeps the address consistent with it).
void set_script(json& reply, bool reverse, const Bytes& script) {
  reply["redeemScript"] = bh2u(script);
  // The two kinds of reply name the address field differently. If it kept the old script's
  // address, a case about a key or a hash would also break the address check, and the reported
  // text could be that one.
  reply[reverse ? "lockupAddress" : "address"] = script_to_p2wsh(ByteSpan(script));
}

// The control for the table below: if an unspoiled reply were refused here, the refusals there
// would prove nothing about their spoilers.
TEST_F(SwapReplyChecks, HonestRepliesPassAndTheirFiguresAreTaken) {
  const NormalSwapOffer n = check_normal_swap_reply(normal_reply(), preimage, our_key, 100000, kHeight);
  EXPECT_EQ(n.expected_amount, 100000);
  EXPECT_EQ(n.locktime, kHeight + 100);
  const ReverseSwapOffer r = check_reverse_swap_reply(reverse_reply(), preimage, our_key, 150000, 140000, kHeight,
                                                      [](const std::string& t) { return lndecode(t); });
  EXPECT_EQ(r.onchain_amount, 140000);
  // With no minerFeeInvoice in the reply the hash stays empty, which is how a caller tells a swap
  // without a prepayment.
  EXPECT_FALSE(r.prepay_hash);
  // A miner-fee invoice counts towards the amount and gives the prepay hash.
  json with_prepay = reverse_reply();
  // The split keeps the total: 149000 + 1000 = 150000, the amount requested. The main invoice
  // still has to carry the hash of our preimage, while the fee invoice has a hash of its own, 0x77
  // repeated.
  with_prepay["invoice"] = make_invoice(sha256(ByteSpan(preimage)), 149000);
  with_prepay["minerFeeInvoice"] = make_invoice(filled(0x77), 1000);
  const ReverseSwapOffer p = check_reverse_swap_reply(with_prepay, preimage, our_key, 150000, 140000, kHeight,
                                                      [](const std::string& t) { return lndecode(t); });
  ASSERT_TRUE(p.prepay_hash);
  EXPECT_EQ(*p.prepay_hash, filled(0x77));
}

TEST_P(SwapReplyChecks, EachFailedCheckRefusesWithItsText) {
  const ReplyCase& c = GetParam();
  json reply = c.reverse ? reverse_reply() : normal_reply();
  c.spoil(reply);
  EXPECT_EQ(test_support::error_text([&] { check(reply, c.reverse); }), c.error);
}

// The fixture's keys, for the spoilers.
const Bytes kOurKey = pubkey_of(filled(0x01));
// These repeat the fixture's secrets 0x01, 0x02 and 0x03 and its preimage 0x11. A change on one
// side only would make the spoiled scripts differ in more than the one item a case is about.
const Bytes kTheirKey = pubkey_of(filled(0x02));
const Bytes kOtherKey = pubkey_of(filled(0x03));
const Bytes kHash160 = hash_160(filled(0x11));

// The fixture's scripts with the locktime pushed as the given bytes, which
// the service may encode in ways no refund can satisfy.
Bytes with_locktime_push(bool reverse, const Bytes& locktime_push) {
  // Appends a bare opcode byte, as opposed to append_push, which puts a length in front of its
  // data.
  const auto op = [](Bytes& s, opcodes o) { s.push_back(opcode_byte(o)); };
  Bytes s;
  if (reverse) {
    op(s, opcodes::OP_SIZE);
    // Braces here: one byte with the value 32, the size the preimage must have. OP_SIZE pushes the
    // length and leaves the item itself on the stack for the branches below.
    append_push(s, Bytes{32});
    op(s, opcodes::OP_EQUAL);
    op(s, opcodes::OP_IF);
    op(s, opcodes::OP_HASH160);
    append_push(s, kHash160);
    op(s, opcodes::OP_EQUALVERIFY);
    append_push(s, kOurKey);
    op(s, opcodes::OP_ELSE);
    // In the refund branch the item measured by OP_SIZE is still on the stack and has to go before
    // the locktime is pushed. The normal script needs no such drop, because OP_HASH160 has already
    // consumed the item.
    op(s, opcodes::OP_DROP);
  } else {
    // Here the hash comparison itself selects the branch: a matching preimage leads to the claim
    // key, anything else to the refund.
    op(s, opcodes::OP_HASH160);
    append_push(s, kHash160);
    op(s, opcodes::OP_EQUAL);
    op(s, opcodes::OP_IF);
    append_push(s, kTheirKey);
    op(s, opcodes::OP_ELSE);
  }
  // The bytes go in unchanged and are not normalised, so a case can place an encoding here that
  // make_normal_lockup_script, which takes a number, is not asked for.
  append_push(s, locktime_push);
  op(s, opcodes::OP_CHECKLOCKTIMEVERIFY);
  // OP_CHECKLOCKTIMEVERIFY leaves its operand on the stack, so it is dropped before the key is
  // pushed.
  op(s, opcodes::OP_DROP);
  // The refund key belongs to whoever funded the lockup: the service in a reverse swap, us in a
  // normal one. The single OP_CHECKSIG after OP_ENDIF then serves the key of either branch.
  append_push(s, reverse ? kTheirKey : kOurKey);
  op(s, opcodes::OP_ENDIF);
  op(s, opcodes::OP_CHECKSIG);
  return s;
}

// A spoiler: the script with that locktime push, and the reply's
// timeoutBlockHeight as the push reads in plain little-endian.
std::function<void(json&)> locktime_pushed_as(bool reverse, Bytes push, std::int64_t height) {
  // Captures by value because the returned function is kept in the table and called long after the
  // arguments are gone.
  return [=](json& r) {
    set_script(r, reverse, with_locktime_push(reverse, push));
    // The height agrees with the naive reading on purpose, so that comparing the two numbers alone
    // would not notice anything. The byte 0xC8 reads as 200, but as a script number its top bit is
    // the sign and it means -72; 58 02 00 reads as 600 but carries a needless zero byte.
    r["timeoutBlockHeight"] = height;
  };
}

// Each entry keeps the rest of the reply consistent, so that the one check it names is the one to
// fail. Boundary values sit next to the accepted ones: 100001 against 100000, 139999 against
// 140000, locktimes 601 and 599 against 600. The lambda at the end turns each entry's name into
// the test's name.
INSTANTIATE_TEST_SUITE_P(
    Table, SwapReplyChecks,
    ::testing::Values(
        ReplyCase{"normal_template", false,
                  [](json& r) {
                    Bytes s = bfh(r["redeemScript"].get<std::string>());
                    // The last byte is the final opcode, so the length and all the pushes stay as
                    // they were and only the template comparison can object.
                    s.back() = opcode_byte(opcodes::OP_CHECKSIGVERIFY);
                    set_script(r, false, s);
                  },
                  "fswap check failed: scriptcode does not match template"},
        ReplyCase{"normal_address", false, [](json& r) { r["address"] = script_to_p2wsh(ByteSpan(Bytes{0x51})); },
                  "fswap check failed: inconsistent scriptcode and address"},
        ReplyCase{"normal_preimage", false,
                  [](json& r) { set_script(r, false, make_normal_lockup_script(filled(0, 20), kTheirKey, 600, kOurKey)); },
                  "fswap check failed: our preimage not in script"},
        // The service's script pays our hash but refunds to another key.
        ReplyCase{"normal_pubkey", false,
                  [](json& r) { set_script(r, false, make_normal_lockup_script(kHash160, kTheirKey, 600, kOtherKey)); },
                  "fswap check failed: our pubkey not in script"},
        ReplyCase{"normal_locktime", false, [](json& r) { r["timeoutBlockHeight"] = 601; },
                  "fswap check failed: inconsistent locktime and script"},
        // Pushes that OP_CHECKLOCKTIMEVERIFY never passes (negative, over
        // 5 bytes) or that nodes refuse to relay a spend of (not minimal):
        // the refund path would be dead.
        ReplyCase{"normal_locktime_negative", false, locktime_pushed_as(false, Bytes{0xC8}, 200),
                  "fswap check failed: inconsistent locktime and script"},
        ReplyCase{"normal_locktime_oversized", false, locktime_pushed_as(false, Bytes(8, 0xFF), -1),
                  "fswap check failed: inconsistent locktime and script"},
        ReplyCase{"normal_locktime_not_minimal", false, locktime_pushed_as(false, Bytes{0x58, 0x02, 0x00}, 600),
                  "fswap check failed: inconsistent locktime and script"},
        ReplyCase{"normal_amount", false, [](json& r) { r["expectedAmount"] = 100001; },
                  "fswap check failed: onchain_amount is more than what we estimated: 100001 > 100000"},
        ReplyCase{"normal_locktime_far", false,
                  [](json& r) {
                    // Height 500 plus 576 gives 1076. The script and the field next to it are both
                    // moved there, otherwise the disagreement between them would be a second
                    // reason to refuse.
                    set_script(r, false, make_normal_lockup_script(kHash160, kTheirKey, 500 + 576, kOurKey));
                    r["timeoutBlockHeight"] = 500 + 576;
                  },
                  "fswap check failed: locktime too far in future"},
        ReplyCase{"reverse_template", true,
                  [](json& r) {
                    Bytes s = bfh(r["redeemScript"].get<std::string>());
                    // Replaces OP_SIZE, the first byte of the reverse script, with another
                    // single-byte opcode, so nothing after it shifts.
                    s[0] = opcode_byte(opcodes::OP_NOP);
                    set_script(r, true, s);
                  },
                  "rswap check failed: scriptcode does not match template"},
        ReplyCase{"reverse_address", true,
                  [](json& r) { r["lockupAddress"] = script_to_p2wsh(ByteSpan(Bytes{0x51})); },
                  "rswap check failed: inconsistent scriptcode and address"},
        ReplyCase{"reverse_preimage", true,
                  [](json& r) { set_script(r, true, make_reverse_lockup_script(filled(0, 20), kOurKey, 600, kTheirKey)); },
                  "rswap check failed: our preimage not in script"},
        ReplyCase{"reverse_pubkey", true,
                  [](json& r) { set_script(r, true, make_reverse_lockup_script(kHash160, kOtherKey, 600, kTheirKey)); },
                  "rswap check failed: our pubkey not in script"},
        ReplyCase{"reverse_locktime", true, [](json& r) { r["timeoutBlockHeight"] = 599; },
                  "rswap check failed: inconsistent locktime and script"},
        ReplyCase{"reverse_locktime_negative", true, locktime_pushed_as(true, Bytes{0xFF, 0xFF, 0xFF, 0xFF}, 4294967295),
                  "rswap check failed: inconsistent locktime and script"},
        ReplyCase{"reverse_amount", true, [](json& r) { r["onchainAmount"] = 139999; },
                  "rswap check failed: onchain_amount is less than what we expected: 139999 < 140000"},
        ReplyCase{"reverse_locktime_close", true,
                  [](json& r) {
                    // 560 is only 60 blocks past the height of 500. In a reverse swap the service
                    // can take the lockup back after the locktime, so too near a locktime leaves
                    // us little time to claim.
                    set_script(r, true, make_reverse_lockup_script(kHash160, kOurKey, 560, kTheirKey));
                    r["timeoutBlockHeight"] = 560;
                  },
                  "rswap check failed: locktime too close"},
        ReplyCase{"reverse_rhash", true, [](json& r) { r["invoice"] = make_invoice(filled(0x99), 150000); },
                  "rswap check failed: inconsistent RHASH and invoice"},
        ReplyCase{"reverse_invoice_amount", true,
                  [](json& r) { r["invoice"] = make_invoice(sha256(ByteSpan(filled(0x11))), 150001); },
                  "rswap check failed: invoice_amount (150001) not what we requested (150000)"}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

TEST(SwapLockupScripts, TemplatesReadBackAndLocktimesAreLittleEndian) {
  const Bytes ours = pubkey_of(filled(1)), theirs = pubkey_of(filled(2));
  // The values sit where the encoding changes. 17 is the first number without an opcode of its
  // own; 255 needs a second byte, FF 00, to keep the sign bit clear; 256 is 00 01; 65535 is FF FF
  // 00; 500000 is 20 A1 07, where a wrong byte order would show.
  for (const std::int64_t locktime : {17, 255, 256, 65535, 500000}) {
    const auto n = parse_lockup_script(make_normal_lockup_script(filled(9, 20), theirs, locktime, ours), false);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->locktime, locktime);
    EXPECT_EQ(n->our_pubkey, ours);
    EXPECT_EQ(n->their_pubkey, theirs);
    const auto r = parse_lockup_script(make_reverse_lockup_script(filled(9, 20), ours, locktime, theirs), true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->locktime, locktime);
    EXPECT_EQ(r->our_pubkey, ours);
    // Each template is refused in the other's place, and a cut script.
    EXPECT_FALSE(parse_lockup_script(make_normal_lockup_script(filled(9, 20), theirs, locktime, ours), true));
    Bytes cut = make_reverse_lockup_script(filled(9, 20), ours, locktime, theirs);
    // The last 36 bytes are the pushed key, OP_ENDIF and OP_CHECKSIG, and two more are OP_DROP and
    // OP_CHECKLOCKTIMEVERIFY, so 40 also eats into the locktime push. For 500000 what remains is a
    // push that announces three bytes and has one, which the parser has to refuse without reading
    // past the end.
    cut.resize(cut.size() - 40);
    EXPECT_FALSE(parse_lockup_script(cut, true));
  }
}

// ---------------------------------------------------------------------------
// The service's figures and the amounts

TEST(SwapPairs, FiguresAreReadAndNonsenseRefused) {
  // Parsed from text as a service would send it, so the fractional percentage passes through the
  // JSON decoder before it is compared with an exact Decimal.
  const json good = json_decode(
      R"({"pairs":{"LTC/LTC":{"fees":{"percentage":0.5,"minerFees":{"baseAsset":{"normal":1000,)"
      R"("reverse":{"lockup":500}}}},"limits":{"minimal":10000,"maximal":4000000}}}})");
  const SwapFees f = parse_pairs_reply(good);
  EXPECT_EQ(f.percentage, Decimal::from_string("0.5"));
  EXPECT_EQ(f.normal_fee, 1000);
  EXPECT_EQ(f.lockup_fee, 500);
  EXPECT_EQ(f.min_amount, 10000);
  EXPECT_EQ(f.max_amount, 4000000);
  // In a JSON pointer a slash inside a key is written ~1, so LTC~1LTC addresses the key LTC/LTC.
  for (const char* path : {"/pairs/LTC~1LTC/fees/percentage", "/pairs/LTC~1LTC/limits/minimal",
                           "/pairs/LTC~1LTC/fees/minerFees/baseAsset/normal"}) {
    // A new copy for each path, so that only one figure is negative at a time and each has to be
    // caught by itself.
    json bad = good;
    bad[json::json_pointer(path)] = -1;
    EXPECT_THROW(parse_pairs_reply(bad), ValueError) << path;
  }
  json other_pair = good;
  // The figures stay valid and only the name of the pair changes, so the refusal can come only
  // from LTC/LTC being absent.
  other_pair["pairs"] = json{{"BTC/BTC", good["pairs"]["LTC/LTC"]}};
  EXPECT_THROW(parse_pairs_reply(other_pair), ValueError);
}

// A Lightning side that records what the swaps ask of it.
class StandInLightning : public SwapLightning {
 public:
  // Draws a new preimage for each invoice and files it under the hex of its hash, which is where
  // get_preimage looks. A swap's preimage is thus known here before the service asks for payment
  // of the invoice.
  std::pair<LnAddr, std::string> create_invoice(std::int64_t amount_sat, const std::string&,
                                                std::int64_t) override {
    Bytes preimage(32);
    random_bytes(preimage);
    const Bytes hash = sha256(ByteSpan(preimage));
    std::lock_guard guard(mutex);
    preimages[bh2u(hash)] = preimage;
    LnAddr a;
    a.paymenthash = hash;
    a.amount = Decimal(amount_sat) / Decimal(COIN);
    a.tags.push_back(LnTag{'d', std::string("swap")});
    const std::string text = lnencode(a, filled(0x44));
    // The first part is decoded from the text again instead of returning the local object, so
    // callers get an invoice exactly as a receiver of the text would read it.
    return {lndecode(text), text};
  }
  // An unknown hash gives an empty result, which the HTTP handler in SwapRegtest turns into an
  // empty preimage in its answer.
  std::optional<Bytes> get_preimage(ByteSpan payment_hash) const override {
    std::lock_guard guard(mutex);
    auto it = preimages.find(bh2u(payment_hash));
    return it == preimages.end() ? std::nullopt : std::optional<Bytes>(it->second);
  }
  LnAddr _check_invoice(const std::string& invoice) const override { return lndecode(invoice); }
  // Records the invoice, then, if a service is set, tells it which payment hash has arrived and
  // waits for its answer. It reports success without a preimage and with an empty attempt log.
  // Recording comes first, so the list also holds payments whose notification fails.
  Awaitable<std::pair<bool, std::vector<PaymentAttemptLog>>> _pay(std::string invoice, int) override {
    {
      // The inner scope releases the lock before the co_await below. Held across the suspension,
      // it would block the other users of the mutex for the length of the request, and the
      // coroutine might resume on a different thread from the one that locked it.
      std::lock_guard guard(mutex);
      paid.push_back(invoice);
    }
    // Our HTLC reaches the service, which then funds its lockup.
    if (!service_url.empty()) {
      // Skipped when service_url was not set, as in SwapAmounts, where no service is running.
      Network::HttpRequest request;
      request.method = "post";
      request.url = service_url + "/test/htlc";
      request.json_body = json{{"payment_hash", bh2u(lndecode(invoice).paymenthash)}};
      request.timeout = 30;
      co_await Network::_send_http_on_proxy(std::move(request));
    }
    co_return std::pair<bool, std::vector<PaymentAttemptLog>>{true, {}};
  }

  // Mutable because get_preimage is const and still has to lock. It guards both preimages and
  // paid.
  mutable std::mutex mutex;
  std::map<std::string, Bytes> preimages;
  std::vector<std::string> paid;
  std::string service_url;
};

// Computes amounts with fees set by hand, so no service or network takes part: 0.5 %, 1000 sat for
// a normal swap, 500 sat for a reverse lockup, and limits of 20000 to 200000 sat.
class SwapAmounts : public ::testing::Test {
 protected:
  void SetUp() override {
    // The converters have to be registered before the wallet file is opened, because they are what
    // turns stored entries back into typed objects such as SwapData.
    register_lnutil_stored_converters();
    wallet = TestLNWallet::open_wallet_file((files / "w").string(), cfg.config());
    manager = std::make_shared<SwapManager>(*wallet, std::make_shared<StandInLightning>());
    SwapFees f;
    f.percentage = Decimal::from_string("0.5");
    f.normal_fee = 1000;
    f.lockup_fee = 500;
    f.min_amount = 20000;
    f.max_amount = 200000;
    manager->set_fees(f);
  }
  test_support::WalletTestConfig cfg;
  TempDir files;
  std::shared_ptr<Abstract_Wallet> wallet;
  std::shared_ptr<SwapManager> manager;
};

TEST_F(SwapAmounts, NormalSwapAmountsAreInverses) {
  // (101000 - 1000) / 1.005 = 99502.48, cut to 99502. On the way back 99502 x 1.005 + 1000 =
  // 100999.51 becomes 101000. Rounding down what is received and up what is sent is what makes the
  // pair close here.
  EXPECT_EQ(manager->get_recv_amount(101000, false), 99502);
  EXPECT_EQ(manager->get_send_amount(99502, false), 101000);
  // The limits apply to the Lightning amount.
  EXPECT_EQ(manager->get_recv_amount(201000 * 1005 / 1000 + 1000 + 10, false), std::nullopt);
  // One satoshi under the minimum of 20000 gives no value at all instead of being raised to the
  // limit. In the case above, (203015 - 1000) / 1.005 is about 201009, over the maximum of 200000.
  EXPECT_EQ(manager->get_send_amount(19999, false), std::nullopt);
}

TEST_F(SwapAmounts, ReverseSwapAmountsAndTheirEdges) {
  // Read from the manager, not written as a number, because it depends on the fee estimate of the
  // configuration.
  const std::int64_t claim = manager->get_claim_fee();
  EXPECT_GT(claim, 0);
  // 0.5 % of 100000 leaves 99500; the service's lockup fee of 500 and then our own claim fee come
  // off that.
  EXPECT_EQ(manager->get_recv_amount(100000, true), 99500 - 500 - claim);
  const std::int64_t send = *manager->get_send_amount(99500 - 500 - claim, true);
  // The amount to send may differ from 100000 by rounding, so the test asks only that sending it
  // yields the same amount received.
  EXPECT_EQ(manager->get_recv_amount(send, true), 99500 - 500 - claim);
  // Below the service's minimum: no value in either direction.
  EXPECT_EQ(manager->get_recv_amount(19999, true), std::nullopt);
  // Receiving so little would take a Lightning amount under the minimum of 20000, and the limit is
  // applied to that amount, not to the 1000.
  EXPECT_EQ(manager->get_send_amount(1000, true), std::nullopt);
  // No amount, or nothing to receive.
  EXPECT_EQ(manager->get_recv_amount(std::nullopt, true), std::nullopt);
  // Zero is treated like a missing amount: the answer is empty, not the bare miner fee.
  EXPECT_EQ(manager->get_send_amount(0, false), std::nullopt);
  EXPECT_EQ(manager->get_max_amount(), 200000);
}

TEST_F(SwapAmounts, SwapsComeBackTypedFromTheWalletFileWithTheirPrepayments) {
  SwapData::Fields f;
  f.is_reverse = true;
  f.locktime = 700;
  f.onchain_amount = 90000;
  f.lightning_amount = 100000;
  f.redeem_script = make_reverse_lockup_script(filled(9, 20), pubkey_of(filled(1)), 700, pubkey_of(filled(2)));
  f.preimage = filled(0x21);
  f.prepay_hash = filled(0x31);
  f.privkey = filled(0x01);
  f.lockup_address = script_to_p2wsh(ByteSpan(f.redeem_script));
  const std::string key = bh2u(sha256(ByteSpan(f.preimage)));
  // Writes straight to the wallet's table, under the hex of the payment hash, since no service is
  // there to create a swap. The manager made in SetUp has no part in it.
  wallet->db()->get_dict("submarine_swaps")->set(key, StoredValue(std::make_shared<SwapData>(f)));
  wallet->save_db();
  // The manager was built on *wallet, so it is released before the wallet. Both have to be gone
  // before the same file is opened again, so that what is read below comes from disk.
  manager.reset();
  wallet.reset();
  wallet = TestLNWallet::open_wallet_file((files / "w").string(), cfg.config());
  SwapManager again(*wallet, std::make_shared<StandInLightning>());
  // The new manager has been told nothing about the prepayment, so finding the swap by this hash
  // shows that the index was rebuilt from the stored prepay_hash.
  const auto swap = again.get_swap(filled(0x31));  // by the miner-fee hash
  ASSERT_NE(swap, nullptr);
  // Compared through JSON because the loaded swap is a different object from the one stored.
  EXPECT_EQ(swap->to_json(), SwapData(f).to_json());
  EXPECT_EQ(again.prepayments().at(bh2u(filled(0x31))), key);
  // Compares pointers: both hashes have to lead to one shared object, so that a change made
  // through one lookup is seen through the other.
  EXPECT_EQ(again.get_swap(sha256(ByteSpan(f.preimage))), swap);
}

TEST(SwapService, TheUrlIsTheSettingElseLoopbackOnlyOnLocalNetworks) {
  test_support::WalletTestConfig cfg;
  // The selected network is global to the process and other tests depend on it. The checks in
  // between are EXPECT ones, so a failed expectation still gets to the lines at the end that
  // select the network again by this name.
  const std::string before = net().NET_NAME;
  set_mainnet();
  EXPECT_THROW(swapserver_url(cfg.config()), SwapsDisabled);
  set_testnet();
  EXPECT_THROW(swapserver_url(cfg.config()), SwapsDisabled);
  cfg.config().set_key("swapserver_url", "https://swaps.example/api/", /*save=*/false);
  // The trailing slash is removed, so a path such as /test/htlc can be appended without doubling
  // it.
  EXPECT_EQ(swapserver_url(cfg.config()), "https://swaps.example/api");
  cfg.config().set_key("swapserver_url", "", /*save=*/false);
  set_regtest();
  EXPECT_EQ(swapserver_url(cfg.config()), SWAPSERVER_URL_LOCAL);
  set_simnet();
  EXPECT_EQ(swapserver_url(cfg.config()), SWAPSERVER_URL_LOCAL);
  if (before == "mainnet") set_mainnet();
  if (before == "testnet") set_testnet();
  if (before == "regtest") set_regtest();
}

// ---------------------------------------------------------------------------
// The fake service as a process

class FakeSwapService {
 public:
  // The defaults let the service start for a test that needs neither a node nor a Lightning side;
  // the dry runs pass none of these.
  struct Options {
    std::string rpc_url = "http://127.0.0.1:1/";
    std::string rpc_user = "u";
    std::string rpc_password = "p";
    std::string wallet;
    std::string lightning_url = "http://127.0.0.1:1/";
  };
  static std::string script() {
    return (std::filesystem::path(VANTOREL_FIXTURES).parent_path() / "support" / "fake_swap_service.py").string();
  }
  // Forks, runs the script with its standard output tied to a pipe, and returns only once the
  // service has printed its port, so that url() can be used at once. The service picks its own
  // port, so tests don't have to agree on one.
  explicit FakeSwapService(const Options& o) {
    const std::string python = test::WalletServer::python_path();
    if (python.empty()) throw std::runtime_error("no python3");
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      // The child's standard output becomes the write end of the pipe; after that neither original
      // descriptor is needed in the child.
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      // The public keys of the secrets 0x61 and 0x62. The service is given no secret, so a test
      // that claims a lockup in its name signs with filled(0x61) itself.
      const std::string claim = bh2u(pubkey_of(filled(0x61))), refund = bh2u(pubkey_of(filled(0x62)));
      execl(python.c_str(), python.c_str(), script().c_str(), "--rpc-url", o.rpc_url.c_str(), "--rpc-user",
            o.rpc_user.c_str(), "--rpc-password", o.rpc_password.c_str(), "--wallet", o.wallet.c_str(),
            "--claim-pubkey", claim.c_str(), "--refund-pubkey", refund.c_str(), "--lightning-url",
            o.lightning_url.c_str(), static_cast<char*>(nullptr));
      // Reached only when execl fails. _exit leaves without running the exit handlers and buffer
      // flushes inherited from the test process.
      _exit(127);
    }
    // The parent has to drop its copy of the write end: as long as it is open, read would not
    // report the end of the stream when the child dies early, and the loop would sit out its
    // timeout.
    close(out[1]);
    // "PORT <n>", within 20 s.
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    // A pipe may deliver the line in pieces, so reading goes on until a newline is there. A
    // timeout, an end of stream or an error leaves the loop with what has arrived, and the prefix
    // check below decides.
    while (line.find('\n') == std::string::npos && poll(&p, 1, 20000) > 0) {
      char buf[64];
      const ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("the fake swap service did not start: " + line);
    // After the five characters of the prefix, std::stoi stops at the newline by itself: "PORT
    // 18080\n" gives 18080.
    url_ = "http://127.0.0.1:" + std::to_string(std::stoi(line.substr(5)));
  }
  ~FakeSwapService() {
    // The guard matters because kill with a pid of -1 would signal every process this user may
    // signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Waits for the child to end, so it leaves no zombie and no longer runs when the HTTP server
      // it talks to is taken down.
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& url() const { return url_; }
  // A control call, blocking (not on the loop).
  json control(const std::string& path, const json& body) const {
    Network::HttpRequest request;
    request.method = "post";
    request.url = url_ + path;
    request.json_body = body;
    request.timeout = 30;
    // The result is a JSON string holding the body of the response, hence the second decoding on
    // the next line.
    const json text = Network::send_http_on_proxy(std::move(request));
    return json_decode(text.get<std::string>());
  }

 private:
  pid_t pid_ = -1;
  std::string url_;
};

// ---------------------------------------------------------------------------
// The commands' dry runs

using FactoryScope = test_support::LightningFactoryScope;

// Runs a command's coroutine to its end on a private io_context in the calling thread. run()
// returns when no work is left, and get() then yields the value or rethrows the exception the
// coroutine ended with.
json run_now(boost::asio::awaitable<json> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

TEST(SwapCommands, DryRunsComputeWithoutMovingFunds) {
  if (test::WalletServer::python_path().empty()) GTEST_SKIP() << "python3 not found";
  register_lightning_commands();
  register_lnutil_stored_converters();
  FakeSwapService service({});
  test_support::WalletTestConfig cfg;
  cfg.config().set_key("swapserver_url", service.url(), /*save=*/false);
  TempDir files;
  // Has to be in place before the wallet is opened, since the wallet gets its Lightning worker
  // while opening; the assertion below checks that it is an LNWallet.
  FactoryScope factories;
  auto wallet = TestLNWallet::open_wallet_file((files / "w").string(), cfg.config());
  ASSERT_NE(std::dynamic_pointer_cast<LNWallet>(wallet->lnworker()), nullptr);
  Commands runner{{.config = &cfg.config()}};
  const auto call = [&](const std::string& name, json values) {
    return run_now(runner.call(name, CommandArgs{.values = std::move(values), .wallet = wallet}));
  };
  // 0.1 coins on chain give int((10000000 - 1000) / 1.005) over Lightning
  // (the service's maximum is 4000000 sat: 0.02 coins).
  json out = call("normal_swap", {{"onchain_amount", "0.02"}, {"lightning_amount", "dryrun"}});
  // 0.02 coins are 2000000 sat, and (2000000 - 1000) / 1.005 = 1989054.7, cut to 1989054. The null
  // txid shows that nothing was broadcast.
  EXPECT_EQ(out, (json{{"txid", nullptr}, {"lightning_amount", "0.01989054"}, {"onchain_amount", "0.02"}}));
  out = call("normal_swap", {{"onchain_amount", "dryrun"}, {"lightning_amount", "0.01989054"}});
  // The reverse direction: 1989054 x 1.005 + 1000 = 1999999.27, rounded up to 2000000.
  EXPECT_EQ(out["onchain_amount"], "0.02");
  EXPECT_EQ(out["txid"], nullptr);
  // Reverse: 0.02 over Lightning give 0.02 x 0.995 - 500 sat - the claim fee.
  const std::int64_t claim = cfg.config().estimate_fee(SWAP_CLAIM_TX_SIZE, true);
  out = call("reverse_swap", {{"lightning_amount", "0.02"}, {"onchain_amount", "dryrun"}});
  EXPECT_EQ(out["success"], nullptr);
  EXPECT_EQ(out["onchain_amount"], commands::format_satoshis(1990000 - 500 - claim));
  out = call("reverse_swap", {{"lightning_amount", "dryrun"}, {"onchain_amount", out["onchain_amount"]}});
  // Asking for the amount just computed gives one satoshi more than the 0.02 sent before: 1990000
  // / 0.995 is exactly 2000000, and the answer is 2000001. The rounding leans towards sending
  // enough.
  EXPECT_EQ(out["lightning_amount"], "0.02000001");
  // Below the minimum there is nothing to say.
  out = call("reverse_swap", {{"lightning_amount", "0.00001"}, {"onchain_amount", "dryrun"}});
  EXPECT_EQ(out["onchain_amount"], nullptr);
  // A dry run must not leave a swap in the wallet file, where a manager would later pick it up.
  EXPECT_TRUE(wallet->db()->get_dict("submarine_swaps")->empty());
}

// ---------------------------------------------------------------------------
// Money moving on litecoind -regtest

class SwapRegtest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body is not run, but TearDown still is, with the
    // members below not yet set.
    if (test::WalletServer::python_path().empty()) GTEST_SKIP() << "python3 not found";
    harness = std::make_unique<watch_test::RegtestWatchHarness>();
    if (!harness->ready()) GTEST_SKIP() << harness->skip_reason();
    register_lnutil_stored_converters();
    // The service's Lightning side: its invoices, and paying ours.
    lightning_side = std::make_unique<test::HttpTestServer>([this](const test::TestHttpRequest& req) {
      const json body = json_decode(req.body);
      test::TestHttpResponse res;
      // Two requests reach this handler. /addinvoice makes an invoice of the service for the hash
      // and amount in the body; the other one asks for our invoice to be paid, and the answer is
      // our preimage, as a settled payment would reveal it. That branch uses ours, which is set
      // further down, so it relies on no such request arriving during SetUp.
      if (req.target == "/addinvoice") {
        res.body = json{{"invoice", make_invoice(bfh(body["payment_hash"].get<std::string>()),
                                                 body["amount_sat"].get<std::int64_t>())}}
                       .dump();
      } else {
        const auto preimage = ours->get_preimage(lndecode(body["invoice"].get<std::string>()).paymenthash);
        res.body = json{{"preimage", preimage ? bh2u(*preimage) : ""}}.dump();
      }
      return res;
    });
    // The service funds its lockups from the node's wallet that the
    // harness keeps in mature coins.
    auto& node = harness->node();
    FakeSwapService::Options o;
    o.rpc_url = node.rpc_url();
    o.rpc_user = node.rpc_user();
    o.rpc_password = node.rpc_password();
    o.wallet = "w";
    // The HTTP server has to exist before the service starts, because its address is one of the
    // service's arguments.
    o.lightning_url = lightning_side->url("");
    service = std::make_unique<FakeSwapService>(o);
    wallet = harness->make_online_wallet();
    worker = std::make_unique<watch_test::FakeChannelWorker>(harness->config(), wallet);
    watcher = harness->start_wallet_watcher(*worker);
    ours = std::make_shared<StandInLightning>();
    ours->service_url = service->url();
    manager = std::make_shared<SwapManager>(*wallet, ours);
    manager->set_base_url(service->url());
    // Needs the watcher that was just started, since the manager learns through it of outputs paid
    // to a lockup address and of new blocks.
    manager->start_network(watcher_network(harness->network()), watcher);
    // Loads the service's fees and limits, without which the amounts the tests ask for first could
    // not be computed.
    run_sync(harness->loop(), manager->get_pairs());
  }
  void TearDown() override {
    // Null when SetUp skipped the test before reaching the manager.
    if (manager) manager->stop();
  }
  std::shared_ptr<SwapData> only_swap() const {
    const auto all = manager->swaps();
    // Any number of swaps other than one gives null, so the caller's ASSERT_NE catches a missing
    // swap as well as an unexpected second one.
    return all.size() == 1 ? all.begin()->second : nullptr;
  }
  // Until the watcher is synced with the node and knows the address's
  // outputs.
  bool watcher_sees(const std::string& address, std::size_t outputs) {
    // The height is compared as well because the claim logic judges confirmations and locktimes by
    // the watcher's height. Without it a claim pass could run on an old height and a check that
    // nothing happened would pass for the wrong reason.
    return harness->wait([&] {
      return watcher->is_up_to_date() && watcher->get_local_height() == harness->node_height() &&
             watcher->get_addr_outputs(address).size() >= outputs;
    });
  }
  // 0.01 coins, confirmed, in the wallet (its history may follow the
  // block's header).
  void fund_wallet() {
    harness->fund(wallet->get_receiving_address(), "0.01");
    harness->mine(1);
    ASSERT_TRUE(harness->wait([&] { return wallet->get_balance().confirmed == 1'000'000; }));
  }
  // One pass of the claim on the loop.
  void claim_now(const std::shared_ptr<SwapData>& swap) { run_sync(harness->loop(), manager->_claim_swap(swap)); }

  // Members are destroyed from the last to the first, and the order here relies on it: the manager
  // goes before the watcher and wallet it works on, the service process before the HTTP server it
  // calls, and the harness with the node and the loop goes last.
  std::unique_ptr<watch_test::RegtestWatchHarness> harness;
  std::unique_ptr<test::HttpTestServer> lightning_side;
  std::unique_ptr<FakeSwapService> service;
  std::shared_ptr<Abstract_Wallet> wallet;
  std::unique_ptr<watch_test::FakeChannelWorker> worker;
  std::shared_ptr<LNWalletWatcher> watcher;
  std::shared_ptr<StandInLightning> ours;
  std::shared_ptr<SwapManager> manager;
};

TEST_F(SwapRegtest, ReverseSwapIsClaimedOnlyOnceItsLockupIsConfirmed) {
  // This is the amount after our claim fee, so it is below what the service locks up; the reply
  // check treats it as a lower bound.
  const std::int64_t expected = *manager->get_recv_amount(200000, true);
  ASSERT_TRUE(run_sync(harness->loop(), manager->reverse_swap(200000, expected)));
  const auto swap = only_swap();
  ASSERT_NE(swap, nullptr);
  // An unconfirmed output counts here, so the lockup is known to the watcher and the passes below
  // have something they could claim.
  ASSERT_TRUE(watcher_sees(swap->lockup_address(), 1));
  // In the mempool only: the preimage stays ours, however often we look.
  claim_now(swap);
  claim_now(swap);
  // Claiming publishes the preimage. While the lockup is unconfirmed the service could still
  // replace it and keep the Lightning payment, so no spending transaction may exist yet.
  EXPECT_FALSE(swap->spending_txid());
  harness->mine(1);
  // No claim_now this time: the new block alone has to make the manager claim.
  ASSERT_TRUE(harness->wait([&] { return swap->spending_txid().has_value(); }));
  const std::string claim = *swap->spending_txid();
  ASSERT_TRUE(harness->wait([&] { return harness->in_node_mempool(claim); }));
  // The claim pays the lockup, less the claim fee, to our wallet.
  const json tx = harness->node_tx(claim);
  ASSERT_EQ(tx["vout"].size(), 1u);
  const std::optional<std::string> to =
      get_address_from_output_script(bfh(tx["vout"][0]["scriptPubKey"]["hex"].get<std::string>()));
  ASSERT_TRUE(to);
  EXPECT_TRUE(wallet->is_mine(*to));
  // The actual fee, as the node computes it from inputs and outputs, has to match the one deducted
  // when the amount was quoted.
  EXPECT_EQ(harness->node_fee(claim), manager->get_claim_fee());
  // Mined and buried: the swap is done and no longer followed.
  harness->mine(REDEEM_AFTER_DOUBLE_SPENT_DELAY + 2);
  // Only a claim buried deep enough ends the swap, because a shallow one could still be undone by
  // a reorganisation.
  ASSERT_TRUE(harness->wait([&] { return swap->is_redeemed(); }));
  EXPECT_FALSE(manager->is_watching(swap->lockup_address()));
}

TEST_F(SwapRegtest, AnUndersizedLockupIsNeverClaimed) {
  // Set before the swap is requested: the reply itself passes the checks, and the fault appears
  // only in the amount funded on chain.
  service->control("/test/misbehave", {{"mode", "undersized_lockup"}});
  const std::int64_t expected = *manager->get_recv_amount(200000, true);
  ASSERT_TRUE(run_sync(harness->loop(), manager->reverse_swap(200000, expected)));
  const auto swap = only_swap();
  ASSERT_NE(swap, nullptr);
  // Confirms the lockup, so that a missing confirmation can't be the reason for the claim staying
  // away.
  harness->mine(2);
  ASSERT_TRUE(watcher_sees(swap->lockup_address(), 1));
  // An explicit pass after the watcher has caught up, so the expectations below speak about a
  // decision taken and not about one still pending.
  claim_now(swap);
  EXPECT_FALSE(swap->spending_txid());
  EXPECT_FALSE(swap->is_redeemed());
}

// The service misbehaving in each way it can be told to: the swap is
// refused with the check's text before any money moves, and nothing is
// stored or watched.  The checks run on what came over HTTP, against the
// node's real height.
TEST_F(SwapRegtest, AMisbehavingServiceIsRefusedBeforeAnyMoneyMoves) {
  const std::int64_t normal_onchain = *manager->get_send_amount(100000, false);
  const std::int64_t reverse_expected = *manager->get_recv_amount(200000, true);
  // The service's own figure for the reverse lockup: 0.5 % and 500 sat off.
  const std::int64_t reverse_offered = 200000 * 995 / 1000 - 500;
  // The text is a std::string and not a pointer because two of the cases format the expected
  // amounts into it.
  struct Case {
    const char* mode;
    bool reverse;
    std::string error;
  };
  // The amounts follow from the quotes above. The service's own reverse figure is 199000 - 500 =
  // 198500, so amount_low offers half of it, 99250. It is compared with reverse_expected, which is
  // lower than 198500 by our claim fee.
  const std::vector<Case> cases = {
      {"wrong_script", false, "fswap check failed: scriptcode does not match template"},
      {"wrong_address", false, "fswap check failed: inconsistent scriptcode and address"},
      {"wrong_hash", false, "fswap check failed: our preimage not in script"},
      {"wrong_key", false, "fswap check failed: our pubkey not in script"},
      {"wrong_locktime", false, "fswap check failed: inconsistent locktime and script"},
      {"amount_high", false,
       fmt::format("fswap check failed: onchain_amount is more than what we estimated: {} > {}", normal_onchain + 1000,
                   normal_onchain)},
      {"locktime_far", false, "fswap check failed: locktime too far in future"},
      {"wrong_script", true, "rswap check failed: scriptcode does not match template"},
      {"wrong_address", true, "rswap check failed: inconsistent scriptcode and address"},
      {"wrong_hash", true, "rswap check failed: our preimage not in script"},
      {"wrong_key", true, "rswap check failed: our pubkey not in script"},
      {"wrong_locktime", true, "rswap check failed: inconsistent locktime and script"},
      {"amount_low", true,
       fmt::format("rswap check failed: onchain_amount is less than what we expected: {} < {}", reverse_offered / 2,
                   reverse_expected)},
      {"locktime_close", true, "rswap check failed: locktime too close"},
      {"wrong_invoice_hash", true, "rswap check failed: inconsistent RHASH and invoice"},
      {"invoice_amount", true, "rswap check failed: invoice_amount (200001) not what we requested (200000)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.reverse ? " (reverse)" : " (normal)"));
    // A mode holds for one swap: it is set again for each case, and the swap after the loop is
    // accepted without any call that resets it.
    service->control("/test/misbehave", {{"mode", c.mode}});
    const std::string error = test_support::error_text([&] {
      if (c.reverse) {
        run_sync(harness->loop(), manager->reverse_swap(200000, reverse_expected));
      } else {
        run_sync(harness->loop(), manager->normal_swap(100000, normal_onchain, std::nullopt));
      }
    });
    EXPECT_EQ(error, c.error);
  }
  EXPECT_TRUE(manager->swaps().empty());
  EXPECT_TRUE(wallet->db()->get_dict("submarine_swaps")->empty());
  // For the reverse cases this is the check that counts: the invoice was refused before the
  // Lightning side was asked to pay it.
  EXPECT_TRUE(ours->paid.empty());
  // Told nothing, the same service is accepted.
  EXPECT_TRUE(run_sync(harness->loop(), manager->reverse_swap(200000, reverse_expected)));
  // Shows that the refused attempts left nothing behind that would get in the way of an ordinary
  // swap.
  EXPECT_EQ(manager->swaps().size(), 1u);
}

TEST_F(SwapRegtest, NormalSwapIsRefundedOnlyAfterItsLocktime) {
  fund_wallet();
  const std::int64_t onchain = *manager->get_send_amount(100000, false);
  // Returns the id of the transaction that funds the lockup; it has been sent without waiting for
  // a confirmation, so the test looks for it in the mempool first.
  const std::string txid = run_sync(harness->loop(), manager->normal_swap(100000, onchain, std::nullopt));
  ASSERT_TRUE(harness->wait([&] { return harness->in_node_mempool(txid); }));
  const auto swap = only_swap();
  ASSERT_NE(swap, nullptr);
  EXPECT_EQ(swap->funding_txid(), txid);
  EXPECT_FALSE(swap->is_reverse());
  harness->mine(1);
  ASSERT_TRUE(watcher_sees(swap->lockup_address(), 1));
  // Not before the locktime.
  claim_now(swap);
  EXPECT_EQ(harness->node_tx(txid)["confirmations"], 1);
  const int to_locktime = static_cast<int>(swap->locktime()) - harness->node_height();
  // With one block or none to go, the step to just before the locktime would mine nothing and the
  // test would lose its point.
  ASSERT_GT(to_locktime, 1);
  // Stops one block short: with a locktime of 300 at height 200, 99 blocks lead to 299.
  harness->mine(to_locktime - 1);
  ASSERT_TRUE(watcher_sees(swap->lockup_address(), 1));
  claim_now(swap);
  // The lockup has been confirmed for a long time by now, so the locktime is the only thing left
  // that holds the refund back.
  EXPECT_TRUE(watcher->db()->get_spent_outpoints(txid).empty());
  // At the locktime the refund goes out, labelled.
  harness->mine(1);
  std::string refund;
  // The refund is found by its label in the wallet's history, since the manager sends it by itself
  // when the block arrives and no call here returns its id.
  ASSERT_TRUE(harness->wait([&] {
    for (const HistoryItem& item : wallet->get_history())
      if (wallet->get_label_for_txid(item.txid) == "Swap refund") refund = item.txid;
    return !refund.empty();
  }));
  EXPECT_TRUE(harness->wait([&] { return harness->in_node_mempool(refund); }));
}

TEST_F(SwapRegtest, NormalSwapPaidAndClaimedByTheServiceEnds) {
  fund_wallet();
  const std::int64_t onchain = *manager->get_send_amount(100000, false);
  const std::string txid = run_sync(harness->loop(), manager->normal_swap(100000, onchain, std::nullopt));
  const auto swap = only_swap();
  ASSERT_NE(swap, nullptr);
  // The service sees the lockup and pays our invoice: it learns our preimage.
  const json paid = service->control("/test/pay", {{"address", swap->lockup_address()}, {"txid", txid}});
  EXPECT_EQ(paid["preimage"], bh2u(swap->preimage()));
  // It claims the lockup with its own key.
  harness->mine(1);
  ASSERT_TRUE(watcher_sees(swap->lockup_address(), 1));
  const auto outputs = watcher->get_addr_outputs(swap->lockup_address());
  const auto& coin = outputs.begin()->second;
  // Plays the service's claim with the secret behind the claim key it was started with. The
  // preimage selects the claim branch, so the locktime argument is 0, and the 2000 sat held back
  // from the value are the miner fee.
  const PartialTransaction claim =
      create_claim_tx(*coin, swap->redeem_script(), swap->preimage(), filled(0x61),
                      harness->node().get_new_address("bech32", "w"), *coin->value_sats() - 2000, 0,
                      swap->lockup_address());
  const std::string claim_txid = harness->send(Transaction(claim.serialize_to_network()));
  harness->mine(1);
  const int claimed_at = harness->node_height();
  // A normal swap is looked at only from its locktime on: then the spent
  // lockup, buried deep enough, ends the swap, and no refund is tried.
  const int until = std::max<int>(static_cast<int>(swap->locktime()), claimed_at + REDEEM_AFTER_DOUBLE_SPENT_DELAY + 1);
  // Leads to height until - 1, one block before both conditions hold, the locktime reached and the
  // claim deep enough.
  harness->mine(until - claimed_at - 1);
  ASSERT_TRUE(watcher_sees(swap->lockup_address(), 1));
  claim_now(swap);
  // The claim has been visible for many blocks, yet one pass at this height must not end the swap.
  EXPECT_FALSE(swap->is_redeemed());
  harness->mine(1);
  ASSERT_TRUE(harness->wait([&] { return swap->is_redeemed(); }));
  EXPECT_FALSE(manager->is_watching(swap->lockup_address()));
  // The block that holds a transaction counts as its first confirmation: mined at height 120 and
  // seen from 125 it has 125 - 120 + 1 = 6.
  EXPECT_EQ(harness->node_confirmations(claim_txid), until - claimed_at + 1);
  // The lockup was already spent when the locktime came, so a refund in the history would mean the
  // manager had tried to spend it a second time.
  for (const HistoryItem& item : wallet->get_history()) EXPECT_NE(wallet->get_label_for_txid(item.txid), "Swap refund");
}

}  // namespace
}  // namespace vantorel::ln
