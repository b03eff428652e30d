// Lightning records and helpers: short channel ids, channel ids, payment
// secrets, DNS-seed node ids, connection strings and peer addresses, the
// stored channel records with their wallet-file forms, parameter checks,
// channel keys from a seed, the static channel backup in binary and text
// form, HTLC records and the payment-attempt texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/bip32.h"
#include "core/bitcoin.h"
#include "core/crypto.h"
#include "core/ecc.h"
#include "core/exceptions.h"
#include "core/json.h"
#include "core/segwit_addr.h"
#include "core/transaction.h"
#include "core/util.h"
#include "lightning/lnutil.h"
#include "tests/support/test_util.h"
#include "wallet/wallet_db.h"

namespace vantorel::ln {
namespace {

using test_support::error_text;

// Curve points and secrets (the channel keys of the seed 00 01 .. 1f).
const std::string kPub1 = "022985dcb2c05a814f16ed871c929d4413962061ee9d604cfbfe8532cff3aa7a7d";
// The constants are tied to each other: the seed test below expects kSeedHex to yield kPub1 with
// kPriv1 as the multisig pair, kPub2 as the payment basepoint and kPub4 as the node key. Changing
// one of them alone breaks that test.
const std::string kPub2 = "037fc52114e3c6e10c65d79fedbf2bbe2373d9b23d1b286974b039f30492133a4d";
const std::string kPub3 = "0340898527715a671919fa66d372fa982bdf92daca110ad45a4efd8e4c6f94e7fe";
const std::string kPub4 = "03c6de8632b48402ac4783a153466942fb9f0ffab89b3f6407df0fa8ee5a199c55";
// This id is also the expected answer for the first DNS-seed name below, so it cannot be swapped
// for another valid point without replacing that name too.
const std::string kNodeId = "03acb0e75237d7b086e4fd3c7cf4da4e25856ceff03bf1fb5da213b37ac5001327";
const std::string kPriv1 = "2d19632dd3c1c86d8864106009fbfd8eb206e255e76d74607b756252b55bf701";
const std::string kSeedHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// The txid is in display order. Reversed, it begins ff ee and ends 11 00, so a forgotten or
// doubled byte reversal shows up at once in the channel id and backup tests.
const std::string kTxid = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

std::string hex_of(std::string_view ascii) { return bh2u(to_bytes(ascii, "ascii")); }

// ---------------------------------------------------------------------------
// Short channel ids

TEST(ShortChannelID, TextAndByteFormsOfTheBoltExample) {
  // BOLT 7: output 1 of transaction 845 of block 539268.
  const auto scid = ShortChannelID::from_components(539268, 845, 1);
  // The eight bytes are big-endian: three for the height, three for the position, two for the
  // output. 083a84 is 539268, 00034d is 845 and 0001 is 1.
  EXPECT_EQ(scid.to_string(), "539268x845x1");
  EXPECT_EQ(scid.hex(), "083a8400034d0001");
  EXPECT_EQ(scid.block_height(), 539268);
  EXPECT_EQ(scid.txpos(), 845);
  EXPECT_EQ(scid.output_index(), 1);
  EXPECT_EQ(ShortChannelID::normalize(std::string_view("083a8400034d0001")), scid);
  EXPECT_EQ(ShortChannelID::normalize(ByteSpan(bfh("083a8400034d0001"))), scid);
  EXPECT_EQ(format_short_channel_id(scid), "539268x845x1");
  // These are the largest values the three fields can hold: 2^24 - 1 twice and 2^16 - 1. One more
  // in the height or the output is refused in the next test.
  EXPECT_EQ(ShortChannelID::from_components(16777215, 16777215, 65535).to_string(), "16777215x16777215x65535");
}

TEST(ShortChannelID, MissingIdsAndBadLengths) {
  // An absent id and an empty byte span both give the placeholder text. A filled span is decoded
  // as usual: 07a120 is 500000.
  EXPECT_EQ(format_short_channel_id(std::optional<ShortChannelID>{}), "Not yet available");
  EXPECT_EQ(format_short_channel_id(ByteSpan{}), "Not yet available");
  EXPECT_EQ(format_short_channel_id(ByteSpan(bfh("07a1200000030001"))), "500000x3x1");
  // An id has to be exactly eight bytes. The first text has seven and the second value nine, so
  // neither a short nor a long input is padded or cut to fit.
  EXPECT_THROW(ShortChannelID::normalize(std::string_view("083a8400034d00")), std::invalid_argument);
  EXPECT_THROW(ShortChannelID::normalize(ByteSpan(bfh("083a8400034d000100"))), std::invalid_argument);
  EXPECT_THROW(ShortChannelID::from_components(1 << 24, 0, 0), std::invalid_argument);
  EXPECT_THROW(ShortChannelID::from_components(0, 0, 1 << 16), std::invalid_argument);
}

TEST(ShortChannelID, OrdersAndHashesAsItsBytes) {
  // The lower height carries the largest position and output, giving 000001ffffffffff against
  // 0000020000000000. The order comes out right only if the height is compared first.
  const auto a = ShortChannelID::from_components(1, 0xffffff, 0xffff);
  const auto b = ShortChannelID::from_components(2, 0, 0);
  EXPECT_LT(a, b);
  // The third element is the first one rebuilt from its bytes. It must hash and compare equal to
  // the original, which leaves two entries.
  std::unordered_set<ShortChannelID> set{a, b, ShortChannelID::normalize(a.bytes())};
  EXPECT_EQ(set.size(), 2u);
}

// ---------------------------------------------------------------------------
// Channel ids, payment secrets, node ids of DNS seeds, the dummy address

TEST(LnUtil, ChannelIdIsTheInternalTxidWithTheIndexXored) {
  Bytes reversed = bfh(kTxid);
  std::reverse(reversed.begin(), reversed.end());
  const std::string internal = bh2u(reversed);
  struct Case {
    std::int64_t index;
    std::string channel_id;
  };
  // The index is XORed big-endian into the last two bytes, here 11 00. For 0x7fff that gives 11 ^
  // 7f = 6e and 00 ^ ff = ff. Starting from 11 rather than 00 shows that the bytes are combined
  // and not overwritten.
  const std::vector<Case> cases = {
      {0, internal},
      {1, internal.substr(0, 62) + "01"},                 // last byte 00 -> 01
      {0x0102, internal.substr(0, 60) + "1002"},          // bytes 11 00 -> 10 02
      {0x7fff, internal.substr(0, 60) + "6eff"},
      {0xffff, internal.substr(0, 60) + "eeff"},  // the largest 16-bit index
  };
  for (const auto& c : cases) {
    const auto [channel_id, txid] = channel_id_from_funding_tx(kTxid, c.index);
    EXPECT_EQ(bh2u(channel_id), c.channel_id) << c.index;
    // The second result is the reversed txid before the XOR, so it stays the same for each index.
    EXPECT_EQ(bh2u(txid), internal);
  }
  EXPECT_THROW(channel_id_from_funding_tx("00", 0), ValueError);
  // The index travels in 16 bits: a larger one names no channel.
  for (const std::int64_t index : {std::int64_t{-1}, std::int64_t{65536}, std::int64_t{0x10000ff},
                                   std::int64_t{4294967295}, std::int64_t{4294967296}}) {
    // Cut to 16 bits, these values would pass for real outputs: -1 and 4294967295 become 65535,
    // 65536 and 4294967296 become 0, and 0x10000ff becomes 255. The check therefore has to look at
    // the full 64-bit value before narrowing it.
    SCOPED_TRACE(index);
    EXPECT_EQ(error_text<ValueError>([&] { channel_id_from_funding_tx(kTxid, index); }),
              "funding output index out of range: " + std::to_string(index));
  }
}

TEST(LnUtil, PaymentSecretHashesThePreimageWithItsLowestBitFlipped) {
  const Bytes preimage = bfh(kSeedHex);
  EXPECT_EQ(bh2u(derive_payment_secret_from_payment_preimage(preimage)),
            "cac2f595781630e4e929c6f9d5ab3986c861d731b4c6cb868380353c48e80d61");
  // The plain SHA-256 of the preimage is the payment hash, which each node on the route sees. The
  // secret must differ from it, or anyone who knows the hash would know the secret as well.
  EXPECT_NE(derive_payment_secret_from_payment_preimage(preimage), sha256(preimage));
}

TEST(LnUtil, NodeIdsOfDnsSeedNames) {
  // Names from the BOLT 10 example answers.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ln1qwktpe6jxltmpphyl578eax6fcjc2m807qalr76a5gfmx7k9qqfjwy4mctz", kNodeId},
      {"ln1qv2w3tledmzczw227nnkqrrltvmydl8gu4w4d70g9td7avke6nmz2tdefqp",
       "0314e8aff96ec581394af4e7600c7f5b3646fce8e55d56f9e82adbeeb2d9d4f625"},
  };
  for (const auto& [name, id] : cases) {
    const Bytes node_id = get_compressed_pubkey_from_bech32(name);
    EXPECT_EQ(bh2u(node_id), id);
    EXPECT_TRUE(ECPubkey::is_pubkey_bytes(node_id));
  }
  // This text is well-formed bech32 with a correct checksum, so the refusal comes from the prefix
  // alone. Text that does not decode has no prefix and ends in the same check, reported as "None".
  EXPECT_EQ(error_text<ValueError>([] { get_compressed_pubkey_from_bech32("bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4"); }),
            "unexpected hrp: bc");
  EXPECT_EQ(error_text<ValueError>([] { get_compressed_pubkey_from_bech32("not bech32"); }), "unexpected hrp: None");
  // Exactly 33 bytes forming a point: a short answer is not padded into a
  // "node id", and 33 bytes that are no point are refused.
  const auto ln_name = [](const Bytes& data) {
    // The bytes are regrouped from eight to five bits with padding and given a fresh checksum. A
    // name built here is valid bech32 whatever its data, so the refusals below can only come from
    // the node id check.
    return segwit_addr::bech32_encode(segwit_addr::Encoding::BECH32, "ln",
                                      *segwit_addr::convertbits(data, 8, 5, true));
  };
  const Bytes node_id = bfh(kNodeId);
  Bytes not_a_point = node_id;
  // A compressed point starts with 02 or 03. Changing only this byte keeps the length at 33 and
  // leaves the x coordinate as it was.
  not_a_point[0] = 0x04;
  const std::vector<Bytes> refused = {
      Bytes{},
      Bytes(node_id.begin(), node_id.begin() + 32),
      bfh(kNodeId + "00"),
      Bytes(33, 0),
      not_a_point,
  };
  for (const Bytes& data : refused) {
    SCOPED_TRACE(bh2u(data));
    EXPECT_EQ(error_text<ValueError>([&] { get_compressed_pubkey_from_bech32(ln_name(data)); }),
              "invalid node id in bech32 text");
  }
  // The same helper with a real id has to succeed. Without this line the refusals above could be
  // the result of a badly built name.
  EXPECT_EQ(bh2u(get_compressed_pubkey_from_bech32(ln_name(bfh(kNodeId)))), kNodeId);
}

TEST(LnUtil, DummyAddressPaysToTheHashOfTheEmptyScript) {
  // 00 is the witness version and 20 the length of the 32-byte script hash after it.
  EXPECT_EQ(address_to_script(ln_dummy_address()),
            "0020e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// ---------------------------------------------------------------------------
// Connection strings and peer addresses

TEST(ConnectionStrings, SplitHostPort) {
  const std::string format_error = "Connection strings must be in <node_pubkey>@<host>:<port> format";
  struct Case {
    std::string text;
    std::string host;
    std::string port;
    std::string error;
  };
  // Brackets are removed only around one or more lower-case hex digits or colons. "[ABC]" fails
  // that but has no colon, so it is taken whole as a plain host, while "[2001:DB8::7]" has colons
  // and fits neither form. The text with a NUL is built with an explicit length, because a string
  // made from the bare literal would stop at the NUL.
  const std::vector<Case> cases = {
      {"[::1]", "::1", "9735", ""},
      {"[2001:db8::7]:9736", "2001:db8::7", "9736", ""},
      {"example.com", "example.com", "9735", ""},
      {"10.0.0.1:1234", "10.0.0.1", "1234", ""},
      {"vww6ybal4bd7szmgncyruucpgfkqahzddi37ktceo3ah7ngmcopnpyyd.onion:9735",
       "vww6ybal4bd7szmgncyruucpgfkqahzddi37ktceo3ah7ngmcopnpyyd.onion", "9735", ""},
      {"example.com:", "", "", format_error},
      {"[2001:DB8::7]:9735", "", "", format_error},  // upper-case IPv6
      {"::1", "", "", format_error},                 // IPv6 without brackets
      {"", "", "", format_error},
      {"[::1]:", "", "", format_error},
      {"example.com:80a", "", "", "Port number must be decimal: '80a'"},
      {"[::1]:-5", "", "", "Port number must be decimal: '-5'"},
      {"[]", "[]", "9735", ""},                        // no IPv6 digits: a host without a colon
      {"[ABC]", "[ABC]", "9735", ""},
      {"[abc]", "abc", "9735", ""},
      {"[::1]x", "", "", format_error},
      {"[::1]:1:2", "", "", format_error},
      {"[::1]:]", "", "", "Port number must be decimal: ']'"},
      {"[::1]]:1", "", "", format_error},
      {"a:b:c", "", "", format_error},
      {":9735", "", "", format_error},
      {"host:9735", "host", "9735", ""},
      {"h\nst:1", "h\nst", "1", ""},               // any character but a colon
      {std::string("h\0st:1", 6), std::string("h\0st", 4), "1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.error.empty()) {
      // The port is returned as text, with 9735 filled in when none is given. Splitting does not
      // check whether host or port makes sense; parse_connect_str and LNPeerAddr do that.
      EXPECT_EQ(split_host_port(c.text), std::make_pair(c.host, c.port));
    } else {
      EXPECT_EQ(error_text<ConnStringFormatError>([&] { split_host_port(c.text); }), c.error);
    }
  }
}

// Connection strings come from RPC callers (open_channel, add_peer): a
// text of any length is read without recursion, in one pass.
TEST(ConnectionStrings, LongTextsAreReadWithoutRecursion) {
  // A matcher that called itself once per character would go 100000 calls deep on these texts and
  // could exhaust the stack.
  const std::size_t n = 100000;
  const std::string host(n, 'a');
  EXPECT_EQ(split_host_port(host), std::make_pair(host, std::string("9735")));
  EXPECT_EQ(split_host_port(host + ":9736"), std::make_pair(host, std::string("9736")));
  // A run of colons is no address, but it consists of characters allowed in brackets, so the split
  // accepts it. The same holds for the 100000-digit port below: its range is not looked at here.
  const std::string v6 = "[" + std::string(n, ':') + "]";
  EXPECT_EQ(split_host_port(v6).first, std::string(n, ':'));
  EXPECT_EQ(split_host_port(v6 + ":" + std::string(n, '7')).second, std::string(n, '7'));
  const std::string format_error = "Connection strings must be in <node_pubkey>@<host>:<port> format";
  // The three long failures take different ways through the split: a host with an empty port,
  // colons without brackets, and a bracketed host with an empty port. Each has to end in the plain
  // format error.
  EXPECT_EQ(error_text<ConnStringFormatError>([&] { split_host_port(host + ":"); }), format_error);
  EXPECT_EQ(error_text<ConnStringFormatError>([&] { split_host_port(std::string(n, ':')); }), format_error);
  EXPECT_EQ(error_text<ConnStringFormatError>([&] { split_host_port("[" + host + "]:"); }), format_error);
  EXPECT_EQ(split_host_port("[" + host).first, "[" + host);  // no colon: a host
  // The refused port is named, cut to its first 64 characters.
  EXPECT_EQ(error_text<ConnStringFormatError>([&] { split_host_port("a:" + std::string(n, 'x')); }),
            "Port number must be decimal: '" + std::string(64, 'x') + "'...");
  // Through the node id, as the commands pass it.
  const auto [node_id, rest] = extract_nodeid(kNodeId + "@" + host + ":9735");
  EXPECT_EQ(bh2u(node_id), kNodeId);
  // The rest is an optional and may be dereferenced here only because the text has an "@". A bare
  // node id leaves it empty.
  EXPECT_EQ(split_host_port(*rest).first, host);
}

TEST(ConnectionStrings, ExtractNodeId) {
  const std::string hostname_error = "At least a hostname must be supplied after the at symbol.";
  const std::string nodeid_error = "Invalid node ID, must be 33 bytes and hexadecimal";
  struct Case {
    std::string text;
    std::optional<std::string> rest;
    std::string error;
  };
  // A node id is 66 hex digits. The first 64 digits make 32 bytes, which is too short, and "zz"
  // keeps the length but is not hex. An id followed by a bare "@" is an error and not the same as
  // an id alone.
  const std::vector<Case> cases = {
      {kNodeId + "@example.com:9735", "example.com:9735", ""},
      {kNodeId + "@[::1]@x", "[::1]@x", ""},  // split at the first "@"
      {kNodeId, std::nullopt, ""},
      {kNodeId + "@", std::nullopt, hostname_error},
      {kNodeId.substr(0, 64) + "@example.com", std::nullopt, nodeid_error},
      {"zz" + kNodeId.substr(2) + "@example.com", std::nullopt, nodeid_error},
      {"lnbc1nothing", std::nullopt, nodeid_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.error.empty()) {
      const auto [node_id, rest] = extract_nodeid(c.text);
      EXPECT_EQ(bh2u(node_id), kNodeId);
      // The rest is compared as an optional, so a missing host must come back as nullopt and not
      // as an empty string.
      EXPECT_EQ(rest, c.rest);
    } else {
      EXPECT_EQ(error_text<ConnStringFormatError>([&] { extract_nodeid(c.text); }), c.error);
    }
  }
}

// What open_channel and add_peer check before any connection is looked
// up or made: the whole text, host and port included.
TEST(ConnectionStrings, WholeStringsAreCheckedBeforeUse) {
  const std::string format_error = "Connection strings must be in <node_pubkey>@<host>:<port> format";
  const std::string nodeid_error = "Invalid node ID, must be 33 bytes and hexadecimal";
  const std::string range_error = "Port number out of range (1 to 65535): ";
  const std::string host_error = "Invalid host: not a host name or IP address: ";
  struct Case {
    std::string text;
    // An empty host with no error stands for a bare node id, whose result has no address. The port
    // is then 0 and is not compared.
    std::string host;  // empty: no address in the text
    int port;
    std::string error;
  };
  // Ports are judged by value but reported as written: "09736" is 9736, while "000000" is refused
  // under its own spelling. The 20-digit port does not fit in 64 bits and must still give the
  // range error, not a conversion failure. An IPv6 address without brackets is refused because its
  // last group could equally be a port.
  const std::vector<Case> cases = {
      {kNodeId + "@127.0.0.1:9736", "127.0.0.1", 9736, ""},
      {kNodeId + "@127.0.0.1", "127.0.0.1", 9735, ""},
      {kNodeId + "@[::1]:1", "::1", 1, ""},
      {kNodeId + "@node.example.com:65535", "node.example.com", 65535, ""},
      {kNodeId + "@127.0.0.1:09736", "127.0.0.1", 9736, ""},
      {kNodeId, "", 0, ""},
      {kNodeId + "@127.0.0.1:9736:1", "", 0, format_error},
      {kNodeId + "@127.0.0.1:", "", 0, format_error},
      {kNodeId + "@:9736", "", 0, format_error},
      {kNodeId + "@::1", "", 0, format_error},
      {kNodeId + "@fe80::1:9735", "", 0, format_error},
      {kNodeId + "@[::1]x", "", 0, format_error},
      {kNodeId + "@", "", 0, "At least a hostname must be supplied after the at symbol."},
      {kNodeId + "@127.0.0.1:99999999999999999999", "", 0, range_error + "'99999999999999999999'"},
      {kNodeId + "@127.0.0.1:65536", "", 0, range_error + "'65536'"},
      {kNodeId + "@127.0.0.1:0", "", 0, range_error + "'0'"},
      {kNodeId + "@127.0.0.1:000000", "", 0, range_error + "'000000'"},
      {kNodeId + "@127.0.0.1:-1", "", 0, "Port number must be decimal: '-1'"},
      {kNodeId + "@127.0.0.1:port", "", 0, "Port number must be decimal: 'port'"},
      {kNodeId + "@bad_host!:9735", "", 0, host_error + "'bad_host!'"},
      {kNodeId + "@999.1.1.1:9735", "", 0, host_error + "'999.1.1.1'"},
      {kNodeId + "@[zz]:9735", "", 0, host_error + "'[zz]'"},
      {kNodeId.substr(0, 64) + "@127.0.0.1:9735", "", 0, nodeid_error},
      {kNodeId + "00@127.0.0.1:9735", "", 0, nodeid_error},
      {"0g" + kNodeId.substr(2) + "@127.0.0.1:9735", "", 0, nodeid_error},
      {"@127.0.0.1:9735", "", 0, nodeid_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (!c.error.empty()) {
      // Refused texts end here, so the checks after this block see only the strings that parse.
      EXPECT_EQ(error_text<ConnStringFormatError>([&] { parse_connect_str(c.text); }), c.error);
      continue;
    }
    const ConnectString parsed = parse_connect_str(c.text);
    EXPECT_EQ(bh2u(parsed.node_id), kNodeId);
    // The test stops if the address is present when it should not be, or the other way round, so
    // the lines below never read a missing address.
    ASSERT_EQ(parsed.addr.has_value(), !c.host.empty());
    if (!parsed.addr) continue;
    EXPECT_EQ(parsed.addr->host(), c.host);
    EXPECT_EQ(parsed.addr->port(), c.port);
    // The address carries the node id as well, so it is complete without the parsed string it came
    // from.
    EXPECT_EQ(parsed.addr->pubkey(), parsed.node_id);
  }
}

TEST(ConnectionStrings, ATextWithoutAtIsTriedAsAnInvoiceFirst) {
  // The decoder has three outcomes: bytes are the payee's node id, nullopt means that the text is
  // no invoice and should be read as an id, and a ValueError means a broken invoice. The last must
  // reach the caller as the usual connection string error.
  set_invoice_payee_decoder([](std::string_view text) -> std::optional<Bytes> {
    if (text == "lninvoice") return bfh(kPub1);
    if (text == "lnbroken") throw ValueError("bad invoice");
    return std::nullopt;
  });
  EXPECT_EQ(bh2u(extract_nodeid("lninvoice").first), kPub1);
  EXPECT_EQ(bh2u(extract_nodeid(kNodeId).first), kNodeId);  // not an invoice: the text is the id
  EXPECT_EQ(error_text<ConnStringFormatError>([] { extract_nodeid("lnbroken"); }),
            "Invalid node ID, must be 33 bytes and hexadecimal");
  // The decoder is shared by all callers of extract_nodeid in the process. Removing it keeps the
  // fake out of other tests, and the next line shows that "lninvoice" is then read as a node id
  // and refused.
  set_invoice_payee_decoder(nullptr);
  EXPECT_THROW(extract_nodeid("lninvoice"), ConnStringFormatError);
}

TEST(LNPeerAddr, ValidatesHostAndPortAndFormsItsTexts) {
  struct Case {
    std::string host;
    std::int64_t port;
    std::string net_addr;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"1.2.3.4", 9735, "1.2.3.4:9735"},
      {"::1", 9735, "[::1]:9735"},
      {"fe80::1:2", 1, "[fe80::1:2]:1"},
      {"node.example.com", 65535, "node.example.com:65535"},
      {"vww6ybal4bd7szmgncyruucpgfkqahzddi37ktceo3ah7ngmcopnpyyd.onion", 9735,
       "vww6ybal4bd7szmgncyruucpgfkqahzddi37ktceo3ah7ngmcopnpyyd.onion:9735"},
      {"localhost", 9735, "localhost:9735"},
      {"bad host", 9735, ""},
      {"", 9735, ""},
      {"-bad.example", 9735, ""},
      {"1.2.3.256", 9735, ""},
      {"[::1]", 9735, ""},
      {"example.com", 0, ""},
      {"example.com", 65536, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + std::to_string(c.port));
    if (c.net_addr.empty()) {
      // The port is passed as a 64-bit number. In a 16-bit parameter 65536 would arrive as 0, and
      // the message could not name the value the caller gave.
      EXPECT_EQ(error_text<ValueError>([&] { LNPeerAddr(c.host, c.port, bfh(kNodeId)); }),
                "cannot construct LNPeerAddr: invalid host or port (host=" + c.host +
                    ", port=" + std::to_string(c.port) + ")");
    } else {
      const LNPeerAddr addr(c.host, c.port, bfh(kNodeId));
      EXPECT_EQ(addr.net_addr_str(), c.net_addr);
      EXPECT_EQ(addr.to_string(), kNodeId + "@" + c.net_addr);
    }
  }
}

TEST(LNPeerAddr, EqualityAndHashUseHostPortAndPubkey) {
  const LNPeerAddr a("1.2.3.4", 9735, bfh(kNodeId));
  // The second element repeats the first; the others differ only in the port and only in the key.
  // Three entries remain, so each of these two fields counts towards equality.
  std::unordered_set<LNPeerAddr> set{a, LNPeerAddr("1.2.3.4", 9735, bfh(kNodeId)),
                                     LNPeerAddr("1.2.3.4", 9736, bfh(kNodeId)),
                                     LNPeerAddr("1.2.3.4", 9735, bfh(kPub1))};
  EXPECT_EQ(set.size(), 3u);
}

// ---------------------------------------------------------------------------
// Stored records

json keypair_json(const std::string& pub, std::optional<std::string> priv = std::nullopt) {
  json k = json::object();
  k["pubkey"] = pub;
  // Without a private key the entry is left out and not written as null. keypair_from_json decides
  // by the number of entries, so a null entry would still count as a second one.
  if (priv) k["privkey"] = *priv;
  return k;
}

json config_json(bool local) {
  json c = json::object();
  // Our own config has full pairs, the peer's only public keys. The same private key stands beside
  // each public key, which works because loading and storing do not check that the two belong
  // together.
  const auto key = [&](const std::string& pub) { return local ? keypair_json(pub, kPriv1) : keypair_json(pub); };
  c["payment_basepoint"] = key(kPub1);
  c["multisig_key"] = key(kPub2);
  c["htlc_basepoint"] = key(kPub3);
  c["delayed_basepoint"] = key(kPub4);
  c["revocation_basepoint"] = key(kNodeId);
  // The numbers satisfy validate_params for a funding of 1000000 sat, so the parameter test can
  // spoil one field at a time. The in-flight limit of 1000000000 msat equals the whole funding.
  c["to_self_delay"] = 144;
  c["dust_limit_sat"] = 546;
  c["max_htlc_value_in_flight_msat"] = 1000000000;
  c["max_accepted_htlcs"] = 30;
  c["initial_msat"] = 500000000;
  c["reserve_sat"] = 5000;
  c["htlc_minimum_msat"] = 1;
  if (local) {
    c["channel_seed"] = kSeedHex;
    c["funding_locked_received"] = true;
    c["was_announced"] = false;
    // A null signature is a valid stored state and has to come back as null, not as an empty text.
    c["current_commitment_signature"] = nullptr;
    c["current_htlc_signatures"] = "";
    c["per_commitment_secret_seed"] = kPriv1;
  } else {
    // The peer's record holds commitment points where ours holds the seed of the commitment
    // secrets, since its secrets are not known to us in advance.
    c["next_per_commitment_point"] = kPub1;
    c["current_per_commitment_point"] = kPub2;
  }
  return c;
}

json backup_json() {
  json b = json::object();
  b["node_id"] = kNodeId;
  b["privkey"] = kPriv1;
  b["funding_txid"] = kTxid;
  b["funding_index"] = 1;
  // Loading does not check that this is a real address. Its 9 characters and the 11 of the host
  // enter the byte offsets worked out in the backup tests, so a change of either length has to be
  // followed there.
  b["funding_address"] = "ltc1qtest";
  b["host"] = "example.com";
  b["port"] = 9735;
  b["is_initiator"] = true;
  b["channel_seed"] = kSeedHex;
  b["local_delay"] = 144;
  b["remote_delay"] = 2016;
  b["remote_payment_pubkey"] = kPub1;
  b["remote_revocation_pubkey"] = kPub2;
  return b;
}

// The null commitment number must survive a round trip as null; turning it into 0 would name a
// real commitment.
json fee_update_json() { return json::parse(R"({"rate": 253, "ctn_local": 4, "ctn_remote": null})"); }
json constraints_json() {
  return json::parse(R"({"capacity": 200000, "is_initiator": false, "funding_txn_minimum_depth": 3})");
}
// A braced list of pairs that each start with a string becomes a JSON object, not an array of
// arrays.
json outpoint_json() { return json{{"txid", kTxid}, {"output_index", 1}}; }

TEST(LnRecords, EveryStoredFormRoundTrips) {
  struct Case {
    const char* name;
    json stored;
    std::function<std::shared_ptr<StoredValueBase>(const json&)> load;
  };
  // The loaders return different record types. Storing them as functions that return the common
  // base pointer lets one loop run the same checks on all six.
  const std::vector<Case> cases = {
      {"LocalConfig", config_json(true), [](const json& j) { return LocalConfig::from_json(j); }},
      {"RemoteConfig", config_json(false), [](const json& j) { return RemoteConfig::from_json(j); }},
      {"FeeUpdate", fee_update_json(), [](const json& j) { return FeeUpdate::from_json(j); }},
      {"ChannelConstraints", constraints_json(), [](const json& j) { return ChannelConstraints::from_json(j); }},
      {"Outpoint", outpoint_json(), [](const json& j) { return Outpoint::from_json(j); }},
      {"ChannelBackupStorage", backup_json(), [](const json& j) { return ChannelBackupStorage::from_json(j); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto record = c.load(c.stored);
    EXPECT_EQ(record->to_json(), c.stored);  // same keys in the same order
    // Loading the record's own output again shows that what it writes is also what it reads.
    EXPECT_EQ(c.load(record->to_json())->to_json(), c.stored);
    const auto copy = record->clone();
    ASSERT_TRUE(copy);
    // The copy is compared by content through the virtual equals, since clone returns only the
    // base type.
    EXPECT_TRUE(copy->equals(*record));
  }
}

TEST(LnRecords, ByteFieldsAcceptRawBytesAndIntegerFieldsOfABackupAcceptTexts) {
  json local = config_json(true);
  // Raw bytes are accepted where the stored form has hex. Writing the record turns them back into
  // hex, as the signature check below shows, so the file form does not depend on how a field came
  // in.
  local["channel_seed"] = json_bytes(bfh(kSeedHex));
  local["multisig_key"]["pubkey"] = json_bytes(bfh(kPub2));
  local["current_commitment_signature"] = json_bytes(Bytes(64, 0xab));
  const auto config = LocalConfig::from_json(local);
  EXPECT_EQ(bh2u(config->channel_seed()), kSeedHex);
  EXPECT_EQ(bh2u(keypair_pubkey(config->multisig_key())), kPub2);
  EXPECT_EQ(config->to_json()["current_commitment_signature"], bh2u(Bytes(64, 0xab)));

  json backup = backup_json();
  backup["port"] = "9735";
  backup["funding_index"] = "1";
  backup["local_delay"] = "144";
  // The expected value has plain integers, so the texts are converted on loading and not carried
  // along.
  EXPECT_EQ(ChannelBackupStorage::from_json(backup)->to_json(), backup_json());
  // Parsing has to use the whole text. A reader that stopped at the first non-digit would take
  // this for port 97.
  backup["port"] = "97x5";
  EXPECT_THROW(ChannelBackupStorage::from_json(backup), ValueError);
}

TEST(LnRecords, KeyPairsFromJson) {
  // Exactly two entries make a full key pair; one entry, or three, only a
  // public key.
  const ChannelKeypair full = keypair_from_json(keypair_json(kPub1, kPriv1));
  ASSERT_TRUE(std::holds_alternative<Keypair>(full));
  EXPECT_EQ(keypair_privkey(full), bfh(kPriv1));
  // With a third entry the private key is dropped even though it is present, because the choice
  // goes by the count and not by the key names.
  json three = keypair_json(kPub1, kPriv1);
  three["extra"] = 1;
  EXPECT_TRUE(std::holds_alternative<OnlyPubkeyKeypair>(keypair_from_json(three)));
  const ChannelKeypair pub = keypair_from_json(keypair_json(kPub1));
  EXPECT_TRUE(std::holds_alternative<OnlyPubkeyKeypair>(pub));
  EXPECT_EQ(keypair_privkey(pub), std::nullopt);
  EXPECT_EQ(keypair_to_json(pub), keypair_json(kPub1));
  EXPECT_THROW(keypair_from_json(json("x")), TypeError);
}

TEST(LnRecords, OutpointTextAndBackupDerivedValues) {
  EXPECT_EQ(Outpoint(kTxid, 3).to_str(), kTxid + ":3");
  const auto backup = ChannelBackupStorage::from_json(backup_json());
  EXPECT_EQ(backup->funding_outpoint().to_str(), kTxid + ":1");
  EXPECT_EQ(backup->channel_id(), channel_id_from_funding_tx(kTxid, 1).first);
}

TEST(LnRecords, TheWalletDatabaseTypesTheRecordsAndSettersMarkItModified) {
  // The converters are registered before the database reads the document, so that the plain
  // objects in it come back as the record types asked for below.
  register_lnutil_stored_converters();
  json doc = json::object();
  doc["seed_version"] = 33;
  doc["wallet_type"] = "standard";
  json channel = json::object();
  channel["local_config"] = config_json(true);
  channel["remote_config"] = config_json(false);
  channel["constraints"] = constraints_json();
  channel["funding_outpoint"] = outpoint_json();
  channel["fee_updates"] = json{{"0", fee_update_json()}};
  doc["channels"] = json{{"ab", channel}};
  // Backups are stored under their channel id, which is worked out here from the same txid and
  // index that backup_json holds.
  const std::string channel_id_hex = bh2u(channel_id_from_funding_tx(kTxid, 1).first);
  doc["channel_backups"] = json{{channel_id_hex, backup_json()}};

  WalletDB db(json_encode(doc), false);
  const auto stored = db.get_dict("channels")->get_dict("ab");
  ASSERT_TRUE(stored);
  const auto local = stored->get_as<LocalConfig>("local_config");
  ASSERT_TRUE(local);
  EXPECT_TRUE(stored->get_as<RemoteConfig>("remote_config"));
  EXPECT_TRUE(stored->get_as<ChannelConstraints>("constraints"));
  EXPECT_TRUE(stored->get_as<Outpoint>("funding_outpoint"));
  EXPECT_TRUE(stored->get_dict("fee_updates")->get_as<FeeUpdate>("0"));
  EXPECT_TRUE(db.get_dict("channel_backups")->get_as<ChannelBackupStorage>(channel_id_hex));

  // The file form is the stored form.
  const json reread = json_decode(db.dump());
  EXPECT_EQ(reread["channels"]["ab"]["local_config"], json_normalize(config_json(true)));
  EXPECT_EQ(reread["channel_backups"][channel_id_hex], json_normalize(backup_json()));

  // The flag is cleared so that only the setter below can raise it.
  db.set_modified(false);
  // The record is the one the database holds, not a copy: the setter marks the database as
  // modified, and the next dump contains the new value.
  local->set_was_announced(true);
  EXPECT_TRUE(db.modified());
  EXPECT_EQ(json_decode(db.dump())["channels"]["ab"]["local_config"]["was_announced"], true);
}

// ---------------------------------------------------------------------------
// Parameter checks

TEST(LnRecords, ValidateParamsChecksInOrder) {
  constexpr std::int64_t kFunding = 1000000;
  struct Case {
    const char* field;
    json value;
    std::string error;  // after "<conf>. "
  };
  // Each value lies just past a limit while the other fields stay good. A reserve of 545 falls
  // below the dust limit of 546, a reserve of 10001 exceeds one percent of the funding, 484 is one
  // above the protocol limit of 483 HTLCs, and 8064 blocks are 56 days of 144. The first key has
  // the right length, but no curve point has x = 0.
  const std::vector<Case> cases = {
      {"multisig_key", keypair_json("02" + std::string(64, '0')), "invalid pubkey in channel config"},
      {"htlc_basepoint", keypair_json(kPub1.substr(0, 64)), "invalid pubkey in channel config"},
      {"reserve_sat", 545, "MUST set channel_reserve_satoshis greater than or equal to dust_limit_satoshis"},
      {"dust_limit_sat", 545, "dust limit too low: 545 sat"},
      {"reserve_sat", 10001, "reserve too high: 10001, funding_sat: 1000000"},
      {"htlc_minimum_msat", 1001, "htlc_minimum_msat too high: 1001 msat"},
      {"htlc_minimum_msat", -1, "htlc_minimum_msat too low: -1 msat < 0"},
      {"max_accepted_htlcs", 0, "max_accepted_htlcs too low: 0"},
      {"max_accepted_htlcs", 484, "max_accepted_htlcs too high: 484"},
      {"to_self_delay", 8065, "to_self_delay too high: 8065 > 8064"},
      {"max_htlc_value_in_flight_msat", 99999999, "max_htlc_value_in_flight_msat is too small: 99999999"},
  };
  for (bool local : {true, false}) {
    const std::string conf = local ? "LocalConfig" : "RemoteConfig";
    // The return type is spelled out because the two branches return different pointer types,
    // which a lambda cannot deduce.
    const auto load = [local](const json& j) -> std::shared_ptr<Config> {
      if (local) return LocalConfig::from_json(j);
      return RemoteConfig::from_json(j);
    };
    // The unchanged config has to pass first, so that each failure below can be put down to the
    // one changed field.
    EXPECT_NO_THROW(load(config_json(local))->validate_params(kFunding));
    for (const auto& c : cases) {
      SCOPED_TRACE(conf + " " + c.field);
      json j = config_json(local);
      j[c.field] = c.value;
      if (std::string(c.field) == "dust_limit_sat") j["reserve_sat"] = 5000;
      EXPECT_EQ(error_text<VantorelError>([&] { load(j)->validate_params(kFunding); }), conf + ". " + c.error);
    }
  }
  // A small channel needs only 1000 msat in flight per sat of funding.
  json small = config_json(false);
  // 60000 sat times 1000 is exactly 60000000 msat, which passes, and one msat less is refused. The
  // large channel above refused even 99999999 msat, so the floor depends on the funding.
  small["max_htlc_value_in_flight_msat"] = 60000000;
  // The usual reserve of 5000 sat would be too high for this channel. 600 is exactly one percent
  // of 60000 and is still accepted.
  small["reserve_sat"] = 600;
  EXPECT_NO_THROW(RemoteConfig::from_json(small)->validate_params(60000));
  small["max_htlc_value_in_flight_msat"] = 59999999;
  EXPECT_EQ(error_text<VantorelError>([&] { RemoteConfig::from_json(small)->validate_params(60000); }),
            "RemoteConfig. max_htlc_value_in_flight_msat is too small: 59999999");
  // Only our side needs an HTLC minimum of 1 msat.
  json zero_min = config_json(true);
  // Zero passes the check against negative values that both sides share and then fails the
  // stricter one for our side. That is why -1 reported "< 0" for both configs above, while 0
  // reports "< 1" here.
  zero_min["htlc_minimum_msat"] = 0;
  EXPECT_EQ(error_text<VantorelError>([&] { LocalConfig::from_json(zero_min)->validate_params(kFunding); }),
            "LocalConfig. htlc_minimum_msat too low: 0 msat < 1");
  zero_min = config_json(false);
  zero_min["htlc_minimum_msat"] = 0;
  EXPECT_NO_THROW(RemoteConfig::from_json(zero_min)->validate_params(kFunding));
}

// ---------------------------------------------------------------------------
// Channel keys

TEST(LnRecords, LocalConfigFromSeedDerivesTheChannelKeys) {
  LocalConfig::SeedFields s;
  s.channel_seed = bfh(kSeedHex);
  s.to_self_delay = 144;
  s.dust_limit_sat = 546;
  s.max_htlc_value_in_flight_msat = 1000000000;
  s.max_accepted_htlcs = 30;
  s.initial_msat = 0;
  s.reserve_sat = 5000;
  s.htlc_minimum_msat = 1;
  const auto config = LocalConfig::from_seed(s);
  // Children [family', 0, 0] of the seed's root node.
  EXPECT_EQ(keypair_pubkey(config->multisig_key()), bfh(kPub1));
  // The multisig and payment keys and the commitment seed are compared with fixed values, so a
  // change in the derivation path is noticed. Wallets find their channel keys again from the seed,
  // so these values must not move.
  EXPECT_EQ(keypair_privkey(config->multisig_key()), bfh(kPriv1));
  EXPECT_EQ(keypair_pubkey(config->payment_basepoint()), bfh(kPub2));
  EXPECT_EQ(bh2u(config->per_commitment_secret_seed()),
            "22116ccad1819ca5df424b7e11d81523b1f2b75f75b70015f363a5eaca73e8b3");
  // The remaining basepoints are compared with a derivation from the root node. This shows that
  // each one uses its own key family, without another set of constants.
  const BIP32Node root = BIP32Node::from_rootseed(bfh(kSeedHex), "standard");
  EXPECT_EQ(keypair_pubkey(config->htlc_basepoint()), generate_keypair(root, LnKeyFamily::HTLC_BASE).pubkey);
  EXPECT_EQ(keypair_pubkey(config->delayed_basepoint()), generate_keypair(root, LnKeyFamily::DELAY_BASE).pubkey);
  EXPECT_EQ(keypair_pubkey(config->revocation_basepoint()),
            generate_keypair(root, LnKeyFamily::REVOCATION_BASE).pubkey);
  // The node key family is not hardened.
  EXPECT_EQ(bh2u(generate_keypair(root, LnKeyFamily::NODE_KEY).pubkey), kPub4);
  EXPECT_NO_THROW(config->validate_params(1000000));

  // With a static remote key the payment basepoint is that public key alone.
  s.static_remotekey = bfh(kNodeId);
  const auto with_static = LocalConfig::from_seed(s);
  // The config holds no private key for this point, and its stored form has just the "pubkey"
  // entry.
  ASSERT_TRUE(std::holds_alternative<OnlyPubkeyKeypair>(with_static->payment_basepoint()));
  EXPECT_EQ(keypair_pubkey(with_static->payment_basepoint()), bfh(kNodeId));
  EXPECT_EQ(with_static->to_json()["payment_basepoint"], keypair_json(kNodeId));

  // The seed above has 32 bytes. One of 31 is refused outright, not stretched into keys that
  // nobody could derive again.
  s.channel_seed = Bytes(31, 1);
  EXPECT_THROW(LocalConfig::from_seed(s), ValueError);
}

// ---------------------------------------------------------------------------
// Static channel backups

std::string expected_backup_hex() {
  // Integers are little-endian: 9000 is 0x0090 = 144, e007 is 0x07e0 = 2016 and 0726 is 0x2607 =
  // 9735. Keys and hashes have fixed sizes and no length, while the two texts start with a length
  // byte. The string is written by hand, so a changed layout cannot go unnoticed by changing both
  // sides.
  return "0000"                          // version
         "01" +                          // is_initiator
         kPriv1 + kSeedHex + kNodeId +   // privkey, channel seed, node id
         kTxid +                         // funding txid, display order
         "0100"                          // funding index
         "09" + hex_of("ltc1qtest") +    // funding address
         kPub1 + kPub2 +                 // remote payment and revocation keys
         "9000"                          // local delay 144
         "e007"                          // remote delay 2016
         "0b" + hex_of("example.com") +  // host
         "0726";                         // port 9735
}

TEST(ChannelBackup, BinaryFormIsExactAndRoundTrips) {
  const auto backup = ChannelBackupStorage::from_json(backup_json());
  const Bytes data = backup->to_bytes();
  EXPECT_EQ(bh2u(data), expected_backup_hex());
  // The sum is 228 bytes, listed in field order. The two texts count one length byte plus 9 and 11
  // characters.
  EXPECT_EQ(data.size(), 2u + 1 + 32 + 32 + 33 + 32 + 2 + (1 + 9) + 33 + 33 + 2 + 2 + (1 + 11) + 2);
  const auto decoded = ChannelBackupStorage::from_bytes(data);
  EXPECT_EQ(decoded->to_json(), backup_json());
  // Bytes after the last field are ignored; any non-zero initiator byte is true.
  Bytes longer = data;
  longer.push_back(0x55);
  // Byte 2 is the initiator flag, directly after the two version bytes.
  longer[2] = 0x07;
  EXPECT_EQ(ChannelBackupStorage::from_bytes(longer)->to_json(), backup_json());
  longer[2] = 0x00;
  EXPECT_FALSE(ChannelBackupStorage::from_bytes(longer)->is_initiator());
}

// The port, funding index and delays are unsigned 16-bit: a peer on port
// 40000 has its backup, and every backup written before keeps its bytes.
TEST(ChannelBackup, SixteenBitFieldsAreUnsigned) {
  EXPECT_EQ(bh2u(ChannelBackupStorage::from_json(backup_json())->to_bytes()), expected_backup_hex());
  struct Case {
    const char* field;
    std::int64_t value;
    std::string le;  // little-endian bytes
  };
  // 32768 is the first value that a signed 16-bit field would read back as negative, and 40000 is
  // 0x9c40, stored as 40 9c. The cases cover all four such fields.
  const std::vector<Case> cases = {
      {"port", 40000, "409c"},          {"port", 65535, "ffff"},          {"port", 32768, "0080"},
      {"funding_index", 40000, "409c"}, {"funding_index", 65535, "ffff"}, {"local_delay", 40000, "409c"},
      {"remote_delay", 65535, "ffff"},  {"port", 0, "0000"},
  };
  // The funding index follows the version, the flag, two 32-byte secrets, the 33-byte node id and
  // the txid, which puts it at byte 132.
  const std::size_t index_at = 2 + 1 + 32 + 32 + 33 + 32;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + std::to_string(c.value));
    json b = backup_json();
    b[c.field] = c.value;
    const auto backup = ChannelBackupStorage::from_json(b);
    const Bytes data = backup->to_bytes();
    const std::string hex = bh2u(data);
    const std::string field = c.field;
    std::size_t at = 0;
    // The last fields are located from the end. The port takes the final 2 bytes, the host with
    // its length byte 12 before that, and the two delays 4 before the host: 228 - 2 - 12 - 4 = 210
    // for the local delay and 212 for the remote one.
    if (field == "port") at = data.size() - 2;
    if (field == "funding_index") at = index_at;
    if (field == "local_delay") at = data.size() - 2 - 12 - 4;
    if (field == "remote_delay") at = data.size() - 2 - 12 - 2;
    // Two hex digits stand for one byte, so the byte offset is doubled and four digits are read.
    EXPECT_EQ(hex.substr(2 * at, 4), c.le);
    EXPECT_EQ(ChannelBackupStorage::from_bytes(data)->to_json(), b);
    const std::string text = encode_channel_backup_text(*backup, "0badc0de");
    EXPECT_EQ(decode_channel_backup_text(text, "0badc0de")->to_json(), b);
  }
  // The bytes of every existing backup read as before.
  const auto old = ChannelBackupStorage::from_bytes(bfh(expected_backup_hex()));
  EXPECT_EQ(old->to_json(), backup_json());
  EXPECT_EQ(bh2u(old->to_bytes()), expected_backup_hex());
}

TEST(ChannelBackup, LongTextsUseLongerLengthPrefixes) {
  json b = backup_json();
  // One byte can give a length up to 252. 300 is beyond that and needs the three-byte form, a
  // marker followed by 16 bits.
  b["host"] = std::string(300, 'h');
  const Bytes data = ChannelBackupStorage::from_json(b)->to_bytes();
  const std::string hex = bh2u(data);
  // 0xFD and the length 300 little-endian before the host, then the port.
  EXPECT_EQ(hex.substr(hex.size() - 610), "fd2c01" + hex_of(std::string(300, 'h')) + "0726");
  EXPECT_EQ(ChannelBackupStorage::from_bytes(data)->to_json(), b);
}

TEST(ChannelBackup, RefusedEncodingsAndDecodings) {
  struct EncodeCase {
    const char* field;
    json value;
  };
  // The fields are out of range, of the wrong size or, for the host, not ASCII. Without a refusal,
  // a key of the wrong size would shift each later field, and a port of 65536 would be stored as
  // 0.
  const std::vector<EncodeCase> encode_cases = {
      {"port", 65536}, {"port", -1}, {"funding_index", 65536}, {"local_delay", 70000}, {"remote_delay", -1},
      {"node_id", kNodeId.substr(0, 64)}, {"privkey", kPriv1 + "00"}, {"funding_txid", "00"},
      {"host", "h\xc3\xa9te"},
  };
  for (const auto& c : encode_cases) {
    SCOPED_TRACE(c.field);
    json b = backup_json();
    b[c.field] = c.value;
    // Loading has to succeed for these values, since an exception here would fail the test. The
    // refusal belongs to the encoding step, in both the binary and the text form.
    const auto backup = ChannelBackupStorage::from_json(b);
    EXPECT_THROW(backup->to_bytes(), VantorelError);
    EXPECT_THROW(encode_channel_backup_text(*backup, "fingerprint"), VantorelError);
  }
  json largest = backup_json();
  largest["port"] = 65535;
  EXPECT_NO_THROW(ChannelBackupStorage::from_json(largest)->to_bytes());

  const Bytes data = ChannelBackupStorage::from_json(backup_json())->to_bytes();
  Bytes v1 = data;
  // The version is a little-endian 16-bit number, so setting its low byte gives version 1.
  v1[0] = 0x01;
  EXPECT_EQ(error_text<SerializationError>([&] { ChannelBackupStorage::from_bytes(v1); }),
            "unknown version for channel backup: 1");
  // The cuts fall before the version, inside it, inside the channel seed and in the middle of the
  // port. A backup that lacks only its last byte must fail as well.
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{40}, data.size() - 1}) {
    SCOPED_TRACE(cut);
    EXPECT_THROW(ChannelBackupStorage::from_bytes(ByteSpan(data).first(cut)), SerializationError);
  }
  // A text byte that is not ASCII is a backup that does not decode, with
  // the same error as one that ends early (not the text decoder's).
  struct TextCase {
    std::size_t at;  // the first byte of the text
    std::uint8_t byte;
    const char* error;
  };
  // The address text starts at byte 135, after the funding index and the one-byte length. The host
  // text starts 13 bytes before the end, ahead of the port.
  const std::size_t address_at = 2 + 1 + 32 + 32 + 33 + 32 + 2 + 1;
  const std::size_t host_at = data.size() - 2 - 11;
  // The reported position counts from the start of the text, not of the backup, so the changed
  // byte at host_at + 3 is position 3. 0xc3 can begin a UTF-8 character but is still refused, as
  // only ASCII is allowed.
  const std::vector<TextCase> text_cases = {
      {address_at, 0x80, "channel backup field funding_address: 'ascii' codec can't decode byte in position 0"},
      {host_at + 3, 0xff, "channel backup field host: 'ascii' codec can't decode byte in position 3"},
      {host_at, 0xc3, "channel backup field host: 'ascii' codec can't decode byte in position 0"},
  };
  for (const auto& c : text_cases) {
    SCOPED_TRACE(c.error);
    Bytes bad = data;
    bad[c.at] = c.byte;
    EXPECT_EQ(error_text<SerializationError>([&] { ChannelBackupStorage::from_bytes(bad); }), c.error);
    // The damaged bytes are encrypted correctly under the right password. Decryption therefore
    // succeeds, and the error has to come from reading the fields.
    const std::string text =
        std::string(CHANNEL_BACKUP_TEXT_PREFIX) + pw_encode_with_version_and_mac(bad, "0badc0de");
    EXPECT_THROW(decode_channel_backup_text(text, "0badc0de"), SerializationError);
  }
}

TEST(ChannelBackup, TextFormIsPrefixedAndEncryptedUnderTheWalletFingerprint) {
  const auto backup = ChannelBackupStorage::from_json(backup_json());
  const std::string text = encode_channel_backup_text(*backup, "0badc0de");
  // The prefix has 15 characters, the number cut off below. The test stops here if it is missing,
  // because the later substr calls depend on it.
  ASSERT_TRUE(text.starts_with("channel_backup:"));
  EXPECT_EQ(pw_decode_with_version_and_mac(text.substr(15), "0badc0de"), backup->to_bytes());
  EXPECT_EQ(decode_channel_backup_text(text, "0badc0de")->to_json(), backup_json());
  // A wrong fingerprint and a missing prefix raise different errors, so a caller can tell another
  // wallet's backup from a text that is no backup.
  EXPECT_THROW(decode_channel_backup_text(text, "other"), InvalidPassword);
  EXPECT_THROW(decode_channel_backup_text(text.substr(15), "0badc0de"), ValueError);
}

// ---------------------------------------------------------------------------
// HTLCs and payment attempts

TEST(UpdateAddHtlc, StoredListPutsTheIdBeforeTheTimestamp) {
  const std::string hash = std::string(62, '0') + "ff";
  // The argument order differs between the two constructors: from_hex takes the timestamp before
  // the id, from_tuple the id before the timestamp. Both are integers, so the compiler does not
  // notice when they are swapped.
  const auto htlc = UpdateAddHtlc::from_hex(1000, hash, 500100, 1600000000, 7);
  const json tuple = htlc.to_tuple();
  EXPECT_EQ(tuple, json::parse(R"([1000, ")" + hash + R"(", 500100, 7, 1600000000])"));
  EXPECT_EQ(UpdateAddHtlc::from_tuple(tuple), htlc);
  EXPECT_EQ(UpdateAddHtlc::from_tuple(1000, hash, 500100, 7, 1600000000), htlc);
  // An HTLC without an id stores null in the fourth place. The list keeps its five entries, and
  // the timestamp stays at the end.
  const auto unassigned = UpdateAddHtlc::from_hex(1000, hash, 500100, 1600000000, std::nullopt);
  EXPECT_TRUE(unassigned.to_tuple()[3].is_null());
  EXPECT_EQ(UpdateAddHtlc::from_tuple(unassigned.to_tuple()), unassigned);
  EXPECT_EQ(unassigned.with_htlc_id(7), htlc);

  // with_htlc_id returned a changed copy and left its source alone, so the HTLC with an id and the
  // one without remain two entries. The one read from the list equals the first.
  std::unordered_set<UpdateAddHtlc> set{htlc, unassigned, UpdateAddHtlc::from_tuple(tuple)};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_THROW(UpdateAddHtlc::from_hex(1, "00", 1, 1, 1), ValueError);
  EXPECT_THROW(UpdateAddHtlc::from_tuple(json::parse("[1, 2, 3]")), ValueError);
}

TEST(HTLCOwner, SidesAndDirections) {
  // Negation moves from one side to the other. The number 1 means LOCAL for an owner and RECEIVED
  // for a direction, so a bare integer does not tell which of the two is meant.
  EXPECT_EQ(-LOCAL, REMOTE);
  EXPECT_EQ(inverted(REMOTE), LOCAL);
  EXPECT_EQ(static_cast<int>(LOCAL), 1);
  EXPECT_EQ(static_cast<int>(SENT), -1);
  EXPECT_EQ(static_cast<int>(RECEIVED), 1);
}

// A route made only of edge ids, enough for the log to count edges and name one. An empty entry
// stands for an edge whose id is not known.
class TestRoute : public PaymentRouteView {
 public:
  explicit TestRoute(std::vector<std::optional<ShortChannelID>> edges) : edges_(std::move(edges)) {}
  std::size_t edge_count() const override { return edges_.size(); }
  // The checked access throws for an index past the end, so a log that asked for an edge beyond
  // the last hop would fail the test and not read stray memory.
  std::optional<ShortChannelID> edge_short_channel_id(std::size_t i) const override { return edges_.at(i); }

 private:
  std::vector<std::optional<ShortChannelID>> edges_;
};

class TestFailure : public OnionFailureView {
 public:
  std::string code_name() const override { return "TEMPORARY_CHANNEL_FAILURE"; }
};

TEST(PaymentAttemptLog, FormattedTuple) {
  const auto route = std::make_shared<TestRoute>(std::vector<std::optional<ShortChannelID>>{
      ShortChannelID::from_components(100, 1, 0), std::nullopt, ShortChannelID::from_components(300, 3, 1)});
  const auto failure = std::make_shared<TestFailure>();
  using T = std::tuple<std::string, std::string, std::string>;
  struct Case {
    const char* label;
    PaymentAttemptLog log;
    T expected;
  };
  // The sender is the index of the node that reported the failure, and the edge to blame is the
  // next one, sender + 1.
  const auto failed = [&](std::optional<std::int64_t> sender) {
    PaymentAttemptLog log;
    log.route = route;
    log.failure_details = PaymentAttemptFailureDetails{sender, failure, false};
    return log;
  };
  PaymentAttemptLog success;
  success.success = true;
  success.route = route;
  // This attempt has a route as well, yet the expected text has neither its length nor a channel:
  // an exception takes precedence over the route.
  PaymentAttemptLog raised;
  raised.route = route;
  raised.exception = "No path found";
  // The route has edges 0 to 2. Sender -1 points to edge 0, 100x1x0, and sender 0 to edge 1, which
  // has no id. Sender 2 would need an edge 3 that does not exist, so the destination itself
  // failed. The first text is the number of edges.
  const std::vector<Case> cases = {
      {"exception", raised, T{"None", "N/A", "No path found"}},
      {"success names the last edge", success, T{"3", "300x3x1", "Success"}},
      {"failure names the edge after the sender", failed(-1), T{"3", "100x1x0", "TEMPORARY_CHANNEL_FAILURE"}},
      {"edge without an id", failed(0), T{"3", "Unknown", "TEMPORARY_CHANNEL_FAILURE"}},
      {"failure at the last hop", failed(2), T{"3", "Destination node", "TEMPORARY_CHANNEL_FAILURE"}},
      {"unknown sender", failed(std::nullopt), T{"3", "Unknown", "TEMPORARY_CHANNEL_FAILURE"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.log.formatted_tuple(), c.expected) << c.label;
}

}  // namespace
}  // namespace vantorel::ln
