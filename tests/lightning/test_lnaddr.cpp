// Lightning invoices: the BOLT 11 examples (as published and moved to the
// Litecoin prefixes), the invalid examples, amount texts, every tagged
// field in both directions, encoding refusals, signatures with and without
// an explicit payee key, and the connection-string hook.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/constants.h"
#include "core/crypto.h"
#include "core/decimal.h"
#include "core/ecc.h"
#include "core/exceptions.h"
#include "core/segwit_addr.h"
#include "core/util.h"
#include "lightning/lnaddr.h"
#include "lightning/lnutil.h"
#include "tests/support/test_util.h"

namespace vantorel::ln {
namespace {

using test_support::error_text;

// Every BOLT 11 example is signed with this key.
const Bytes kPriv = bfh("e126f68f7eafcc8b74f54d269fe206be715000f94dac067d1c04a8ca3b2db734");
// The compressed public key of kPriv. An invoice without an n field does not name its payee, so
// decoding has to recover exactly this key from the signature.
const std::string kPayee = "03e7156ae33b0a208d0744199163177e909e80176e55d97a2f221ede0f934dd9ad";
const std::string kHash = "0001020304050607080900010203040506070809000102030405060708090102";
// Fixed, because the date is part of the signed data and so of the text; with the current time no
// invoice text could be compared.
const std::int64_t kDate = 1496314658;
// SHA-256 of the long description of the "h" examples.
const std::string kCake =
    "One piece of chocolate cake, one icecream cone, one pickle, one slice of swiss cheese, one slice of salami, "
    "one lollypop, one piece of cherry pie, one sausage, one cupcake, and one slice of watermelon";
const std::string kCakeHash = "3925b6f67e2c340036ed12093dd44e0368df1b6ea26c53dbe4811f58fd5db8c1";

// The short channel id is given as 16 hex digits for its 8 bytes. The three numbers are the base
// fee, the proportional fee and the expiry delta, in the order a route hint holds them.
LnRouteHop hop(const std::string& node, const std::string& scid, std::uint32_t base, std::uint32_t prop,
               std::uint16_t delta) {
  return LnRouteHop{bfh(node), ShortChannelID::normalize(std::string_view(scid)), base, prop, delta};
}

// The data part of an invoice cut into its pieces by character arithmetic
// alone (no decoder of ours): the timestamp characters and the tagged
// fields, each as "<tag><2 length chars><data chars>", sorted.
struct InvoicePieces {
  std::string timestamp;
  std::vector<std::string> fields;
};

// Takes a well-formed invoice, as lengths and characters are not checked. Lower-casing comes first
// because CHARSET is in lower case. The separator is the last 1 in the text: the amount may
// contain others, but 1 is no data character. Sorting at the end lets invoices be compared whose
// fields come in a different order.
InvoicePieces pieces_of(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
  const std::string data = text.substr(text.rfind('1') + 1);
  // The 104 signature characters are 520 bits: 64 bytes of signature and one byte of recovery id.
  // What remains starts with the 35-bit timestamp in 7 characters.
  const std::string body = data.substr(0, data.size() - 6 - 104);  // checksum, signature
  InvoicePieces out{body.substr(0, 7), {}};
  std::size_t pos = 7;
  while (pos < body.size()) {
    // The two length characters are digits in base 32. A payment hash field starts with pp5: p
    // stands for 1 and 5 for 20, so it has 1 * 32 + 20 = 52 data characters.
    const std::size_t length = segwit_addr::CHARSET.find(body[pos + 1]) * 32 + segwit_addr::CHARSET.find(body[pos + 2]);
    out.fields.push_back(body.substr(pos, 3 + length));
    pos += 3 + length;
  }
  std::sort(out.fields.begin(), out.fields.end());
  return out;
}

// An invoice built from raw 5-bit groups and signed here, independently of
// lnencode: SHA-256 over the prefix and the zero-padded data bytes.
std::string sign_raw(const std::string& hrp, std::vector<std::uint8_t> groups, const Bytes& priv = kPriv) {
  // The groups are not checked, so a test can sign a body that lnencode would refuse to write and
  // still get past the decoder's checksum and signature checks.
  Bytes message(hrp.begin(), hrp.end());
  // Bits that do not fill a byte are padded with zeros, because the hash covers whole bytes. The 7
  // timestamp groups alone, 35 bits, would become 5 bytes.
  const auto bytes = *segwit_addr::convertbits(groups, 5, 8, true);
  message.insert(message.end(), bytes.begin(), bytes.end());
  const Bytes hash = sha256(message);
  // The hash function handed in ignores its argument and returns the hash made above, so the
  // signature is over that hash and not over a digest of sign_message's own making.
  const Bytes sig65 = ECPrivkey(priv).sign_message(message, true, [&hash](ByteSpan) { return hash; });
  Bytes sig(sig65.begin() + 1, sig65.end());
  // sign_message puts a header byte first, 31 to 34 for the recovery ids 0 to 3. An invoice holds
  // the bare id, and at the end. The 65 bytes are 520 bits and so exactly 104 groups, with nothing
  // padded.
  sig.push_back(static_cast<std::uint8_t>(sig65[0] - 31));
  const auto sig_groups = *segwit_addr::convertbits(sig, 8, 5, true);
  groups.insert(groups.end(), sig_groups.begin(), sig_groups.end());
  return segwit_addr::bech32_encode(segwit_addr::Encoding::BECH32, hrp, groups);
}

// Writes the most significant group first: 52 in two groups gives 1, 20. Bits beyond 5 * count are
// dropped silently, so the caller picks a count that fits; the callers here use 2 for lengths and
// 7 for timestamps.
std::vector<std::uint8_t> groups_of_uint(std::uint64_t v, int count) {
  std::vector<std::uint8_t> out;
  for (int i = count - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>((v >> (5 * i)) & 31));
  return out;
}

// A field header and `count` zero groups.
std::vector<std::uint8_t> zero_field(char tag, int count) {
  // For p and 52 this gives 1, then the length as 1, 20, then 52 zeros. The data therefore starts
  // at index 3, which tests use to alter a hash. Two length groups can express at most 1023.
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(segwit_addr::CHARSET.find(tag))};
  const auto len = groups_of_uint(static_cast<std::uint64_t>(count), 2);
  out.insert(out.end(), len.begin(), len.end());
  out.insert(out.end(), static_cast<std::size_t>(count), 0);
  return out;
}

// The two must be different vectors: insert may not take a range out of the vector it changes.
void append(std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) { a.insert(a.end(), b.begin(), b.end()); }

// The timestamp kDate and the d field "x", for hand-built invoices.
std::vector<std::uint8_t> body_without_hash() {
  // An invoice made of this alone is refused for having no payment hash, which the tests of
  // skipped fields build on.
  auto g = groups_of_uint(static_cast<std::uint64_t>(kDate), 7);
  append(g, {13, 0, 2, 15, 0});  // 'd', length 2, 'x' = 0x78 -> 01111 000(00)
  return g;
}

// The same with a payment hash of zeros.
std::vector<std::uint8_t> minimal_body() {
  // A hash of 256 bits needs 52 groups, 260 bits, the last 4 being padding. With it the body
  // decodes, so tests append the field they are about and know that the rest is accepted.
  auto g = body_without_hash();
  append(g, zero_field('p', 52));
  return g;
}

// ---------------------------------------------------------------------------
// The published examples

struct BoltExample {
  // A row holds both what decoding must give and what lnencode is fed, so the same data drives the
  // tests in both directions.
  const char* name;
  std::string invoice;
  std::string bolt_currency;  // "bc" / "tb"
  std::string ltc_currency;   // the Litecoin network of the same kind
  // In coins, as decimal text, so that the value does not pass through a binary fraction; empty
  // when the prefix has no amount.
  std::optional<std::string> amount;
  std::int64_t date;
  std::string paymenthash;
  std::optional<std::string> secret;
  // In the order lnencode writes them (after p and s); "f" as the Litecoin
  // address of the same hash; "c" as a tag.
  std::vector<LnTag> tags;
  // 18 in the rows whose invoice has no c field, as that is the default the decoder reports.
  std::int64_t min_final_cltv_expiry;
  // lnencode with the BOLT prefix gives the published text (fields in our
  // order and no fallback address).
  bool reproducible;
};

const std::vector<BoltExample>& bolt_examples() {
  // Built at the first call and then shared by reference. The rows marked as not reproducible have
  // a fallback address, or a payment secret that stands after the description where lnencode
  // writes it right after the hash. The upper-case row repeats the row before it, since bech32
  // allows either case but no mixture.
  static const std::vector<BoltExample> examples = {
      {"donation",
       "lnbc1pvjluezpp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqdpl2pkx2ctnv5sxxmmwwd5kgetjypeh2ursdae8g6"
       "twvus8g6rfwvs8qun0dfjkxaq8rkx3yf5tcsyz3d73gafnh3cax9rn449d9p5uxz9ezhhypd0elx87sjle52x86fux2ypatgddc6k63n7erqz"
       "25le42c4u4ecky03ylcqca784w",
       "bc", "ltc", std::nullopt, kDate, kHash, std::nullopt,
       {{'d', std::string("Please consider supporting this project")}}, 18, true},
      {"coffee",
       "lnbc2500u1pvjluezpp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqdq5xysxxatsyp3k7enxv4jsxqzpuaztrnwngz"
       "n3kdzw5hydlzf03qdgm2hdq27cqv3agm2awhz5se903vruatfhq77w3ls4evs3ch9zw97j25emudupq63nyw24cg27h2rspfj9srp",
       "bc", "ltc", "0.0025", kDate, kHash, std::nullopt,
       {{'d', std::string("1 cup coffee")}, {'x', std::int64_t{60}}}, 18, true},
      {"nonsense",
       "lnbc2500u1pvjluezpp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqdpquwpc4curk03c9wlrswe78q4eyqc7d8d0xq"
       "zpuyk0sg5g70me25alkluzd2x62aysf2pyy8edtjeevuv4p2d5p76r4zkmneet7uvyakky2zr4cusd45tftc9c5fh0nnqpnl2jfll544esqch"
       "srny",
       "bc", "ltc", "0.0025", kDate, kHash, std::nullopt,
       {{'d', std::string("ナンセンス 1杯")}, {'x', std::int64_t{60}}}, 18, true},
      {"hashed description",
       "lnbc20m1pvjluezpp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqhp58yjmdan79s6qqdhdzgynm4zwqd5d7xmw5fk9"
       "8klysy043l2ahrqscc6gd6ql3jrc5yzme8v4ntcewwz5cnw92tz0pc8qcuufvq7khhr8wpald05e92xw006sq94mg8v2ndf4sefvf9sygkshp5"
       "zfem29trqq2yxxz7",
       "bc", "ltc", "0.02", kDate, kHash, std::nullopt, {{'h', bfh(kCakeHash)}}, 18, true},
      {"testnet P2PKH fallback",
       "lntb20m1pvjluezhp58yjmdan79s6qqdhdzgynm4zwqd5d7xmw5fk98klysy043l2ahrqspp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsy"
       "qcyq5rqwzqfqypqfpp3x9et2e20v6pu37c5d9vax37wxq72un98kmzzhznpurw9sgl2v0nklu2g4d0keph5t7tj9tcqd8rexnd07ux4uv2cjvc"
       "qwaxgj7v4uwn5wmypjd5n69z2xm3xgksg28nwht7f6zspwp3f9t",
       "tb", "tltc", "0.02", kDate, kHash, std::nullopt,
       {{'h', bfh(kCakeHash)}, {'f', std::string("mk2QpYatsKicvFVuTAQLBryyccRXMUaGHP")}}, 18, false},
      {"P2PKH fallback and route hint",
       "lnbc20m1pvjluezpp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqhp58yjmdan79s6qqdhdzgynm4zwqd5d7xmw5fk9"
       "8klysy043l2ahrqsfpp3qjmp7lwpagxun9pygexvgpjdc4jdj85fr9yq20q82gphp2nflc7jtzrcazrra7wwgzxqc8u7754cdlpfrmccae92q"
       "gzqvzq2ps8pqqqqqqpqqqqq9qqqvpeuqafqxu92d8lr6fvg0r5gv0heeeqgcrqlnm6jhphu9y00rrhy4grqszsvpcgpy9qqqqqqgqqqqq7qqzq"
       "j9n4evl6mr5aj9f58zp6fyjzup6ywn3x6sk8akg5v4tgn2q8g4fhx05wf6juaxu9760yp46454gpg5mtzgerlzezqcqvjnhjh8z3g2qqdhhwkj",
       "bc", "ltc", "0.02", kDate, kHash, std::nullopt,
       {{'h', bfh(kCakeHash)},
        {'f', std::string("LKes97HFbh3dxrvhiMohYXyzYJPTK37n7u")},
        {'r', LnRouteHint{hop("029e03a901b85534ff1e92c43c74431f7ce72046060fcf7a95c37e148f78c77255",
                              "0102030405060708", 1, 20, 3),
                          hop("039e03a901b85534ff1e92c43c74431f7ce72046060fcf7a95c37e148f78c77255",
                              "030405060708090a", 2, 30, 4)}}},
       18, false},
      {"P2SH fallback",
       "lnbc20m1pvjluezhp58yjmdan79s6qqdhdzgynm4zwqd5d7xmw5fk98klysy043l2ahrqspp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsy"
       "qcyq5rqwzqfqypqfppj3a24vwu6r8ejrss3axul8rxldph2q7z9kmrgvr7xlaqm47apw3d48zm203kzcq357a4ls9al2ea73r8jcceyjtya6fu5"
       "wzzpe50zrge6ulk4nvjcpxlekvmxl6qcs9j3tz0469gq5g658y",
       "bc", "ltc", "0.02", kDate, kHash, std::nullopt,
       {{'h', bfh(kCakeHash)}, {'f', std::string("MLy36ApB4YZb2cBtTc1uYJhYsP2JkYokaf")}}, 18, false},
      {"P2WPKH fallback",
       "lnbc20m1pvjluezhp58yjmdan79s6qqdhdzgynm4zwqd5d7xmw5fk98klysy043l2ahrqspp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsy"
       "qcyq5rqwzqfqypqfppqw508d6qejxtdg4y5r3zarvary0c5xw7kepvrhrm9s57hejg0p662ur5j5cr03890fa7k2pypgttmh4897d3raaq85a29"
       "3e9jpuqwl0rnfuwzam7yr8e690nd2ypcq9hlkdwdvycqa0qza8",
       "bc", "ltc", "0.02", kDate, kHash, std::nullopt,
       {{'h', bfh(kCakeHash)}, {'f', std::string("ltc1qw508d6qejxtdg4y5r3zarvary0c5xw7kgmn4n9")}}, 18, false},
      {"P2WSH fallback",
       "lnbc20m1pvjluezhp58yjmdan79s6qqdhdzgynm4zwqd5d7xmw5fk98klysy043l2ahrqspp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsy"
       "qcyq5rqwzqfqypqfp4qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3q28j0v3rwgy9pvjnd48ee2pl8xrpxysd5g44td63"
       "g6xcjcu003j3qe8878hluqlvl3km8rm92f5stamd3jw763n3hck0ct7p8wwj463cql26ava",
       "bc", "ltc", "0.02", kDate, kHash, std::nullopt,
       {{'h', bfh(kCakeHash)},
        {'f', std::string("ltc1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3qmu8tk5")}},
       18, false},
      {"pico amount, expiry, cltv and route hint",
       "lnbc9678785340p1pwmna7lpp5gc3xfm08u9qy06djf8dfflhugl6p7lgza6dsjxq454gxhj9t7a0sd8dgfkx7cmtwd68yetpd5s9xar0wfjn5g"
       "pc8qhrsdfq24f5ggrxdaezqsnvda3kkum5wfjkzmfqf3jkgem9wgsyuctwdus9xgrcyqcjcgpzgfskx6eqf9hzqnteypzxz7fzypfhg6trddjhy"
       "grcyqezcgpzfysywmm5ypxxjemgw3hxjmn8yptk7untd9hxwg3q2d6xjcmtv4ezq7pqxgsxzmnyyqcjqmt0wfjjq6t5v4khxxqyjw5qcqp2rzjq"
       "0gxwkzc8w6323m55m4jyxcjwmy7stt9hwkwe2qxmy8zpsgg7jcuwz87fcqqeuqqqyqqqqlgqqqqn3qq9qn07ytgrxxzad9hc4xt3mawjjt8znf"
       "v8xzscs7007v9gh9j569lencxa8xeujzkxs0uamak9aln6ez02uunw6rd2ht2sqe4hz8thcdagpleym0j",
       "bc", "ltc", "0.00967878534", 1572468703, "462264ede7e14047e9b249da94fefc47f41f7d02ee9b091815a5506bc8abf75f",
       std::nullopt,
       {{'d', std::string("Blockstream Store: 88.85 USD for Blockstream Ledger Nano S x 1, \"Back In My Day\" Sticker "
                          "x 2, \"I Got Lightning Working\" Sticker x 2 and 1 more items")},
        {'x', std::int64_t{604800}},
        {'c', std::int64_t{10}},
        {'r', LnRouteHint{hop("03d06758583bb5154774a6eb221b1276c9e82d65bbaceca806d90e20c108f4b1c7",
                              ShortChannelID::from_components(589390, 3312, 1).hex(), 1000, 2500, 40)}}},
       10, true},
      {"payment secret and features",
       "lnbc25m1pvjluezpp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqdq5vdhkven9v5sxyetpdeessp5zyg3zyg3zyg3zy"
       "g3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygs9q5sqqqqqqqqqqqqqqqpqsq67gye39hfg3zd8rgc80k32tvy9xk2xunwm5lzexnvpx6fd77en"
       "8qaq424dxgt56cag2dpt359k3ssyhetktkpqh24jqnjyw6uqd08sgptq44qu",
       "bc", "ltc", "0.025", kDate, kHash, std::string(64, '1'),
       {{'d', std::string("coffee beans")}, {'9', LnFeatures::from_bits({9, 15, 99})}}, 18, false},
      {"upper case",
       "LNBC25M1PVJLUEZPP5QQQSYQCYQ5RQWZQFQQQSYQCYQ5RQWZQFQQQSYQCYQ5RQWZQFQYPQDQ5VDHKVEN9V5SXYETPDEESSP5ZYG3ZYG3ZYG3ZY"
       "G3ZYG3ZYG3ZYG3ZYG3ZYG3ZYG3ZYG3ZYG3ZYGS9Q5SQQQQQQQQQQQQQQQPQSQ67GYE39HFG3ZD8RGC80K32TVY9XK2XUNWM5LZEXNVPX6FD77EN"
       "8QAQ424DXGT56CAG2DPT359K3SSYHETKTKPQH24JQNJYW6UQD08SGPTQ44QU",
       "bc", "ltc", "0.025", kDate, kHash, std::string(64, '1'),
       {{'d', std::string("coffee beans")}, {'9', LnFeatures::from_bits({9, 15, 99})}}, 18, false},
  };
  return examples;
}

// The tags a decoder gives for an example: "c" is kept apart, and outside
// ltc/tltc a fallback is its raw field bytes (checked separately).
std::vector<LnTag> decoded_tags(const BoltExample& ex, bool drop_fallback) {
  // The order of the remaining tags is kept, because expect_fields compares it too. For the
  // testnet fallback row, h and f become h alone when the fallback is dropped.
  std::vector<LnTag> out;
  for (const LnTag& t : ex.tags)
    if (t.tag != 'c' && !(drop_fallback && t.tag == 'f')) out.push_back(t);
  return out;
}

// Checks a decoded record against its row. The order of the tags counts, and unknown_tags must be
// empty, so a field the decoder skipped cannot pass unnoticed. An absent amount or signature ends
// the function, because the next line would dereference it.
void expect_fields(const LnAddr& addr, const BoltExample& ex, const std::string& currency, bool drop_fallback) {
  EXPECT_EQ(addr.currency, currency);
  if (ex.amount) {
    ASSERT_TRUE(addr.amount);
    EXPECT_EQ(*addr.amount, Decimal::from_string(*ex.amount));
  } else {
    EXPECT_FALSE(addr.amount);
  }
  EXPECT_EQ(addr.date, ex.date);
  EXPECT_EQ(bh2u(addr.paymenthash), ex.paymenthash);
  // Comparing two optionals makes a secret that should not be there fail just as a wrong or absent
  // one does.
  EXPECT_EQ(addr.payment_secret ? std::optional<std::string>(bh2u(*addr.payment_secret)) : std::nullopt, ex.secret);
  std::vector<LnTag> tags = addr.tags;
  // The fallback goes from both sides: decoded_tags leaves it out of the wanted list, and this
  // takes it out of the decoded one, where it is raw bytes and not the address in the row.
  if (drop_fallback) std::erase_if(tags, [](const LnTag& t) { return t.tag == 'f'; });
  EXPECT_EQ(tags, decoded_tags(ex, drop_fallback));
  EXPECT_TRUE(addr.unknown_tags.empty());
  EXPECT_EQ(addr.get_min_final_cltv_expiry(), ex.min_final_cltv_expiry);
  EXPECT_EQ(bh2u(addr.pubkey_bytes()), kPayee);
  ASSERT_TRUE(addr.signature);
  EXPECT_EQ(addr.signature->size(), 65u);
}

// The currency is a parameter so that a row can be written under either prefix. The fallbacks in
// the rows are Litecoin addresses, so under the published prefix only rows without one are
// encoded.
LnAddr example_addr(const BoltExample& ex, const std::string& currency) {
  LnAddr addr;
  addr.currency = currency;
  if (ex.amount) addr.amount = Decimal::from_string(*ex.amount);
  addr.date = ex.date;
  addr.paymenthash = bfh(ex.paymenthash);
  if (ex.secret) addr.payment_secret = bfh(*ex.secret);
  addr.tags = ex.tags;
  return addr;
}

TEST(LnAddrBoltExamples, DecodeAsPublished) {
  for (const BoltExample& ex : bolt_examples()) {
    SCOPED_TRACE(ex.name);
    const LnAddr addr = lndecode(ex.invoice, ex.bolt_currency);
    expect_fields(addr, ex, ex.bolt_currency, /*drop_fallback=*/true);
    // A fallback outside ltc/tltc stays the field's whole bytes: version
    // bits and hash (20 bytes for 165 bits, 33 for 265).
    for (const LnTag& t : addr.tags) {
      if (t.tag != 'f') continue;
      ASSERT_TRUE(std::holds_alternative<Bytes>(t.value));
      const std::size_t size = std::get<Bytes>(t.value).size();
      EXPECT_TRUE(size == 20 || size == 33) << size;
    }
  }
}

TEST(LnAddrBoltExamples, ReencodeWithPublishedPrefixGivesPublishedText) {
  // Counts the rows that were compared, so that clearing a reproducible flag cannot quietly shrink
  // the test. Five rows have it set.
  int reproduced = 0;
  for (const BoltExample& ex : bolt_examples()) {
    if (!ex.reproducible) continue;
    SCOPED_TRACE(ex.name);
    EXPECT_EQ(lnencode(example_addr(ex, ex.bolt_currency), kPriv), ex.invoice);
    ++reproduced;
  }
  EXPECT_EQ(reproduced, 5);
}

TEST(LnAddrBoltExamples, LitecoinPrefixKeepsEveryFieldAndRoundTrips) {
  for (const BoltExample& ex : bolt_examples()) {
    SCOPED_TRACE(ex.name);
    const std::string text = lnencode(example_addr(ex, ex.ltc_currency), kPriv);
    // Same hrp shape, same timestamp and the same fields character for
    // character (the fallback field carries only the hash), in any order.
    const std::string amount_text = ex.invoice.substr(2 + ex.bolt_currency.size(),
                                                      ex.invoice.rfind('1') - 2 - ex.bolt_currency.size());
    // The published amount is the part between currency and separator. In lnbc2500u1 the last 1 is
    // at index 9, and the 9 - 2 - 2 = 5 characters from index 4 are 2500u; an invoice without an
    // amount gives an empty text. The upper-case row makes the lower-casing necessary.
    std::string lower_amount = amount_text;
    std::transform(lower_amount.begin(), lower_amount.end(), lower_amount.begin(),
                   [](char c) { return static_cast<char>(std::tolower(c)); });
    EXPECT_EQ(text.substr(0, text.rfind('1')), "ln" + ex.ltc_currency + lower_amount);
    const InvoicePieces ours = pieces_of(text);
    const InvoicePieces theirs = pieces_of(ex.invoice);
    EXPECT_EQ(ours.timestamp, theirs.timestamp);
    // Equal pieces show that a new prefix leaves the fields alone. They can be compared only
    // because pieces_of sorts them: some published examples put h before p, and lnencode writes p
    // first.
    EXPECT_EQ(ours.fields, theirs.fields);

    const LnAddr addr = lndecode(text, ex.ltc_currency);
    expect_fields(addr, ex, ex.ltc_currency, /*drop_fallback=*/false);
    // Signing is deterministic: the decoded record signs to the same text.
    LnAddr again = addr;
    // The decoder moves c out of the tags, so encoding the decoded tags would lose that field. The
    // row's own tags are put back, while amount, date, hash and secret stay as decoded.
    again.tags.clear();
    for (const LnTag& t : ex.tags) again.tags.push_back(t);
    EXPECT_EQ(lnencode(again, kPriv), text);
  }
}

TEST(LnAddrBoltExamples, FieldsThatMustBeIgnored) {
  const std::string text =
      "lnbc25m1pvjluezpp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqdq5vdhkven9v5sxyetpdeessp5zyg3zyg3zyg3zy"
      "g3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygs9q5sqqqqqqqqqqqqqqqpqsq2qrqqqfppnqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqppnqqqq"
      "qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqpp4qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqhpnqqqq"
      "qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqhp4qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqspnqqqq"
      "qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqsp4qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqnp5qqqq"
      "qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqnpkqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq2jxxf"
      "snucm4jf4zwtznpaxphce606fvhvje5x7d4gw7n73994hgs7nteqvenq8a4ml8aqtchv5d9pf7l558889hp4yyrqv6a7zpq9fgpskqhza";
  // Fields of the wrong size do not fail the invoice: the usable p, s and d still count, and the
  // skipped ones are gathered in unknown_tags.
  const LnAddr addr = lndecode(text, "bc");
  EXPECT_EQ(bh2u(addr.paymenthash), kHash);
  EXPECT_EQ(bh2u(*addr.payment_secret), std::string(64, '1'));
  EXPECT_EQ(addr.get_description(), "coffee beans");
  EXPECT_EQ(bh2u(addr.pubkey_bytes()), kPayee);  // recovered: both "n" fields have the wrong size
  struct Skipped {
    char tag;
    std::size_t groups;
  };
  // Listed in the order they have in the text. A 32-byte hash or secret takes 52 groups, so 51 and
  // 53 are one off on either side; a 33-byte key takes 53, so for n the near misses are 52 and 54.
  const std::vector<Skipped> expected = {{'2', 3},  {'p', 51}, {'p', 53}, {'h', 51}, {'h', 53},
                                         {'s', 51}, {'s', 53}, {'n', 52}, {'n', 54}};
  ASSERT_EQ(addr.unknown_tags.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(addr.unknown_tags[i].tag, expected[i].tag) << i;
    EXPECT_EQ(addr.unknown_tags[i].groups.size(), expected[i].groups) << i;
  }
  // Outside ltc/tltc a fallback is raw bytes, whatever its version (19 here:
  // 10011 then zeros).  On ltc the same field is skipped (FallbackAddresses).
  ASSERT_TRUE(addr.get_tag('f'));
  // The field has 33 groups, 165 bits, of which 160 make 20 whole bytes. The first byte is 10011
  // followed by 000, which is 0x98, and the 19 zero bytes after it are the 38 digits.
  EXPECT_EQ(std::get<Bytes>(*addr.get_tag('f')), bfh("98" + std::string(38, '0')));
  // Only "h" fields of the right size count; these have none, and "d" is there.
  EXPECT_FALSE(addr.get_tag('h'));
}

TEST(LnAddrBoltExamples, InvalidInvoices) {
  struct Case {
    const char* name;
    std::string invoice;
    std::string error;
  };
  // A lost separator and mixed case are reported as a bad checksum, just like a changed character.
  // The first row's message is only the number of the feature bit: an unknown even bit is refused,
  // while the odd bit 99 in the examples above is accepted. The last amount fails because one
  // millisatoshi is 10p, so a pico amount must be a multiple of ten.
  const std::vector<Case> cases = {
      {"unknown even feature 100",
       "lnbc25m1pvjluezpp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqdq5vdhkven9v5sxyetpdeessp5zyg3zyg3zyg3zy"
       "g3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygs9q4psqqqqqqqqqqqqqqqpqsqq40wa3khl49yue3zsgm26jrepqr2eghqlx86rttutve3ugd0"
       "5em86nsefzh4pfurpd9ek9w2vp95zxqnfe2u7ckudyahsa52q66tgzcp6t2dyk",
       "100"},
      {"bad checksum",
       "lnbc2500u1pvjluezpp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqdpquwpc4curk03c9wlrswe78q4eyqc7d8d0xq"
       "zpuyk0sg5g70me25alkluzd2x62aysf2pyy8edtjeevuv4p2d5p76r4zkmneet7uvyakky2zr4cusd45tftc9c5fh0nnqpnl2jfll544esqch"
       "srnt",
       "Bad bech32 checksum"},
      {"no separator",
       "pvjluezpp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqdpquwpc4curk03c9wlrswe78q4eyqc7d8d0xqzpuyk0sg5g"
       "70me25alkluzd2x62aysf2pyy8edtjeevuv4p2d5p76r4zkmneet7uvyakky2zr4cusd45tftc9c5fh0nnqpnl2jfll544esqchsrny",
       "Bad bech32 checksum"},
      {"mixed case",
       "LNBC2500u1pvjluezpp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqdpquwpc4curk03c9wlrswe78q4eyqc7d8d0xq"
       "zpuyk0sg5g70me25alkluzd2x62aysf2pyy8edtjeevuv4p2d5p76r4zkmneet7uvyakky2zr4cusd45tftc9c5fh0nnqpnl2jfll544esqch"
       "srny",
       "Bad bech32 checksum"},
      {"signature not recoverable",
       "lnbc2500u1pvjluezpp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqdq5xysxxatsyp3k7enxv4jsxqzpuaxtrnwngz"
       "n3kdzw5hydlzf03qdgm2hdq27cqv3agm2awhz5se903vruatfhq77w3ls4evs3ch9zw97j25emudupq63nyw24cg27h2rspk28uwq",
       "failed to recover public key"},
      {"too short",
       "lnbc1pvjluezpp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqdpl2pkx2ctnv5sxxmmwwd5kgetjypeh2ursdae8g6n"
       "a6hlh",
       "Too short to contain signature"},
      {"invalid multiplier",
       "lnbc2500x1pvjluezpp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqdq5xysxxatsyp3k7enxv4jsxqzpujr6jxr9gq"
       "9pv6g46y7d20jfkegkg4gljz2ea2a3m9lmvvr95tq2s0kvu70u3axgelz3kyvtp2ywwt0y8hkx2869zq5dll9nelr83zzqqpgl2zg",
       "Invalid amount '2500x'"},
      {"sub-millisatoshi amount",
       "lnbc2500000001p1pvjluezpp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqdq5xysxxatsyp3k7enxv4jsxqzpu7hq"
       "tk93pkf7sw55rdv4k9z2vj050rxdr6za9ekfs3nlt5lr89jqpdmxsmlj9urqumg0h9wzpqecw7th56tdms40p2ny9q4ddvjsedzcplva53s",
       "Invalid amount '2500000001p'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // error_text returns the message of the exception, or a fixed text when nothing is thrown, so
    // an invoice that decodes after all fails with a readable difference.
    EXPECT_EQ(error_text([&] { lndecode(c.invoice, "bc"); }), c.error);
  }
}

// ---------------------------------------------------------------------------
// Amount texts

TEST(LnAddrAmounts, ShortenAndUnshorten) {
  struct Case {
    const char* coins;
    const char* text;
  };
  // Shortening picks the largest unit that leaves a whole number: 0.0025 would be 2.5m, which is
  // not whole, and so becomes 2500u, while 0.02 is 20m and 1000 needs no unit. The units m, u, n
  // and p are 10^-3, 10^-6, 10^-9 and 10^-12.
  const std::vector<Case> cases = {
      {"0.001", "1m"},        {"0.0025", "2500u"},  {"1000", "1000"},
      {"0.00000001", "10n"},  {"0.02", "20m"},      {"1.5", "1500m"},
      {"0.00000000001", "10p"}, {"0.00967878534", "9678785340p"}, {"21", "21"},
      {"0.000001", "1u"},     {"0.000000001", "1n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.coins);
    EXPECT_EQ(shorten_amount(Decimal::from_string(c.coins)), c.text);
    EXPECT_EQ(unshorten_amount(c.text), Decimal::from_string(c.coins));
  }
  // The value is exact: no rounding through binary fractions.
  EXPECT_EQ(unshorten_amount("9678785340p").to_sci_string(), "0.00967878534");
  EXPECT_EQ(unshorten_amount("10n").to_sci_string(), "1E-8");
}

TEST(LnAddrAmounts, UnshortenRefusals) {
  // Only digits with at most one unit after them are read: no sign, point, exponent or space. 1p
  // and 25p have the right form but are no whole number of millisatoshis.
  for (const char* text : {"", "m", "12x", "1.5m", "-1", "1p", "25p", "1mm", " 1", "1 ", "m1", "1e3"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(error_text([&] { unshorten_amount(text); }), std::string("Invalid amount '") + text + "'");
  }
}

TEST(LnAddrAmounts, ZeroIsNoAmountEitherWay) {
  // These texts have a valid form, and 0p is a multiple of ten, so they are refused for their
  // value, with a longer message than a malformed text gets.
  for (const char* text : {"0", "0m", "00u", "0n", "0p", "000p"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(error_text([&] { unshorten_amount(text); }),
              std::string("Invalid amount '") + text + "': an invoice amount must be greater than zero");
  }
  EXPECT_EQ(error_text([] { shorten_amount(Decimal(0)); }), "Cannot encode 0: not a positive amount");
  LnAddr addr;
  // Hash and description are filled in, so the amount is the only reason left for lnencode to
  // refuse. The message is that of shorten_amount.
  addr.paymenthash = Bytes(32, 1);
  addr.amount = Decimal(0);
  addr.tags.push_back(LnTag{'d', std::string("nothing")});
  EXPECT_EQ(error_text([&] { lnencode(addr, kPriv); }), "Cannot encode 0: not a positive amount");
}

TEST(LnAddrAmounts, AccessorsAndEncodingLimits) {
  LnAddr addr;
  addr.amount = Decimal::from_string("0.00967878534");
  // A coin is 10^11 millisatoshis, so 0.00967878534 gives 967878534. At 10^8 satoshis a coin the
  // same amount has a fraction, 967878.534, which is why that accessor gives a Decimal.
  EXPECT_EQ(*addr.get_amount_msat(), 967878534);
  EXPECT_EQ(*addr.get_amount_sat(), Decimal::from_string("967878.534"));
  addr.amount.reset();
  EXPECT_FALSE(addr.get_amount_msat());
  EXPECT_FALSE(addr.get_amount_sat());

  addr.paymenthash = bfh(kHash);
  addr.tags = {{'d', std::string("x")}};
  addr.date = kDate;
  struct Case {
    const char* coins;
    std::optional<std::string> hrp_or_error;  // hrp on success
    bool ok;
  };
  // The smallest step is 10^-11 coins, one millisatoshi, written as 10p. 0.000000000015 would be
  // 15p, one and a half of them, and is refused instead of rounded.
  const std::vector<Case> cases = {
      {"0.000000000001", "Cannot encode 1E-12: too many decimal places", false},
      {"0.000000000015", "Cannot encode 1.5E-11: too many decimal places", false},
      {"0.0000000000001", "Cannot encode 1E-13: too many decimal places", false},
      {"0.00000000001", "lnltc10p", true},
      {"1000", "lnltc1000", true},
      {"0.00000001", "lnltc10n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.coins);
    addr.amount = Decimal::from_string(c.coins);
    if (c.ok) {
      const std::string text = lnencode(addr, kPriv);
      // The search runs from the end because the amount may contain a 1 itself: in lnltc10p1 only
      // the last one is the separator.
      EXPECT_EQ(text.substr(0, text.rfind('1')), *c.hrp_or_error);
      EXPECT_EQ(*lndecode(text).amount, *addr.amount);
    } else {
      EXPECT_EQ(error_text([&] { lnencode(addr, kPriv); }), *c.hrp_or_error);
    }
  }
}

// ---------------------------------------------------------------------------
// Fields

LnAddr basic_addr() {
  // Little more than what lnencode insists on, a hash and a description, with a fixed date. The
  // currency keeps its default, which decodes as ltc.
  LnAddr addr;
  addr.date = kDate;
  addr.paymenthash = bfh(kHash);
  addr.tags = {{'d', std::string("coffee")}};
  return addr;
}

TEST(LnAddrFields, DefaultsAndExpiry) {
  const LnAddr addr = lndecode(lnencode(basic_addr(), kPriv));
  EXPECT_EQ(addr.currency, "ltc");
  EXPECT_FALSE(addr.amount);
  EXPECT_EQ(addr.get_expiry(), 3600);
  EXPECT_EQ(addr.get_min_final_cltv_expiry(), 18);
  EXPECT_FALSE(addr.payment_secret);
  EXPECT_FALSE(addr.get_tag('x'));
  // The last valid second is the date plus the expiry, inclusive, and one second later the invoice
  // is expired. Without an x field the expiry is 3600.
  EXPECT_FALSE(addr.is_expired_at(kDate + 3600));
  EXPECT_TRUE(addr.is_expired_at(kDate + 3601));
  EXPECT_TRUE(addr.is_expired());  // dated 2017

  LnAddr with_expiry = basic_addr();
  with_expiry.tags.push_back({'x', std::int64_t{60}});
  with_expiry.tags.push_back({'c', std::int64_t{144}});
  const LnAddr decoded = lndecode(lnencode(with_expiry, kPriv));
  EXPECT_FALSE(decoded.is_expired_at(kDate + 60));
  EXPECT_TRUE(decoded.is_expired_at(kDate + 61));
  EXPECT_EQ(decoded.get_min_final_cltv_expiry(), 144);
  EXPECT_FALSE(decoded.get_tag('c'));  // kept apart

  // The date is not set here, so the last check holds only if a new record is dated about now,
  // within the default expiry of an hour.
  LnAddr fresh;
  fresh.paymenthash = bfh(kHash);
  fresh.tags = {{'d', std::string("now")}};
  EXPECT_FALSE(lndecode(lnencode(fresh, kPriv)).is_expired());
}

// g++ 12 wrongly reports the variant of a tag built here as "maybe
// uninitialized" when this is inlined into the loop below.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
[[gnu::noinline]] LnAddr with_expiry(std::int64_t expiry) {
  LnAddr addr = basic_addr();
  addr.tags.push_back({'x', expiry});
  return addr;
}
#pragma GCC diagnostic pop

TEST(LnAddrFields, IntegerFieldsUseFewestGroups) {
  struct Case {
    std::int64_t value;
    std::size_t groups;
  };
  // A group holds 5 bits, so the count steps up at 32 and at 1024. 604800 lies between 2^15 and
  // 2^20 and takes 4 groups, and the 63 bits of the highest value take 13. Zero still gets one
  // group.
  const std::vector<Case> cases = {{0, 1}, {31, 1}, {32, 2}, {1023, 2}, {1024, 3}, {604800, 4},
                                   {(std::int64_t{1} << 35) - 1, 7}, {std::numeric_limits<std::int64_t>::max(), 13}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string text = lnencode(with_expiry(c.value), kPriv);
    const InvoicePieces pieces = pieces_of(text);
    const auto x = std::find_if(pieces.fields.begin(), pieces.fields.end(), [](const std::string& f) { return f[0] == 'x'; });
    ASSERT_NE(x, pieces.fields.end());
    // The 3 characters before the data are the tag and the two of the length.
    EXPECT_EQ(x->size(), 3 + c.groups);
    EXPECT_EQ(lndecode(text).get_expiry(), c.value);
  }
}

TEST(LnAddrFields, OversizedExpirySaturates) {
  // An "x" of 20 groups of 31: far beyond 64 bits.
  auto g = minimal_body();
  // The tag x is 6, and 0, 20 is the length. Twenty groups of 31 are 100 one bits; keeping just
  // the low 64 would read as -1, so the decoder has to clamp the value to the highest one it can
  // hold.
  append(g, {6, 0, 20});
  g.insert(g.end(), 20, 31);
  const LnAddr addr = lndecode(sign_raw("lnltc", g));
  EXPECT_EQ(addr.get_expiry(), std::numeric_limits<std::int64_t>::max());
  EXPECT_FALSE(addr.is_expired_at(std::numeric_limits<std::int64_t>::max()));
  // An "x" of exactly 2^63 - 1 never expires either, and a clock far
  // behind the date does not wrap around.
  const LnAddr max = lndecode(lnencode(with_expiry(std::numeric_limits<std::int64_t>::max()), kPriv));
  // At the highest expiry, date plus expiry would overflow, and so would the lowest clock value
  // minus the date. The comparison therefore has to come out right without either of them
  // wrapping.
  for (const std::int64_t now : {std::numeric_limits<std::int64_t>::min(), std::int64_t{0}, kDate,
                                 std::numeric_limits<std::int64_t>::max()}) {
    SCOPED_TRACE(now);
    EXPECT_FALSE(max.is_expired_at(now));
    EXPECT_FALSE(addr.is_expired_at(now));
  }
  EXPECT_FALSE(max.is_expired());
}

TEST(LnAddrFields, RouteHintSizes) {
  // Five hops are 2040 bits (408 groups, no padding); one hop is 408 bits
  // padded to 410 (82 groups).
  for (std::size_t hops : {std::size_t{1}, std::size_t{2}, std::size_t{5}}) {
    SCOPED_TRACE(hops);
    LnRouteHint hint;
    // The digits a to e make the keys differ and are still hex. Fees and delta lie near the top of
    // their unsigned types, so a signed or narrower reading would change them, and the running
    // number would show hops in the wrong order.
    for (std::size_t i = 0; i < hops; ++i)
      hint.push_back(hop("02" + std::string(64, static_cast<char>('a' + i)), "00000a00000b000" + std::to_string(i),
                         static_cast<std::uint32_t>(0xfffffff0 + i), 4000000000u, static_cast<std::uint16_t>(65535 - i)));
    LnAddr addr = basic_addr();
    addr.tags.push_back({'r', hint});
    const std::string text = lnencode(addr, kPriv);
    const InvoicePieces pieces = pieces_of(text);
    const auto r = std::find_if(pieces.fields.begin(), pieces.fields.end(), [](const std::string& f) { return f[0] == 'r'; });
    ASSERT_NE(r, pieces.fields.end());
    // Rounds up to whole groups. A hop is 33 + 8 + 4 + 4 + 2 = 51 bytes, 408 bits, and (408 + 4) /
    // 5 = 82. Two hops give 820 / 5 = 164, and five give 2044 / 5 = 408 in integer division.
    EXPECT_EQ(r->size() - 3, (hops * 408 + 4) / 5);
    const auto decoded = lndecode(text).get_tag('r');
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::get<LnRouteHint>(*decoded), hint);
  }
  // Several "r" fields stay separate, in order.
  LnAddr two = basic_addr();
  const LnRouteHint a{hop("02" + std::string(64, '1'), "0000010000020003", 1, 2, 3)};
  const LnRouteHint b{hop("03" + std::string(64, '2'), "0000040000050006", 4, 5, 6)};
  two.tags.push_back({'r', a});
  two.tags.push_back({'r', b});
  const LnAddr decoded = lndecode(lnencode(two, kPriv));
  ASSERT_EQ(decoded.tags.size(), 3u);
  EXPECT_EQ(std::get<LnRouteHint>(decoded.tags[1].value), a);
  EXPECT_EQ(std::get<LnRouteHint>(decoded.tags[2].value), b);
}

TEST(LnAddrFields, DescriptionAndHash) {
  LnAddr addr = basic_addr();
  addr.tags = {{'d', std::string(700, 'a')}};
  // A field holds at most 1023 groups, 5115 bits, which is 639 whole bytes. A longer description
  // is cut there, not refused.
  EXPECT_EQ(lndecode(lnencode(addr, kPriv)).get_description(), std::string(639, 'a'));
  addr.tags = {{'d', std::string(639, 'b')}};
  EXPECT_EQ(lndecode(lnencode(addr, kPriv)).get_description(), std::string(639, 'b'));
  addr.tags = {{'d', std::string("")}};
  EXPECT_EQ(lndecode(lnencode(addr, kPriv)).get_description(), "");
  // The cut falls before a character that would cross the limit, never
  // inside it: 638 letters and a two-byte "é" keep the letters only.
  struct Cut {
    std::string text;
    std::string kept;
  };
  const std::string e_acute = "\xc3\xa9";
  const std::string euro = "\xe2\x82\xac";
  const std::string emoji = "\xf0\x9f\x98\x80";
  // The euro sign takes 3 bytes and the emoji 4. 637 + 3 = 640 is one too many, so the sign is
  // dropped; 636 + 3 = 639 fits, and then the b falls away. In the same way 636 + 4 is cut and 635
  // + 4 is kept.
  const std::vector<Cut> cuts = {
      {std::string(638, 'a') + e_acute, std::string(638, 'a')},
      {std::string(637, 'a') + e_acute, std::string(637, 'a') + e_acute},  // exactly 639 bytes
      {std::string(637, 'a') + euro, std::string(637, 'a')},
      {std::string(636, 'a') + euro + "b", std::string(636, 'a') + euro},
      {std::string(636, 'a') + emoji, std::string(636, 'a')},
      {std::string(635, 'a') + emoji + "b", std::string(635, 'a') + emoji},
  };
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.text.size());
    addr.tags = {{'d', c.text}};
    EXPECT_EQ(lndecode(lnencode(addr, kPriv)).get_description(), c.kept);
  }

  // "h" of a text is the SHA-256 of its bytes.
  addr.tags = {{'h', kCake}};
  const LnAddr hashed = lndecode(lnencode(addr, kPriv));
  EXPECT_EQ(bh2u(std::get<Bytes>(*hashed.get_tag('h'))), kCakeHash);
  // With h in its place there is no d field, and the accessor gives an empty text instead of
  // throwing.
  EXPECT_EQ(hashed.get_description(), "");

  // A description that is no UTF-8 is refused.
  auto g = groups_of_uint(static_cast<std::uint64_t>(kDate), 7);
  // This body has no payment hash either, so the message also shows that the description is judged
  // before the hash is asked for.
  append(g, {13, 0, 2, 31, 28});  // 'd', 0xff + 2 bits
  EXPECT_EQ(error_text([&] { lndecode(sign_raw("lnltc", g)); }), "Description is not valid UTF-8");
}

TEST(LnAddrFields, Features) {
  struct Case {
    std::vector<int> bits;
    std::size_t groups;  // 0: no "9" field
  };
  // The highest bit sets the length: bit 8 needs 9 bits, 2 groups; bit 15 needs 16 bits, 4 groups;
  // bit 99 needs 100 bits, 20 groups. The order in the list does not matter, as 14, 9, 17 shows:
  // bit 17 decides and gives 4.
  const std::vector<Case> cases = {{{}, 0}, {{8}, 2}, {{9, 15}, 4}, {{9, 15, 99}, 20}, {{14, 9, 17}, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.groups);
    LnAddr addr = basic_addr();
    addr.tags.push_back({'9', LnFeatures::from_bits(c.bits)});
    // Bit 14 requires the payment secret.
    if (addr.get_tag('9') && std::get<LnFeatures>(*addr.get_tag('9')).has(14)) addr.payment_secret = Bytes(32, 0x42);
    const std::string text = lnencode(addr, kPriv);
    const InvoicePieces pieces = pieces_of(text);
    const auto f = std::find_if(pieces.fields.begin(), pieces.fields.end(), [](const std::string& s) { return s[0] == '9'; });
    if (c.groups == 0) {
      EXPECT_EQ(f, pieces.fields.end());
      // An empty set is left out by the encoder, so the text is the same as that of a record
      // without the tag.
      EXPECT_EQ(text, lnencode(basic_addr(), kPriv));
      continue;
    }
    ASSERT_NE(f, pieces.fields.end());
    EXPECT_EQ(f->size() - 3, c.groups);
    EXPECT_EQ(std::get<LnFeatures>(*lndecode(text).get_tag('9')), LnFeatures::from_bits(c.bits));
  }
  // Dependencies are checked: payment secret (15) without var onion (9).
  LnAddr addr = basic_addr();
  addr.tags.push_back({'9', LnFeatures::from_bits({15})});
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix
  // and lets the message go on after it.
  EXPECT_EQ(error_text<IncompatibleOrInsaneFeatures>([&] { lndecode(lnencode(addr, kPriv)); }).rfind(
                "not all transitive dependencies are set", 0),
            0u);
}

TEST(LnAddrFields, PaymentSecretAndDuplicates) {
  LnAddr addr = basic_addr();
  addr.payment_secret = Bytes(32, 0x42);
  EXPECT_EQ(*lndecode(lnencode(addr, kPriv)).payment_secret, Bytes(32, 0x42));

  // Hand-built: a "p" of 51 groups is skipped (kept undecoded) and a valid
  // one after it counts; of two valid "p" fields the first counts and the
  // second is kept undecoded.
  auto g = body_without_hash();
  append(g, zero_field('p', 51));
  auto valid = zero_field('p', 52);
  // Index 3 is the first data group, after the tag and two length groups. Its 00010 and the 00000
  // after it begin with the byte 00010000, so a hash starting with 0x10 comes from this field and
  // not from the skipped one, which is zeros.
  valid[3] = 2;  // hash 10 00 ...
  append(g, valid);
  const LnAddr skipped = lndecode(sign_raw("lnltc", g));
  EXPECT_EQ(skipped.paymenthash.size(), 32u);
  EXPECT_EQ(skipped.paymenthash[0], 0x10);
  ASSERT_EQ(skipped.unknown_tags.size(), 1u);
  EXPECT_EQ(skipped.unknown_tags[0].tag, 'p');
  EXPECT_EQ(skipped.unknown_tags[0].groups.size(), 51u);

  auto two = body_without_hash();
  auto first = zero_field('p', 52);
  // 00001 followed by 00000 makes the first byte 0x08. The second hash is zeros, so this byte
  // tells which of the two was taken.
  first[3] = 1;  // hash 08 00 ...
  append(two, first);
  append(two, zero_field('p', 52));
  const LnAddr twice = lndecode(sign_raw("lnltc", two));
  EXPECT_EQ(twice.paymenthash[0], 0x08);
  EXPECT_EQ(twice.unknown_tags.size(), 1u);
}

// A field of the wrong length is skipped; an invoice left without a payment
// hash, or without the payment secret its features require, is refused.
TEST(LnAddrFields, SkippedFieldsLeaveNoInvoiceWithoutItsHashOrSecret) {
  // Features 8 and 14: var onion and payment secret, both required.
  const std::vector<std::uint8_t> secret_required{5, 0, 3, 16, 8, 0};  // '9', 3 groups: bit 14 and bit 8
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> fields;  // after the timestamp and "d"
    std::string error;                               // "" when it decodes
  };
  // An s or p of the wrong size counts as not being there. In the row with a valid s the field
  // comes after the features and still satisfies them, so the requirement is judged once all the
  // fields are read.
  const std::vector<Case> cases = {
      {"no p at all", {}, "Invoice has no payment hash"},
      {"only a p of 51 groups", {zero_field('p', 51)}, "Invoice has no payment hash"},
      {"only a p of 53 groups", {zero_field('p', 53)}, "Invoice has no payment hash"},
      {"two p of the wrong length", {zero_field('p', 51), zero_field('p', 53)}, "Invoice has no payment hash"},
      {"a valid p", {zero_field('p', 52)}, ""},
      {"secret required, no s", {zero_field('p', 52), secret_required}, "Invoice requires a payment secret but has none"},
      {"secret required, s of 51 groups",
       {zero_field('p', 52), secret_required, zero_field('s', 51)},
       "Invoice requires a payment secret but has none"},
      {"secret required, s of 53 groups",
       {zero_field('p', 52), zero_field('s', 53), secret_required},
       "Invoice requires a payment secret but has none"},
      {"secret required, valid s", {zero_field('p', 52), secret_required, zero_field('s', 52)}, ""},
      {"secret optional, no s", {zero_field('p', 52), {5, 0, 3, 0, 16, 0}}, ""},  // bit 9 alone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = body_without_hash();
    for (const auto& f : c.fields) append(g, f);
    const std::string text = sign_raw("lnltc", g);
    EXPECT_EQ(error_text([&] { lndecode(text); }), c.error.empty() ? "<no exception>" : c.error);
  }
  // The features of the case above decode as meant.
  auto g = minimal_body();
  append(g, secret_required);
  append(g, zero_field('s', 52));
  EXPECT_EQ(std::get<LnFeatures>(*lndecode(sign_raw("lnltc", g)).get_tag('9')), LnFeatures::from_bits({8, 14}));

  // Our own encoder writes no such invoice.
  LnAddr addr = basic_addr();
  addr.tags.push_back({'9', LnFeatures::from_bits({8, 14})});
  EXPECT_EQ(error_text([&] { lnencode(addr, kPriv); }), "the features require a payment secret");
  // A secret that is present but too short gets a message of its own, distinct from the one for no
  // secret; with 32 bytes the same record is written and reads back.
  addr.payment_secret = Bytes(31, 1);
  EXPECT_EQ(error_text([&] { lnencode(addr, kPriv); }), "payment secret must be 32 bytes");
  addr.payment_secret = Bytes(32, 1);
  EXPECT_EQ(*lndecode(lnencode(addr, kPriv)).payment_secret, Bytes(32, 1));
  for (std::size_t size : {std::size_t{0}, std::size_t{31}, std::size_t{33}}) {
    SCOPED_TRACE(size);
    LnAddr bad = basic_addr();
    bad.paymenthash = Bytes(size, 1);
    EXPECT_EQ(error_text([&] { lnencode(bad, kPriv); }), "payment hash must be 32 bytes");
  }
}

TEST(LnAddrFields, UnknownFieldsAreKept) {
  auto g = minimal_body();
  // The tag, the length 0 * 32 + 4 and four groups. They come back as raw groups, since the
  // decoder has no rule for reading the field, and the rest of the invoice still counts.
  std::vector<std::uint8_t> field{static_cast<std::uint8_t>(segwit_addr::CHARSET.find('v')), 0, 4, 1, 2, 3, 31};
  append(g, field);
  const LnAddr addr = lndecode(sign_raw("lnltc", g));
  ASSERT_EQ(addr.unknown_tags.size(), 1u);
  EXPECT_EQ(addr.unknown_tags[0], (LnUnknownTag{'v', {1, 2, 3, 31}}));
  EXPECT_EQ(addr.get_description(), "x");
}

TEST(LnAddrFields, FallbackAddresses) {
  struct Case {
    const char* currency;
    const char* address;
  };
  // The Litecoin addresses of the BOLT example hashes; bech32m for v1.
  const std::vector<Case> cases = {
      {"ltc", "LKes97HFbh3dxrvhiMohYXyzYJPTK37n7u"},
      {"ltc", "MLy36ApB4YZb2cBtTc1uYJhYsP2JkYokaf"},
      {"ltc", "ltc1qw508d6qejxtdg4y5r3zarvary0c5xw7kgmn4n9"},
      {"tltc", "mk2QpYatsKicvFVuTAQLBryyccRXMUaGHP"},
      {"ltc", nullptr},  // v1 built below
  };
  for (const Case& c : cases) {
    // The row without a literal stands for a version 1 address with a program of 32 bytes 0x11,
    // encoded here.
    const std::string address =
        c.address ? c.address : segwit_addr::encode("ltc", 1, Bytes(32, 0x11));
    SCOPED_TRACE(address);
    LnAddr addr = basic_addr();
    addr.currency = c.currency;
    addr.tags.push_back({'f', address});
    const LnAddr decoded = lndecode(lnencode(addr, kPriv), c.currency);
    EXPECT_EQ(std::get<std::string>(*decoded.get_tag('f')), address);
  }

  // On regtest a fallback is raw bytes, and none can be written.
  {
    // Regtest is in force only inside this block, so the fields tested after it are decoded under
    // the former network again.
    test_support::NetScope regtest(set_regtest);
    auto g = minimal_body();
    std::vector<std::uint8_t> f{9, 0, 2, 17, 2};  // version 17, then 00010 -> byte 0x88 + 2 bits
    append(g, f);
    const LnAddr addr = lndecode(sign_raw("lnrltc", g));
    EXPECT_EQ(std::get<Bytes>(*addr.get_tag('f')), Bytes{0x88});
    LnAddr out = basic_addr();
    out.currency = "rltc";
    out.tags.push_back({'f', std::string("rltc1qw508d6qejxtdg4y5r3zarvary0c5xw7kxxxxxx")});
    EXPECT_THROW(lnencode(out, kPriv), NotImplementedError);
  }

  // Kept undecoded: a P2PKH field of the wrong hash size, a version above
  // 18, a witness program no address may have, an empty field.
  for (const std::vector<std::uint8_t>& f : std::vector<std::vector<std::uint8_t>>{
           {9, 0, 3, 17, 0, 0}, {9, 1, 1, 19, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                 0, 0, 0, 0, 0, 0, 0, 0},
           {9, 0, 3, 0, 0, 0}, {9, 0, 0}}) {
    SCOPED_TRACE(f.size());
    // The first field has 10 bits of hash where 160 are due. The second is 1 * 32 + 1 = 33 groups
    // long, right for a 20-byte hash, so only its version 19 is wrong. The third is a version 0
    // program of 10 bits. In each case the invoice as a whole still decodes.
    auto g = minimal_body();
    append(g, f);
    const LnAddr odd = lndecode(sign_raw("lnltc", g));
    EXPECT_FALSE(odd.get_tag('f'));
    ASSERT_EQ(odd.unknown_tags.size(), 1u);
    EXPECT_EQ(odd.unknown_tags[0].tag, 'f');
  }
}

// ---------------------------------------------------------------------------
// Encoding refusals

TEST(LnAddrEncode, Refusals) {
  // In an f field the versions 17 and 18 stand for the P2PKH and P2SH types, so a witness address
  // of version 17 would be read back as something else. The address gets 32 groups, 20 bytes, and
  // a valid bech32m checksum, which leaves the version as the ground for refusal.
  std::vector<std::uint8_t> v17{17};
  v17.insert(v17.end(), 32, 0);
  const std::string witness17 = segwit_addr::bech32_encode(segwit_addr::Encoding::BECH32M, "ltc", v17);
  struct Case {
    const char* name;
    std::vector<LnTag> tags;
    bool with_secret;
    std::string error;
  };
  // The hash is written from its own member, so a p tag counts as a second one, and so does an s
  // tag beside payment_secret. Without that member an s tag is simply unknown, which is why the
  // two s rows differ in their message.
  const std::vector<Case> cases = {
      {"two d", {{'d', std::string("a")}, {'d', std::string("b")}}, false, "Duplicate 'd' tag"},
      {"two x", {{'d', std::string("a")}, {'x', std::int64_t{1}}, {'x', std::int64_t{2}}}, false, "Duplicate 'x' tag"},
      {"two h", {{'h', std::string("a")}, {'h', std::string("b")}}, false, "Duplicate 'h' tag"},
      {"two n",
       {{'d', std::string("a")}, {'n', bfh(kPayee)}, {'n', bfh(kPayee)}},
       false,
       "Duplicate 'n' tag"},
      {"p in tags", {{'d', std::string("a")}, {'p', Bytes(32, 0)}}, false, "Duplicate 'p' tag"},
      {"s beside a secret", {{'d', std::string("a")}, {'s', Bytes(32, 0)}}, true, "Duplicate 's' tag"},
      {"s without a secret", {{'d', std::string("a")}, {'s', Bytes(32, 0)}}, false, "Unknown tag s"},
      {"d and h", {{'d', std::string("a")}, {'h', std::string("b")}}, false, "Cannot include both 'd' and 'h'"},
      {"neither d nor h", {{'x', std::int64_t{1}}}, false, "Must include either 'd' or 'h'"},
      {"unknown letter", {{'d', std::string("a")}, {'q', std::int64_t{1}}}, false, "Unknown tag q"},
      {"fallback of testnet",
       {{'d', std::string("a")}, {'f', segwit_addr::encode("tltc", 0, Bytes(20, 1))}},
       false,
       "Not a bech32 address for this currency"},
      {"witness version 17", {{'d', std::string("a")}, {'f', witness17}}, false, "Invalid witness version 17"},
      {"bitcoin base58",
       {{'d', std::string("a")}, {'f', std::string("1RustyRX2oai4EYYDpQGWvEL62BBGqN9T")}},
       false,
       "Unknown address type for ltc"},
      {"not an address", {{'d', std::string("a")}, {'f', std::string("hello")}}, false, "Unknown address type for ltc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LnAddr addr = basic_addr();
    addr.tags = c.tags;
    if (c.with_secret) addr.payment_secret = Bytes(32, 7);
    EXPECT_EQ(error_text([&] { lnencode(addr, kPriv); }), c.error);
  }
}

TEST(LnAddrEncode, InvoiceWithoutCurrency) {
  LnAddr addr = basic_addr();
  addr.currency = "";
  const std::string text = lnencode(addr, kPriv);
  // With no currency the prefix is just ln, followed by the separator. The decoder is then given
  // the empty currency explicitly, as it would otherwise want that of the current network.
  EXPECT_EQ(text.substr(0, 3), "ln1");
  EXPECT_EQ(lndecode(text, "").currency, "");
}

// ---------------------------------------------------------------------------
// Decoding: prefixes, signatures, malformed data

TEST(LnAddrDecode, PrefixChecks) {
  LnAddr addr = basic_addr();
  addr.currency = "tltc";
  addr.amount = Decimal::from_string("0.0025");
  const std::string testnet = lnencode(addr, kPriv);
  // Without a second argument lndecode wants the prefix of the network in force, ltc here and tltc
  // inside the scope below. The message quotes the part after ln, amount included.
  EXPECT_EQ(error_text([&] { lndecode(testnet); }), "Wrong Lightning invoice HRP tltc2500u, should be ltc");
  {
    test_support::NetScope testnet_scope(set_testnet);
    EXPECT_EQ(lndecode(testnet).currency, "tltc");
  }
  // The human-readable part is "ln", exactly the currency prefix, then
  // digits with at most one multiplier, or nothing.
  struct Hrp {
    const char* hrp;
    std::string error;  // "" for a valid one
  };
  // lnltc1 carries the amount 1, and the separator is another 1 after it. What follows the
  // currency is judged as an amount if it starts with a digit; otherwise the prefix is wrong. So
  // ltcu2500 and ltc5m5 fail with different messages.
  const std::vector<Hrp> hrps = {
      {"lnltc", ""},
      {"lnltc1", ""},
      {"lnltc2500u", ""},
      {"lnltc10p", ""},
      {"lnltc-", "Wrong Lightning invoice HRP ltc-, should be ltc"},
      {"lnltc-1", "Wrong Lightning invoice HRP ltc-1, should be ltc"},
      {"lnltcm", "Wrong Lightning invoice HRP ltcm, should be ltc"},
      {"lnltcfoo5m", "Wrong Lightning invoice HRP ltcfoo5m, should be ltc"},
      {"lnltcu2500", "Wrong Lightning invoice HRP ltcu2500, should be ltc"},
      {"lntltc", "Wrong Lightning invoice HRP tltc, should be ltc"},
      {"lnlt", "Wrong Lightning invoice HRP lt, should be ltc"},
      {"ln2500u", "Wrong Lightning invoice HRP 2500u, should be ltc"},
      {"lnltc5m5", "Invalid amount '5m5'"},
      {"lnltc5mm", "Invalid amount '5mm'"},
      {"lnltc5x", "Invalid amount '5x'"},
      {"lnltc11p", "Invalid amount '11p'"},
      // Zero is no amount: a signed "0m" invoice is refused, not paid as 0 msat.
      {"lnltc0m", "Invalid amount '0m': an invoice amount must be greater than zero"},
      {"lnltc0", "Invalid amount '0': an invoice amount must be greater than zero"},
      {"lnltc000u", "Invalid amount '000u': an invoice amount must be greater than zero"},
      {"lnltc0p", "Invalid amount '0p': an invoice amount must be greater than zero"},
  };
  for (const Hrp& h : hrps) {
    SCOPED_TRACE(h.hrp);
    // The body is complete and signed together with this very prefix, so the outcome depends on
    // the prefix alone.
    EXPECT_EQ(error_text([&] { lndecode(sign_raw(h.hrp, minimal_body())); }),
              h.error.empty() ? "<no exception>" : h.error);
  }
  // No signature is added. The body's 67 groups are fewer than the 104 of a signature, and still
  // the message is about the start of the text, so the prefix is checked before the length.
  const std::string not_ln = segwit_addr::bech32_encode(segwit_addr::Encoding::BECH32, "xxltc", minimal_body());
  EXPECT_EQ(error_text([&] { lndecode(not_ln); }), "Does not start with ln");
  // The bech32m checksum is not an invoice's.
  const std::string m = segwit_addr::bech32_encode(segwit_addr::Encoding::BECH32M, "lnltc", minimal_body());
  EXPECT_EQ(error_text([&] { lndecode(m); }), "Bad bech32 checksum");
}

TEST(LnAddrDecode, ExplicitPayeeKey) {
  const ECPrivkey other(Bytes(32, 0x21));
  LnAddr addr = basic_addr();
  addr.tags.push_back({'n', bfh(kPayee)});
  EXPECT_EQ(bh2u(lndecode(lnencode(addr, kPriv)).pubkey_bytes()), kPayee);

  // The field now names a key other than the signer's. The signature is checked against the named
  // key, so decoding fails and does not fall back to the key it could recover.
  addr.tags.back() = {'n', other.get_public_key_bytes()};
  EXPECT_EQ(error_text([&] { lndecode(lnencode(addr, kPriv)); }), "Bad signature");

  // Without "n" the key is recovered: another signer gives another payee.
  const LnAddr recovered = lndecode(lnencode(basic_addr(), other.get_secret_bytes()));
  EXPECT_EQ(recovered.pubkey_bytes(), other.get_public_key_bytes());
}

TEST(LnAddrDecode, TamperedTextDoesNotKeepThePayee) {
  // Changing the signed data (and fixing the checksum) recovers another
  // key, or none.
  const std::string good = lnencode(basic_addr(), kPriv);
  const auto decoded = segwit_addr::bech32_decode(good, true);
  auto data = decoded->data;
  // Groups 0 to 6 are the timestamp, 7 is the tag of the first field and 8 and 9 its length, so 10
  // is the first group of the payment hash. Flipping its lowest bit keeps the structure readable
  // and changes only signed content.
  data[10] ^= 1;
  const std::string bad = segwit_addr::bech32_encode(segwit_addr::Encoding::BECH32, decoded->hrp, data);
  try {
    // Both endings are right: recovery over an altered hash may give some other key or fail. Only
    // getting the true payee would be wrong.
    EXPECT_NE(bh2u(lndecode(bad).pubkey_bytes()), kPayee);
  } catch (const VantorelError&) {
  }
}

TEST(LnAddrDecode, MalformedData) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> groups;  // before the signature
    std::string error;
  };
  auto long_field = minimal_body();
  // The length 31, 31 reads as 31 * 32 + 31 = 1023 groups, 5115 bits, while a single group of 5
  // bits is left. The next body ends within the header, so the 10-bit length finds only 5 bits.
  // The signature is not counted among the bits left, as it has been split off before.
  append(long_field, {13, 31, 31, 0});  // 'd' of 1023 groups, 1 given
  auto cut_header = minimal_body();
  append(cut_header, {13, 0});
  const std::vector<Case> cases = {
      {"field longer than the data", long_field, "Cannot read 5115 bits, only 5 left"},
      {"field header cut", cut_header, "Cannot read 10 bits, only 5 left"},
      {"no timestamp", {}, "Cannot read 35 bits, only 0 left"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text([&] { lndecode(sign_raw("lnltc", c.groups)); }), c.error);
  }
}

// The last byte of the signature is a recovery id of 0 to 3, also when an
// "n" field names the key and nothing is recovered.
TEST(LnAddrDecode, RecoveryIdAboveThreeIsRefused) {
  LnAddr with_n = basic_addr();
  with_n.tags.push_back({'n', bfh(kPayee)});
  for (const LnAddr& addr : {basic_addr(), with_n}) {
    const std::string good = lnencode(addr, kPriv);
    const auto decoded = segwit_addr::bech32_decode(good, true);
    EXPECT_EQ(bh2u(lndecode(good).pubkey_bytes()), kPayee);
    // The recovery byte is the last group and the low 3 bits of the one
    // before it.
    for (const int recid : {4, 7, 31, 32, 255}) {
      SCOPED_TRACE(std::to_string(addr.get_tag('n') ? 1 : 0) + " " + std::to_string(recid));
      auto data = decoded->data;
      // The mask 0x18 keeps the upper two bits of the group, which belong to the signature. For
      // 255 the low three bits become 7 and the last group 31; for 32 they become 1 and 0.
      data[data.size() - 2] = static_cast<std::uint8_t>((data[data.size() - 2] & 0x18) | (recid >> 5));
      data.back() = static_cast<std::uint8_t>(recid & 31);
      // A fresh checksum takes the altered text past bech32, so that the recovery id is what gets
      // refused.
      const std::string bad = segwit_addr::bech32_encode(segwit_addr::Encoding::BECH32, decoded->hrp, data);
      EXPECT_EQ(error_text([&] { lndecode(bad); }),
                "recid is " + std::to_string(recid) + ", but should be 0 <= recid <= 3");
    }
  }
}

// ---------------------------------------------------------------------------
// Connection strings

TEST(LnAddrPayeeHook, ConnectionStringTakesThePayeeOfAnInvoice) {
  // extract_nodeid reads invoices through a hook shared by the whole program. The checks here are
  // EXPECTs, so a failing one still lets the test reach the last line, which takes the hook out
  // again.
  register_invoice_payee_decoder();
  const std::string invoice = lnencode(basic_addr(), kPriv);
  const auto [node_id, rest] = extract_nodeid(invoice);
  EXPECT_EQ(bh2u(node_id), kPayee);
  EXPECT_FALSE(rest);
  // Not an invoice: still read as a node id.
  EXPECT_EQ(bh2u(extract_nodeid(kPayee).first), kPayee);
  // The text starts like an invoice but does not decode. The error has to be the one for
  // connection strings and not the decoder's own.
  EXPECT_THROW(extract_nodeid("lnltc1notaninvoice"), ConnStringFormatError);
  set_invoice_payee_decoder(nullptr);  // other tests of this program expect none
}

}  // namespace
}  // namespace vantorel::ln
