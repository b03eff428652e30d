#include "core/tx_sign.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <vector>

#include "core/bitcoin.h"
#include "core/constants.h"
#include "core/crypto.h"
#include "core/ecc.h"
#include "core/logging.h"
#include "core/psbt.h"
#include "core/util.h"
#include "tests/support/test_util.h"

using namespace vantorel;

using vantorel::test_support::error_text;

namespace {


// BIP143 examples.
const char* const kWpkhUnsigned =
    "0100000002fff7f7881a8099afa6940d42d1e7f6362bec38171ea3edf433541db4e4ad969f0000000000eeffffffef51e1b8"
    "04cc89d182d279655c3aa89e815b1b309fe287d9b2b55d57b90ec68a0100000000ffffffff02202cb206000000001976a914"
    "8280b37df378db99f66f85c95a783a76ac7a6d5988ac9093510d000000001976a9143bde42dbee7e4dbe6a21b2d50ce2f016"
    "7faa815988ac11000000";
const char* const kWpkhPreimage =
    "0100000096b827c8483d4e9b96712b6713a7b68d6e8003a781feba36c31143470b4efd3752b0a642eea2fb7ae638c36f6252"
    "b6750293dbe574a806984b8e4d8548339a3bef51e1b804cc89d182d279655c3aa89e815b1b309fe287d9b2b55d57b90ec68a"
    "010000001976a9141d0f172a0ecb48aee1be1f2687d2963ae33f71a188ac0046c32300000000ffffffff863ef3e1a92afbfd"
    "b97f31ad0fc7683ee943e9abcf2501590ff8f6551f47e5e51100000001000000";
const char* const kWpkhSigned =
    "01000000000102fff7f7881a8099afa6940d42d1e7f6362bec38171ea3edf433541db4e4ad969f0000000049483045022100"
    "8b9d1dc26ba6a9cb62127b02742fa9d754cd3bebf337f7a55d114c8e5cdd30be022040529b194ba3f9281a99f2b1c0a19c04"
    "89bc22ede944ccf4ecbab4cc618ef3ed01eeffffffef51e1b804cc89d182d279655c3aa89e815b1b309fe287d9b2b55d57b9"
    "0ec68a0100000000ffffffff02202cb206000000001976a9148280b37df378db99f66f85c95a783a76ac7a6d5988ac909351"
    "0d000000001976a9143bde42dbee7e4dbe6a21b2d50ce2f0167faa815988ac000247304402203609e17b84f6a7d30c80bfa6"
    "10b5b4542f32a8a0d5447a12fb1366d7f01cc44a0220573a954c4518331561406f90300e8f3358f51928d43c212a8caed02d"
    "e67eebee0121025476c2e83188368da1ff3e292e7acafcdb3566bb0ad253f62fc70f07aeee635711000000";
const char* const kShWpkhUnsigned =
    "0100000001db6b1b20aa0fd7b23880be2ecbd4a98130974cf4748fb66092ac4d3ceb1a54770100000000feffffff02b8b4eb"
    "0b000000001976a914a457b684d7f0d539a46a45bbc043f35b59d0d96388ac0008af2f000000001976a914fd270b1ee6abca"
    "ea97fea7ad0402e8bd8ad6d77c88ac92040000";
const char* const kShWpkhPreimage =
    "01000000b0287b4a252ac05af83d2dcef00ba313af78a3e9c329afa216eb3aa2a7b4613a18606b350cd8bf565266bc352f0c"
    "addcf01e8fa789dd8a15386327cf8cabe198db6b1b20aa0fd7b23880be2ecbd4a98130974cf4748fb66092ac4d3ceb1a5477"
    "010000001976a91479091972186c449eb1ded22b78e40d009bdf008988ac00ca9a3b00000000feffffffde984f44532e2173"
    "ca0d64314fcefe6d30da6f8cf27bafa706da61df8a226c839204000001000000";
const char* const kShWpkhSigned =
    "01000000000101db6b1b20aa0fd7b23880be2ecbd4a98130974cf4748fb66092ac4d3ceb1a54770100000017160014790919"
    "72186c449eb1ded22b78e40d009bdf0089feffffff02b8b4eb0b000000001976a914a457b684d7f0d539a46a45bbc043f35b"
    "59d0d96388ac0008af2f000000001976a914fd270b1ee6abcaea97fea7ad0402e8bd8ad6d77c88ac02473044022047ac8e87"
    "8352d3ebbde1c94ce3a10d057c24175747116f8288e5d794d12d482f0220217f36a485cae903c713331d877c1f64677e3622"
    "ad4010726870540656fe9dcb012103ad1d8e89212f0b92c74d23bb710c00662ad1470198ac48c43f7d6f93a2a26873920400"
    "00";
const char* const kWshUnsigned =
    "0100000002fe3dc9208094f3ffd12645477b3dc56f60ec4fa8e6f5d67c565d1c6b9216b36e0000000000ffffffff0815cf02"
    "0f013ed6cf91d29f4202e8a58726b1ac6c79da47c23d1bee0a6925f80000000000ffffffff0100f2052a010000001976a914"
    "a30741f8145e5acadf23f751864167f32e0963f788ac00000000";
const char* const kWshSigned =
    "01000000000102fe3dc9208094f3ffd12645477b3dc56f60ec4fa8e6f5d67c565d1c6b9216b36e000000004847304402200a"
    "f4e47c9b9629dbecc21f73af989bdaa911f7e6f6c2e9394588a3aa68f81e9902204f3fcf6ade7e5abb1295b6774c8e0abd94"
    "ae62217367096bc02ee5e435b67da201ffffffff0815cf020f013ed6cf91d29f4202e8a58726b1ac6c79da47c23d1bee0a69"
    "25f80000000000ffffffff0100f2052a010000001976a914a30741f8145e5acadf23f751864167f32e0963f788ac00034730"
    "4402200de66acf4527789bfda55fc5459e214fa6083f936b430a762c629656216805ac0220396f550692cd347171cbc1ef1f"
    "51e15282e837bb2b30860dc77c8f78bc8501e503473044022027dc95ad6b740fe5129e7e62a75dd00f291a2aeb1200b84b09"
    "d9e3789406b6c002201a9ecd315dd6a0e632ab20bbb98948bc0c6fb204f2c286963bb48517a7058e27034721026dccc749ad"
    "c2a9d0d89497ac511f760f45c47dc5ed9cf352a58ac706453880aeadab210255a9626aebf5e29c0e6538428ba0d1dcf6ca98"
    "ffdf086aa8ced5e0d0215ea465ac00000000";
const char* const kShWshUnsigned =
    "010000000136641869ca081e70f394c6948e8af409e18b619df2ed74aa106c1ca29787b96e0100000000ffffffff0200e9a4"
    "35000000001976a914389ffce9cd9ae88dcc0631e88a821ffdbe9bfe2688acc0832f05000000001976a9147480a33f950689"
    "af511e6e84c138dbbd3c3ee41588ac00000000";
const char* const kShWshPreimageAll =
    "0100000074afdc312af5183c4198a40ca3c1a275b485496dd3929bca388c4b5e31f7aaa03bb13029ce7b1f559ef5e747fcac"
    "439f1455a2ec7c5f09b72290795e7066504436641869ca081e70f394c6948e8af409e18b619df2ed74aa106c1ca29787b96e"
    "01000000cf56210307b8ae49ac90a048e9b53357a2354b3334e9c8bee813ecb98e99a7e07e8c3ba32103b28f0c28bfab5455"
    "4ae8c658ac5c3e0ce6e79ad336331f78c428dd43eea8449b21034b8113d703413d57761b8b9781957b8c0ac1dfe69f492580"
    "ca4195f50376ba4a21033400f6afecb833092a9a21cfdf1ed1376e58c5d1f47de74683123987e967a8f42103a6d48b1131e9"
    "4ba04d9737d61acdaa1322008af9602b3b14862c07a1789aac162102d8b661b0b3302ee2f162b09e07a55ad5dfbe673a9f01"
    "d9f0c19617681024306b56aeb168de3a00000000ffffffffbc4d309071414bed932f98832b27b4d76dad7e6c1346f487a8fd"
    "bb8eb90307cc0000000001000000";
const char* const kShWshSigned =
    "0100000000010136641869ca081e70f394c6948e8af409e18b619df2ed74aa106c1ca29787b96e0100000023220020a16b57"
    "55f7f6f96dbd65f5f0d6ab9418b89af4b1f14a1bb8a09062c35f0dcb54ffffffff0200e9a435000000001976a914389ffce9"
    "cd9ae88dcc0631e88a821ffdbe9bfe2688acc0832f05000000001976a9147480a33f950689af511e6e84c138dbbd3c3ee415"
    "88ac080047304402206ac44d672dac41f9b00e28f4df20c52eeb087207e8d758d76d92c6fab3b73e2b0220367750dbbe1929"
    "0069cba53d096f44530e4f98acaa594810388cf7409a1870ce01473044022068c7946a43232757cbdf9176f009a928e1cd9a"
    "1a8c212f15c1e11ac9f2925d9002205b75f937ff2f9f3c1246e547e54f62e027f64eefa2695578cc6432cdabce2715024730"
    "44022059ebf56d98010a932cf8ecfec54c48e6139ed6adb0728c09cbe1e4fa0915302e022007cd986c8fa870ff5d2b3a8913"
    "9c9fe7e499259875357e20fcbb15571c76795403483045022100fbefd94bd0a488d50b79102b5dad4ab6ced30c4069f1eaa6"
    "9a4b5a763414067e02203156c6a5c9cf88f91265f5a942e96213afae16d83321c8b31bb342142a14d16381483045022100a5"
    "263ea0553ba89221984bd7f0b13613db16e7a70c549a86de0cc0444141a407022005c360ef0ae5a5d4f9f2f87a56c1546cc8"
    "268cab08c73501d6b3be2e1e1a8a08824730440220525406a1482936d5a21888260dc165497a90a15669636d8edca6b9fe49"
    "0d309c022032af0c646a34a44d1f4576bf6a4a74b67940f8faa84c7df9abe12a01a11e2b4783cf56210307b8ae49ac90a048"
    "e9b53357a2354b3334e9c8bee813ecb98e99a7e07e8c3ba32103b28f0c28bfab54554ae8c658ac5c3e0ce6e79ad336331f78"
    "c428dd43eea8449b21034b8113d703413d57761b8b9781957b8c0ac1dfe69f492580ca4195f50376ba4a21033400f6afecb8"
    "33092a9a21cfdf1ed1376e58c5d1f47de74683123987e967a8f42103a6d48b1131e94ba04d9737d61acdaa1322008af9602b"
    "3b14862c07a1789aac162102d8b661b0b3302ee2f162b09e07a55ad5dfbe673a9f01d9f0c19617681024306b56ae00000000";

Bytes der_part(const Bytes& sig_with_hashtype) { return Bytes(sig_with_hashtype.begin(), sig_with_hashtype.end() - 1); }

bool sig_verifies(const Bytes& pubkey, const std::string& sig_hex, const Bytes& sighash) {
  return verify_signature(pubkey, sig_string_from_der_sig(der_part(bfh(sig_hex))), sighash);
}

ECPrivkey key_n(int n) {
  Bytes secret(32, 0);
  secret[31] = static_cast<std::uint8_t>(n);
  secret[0] = 0x11;
  return ECPrivkey(secret);
}

Bytes pub_n(int n) { return key_n(n).get_public_key_bytes(true); }

KeyPairs keypairs_of(const std::vector<int>& ns) {
  KeyPairs kp;
  for (int n : ns) kp[key_n(n).get_public_key_hex(true)] = {key_n(n).get_secret_bytes(), true};
  return kp;
}

TxOutpoint outpoint(int n) { return TxOutpoint(Bytes(32, static_cast<std::uint8_t>(n)), static_cast<std::uint32_t>(n)); }

// A transaction whose output `idx` pays `value` to `spk` (the outputs before
// it are small OP_RETURN outputs).
std::shared_ptr<const Transaction> prev_tx_paying(const Bytes& spk, std::int64_t value, int idx) {
  Bytes raw = bfh("02000000");
  raw.push_back(1);
  const Bytes prev_hash(32, static_cast<std::uint8_t>(0x40 + idx));
  raw.insert(raw.end(), prev_hash.begin(), prev_hash.end());
  raw.insert(raw.end(), {0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff});
  append_var_int(raw, static_cast<std::uint64_t>(idx) + 1);
  for (int k = 0; k < idx; ++k) TxOutput(bfh("6a"), 1000).serialize_to_network(raw);
  TxOutput(spk, value).serialize_to_network(raw);
  raw.insert(raw.end(), {0, 0, 0, 0});
  return std::make_shared<const Transaction>(bh2u(raw));
}

// One input of the given script type over keys 1..n (m of them needed),
// with its previous transaction, whose output spent pays 1 coin (an input
// is signed only when its amount is certain), and a p2wpkh output.
struct Spend {
  std::string type;
  int m = 1, n = 1;
};

std::shared_ptr<PartialTxInput> make_input(const Spend& s, int idx = 1) {
  auto txin = std::make_shared<PartialTxInput>(outpoint(idx));
  txin->script_type = s.type;
  txin->num_sig = s.m;
  for (int k = 1; k <= s.n; ++k) txin->pubkeys.push_back(pub_n(k));
  const Bytes& pk = txin->pubkeys[0];
  Bytes spk;
  if (s.type == "p2pk") {
    spk = bfh(public_key_to_p2pk_script(bh2u(pk)));
  } else if (s.type == "p2pkh" || s.type == "p2wpkh" || s.type == "p2wpkh-p2sh") {
    spk = address_to_script_bytes(pubkey_to_address(s.type, bh2u(pk)));
    if (s.type == "p2wpkh-p2sh") txin->redeem_script = bfh(p2wpkh_nested_script(bh2u(pk)));
  } else {
    const Bytes ms = multisig_script_bytes(txin->pubkeys, s.m);
    spk = address_to_script_bytes(redeem_script_to_address(s.type, bh2u(ms)));
    if (s.type == "p2sh") txin->redeem_script = ms;
    if (s.type == "p2wsh" || s.type == "p2wsh-p2sh") txin->witness_script = ms;
    if (s.type == "p2wsh-p2sh") txin->redeem_script = bfh(p2wsh_nested_script(bh2u(ms)));
  }
  const auto prev = prev_tx_paying(spk, COIN, idx);
  txin->prevout = TxOutpoint(bfh(*prev->txid()), static_cast<std::uint32_t>(idx));
  txin->set_utxo(prev);
  return txin;
}

// The input order is the given one (legacy inputs spend transactions with
// arbitrary txids).
PartialTransaction spend_tx(const std::vector<Spend>& spends) {
  std::vector<std::shared_ptr<PartialTxInput>> ins;
  int idx = 1;
  for (const auto& s : spends) ins.push_back(make_input(s, idx++));
  auto out = PartialTxOutput::from_address_and_value(public_key_to_p2wpkh(pub_n(9)), COIN / 2);
  return PartialTransaction::from_io(ins, {out}, std::nullopt, std::nullopt, /*bip69_sort=*/false);
}

// The weight of the raw form built from the transaction's fields (also
// for one whose signatures do not count, which is written as a PSBT).
std::size_t weight_of_raw(const Transaction& tx) {
  const std::size_t total = tx.serialize_to_network_bytes().size();
  const std::size_t base = tx.serialize_to_network_bytes(false, true, /*force_legacy=*/true).size();
  return 3 * base + total;
}

}  // namespace

// ---------------------------------------------------------------------------
// BIP143 examples

TEST(Bip143, NativeP2wpkh) {
  PartialTransaction tx = PartialTransaction::from_tx(Transaction(kWpkhUnsigned));
  const ECPrivkey k0(bfh("bbc27228ddcb9209d7fd6f36b02f7dfa6252af40bb2f1cbc7a557da8027ff866"));
  const ECPrivkey k1(bfh("619c335025c7f4012e556c2a58b2506e30b8511b53ade95ea316fd8c3286feb9"));
  auto& in0 = tx.inputs()[0];
  in0.script_type = "p2pk";
  in0.pubkeys = {k0.get_public_key_bytes()};
  in0.set_witness_utxo(TxOutput(bfh("2103c9f4836b9a4f77fc0d81f7bcb01b7f1b35916864b9476c241ce9fc198bd25432ac"), 625000000));
  auto& in1 = tx.inputs()[1];
  in1.script_type = "p2wpkh";
  in1.pubkeys = {bfh("025476c2e83188368da1ff3e292e7acafcdb3566bb0ad253f62fc70f07aeee6357")};
  EXPECT_EQ(k1.get_public_key_bytes(), in1.pubkeys[0]);
  in1.set_witness_utxo(TxOutput(bfh("00141d0f172a0ecb48aee1be1f2687d2963ae33f71a1"), 600000000));
  // The example gives no previous transaction: the signer vouches for the
  // amount itself.
  in1.trusted_value_sats = 600000000;

  const auto shared = tx.get_bip143_shared_txdigest_fields();
  EXPECT_EQ(bh2u(shared.hashPrevouts), "96b827c8483d4e9b96712b6713a7b68d6e8003a781feba36c31143470b4efd37");
  EXPECT_EQ(bh2u(shared.hashSequence), "52b0a642eea2fb7ae638c36f6252b6750293dbe574a806984b8e4d8548339a3b");
  EXPECT_EQ(bh2u(shared.hashOutputs), "863ef3e1a92afbfdb97f31ad0fc7683ee943e9abcf2501590ff8f6551f47e5e5");
  EXPECT_EQ(tx.serialize_preimage(1), kWpkhPreimage);
  EXPECT_EQ(tx.serialize_preimage(1, &shared), kWpkhPreimage);
  // The p2wpkh preimage script is the p2pkh script of the key hash, with its length.
  EXPECT_EQ(get_preimage_script(in1), "76a9141d0f172a0ecb48aee1be1f2687d2963ae33f71a188ac");
  EXPECT_NE(tx.serialize_preimage(1).find("1976a9141d0f172a0ecb48aee1be1f2687d2963ae33f71a188ac"), std::string::npos);
  EXPECT_EQ(bh2u(sha256d(bfh(kWpkhPreimage))), "c37af31116d1b27caf68aae9e3ac82f1477929014d5b917657d0eb49478cb670");
  EXPECT_EQ(tx.sign_txin(1, k1.get_secret_bytes()),
            "304402203609e17b84f6a7d30c80bfa610b5b4542f32a8a0d5447a12fb1366d7f01cc44a0220573a954c4518331561406f903"
            "00e8f3358f51928d43c212a8caed02de67eebee01");

  // The document's p2pk signature (r above 2^255) verifies against our
  // legacy signature hash; with it, our serialisation is the document's.
  const Transaction signed_tx(kWpkhSigned);
  const Bytes script_sig0 = *signed_tx.inputs()[0].script_sig;
  const std::string sig0 = bh2u(*script_GetOp(script_sig0)[0].data);
  EXPECT_TRUE(sig_verifies(in0.pubkeys[0], sig0, sha256d(tx.serialize_preimage_bytes(0))));
  tx.add_signature_to_txin(0, bh2u(in0.pubkeys[0]), sig0);
  tx.sign({{bh2u(in1.pubkeys[0]), {k1.get_secret_bytes(), true}}});
  ASSERT_TRUE(tx.is_complete());
  EXPECT_EQ(tx.serialize(), kWpkhSigned);
  EXPECT_EQ(tx.txid(), signed_tx.txid());
  EXPECT_EQ(tx.wtxid(), signed_tx.wtxid());
}

TEST(Bip143, P2shP2wpkh) {
  PartialTransaction tx = PartialTransaction::from_tx(Transaction(kShWpkhUnsigned));
  const ECPrivkey k(bfh("eb696a065ef48a2192da5b28b694f87544b30fae8327c4510137a922f32c6dcf"));
  auto& in = tx.inputs()[0];
  in.script_type = "p2wpkh-p2sh";
  in.pubkeys = {k.get_public_key_bytes()};
  EXPECT_EQ(bh2u(in.pubkeys[0]), "03ad1d8e89212f0b92c74d23bb710c00662ad1470198ac48c43f7d6f93a2a26873");
  in.redeem_script = bfh("001479091972186c449eb1ded22b78e40d009bdf0089");
  in.set_witness_utxo(TxOutput(bfh("a9144733f37cf4db86fbc2efed2500b4f4e49f31202387"), 1000000000));
  in.trusted_value_sats = 1000000000;  // no previous transaction in the example
  EXPECT_TRUE(in.is_p2sh_segwit().value_or(false));
  EXPECT_EQ(tx.serialize_preimage(0), kShWpkhPreimage);
  EXPECT_EQ(bh2u(sha256d(bfh(kShWpkhPreimage))), "64f3b0f4dd2bb3aa1ce8566d220cc74dda9df97d8490cc81d89d735c92e59fb6");
  // Before signing the txid is known already: the input is segwit.
  const auto txid = tx.txid();
  ASSERT_TRUE(txid.has_value());
  tx.sign({{bh2u(in.pubkeys[0]), {k.get_secret_bytes(), true}}});
  EXPECT_EQ(tx.serialize(), kShWpkhSigned);
  EXPECT_EQ(tx.txid(), txid);
}

TEST(Bip143, NativeP2wshSighashAllInput) {
  // Of this example only input 0 (a p2pk spend) is signed with SIGHASH_ALL.
  PartialTransaction tx = PartialTransaction::from_tx(Transaction(kWshUnsigned));
  const ECPrivkey k0(bfh("b8f28a772fccbf9b4f58a4f027e07dc2e35e7cd80529975e292ea34f84c4580c"));
  auto& in0 = tx.inputs()[0];
  in0.script_type = "p2pk";
  in0.pubkeys = {k0.get_public_key_bytes()};
  in0.set_witness_utxo(TxOutput(bfh("21036d5c20fa14fb2f635474c1dc4ef5909d4568e5569b79fc94d3448486e14685f8ac"), 156250000));
  auto& in1 = tx.inputs()[1];
  in1.witness_script = bfh(
      "21026dccc749adc2a9d0d89497ac511f760f45c47dc5ed9cf352a58ac706453880aeadab210255a9626aebf5e29c0e6538428ba0d1dcf6"
      "ca98ffdf086aa8ced5e0d0215ea465ac");
  in1.set_witness_utxo(
      TxOutput(bfh("00205d1b56b63d714eebe542309525f484b7e9d6f686b3781b6f61ef925d66d6f6a0"), 4900000000));
  const std::string doc_sig0 =
      "304402200af4e47c9b9629dbecc21f73af989bdaa911f7e6f6c2e9394588a3aa68f81e9902204f3fcf6ade7e5abb1295b6774c8e0abd"
      "94ae62217367096bc02ee5e435b67da201";
  EXPECT_TRUE(sig_verifies(in0.pubkeys[0], doc_sig0, sha256d(tx.serialize_preimage_bytes(0))));
  // The example gives no previous transaction for this legacy input, so
  // signing it is refused; the signature over its hash is the document's.
  EXPECT_THROW(tx.sign_txin(0, k0.get_secret_bytes()), PSBTInputConsistencyFailure);
  Bytes ours = k0.sign_transaction(sha256d(tx.serialize_preimage_bytes(0)));
  ours.push_back(0x01);
  EXPECT_EQ(bh2u(ours), doc_sig0);
  // Input 1 uses OP_CODESEPARATOR and SIGHASH_SINGLE: neither is signed here.
  EXPECT_EQ(error_text<VantorelError>([&] { tx.serialize_preimage(1); }),
            "OP_CODESEPARATOR black magic is not supported");
  in1.sighash = 3;
  EXPECT_EQ(error_text<VantorelError>([&] { tx.serialize_preimage(1); }), "only SIGHASH_ALL signing is supported!");
  // A witness made elsewhere passes through unchanged.
  const Transaction signed_tx(kWshSigned);
  in1.witness = signed_tx.inputs()[1].witness;
  in1.script_sig = Bytes{};
  tx.add_signature_to_txin(0, bh2u(in0.pubkeys[0]), doc_sig0);
  ASSERT_TRUE(tx.is_complete());
  EXPECT_EQ(tx.serialize(), kWshSigned);
}

TEST(Bip143, P2shP2wshSighashAll) {
  PartialTransaction tx = PartialTransaction::from_tx(Transaction(kShWshUnsigned));
  auto& in = tx.inputs()[0];
  const Bytes ws = bfh(
      "56210307b8ae49ac90a048e9b53357a2354b3334e9c8bee813ecb98e99a7e07e8c3ba32103b28f0c28bfab54554ae8c658ac5c3e0ce6e7"
      "9ad336331f78c428dd43eea8449b21034b8113d703413d57761b8b9781957b8c0ac1dfe69f492580ca4195f50376ba4a21033400f6afec"
      "b833092a9a21cfdf1ed1376e58c5d1f47de74683123987e967a8f42103a6d48b1131e94ba04d9737d61acdaa1322008af9602b3b14862c"
      "07a1789aac162102d8b661b0b3302ee2f162b09e07a55ad5dfbe673a9f01d9f0c19617681024306b56ae");
  in.script_type = "p2wsh-p2sh";
  in.num_sig = 6;
  for (std::size_t i = 1; i + 2 < script_GetOp(ws).size(); ++i) in.pubkeys.push_back(*script_GetOp(ws)[i].data);
  ASSERT_EQ(in.pubkeys.size(), 6u);
  in.witness_script = ws;
  in.redeem_script = bfh("0020a16b5755f7f6f96dbd65f5f0d6ab9418b89af4b1f14a1bb8a09062c35f0dcb54");
  in.set_witness_utxo(TxOutput(bfh("a9149993a429037b5d912407a71c252019287b8d27a587"), 987654321));
  const auto shared = tx.get_bip143_shared_txdigest_fields();
  EXPECT_EQ(bh2u(shared.hashPrevouts), "74afdc312af5183c4198a40ca3c1a275b485496dd3929bca388c4b5e31f7aaa0");
  EXPECT_EQ(bh2u(shared.hashSequence), "3bb13029ce7b1f559ef5e747fcac439f1455a2ec7c5f09b72290795e70665044");
  EXPECT_EQ(bh2u(shared.hashOutputs), "bc4d309071414bed932f98832b27b4d76dad7e6c1346f487a8fdbb8eb90307cc");
  EXPECT_EQ(tx.serialize_preimage(0), kShWshPreimageAll);
  const Bytes sighash = sha256d(bfh(kShWshPreimageAll));
  EXPECT_EQ(bh2u(sighash), "185c0be5263dce5b4bb50a047973c1b6272bfbd0103a89444597dc40b248ee7c");
  const ECPrivkey k(bfh("730fff80e1413068a05b57d6a58261f07551163369787f349438ea38ca80fac6"));
  EXPECT_EQ(k.get_public_key_bytes(), in.pubkeys[0]);
  const std::string doc_sig =
      "304402206ac44d672dac41f9b00e28f4df20c52eeb087207e8d758d76d92c6fab3b73e2b0220367750dbbe19290069cba53d096f4453"
      "0e4f98acaa594810388cf7409a1870ce01";
  EXPECT_TRUE(sig_verifies(in.pubkeys[0], doc_sig, sighash));
  EXPECT_EQ(tx.sign_txin(0, k.get_secret_bytes()), doc_sig);
  // The other five signatures of the example use other sighash types.
  // The scriptSig is the push of the nested witness program.
  EXPECT_EQ(input_script(in), "220020a16b5755f7f6f96dbd65f5f0d6ab9418b89af4b1f14a1bb8a09062c35f0dcb54");
  EXPECT_EQ(Transaction(kShWshSigned).inputs()[0].script_sig, bfh(input_script(in)));
}

// ---------------------------------------------------------------------------
// Scripts and witnesses

TEST(InputScripts, MultisigScript) {
  EXPECT_EQ(multisig_script({bh2u(pub_n(1))}, 1), "5121" + bh2u(pub_n(1)) + "51ae");
  EXPECT_THROW(multisig_script({bh2u(pub_n(1))}, 2), ValueError);
  EXPECT_THROW(multisig_script({bh2u(pub_n(1))}, 0), ValueError);
  EXPECT_THROW(multisig_script_bytes(std::vector<Bytes>(16, pub_n(1)), 1), ValueError);
  EXPECT_NO_THROW(multisig_script_bytes(std::vector<Bytes>(15, pub_n(1)), 15));
}

TEST(InputScripts, GuessFromAddress) {
  const Bytes h(20, 7);
  EXPECT_EQ(guess_txintype_from_address(std::nullopt), "p2wpkh");
  EXPECT_EQ(guess_txintype_from_address(hash_to_segwit_addr(Bytes(32, 1), 0)), "p2wpkh");
  EXPECT_EQ(guess_txintype_from_address(hash160_to_p2pkh(h)), "p2pkh");
  EXPECT_EQ(guess_txintype_from_address(hash160_to_p2sh(h)), "p2wpkh-p2sh");
  const std::string foreign = hash160_to_b58_address(h, 5);
  EXPECT_EQ(error_text<VantorelError>([&] { guess_txintype_from_address(foreign); }), "unrecognized address: " + foreign);
  EXPECT_EQ(error_text<VantorelError>([&] { guess_txintype_from_address("xyz"); }), "unrecognized address: xyz");
}

TEST(InputScripts, Siglists) {
  PartialTxInput coinbase(TxOutpoint(Bytes(32, 0), 0xffffffff));
  EXPECT_EQ(get_siglist(coinbase, true), (std::pair<std::vector<Bytes>, std::vector<Bytes>>{}));
  PartialTxInput empty(outpoint(1));
  const auto [pks, sigs] = get_siglist(empty, true);
  EXPECT_EQ(pks, std::vector<Bytes>{Bytes(33, 0)});
  EXPECT_EQ(sigs, std::vector<Bytes>{Bytes(72, 0)});
  PartialTxInput uncompressed(outpoint(1));
  uncompressed.pubkeys = {key_n(1).get_public_key_bytes(false), pub_n(2), pub_n(3)};
  uncompressed.num_sig = 2;
  const auto [pks2, sigs2] = get_siglist(uncompressed, true);
  EXPECT_EQ(pks2, std::vector<Bytes>(3, Bytes(65, 0)));
  EXPECT_EQ(sigs2, std::vector<Bytes>(2, Bytes(72, 0)));
  // Not estimating: one entry per key, empty where missing.
  uncompressed.part_sigs[pub_n(3)] = bfh("3003");
  const auto [pks3, sigs3] = get_siglist(uncompressed);
  EXPECT_EQ(pks3, uncompressed.pubkeys);
  EXPECT_EQ(sigs3, (std::vector<Bytes>{Bytes{}, Bytes{}, bfh("3003")}));
}

TEST(InputScripts, AddressTypeWithBech32AddressIsEstimatedAsP2wpkh) {
  PartialTxInput txin(outpoint(1));
  txin.script_type = "address";
  txin.trusted_address = public_key_to_p2wpkh(pub_n(1));
  EXPECT_EQ(input_script(txin, true), "");
  EXPECT_EQ(serialize_witness(txin, true), "02" "48" + std::string(144, '0') + "21" + std::string(66, '0'));
}

TEST(InputScripts, AddressTypeWithP2shAddressEstimatesBothHalves) {
  // Mended: the witness of a guessed p2wpkh-p2sh input was estimated as the
  // empty stack while its scriptSig was the wrapped-segwit push, so such
  // spends were underestimated by their whole witness.
  PartialTxInput txin(outpoint(1));
  txin.script_type = "address";
  txin.trusted_address = hash160_to_p2sh(Bytes(20, 3));
  EXPECT_EQ(input_script(txin, true), "16" "0014" + bh2u(hash_160(Bytes(33, 0))));
  EXPECT_EQ(serialize_witness_bytes(txin, true).size(), 1 + 1 + 72 + 1 + 33u);
  EXPECT_EQ(estimated_input_weight(txin, true), 4 * (32 + 4 + 1 + 23 + 4) + 108u);
}

TEST(InputScripts, IncompleteMultisigKeepsItsShape) {
  auto txin = make_input({"p2wsh", 2, 3});
  txin->part_sigs[pub_n(2)] = bfh("30020101");
  EXPECT_FALSE(txin->is_complete());
  TxInput probe(outpoint(1), std::nullopt, 0, serialize_witness_bytes(*txin));
  EXPECT_EQ(probe.witness_elements(),
            (std::vector<Bytes>{Bytes{}, Bytes{}, bfh("30020101"), Bytes{}, multisig_script_bytes(txin->pubkeys, 2)}));
  // The p2sh scriptSig: OP_0, one slot per key (OP_0 where missing), script.
  auto p2sh = make_input({"p2sh", 2, 3});
  p2sh->part_sigs[pub_n(1)] = bfh("30020101");
  Bytes expected = bfh("00" "0430020101" "00" "00");
  append_push(expected, multisig_script_bytes(p2sh->pubkeys, 2));
  EXPECT_EQ(input_script_bytes(*p2sh), expected);
}

TEST(InputScripts, StrayAndSurplusSignatures) {
  // Fault: completeness counted every PARTIAL_SIG, so a signature by a key
  // the input does not list completed it, and a surplus signature ended up
  // in the finalised script.
  auto single = make_input({"p2wpkh", 1, 1});
  single->part_sigs[pub_n(7)] = bfh("30020101");
  EXPECT_FALSE(single->is_complete());
  single->finalize();
  EXPECT_FALSE(single->witness.has_value());

  auto ms = make_input({"p2wsh", 2, 3});
  ms->part_sigs[pub_n(3)] = bfh("30020103");
  ms->part_sigs[pub_n(8)] = bfh("30020108");
  EXPECT_FALSE(ms->is_complete());
  ms->part_sigs[pub_n(1)] = bfh("30020101");
  ms->part_sigs[pub_n(2)] = bfh("30020102");
  ASSERT_TRUE(ms->is_complete());
  ms->finalize();
  TxInput probe(outpoint(1), std::nullopt, 0, ms->witness);
  // Exactly two signatures, in key order.
  EXPECT_EQ(probe.witness_elements(),
            (std::vector<Bytes>{Bytes{}, bfh("30020101"), bfh("30020102"), multisig_script_bytes(ms->pubkeys, 2)}));
  EXPECT_TRUE(ms->part_sigs.empty());
  EXPECT_EQ(ms->script_type, "p2wsh");  // hints stay
}

TEST(InputScripts, FinalisedP2pkhIsLegacy) {
  PartialTransaction tx = spend_tx({{"p2pkh"}});
  tx.sign(keypairs_of({1}));
  tx.finalize_psbt();
  const auto& in = tx.inputs()[0];
  const Bytes sig = *script_GetOp(*in.script_sig)[0].data;
  Bytes expected;
  append_push(expected, sig);
  append_push(expected, pub_n(1));
  EXPECT_EQ(in.script_sig, expected);
  EXPECT_EQ(in.witness, bfh("00"));
  EXPECT_FALSE(tx.is_segwit());
  EXPECT_EQ(tx.serialize(), tx.serialize_to_network(false, true, /*force_legacy=*/true));
}

TEST(InputScripts, Refusals) {
  PartialTxInput txin(outpoint(1));
  txin.script_type = "foo";
  EXPECT_EQ(error_text<UnknownTxinType>([&] { input_script(txin); }), "cannot construct scriptSig for txin_type: foo");
  EXPECT_EQ(error_text<UnknownTxinType>([&] { get_preimage_script(txin); }),
            "cannot construct preimage_script for txin_type: foo");
  EXPECT_EQ(serialize_witness(txin), "00");  // not segwit
  txin.witness_script = bfh("51");
  EXPECT_EQ(error_text<UnknownTxinType>([&] { serialize_witness(txin); }), "cannot construct witness for txin_type: foo");
  const TxInput plain(outpoint(1));
  EXPECT_EQ(error_text<UnknownTxinType>([&] { input_script(plain); }), "cannot construct scriptSig for txin_type: unknown");
  EXPECT_EQ(input_script(TxInput(TxOutpoint(Bytes(32, 0), 0))), "");  // coinbase
  // A p2pkh input without keys cannot be built either.
  PartialTxInput nokey(outpoint(1));
  nokey.script_type = "p2pkh";
  nokey.part_sigs[pub_n(1)] = bfh("3001");
  EXPECT_THROW(input_script(nokey), UnknownTxinType);
  // An incomplete transaction whose input cannot be built has no txid.
  PartialTransaction tx = PartialTransaction::from_io({std::make_shared<PartialTxInput>(txin)},
                                                      {std::make_shared<PartialTxOutput>(bfh("6a"), 0)});
  EXPECT_EQ(tx.txid(), std::nullopt);
  // A redeem script with OP_CODESEPARATOR is refused too.
  PartialTxInput codesep(outpoint(1));
  codesep.script_type = "p2sh";
  codesep.redeem_script = bfh("ab51");
  EXPECT_EQ(error_text<VantorelError>([&] { get_preimage_script(codesep); }),
            "OP_CODESEPARATOR black magic is not supported");
  // Pushed 0xab bytes are data, not an opcode.
  codesep.redeem_script = bfh("01ab");
  EXPECT_EQ(get_preimage_script(codesep), "01ab");
}

// ---------------------------------------------------------------------------
// Signing

TEST(Signing, TwoOfThreeStopsWhenComplete) {
  PartialTransaction tx = spend_tx({{"p2wsh", 2, 3}});
  tx.sign(keypairs_of({1, 2, 3}));
  const auto& in = tx.inputs()[0];
  EXPECT_EQ(in.part_sigs.size(), 2u);
  EXPECT_TRUE(in.part_sigs.count(pub_n(1)));
  EXPECT_TRUE(in.part_sigs.count(pub_n(2)));
  EXPECT_TRUE(tx.is_complete());
  EXPECT_EQ(tx.signature_count(), std::make_pair(2, 2));
}

TEST(Signing, CosignersCombineAndFinaliseAtOnce) {
  PartialTransaction a = spend_tx({{"p2wsh-p2sh", 2, 3}});
  PartialTransaction b = a;
  a.sign(keypairs_of({1}));
  b.sign(keypairs_of({3}));
  EXPECT_FALSE(a.is_complete());
  // The exchanged form carries no hints; the combiner is the one that has them.
  a.combine_with_other_psbt(PartialTransaction::from_raw_psbt(std::string_view(b.serialize())));
  const auto& in = a.inputs()[0];
  EXPECT_TRUE(in.witness.has_value());  // finalised by the combine
  EXPECT_TRUE(in.part_sigs.empty());
  ASSERT_TRUE(a.is_complete());
  const Transaction done(a.serialize());
  EXPECT_EQ(done.inputs()[0].witness_elements().size(), 4u);
  EXPECT_EQ(done.txid(), a.txid());
}

TEST(Signing, EverySignatureVerifies) {
  PartialTransaction tx = spend_tx({{"p2pkh"}, {"p2wpkh"}, {"p2wpkh-p2sh"}, {"p2sh", 2, 2}, {"p2pk"}});
  tx.sign(keypairs_of({1, 2}));
  ASSERT_TRUE(tx.is_complete());
  for (std::size_t i = 0; i < tx.inputs().size(); ++i) {
    const Bytes sighash = sha256d(tx.serialize_preimage_bytes(i));
    for (const auto& [pk, sig] : tx.inputs()[i].part_sigs) {
      EXPECT_EQ(sig.back(), 0x01);
      EXPECT_LE(sig.size(), 71u);
      EXPECT_TRUE(sig_verifies(pk, bh2u(sig), sighash)) << i;
    }
  }
}

TEST(Signing, ValidationComesBeforeAnySignature) {
  PartialTransaction tx = spend_tx({{"p2wpkh-p2sh"}});
  // A redeem script that is not the one of the address: the input is then
  // no p2sh-wrapped segwit input either, and carries no previous
  // transaction, so both checks refuse it; give it one to see the first.
  const auto prev = prev_tx_paying(tx.inputs()[0].spent_output()->scriptpubkey, COIN, 1);
  tx.inputs()[0].prevout = TxOutpoint(bfh(*prev->txid()), 1);
  tx.inputs()[0].set_utxo(prev);
  tx.inputs()[0].redeem_script = bfh(p2wpkh_nested_script(bh2u(pub_n(2))));
  EXPECT_EQ(error_text<PSBTInputConsistencyFailure>([&] { tx.sign(keypairs_of({1})); }),
            "PSBT input validation: If a redeemScript is provided, the scriptPubKey must be for that redeemScript");
  EXPECT_TRUE(tx.inputs()[0].part_sigs.empty());
  // A segwit input without a value cannot be hashed.
  PartialTxInput noval(outpoint(3));
  noval.script_type = "p2wpkh";
  noval.pubkeys = {pub_n(1)};
  PartialTransaction tx2 = PartialTransaction::from_io({std::make_shared<PartialTxInput>(noval)},
                                                       {std::make_shared<PartialTxOutput>(bfh("6a"), 0)});
  EXPECT_THROW(tx2.serialize_preimage(0), MissingTxInputAmount);
}

TEST(Signing, UpdateSignaturesFromADevice) {
  PartialTransaction tx = spend_tx({{"p2wpkh"}, {"p2pkh"}});
  const std::string sig0 = tx.sign_txin(0, key_n(1).get_secret_bytes());
  // Input 1 is "signed" with a key it does not list: left unchanged.
  const std::string foreign = tx.sign_txin(1, key_n(5).get_secret_bytes());
  EXPECT_EQ(error_text<VantorelError>([&] { tx.update_signatures({sig0}); }), "expected 2 signatures; got 1");
  tx.update_signatures({sig0, foreign});
  EXPECT_EQ(tx.inputs()[0].part_sigs.at(pub_n(1)), bfh(sig0));
  EXPECT_TRUE(tx.inputs()[1].part_sigs.empty());
  // Giving the same signature again changes nothing.
  const std::string sig1 = tx.sign_txin(1, key_n(1).get_secret_bytes());
  tx.update_signatures({sig0, sig1});
  EXPECT_EQ(tx.inputs()[1].part_sigs.at(pub_n(1)), bfh(sig1));
  EXPECT_TRUE(tx.is_complete());
  tx.update_signatures({"", ""});  // complete: nothing to do
}

namespace {

// Big-endian bytes of a non-negative number, as a DER integer wants them
// (minimal, with a leading zero byte when the top bit is set).
Bytes der_integer(BigInt v) {
  Bytes out;
  while (v > 0) {
    const BigInt low = v & 0xff;
    out.insert(out.begin(), static_cast<std::uint8_t>(static_cast<unsigned>(low)));
    v >>= 8;
  }
  if (out.empty() || (out[0] & 0x80)) out.insert(out.begin(), 0x00);
  return out;
}

// The DER signature (r, s), with s as given (no normalisation).
Bytes raw_der(const BigInt& r, const BigInt& s) {
  const Bytes rb = der_integer(r), sb = der_integer(s);
  Bytes out{0x30, static_cast<std::uint8_t>(4 + rb.size() + sb.size()), 0x02, static_cast<std::uint8_t>(rb.size())};
  out.insert(out.end(), rb.begin(), rb.end());
  out.push_back(0x02);
  out.push_back(static_cast<std::uint8_t>(sb.size()));
  out.insert(out.end(), sb.begin(), sb.end());
  return out;
}

// The same input with only a spent output of `claimed` base units in place
// of its previous transaction (what an outside PSBT may carry).
void replace_utxo_by_claim(PartialTxInput& txin, std::int64_t claimed) {
  const TxOutput real = *txin.spent_output();
  txin.convert_utxo_to_witness_utxo();
  txin.set_witness_utxo(TxOutput(real.scriptpubkey, claimed));
}

}  // namespace

// A legacy signature does not commit to the amount it spends, a segwit one
// only to its own input's: a PSBT that only claims amounts (witness UTXOs)
// could make the signer pay any fee, and two PSBTs of one transaction that
// each understate another input show a small fee each while their
// signatures combine into a transaction that pays far more.  An input
// without its previous transaction is refused before any signature is made,
// by every path that signs a PSBT.
TEST(Signing, InputWithoutItsPreviousTransactionIsRefused) {
  const std::vector<Spend> kinds = {{"p2pkh"},  {"p2pk"},        {"p2sh", 2, 2},      {"p2wpkh"},
                                    {"p2wpkh-p2sh"}, {"p2wsh", 2, 2}, {"p2wsh-p2sh", 2, 2}};
  for (const Spend& s : kinds) {
    SCOPED_TRACE(s.type);
    const bool segwit = is_segwit_script_type(s.type);
    // Input 0 is a p2wpkh input with its previous transaction, input 1 the
    // one claiming a tenth of what it spends.
    PartialTransaction tx = spend_tx({{"p2wpkh"}, s});
    const auto prev = tx.inputs()[1].utxo();
    ASSERT_TRUE(prev);
    replace_utxo_by_claim(tx.inputs()[1], COIN / 10);
    EXPECT_EQ(tx.get_fee(), COIN + COIN / 10 - COIN / 2);
    const Bytes before = tx.serialize_psbt();
    const std::string expected = std::string("Cannot sign ") + (segwit ? "segwit" : "non-segwit") + " input " +
                                 tx.inputs()[1].prevout.to_str() +
                                 ": its previous transaction is missing, so the amount it spends cannot be verified";
    EXPECT_EQ(error_text<PSBTInputConsistencyFailure>([&] { tx.sign(keypairs_of({1, 2})); }), expected);
    // sign_txin is the primitive of callers that know their amounts
    // (Lightning): it holds legacy inputs to their previous transaction only.
    if (!segwit) {
      EXPECT_EQ(error_text<PSBTInputConsistencyFailure>([&] { tx.sign_txin(1, key_n(1).get_secret_bytes()); }),
                expected);
    }
    // Not even the other input was signed.
    EXPECT_EQ(tx.serialize_psbt(), before);
    // A signature made elsewhere for it is not taken either.
    PartialTransaction honest = spend_tx({{"p2wpkh"}, s});
    const std::string elsewhere = honest.sign_txin(1, key_n(1).get_secret_bytes());
    EXPECT_EQ(error_text<PSBTInputConsistencyFailure>([&] { tx.update_signatures({"", elsewhere}); }), expected);
    EXPECT_EQ(tx.serialize_psbt(), before);

    // An amount the signer vouches for itself (the wallet's own record, a
    // value the user typed) is certain too, but for a segwit input only:
    // a legacy signature would not even commit to it.
    PartialTransaction vouched = tx;
    vouched.inputs()[1].trusted_value_sats = COIN;
    if (segwit) {
      vouched.sign(keypairs_of({1, 2}));
      EXPECT_TRUE(vouched.is_complete());
      EXPECT_EQ(vouched.get_fee(), COIN + COIN - COIN / 2);
    } else {
      EXPECT_EQ(error_text<PSBTInputConsistencyFailure>([&] { vouched.sign(keypairs_of({1, 2})); }), expected);
    }

    // With its previous transaction the input signs, and the fee is the real one.
    tx.inputs()[1].set_witness_utxo(std::nullopt);
    tx.inputs()[1].set_utxo(prev);
    EXPECT_EQ(tx.get_fee(), COIN + COIN - COIN / 2);
    tx.sign(keypairs_of({1, 2}));
    EXPECT_TRUE(tx.is_complete());
    const Bytes sighash = sha256d(tx.serialize_preimage_bytes(1));
    for (const auto& [pk, sig] : tx.inputs()[1].part_sigs) EXPECT_TRUE(sig_verifies(pk, bh2u(sig), sighash));
  }
}

// What a device or cosigner returns is checked: the sighash byte must be
// SIGHASH_ALL (the digest checked is the SIGHASH_ALL one), and a valid
// high-s signature is kept in its low-s form, which the network relays.
TEST(Signing, UpdateSignaturesChecksTheSighashByteAndKeepsLowS) {
  PartialTransaction tx = spend_tx({{"p2wpkh"}, {"p2pkh"}});
  const std::string sig0 = tx.sign_txin(0, key_n(1).get_secret_bytes());
  const std::string sig1 = tx.sign_txin(1, key_n(1).get_secret_bytes());
  const Bytes der0 = der_part(bfh(sig0));
  const Bytes before = tx.serialize_psbt();
  struct Bad {
    const char* name;
    std::uint8_t last;
    std::string text;
  };
  const std::vector<Bad> bad = {
      {"SIGHASH_NONE", 0x02, "signature for input 0 has sighash type 2: only SIGHASH_ALL signatures are accepted"},
      {"SIGHASH_SINGLE", 0x03, "signature for input 0 has sighash type 3: only SIGHASH_ALL signatures are accepted"},
      {"ALL|ANYONECANPAY", 0x81,
       "signature for input 0 has sighash type 129: only SIGHASH_ALL signatures are accepted"},
      {"no sighash byte", 0x00, "signature for input 0 has sighash type 0: only SIGHASH_ALL signatures are accepted"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    Bytes sig = der0;
    sig.push_back(b.last);
    // Input 1's good signature is not attached either: nothing is.
    EXPECT_EQ(error_text<VantorelError>([&] { tx.update_signatures({bh2u(sig), sig1}); }), b.text);
    EXPECT_EQ(tx.serialize_psbt(), before);
    EXPECT_FALSE(tx.inputs()[0].is_complete());
  }

  // The high-s twin of signature 0 (n - s) verifies as well; it is stored
  // as the low-s signature.
  const auto [r, low_s] = get_r_and_s_from_der_sig(der0);
  const BigInt high_s = CURVE_ORDER() - low_s;
  ASSERT_GT(high_s, CURVE_ORDER() / 2);
  Bytes high = raw_der(r, high_s);
  ASSERT_NE(high, der0);
  high.push_back(0x01);
  tx.update_signatures({bh2u(high), ""});
  EXPECT_EQ(tx.inputs()[0].part_sigs.at(pub_n(1)), bfh(sig0));
  EXPECT_TRUE(tx.inputs()[1].part_sigs.empty());
  // Given again, in either form, it changes nothing.
  const Bytes after_first = tx.serialize_psbt();
  tx.update_signatures({bh2u(high), ""});
  tx.update_signatures({sig0, ""});
  EXPECT_EQ(tx.serialize_psbt(), after_first);
  tx.update_signatures({"", sig1});
  ASSERT_TRUE(tx.is_complete());
  tx.finalize_psbt();
  // The witness carries the low-s signature.
  EXPECT_EQ(tx.inputs()[0].witness_elements().at(0), bfh(sig0));
}

// ---------------------------------------------------------------------------
// Size estimation

TEST(Estimation, SmallHelpers) {
  EXPECT_EQ(virtual_size_from_weight(401), 101u);
  EXPECT_EQ(virtual_size_from_weight(400), 100u);
  EXPECT_EQ(virtual_size_from_weight(0), 0u);
  EXPECT_EQ(estimated_output_size(hash160_to_p2pkh(Bytes(20, 1))), 34u);
  EXPECT_EQ(estimated_output_size(hash160_to_p2sh(Bytes(20, 1))), 32u);
  EXPECT_EQ(estimated_output_size(public_key_to_p2wpkh(pub_n(1))), 31u);
  EXPECT_EQ(estimated_output_size(hash_to_segwit_addr(Bytes(32, 1), 0)), 43u);
  EXPECT_EQ(estimated_input_weight(*make_input({"p2wpkh"}), true), 4u * 41 + 108);
  EXPECT_EQ(estimated_input_weight(*make_input({"p2pkh"}), false), 4u * 148);
  EXPECT_EQ(estimated_input_weight(*make_input({"p2pkh"}), true), 4u * 148 + 1);
}

TEST(Estimation, RawTransactionsCountBytes) {
  // Fault: sizes were taken from the length of hex text.
  const Transaction tx(kWpkhSigned);
  const std::size_t total = std::string(kWpkhSigned).size() / 2;
  EXPECT_EQ(tx.estimated_total_size(), total);
  std::size_t witness = 2;
  for (const auto& in : tx.inputs()) witness += in.witness->size();
  EXPECT_EQ(tx.estimated_witness_size(), witness);
  EXPECT_EQ(tx.estimated_base_size(), total - witness);
  EXPECT_EQ(tx.estimated_weight(), weight_of_raw(tx));
  EXPECT_EQ(tx.estimated_size(), virtual_size_from_weight(weight_of_raw(tx)));
  const Transaction legacy(kShWshUnsigned);
  EXPECT_EQ(legacy.estimated_witness_size(), 0u);
  EXPECT_EQ(legacy.estimated_weight(), 4 * std::string(kShWshUnsigned).size() / 2);
}

TEST(Estimation, EstimateMatchesTheSignedSizeForEachScriptType) {
  const std::vector<Spend> spends = {{"p2pk"},        {"p2pkh"},          {"p2wpkh"},       {"p2wpkh-p2sh"},
                                     {"p2sh", 2, 3},  {"p2wsh", 2, 3},    {"p2wsh-p2sh", 2, 3}, {"p2sh", 1, 1}};
  for (const auto& s : spends) {
    for (bool with_segwit_neighbour : {false, true}) {
      std::vector<Spend> all = {s};
      if (with_segwit_neighbour) all.push_back({"p2wpkh"});
      PartialTransaction tx = spend_tx(all);
      const std::size_t est_total = tx.estimated_total_size();
      const std::size_t est_witness = tx.estimated_witness_size();
      const std::size_t est_weight = tx.estimated_weight();
      const std::size_t est_vsize = tx.estimated_size();
      EXPECT_EQ(est_weight, 3 * (est_total - est_witness) + est_total);
      tx.sign(keypairs_of({1, 2, 3}));
      ASSERT_TRUE(tx.is_complete()) << s.type;
      const std::size_t real_total = tx.serialize_as_bytes().size();
      EXPECT_EQ(tx.estimated_total_size(), real_total) << s.type;
      EXPECT_EQ(tx.estimated_weight(), weight_of_raw(tx)) << s.type;
      // An upper bound: placeholders are one byte longer than any signature made.
      EXPECT_GE(est_total, real_total) << s.type;
      EXPECT_GE(est_weight, weight_of_raw(tx)) << s.type;
      EXPECT_GE(est_vsize, tx.estimated_size()) << s.type;
      // With every signature 72 bytes long the estimate is exact (such
      // signatures are no signatures: only the raw form's size is asked).
      PartialTransaction padded = tx;
      for (auto& in : padded.inputs())
        for (auto& [pk, sig] : in.part_sigs) sig = Bytes(72, 0x30);
      padded.invalidate_ser_cache();
      EXPECT_FALSE(padded.is_complete());
      EXPECT_EQ(padded.serialize_to_network_bytes().size(), est_total) << s.type;
      EXPECT_EQ(weight_of_raw(padded), est_weight) << s.type;
      // Single-signature spends: the difference is the signatures' bytes.
      std::size_t shortfall = 0;
      for (const auto& in : tx.inputs())
        for (const auto& [pk, sig] : in.part_sigs) shortfall += 72 - sig.size();
      if (s.type != "p2sh") {
        EXPECT_EQ(est_total - real_total, shortfall) << s.type;
      }
    }
  }
}

TEST(Estimation, CompleteButUnfinalisedTransactionHasItsRealSize) {
  PartialTransaction tx = spend_tx({{"p2wpkh"}, {"p2pkh"}});
  tx.sign(keypairs_of({1}));
  const std::size_t before_finalising = tx.estimated_total_size();
  const std::size_t witness = tx.estimated_witness_size();
  tx.finalize_psbt();
  EXPECT_EQ(tx.estimated_total_size(), before_finalising);
  EXPECT_EQ(tx.estimated_witness_size(), witness);
  EXPECT_EQ(before_finalising, tx.serialize_as_bytes().size());
}

TEST(Finalising, NativeSegwitInputRoundTripsWithoutFinalScriptSig) {
  // Fault: finalisers leave out an empty FINAL_SCRIPTSIG (native segwit), and
  // such an input read back as incomplete: its scriptSig counted as unknown.
  PartialTransaction tx = spend_tx({{"p2wpkh"}, {"p2pkh"}});
  tx.sign(keypairs_of({1}));
  tx.finalize_psbt();
  ASSERT_EQ(tx.inputs()[0].script_sig, Bytes{});
  const Bytes psbt_bytes = tx.serialize_as_bytes(/*force_psbt=*/true);
  // The key types written in each input map.
  BCDataStream vds;
  vds.write(psbt_bytes);
  vds.read_cursor = 5;
  while (PSBTSection::get_next_kv_from_stream(vds)) {
  }
  std::vector<std::set<std::uint64_t>> types(2);
  for (auto& t : types)
    while (auto e = PSBTSection::get_next_kv_from_stream(vds)) t.insert(e->key_type);
  const std::uint64_t final_sig = static_cast<std::uint64_t>(PSBTInputType::FINAL_SCRIPTSIG);
  const std::uint64_t final_wit = static_cast<std::uint64_t>(PSBTInputType::FINAL_SCRIPTWITNESS);
  EXPECT_EQ(types[0].count(final_sig), 0u);  // p2wpkh: empty scriptSig left out
  EXPECT_EQ(types[0].count(final_wit), 1u);
  EXPECT_EQ(types[1].count(final_sig), 1u);  // p2pkh: empty witness stack left out
  EXPECT_EQ(types[1].count(final_wit), 0u);
  const PartialTransaction back = PartialTransaction::from_raw_psbt(ByteSpan(psbt_bytes));
  EXPECT_EQ(back.inputs()[0].script_sig, Bytes{});
  EXPECT_TRUE(back.inputs()[0].witness.has_value());
  EXPECT_FALSE(back.inputs()[1].witness.has_value());  // the empty stack is left out too
  EXPECT_TRUE(back.is_complete());
  EXPECT_EQ(back.serialize(), tx.serialize());
  EXPECT_EQ(back.wtxid(), tx.wtxid());
  EXPECT_EQ(back.serialize_as_bytes(true), psbt_bytes);
}
