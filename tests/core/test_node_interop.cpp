// Interoperation with a real Litecoin node (litecoind -regtest): the test
// harness itself, signed messages both ways, and keys and addresses.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/bitcoin.h"
#include "core/constants.h"
#include "core/crypto.h"
#include "core/decimal.h"
#include "core/ecc.h"
#include "core/http_session.h"
#include "core/json.h"
#include "core/util.h"
#include "tests/support/http_test_server.h"
#include "tests/support/litecoind_node.h"

using namespace vantorel;
using vantorel::test::LitecoindNode;
using vantorel::test::LitecoindRpcError;

namespace {

// The program's node, with the legacy wallet "w" loaded.
LitecoindNode& wallet_node() {
  LitecoindNode& node = LitecoindNode::shared();
  node.create_wallet("w");
  return node;
}

}  // namespace

// ---------------------------------------------------------------------------
// The harness

class LitecoindHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!LitecoindNode::available()) GTEST_SKIP() << LitecoindNode::kMissingMessage;
  }
};

TEST_F(LitecoindHarness, RegtestChainMinesToWalletWithExactBalance) {
  LitecoindNode& node = LitecoindNode::shared();
  const json info = node.rpc("getblockchaininfo");
  EXPECT_EQ(info.at("chain"), "regtest");
  const std::int64_t start_height = info.at("blocks").get<std::int64_t>();

  // A wallet of its own, so that nothing else pays to it.
  const std::string wallet = "miner-" + std::to_string(start_height);
  node.create_wallet(wallet);
  const std::string address = node.get_new_address("legacy", wallet);
  const auto hashes = node.generate_to_address(101, address);
  ASSERT_EQ(hashes.size(), 101u);
  for (const auto& h : hashes) EXPECT_EQ(h.size(), 64u);
  EXPECT_EQ(node.rpc("getblockcount").get<std::int64_t>(), start_height + 101);
  EXPECT_EQ(node.rpc("getbestblockhash").get<std::string>(), hashes.back());

  // Of the 101 coinbases only the first has matured (100 confirmations on
  // top).  The regtest subsidy is 50 coins, halved every 150 blocks; on a
  // fresh chain that is 50 spendable and 5000 immature.
  auto subsidy = [](std::int64_t height) -> std::int64_t {
    const std::int64_t halvings = height / 150;
    return halvings >= 63 ? 0 : (50 * std::int64_t{100'000'000}) >> halvings;
  };
  std::int64_t immature = 0;
  for (std::int64_t h = start_height + 2; h <= start_height + 101; ++h) immature += subsidy(h);
  auto coins = [](std::int64_t sat) { return fmt::format("{}.{:08d}", sat / 100'000'000, sat % 100'000'000); };
  if (start_height == 0) {
    EXPECT_EQ(coins(subsidy(1)), "50.00000000");
    EXPECT_EQ(coins(immature), "5000.00000000");
  }

  // The amounts come back as exact decimals that keep the node's eight
  // places.
  const json balance = node.rpc("getbalance", json::array(), wallet);
  ASSERT_TRUE(is_json_decimal(balance)) << json_dumps(balance);
  EXPECT_EQ(json_to_decimal(balance).to_sci_string(), coins(subsidy(start_height + 1)));
  const json balances = node.rpc("getbalances", json::array(), wallet);
  EXPECT_EQ(json_to_decimal(balances.at("mine").at("trusted")).to_sci_string(), coins(subsidy(start_height + 1)));
  EXPECT_EQ(json_to_decimal(balances.at("mine").at("immature")).to_sci_string(), coins(immature));
}

TEST_F(LitecoindHarness, ErrorsCarryTheNodesCodeAndMessage) {
  LitecoindNode& node = wallet_node();
  struct Case {
    std::string method;
    json params;
    std::string wallet;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"nosuchmethod", json::array(), "", test::kRpcMethodNotFound, "Method not found"},
      {"getbalance", json::array(), "nosuchwallet", test::kRpcWalletNotFound,
       "Requested wallet does not exist or is not loaded"},
      {"getblockhash", json::array({1000000}), "", -8, "Block height out of range"},
      {"validateaddress", json::array(), "", -1, ""},  // missing argument: the usage text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    try {
      node.rpc(c.method, c.params, c.wallet);
      ADD_FAILURE() << "no error";
    } catch (const LitecoindRpcError& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(e.method(), c.method);
      if (!c.message.empty()) EXPECT_EQ(e.message(), c.message);
      else EXPECT_NE(e.message().find("validateaddress"), std::string::npos) << e.message();
      EXPECT_NE(std::string(e.what()).find(e.message()), std::string::npos);
    }
  }
}

TEST_F(LitecoindHarness, ParametersKeepUnicodeAndDecimals) {
  LitecoindNode& node = wallet_node();
  // A label travels as UTF-8 and comes back byte for byte.
  const std::string label = "caf\xc3\xa9 \xe2\x82\xbf \xf0\x9f\x98\x80";
  const std::string address = node.rpc("getnewaddress", json::array({label, "bech32"}), "w").get<std::string>();
  const json info = node.rpc("getaddressinfo", json::array({address}), "w");
  ASSERT_TRUE(info.at("labels").is_array());
  EXPECT_EQ(info.at("labels").at(0), label);
  // A decimal parameter reaches the node as a number with its exact digits.
  const json accepted = node.rpc("settxfee", json::array({Decimal::from_string("0.00123456")}), "w");
  EXPECT_EQ(accepted, true);
  const json winfo = node.rpc("getwalletinfo", json::array(), "w");
  EXPECT_EQ(json_to_decimal(winfo.at("paytxfee")).to_sci_string(), "0.00123456");
  node.rpc("settxfee", json::array({0}), "w");
}

TEST_F(LitecoindHarness, WalletsAreCreatedOnceAndAddressedByName) {
  LitecoindNode& node = wallet_node();
  node.create_wallet("second wallet/\xc3\xa9");
  node.create_wallet("second wallet/\xc3\xa9");  // loaded already: left as it is
  const json wallets = node.rpc("listwallets");
  EXPECT_NE(std::find(wallets.begin(), wallets.end(), json("w")), wallets.end());
  EXPECT_NE(std::find(wallets.begin(), wallets.end(), json("second wallet/\xc3\xa9")), wallets.end());
  const json info = node.rpc("getwalletinfo", json::array(), "second wallet/\xc3\xa9");
  EXPECT_EQ(info.at("walletname"), "second wallet/\xc3\xa9");
  // Legacy wallets: dumpprivkey works (descriptor wallets refuse it).
  EXPECT_EQ(info.contains("descriptors") ? info.at("descriptors") : json(false), false);
  const std::string address = node.get_new_address("legacy", "second wallet/\xc3\xa9");
  EXPECT_FALSE(node.rpc("dumpprivkey", json::array({address}), "second wallet/\xc3\xa9").get<std::string>().empty());

  // An unloaded wallet is loaded again by create_wallet.
  node.rpc("unloadwallet", json::array({"second wallet/\xc3\xa9"}));
  node.create_wallet("second wallet/\xc3\xa9");
  EXPECT_EQ(node.rpc("getaddressinfo", json::array({address}), "second wallet/\xc3\xa9").at("ismine"), true);
}

TEST_F(LitecoindHarness, StopsRestartsWithItsChainAndCleansUp) {
  std::filesystem::path dir;
  {
    LitecoindNode node;
    node.start();
    ASSERT_TRUE(node.running());
    const pid_t pid = node.pid();
    dir = node.datadir();
    EXPECT_TRUE(std::filesystem::exists(dir / "litecoin.conf"));
    EXPECT_TRUE(std::filesystem::exists(node.chain_dir()));
    EXPECT_NE(node.rpc_port(), node.p2p_port());
    EXPECT_EQ(node.rpc("getnetworkinfo").at("connections"), 0);

    // Wrong credentials are refused by the node.
    auto session = make_http_session();
    session.set_basic_auth(node.rpc_user(), "wrong");
    const auto refused = test::run_async(session.post(node.rpc_url(), R"({"method":"getblockcount","params":[]})"));
    EXPECT_EQ(refused.status, 401);

    // Mine to an anyone-can-spend script: no wallet needed.
    const std::string descriptor =
        node.rpc("getdescriptorinfo", json::array({"raw(51)"})).at("descriptor").get<std::string>();
    node.rpc("generatetodescriptor", json::array({3, descriptor}));
    node.stop();
    EXPECT_FALSE(node.running());
    EXPECT_EQ(node.pid(), -1);
    EXPECT_NE(::kill(pid, 0), 0);  // exited and reaped
    EXPECT_THROW(node.rpc("getblockcount"), HttpClientError);
    node.stop();  // stopping twice does nothing

    node.start();
    EXPECT_EQ(node.datadir(), dir);
    EXPECT_EQ(node.rpc("getblockcount").get<int>(), 3);
    // The destructor stops the node and removes its directory.
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
}

// ---------------------------------------------------------------------------
// Signed messages, keys and addresses against the node

namespace {

std::string repeat(const std::string& unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// Messages that exercise the preimage: plain ASCII, empty, multi-byte UTF-8,
// line breaks, and lengths on both sides of each compact-size form (252 is
// the last one-byte length, 253 takes "fd", 65536 takes "fe").
std::vector<std::string> sample_messages() {
  return {
      "hello litecoin",
      "",
      "caf\xc3\xa9 \xe2\x82\xbf \xf0\x9f\x98\x80 \xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xe4\xb8\xad\xe6\x96\x87",
      "line one\nline two\r\n\ttabbed",
      std::string(252, 'a'),
      std::string(253, 'b'),
      repeat("\xc3\xa9", 127),  // 127 characters but 254 bytes: the length counts bytes
      std::string(65536, 'z'),
  };
}

std::string describe(const std::string& message) {
  return "message of " + std::to_string(message.size()) + " bytes starting \"" + message.substr(0, 24) + "\"";
}

// Keys with a known edge (secret 1 gives the generator, n - 1 its negation)
// and a fresh random one.
std::vector<ECPrivkey> sample_keys() {
  return {ECPrivkey::from_secret_scalar(BigInt(1)), ECPrivkey::from_secret_scalar(CURVE_ORDER() - 1),
          ECPrivkey::generate_random_key()};
}

// The base58 part of an external WIF text "<type>:<key>".
std::string wif_without_type(const std::string& external, const std::string& type) {
  const std::string prefix = type + ":";
  if (external.rfind(prefix, 0) != 0) {
    ADD_FAILURE() << "external WIF does not start with " << prefix;
    return external;
  }
  return external.substr(prefix.size());
}

struct AddressKind {
  std::string node_type;  // getnewaddress / createmultisig
  std::string key_type;   // pubkey_to_address
  std::string script_type;  // redeem_script_to_address
  bool base58;
};
const std::vector<AddressKind> kAddressKinds = {
    {"legacy", "p2pkh", "p2sh", true},
    {"p2sh-segwit", "p2wpkh-p2sh", "p2wsh-p2sh", true},
    {"bech32", "p2wpkh", "p2wsh", false},
};

}  // namespace

class NodeInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!LitecoindNode::available()) GTEST_SKIP() << LitecoindNode::kMissingMessage;
    set_regtest();
    node_ = &wallet_node();
  }
  void TearDown() override { set_mainnet(); }

  json rpc(const std::string& method, const json& params) { return node_->rpc(method, params, "w"); }
  std::string pubkey_of(const std::string& address) {
    return rpc("getaddressinfo", json::array({address})).at("pubkey").get<std::string>();
  }

  LitecoindNode* node_ = nullptr;
};

TEST_F(NodeInterop, NodeSignedMessagesVerifyWithOurCode) {
  const std::string address = node_->get_new_address("legacy", "w");
  const std::string other_address = node_->get_new_address("legacy", "w");
  const std::string wif = rpc("dumpprivkey", json::array({address})).get<std::string>();
  const std::string pubkey = pubkey_of(address);
  // A signature from a compressed key also stands for that key's segwit
  // addresses.
  const std::vector<std::string> addresses = {address, pubkey_to_address("p2wpkh", pubkey),
                                              pubkey_to_address("p2wpkh-p2sh", pubkey)};
  for (const std::string& message : sample_messages()) {
    SCOPED_TRACE(describe(message));
    const std::string sig_b64 =
        node_->rpc("signmessagewithprivkey", json::array({wif, message})).get<std::string>();
    // The wallet's own signing gives the same signature.
    EXPECT_EQ(rpc("signmessage", json::array({address, message})).get<std::string>(), sig_b64);
    const Bytes sig65 = base64_decode(sig_b64);
    ASSERT_EQ(sig65.size(), 65u);
    EXPECT_GE(sig65[0], 31);  // compressed key: 31..34
    EXPECT_LE(sig65[0], 34);
    for (const auto& a : addresses) EXPECT_TRUE(verify_message_with_address(a, sig65, message)) << a;

    const auto [recovered, compressed] = ECPubkey::from_signature65(sig65, sha256d(msg_magic(message)));
    EXPECT_EQ(recovered.get_public_key_hex(true), pubkey);
    EXPECT_TRUE(compressed);

    EXPECT_FALSE(verify_message_with_address(address, sig65, message + "!"));
    EXPECT_FALSE(verify_message_with_address(other_address, sig65, message));
    Bytes flipped = sig65;
    flipped[10] ^= 0x01;
    EXPECT_FALSE(verify_message_with_address(address, flipped, message));
  }
}

TEST_F(NodeInterop, NodeSignaturesWithUncompressedKeysVerify) {
  const ECPrivkey key = ECPrivkey::generate_random_key();
  SCOPED_TRACE("secret " + bh2u(key.get_secret_bytes()));
  const std::string wif = wif_without_type(serialize_privkey(key.get_secret_bytes(), false, "p2pkh"), "p2pkh");
  const std::string uncompressed_address = public_key_to_p2pkh(key.get_public_key_bytes(false));
  const std::string compressed_address = public_key_to_p2pkh(key.get_public_key_bytes(true));
  for (const std::string& message : {std::string("uncompressed"), std::string(253, 'u')}) {
    SCOPED_TRACE(describe(message));
    const Bytes sig65 =
        base64_decode(node_->rpc("signmessagewithprivkey", json::array({wif, message})).get<std::string>());
    ASSERT_EQ(sig65.size(), 65u);
    EXPECT_GE(sig65[0], 27);  // uncompressed key: 27..30
    EXPECT_LE(sig65[0], 30);
    EXPECT_TRUE(verify_message_with_address(uncompressed_address, sig65, message));
    // The header says uncompressed, so the compressed key's address is not it.
    EXPECT_FALSE(verify_message_with_address(compressed_address, sig65, message));
  }
}

TEST_F(NodeInterop, OurSignaturesVerifyOnTheNode) {
  for (const ECPrivkey& key : sample_keys()) {
    SCOPED_TRACE("secret " + bh2u(key.get_secret_bytes()));
    for (const bool compressed : {true, false}) {
      SCOPED_TRACE(compressed ? "compressed" : "uncompressed");
      const std::string address = public_key_to_p2pkh(key.get_public_key_bytes(compressed));
      const std::string other_form = public_key_to_p2pkh(key.get_public_key_bytes(!compressed));
      const std::string wif =
          wif_without_type(serialize_privkey(key.get_secret_bytes(), compressed, "p2pkh"), "p2pkh");
      for (const std::string& message : sample_messages()) {
        SCOPED_TRACE(describe(message));
        const Bytes ours = key.sign_message(message, compressed);
        ASSERT_EQ(ours.size(), 65u);
        const std::string sig_b64 = base64_encode(ours);
        EXPECT_EQ(node_->rpc("verifymessage", json::array({address, sig_b64, message})), true);
        EXPECT_EQ(node_->rpc("verifymessage", json::array({address, sig_b64, message + " "})), false);
        EXPECT_EQ(node_->rpc("verifymessage", json::array({other_form, sig_b64, message})), false);

        // Both sides use the deterministic nonce without extra entropy, so
        // they agree byte for byte unless the node's r has its top bit set,
        // which our signer re-makes with extra entropy.
        const Bytes theirs =
            base64_decode(node_->rpc("signmessagewithprivkey", json::array({wif, message})).get<std::string>());
        ASSERT_EQ(theirs.size(), 65u);
        EXPECT_LT(ours[1], 0x80) << "r must be below 2^255";
        if (theirs[1] < 0x80)
          EXPECT_EQ(bh2u(ours), bh2u(theirs));
        else
          EXPECT_NE(bh2u(ours), bh2u(theirs));
      }
    }
  }
}

TEST_F(NodeInterop, OurKeysImportIntoTheNode) {
  for (const ECPrivkey& key : sample_keys()) {
    const Bytes secret = key.get_secret_bytes();
    SCOPED_TRACE("secret " + bh2u(secret));
    const std::string pubkey = key.get_public_key_hex(true);
    const std::string external = serialize_privkey(secret, true, "p2pkh");
    const std::string wif = wif_without_type(external, "p2pkh");
    // Every external form carries the same p2pkh-byte key after its type.
    EXPECT_EQ(wif_without_type(serialize_privkey(secret, true, "p2wpkh"), "p2wpkh"), wif);
    EXPECT_EQ(wif_without_type(serialize_privkey(secret, true, "p2wpkh-p2sh"), "p2wpkh-p2sh"), wif);
    rpc("importprivkey", json::array({wif, "", false}));

    for (const auto& kind : kAddressKinds) {
      SCOPED_TRACE(kind.key_type);
      const std::string address = pubkey_to_address(kind.key_type, pubkey);
      const json info = rpc("getaddressinfo", json::array({address}));
      EXPECT_EQ(info.at("ismine"), true);
      EXPECT_EQ(info.at("pubkey"), pubkey);
      EXPECT_EQ(info.at("scriptPubKey"), address_to_script(address));
      EXPECT_EQ(address_from_private_key(kind.key_type + ":" + wif), address);
      EXPECT_EQ(rpc("dumpprivkey", json::array({address})), wif);
    }

    // The uncompressed key has only its p2pkh address.
    const std::string uncompressed_wif =
        wif_without_type(serialize_privkey(secret, false, "p2pkh"), "p2pkh");
    rpc("importprivkey", json::array({uncompressed_wif, "", false}));
    const std::string uncompressed_address = public_key_to_p2pkh(key.get_public_key_bytes(false));
    const json info = rpc("getaddressinfo", json::array({uncompressed_address}));
    EXPECT_EQ(info.at("ismine"), true);
    EXPECT_EQ(info.at("iscompressed"), false);
    EXPECT_EQ(info.at("pubkey"), key.get_public_key_hex(false));
    EXPECT_EQ(rpc("dumpprivkey", json::array({uncompressed_address})), uncompressed_wif);

    // The internal form of a segwit key has a byte of its own, which the
    // node does not know.
    try {
      rpc("importprivkey", json::array({serialize_privkey(secret, true, "p2wpkh", true), "", false}));
      ADD_FAILURE() << "the node took an internal-form key";
    } catch (const LitecoindRpcError& e) {
      EXPECT_EQ(e.code(), -5);
      EXPECT_EQ(e.message(), "Invalid private key encoding");
    }
  }
}

TEST_F(NodeInterop, NodeAddressesMatchOurDerivation) {
  for (const auto& kind : kAddressKinds) {
    SCOPED_TRACE(kind.node_type);
    const std::string address = node_->get_new_address(kind.node_type, "w");
    const json info = rpc("getaddressinfo", json::array({address}));
    const std::string pubkey = info.at("pubkey").get<std::string>();
    const std::string script = info.at("scriptPubKey").get<std::string>();

    EXPECT_EQ(pubkey_to_address(kind.key_type, pubkey), address);
    EXPECT_EQ(address_to_script(address), script);
    EXPECT_EQ(script_to_address(script), address);
    EXPECT_TRUE(is_address(address));
    EXPECT_EQ(is_b58_address(address), kind.base58);
    EXPECT_EQ(is_segwit_address(address), !kind.base58);

    // Testnet shares the base58 bytes of regtest but not its bech32 prefix
    // ("tltc" against "rltc"); mainnet shares nothing.
    EXPECT_EQ(is_address(address, &BitcoinTestnet()), kind.base58);
    EXPECT_FALSE(is_address(address, &BitcoinMainnet()));
    set_testnet();
    EXPECT_EQ(is_address(address), kind.base58);
    set_mainnet();
    EXPECT_FALSE(is_address(address));
    EXPECT_THROW(address_to_script(address), BitcoinException);
    set_regtest();
  }
}

TEST_F(NodeInterop, MultisigScriptAddressesMatchTheNode) {
  std::vector<std::string> pubkeys;
  for (const ECPrivkey& key : sample_keys()) pubkeys.push_back(key.get_public_key_hex(true));
  const std::string redeem_script = construct_script(
      {opcodes::OP_2, pubkeys[0], pubkeys[1], pubkeys[2], opcodes::OP_3, opcodes::OP_CHECKMULTISIG});
  for (const auto& kind : kAddressKinds) {
    SCOPED_TRACE(kind.node_type);
    const json made = node_->rpc("createmultisig", json::array({2, pubkeys, kind.node_type}));
    EXPECT_EQ(made.at("redeemScript"), redeem_script);
    const std::string address = made.at("address").get<std::string>();
    EXPECT_EQ(redeem_script_to_address(kind.script_type, redeem_script), address);
    const json valid = node_->rpc("validateaddress", json::array({address}));
    EXPECT_EQ(valid.at("isvalid"), true);
    EXPECT_EQ(address_to_script(address), valid.at("scriptPubKey"));
  }
}

TEST_F(NodeInterop, NodeKeysDeserialize) {
  for (const auto& kind : kAddressKinds) {
    SCOPED_TRACE(kind.node_type);
    const std::string address = node_->get_new_address(kind.node_type, "w");
    const std::string pubkey = pubkey_of(address);
    const std::string wif = rpc("dumpprivkey", json::array({address})).get<std::string>();

    const DeserializedPrivkey key = deserialize_privkey(wif);
    EXPECT_EQ(key.txin_type, "p2pkh");
    EXPECT_TRUE(key.compressed);
    ASSERT_EQ(key.secret_bytes.size(), 32u);
    EXPECT_EQ(ECPrivkey(key.secret_bytes).get_public_key_hex(true), pubkey);
    EXPECT_TRUE(is_private_key(wif));
    EXPECT_TRUE(is_compressed_privkey(wif));

    // Our forms of the same key: the internal p2pkh form is the node's text.
    EXPECT_EQ(serialize_privkey(key.secret_bytes, true, "p2pkh", true), wif);
    EXPECT_EQ(serialize_privkey(key.secret_bytes, true, kind.key_type), kind.key_type + ":" + wif);
    const DeserializedPrivkey typed = deserialize_privkey(kind.key_type + ":" + wif);
    EXPECT_EQ(typed.txin_type, kind.key_type);
    EXPECT_EQ(typed.secret_bytes, key.secret_bytes);
    EXPECT_EQ(address_from_private_key(kind.key_type + ":" + wif), address);
  }
}
