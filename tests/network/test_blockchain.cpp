// The header chain store: header records, hashes and compact targets,
// retargeting, verification, chain files, forks and their swaps, loading at
// start, checkpoints, and a real regtest chain from litecoind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/constants.h"
#include "core/crypto.h"
#include "core/json.h"
#include "core/simple_config.h"
#include "core/util.h"
#include "network/blockchain.h"
#include "tests/support/litecoind_node.h"
#include "tests/support/test_util.h"

using namespace vantorel;
using vantorel::test::LitecoindNode;
using vantorel::test_support::error_text;
using vantorel::test_support::LogCapture;
using vantorel::test_support::NetScope;
using vantorel::test_support::TempDir;
namespace fs = std::filesystem;

namespace {

// Litecoin's mainnet genesis header.
BlockHeader mainnet_genesis() {
  // The fields must stay as they are: tests compare the hash of this record with the network's
  // GENESIS, so one changed bit breaks them. block_height is the exception. It is bookkeeping
  // beside the 80 serialized bytes and has no effect on the hash.
  BlockHeader h;
  h.version = 1;
  h.prev_block_hash = NULL_HASH_HEX;
  h.merkle_root = "97ddfbbae6be97fd6cdf3e7ca13232a3afff2353e29badfab7f73011edd4ced9";
  h.timestamp = 1317972665;
  h.bits = 0x1e0ffff0;
  h.nonce = 2084524493;
  h.block_height = 0;
  return h;
}

// Litecoin's regtest genesis header.
BlockHeader regtest_genesis() {
  // Version, previous hash and merkle root are shared with mainnet; only time, bits and nonce
  // differ. The result must hash to BitcoinRegtest().GENESIS, because each synthetic regtest chain
  // below starts from it.
  BlockHeader h = mainnet_genesis();
  h.timestamp = 1296688602;
  h.bits = 0x207fffff;
  h.nonce = 0;
  return h;
}

// Base of the synthetic clock. Unless a test gives its own timestamp, a header at height h is
// stamped kStartTime + 150 * h, so height 2016 gets 1600302400.
constexpr std::uint32_t kStartTime = 1600000000;

// A header at `height` on top of `prev`; `salt` tells branches apart.
BlockHeader make_header(std::int64_t height, const std::string& prev, std::uint32_t salt,
                        std::uint32_t timestamp = 0, std::uint32_t bits = 0x207fffff) {
  // Nothing is mined here: the header links to `prev` but its nonce is just the salt. Such headers
  // fit the test networks, where only linking is checked, or calls that store without checking.
  // The salt enters both the merkle root and the nonce, so two headers at one height on the same
  // parent still hash differently.
  BlockHeader h;
  h.version = 0x20000000;
  h.prev_block_hash = prev;
  // Hashing the text "height/salt", for example "5/1", gives a well-formed 64-digit root that is
  // the same in every run, so hashes and fork file names are repeatable.
  h.merkle_root = bh2u(sha256(fmt::format("{}/{}", height, salt)));
  // Zero means "use the default clock", so a caller cannot ask for a timestamp of 0.
  h.timestamp = timestamp ? timestamp : kStartTime + static_cast<std::uint32_t>(height) * 150;
  h.bits = bits;
  h.nonce = salt;
  h.block_height = height;
  return h;
}

// `count` linked headers from `start`, the first on top of `prev`.
std::vector<BlockHeader> make_branch(std::int64_t start, std::string prev, int count, std::uint32_t salt) {
  std::vector<BlockHeader> out;
  // `prev` is the function's own copy and moves on to the hash of the header just added, which is
  // what links the branch. Start 20 and count 5 give heights 20 to 24; a count of zero or less
  // gives an empty branch.
  for (int i = 0; i < count; ++i) {
    out.push_back(make_header(start + i, prev, salt));
    prev = hash_header(out.back());
  }
  return out;
}

// Genesis and `count - 1` headers after it.
std::vector<BlockHeader> regtest_chain(int count, std::uint32_t salt = 1) {
  // The index in the result equals the height, and tests rely on that when they write
  // headers[2050] or main[19]. A count of 30 gives heights 0 to 29; the genesis is there even for
  // a count of 1 or less.
  std::vector<BlockHeader> out{regtest_genesis()};
  auto rest = make_branch(1, hash_header(out[0]), count - 1, salt);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// Takes the half-open range [from, to), clipped to the vector. For 2100 headers, concat(headers,
// 2016) gives the last 84 records, 6720 bytes; a `from` past the end gives no bytes.
Bytes concat(const std::vector<BlockHeader>& headers, std::size_t from = 0, std::size_t to = SIZE_MAX) {
  Bytes out;
  for (std::size_t i = from; i < std::min(to, headers.size()); ++i) {
    Bytes raw = serialize_header(headers[i]);
    out.insert(out.end(), raw.begin(), raw.end());
  }
  return out;
}

// The prefix makes the digits read as hexadecimal, so the tables can hold bare digits, leading
// zeros included, the way a node prints its chain work.
Target hex_target(const std::string& hex) { return Target("0x" + hex); }

// Fork file names carry hashes without their leading zeros, and tests build the expected names
// with this. The text needs at least one other digit: for all zeros the search returns npos and
// substr throws.
std::string stripped(const std::string& h) { return h.substr(h.find_first_not_of('0')); }

// A directory is listed in no particular order, so the names are sorted before tests compare them
// with a literal list. With the error code passed in, a directory that is absent gives an empty
// list instead of an exception.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A data directory of its own, an empty registry and chain-work cache.
class ChainStore : public ::testing::Test {
 protected:
  // The chain registry and the chain-work cache belong to the process, not to the fixture, so what
  // an earlier test left must go before this one loads anything.
  void SetUp() override {
    blockchains.clear();
    clear_chainwork_cache();
    make_config();
  }
  // The order matters: chain_rules_for reads the rules of the network that is selected, so mainnet
  // must be back before the rules are worked out and installed. Otherwise a test on regtest, or
  // one that set its own minimum work, would leak its rules into the next test.
  void TearDown() override {
    blockchains.clear();
    set_mainnet();
    set_chain_rules(chain_rules_for(*config_));  // mainnet's own
  }
  // The directory is handed over through a callback that holds its own copy of the path, so the
  // config does not look into the fixture for it. The options are empty, so no setting from a
  // command line takes part.
  void make_config() {
    const std::string d = dir_.str();
    config_ = std::make_unique<SimpleConfig>(json::object(), SimpleConfig::ReadUserConfig{},
                                             [d] { return std::optional<std::string>(d); });
  }
  fs::path headers_file() const { return dir_.path() / "blockchain_headers"; }
  fs::path forks_dir() const { return dir_.path() / "forks"; }
  // Fills the registry from what is on disk. Calling it again after blockchains.clear() is how the
  // tests imitate a restart of the program: only the files carry over.
  std::shared_ptr<Blockchain> load(const json& checkpoints = json::array()) {
    read_blockchains(*config_, checkpoints);
    return get_best_chain();
  }
  // A regtest main chain holding `headers`, saved one by one.
  std::shared_ptr<Blockchain> main_with(const std::vector<BlockHeader>& headers) {
    // save_header takes only the next height, so `headers` must start at 0 and have no gaps. It
    // does not check links or proof of work, which is why synthetic headers can be stored on any
    // network.
    auto best = load();
    for (const auto& h : headers) best->save_header(h);
    return best;
  }

  // Declared before the config on purpose: members are destroyed in reverse order, so the
  // directory outlives the config that points at it.
  TempDir dir_;
  std::unique_ptr<SimpleConfig> config_;
};

// ---------------------------------------------------------------------------
// Records and hashes

TEST(BlockHeaderFormat, MainnetGenesisRoundTripAndHash) {
  const BlockHeader g = mainnet_genesis();
  const Bytes raw = serialize_header(g);
  ASSERT_EQ(raw.size(), 80u);
  // Version 1 little-endian, then the zero previous hash.
  EXPECT_EQ(bh2u(ByteSpan(raw).first(8)), "0100000000000000");
  // Merkle root in internal order starts with the display hex's last byte.
  EXPECT_EQ(raw[36], 0xd9);
  // The tail is time, bits and nonce, each little-endian: 1317972665 is 0x4e8eaab9 and appears as
  // b9aa8e4e, bits 0x1e0ffff0 as f0ff0f1e, and nonce 0x7c3f51cd as cd513f7c.
  EXPECT_EQ(bh2u(ByteSpan(raw).subspan(68)), "b9aa8e4ef0ff0f1ecd513f7c");
  EXPECT_EQ(hash_header(g), BitcoinMainnet().GENESIS);
  EXPECT_EQ(hash_raw_header(raw), BitcoinMainnet().GENESIS);
  EXPECT_EQ(deserialize_header(raw, 0), g);
  // The height comes from the caller, not from the bytes. The same record read at height 7 carries
  // 7 but serializes to the same 80 bytes.
  BlockHeader at_height = deserialize_header(raw, 7);
  EXPECT_EQ(at_height.block_height, 7);
  EXPECT_EQ(serialize_header(at_height), raw);
}

TEST(BlockHeaderFormat, RegtestGenesisHashesToTheNetworkGenesis) {
  EXPECT_EQ(hash_header(regtest_genesis()), BitcoinRegtest().GENESIS);
}

TEST(BlockHeaderFormat, ParseFailures) {
  struct Case {
    // An empty record has a message of its own, while other wrong lengths are reported with their
    // byte count. The 160 case shows that two whole records in a row are not taken as one header.
    std::size_t length;
    std::string text;
  } cases[] = {{0, "Invalid header: "}, {1, "Invalid header length: 1"}, {79, "Invalid header length: 79"},
               {81, "Invalid header length: 81"}, {160, "Invalid header length: 160"}};
  for (const auto& c : cases) {
    Bytes data(c.length, 0xab);
    EXPECT_EQ(error_text<InvalidHeader>([&] { deserialize_header(data, 0); }), c.text) << c.length;
  }
}

TEST(BlockHeaderFormat, HashOfNoRecordAndOfRecordWithoutPrevHash) {
  // Hashing "no header" gives 64 zeros, the same text a genesis header names as its previous
  // block.
  EXPECT_EQ(hash_header(std::nullopt), std::string(64, '0'));
  BlockHeader with_zeros = mainnet_genesis();
  BlockHeader without = with_zeros;
  // An absent previous hash is written as 32 zero bytes, so the record and its hash equal those of
  // the header that spells the zeros out.
  without.prev_block_hash.reset();
  EXPECT_EQ(hash_header(without), hash_header(with_zeros));
  EXPECT_EQ(serialize_header(without), serialize_header(with_zeros));
}

TEST(BlockHeaderFormat, BadHashFieldsAreRefused) {
  // The two refusals differ: first a hash of the wrong length, then one of the right length whose
  // last character is not a hexadecimal digit. Serializing must throw in both cases, since a short
  // or garbled field would shift or spoil the 80-byte layout.
  BlockHeader h = mainnet_genesis();
  h.merkle_root = "abcd";
  EXPECT_THROW(serialize_header(h), ValueError);
  h = mainnet_genesis();
  h.prev_block_hash = std::string(63, '0') + "g";
  EXPECT_THROW(serialize_header(h), ValueError);
}

TEST(ProofOfWorkHash, ScryptOfZeroHeader) {
  const Bytes zeros(80, 0);
  EXPECT_EQ(bh2u(pow_hash_raw_header(zeros)), "161d0876f3b93b1048cda1bdeaa7332ee210f7131b42013cb43913a6553a4b69");
  // Read as a little-endian number: the reversed bytes as big-endian hex.
  EXPECT_EQ(pow_hash_as_num(zeros), hex_target("694b3a55a61339b43c01421b13f710e22e33a7eabda1cd48103bb9f376081d16"));
}

TEST(ProofOfWorkHash, GenesisMeetsItsTarget) {
  const BlockHeader g = mainnet_genesis();
  // This header was really mined, unlike those from make_header, so its scrypt hash must be at or
  // below the target that its own bits spell out. Equality would count as meeting it.
  const Target pow = pow_hash_as_num(serialize_header(g));
  EXPECT_LE(pow, bits_to_target(g.bits));
  EXPECT_EQ(pow_hash_header(g), pow_hash_raw_header(serialize_header(g)));
}

TEST(ProofOfWorkHash, OwnScryptAgreesWithTheLibrary) {
  // The fallback is compared with scrypt() below, so the library has to be there as an independent
  // reference; without it the test fails here.
  ASSERT_TRUE(scrypt_library_available());
  EXPECT_EQ(bh2u(pow_hash_fallback(Bytes(80, 0))),
            "161d0876f3b93b1048cda1bdeaa7332ee210f7131b42013cb43913a6553a4b69");
  Bytes raw = serialize_header(mainnet_genesis());
  for (std::uint32_t nonce : {0u, 1u, 0xffffffffu, 2084524493u}) {
    // Only the lowest and the highest nonce byte are replaced, at offsets 76 and 79. That is
    // enough to vary the input, as both sides hash the same bytes. For 2084524493 the two bytes
    // are 0xcd and 0x7c, which restores the genesis record.
    raw[76] = static_cast<std::uint8_t>(nonce);
    raw[79] = static_cast<std::uint8_t>(nonce >> 24);
    // The header serves as both password and salt, with N = 1024, r = 1, p = 1 and 32 bytes of
    // output, which are Litecoin's proof-of-work parameters.
    EXPECT_EQ(pow_hash_fallback(raw), scrypt(raw, raw, 1024, 1, 1, 32)) << nonce;
  }
  for (std::size_t length : {0u, 79u, 81u, 160u})
    EXPECT_EQ(error_text<ValueError>([&] { pow_hash_fallback(Bytes(length, 1)); }), "header must be 80 bytes");
}

// ---------------------------------------------------------------------------
// Compact targets

TEST(CompactTarget, RoundTrips) {
  // The top byte of the bits is a size in bytes and the low three are the leading digits: target =
  // digits << 8 * (size - 3). So 0x1b0404cb is 0x0404cb shifted by 192 bits. The top digit bit is
  // a sign and must stay clear, so 0x800000 is written with size 4 as 0x04008000, not with size 3.
  struct Case {
    std::uint32_t bits;
    std::string target_hex;
  } cases[] = {
      {0x1e0fffff, "00000fffff000000000000000000000000000000000000000000000000000000"},
      {0x1e0ffff0, "00000ffff0000000000000000000000000000000000000000000000000000000"},
      {0x1d00ffff, "00000000ffff0000000000000000000000000000000000000000000000000000"},
      {0x1b0404cb, "00000000000404cb000000000000000000000000000000000000000000000000"},
      {0x1e07fff8, "000007fff8000000000000000000000000000000000000000000000000000000"},
      {0x03008000, "8000"},
      {0x04008000, "800000"},
      {0x037fffff, "7fffff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{:#x}", c.bits));
    EXPECT_EQ(bits_to_target(c.bits), hex_target(c.target_hex));
    EXPECT_EQ(target_to_bits(hex_target(c.target_hex)), c.bits);
  }
  EXPECT_EQ(MAX_TARGET(), bits_to_target(0x1e0fffff));
  EXPECT_EQ(FIRST_PERIOD_TARGET(), bits_to_target(0x1e0ffff0));
  EXPECT_EQ(target_to_bits(MAX_TARGET()), 0x1e0fffffu);
}

TEST(CompactTarget, LosesPrecisionBelowThreeBytesOfMantissa) {
  // Digits past the first three bytes are dropped.
  EXPECT_EQ(target_to_bits(hex_target("00000fffff12345678")), 0x070fffffu);
  // The value has five bytes, so the bits become 0x05123456 and the last two bytes, 0x789a, come
  // back as zeros.
  EXPECT_EQ(bits_to_target(target_to_bits(hex_target("123456789a"))), hex_target("1234560000"));
  // A small target keeps its exponent at 3.
  EXPECT_EQ(target_to_bits(Target(0x80)), 0x03000080u);
  // Zero takes the same smallest size of 3. This direction has no way back: bits_to_target refuses
  // digits below 0x8000, so neither 0x03000080 nor 0x03000000 can be read again.
  EXPECT_EQ(target_to_bits(Target(0)), 0x03000000u);
}

TEST(CompactTarget, EdgeFormsFail) {
  const std::string exp_text = "First part of bits should be in [0x03, 0x1e]";
  const std::string man_text = "Second part of bits should be in [0x8000, 0x7fffff]";
  struct Case {
    // Each case breaks one bound and keeps the other, so the message cannot depend on which check
    // runs first. The digits are tried one below the range (0x7fff) and one above it (0x800000).
    std::uint32_t bits;
    std::string text;
  } cases[] = {{0x1f00ffff, exp_text}, {0x0200ffff, exp_text}, {0x00008000, exp_text},
               {0x1e007fff, man_text}, {0x1e800000, man_text}, {0x1effffff, man_text}};
  for (const auto& c : cases)
    EXPECT_EQ(error_text<BlockchainError>([&] { bits_to_target(c.bits); }), c.text) << std::hex << c.bits;
  // 2^248 is one past the largest target accepted here; 2^248 - 1 still converts and is used as
  // the loose target further down.
  EXPECT_THROW(target_to_bits(Target(1) << 248), ValueError);
  EXPECT_THROW(target_to_bits(Target(-1)), ValueError);
}

TEST(CompactTarget, WorkOfTarget) {
  // Work is 2^256 / (target + 1), the expected number of hashes until one meets the target. Adding
  // one keeps target 0 valid, with work 2^256, and the largest target, which any hash meets, costs
  // 1.
  const Target two_256 = Target(1) << 256;
  EXPECT_EQ(work_of_target(0), two_256);
  EXPECT_EQ(work_of_target(two_256 - 1), 1);
  EXPECT_EQ(work_of_target(1), two_256 / 2);
  // MAX_TARGET + 1 is 0xfffff << 216 + 1; roughly 2^256 / 2^236.
  EXPECT_EQ(work_of_target(MAX_TARGET()), (two_256 - MAX_TARGET() - 1) / (MAX_TARGET() + 1) + 1);
  // MAX_TARGET is 0xfffff << 216, so the quotient is close to 2^40 / (2^20 - 1) = 2^20 + 1 and a
  // small remainder, which integer division drops.
  EXPECT_EQ(work_of_target(MAX_TARGET()), Target("0x100001"));
}

// Work from a header's own bits, as a full node counts it (the values are
// those of the node's chain work: Litecoin's genesis 0x100010, Bitcoin's
// difficulty-1 block 0x100010001, a regtest block 2).
TEST(CompactTarget, WorkOfBits) {
  // Where bits_to_target throws, work_of_bits counts unusable bits as zero work, so a sum over
  // stored headers cannot be stopped by one of them. It also takes sizes above 0x1e: 0x207fffff is
  // a target just under 2^255, which gives 2.
  struct Case {
    std::uint32_t bits;
    const char* work;  // hex
  } cases[] = {
      {0x1e0ffff0, "100010"},          {0x1d00ffff, "100010001"},
      {0x207fffff, "2"},               {0x1a01a0f6, "9d2ce6adbe2e4e"},
      {0x1e0fffff, "100001"},          // MAX_TARGET
      {0x1e8fffff, "0"},               // sign bit: negative
      {0x1e000000, "0"},               // no mantissa
      {0x01003456, "0"},               // shifted out to zero
      {0x22010000, "0"},               // 2^264: too large
      {0x217fffff, "0"},               // 0x7fffff << 240: too large
  };
  for (const auto& c : cases) EXPECT_EQ(work_of_bits(c.bits), hex_target(c.work)) << std::hex << c.bits;
  // Within the range both conversions know, the two agree.
  EXPECT_EQ(work_of_bits(0x1e0ffff0), work_of_target(bits_to_target(0x1e0ffff0)));
}

// ---------------------------------------------------------------------------
// Retargeting (mainnet rules; the headers need no proof of work to be stored)

class Retarget : public ChainStore {
 protected:
  // Stores chunks of headers whose timestamps step evenly, each chunk's last
  // header with the given bits and end time.
  void store_chunks(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& last_bits_and_time) {
    chain_ = load();
    // One second before the clock's base, so that the first header of chunk 0 lands exactly on
    // kStartTime and the first period's time span is simply its end time minus kStartTime.
    std::uint32_t previous_end = kStartTime - 1;
    std::string prev = NULL_HASH_HEX;
    for (std::size_t index = 0; index < last_bits_and_time.size(); ++index) {
      std::vector<BlockHeader> chunk;
      const auto [bits, end_time] = last_bits_and_time[index];
      for (int i = 0; i < CHUNK_SIZE; ++i) {
        const std::int64_t height = static_cast<std::int64_t>(index) * CHUNK_SIZE + i;
        // The headers step by one second and only the last one jumps to `end_time`, which may even
        // lie before the others. That is allowed because the chunk is stored without checks and
        // retargeting looks at the ends of a period, not at the times between.
        const std::uint32_t ts = i == CHUNK_SIZE - 1 ? end_time : previous_end + 1 + static_cast<std::uint32_t>(i);
        chunk.push_back(make_header(height, prev, 7, ts, bits));
        prev = hash_header(chunk.back());
      }
      previous_end = end_time;
      // `prev` carries over between chunks, so chunk 1 links to the last header of chunk 0.
      // save_chunk does not verify, which the unmined headers need.
      chain_->save_chunk(static_cast<std::int64_t>(index), concat(chunk));
    }
  }
  std::shared_ptr<Blockchain> chain_;
};

TEST_F(Retarget, FirstPeriodTargetAndClamps) {
  NetScope scope(set_mainnet);
  struct Case {
    // A period is meant to last 2016 * 150 = 302400 seconds. The new target is the old one times
    // the real span over 302400, with the span held between a quarter (75600) and four times
    // (1209600) of that. Half the span turns 0x0ffff0 into 0x07fff8; a quarter gives 0x03fffc.
    // Four times would pass MAX_TARGET, so the result is cut to 0x1e0fffff.
    std::int64_t timespan;
    std::uint32_t expected_bits;
  } cases[] = {
      {302400, 0x1e0ffff0},       // on time: unchanged
      {151200, 0x1e07fff8},       // twice as fast: half
      {75600, 0x1e03fffc},        // at the lower clamp: a quarter
      {1, 0x1e03fffc},            // faster: still a quarter
      {-5000, 0x1e03fffc},        // last before first: lower clamp
      {1209600, 0x1e0fffff},      // four times slower, capped at MAX_TARGET
      {100000000, 0x1e0fffff},    // far slower: clamped, then capped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timespan);
    blockchains.clear();
    // Without this, load() would start the next case from the headers of the one before.
    fs::remove(headers_file());
    store_chunks({{0x1e0ffff0, static_cast<std::uint32_t>(kStartTime + c.timespan)}});
    EXPECT_EQ(target_to_bits(chain_->get_target(0)), c.expected_bits);
  }
  // get_target(i) is computed from period i and applies to the headers of chunk i + 1. Index -1
  // therefore stands for the target of chunk 0, which has no period before it.
  EXPECT_EQ(chain_->get_target(-1), FIRST_PERIOD_TARGET());
}

TEST_F(Retarget, UpperClampWithoutCap) {
  NetScope scope(set_mainnet);
  // Bits 0x1d00ffff four times slower stays below MAX_TARGET: exactly x4.
  store_chunks({{0x1d00ffff, kStartTime + 4 * 302400 + 999}});
  // The 999 seconds beyond four full periods are clamped away, so the factor is exactly 4:
  // 0x00ffff becomes 0x03fffc with the size unchanged.
  EXPECT_EQ(chain_->get_target(0), bits_to_target(0x1d03fffc));
}

TEST_F(Retarget, LaterPeriodsStartAtPreviousPeriodEnd) {
  // Period 1 is timed from the last header of period 0, not from its own first header, so its span
  // here is 151200 and the target halves. Period 2 would need its last header, at 3 * 2016 - 1 =
  // 6047, and the error names that height.
  NetScope scope(set_mainnet);
  // Period 1 spans from the last header of period 0 (height 2015) to 4031.
  store_chunks({{0x1e0ffff0, kStartTime + 302400}, {0x1e0ffff0, kStartTime + 302400 + 151200}});
  EXPECT_EQ(target_to_bits(chain_->get_target(1)), 0x1e07fff8u);
  // The headers of period 2 are missing.
  EXPECT_EQ(error_text<MissingHeader>([&] { chain_->get_target(2); }), "6047");
}

TEST_F(Retarget, TestNetworksHaveNoTarget) {
  // On the test networks the target is 0 for any index, and no header is read for it: the chain is
  // empty here, yet index 5 does not raise MissingHeader.
  for (auto select : {set_testnet, set_regtest, set_simnet}) {
    NetScope scope(select);
    blockchains.clear();
    auto chain = load();
    EXPECT_EQ(chain->get_target(-1), 0);
    EXPECT_EQ(chain->get_target(5), 0);
  }
}

TEST_F(Retarget, ChainWorkOnMainnet) {
  NetScope scope(set_mainnet);
  // Chunk 0 takes half the planned time, so chunk 1 is due the target 0x1e07fff8 although its
  // stored headers still say 0x1e0ffff0. get_chainwork counts the target that is due, not the bits
  // in the headers, so those heights weigh w1.
  store_chunks({{0x1e0ffff0, kStartTime + 151200}, {0x1e0ffff0, kStartTime + 2 * 151200}});
  const Target w0 = work_of_target(FIRST_PERIOD_TARGET());
  const Target w1 = work_of_target(bits_to_target(0x1e07fff8));
  EXPECT_EQ(chain_->get_chainwork(0), w0);
  EXPECT_EQ(chain_->get_chainwork(2015), 2016 * w0);
  EXPECT_EQ(chain_->get_chainwork(2016), 2016 * w0 + w1);
  EXPECT_EQ(chain_->get_chainwork(), 2016 * w0 + 2016 * w1);
  // Second time from the cache, same answer.
  EXPECT_EQ(chain_->get_chainwork(3000), 2016 * w0 + 985 * w1);
  // Heights 2016 to 3000 are 985 headers at w1, on top of the full first chunk at w0.
  EXPECT_EQ(chain_->get_chainwork(3000), 2016 * w0 + 985 * w1);
}

// ---------------------------------------------------------------------------
// Header and chunk verification

TEST_F(ChainStore, VerifyHeaderFailuresInOrder) {
  NetScope scope(set_mainnet);
  const BlockHeader g = mainnet_genesis();
  const std::string gh = hash_header(g);
  const Target t = FIRST_PERIOD_TARGET();
  // The checks run in a fixed order: expected hash, previous hash, bits, proof of work. Each
  // failing call below leaves the earlier checks satisfied; the first one breaks both hash and
  // link to show that the hash is reported.
  EXPECT_NO_THROW(Blockchain::verify_header(g, NULL_HASH_HEX, t, gh));
  const std::string other(64, 'a');
  EXPECT_EQ(error_text<BlockchainError>([&] { Blockchain::verify_header(g, other, t, other); }),
            "hash mismatches with expected: " + other + " vs " + gh);
  EXPECT_EQ(error_text<BlockchainError>([&] { Blockchain::verify_header(g, other, t); }),
            "prev hash mismatch: " + other + " vs " + NULL_HASH_HEX);
  EXPECT_EQ(error_text<BlockchainError>([&] { Blockchain::verify_header(g, NULL_HASH_HEX, MAX_TARGET()); }),
            fmt::format("bits mismatch: {} vs {}", 0x1e0fffff, 0x1e0ffff0));
  BlockHeader bad = g;
  bad.nonce += 1;
  const Target pow = pow_hash_as_num(serialize_header(bad));
  // Makes sure the changed nonce really misses the target. If it met it by chance, the last check
  // would have nothing to report.
  ASSERT_GT(pow, t);
  EXPECT_EQ(error_text<BlockchainError>([&] { Blockchain::verify_header(bad, NULL_HASH_HEX, t); }),
            "insufficient proof of work: " + pow.str() + " vs target " + t.str());
}

TEST_F(ChainStore, TestNetworksCheckOnlyLinking) {
  NetScope scope(set_regtest);
  // The bits disagree with target 0 and nothing was mined, so this header passes only because the
  // test networks skip both checks. The link to the previous hash still counts.
  BlockHeader h = make_header(5, std::string(64, 'b'), 1, 0, 0x1d00ffff);
  EXPECT_NO_THROW(Blockchain::verify_header(h, std::string(64, 'b'), 0));
  EXPECT_THAT(error_text<BlockchainError>([&] { Blockchain::verify_header(h, std::string(64, 'c'), 0); }),
              ::testing::StartsWith("prev hash mismatch: "));
}

TEST_F(ChainStore, MainnetGenesisChunkAndConnect) {
  NetScope scope(set_mainnet);
  auto best = load();
  // An empty chain has height -1 and takes nothing but the network's genesis. The copy with a
  // later time has the right height and previous hash but another hash, so it is turned away.
  EXPECT_EQ(best->height(), -1);
  EXPECT_TRUE(best->can_connect(mainnet_genesis()));
  BlockHeader wrong = mainnet_genesis();
  wrong.timestamp += 1;
  EXPECT_FALSE(best->can_connect(wrong));
  // A one-header chunk: linking, bits, proof of work and the genesis hash.
  const Bytes raw = serialize_header(mainnet_genesis());
  // verify_chunk only checks and throws on failure; connect_chunk checks, stores and answers with
  // true or false. That is why the height is still -1 until the connect_chunk call further down.
  EXPECT_NO_THROW(best->verify_chunk(0, raw));
  EXPECT_THROW(best->verify_chunk(0, serialize_header(wrong)), BlockchainError);
  EXPECT_TRUE(best->connect_chunk(0, bh2u(raw)));
  EXPECT_EQ(best->height(), 0);
  EXPECT_EQ(best->get_hash(0), BitcoinMainnet().GENESIS);
  // Header 1 with wrong proof of work does not connect.
  BlockHeader next = make_header(1, BitcoinMainnet().GENESIS, 3, 1317972665 + 150, 0x1e0ffff0);
  EXPECT_FALSE(best->can_connect(next));
  // The free function asks the registered chains in turn and returns the one that can take the
  // header, or null if none can.
  EXPECT_FALSE(can_connect(next));
}

TEST_F(ChainStore, ConnectChunkLinksAndLogs) {
  NetScope scope(set_regtest);
  LogCapture log(true);
  auto best = load();
  const auto headers = regtest_chain(2100);
  const Bytes chunk0 = concat(headers, 0, 2016);
  // Broken link in the middle.
  std::vector<BlockHeader> broken(headers.begin(), headers.begin() + 2016);
  // A chunk is accepted or refused as a whole: one bad link at header 1000 must leave the store
  // empty, though the thousand headers before it are good.
  broken[1000].prev_block_hash = std::string(64, 'f');
  EXPECT_FALSE(best->connect_chunk(0, bh2u(concat(broken))));
  EXPECT_TRUE(log.contains("verify_chunk idx 0 failed: prev hash mismatch: "));
  EXPECT_EQ(best->size(), 0);
  // Text that is not hexadecimal is answered with false, not with an exception, so a caller can
  // treat it like any other bad chunk.
  EXPECT_FALSE(best->connect_chunk(0, "zz"));
  // A partial trailing record is refused.
  EXPECT_FALSE(best->connect_chunk(0, bh2u(chunk0) + "00"));
  EXPECT_TRUE(log.contains("Invalid header length: 1"));
  EXPECT_TRUE(best->connect_chunk(0, bh2u(chunk0)));
  EXPECT_EQ(best->height(), 2015);
  // Chunk 1 must start on top of 2015.
  EXPECT_FALSE(best->connect_chunk(1, bh2u(concat(make_branch(2016, std::string(64, '1'), 84, 9)))));
  // The last chunk may be short: these are the 84 headers 2016 to 2099.
  EXPECT_TRUE(best->connect_chunk(1, bh2u(concat(headers, 2016))));
  EXPECT_EQ(best->height(), 2099);
  EXPECT_EQ(best->read_header(2050), headers[2050]);
  // A chunk that disagrees with stored headers fails on their hash.
  std::vector<BlockHeader> alt(headers.begin() + 2016, headers.end());
  // This changes header 2016 + 10 = 2026. The stored hash at a height is checked before link and
  // work, so the error names the hash the chain already holds.
  alt[10].nonce ^= 1;
  EXPECT_THROW(best->verify_chunk(1, concat(alt)), BlockchainError);
  EXPECT_THAT(error_text<BlockchainError>([&] { best->verify_chunk(1, concat(alt)); }),
              ::testing::StartsWith("hash mismatches with expected: " + hash_header(headers[2026])));
}

TEST_F(ChainStore, CanConnectCases) {
  NetScope scope(set_regtest);
  const auto headers = regtest_chain(10);
  auto best = load();
  EXPECT_FALSE(best->can_connect(std::nullopt));
  EXPECT_FALSE(best->can_connect(headers[1]));  // not at height 0
  BlockHeader not_genesis = headers[0];
  not_genesis.nonce = 5;
  EXPECT_FALSE(best->can_connect(not_genesis));
  EXPECT_TRUE(best->can_connect(headers[0]));
  // Leaves the tip at height 5, so only height 6 may come next.
  for (int i = 0; i < 6; ++i) best->save_header(headers[i]);
  EXPECT_TRUE(best->can_connect(headers[6]));
  EXPECT_FALSE(best->can_connect(headers[7]));
  // Without the height check, a header may sit below the tip as long as the header before it is in
  // the chain and matches. This is the question to ask before forking, where the new header
  // replaces one that is already stored.
  EXPECT_TRUE(best->can_connect(headers[3], false));
  BlockHeader stray = headers[6];
  // The right height with the wrong parent: it names header 4 where the tip, header 5, is
  // required.
  stray.prev_block_hash = hash_header(headers[4]);
  EXPECT_FALSE(best->can_connect(stray));
  // Module lookups.
  EXPECT_EQ(can_connect(headers[6]), best);
  // check_header finds the chain that already holds a header, while can_connect finds one that the
  // header would extend. Header 3 is stored, header 7 is not, and no header at all gives null.
  EXPECT_EQ(check_header(headers[3]), best);
  EXPECT_EQ(check_header(headers[7]), nullptr);
  EXPECT_EQ(check_header(std::nullopt), nullptr);
  EXPECT_THAT(error_text<BlockchainError>([&] { best->save_header(headers[8]); }),
              ::testing::HasSubstr("height 8, expected 6"));
}

TEST_F(ChainStore, HashesAndReads) {
  NetScope scope(set_regtest);
  const auto headers = regtest_chain(5);
  auto best = main_with(headers);
  // Height -1 is the imagined parent of the genesis and hashes to all zeros, so the link check
  // needs no special case for height 0.
  EXPECT_EQ(best->get_hash(-1), NULL_HASH_HEX);
  EXPECT_EQ(best->get_hash(0), BitcoinRegtest().GENESIS);
  EXPECT_EQ(best->get_hash(4), hash_header(headers[4]));
  // A missing header is an exception for get_hash, with the height as its text, but an empty
  // result for read_header. Callers have to handle the two differently.
  EXPECT_EQ(error_text<MissingHeader>([&] { best->get_hash(5); }), "5");
  EXPECT_EQ(best->read_header(-1), std::nullopt);
  EXPECT_EQ(best->read_header(5), std::nullopt);
  EXPECT_EQ(best->header_at_tip(), headers[4]);
  EXPECT_TRUE(best->check_hash(2, hash_header(headers[2])));
  EXPECT_FALSE(best->check_hash(2, hash_header(headers[3])));
  // check_hash answers false for a height past the tip instead of raising MissingHeader.
  EXPECT_FALSE(best->check_hash(99, hash_header(headers[3])));
  EXPECT_EQ(best->get_timestamp(3), headers[3].timestamp);
  EXPECT_EQ(best->get_chainwork(), 4);  // test networks: the height
  EXPECT_EQ(best->get_id(), BitcoinRegtest().GENESIS);
}

TEST_F(ChainStore, GenesisAndMinusOneHashesNeedNoFile) {
  NetScope scope(set_regtest);
  auto best = load();
  // With the file gone, an answer for -1 and 0 proves that neither hash is read from disk, while
  // height 1 has to be.
  fs::remove(headers_file());
  EXPECT_EQ(best->get_hash(-1), NULL_HASH_HEX);
  EXPECT_EQ(best->get_hash(0), BitcoinRegtest().GENESIS);
  EXPECT_THROW(best->get_hash(1), MissingHeader);
}

TEST_F(ChainStore, StaleTip) {
  NetScope scope(set_regtest);
  auto best = load();
  // An empty chain is stale at any time, even at 0, as it has no tip to take an age from.
  EXPECT_TRUE(best->is_tip_stale(0));
  const auto headers = regtest_chain(3);
  for (const auto& h : headers) best->save_header(h);
  const std::int64_t tip_time = headers[2].timestamp;
  // The limit itself still counts as fresh; the tip is stale from one second later.
  EXPECT_FALSE(best->is_tip_stale(tip_time + STALE_TIP_DELAY));
  EXPECT_TRUE(best->is_tip_stale(tip_time + STALE_TIP_DELAY + 1));
}

// ---------------------------------------------------------------------------
// Proof of work of a chunk, checked on several threads

// Headers of chunk 1 on top of a checkpoint, mined for the loosest target
// the compact form can express, 2^248 - 1 (one hash in 256 meets it).
constexpr std::uint32_t kLooseBits = 0x2000ffff;
const std::string kCheckpointHash(64, '1');
// Each nonce fits exactly one header: it was found for the version, merkle root text, time, bits
// and height in mined_header, on top of the header before it. Changing any of those, or one nonce,
// changes the hashes that follow and makes the later nonces worthless, so they would have to be
// searched again.
constexpr std::uint32_t kMinedNonces[] = {345, 31, 55, 517, 61, 149, 56, 1285, 50, 225, 208, 98, 125, 180, 313, 34};

// All 31 bytes are 0xff. The top bit of three such digits would read as a sign, so the compact
// form moves up one size and keeps two of them: 0x2000ffff, the value of kLooseBits.
Target loose_target() { return (Target(1) << 248) - 1; }

BlockHeader mined_header(std::int64_t height, const std::string& prev, std::uint32_t nonce) {
  BlockHeader h;
  h.version = 0x20000000;
  h.prev_block_hash = prev;
  h.merkle_root = bh2u(sha256(fmt::format("test/{}", height)));
  h.timestamp = kStartTime + static_cast<std::uint32_t>(height) * 150;
  h.bits = kLooseBits;
  h.nonce = nonce;
  h.block_height = height;
  return h;
}

std::vector<BlockHeader> mined_chunk() {
  std::vector<BlockHeader> out;
  std::string prev = kCheckpointHash;
  for (std::size_t i = 0; i < std::size(kMinedNonces); ++i) {
    // The sixteen headers take heights 2016 to 2031, the start of chunk 1. The first links to the
    // made-up checkpoint hash, so chunk 0 never has to exist.
    out.push_back(mined_header(CHUNK_SIZE + static_cast<std::int64_t>(i), prev, kMinedNonces[i]));
    prev = hash_header(out.back());
  }
  return out;
}

// The checks header by header, one thread: what the chunk check must report.
std::string sequential_verdict(const Blockchain& chain, std::int64_t index, ByteSpan data) {
  // Returns the text of the first failure, or an empty text if the data passes. The threaded check
  // is compared with this exact text, so the order of steps here defines what it must report.
  try {
    std::string prev = chain.get_hash(index * CHUNK_SIZE - 1);
    const Target target = chain.get_target(index - 1);
    for (std::size_t begin = 0; begin < data.size(); begin += HEADER_SIZE) {
      // The last slice may be shorter than a header. It is passed on as it is, so that
      // deserialize_header reports its length after the whole records before it have been checked.
      const ByteSpan raw = data.subspan(begin, std::min<std::size_t>(HEADER_SIZE, data.size() - begin));
      const std::int64_t height = index * CHUNK_SIZE + static_cast<std::int64_t>(begin / HEADER_SIZE);
      const BlockHeader header = deserialize_header(raw, height);
      // Only a missing header leaves this empty, meaning the chain has nothing stored at that
      // height to compare with. Any other error from get_hash goes to the outer handler and
      // becomes the verdict.
      std::optional<std::string> expected;
      try {
        expected = chain.get_hash(height);
      } catch (const MissingHeader&) {
      }
      Blockchain::verify_header(header, prev, target, expected);
      prev = hash_raw_header(raw);
    }
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

class ParallelPow : public ChainStore {
 protected:
  void SetUp() override {
    ChainStore::SetUp();
    // Proof of work is checked on mainnet only, so this fixture cannot run on a test network.
    set_mainnet();
    auto cps = std::make_shared<const Checkpoints>(Checkpoints{{kCheckpointHash, loose_target(), kStartTime}});
    chain_ = std::make_shared<Blockchain>(*config_, 0, nullptr, BitcoinMainnet().GENESIS, std::nullopt, cps);
    // The chain has to be registered before the next call, which prepares the headers file of
    // whatever chain is then the best one. With one checkpoint the file covers chunk 0 without
    // real headers, so the height starts at 2015 and chunk 1 can be connected.
    blockchains.set(BitcoinMainnet().GENESIS, chain_);
    init_headers_file_for_best_chain();
  }
  void TearDown() override {
    // The thread limit belongs to the process. Resetting it here covers tests that end early; 0
    // leaves the number to the implementation.
    set_max_pow_threads(0);
    ChainStore::TearDown();
  }
  std::shared_ptr<Blockchain> chain_;
};

TEST_F(ParallelPow, MinedHeadersPassOnEveryThreadCount) {
  const auto headers = mined_chunk();
  const Bytes data = concat(headers);
  // If the nonces no longer fitted the headers, this would say so plainly before the threaded
  // check is blamed.
  ASSERT_EQ(sequential_verdict(*chain_, 1, data), "");
  for (unsigned threads : {1u, 2u, 3u, 0u}) {
    set_max_pow_threads(threads);
    EXPECT_NO_THROW(chain_->verify_chunk(1, data)) << threads;
  }
  ASSERT_TRUE(chain_->connect_chunk(1, bh2u(data)));
  EXPECT_EQ(chain_->height(), CHUNK_SIZE + 15);
  EXPECT_EQ(chain_->read_header(CHUNK_SIZE + 7), headers[7]);
  // The same chunk again agrees with what is stored.
  EXPECT_NO_THROW(chain_->verify_chunk(1, data));
}

TEST_F(ParallelPow, FirstFailureInHeaderOrderIsReported) {
  const auto good = mined_chunk();
  struct Case {
    const char* what;
    // Changes the headers in place; bytes put in the second argument are appended behind the last
    // record, which is how a case makes a partial header.
    std::function<void(std::vector<BlockHeader>&, Bytes&)> spoil;
    std::string starts_with;
  };
  const Case cases[] = {
      // Header 5 misses the target; header 6 then no longer links either.
      {"proof of work before a broken link", [](auto& h, auto&) { h[5].nonce += 1000003; },
       "insufficient proof of work: "},
      {"broken link before missing proof of work",
       [](auto& h, auto&) {
         h[9].prev_block_hash = std::string(64, 'e');
         h[12].nonce += 1000003;
       },
       "prev hash mismatch: "},
      {"bits before the proof of work of the same header", [](auto& h, auto&) { h[3].bits = 0x1e0fffff; },
       fmt::format("bits mismatch: {} vs {}", kLooseBits, 0x1e0fffff)},
      {"the last header alone", [](auto& h, auto&) { h[15].nonce += 1000003; }, "insufficient proof of work: "},
      {"the first header alone", [](auto& h, auto&) { h[0].merkle_root = std::string(64, 'c'); },
       "insufficient proof of work: "},
      {"a partial record after good headers", [](auto&, auto& extra) { extra.assign(10, 0x42); },
       "Invalid header length: 10"},
      {"a partial record after missing proof of work",
       [](auto& h, auto& extra) {
         h[15].nonce += 1000003;
         extra.assign(10, 0x42);
       },
       "insufficient proof of work: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto headers = good;
    Bytes extra;
    c.spoil(headers, extra);
    // Spoilt headers that still meet the loose target by chance would make
    // the case meaningless; the nonces above were checked to miss it.
    Bytes data = concat(headers);
    data.insert(data.end(), extra.begin(), extra.end());
    // The expected text comes from the one-thread check, because it holds hashes or large numbers
    // that would be awkward to write out. The prefix check after it makes sure that the spoilt
    // header fails for the reason the case is named after.
    const std::string expected = sequential_verdict(*chain_, 1, data);
    ASSERT_THAT(expected, ::testing::StartsWith(c.starts_with));
    for (unsigned threads : {1u, 2u, 4u, 0u}) {
      set_max_pow_threads(threads);
      EXPECT_EQ(error_text<VantorelError>([&] { chain_->verify_chunk(1, data); }), expected) << threads;
    }
    // A refused chunk must leave no trace. The height stays at 2015, so the next case starts from
    // the same chain.
    EXPECT_FALSE(chain_->connect_chunk(1, bh2u(data)));
    EXPECT_EQ(chain_->height(), CHUNK_SIZE - 1);  // nothing saved
  }
}

TEST(FindInsufficientPow, FirstMissAmongManyHeaders) {
  // 120 distinct records against a target that about half of them meet.
  Bytes data;
  for (int i = 0; i < 120; ++i) {
    Bytes raw(80, static_cast<std::uint8_t>(i));
    raw[0] = static_cast<std::uint8_t>(i * 7);
    data.insert(data.end(), raw.begin(), raw.end());
  }
  // Hashes are spread evenly over 256 bits, so about half of them are at or below 2^255. Misses
  // therefore turn up early and several times, which lets the threads compete over which is first.
  const Target half = Target(1) << 255;
  std::vector<bool> misses;
  // Strictly greater is a miss; a hash equal to the target passes, as in the header check.
  for (int i = 0; i < 120; ++i) misses.push_back(pow_hash_as_num(ByteSpan(data).subspan(i * 80, 80)) > half);
  const auto first = std::find(misses.begin(), misses.end(), true) - misses.begin();
  ASSERT_LT(first, 120);
  for (unsigned threads : {1u, 2u, 5u, 0u}) {
    set_max_pow_threads(threads);
    EXPECT_EQ(find_insufficient_pow(data, half), static_cast<std::size_t>(first)) << threads;
    // Only the headers after the first miss: the next miss.
    const auto second = std::find(misses.begin() + first + 1, misses.end(), true) - misses.begin();
    // The function counts from the start of the data it is given. With misses at records 0 and 3,
    // the rest starts at record 1 and the answer is 3 - 0 - 1 = 2.
    const auto rest = ByteSpan(data).subspan(static_cast<std::size_t>(first + 1) * 80);
    EXPECT_EQ(find_insufficient_pow(rest, half),
              second == 120 ? std::nullopt : std::optional<std::size_t>(second - first - 1))
        << threads;
    // The extremes: any hash meets 2^256 - 1, none of these meets 0 so the first record is
    // reported, and empty data has no miss.
    EXPECT_EQ(find_insufficient_pow(data, (Target(1) << 256) - 1), std::nullopt);
    EXPECT_EQ(find_insufficient_pow(data, 0), 0u);
    EXPECT_EQ(find_insufficient_pow(ByteSpan(), half), std::nullopt);
  }
  set_max_pow_threads(1);
  EXPECT_EQ(max_pow_threads(), 1u);
  set_max_pow_threads(0);
  EXPECT_GE(max_pow_threads(), 1u);
  // A target must fit the 256 bits of a hash; 2^256 is the first that does not and is refused
  // instead of being cut down.
  EXPECT_THROW(find_insufficient_pow(data, Target(1) << 256), ValueError);
}

// ---------------------------------------------------------------------------
// Files

TEST_F(ChainStore, ShortFileIsReportedAndSizeRefreshed) {
  NetScope scope(set_regtest);
  const auto headers = regtest_chain(10);
  auto best = main_with(headers);
  ASSERT_EQ(best->size(), 10);
  // Cut the file behind the chain's back, mid-record.
  fs::resize_file(headers_file(), 5 * 80 + 40);
  EXPECT_EQ(error_text<BlockchainError>([&] { best->read_header(5); }),
            "Expected to read a full header. This was only 40 bytes");
  // The failed read also made the chain measure its file again. From here on height 8 is simply
  // past the end and gives no header, instead of raising the short-read error.
  EXPECT_EQ(best->size(), 5);
  EXPECT_EQ(best->read_header(8), std::nullopt);
  EXPECT_FALSE(best->can_connect(headers[9]));
  // Saving goes on from the real end; the partial record is cut away.
  EXPECT_TRUE(best->can_connect(headers[5]));
  best->save_header(headers[5]);
  // The new record goes to offset 5 * 80, over the half record. Appending at the old end of the
  // file would have shifted this header and those after it by 40 bytes.
  EXPECT_EQ(fs::file_size(headers_file()), 6u * 80);
  EXPECT_EQ(best->read_header(5), headers[5]);
}

TEST_F(ChainStore, ShortReadOfSizeClaimedRecordsOnLoad) {
  NetScope scope(set_regtest);
  const auto headers = regtest_chain(6);
  main_with(headers);
  // A file whose length is not a multiple of 80 counts whole records only.
  { std::ofstream(headers_file(), std::ios::app | std::ios::binary) << "xyz"; }
  blockchains.clear();
  auto best = load();
  EXPECT_EQ(best->size(), 6);
  // Written at offset 480, not behind the three stray bytes at 483, so the file is again an exact
  // number of records.
  best->save_header(make_header(6, hash_header(headers[5]), 1));
  EXPECT_EQ(fs::file_size(headers_file()), 7u * 80);
}

TEST_F(ChainStore, MissingFilesAndDirectory) {
  NetScope scope(set_regtest);
  auto best = load();
  const Bytes raw = serialize_header(regtest_genesis());
  fs::remove(headers_file());
  // A missing file and a missing directory have different messages. write must not create the file
  // anew in either case: writing at some height into an empty file would give a chain with a hole
  // at its start.
  auto e = error_text<FileSystemError>([&] { best->write(raw, 0); });
  EXPECT_EQ(e, "Cannot find headers file but headers_dir is there. Should be at " + headers_file().string());
  fs::remove_all(dir_.path());
  EXPECT_EQ(error_text<FileSystemError>([&] { best->write(raw, 0); }),
            "Vantorel headers_dir does not exist. Was it deleted while running?");
  fs::create_directories(dir_.path());
}

// ---------------------------------------------------------------------------
// Checkpoints

class Checkpointed : public ChainStore {
 protected:
  // Writes the checkpoint data file into the data directory and reads it
  // back the way the network parameters read theirs.
  json write_checkpoints(const std::vector<BlockHeader>& chain, int entries) {
    json list = json::array();
    for (int i = 0; i < entries; ++i) {
      // Entry i describes the last header of chunk i, height (i + 1) * 2016 - 1, that is 2015,
      // 4031 and so on. The chain passed in needs at least entries * 2016 headers.
      const BlockHeader& last = chain[static_cast<std::size_t>((i + 1) * CHUNK_SIZE - 1)];
      list.push_back(json::array({hash_header(last), json_decimal(Decimal::from_int(FIRST_PERIOD_TARGET())),
                                  last.timestamp}));
    }
    // The target is written as a JSON number, not as text, so the test covers reading a number
    // that large without losing digits. The temporary stream closes at the end of this statement,
    // before the file is read back.
    std::ofstream(dir_.path() / "checkpoints.json") << json_dumps(list, {.indent = 4, .decimals_as_text = false});
    return read_json("checkpoints.json", json::array(), dir_.path());
  }
};

TEST_F(Checkpointed, FileShapeAndMissingFile) {
  EXPECT_EQ(read_json("checkpoints.json", json::array(), dir_.path()), json::array());
  EXPECT_TRUE(parse_checkpoints(read_json("checkpoints.json", json::array(), dir_.path())).empty());
  const auto chain = regtest_chain(2 * CHUNK_SIZE);
  const json data = write_checkpoints(chain, 2);
  const Checkpoints cps = parse_checkpoints(data);
  ASSERT_EQ(cps.size(), 2u);
  EXPECT_EQ(cps[1].hash, hash_header(chain[4031]));
  EXPECT_EQ(cps[1].target, FIRST_PERIOD_TARGET());
  EXPECT_EQ(cps[1].timestamp, chain[4031].timestamp);
  // Targets as texts; a malformed entry drops the whole list.
  json as_text = json::parse(R"([["00000000000000000000000000000000000000000000000000000000000000aa", "4096", 5]])");
  EXPECT_EQ(parse_checkpoints(as_text).at(0).target, 4096);
  // One defect each: a short hash, a missing field, an object in place of the list, a negative
  // target and a time given as text. The list is kept or dropped as a whole, so a half-read list
  // cannot move the checkpoints.
  struct Bad {
    const char* text;
  } bad[] = {{R"([["aa", 1, 5]])"}, {R"([[1, 2]])"}, {R"({"a": 1})"},
             {R"([["00000000000000000000000000000000000000000000000000000000000000aa", -1, 5]])"},
             {R"([["00000000000000000000000000000000000000000000000000000000000000aa", 1, "x"]])"}};
  for (const auto& b : bad) EXPECT_TRUE(parse_checkpoints(json::parse(b.text)).empty()) << b.text;
}

TEST_F(Checkpointed, PresizedRegionAndCheckpointHashes) {
  NetScope scope(set_regtest);
  const auto chain = regtest_chain(2 * CHUNK_SIZE + 10);
  auto best = load(write_checkpoints(chain, 2));
  // Two entries cover 2 * 2016 headers, so the last checkpoint is at 4031. The file is given that
  // length at once and the height already reads 4031, though not one header has been stored.
  EXPECT_EQ(best->max_checkpoint(), 4031);
  EXPECT_EQ(fs::file_size(headers_file()), 80u * 2016 * 2);
  EXPECT_EQ(best->height(), 4031);
  EXPECT_EQ(best->read_header(100), std::nullopt);  // never filled
  // Checkpoint heights are answered from the list, since the file has nothing there. Height 100 is
  // no checkpoint, so its hash stays unknown until chunk 0 arrives.
  EXPECT_EQ(best->get_hash(2015), hash_header(chain[2015]));
  EXPECT_EQ(best->get_hash(4031), hash_header(chain[4031]));
  EXPECT_EQ(best->get_timestamp(4031), chain[4031].timestamp);
  EXPECT_THROW(best->get_hash(100), MissingHeader);
  // Chunk 0 must end on the checkpoint.
  auto other = regtest_chain(CHUNK_SIZE, 99);
  // The other chain links well from the same genesis, and only its last header, at 2015, clashes
  // with the list. Checking that one hash pins the whole chunk, because each header commits to the
  // one before.
  EXPECT_THAT(error_text<BlockchainError>([&] { best->verify_chunk(0, concat(other)); }),
              ::testing::StartsWith("hash mismatches with expected: " + hash_header(chain[2015])));
  // Chunk 1 first, then chunk 0: the later chunk stays (no truncation).
  EXPECT_TRUE(best->connect_chunk(1, bh2u(concat(chain, 2016, 4032))));
  EXPECT_TRUE(best->connect_chunk(0, bh2u(concat(chain, 0, 2016))));
  EXPECT_EQ(best->read_header(3000), chain[3000]);
  EXPECT_EQ(best->read_header(100), chain[100]);
  // Above the checkpoints the chain grows header by header.
  EXPECT_TRUE(best->can_connect(chain[4032]));
  best->save_header(chain[4032]);
  EXPECT_EQ(best->height(), 4032);
  // One entry per whole chunk: heights 0 to 4032 hold two chunks and one header more.
  EXPECT_EQ(best->get_checkpoints().size(), 2u);
  EXPECT_EQ(best->get_checkpoints()[1][0], hash_header(chain[4031]));
}

TEST_F(Checkpointed, ExportedCheckpointsOfAnUnfilledRegionComeFromTheList) {
  NetScope scope(set_mainnet);  // mainnet: the targets come from the list too
  const auto chain = regtest_chain(2 * CHUNK_SIZE + 2);
  const json cps = write_checkpoints(chain, 2);
  auto best = load(cps);
  // Only the two headers above the checkpoints are stored (saving checks nothing).
  best->save_header(chain[4032]);
  best->save_header(chain[4033]);
  EXPECT_EQ(best->read_header(2015), std::nullopt);
  const json exported = best->get_checkpoints();
  ASSERT_EQ(exported.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    // Hash and time are compared entry by entry; the target takes part in the comparison of the
    // parsed lists below.
    EXPECT_EQ(exported[i][0], cps[i][0]) << i;
    EXPECT_EQ(exported[i][2], cps[i][2]) << i;
  }
  // Written out and read back, they describe the same chain.
  EXPECT_EQ(parse_checkpoints(exported), parse_checkpoints(cps));
}

TEST_F(Checkpointed, ForksBelowMaxCheckpointAreRefusedAndDeleted) {
  NetScope scope(set_regtest);
  LogCapture log(true);
  const auto chain = regtest_chain(2 * CHUNK_SIZE + 10);
  const json cps = write_checkpoints(chain, 1);
  auto best = load(cps);
  auto list = std::make_shared<const Checkpoints>(parse_checkpoints(cps));
  // The first two forkpoints lie inside the checkpointed chunk and 2015 is the checkpoint itself.
  // The first height where a branch may leave is 2016, one above it.
  for (std::int64_t forkpoint : {1, 100, 2015}) {
    EXPECT_EQ(error_text<BlockchainError>([&] {
                Blockchain(*config_, forkpoint, best, hash_header(chain[forkpoint]), hash_header(chain[forkpoint - 1]),
                           list);
              }),
              "cannot fork below max checkpoint. forkpoint: " + std::to_string(forkpoint));
  }
  EXPECT_NO_THROW(Blockchain(*config_, 2016, best, hash_header(chain[2016]), hash_header(chain[2015]), list));
  // A stale fork file at 100 is removed at start.
  const std::string name = "fork2_100_" + stripped(hash_header(chain[99])) + "_" + stripped(hash_header(chain[100]));
  // The content does not matter: the name gives forkpoint 100, which is below the checkpoint at
  // 2015, and that is the reason named in the log.
  std::ofstream(forks_dir() / name) << "x";
  load(cps);
  EXPECT_FALSE(fs::exists(forks_dir() / name));
  EXPECT_TRUE(log.contains("[blockchain] deleting chain " + name + ": deleting fork below max checkpoint"));
}

TEST_F(Checkpointed, MainnetTargetsAndWorkFromCheckpoints) {
  NetScope scope(set_mainnet);
  json cps = json::array({json::array({std::string(64, '1'), json_decimal(Decimal::from_int(MAX_TARGET())), 1000}),
                          json::array({std::string(64, '2'), json_decimal(Decimal::from_int(MAX_TARGET() / 2)), 2000})});
  auto best = load(cps);
  EXPECT_EQ(best->get_target(0), MAX_TARGET());
  EXPECT_EQ(best->get_target(1), MAX_TARGET() / 2);
  EXPECT_EQ(best->get_timestamp(2015), 1000u);
  EXPECT_EQ(best->get_hash(4031), std::string(64, '2'));
  const Target w_first = work_of_target(FIRST_PERIOD_TARGET());
  const Target w0 = work_of_target(MAX_TARGET());
  // The target from entry 0 applies to chunk 1, so chunk 0 counts with the first period's target
  // and chunk 1 with MAX_TARGET. Entry 1 would only matter from height 4032. The file has no
  // headers, so all of this comes from the list.
  EXPECT_EQ(best->get_chainwork(4031), 2016 * w_first + 2016 * w0);
}

// ---------------------------------------------------------------------------
// Chain rules: the work a full node counts, the minimum work, checkpoint hashes

// Headers whose bits differ from one to the next (regtest checks none).
std::vector<BlockHeader> mixed_bits_chain(int count, std::uint32_t salt = 1) {
  static constexpr std::uint32_t kBits[] = {0x207fffff, 0x1e0ffff0, 0x1d00ffff, 0x1a01a0f6};
  std::vector<BlockHeader> out{regtest_genesis()};
  // The index steps through the four bits in turn, as 7 leaves 3 when divided by 4, and the salt
  // shifts the start. With salt 1, height 1 takes entry 0 and height 2 takes entry 3. Neighbours
  // always differ in work, so a sum that skips or repeats a header shows up.
  for (int h = 1; h < count; ++h)
    out.push_back(make_header(h, hash_header(out.back()), salt, 0, kBits[(h * 7 + salt) % 4]));
  return out;
}

// Adds up the bits directly, with no cache or chunks, as the reference for get_real_chainwork. The
// height `to` is included.
Target summed_work(const std::vector<BlockHeader>& headers, std::size_t to) {
  Target total = 0;
  for (std::size_t i = 0; i <= to; ++i) total += work_of_bits(headers[i].bits);
  return total;
}

ChainRules rules_with(std::optional<Target> minimum, std::map<std::int64_t, std::string> hashes = {}) {
  ChainRules rules;
  rules.minimum_work = std::move(minimum);
  rules.checkpoint_hashes = std::move(hashes);
  return rules;
}

TEST_F(ChainStore, RealChainWorkSumsEveryHeadersBitsAcrossChunksAndForks) {
  NetScope scope(set_regtest);
  const auto chain = mixed_bits_chain(CHUNK_SIZE + 20);
  auto best = main_with(chain);
  ASSERT_EQ(best->height(), CHUNK_SIZE + 19);
  // The tip first (it fills the per-chunk cache), then heights inside and at
  // the end of the cached chunk, in and after the first chunk.
  for (std::int64_t h : {std::int64_t{CHUNK_SIZE + 19}, std::int64_t{2015}, std::int64_t{10}, std::int64_t{0},
                         std::int64_t{2016}, std::int64_t{CHUNK_SIZE + 19}})
    EXPECT_EQ(best->get_real_chainwork(h), summed_work(chain, static_cast<std::size_t>(h))) << h;
  EXPECT_EQ(best->get_real_chainwork(), summed_work(chain, chain.size() - 1));
  // The height count stays what the test networks compare forks by.
  EXPECT_EQ(best->get_chainwork(2016), 2016);
  EXPECT_THROW(best->get_real_chainwork(CHUNK_SIZE + 20), MissingHeader);
  // A fork counts the parent's headers below its forkpoint and its own above.
  std::vector<BlockHeader> forked(chain.begin(), chain.begin() + 2020);
  for (int h = 2020; h < 2030; ++h) forked.push_back(make_header(h, hash_header(forked.back()), 7, 0, 0x1d00ffff));
  auto fork = Blockchain::fork(best, forked[2020]);
  // The fork ends at 2029, below the main chain's 2035, so no swap takes place and its headers
  // below 2020 still come from the parent.
  for (int h = 2021; h < 2030; ++h) fork->save_header(forked[static_cast<std::size_t>(h)]);
  for (std::int64_t h : {2019, 2020, 2029})
    EXPECT_EQ(fork->get_real_chainwork(h), summed_work(forked, static_cast<std::size_t>(h))) << h;
}

TEST_F(Checkpointed, RealChainWorkTakesTheCheckpointTargetForAbsentHeaders) {
  NetScope scope(set_regtest);
  const auto chain = mixed_bits_chain(2 * CHUNK_SIZE + 5);
  auto best = load(write_checkpoints(chain, 1));
  // Stores the headers above the checkpoint only. The region of chunk 0 keeps its length in the
  // file but stays empty, which the next line confirms.
  for (std::size_t h = 2016; h < chain.size(); ++h) best->save_header(chain[h]);
  ASSERT_EQ(best->read_header(100), std::nullopt);
  // Chunk 0 is not stored: its headers count with the first period's target.
  const Target first_chunk = CHUNK_SIZE * work_of_target(FIRST_PERIOD_TARGET());
  Target above = 0;
  for (std::size_t h = 2016; h <= 2020; ++h) above += work_of_bits(chain[h].bits);
  EXPECT_EQ(best->get_real_chainwork(2020), first_chunk + above);
  EXPECT_EQ(best->get_real_chainwork(2015), first_chunk);
  // Below the last checkpoint a partial chunk with absent headers counts the
  // same way.
  EXPECT_EQ(best->get_real_chainwork(9), 10 * work_of_target(FIRST_PERIOD_TARGET()));
}

TEST_F(ChainStore, MinimumWorkDecidesWhetherTheChainCounts) {
  NetScope scope(set_regtest);
  const auto chain = mixed_bits_chain(30);
  // Holds heights 0 to 19; the last ten headers are kept back for the growth part below.
  auto best = main_with(std::vector<BlockHeader>(chain.begin(), chain.begin() + 20));
  const Target work = best->get_real_chainwork();
  struct Case {
    const char* what;
    // No value means the rule is off. Otherwise the chain's work must be at least this much, and a
    // chain with exactly the minimum counts.
    std::optional<Target> minimum;
    bool enough;
  } cases[] = {
      {"no minimum", std::nullopt, true},
      {"below the chain's work", work - 1, true},
      {"the chain's work", work, true},
      {"one more than the chain's work", work + 1, false},
      {"the work of a longer chain", summed_work(chain, 29), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set_chain_rules(rules_with(c.minimum));
    EXPECT_EQ(best->has_minimum_work(), c.enough);
  }
  // Growing past it: the last minimum is reached with the last header.
  for (std::size_t h = 20; h < 29; ++h) {
    // Headers 20 to 28 leave the chain short of the minimum. The answer is remembered, so this
    // also shows that a new tip makes the chain ask again.
    best->save_header(chain[h]);
    EXPECT_FALSE(best->has_minimum_work()) << h;
  }
  best->save_header(chain[29]);
  EXPECT_TRUE(best->has_minimum_work());
  // Remembered per tip and minimum: a higher minimum is checked again.
  set_chain_rules(rules_with(summed_work(chain, 29) + 1));
  EXPECT_FALSE(best->has_minimum_work());
}

TEST_F(ChainStore, ListedCheckpointHashRefusesOtherHeadersAtItsHeight) {
  NetScope scope(set_regtest);
  LogCapture log(true);
  const auto chain = regtest_chain(30);
  const auto other = make_branch(5, hash_header(chain[4]), 25, 99);  // leaves the chain at 5
  struct Case {
    const char* what;
    std::string listed_at_5;
    bool accepted;
  } cases[] = {
      {"the chain's own hash", hash_header(chain[5]), true},
      {"another block's hash", hash_header(other[0]), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both cases need an empty store, and fork files must go too, since the accepted case leaves
    // one behind.
    blockchains.clear();
    fs::remove(headers_file());
    fs::remove_all(forks_dir());
    auto best = load();
    // The rules are set after load() because loading installs the rules worked out from the
    // config, which would replace these.
    set_chain_rules(rules_with(std::nullopt, {{5, c.listed_at_5}}));
    // As a chunk: refused whole, nothing stored.
    EXPECT_EQ(best->connect_chunk(0, bh2u(concat(chain))), c.accepted);
    EXPECT_EQ(best->height(), c.accepted ? 29 : -1);
    if (!c.accepted) {
      EXPECT_TRUE(log.contains("verify_chunk idx 0 failed: hash mismatches with expected: " + c.listed_at_5 + " vs " +
                               hash_header(chain[5])));
      // Header by header: up to the listed height, not at it.
      for (std::size_t h = 0; h < 5; ++h) best->save_header(chain[h]);
      // The chain now ends at height 4. Its natural next header is refused as it is not the listed
      // one, while the other branch's header at height 5 has the listed hash and the right parent.
      EXPECT_FALSE(best->can_connect(chain[5]));
      EXPECT_TRUE(best->can_connect(other[0]));
    } else {
      // A branch that replaces the listed block cannot fork off.
      EXPECT_FALSE(best->can_connect(other[0], /*check_height=*/false));
      EXPECT_THAT(error_text<BlockchainError>([&] { Blockchain::fork(best, other[0]); }),
                  ::testing::HasSubstr("does not connect"));
      // One above the listed height can.
      const auto late = make_branch(6, hash_header(chain[5]), 1, 98);
      // The listed hash binds height 5 alone. A fork at 6 keeps that block and is free to go its
      // own way.
      EXPECT_NO_THROW(Blockchain::fork(best, late[0]));
    }
  }
}

TEST(CheckpointHashes, FileShapeAndRefusals) {
  const std::string a(64, 'a');
  // Heights must be plain decimal: no sign, no leading zero and within range. Hashes are taken in
  // either letter case and stored in lower case, as the first entry shows.
  struct Case {
    const char* text;
    std::map<std::int64_t, std::string> parsed;
    const char* error;  // empty: none
  } cases[] = {
      {R"({"1500": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "0": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})",
       {{0, a}, {1500, a}}, ""},
      {"{}", {}, ""},
      {"[]", {}, "not an object of heights and block hashes"},
      {R"([[1500, "aa"]])", {}, "not an object of heights and block hashes"},
      {R"({"x": "aa"})", {}, "\"x\" is not a block height"},
      {R"({"-1": "aa"})", {}, "\"-1\" is not a block height"},
      {R"({"015": "aa"})", {}, "\"015\" is not a block height"},
      {R"({"99999999999": "aa"})", {}, "\"99999999999\" is not a block height"},
      {R"({"5": 5})", {}, "the hash at height 5 is not a text"},
      {R"({"5": "abc"})", {}, "the hash at height 5 is not 64 hexadecimal digits"},
      // One bad entry drops the good ones with it.
      {R"({"1": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "2": "zz"})", {},
       "the hash at height 2 is not 64 hexadecimal digits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts with some text so that a parse without errors has to clear it; an untouched value
    // would fail the comparison.
    std::string error = "stale";
    EXPECT_EQ(parse_checkpoint_hashes(json::parse(c.text), &error), c.parsed);
    EXPECT_EQ(error, c.error);
  }
}

TEST(CheckpointHashes, ShippedListsAndMinimumWorkOfEachNetwork) {
  const auto& main_hashes = BitcoinMainnet().CHECKPOINT_HASHES();
  EXPECT_EQ(main_hashes.size(), 16u);
  EXPECT_EQ(main_hashes.at(1500), "841a2965955dd288cfa707a755d05a54e45f8bd476835ec9af4402a2b59a2967");
  EXPECT_EQ(main_hashes.at(721000), "198a7b4de1df9478e2463bd99d75b714eab235a2e63e741641dc8a759a9840e5");
  const auto& test_hashes = BitcoinTestnet().CHECKPOINT_HASHES();
  EXPECT_EQ(test_hashes.size(), 2u);
  EXPECT_EQ(test_hashes.at(2056), "17748a31ba97afdc9a4f86837a39d287e3e7c7290a08a1d816c5969c78a83289");
  EXPECT_TRUE(BitcoinRegtest().CHECKPOINT_HASHES().empty());
  EXPECT_TRUE(BitcoinSimnet().CHECKPOINT_HASHES().empty());
  EXPECT_EQ(hex_target(BitcoinMainnet().MINIMUM_CHAIN_WORK),
            hex_target("00000000000000000000000000000000000000000000146878abee06fa883e0a"));
  EXPECT_EQ(hex_target(BitcoinTestnet().MINIMUM_CHAIN_WORK),
            hex_target("000000000000000000000000000000000000000000000000004260a1758f04aa"));
  EXPECT_TRUE(BitcoinRegtest().MINIMUM_CHAIN_WORK.empty());
  EXPECT_TRUE(BitcoinSimnet().MINIMUM_CHAIN_WORK.empty());
  // The header store's rules are the network's.
  NetScope scope(set_testnet);
  // Selecting the network is enough to put its rules in force: no chain has been loaded at this
  // point.
  EXPECT_EQ(chain_rules()->minimum_work, hex_target(BitcoinTestnet().MINIMUM_CHAIN_WORK));
  EXPECT_EQ(chain_rules()->checkpoint_hashes, test_hashes);
}

TEST_F(ChainStore, RegtestSettingsReplaceTheRulesOnRegtestOnly) {
  const std::string h(64, 'b');
  struct Case {
    const char* what;
    void (*select)();
    // Settings as a user would give them. The minimum may be hexadecimal text, decimal text or a
    // number, and 0x1f4 is 500 in all three forms. A bad value is dropped with a warning and the
    // network's own rule stays. On testnet both settings are ignored without a word.
    json options;
    std::optional<Target> minimum;
    std::map<std::int64_t, std::string> hashes;
    const char* warning;  // empty: none
  } cases[] = {
      {"hex text", set_regtest, {{"regtest_minimum_chain_work", "0x1f4"}}, Target(500), {}, ""},
      {"number", set_regtest, {{"regtest_minimum_chain_work", 500}}, Target(500), {}, ""},
      {"decimal text", set_regtest, {{"regtest_minimum_chain_work", "500"}}, Target(500), {}, ""},
      {"bad text", set_regtest, {{"regtest_minimum_chain_work", "zz"}}, std::nullopt, {},
       "ignoring regtest_minimum_chain_work: not a non-negative number"},
      {"hashes", set_regtest, {{"regtest_checkpoint_hashes", {{"7", h}}}}, std::nullopt, {{7, h}}, ""},
      {"bad hashes", set_regtest, {{"regtest_checkpoint_hashes", {{"7", "x"}}}}, std::nullopt, {},
       "ignoring regtest_checkpoint_hashes: the hash at height 7 is not 64 hexadecimal digits"},
      {"ignored on testnet", set_testnet,
       {{"regtest_minimum_chain_work", 5}, {"regtest_checkpoint_hashes", {{"7", h}}}},
       hex_target(BitcoinTestnet().MINIMUM_CHAIN_WORK), BitcoinTestnet().CHECKPOINT_HASHES(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    NetScope scope(c.select);
    const std::string d = dir_.str();
    SimpleConfig config(c.options, SimpleConfig::ReadUserConfig{}, [d] { return std::optional<std::string>(d); });
    // This only works the rules out and may log a warning. They take effect with read_blockchains
    // further down.
    const ChainRules rules = chain_rules_for(config);
    EXPECT_EQ(rules.minimum_work, c.minimum);
    EXPECT_EQ(rules.checkpoint_hashes, c.hashes);
    if (*c.warning) {
      EXPECT_TRUE(log.contains(c.warning)) << c.warning;
    }
    // Loading the chains puts them in force.
    read_blockchains(config);
    EXPECT_EQ(chain_rules()->minimum_work, c.minimum);
    // The chains were loaded with the local config of this round, so they are dropped before it
    // goes out of scope.
    blockchains.clear();
  }
}

// ---------------------------------------------------------------------------
// Loading at start

TEST_F(ChainStore, BestChainAfterLastCheckpointMustConnect) {
  NetScope scope(set_regtest);
  LogCapture log(true);
  const auto chain = regtest_chain(2 * CHUNK_SIZE + 5);
  // The target of 0 is harmless on regtest, where targets are not checked; the entry matters for
  // its hash at 2015.
  json cps = json::array({json::array({hash_header(chain[2015]), 0, chain[2015].timestamp})});
  auto best = load(cps);
  ASSERT_TRUE(best->connect_chunk(0, bh2u(concat(chain, 0, 2016))));
  for (int h = 2016; h < 2020; ++h) best->save_header(chain[h]);
  // Loading again keeps a chain that connects.
  blockchains.clear();
  best = load(cps);
  EXPECT_EQ(best->height(), 2019);
  // Corrupt header 2016: the best chain is dropped, and can grow again.
  {
    std::fstream f(headers_file(), std::ios::in | std::ios::out | std::ios::binary);
    // Skips the four version bytes of header 2016 and lands on the first byte of its previous
    // hash. The record stays complete but no longer links to the checkpoint.
    f.seekp(2016 * 80 + 4);
    f.put('\x55');
  }
  blockchains.clear();
  best = load(cps);
  EXPECT_TRUE(log.contains("[blockchain] deleting best chain. cannot connect header after last cp to last cp."));
  // The whole store is started afresh, not just cut at the bad header: the height falls back to
  // the checkpoint's 2015, and the headers of chunk 0 are gone as well.
  EXPECT_EQ(best->height(), 2015);
  EXPECT_EQ(best->read_header(10), std::nullopt);
  ASSERT_TRUE(best->can_connect(chain[2016]));
  best->save_header(chain[2016]);
  EXPECT_EQ(best->height(), 2016);
}

TEST_F(ChainStore, ForkFilesValidatedAtStart) {
  NetScope scope(set_regtest);
  LogCapture log(true);
  const auto main = regtest_chain(30);
  auto best = main_with(main);
  // Heights 20 to 24, well short of the main chain's 29, so the fork stays a fork and keeps its
  // file.
  const auto branch = make_branch(20, hash_header(main[19]), 5, 2);
  auto fork = Blockchain::fork(best, branch[0]);
  for (std::size_t i = 1; i < branch.size(); ++i) fork->save_header(branch[i]);
  const std::string good = fs::path(fork->path()).filename().string();
  EXPECT_EQ(good, "fork2_20_" + stripped(hash_header(main[19])) + "_" + stripped(hash_header(branch[0])));

  // Bad files beside it: no parent, wrong first hash, no link to the parent.
  const std::string orphan = "fork2_21_" + std::string(60, 'c') + "_" + stripped(hash_header(branch[1]));
  { std::ofstream(forks_dir() / orphan, std::ios::binary) << std::string(80, 'a'); }
  const std::string wrong_first = "fork2_22_" + stripped(hash_header(main[21])) + "_" + std::string(64, 'd');
  {
    // This record links to the main chain as it should, but its hash is not the one promised by
    // the file name, so only the first-hash check can catch it.
    Bytes raw = serialize_header(make_header(22, hash_header(main[21]), 4));
    std::ofstream(forks_dir() / wrong_first, std::ios::binary).write(reinterpret_cast<const char*>(raw.data()), 80);
  }
  // The opposite case: the file name gives the record's true hash and a parent hash that exists,
  // but the record itself names another parent.
  BlockHeader unlinked = make_header(23, std::string(64, 'e'), 5);
  const std::string no_link = "fork2_23_" + stripped(hash_header(main[22])) + "_" + stripped(hash_header(unlinked));
  {
    Bytes raw = serialize_header(unlinked);
    std::ofstream(forks_dir() / no_link, std::ios::binary).write(reinterpret_cast<const char*>(raw.data()), 80);
  }
  // Names that do not have the fork pattern are neither loaded nor deleted, which the final
  // listing confirms.
  std::ofstream(forks_dir() / "fork2_x_y") << "ignored";
  std::ofstream(forks_dir() / "fork2_24_a_b.tmp") << "ignored";

  blockchains.clear();
  best = load();
  EXPECT_EQ(blockchains.size(), 2u);
  auto loaded = blockchains.get(hash_header(branch[0]));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->parent(), best);
  EXPECT_EQ(loaded->height(), 24);
  EXPECT_EQ(loaded->read_header(10), main[10]);  // from the parent
  EXPECT_EQ(loaded->read_header(22), branch[2]);
  EXPECT_TRUE(log.contains("[blockchain] deleting chain " + orphan + ": cannot find parent for chain"));
  EXPECT_TRUE(log.contains("[blockchain] deleting chain " + wrong_first + ": incorrect first hash for chain"));
  EXPECT_TRUE(log.contains("[blockchain] deleting chain " + no_link + ": cannot connect chain to parent"));
  EXPECT_EQ(entries(forks_dir()), (std::vector<std::string>{good, "fork2_24_a_b.tmp", "fork2_x_y"}));
}

// ---------------------------------------------------------------------------
// Forks and swaps

TEST_F(ChainStore, ForkCreatedExtendedAndSwappedWhenStronger) {
  NetScope scope(set_regtest);
  const auto main = regtest_chain(30);  // heights 0..29
  auto best = main_with(main);
  const auto branch = make_branch(20, hash_header(main[19]), 12, 2);  // 20..31

  EXPECT_EQ(error_text<BlockchainError>([&] { Blockchain::fork(best, make_header(20, std::string(64, '9'), 3)); }),
            "forking header does not connect to parent chain");
  auto fork = Blockchain::fork(best, branch[0]);
  EXPECT_EQ(fork->forkpoint(), 20);
  EXPECT_EQ(fork->get_prev_hash(), hash_header(main[19]));
  EXPECT_EQ(fork->get_id(), hash_header(branch[0]));
  EXPECT_EQ(check_header(branch[0]), fork);
  EXPECT_EQ(can_connect(branch[1]), fork);
  EXPECT_EQ(get_chains_that_contain_header(10, hash_header(main[10])),
            (std::vector<std::shared_ptr<Blockchain>>{best, fork}));
  // Equal work (29 vs 29) does not swap.
  for (int i = 1; i < 10; ++i) fork->save_header(branch[i]);
  EXPECT_EQ(fork->height(), 29);
  EXPECT_EQ(get_best_chain(), best);
  EXPECT_EQ(best->read_header(25), main[25]);
  EXPECT_EQ(get_chains_that_contain_header(10, hash_header(main[10])).size(), 2u);
  // While the main chain has a fork at 20, its own branch is counted from there: it is named after
  // its header 20 and is ten headers long, 20 to 29.
  EXPECT_EQ(best->get_name(), stripped(hash_header(main[20])).substr(0, 10));
  EXPECT_EQ(best->get_branch_size(), 10);

  // One more header: the fork is stronger and takes the main file.
  const std::string old_fork_file = fork->path();
  // Height 30 beats 29, and save_header itself carries out the swap. Both objects live on but
  // trade file, parent, forkpoint and id, so a pointer to a chain remains valid while its role may
  // change with any save.
  fork->save_header(branch[10]);
  EXPECT_EQ(get_best_chain(), fork);
  EXPECT_EQ(fork->parent(), nullptr);
  EXPECT_EQ(fork->forkpoint(), 0);
  EXPECT_EQ(fork->get_id(), BitcoinRegtest().GENESIS);
  EXPECT_EQ(fork->path(), headers_file().string());
  EXPECT_EQ(fork->height(), 30);
  EXPECT_EQ(best->parent(), fork);
  EXPECT_EQ(best->forkpoint(), 20);
  EXPECT_EQ(best->get_id(), hash_header(main[20]));
  EXPECT_EQ(best->height(), 29);
  EXPECT_FALSE(fs::exists(old_fork_file));
  const std::string renamed =
      "fork2_20_" + stripped(hash_header(main[19])) + "_" + stripped(hash_header(main[20]));
  EXPECT_EQ(entries(forks_dir()), std::vector<std::string>{renamed});
  // The main file holds heights 0 to 30. The fork file holds only what the old branch has of its
  // own, heights 20 to 29, and gets the rest from its parent.
  EXPECT_EQ(fs::file_size(headers_file()), 31u * 80);
  EXPECT_EQ(fs::file_size(forks_dir() / renamed), 10u * 80);
  EXPECT_EQ(fork->read_header(25), branch[5]);
  EXPECT_EQ(fork->read_header(5), main[5]);
  EXPECT_EQ(best->read_header(25), main[25]);
  EXPECT_EQ(blockchains.get(hash_header(main[20])), best);
  // Registry ids follow the header at the forkpoint. The winner is now filed under the genesis, so
  // the id it had as a fork must be gone.
  EXPECT_FALSE(blockchains.contains(hash_header(branch[0])));
  // The registry maps chains to the headers they hold.
  EXPECT_EQ(check_header(branch[10]), fork);
  EXPECT_EQ(check_header(main[29]), best);
  EXPECT_EQ(get_chains_that_contain_header(5, hash_header(main[5])),
            (std::vector<std::shared_ptr<Blockchain>>{fork, best}));
  // The old main branch keeps growing as a fork.
  EXPECT_TRUE(best->can_connect(make_header(30, hash_header(main[29]), 1)));
  fork->save_header(branch[11]);
  EXPECT_EQ(fork->height(), 31);

  // After a restart the same layout is read back.
  blockchains.clear();
  auto reloaded = load();
  EXPECT_EQ(reloaded->height(), 31);
  EXPECT_EQ(reloaded->read_header(31), branch[11]);
  auto side = blockchains.get(hash_header(main[20]));
  ASSERT_NE(side, nullptr);
  EXPECT_EQ(side->height(), 29);
  EXPECT_EQ(side->read_header(29), main[29]);
}

TEST_F(ChainStore, SwapReparentsSiblingsAndChainsOfForks) {
  NetScope scope(set_regtest);
  const auto main = regtest_chain(40);  // 0..39
  auto best = main_with(main);
  // A low fork at 10 and a high fork at 30 of the main chain.
  auto low = Blockchain::fork(best, make_header(10, hash_header(main[9]), 5));
  auto high_branch = make_branch(30, hash_header(main[29]), 3, 6);
  auto high = Blockchain::fork(best, high_branch[0]);
  for (int i = 1; i < 3; ++i) high->save_header(high_branch[i]);
  // The middle fork at 20 grows past the main chain.
  auto mid_branch = make_branch(20, hash_header(main[19]), 25, 7);  // 20..44
  auto mid = Blockchain::fork(best, mid_branch[0]);
  // Stops at height 40, one above the main chain's 39, which is just enough to swap.
  for (int i = 1; i < 21; ++i) mid->save_header(mid_branch[i]);
  ASSERT_EQ(get_best_chain(), mid);
  // The fork at 10 branches below 20, so it now hangs on the new main chain;
  // the fork at 30 branches from the old main branch, which is now a fork.
  EXPECT_EQ(low->parent(), mid);
  EXPECT_EQ(high->parent(), best);
  EXPECT_EQ(best->parent(), mid);
  EXPECT_EQ(high->read_header(25), main[25]);
  EXPECT_EQ(high->read_header(31), high_branch[1]);
  EXPECT_EQ(low->read_header(5), main[5]);

  // The network-dialog helpers.
  EXPECT_EQ(mid->get_max_child(), 20);
  EXPECT_EQ(best->get_max_child(), 30);
  EXPECT_EQ(high->get_max_child(), std::nullopt);
  EXPECT_EQ(high->get_max_forkpoint(), 30);
  auto heights = high->get_parent_heights();
  // Each chain is listed with the last height it supplies on the way down: the fork up to its tip
  // at 32, the old main branch up to 29, just below the fork at 30, and the new main chain up to
  // 19.
  EXPECT_EQ(heights.size(), 3u);
  EXPECT_EQ(heights[high.get()], 32);
  EXPECT_EQ(heights[best.get()], 29);
  EXPECT_EQ(heights[mid.get()], 19);
  EXPECT_EQ(high->get_height_of_last_common_block_with_chain(*mid), 19);
  EXPECT_EQ(high->get_height_of_last_common_block_with_chain(*best), 29);
  // The low fork leaves at 10, before the others part from each other, so the last shared block is
  // 9.
  EXPECT_EQ(low->get_height_of_last_common_block_with_chain(*high), 9);
  auto children = mid->get_direct_children();
  EXPECT_EQ(children.size(), 2u);

  // A fork of a fork that outgrows its parent swaps with it, then with the
  // main chain: repeated rounds.
  auto grow = make_branch(33, hash_header(high_branch[2]), 20, 8);  // 33..52
  // On the way up to 52 it first passes its parent, whose tip is 39, and then the main chain,
  // whose tip is 40.
  for (const auto& h : grow) high->save_header(h);
  EXPECT_EQ(get_best_chain(), high);
  EXPECT_EQ(high->forkpoint(), 0);
  EXPECT_EQ(high->read_header(52), grow[19]);
  EXPECT_EQ(high->read_header(25), main[25]);
  EXPECT_EQ(high->read_header(31), high_branch[1]);
  EXPECT_EQ(fs::file_size(headers_file()), 53u * 80);
  for (const auto& chain : blockchains.values()) {
    // Each registered id is the hash at the chain's forkpoint.
    EXPECT_EQ(chain->get_hash(chain->forkpoint()), chain->get_id());
    if (chain->parent()) {
      EXPECT_TRUE(chain->parent()->check_hash(chain->forkpoint() - 1, *chain->get_prev_hash()));
    }
  }
  // The main chain and three forks. Only the forks have files of their own in the forks directory.
  EXPECT_EQ(blockchains.size(), 4u);
  EXPECT_EQ(entries(forks_dir()).size(), 3u);
}

// Every registered chain is one branch: each header it holds (below its
// forkpoint through its parents) links to the one before, and a fork's first
// header is not its parent's.
void expect_consistent_chains() {
  for (const auto& chain : blockchains.values()) {
    SCOPED_TRACE(fs::path(chain->path()).filename().string());
    // Starts at 1 because the genesis has no stored header before it. A failed assertion leaves
    // only this helper, so the calling test carries on.
    for (std::int64_t h = 1; h <= chain->height(); ++h) {
      const auto header = chain->read_header(h);
      ASSERT_TRUE(header) << h;
      ASSERT_EQ(header->prev_block_hash, chain->get_hash(h - 1)) << h;
    }
    if (const auto parent = chain->parent()) {
      EXPECT_EQ(chain->get_hash(chain->forkpoint() - 1), *chain->get_prev_hash());
      EXPECT_FALSE(parent->check_hash(chain->forkpoint(), chain->get_id()));
    }
  }
}

class InterruptedSwap : public ChainStore {
 protected:
  void SetUp() override {
    ChainStore::SetUp();
    set_regtest();
    main_ = regtest_chain(30);                               // 0..29
    branch_ = make_branch(20, hash_header(main_[19]), 11, 2);  // 20..30
    auto best = main_with(main_);
    fork_ = Blockchain::fork(best, branch_[0]);
    // Ends at height 29, level with the main chain. Saving branch_[10] in a test is then the one
    // step that triggers the swap.
    for (int i = 1; i < 10; ++i) fork_->save_header(branch_[i]);  // equal work: no swap yet
  }
  void TearDown() override {
    // The hook belongs to the process and may refer to variables of a finished test, so it is
    // removed before anything else runs.
    set_swap_fault_hook(nullptr);
    ChainStore::TearDown();
  }
  // It lies next to the headers file and not among the forks, so the listings of the forks
  // directory do not include it.
  fs::path journal() const { return dir_.path() / "blockchain_headers_swap"; }
  // The two names differ in the last part only, the first header of the branch in the file: the
  // old main branch after a swap, the new branch before it. The listing therefore tells which
  // state the disk is in.
  std::string swapped_fork_name() const {
    return "fork2_20_" + stripped(hash_header(main_[19])) + "_" + stripped(hash_header(main_[20]));
  }
  std::string fork_name() const {
    return "fork2_20_" + stripped(hash_header(main_[19])) + "_" + stripped(hash_header(branch_[0]));
  }
  // After a restart: the swap happened (the main file holds the branch)...
  void expect_swapped_after_restart() {
    // Only the disk is left to go by. load() has to find the journal, finish the swap and delete
    // the journal, and the checks below compare each header of both branches.
    blockchains.clear();
    auto best = load();
    EXPECT_FALSE(fs::exists(journal()));
    EXPECT_EQ(best->height(), 30);
    for (int h = 0; h <= 30; ++h) EXPECT_EQ(best->read_header(h), h < 20 ? main_[h] : branch_[h - 20]) << h;
    EXPECT_EQ(entries(forks_dir()), std::vector<std::string>{swapped_fork_name()});
    auto side = blockchains.get(hash_header(main_[20]));
    ASSERT_NE(side, nullptr);
    EXPECT_EQ(side->parent(), best);
    EXPECT_EQ(side->height(), 29);
    for (int h = 20; h < 30; ++h) EXPECT_EQ(side->read_header(h), main_[h]) << h;
    EXPECT_EQ(blockchains.size(), 2u);
    expect_consistent_chains();
  }
  // ...or it did not (both chains as they were before it).
  void expect_unswapped_after_restart() {
    blockchains.clear();
    auto best = load();
    EXPECT_FALSE(fs::exists(journal()));
    EXPECT_EQ(best->height(), 29);
    for (int h = 0; h < 30; ++h) EXPECT_EQ(best->read_header(h), main_[h]) << h;
    EXPECT_EQ(entries(forks_dir()), std::vector<std::string>{fork_name()});
    auto fork = blockchains.get(hash_header(branch_[0]));
    ASSERT_NE(fork, nullptr);
    EXPECT_EQ(fork->height(), 29);
    expect_consistent_chains();
  }

  std::vector<BlockHeader> main_, branch_;
  std::shared_ptr<Blockchain> fork_;
};

class InterruptedSwapAt : public InterruptedSwap, public ::testing::WithParamInterface<const char*> {};

TEST_P(InterruptedSwapAt, CrashLeavesTheSwapToTheNextStart) {
  const std::string step = GetParam();
  std::vector<std::string> seen;
  set_swap_fault_hook([&](std::string_view at) {
    seen.emplace_back(at);
    // Throwing from the hook stops the swap at this step with its files as they are, standing in
    // for a crash.
    if (at == step) throw std::runtime_error("power lost");
  });
  EXPECT_THROW(fork_->save_header(branch_[10]), std::runtime_error);
  set_swap_fault_hook(nullptr);
  // The journal must still be there whatever step failed, because it is what the next start
  // finishes the swap from.
  EXPECT_TRUE(fs::exists(journal()));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), step);
  expect_swapped_after_restart();
}

// The names must match what the swap reports to its hook. A name that is never reported would let
// the save succeed, and the test would fail on the missing exception.
INSTANTIATE_TEST_SUITE_P(Steps, InterruptedSwapAt,
                         ::testing::Values("journal written", "fork file written", "parent file written",
                                           "fork file renamed"));

TEST_F(InterruptedSwap, FailureOnceIsRetriedAtOnce) {
  LogCapture log(true);
  int failures = 0;
  set_swap_fault_hook([&](std::string_view at) {
    // The count goes up only at this step, and only its first visit throws. The final value of 2
    // is the failed attempt and the retry that went through.
    if (at == "parent file written" && failures++ == 0) throw FileSystemError(EIO, "disk hiccup");
  });
  fork_->save_header(branch_[10]);
  EXPECT_EQ(failures, 2);
  EXPECT_TRUE(log.contains("swap interrupted, trying once more: disk hiccup"));
  EXPECT_EQ(get_best_chain(), fork_);
  EXPECT_EQ(fork_->read_header(30), branch_[10]);
  EXPECT_FALSE(fs::exists(journal()));
  expect_consistent_chains();
  set_swap_fault_hook(nullptr);
  expect_swapped_after_restart();
}

TEST_F(InterruptedSwap, TornFilesAfterTheJournalArePutRight) {
  // The journal is on disk, then the machine loses writes it had not synced:
  // the main file got the branch's headers over its own without being cut,
  // and the fork file half of the old main branch.
  set_swap_fault_hook([](std::string_view at) {
    if (at == "journal written") throw std::runtime_error("power lost");
  });
  EXPECT_THROW(fork_->save_header(branch_[10]), std::runtime_error);
  set_swap_fault_hook(nullptr);
  {
    // Opened for reading and writing so that the file is not cut. Heights 20 to 24 now come from
    // the branch and 25 to 29 still from the old main chain, so the two parts do not link.
    std::fstream f(headers_file(), std::ios::in | std::ios::out | std::ios::binary);
    const Bytes over = concat(branch_, 0, 5);
    f.seekp(20 * 80);
    f.write(reinterpret_cast<const char*>(over.data()), static_cast<std::streamsize>(over.size()));
  }
  {
    const Bytes half = concat(main_, 20, 25);
    // Replaces the fork file by five of the old main branch's ten headers, still under the name
    // from before the swap. Branch headers 25 to 30 are now in neither chain file, so recovery can
    // take them only from the journal.
    std::ofstream f(forks_dir() / fork_name(), std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(half.data()), static_cast<std::streamsize>(half.size()));
  }
  expect_swapped_after_restart();
}

TEST_F(InterruptedSwap, UnfinishedJournalIsDropped) {
  LogCapture log(true);
  // A crash while the journal itself was written: its temporary file, or a
  // journal that does not check out, and both chain files untouched.
  std::ofstream(dir_.path() / "blockchain_headers_swap.tmp") << "VLTCSWP1 half";
  // It begins like a journal but the rest does not check out. Since the chain files were not
  // touched yet, dropping it loses nothing, and both chains load as they were.
  std::ofstream(journal()) << "VLTCSWP1 not a whole journal";
  expect_unswapped_after_restart();
  EXPECT_FALSE(fs::exists(dir_.path() / "blockchain_headers_swap.tmp"));
  EXPECT_TRUE(log.contains("[blockchain] dropping an unreadable swap journal"));
}

TEST_F(ChainStore, ForkMustBranchBelowTheTip) {
  NetScope scope(set_regtest);
  const auto main = regtest_chain(5);
  auto best = main_with(main);
  // Height 5 on top of the tip at 4 just extends the chain. A fork must replace a header that the
  // parent already has.
  EXPECT_EQ(error_text<BlockchainError>([&] { Blockchain::fork(best, make_header(5, hash_header(main[4]), 3)); }),
            "forking header does not branch below the tip of the parent chain");
}

TEST_F(ChainStore, ChunkSavedThroughForkAboveItsForkpoint) {
  NetScope scope(set_regtest);
  const auto main = regtest_chain(2100);
  auto best = load();
  ASSERT_TRUE(best->connect_chunk(0, bh2u(concat(main, 0, 2016))));
  ASSERT_TRUE(best->connect_chunk(1, bh2u(concat(main, 2016, 2030))));
  auto branch = make_branch(2020, hash_header(main[2019]), 40, 3);
  auto fork = Blockchain::fork(best, branch[0]);
  // A chunk of the fork's branch starting at 2016: headers below the
  // forkpoint are dropped.
  std::vector<BlockHeader> chunk(main.begin() + 2016, main.begin() + 2020);
  // The chunk now has 44 headers: four shared ones, 2016 to 2019, and the branch from 2020 to
  // 2059. A chunk always starts at a multiple of 2016, so the shared ones cannot be left out.
  chunk.insert(chunk.end(), branch.begin(), branch.end());
  ASSERT_TRUE(fork->connect_chunk(1, bh2u(concat(chunk))));
  // Saving a chunk can swap as well: height 2059 beats the main chain's 2029.
  EXPECT_EQ(get_best_chain(), fork);
  EXPECT_EQ(fork->height(), 2059);
  EXPECT_EQ(fork->read_header(2050), branch[30]);
  EXPECT_EQ(best->height(), 2029);
  EXPECT_EQ(best->forkpoint(), 2020);
}

TEST_F(ChainStore, ReadersRunWhileForksGrowAndSwap) {
  NetScope scope(set_regtest);
  const auto main = regtest_chain(60);
  auto best = main_with(main);
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::atomic<long> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      while (!done.load()) {
        try {
          for (const auto& chain : blockchains.values()) {
            const std::int64_t h = chain->height();
            (void)chain->read_header(std::max<std::int64_t>(0, h - t));
            (void)chain->get_parent_heights();
            (void)check_header(main[static_cast<std::size_t>(10 + t)]);
            // Height 5 lies below every forkpoint used here, so each chain must return the same
            // header at any moment, even halfway through a swap. Tips may move between two calls,
            // which is why the other reads are made only to provoke exceptions.
            if (chain->read_header(5) != main[5]) failures++;
            reads++;
          }
        } catch (const std::exception&) {
          failures++;
        }
      }
    });
  }
  // Three rounds: a fork at 40 + 10 * round outgrows the main chain.
  for (int round = 0; round < 3; ++round) {
    auto current = get_best_chain();
    const std::int64_t old_height = current->height();
    const std::int64_t at = 40 + 10 * round;
    const auto old_header = current->read_header(at);
    // The length is chosen to end one above the old tip. In round 0 the tip is 59 and the fork
    // starts at 40, so 21 headers reach height 60.
    auto branch = make_branch(at, current->get_hash(at - 1), static_cast<int>(old_height - at + 2),
                              static_cast<std::uint32_t>(100 + round));
    auto fork = Blockchain::fork(current, branch[0]);
    for (std::size_t i = 1; i < branch.size(); ++i) fork->save_header(branch[i]);
    EXPECT_EQ(get_best_chain(), fork);
    EXPECT_EQ(fork->height(), old_height + 1);
    // The beaten chain now reads this header from a fork file instead of the main file, and the
    // content must be the same.
    EXPECT_EQ(current->read_header(at), old_header);
    EXPECT_EQ(current->forkpoint(), at);
  }
  // Gives the readers time for some reads before they are stopped; the swaps alone might be over
  // before the threads got going.
  test_support::wait_until([&] { return reads.load() > 20; });
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(blockchains.size(), 4u);
  EXPECT_EQ(get_best_chain()->read_header(5), main[5]);
}

// ---------------------------------------------------------------------------
// A real regtest chain

TEST_F(ChainStore, RealRegtestChainFromLitecoind) {
  if (!LitecoindNode::available()) GTEST_SKIP() << LitecoindNode::kMissingMessage;
  NetScope scope(set_regtest);
  LitecoindNode& node = LitecoindNode::shared();
  const int want = 2100;
  // The node is shared and may already have blocks from other tests, so only the missing ones are
  // mined. Blocks beyond `want` do no harm, as just the first 2100 headers are fetched.
  const std::int64_t have = node.rpc("getblockcount").get<std::int64_t>();
  if (have < want - 1) {
    node.create_wallet("w");
    node.generate_to_address(static_cast<int>(want - 1 - have), node.get_new_address("legacy", "w"));
  }
  std::string hex;
  std::vector<std::string> hashes;
  for (int h = 0; h < want; ++h) {
    hashes.push_back(node.rpc("getblockhash", json::array({h})).get<std::string>());
    // With false the node returns the raw header as hexadecimal text, 160 characters each, so the
    // joined text can be cut at 2016 * 160 to get chunk 0.
    hex += node.rpc("getblockheader", json::array({hashes.back(), false})).get<std::string>();
  }
  ASSERT_EQ(hashes[0], BitcoinRegtest().GENESIS);
  auto best = load();
  const std::string chunk0 = hex.substr(0, 2016 * 160);
  const std::string rest = hex.substr(2016 * 160);
  // Chunk 1 before chunk 0 cannot connect.
  EXPECT_FALSE(best->connect_chunk(1, rest));
  ASSERT_TRUE(best->connect_chunk(0, chunk0));
  ASSERT_TRUE(best->connect_chunk(1, rest));
  EXPECT_EQ(best->height(), want - 1);
  for (int h : {0, 1, 2015, 2016, want - 1}) EXPECT_EQ(best->get_hash(h), hashes[h]) << h;
  const auto tip = best->header_at_tip();
  ASSERT_TRUE(tip);
  const json node_tip = node.rpc("getblockheader", json::array({hashes.back(), true}));
  EXPECT_EQ(tip->timestamp, node_tip["time"].get<std::uint32_t>());
  EXPECT_EQ(tip->merkle_root, node_tip["merkleroot"].get<std::string>());
  EXPECT_EQ(tip->prev_block_hash, node_tip["previousblockhash"].get<std::string>());
  // The store survives a restart.
  blockchains.clear();
  best = load();
  EXPECT_EQ(best->height(), want - 1);
  EXPECT_EQ(best->get_hash(2050), hashes[2050]);
  // Its checkpoints describe this chain.
  const json cps = best->get_checkpoints();
  // 2100 headers contain one whole chunk, so there is one checkpoint, at height 2015.
  ASSERT_EQ(cps.size(), 1u);
  EXPECT_EQ(cps[0][0], hashes[2015]);
  // The work the node counts, inside and across the first chunk.
  for (int h : {0, 1, 2015, 2016, want - 1}) {
    const json header = node.rpc("getblockheader", json::array({hashes[static_cast<std::size_t>(h)], true}));
    // The heights cover the first header, a position early in the chunk, the chunk's end, the step
    // into the next chunk and the tip. These are the places where a sum kept per chunk could be
    // off by one header.
    EXPECT_EQ(best->get_real_chainwork(h), hex_target(header["chainwork"].get<std::string>())) << h;
  }
}

}  // namespace
