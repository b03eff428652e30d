/*
 * Checks the channel sweep code by building commitments for a fake two-party channel and running
 * the sweeps it plans against them. The fake channel holds both sides' secrets, so it can sign a
 * commitment for either side at a chosen number. The sweep functions see it through their ordinary
 * view interface and return plans keyed by outpoint. Tests look up entries by outpoint, run their
 * builders and pass the results to a small script interpreter, which decides whether the spend is
 * valid. Our own commitment must be built before it is planned, because building it records the
 * peer's HTLC signatures that the plan reads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/bitcoin.h"
#include "core/crypto.h"
#include "core/ecc.h"
#include "core/psbt.h"
#include "core/transaction.h"
#include "core/util.h"
#include "lightning/lnsweep.h"
#include "lightning/lnutil.h"
#include "lightning/lnutil_tx.h"

namespace vantorel::ln {
namespace {

// ---------------------------------------------------------------------------
// A small interpreter for the scripts a channel's outputs use, run against
// the raw transaction with its own BIP143 signature hash, so that a sweep
// is checked as a node would check it rather than through the signer's
// own bookkeeping.

void put_le(Bytes& out, std::uint64_t v, int n) {
  // Least significant byte first, as Bitcoin serializes integers: put_le(out, 144, 4) appends 0x90
  // 0x00 0x00 0x00.
  for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Follows the BIP143 field order for SIGHASH_ALL and no other hash type: version, hash of the
// prevouts, hash of the sequences, own outpoint, script code, amount, own sequence, hash of the
// outputs, lock time, hash type. The amount is signed too, so a wrong value for the spent output
// makes a good signature fail here.
Bytes bip143_sighash(const Transaction& tx, std::size_t in_idx, ByteSpan script_code, std::int64_t amount) {
  Bytes prevouts, sequences, outputs;
  // These two hashes cover the whole transaction, so the loop takes in every input and not just
  // the one being signed.
  for (const TxInput& in : tx.inputs()) {
    in.prevout.serialize_to_network(prevouts);
    put_le(sequences, in.nsequence, 4);
  }
  for (const TxOutput& out : tx.outputs()) out.serialize_to_network(outputs);
  const TxInput& in = tx.inputs()[in_idx];
  Bytes pre;
  put_le(pre, static_cast<std::uint32_t>(tx.version()), 4);
  const Bytes hp = sha256d(prevouts), hs = sha256d(sequences), ho = sha256d(outputs);
  pre.insert(pre.end(), hp.begin(), hp.end());
  pre.insert(pre.end(), hs.begin(), hs.end());
  in.prevout.serialize_to_network(pre);
  // The script code carries a length prefix; the hashes and integers around it have fixed widths
  // and need none.
  append_var_int(pre, script_code.size());
  pre.insert(pre.end(), script_code.begin(), script_code.end());
  put_le(pre, static_cast<std::uint64_t>(amount), 8);
  put_le(pre, in.nsequence, 4);
  pre.insert(pre.end(), ho.begin(), ho.end());
  put_le(pre, tx.locktime(), 4);
  put_le(pre, SIGHASH_ALL, 4);
  return sha256d(pre);
}

// Script truth: an empty array and arrays of zero bytes are false, and so is negative zero, where
// the last byte is 0x80 and the others are zero. {0x00, 0x80} is false, while {0x80, 0x00}, which
// is 128, is true.
bool cast_to_bool(const Bytes& v) {
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != 0) return !(i == v.size() - 1 && v[i] == 0x80);
  }
  return false;
}

// Minimal script numbers of at most 5 bytes.
std::optional<std::int64_t> script_num(const Bytes& v) {
  // Five bytes rather than the usual four, because lock times are unsigned 32-bit values and need
  // an extra byte once their top bit is set.
  if (v.size() > 5) return std::nullopt;
  // A last byte that holds nothing but the sign bit is allowed only when the byte before it has
  // its own top bit in use. 144 is {0x90, 0x00} and passes, since 0x90 alone would read as
  // negative; {0x05, 0x00} is refused because {0x05} says the same.
  if (!v.empty() && (v.back() & 0x7f) == 0 && (v.size() == 1 || (v[v.size() - 2] & 0x80) == 0))
    return std::nullopt;  // not minimal
  std::int64_t r = 0;
  for (std::size_t i = 0; i < v.size(); ++i) r |= static_cast<std::int64_t>(v[i]) << (8 * i);
  // The top bit of the last byte is a sign, not part of the magnitude, so it is cleared before
  // negating: {0x81} gives -1.
  if (!v.empty() && (v.back() & 0x80)) return -(r & ~(std::int64_t{0x80} << (8 * (v.size() - 1))));
  return r;
}

// Zero is the empty array in script, so it is handled here without calling the converter.
Bytes num_bytes(std::int64_t n) { return n == 0 ? Bytes{} : script_num_to_bytes(n); }

// Executes one witness script for one input. The transaction is held by reference and has to
// outlive the object; the stack is passed by value to each run, so runs do not affect one another.
class ScriptRun {
 public:
  ScriptRun(const Transaction& tx, std::size_t in_idx, std::int64_t amount)
      : tx_(tx), in_idx_(in_idx), amount_(amount) {}

  // Returns a failure that names the first rule broken, so a bad sweep reports its cause instead
  // of a bare false. The initial stack is the witness without its script, bottom element first.
  testing::AssertionResult run(const Bytes& script, std::vector<Bytes> stack) {
    // One entry for each open IF, telling whether the branch now being read is taken. An opcode
    // takes effect only when all entries are true, which is how nested conditions are handled.
    std::vector<bool> exec;
    const auto fail = [](const std::string& why) { return testing::AssertionFailure() << why; };
    for (const ScriptOp& op : script_GetOp(script)) {
      const bool executing = std::all_of(exec.begin(), exec.end(), [](bool b) { return b; });
      const std::uint8_t o = op.opcode;
      if (o == 0x63 || o == 0x64) {  // OP_IF, OP_NOTIF
        // An IF inside a branch that is not taken still pushes an entry, without touching the
        // stack, so that its ELSE and ENDIF pair with it and not with the outer IF. Whatever the
        // inner ELSE flips, the false outer entry keeps the code skipped.
        bool value = false;
        if (executing) {
          if (stack.empty()) return fail("IF on an empty stack");
          const Bytes top = pop(stack);
          // The condition must be exactly empty or 0x01, the minimal-IF rule nodes apply to segwit
          // scripts as relay policy. A sweep that chose its branch with another true value, such
          // as 0x02, fails here.
          if (!(top.empty() || top == Bytes{0x01})) return fail("IF argument is not minimal");
          value = !top.empty();
          if (o == 0x64) value = !value;
        }
        exec.push_back(value);
        continue;
      }
      if (o == 0x67) {  // OP_ELSE
        if (exec.empty()) return fail("ELSE without IF");
        exec.back() = !exec.back();
        continue;
      }
      if (o == 0x68) {  // OP_ENDIF
        if (exec.empty()) return fail("ENDIF without IF");
        exec.pop_back();
        continue;
      }
      // Comes after IF, ELSE and ENDIF because those must be tracked even in skipped code, and
      // before everything that touches the stack.
      if (!executing) continue;
      // Opcodes up to 0x4e are pushes. One that carries no data, as OP_0 does, becomes an empty
      // array.
      if (o <= 0x4e) {
        stack.push_back(op.data.value_or(Bytes{}));
        continue;
      }
      // OP_1 to OP_16 push their number: 0x52 pushes 2, as the two-key multisig of the HTLC
      // scripts needs.
      if (o >= 0x51 && o <= 0x60) {
        stack.push_back(num_bytes(o - 0x50));
        continue;
      }
      // Checked before popping in each case below, because pop on an empty vector is undefined
      // behaviour.
      const auto need = [&](std::size_t n) { return stack.size() >= n; };
      switch (o) {
        case 0x75:  // OP_DROP
          if (!need(1)) return fail("DROP");
          stack.pop_back();
          break;
        case 0x76:  // OP_DUP
          if (!need(1)) return fail("DUP");
          stack.push_back(stack.back());
          break;
        case 0x7c:  // OP_SWAP
          if (!need(2)) return fail("SWAP");
          std::swap(stack[stack.size() - 1], stack[stack.size() - 2]);
          break;
        case 0x82:  // OP_SIZE
          if (!need(1)) return fail("SIZE");
          // SIZE leaves the measured element in place and pushes its length on top. HTLC scripts
          // use this to tell a 32-byte preimage from another witness element.
          stack.push_back(num_bytes(static_cast<std::int64_t>(stack.back().size())));
          break;
        case 0x87:    // OP_EQUAL
        case 0x88: {  // OP_EQUALVERIFY
          if (!need(2)) return fail("EQUAL");
          // The two initializers run in order, so a is the top of the stack and b the element
          // under it.
          const Bytes a = pop(stack), b = pop(stack);
          if (o == 0x88) {
            if (a != b) return fail("EQUALVERIFY failed");
          } else {
            stack.push_back(a == b ? Bytes{0x01} : Bytes{});
          }
          break;
        }
        case 0xa9:  // OP_HASH160
          if (!need(1)) return fail("HASH160");
          stack.push_back(hash_160(pop(stack)));
          break;
        case 0xac: {  // OP_CHECKSIG
          if (!need(2)) return fail("CHECKSIG");
          // The key is on top because the script pushes it after the witness has supplied the
          // signature, so the key has to be popped first.
          const Bytes pubkey = pop(stack), sig = pop(stack);
          // The whole script serves as script code. That is exact as long as no OP_CODESEPARATOR
          // runs, and running one ends in the default case as a failure.
          const bool ok = checksig(sig, pubkey, script);
          // An empty signature is a legitimate way to answer false and lets the script go on. A
          // non-empty one that does not verify ends the run, as the null-fail rule demands, so a
          // wrong signature cannot pass as a chosen false branch.
          if (!ok && !sig.empty()) return fail("signature by " + bh2u(pubkey) + " does not verify");
          stack.push_back(ok ? Bytes{0x01} : Bytes{});
          break;
        }
        case 0xae: {  // OP_CHECKMULTISIG
          if (!need(1)) return fail("CHECKMULTISIG");
          const auto n = script_num(pop(stack));
          // The extra one is for the signature count that must still lie under the keys.
          if (!n || *n < 0 || !need(static_cast<std::size_t>(*n) + 1)) return fail("CHECKMULTISIG keys");
          std::vector<Bytes> keys;
          // Popping yields the last key first; inserting at the front restores script order, on
          // which the matching below depends. The signatures are treated the same way.
          for (std::int64_t i = 0; i < *n; ++i) keys.insert(keys.begin(), pop(stack));
          const auto m = script_num(pop(stack));
          if (!m || *m < 0 || *m > *n || !need(static_cast<std::size_t>(*m) + 1)) return fail("CHECKMULTISIG sigs");
          std::vector<Bytes> sigs;
          for (std::int64_t i = 0; i < *m; ++i) sigs.insert(sigs.begin(), pop(stack));
          // CHECKMULTISIG consumes one element more than it uses. It must be empty, which is why
          // the HTLC witnesses checked later start with an empty item.
          if (!pop(stack).empty()) return fail("CHECKMULTISIG dummy is not empty");
          // One pass over the keys, with k never moving back, so signatures must come in the order
          // of their keys. With two keys and the signatures swapped, the first signature skips to
          // the second key, k becomes 2, and nothing is left for the other signature.
          std::size_t k = 0;
          bool ok = true;
          for (const Bytes& sig : sigs) {
            while (k < keys.size() && !checksig(sig, keys[k], script)) ++k;
            if (k == keys.size()) {
              ok = false;
              break;
            }
            ++k;
          }
          if (!ok) return fail("multisig signatures do not verify in key order");
          stack.push_back(Bytes{0x01});
          break;
        }
        case 0xb1: {  // OP_CHECKLOCKTIMEVERIFY
          if (!need(1)) return fail("CLTV");
          // The argument is read but not popped; a script that no longer wants it drops it itself.
          // The same holds for CHECKSEQUENCEVERIFY below.
          const auto n = script_num(stack.back());
          if (!n || *n < 0) return fail("CLTV argument");
          const std::int64_t lt = tx_.locktime();
          // Values below 500000000 are block heights and the others are timestamps, and the two
          // cannot be compared. The expiries used here, such as 500100, are heights.
          if ((*n < 500000000) != (lt < 500000000)) return fail("CLTV lock time kinds differ");
          if (lt < *n) return fail("lock time " + std::to_string(lt) + " below " + std::to_string(*n));
          // A sequence of 0xFFFFFFFF switches off the transaction's lock time, so the height
          // compared above would not bind.
          if (tx_.inputs()[in_idx_].nsequence == 0xFFFFFFFFu) return fail("CLTV with a final input");
          break;
        }
        case 0xb2: {  // OP_CHECKSEQUENCEVERIFY
          if (!need(1)) return fail("CSV");
          const auto n = script_num(stack.back());
          if (!n || *n < 0) return fail("CSV argument");
          // Bit 31 in the argument turns the opcode into a no-op, so none of the checks on version
          // and sequence apply.
          if (*n & (std::int64_t{1} << 31)) break;
          const std::uint32_t seq = tx_.inputs()[in_idx_].nsequence;
          if (tx_.version() < 2) return fail("CSV in version 1");
          if (seq & (1u << 31)) return fail("CSV with relative lock disabled");
          // Bit 22 selects time units instead of blocks, and the low 16 bits are the amount. With
          // the kinds known to be equal, the comparison comes down to those 16 bits: for a delay
          // of 100 blocks a sequence of 100 passes and 99 fails.
          constexpr std::uint32_t type_flag = 1u << 22, mask = type_flag | 0xFFFFu;
          if ((seq & type_flag) != (static_cast<std::uint32_t>(*n) & type_flag)) return fail("CSV kinds differ");
          if ((seq & mask) < (static_cast<std::uint32_t>(*n) & mask))
            return fail("sequence " + std::to_string(seq) + " below " + std::to_string(*n));
          break;
        }
        default:
          // An opcode the interpreter lacks is a failure, never a silent skip, so a script with
          // new opcodes cannot be accepted by accident.
          return fail("opcode not handled: " + std::to_string(o));
      }
    }
    if (!exec.empty()) return fail("unbalanced IF");
    // Segwit demands a clean stack: exactly one element, and a true one. Surplus witness items are
    // therefore caught here.
    if (stack.size() != 1) return fail("stack ends with " + std::to_string(stack.size()) + " elements");
    if (!cast_to_bool(stack.back())) return fail("script ends false");
    return testing::AssertionSuccess();
  }

  bool checksig(const Bytes& sig, const Bytes& pubkey, const Bytes& script_code) const {
    // The last byte of a signature is its hash type. Only SIGHASH_ALL is accepted, because the
    // hash above is built for nothing else; the byte is cut off before the DER part is decoded.
    if (sig.size() < 2 || sig.back() != SIGHASH_ALL) return false;
    try {
      const Bytes sig64 = sig_string_from_der_sig(ByteSpan(sig.data(), sig.size() - 1));
      return verify_signature(pubkey, sig64, bip143_sighash(tx_, in_idx_, script_code, amount_));
    } catch (const std::exception&) {
      return false;
    }
  }

 private:
  // Requires a non-empty stack; callers check the depth first.
  static Bytes pop(std::vector<Bytes>& stack) {
    Bytes v = std::move(stack.back());
    stack.pop_back();
    return v;
  }
  const Transaction& tx_;
  std::size_t in_idx_;
  std::int64_t amount_;
};

// Whether input 0 of `spend`, as it would be broadcast, spends its output
// of `prev` under the consensus rules of segwit version 0.
testing::AssertionResult spends_validly(const PartialTransaction& spend, const Transaction& prev) {
  if (!spend.is_complete()) return testing::AssertionFailure() << "sweep is not complete";
  // Parsed anew from the serialized bytes, so fields that exist only in the partial transaction,
  // such as the amounts it was told, play no part in the check.
  const Transaction raw(spend.serialize());
  if (raw.inputs().size() != 1) return testing::AssertionFailure() << "not one input";
  const TxInput& in = raw.inputs()[0];
  // The amount and script below come from prev, so the input must first be tied to it by txid and
  // by an index within its outputs.
  if (in.prevout.txid_hex() != prev.txid().value()) return testing::AssertionFailure() << "spends another transaction";
  if (in.prevout.out_idx >= prev.outputs().size()) return testing::AssertionFailure() << "no such output";
  if (!in.script_sig || !in.script_sig->empty()) return testing::AssertionFailure() << "scriptSig is not empty";
  const TxOutput& spent = prev.outputs()[in.prevout.out_idx];
  const std::vector<Bytes> items = in.witness_elements();
  const Bytes& spk = spent.scriptpubkey;
  ScriptRun run(raw, 0, spent.value.sats());
  // Version 0 followed by a 32-byte push is p2wsh: the last witness item is the script and must
  // hash to the program, and the items before it form the initial stack.
  if (spk.size() == 34 && spk[0] == 0x00 && spk[1] == 0x20) {
    if (items.empty()) return testing::AssertionFailure() << "empty witness";
    const Bytes& script = items.back();
    if (sha256(script) != Bytes(spk.begin() + 2, spk.end()))
      return testing::AssertionFailure() << "witness script does not match the output";
    return run.run(script, std::vector<Bytes>(items.begin(), items.end() - 1));
  }
  // Version 0 followed by a 20-byte push is p2wpkh, whose witness is a signature and a key. There
  // is no script to run, so the key hash and the signature are checked directly.
  if (spk.size() == 22 && spk[0] == 0x00 && spk[1] == 0x14) {
    if (items.size() != 2) return testing::AssertionFailure() << "p2wpkh witness of " << items.size() << " items";
    const Bytes h(spk.begin() + 2, spk.end());
    if (hash_160(items[1]) != h) return testing::AssertionFailure() << "witness key does not match the output";
    // BIP143 has p2wpkh signed over the matching p2pkh script: DUP HASH160, the 20-byte hash,
    // EQUALVERIFY CHECKSIG.
    Bytes code{0x76, 0xa9, 0x14};
    code.insert(code.end(), h.begin(), h.end());
    code.insert(code.end(), {0x88, 0xac});
    if (!run.checksig(items[0], items[1], code)) return testing::AssertionFailure() << "p2wpkh signature";
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure() << "unexpected output script " << bh2u(spk);
}

// ---------------------------------------------------------------------------
// A channel between Alice (us, the funder) and Bob, both with their keys.

constexpr std::int64_t kFeerate = 2000;
constexpr std::int64_t kFundingSat = 1000000;
constexpr std::int64_t kAliceDelay = 144;  // imposed on Bob's outputs
constexpr std::int64_t kBobDelay = 100;    // imposed on ours
constexpr const char* kFundingTxid = "8984484a580b825b9972d7adb15050b3ab624ccd731946b3eeddb92f4e7ef6be";

// An HTLC with a preimage of 32 equal bytes, so two HTLCs built with the same byte share a payment
// hash. Amounts are in satoshi here and turn into millisatoshi in update().
struct TestHtlc {
  std::int64_t amount_sat;
  std::uint8_t preimage_byte;
  std::int64_t cltv;
  std::int64_t id;
  Bytes preimage() const { return Bytes(32, preimage_byte); }
  Bytes hash() const { return sha256(preimage()); }
  UpdateAddHtlc update() const {
    return UpdateAddHtlc(UpdateAddHtlc::Fields{amount_sat * 1000, hash(), cltv, 0, id});
  }
};

// Ids count separately for each offering side, which is why Alice's HTLC and Bob's first one both
// have id 0. The three amounts differ, so an output can be told by its value as well as by its
// script.
const TestHtlc kAliceOffered{200000, 0x01, 500100, 0};
const TestHtlc kBobOfferedKnown{150000, 0x02, 500300, 0};
const TestHtlc kBobOfferedUnknown{80000, 0x03, 500400, 1};

// What a test can vary about the channel. With oldest_remote at 5, Bob's commitments 0 to 4 are
// revoked, 5 is his current one and 6 the next; oldest_local draws the same line for Alice.
struct ChannelShape {
  bool static_remotekey = false;
  std::int64_t oldest_local = 5;
  std::int64_t oldest_remote = 5;
  std::vector<TestHtlc> alice_offered{kAliceOffered};
  std::vector<TestHtlc> bob_offered{kBobOfferedKnown, kBobOfferedUnknown};
};

// Keys follow from the seed byte alone, so the parties must be given different bytes, and the same
// byte gives the same keys in each run.
std::shared_ptr<LocalConfig> party(std::uint8_t seed_byte, std::int64_t delay, std::optional<Bytes> static_key) {
  LocalConfig::SeedFields f;
  f.channel_seed = Bytes(32, seed_byte);
  f.static_remotekey = std::move(static_key);
  f.to_self_delay = delay;
  f.dust_limit_sat = 546;
  f.max_htlc_value_in_flight_msat = kFundingSat * 1000;
  f.max_accepted_htlcs = 30;
  f.reserve_sat = 10000;
  f.htlc_minimum_msat = 1;
  return LocalConfig::from_seed(std::move(f));
}

Bytes pub(const ChannelKeypair& kp) { return keypair_pubkey(kp); }
Bytes priv(const ChannelKeypair& kp) { return keypair_privkey(kp).value(); }

class FakeSweepChannel : public SweepChannelView {
 public:
  // Both parties are set up before the remote config, since pcp(REMOTE, n) reads Bob's seed.
  explicit FakeSweepChannel(ChannelShape s) : setup_(std::move(s)) {
    const Bytes static_pub = privkey_to_pubkey(Bytes(32, 0x5a));
    alice_ = party(0xa1, kAliceDelay, setup_.static_remotekey ? std::optional<Bytes>(static_pub) : std::nullopt);
    bob_ = party(0xb0, kBobDelay, std::nullopt);
    RemoteConfig::Fields rf;
    // The remote config receives Bob's public keys only, as a real peer would give them. Code
    // under test that needed one of Bob's private keys would find none.
    rf.payment_basepoint = OnlyPubkeyKeypair{pub(bob_->payment_basepoint())};
    rf.multisig_key = OnlyPubkeyKeypair{pub(bob_->multisig_key())};
    rf.htlc_basepoint = OnlyPubkeyKeypair{pub(bob_->htlc_basepoint())};
    rf.delayed_basepoint = OnlyPubkeyKeypair{pub(bob_->delayed_basepoint())};
    rf.revocation_basepoint = OnlyPubkeyKeypair{pub(bob_->revocation_basepoint())};
    rf.to_self_delay = bob_->to_self_delay();
    rf.dust_limit_sat = bob_->dust_limit_sat();
    rf.current_per_commitment_point = pcp(REMOTE, setup_.oldest_remote);
    rf.next_per_commitment_point = pcp(REMOTE, setup_.oldest_remote + 1);
    remote_ = std::make_shared<RemoteConfig>(rf);
    // Secrets go in by rising number, without gaps, up to but not including oldest_remote: with
    // the default of 5 the store can answer for 0 to 4.
    for (std::int64_t ctn = 0; ctn < setup_.oldest_remote; ++ctn) store_.add_next_entry(pcs(REMOTE, ctn));
  }

  // ---- SweepChannelView
  const Config& config(HTLCOwner side) const override {
    return side == LOCAL ? static_cast<const Config&>(*alice_) : *remote_;
  }
  bool is_initiator() const override { return true; }
  // The commitment number is ignored: the same HTLCs are in every commitment of this channel.
  std::vector<UpdateAddHtlc> included_htlcs(HTLCOwner subject, Direction direction,
                                            std::optional<std::int64_t>) const override {
    // Sent from Alice's side and received from Bob's side are the same HTLCs. LOCAL with SENT and
    // REMOTE with RECEIVED both compare equal and give Alice's list; the two mixed cases give
    // Bob's.
    const bool alices = (subject == LOCAL) == (direction == SENT);
    std::vector<UpdateAddHtlc> out;
    for (const TestHtlc& h : alices ? setup_.alice_offered : setup_.bob_offered) out.push_back(h.update());
    return out;
  }
  // Has to be the rate commitment() uses. With different rates, the HTLC transactions derived from
  // the view would no longer fit the commitments built here.
  std::int64_t get_feerate(HTLCOwner, std::int64_t) const override { return kFeerate; }
  const LocalConfig& local_config() const override { return *alice_; }
  const RemoteConfig& remote_config() const override { return *remote_; }
  bool is_static_remotekey_enabled() const override { return setup_.static_remotekey; }
  std::int64_t get_oldest_unrevoked_ctn(HTLCOwner subject) const override {
    return subject == LOCAL ? setup_.oldest_local : setup_.oldest_remote;
  }
  RevocationStore get_revocation_store() const override { return store_; }
  std::optional<Bytes> get_data_loss_protect_remote_pcp(std::int64_t ctn) const override {
    const auto it = dlp_points.find(ctn);
    if (it == dlp_points.end()) return std::nullopt;
    return it->second;
  }
  Bytes get_remote_htlc_sig_for_htlc(std::size_t htlc_relative_idx) const override {
    // Filled by commitment(LOCAL, n). Before that, or for an index with no recorded signature,
    // at() throws.
    return remote_htlc_sigs_.at(htlc_relative_idx);
  }
  std::optional<Bytes> get_preimage(ByteSpan payment_hash) const override {
    const auto it = preimages.find(to_bytes(payment_hash));
    if (it == preimages.end()) return std::nullopt;
    return it->second;
  }
  std::int64_t estimate_sweep_fee(std::int64_t size) const override { return fee(size); }
  std::string get_id_for_log() const override { return "test-channel"; }

  // ---- The test's side
  const LocalConfig& alice() const { return *alice_; }
  const LocalConfig& bob() const { return *bob_; }
  const LocalConfig& owner_conf(HTLCOwner owner) const { return owner == LOCAL ? *alice_ : *bob_; }
  // Secrets are numbered downwards from START_INDEX, as the revocation store expects: commitment 0
  // uses START_INDEX itself and commitment 5 uses START_INDEX - 5.
  Bytes pcs(HTLCOwner owner, std::int64_t ctn) const {
    return get_per_commitment_secret_from_seed(owner_conf(owner).per_commitment_secret_seed(),
                                               RevocationStore::START_INDEX - static_cast<std::uint64_t>(ctn));
  }
  Bytes pcp(HTLCOwner owner, std::int64_t ctn) const { return privkey_to_pubkey(pcs(owner, ctn)); }

  // The signed commitment of `owner` (LOCAL: Alice's) at `ctn`, as it
  // would appear on chain.  Building one of Alice's also records Bob's HTLC
  // signatures for it, as he sends them with his commitment signature.
  Transaction commitment(HTLCOwner owner, std::int64_t ctn) {
    const LocalConfig& x = owner_conf(owner);
    const LocalConfig& y = owner_conf(-owner);
    const Bytes point = pcp(owner, ctn);
    // Built from the other side's revocation basepoint and the owner's point. Once the owner
    // reveals the secret behind that point, the other side can compute the private key and take
    // the outputs.
    const Bytes revocation = derive_blinded_pubkey(pub(y.revocation_basepoint()), point);
    const Bytes x_htlc = derive_pubkey(pub(x.htlc_basepoint()), point);
    const Bytes y_htlc = derive_pubkey(pub(y.htlc_basepoint()), point);
    const Bytes& y_payment = pub(y.payment_basepoint());
    CommitmentParams p;
    p.ctn = static_cast<std::uint64_t>(ctn);
    p.local_funding_pubkey = pub(x.multisig_key());
    p.remote_funding_pubkey = pub(y.multisig_key());
    p.remote_payment_pubkey = setup_.static_remotekey ? y_payment : derive_pubkey(y_payment, point);
    // Funder and fundee keep their places whoever owns the commitment, because BOLT 3 hides the
    // commitment number under a hash of both basepoints, the opener's first. Swapping them for
    // Bob's commitments would make the number read back wrong.
    p.funder_payment_basepoint = pub(alice_->payment_basepoint());
    p.fundee_payment_basepoint = pub(bob_->payment_basepoint());
    p.revocation_pubkey = revocation;
    p.delayed_pubkey = derive_pubkey(pub(x.delayed_basepoint()), point);
    // A party's outputs are delayed by what the other side demands: Alice's by 100 blocks, Bob's
    // by 144.
    p.to_self_delay = y.to_self_delay();
    p.funding_txid = kFundingTxid;
    p.funding_sat = kFundingSat;
    // Before HTLCs Alice has 600000 sat and Bob 400000. With the default shape her 200000 sat HTLC
    // leaves her 400000, and his two, 230000 together, leave him 170000, before the commitment
    // fee.
    std::int64_t alice_msat = (kFundingSat - 400000) * 1000 - alice_extra_msat;
    std::int64_t bob_msat = 400000 * 1000 + alice_extra_msat;
    const std::vector<TestHtlc>& x_offered = owner == LOCAL ? setup_.alice_offered : setup_.bob_offered;
    const std::vector<TestHtlc>& y_offered = owner == LOCAL ? setup_.bob_offered : setup_.alice_offered;
    for (const TestHtlc& h : setup_.alice_offered) alice_msat -= h.amount_sat * 1000;
    for (const TestHtlc& h : setup_.bob_offered) bob_msat -= h.amount_sat * 1000;
    p.local_amount_msat = owner == LOCAL ? alice_msat : bob_msat;
    p.remote_amount_msat = owner == LOCAL ? bob_msat : alice_msat;
    p.dust_limit_sat = x.dust_limit_sat();
    // An HTLC the owner offered takes the offered script and one the other side offered takes the
    // received script, which also commits to the expiry. The two HTLC keys go in with the other
    // side's first and the owner's second.
    for (const TestHtlc& h : x_offered)
      p.htlcs.push_back(ScriptHtlc{make_offered_htlc(revocation, y_htlc, x_htlc, h.hash()), h.update()});
    for (const TestHtlc& h : y_offered)
      p.htlcs.push_back(ScriptHtlc{make_received_htlc(revocation, y_htlc, x_htlc, h.hash(), h.cltv), h.update()});
    p.fees_per_participant =
        calc_fees_for_commitment_tx(static_cast<std::int64_t>(p.htlcs.size()), kFeerate, owner == LOCAL);
    PartialTransaction tx = make_commitment(p);
    // The funding output's amount is part of the segwit signature hash and is not found in the
    // transaction itself, so it is set before signing.
    tx.inputs()[0].trusted_value_sats = kFundingSat;
    tx.sign(KeyPairs{{bh2u(pub(alice_->multisig_key())), {priv(alice_->multisig_key()), true}},
                     {bh2u(pub(bob_->multisig_key())), {priv(bob_->multisig_key()), true}}});
    EXPECT_TRUE(tx.is_complete());
    Transaction ctx(tx.serialize());
    // Must follow signing, since the HTLC transactions refer to the finished commitment's txid and
    // output order.
    if (owner == LOCAL) record_bobs_htlc_signatures(ctx, ctn);
    return ctx;
  }

  // Bob's HTLC transaction spending output `idx` of his commitment.
  std::pair<Bytes, PartialTransaction> bobs_htlc_tx(const Transaction& ctx, std::int64_t ctn, Direction direction,
                                                    const TestHtlc& h, std::size_t idx) const {
    return make_htlc_tx_with_open_channel(*this, pcp(REMOTE, ctn), REMOTE, ctn, direction, ctx,
                                          static_cast<std::uint32_t>(idx), h.update());
  }

  std::map<Bytes, Bytes> preimages;
  std::map<std::int64_t, Bytes> dlp_points;
  // The tests' expected fees follow from this rate of 10 sat per byte: 121 bytes cost 1210, 110
  // cost 1100 and 200 cost 2000.
  std::function<std::int64_t(std::int64_t)> fee = [](std::int64_t size) { return size * 10; };
  std::int64_t alice_extra_msat = 0;  // moved from Alice's balance to Bob's

 private:
  // Derives Bob's HTLC key for Alice's point and signs the HTLC transaction of each mapped output
  // with it.
  void record_bobs_htlc_signatures(const Transaction& ctx, std::int64_t ctn) {
    const Bytes point = pcp(LOCAL, ctn);
    const Bytes bob_htlc_privkey = number_to_bytes32(derive_privkey(string_to_number(priv(bob_->htlc_basepoint())), point));
    // Only the latest of Alice's commitments has its signatures here; building another one
    // replaces them, so a plan has to be made before the next is built.
    remote_htlc_sigs_.clear();
    for (const auto& [key, idxs] : map_htlcs_to_ctx_output_idxs(*this, ctx, point, LOCAL, ctn)) {
      auto [script, htlc_tx] = make_htlc_tx_with_open_channel(*this, point, LOCAL, ctn, key.first, ctx,
                                                              static_cast<std::uint32_t>(idxs.first), key.second);
      // In the mapped pair, first is the output index in the commitment and second the position
      // among the HTLC outputs. Signatures are stored by the second, which is the index
      // get_remote_htlc_sig_for_htlc is asked for.
      remote_htlc_sigs_[idxs.second] = bfh(htlc_tx.sign_txin(0, bob_htlc_privkey));
    }
  }

  ChannelShape setup_;
  std::shared_ptr<LocalConfig> alice_, bob_;
  std::shared_ptr<RemoteConfig> remote_;
  RevocationStore store_;
  std::map<std::size_t, Bytes> remote_htlc_sigs_;
};

const std::string& sweep_address() {
  static const std::string addr = public_key_to_p2wpkh(privkey_to_pubkey(Bytes(32, 0x42)));
  return addr;
}

// The output index of `ctx` paying p2wsh(script); fails the test if none.
std::size_t output_of(const Transaction& ctx, const Bytes& witness_script) {
  const auto idxs = ctx.get_output_idxs_from_scriptpubkey(ByteSpan(p2wsh_output_script(witness_script)));
  EXPECT_EQ(idxs.size(), 1u);
  // After a failed expectation the test goes on, and 9999 lies beyond the outputs of these
  // commitments, so a later lookup fails too instead of hitting output 0.
  return idxs.empty() ? 9999 : *idxs.begin();
}

// The same txid:index text that keys a sweep plan, so tests can look an entry up by the output it
// spends.
std::string outpoint(const Transaction& tx, std::size_t idx) { return tx.txid().value() + ":" + std::to_string(idx); }

// The shape every sweep has: version 2, one input, one output to the sweep
// address carrying the input less the fee.
void expect_sweep_shape(const PartialTransaction& tx, const Transaction& prev, std::int64_t fee) {
  EXPECT_EQ(tx.version(), 2);
  ASSERT_EQ(tx.inputs().size(), 1u);
  ASSERT_EQ(tx.outputs().size(), 1u);
  EXPECT_EQ(tx.outputs()[0].scriptpubkey, address_to_script_bytes(sweep_address()));
  const auto idx = tx.inputs()[0].prevout.out_idx;
  EXPECT_EQ(tx.outputs()[0].value.sats(), prev.outputs().at(idx).value.sats() - fee);
  EXPECT_TRUE(spends_validly(tx, prev));
}

std::vector<Bytes> witness_of(const PartialTransaction& tx) {
  return Transaction(tx.serialize()).inputs()[0].witness_elements();
}

// Equal names collapse into one, so count() on the result tells presence, not how many entries
// bear the name.
std::set<std::string> names_of(const SweepPlan& plan) {
  std::set<std::string> names;
  for (const auto& [k, v] : plan) names.insert(v.name);
  return names;
}

// ---------------------------------------------------------------------------
// Whose commitment

TEST(LnSweepAnalyze, RecognisesEachOfThePeersCommitments) {
  // With secrets for 0 to 4 in the store and the points for 5 and 6 in the remote config, each
  // source of a commitment point gets a case. Number 9 is known only through the data-loss point
  // set next, and 7 through nothing.
  FakeSweepChannel chan(ChannelShape{});
  chan.dlp_points[9] = chan.pcp(REMOTE, 9);
  const struct {
    const char* name;
    std::int64_t ctn;
    bool known;
    bool revoked;
  } cases[] = {
      {"current", 5, true, false}, {"next", 6, true, false},      {"revoked", 2, true, true},
      {"first", 0, true, true},    {"data-loss point", 9, true, false}, {"unknown future", 7, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Transaction ctx = chan.commitment(REMOTE, c.ctn);
    const auto a = analyze_ctx(chan, ctx);
    ASSERT_EQ(a.has_value(), c.known);
    const auto plan = create_sweeptxs_for_their_ctx(chan, ctx, sweep_address());
    // Planning depends on the analysis, so an unrecognised commitment gives no plan at all, which
    // differs from an empty one.
    EXPECT_EQ(plan.has_value(), c.known);
    if (!c.known) continue;
    EXPECT_EQ(a->ctn, static_cast<std::uint64_t>(c.ctn));
    EXPECT_EQ(a->their_pcp, chan.pcp(REMOTE, c.ctn));
    EXPECT_EQ(a->is_revocation, c.revoked);
    // The secret must come along exactly when the commitment is revoked; for the others the peer
    // has not revealed it.
    EXPECT_EQ(a->per_commitment_secret.has_value(), c.revoked);
    if (c.revoked) {
      EXPECT_EQ(*a->per_commitment_secret, chan.pcs(REMOTE, c.ctn));
    }
    EXPECT_FALSE(plan->empty());
    // The peer's commitment is never taken for ours.
    EXPECT_FALSE(create_sweeptxs_for_our_ctx(chan, ctx, sweep_address()).has_value());
  }
}

// A channel whose revocation store lags behind its revoked numbers.
class ForgetfulChannel : public FakeSweepChannel {
 public:
  using FakeSweepChannel::FakeSweepChannel;
  // Replaces just the store. The oldest unrevoked number still comes from the base class, so the
  // two can disagree.
  RevocationStore get_revocation_store() const override { return lagging_store; }
  RevocationStore lagging_store;
};

TEST(LnSweepAnalyze, CommitmentsThatAreNotTheChannelsGiveNoPlan) {
  FakeSweepChannel chan(ChannelShape{});
  // Ours is not theirs.
  const Transaction ours = chan.commitment(LOCAL, 5);
  EXPECT_FALSE(create_sweeptxs_for_their_ctx(chan, ours, sweep_address()).has_value());
  EXPECT_TRUE(create_sweeptxs_for_our_ctx(chan, ours, sweep_address()).has_value());

  // Revoked numbers whose secret the store cannot give (it holds 0..2).
  ChannelShape three_revealed;
  three_revealed.oldest_remote = 3;
  ForgetfulChannel forgetful(ChannelShape{});
  // A second channel with the same seeds but oldest_remote 3 supplies the store; equal seeds make
  // its secrets 0 to 2 valid for this channel as well.
  forgetful.lagging_store = FakeSweepChannel(three_revealed).get_revocation_store();
  for (const std::int64_t ctn : {3, 4}) {
    const Transaction ctx = forgetful.commitment(REMOTE, ctn);
    EXPECT_FALSE(analyze_ctx(forgetful, ctx).has_value()) << ctn;
    EXPECT_FALSE(create_sweeptxs_for_their_ctx(forgetful, ctx, sweep_address()).has_value()) << ctn;
  }
  // Number 2 is revoked and its secret is in the store, which shows that 3 and 4 failed for want
  // of a secret and not because of the replaced store as such.
  EXPECT_TRUE(analyze_ctx(forgetful, forgetful.commitment(REMOTE, 2)).has_value());

  // A transaction that spends a channel output is no commitment.
  const auto plan = create_sweeptxs_for_our_ctx(chan, ours, sweep_address());
  ASSERT_TRUE(plan.has_value());
  const auto sweep = plan->begin()->second.gen_tx();
  ASSERT_TRUE(sweep.has_value());
  const Transaction not_a_commitment(sweep->serialize());
  EXPECT_FALSE(create_sweeptxs_for_our_ctx(chan, not_a_commitment, sweep_address()).has_value());
  EXPECT_FALSE(create_sweeptxs_for_their_ctx(chan, not_a_commitment, sweep_address()).has_value());
}

// ---------------------------------------------------------------------------
// Our commitment

TEST(LnSweepOurCtx, PlanSweepsToLocalAndBothStagesOfEveryClaimableHtlc) {
  // On the heap so that the test can destroy the channel between planning and building.
  auto chan = std::make_unique<FakeSweepChannel>(ChannelShape{});
  chan->preimages[kBobOfferedKnown.hash()] = kBobOfferedKnown.preimage();
  const std::int64_t ctn = 5;
  const auto ctx = std::make_unique<Transaction>(chan->commitment(LOCAL, ctn));
  std::set<Bytes> awaiting;
  std::optional<SweepPlan> plan = create_sweeptxs_for_our_ctx(*chan, *ctx, sweep_address(), &awaiting);
  ASSERT_TRUE(plan.has_value());

  // Keys as our side derives them.
  const Bytes point = chan->pcp(LOCAL, ctn);
  const Bytes revocation = derive_blinded_pubkey(pub(chan->bob().revocation_basepoint()), point);
  const Bytes delayed = derive_pubkey(pub(chan->alice().delayed_basepoint()), point);
  const Bytes our_htlc = derive_pubkey(pub(chan->alice().htlc_basepoint()), point);
  const Bytes their_htlc = derive_pubkey(pub(chan->bob().htlc_basepoint()), point);
  const Bytes to_local_script = make_commitment_output_to_local_witness_script(revocation, kBobDelay, delayed);
  const std::size_t to_local_idx = output_of(*ctx, to_local_script);
  const std::size_t offered_idx =
      output_of(*ctx, make_offered_htlc(revocation, their_htlc, our_htlc, kAliceOffered.hash()));
  const std::size_t received_idx = output_of(
      *ctx, make_received_htlc(revocation, their_htlc, our_htlc, kBobOfferedKnown.hash(), kBobOfferedKnown.cltv));

  // to_local, and the offered and the received HTLC in two stages; the
  // HTLC whose preimage we lack waits for it.
  EXPECT_EQ(plan->size(), 5u);
  EXPECT_EQ(awaiting, std::set<Bytes>{kBobOfferedUnknown.hash()});

  // Nothing below may depend on the channel or the transaction any more.
  const Transaction ctx_kept = *ctx;
  // The builders in the plan run after this point, so they must own whatever they need. One that
  // kept a reference to the channel would read freed memory.
  chan.reset();

  const SweepInfo& to_local = plan->at(outpoint(ctx_kept, to_local_idx));
  EXPECT_EQ(to_local.name, "our_ctx_to_local");
  EXPECT_EQ(to_local.csv_delay, kBobDelay);
  EXPECT_EQ(to_local.cltv_expiry, 0);
  const auto to_local_tx = to_local.gen_tx();
  ASSERT_TRUE(to_local_tx.has_value());
  expect_sweep_shape(*to_local_tx, ctx_kept, 1210);
  // The delay appears twice: csv_delay tells the caller how long to wait, and the input's sequence
  // satisfies CHECKSEQUENCEVERIFY.
  EXPECT_EQ(to_local_tx->inputs()[0].nsequence, static_cast<std::uint32_t>(kBobDelay));
  EXPECT_EQ(to_local_tx->locktime(), 0u);
  const auto w = witness_of(*to_local_tx);
  ASSERT_EQ(w.size(), 3u);
  // The empty item makes the script's IF false and so selects the delayed branch; the revocation
  // branch would need 0x01.
  EXPECT_TRUE(w[1].empty());
  EXPECT_EQ(w[2], to_local_script);
  // Built again, the same transaction.
  EXPECT_EQ(to_local.gen_tx()->serialize(), to_local_tx->serialize());

  const struct {
    const char* name;
    std::size_t idx;
    std::uint32_t locktime;
    Bytes preimage;
  } htlcs[] = {
      {"offered: timeout", offered_idx, static_cast<std::uint32_t>(kAliceOffered.cltv), Bytes{}},
      {"received: success", received_idx, 0, kBobOfferedKnown.preimage()},
  };
  for (const auto& h : htlcs) {
    SCOPED_TRACE(h.name);
    const SweepInfo& first = plan->at(outpoint(ctx_kept, h.idx));
    EXPECT_EQ(first.name, "first-stage-htlc");
    EXPECT_EQ(first.csv_delay, 0);
    EXPECT_EQ(first.cltv_expiry, h.locktime);
    const auto htlc_tx = first.gen_tx();
    ASSERT_TRUE(htlc_tx.has_value());
    EXPECT_EQ(htlc_tx->version(), 2);
    EXPECT_EQ(htlc_tx->locktime(), h.locktime);
    EXPECT_EQ(htlc_tx->inputs()[0].nsequence, 0u);
    EXPECT_TRUE(spends_validly(*htlc_tx, ctx_kept));
    const auto hw = witness_of(*htlc_tx);
    // The empty multisig dummy, two signatures, the preimage or an empty item, and the script.
    ASSERT_EQ(hw.size(), 5u);
    EXPECT_TRUE(hw[0].empty());
    EXPECT_EQ(hw[3], h.preimage);

    // The second stage is keyed by output 0 of the first-stage transaction. A segwit txid leaves
    // out the witness, so this key is known before that transaction is on chain.
    const SweepInfo& second = plan->at(htlc_tx->txid().value() + ":0");
    EXPECT_EQ(second.name, "second-stage-htlc");
    EXPECT_EQ(second.csv_delay, kBobDelay);
    EXPECT_EQ(second.cltv_expiry, 0);
    const auto sweep = second.gen_tx();
    ASSERT_TRUE(sweep.has_value());
    // The second stage spends the HTLC transaction, not the commitment, so that is the transaction
    // its value and signature are checked against.
    expect_sweep_shape(*sweep, Transaction(htlc_tx->serialize()), 2000);
    EXPECT_EQ(sweep->inputs()[0].nsequence, static_cast<std::uint32_t>(kBobDelay));
    const auto sw = witness_of(*sweep);
    ASSERT_EQ(sw.size(), 3u);
    EXPECT_TRUE(sw[1].empty());
    EXPECT_EQ(sw[2], make_commitment_output_to_local_witness_script(revocation, kBobDelay, delayed));
  }
}

// Plans the same commitment twice, before and after the preimages arrive, to show that the plan is
// computed afresh from what the channel knows at the time of the call.
TEST(LnSweepOurCtx, ThePreimageLearntLaterCompletesThePlan) {
  FakeSweepChannel chan(ChannelShape{});
  const Transaction ctx = chan.commitment(LOCAL, 5);
  std::set<Bytes> awaiting;
  const auto before = create_sweeptxs_for_our_ctx(chan, ctx, sweep_address(), &awaiting);
  ASSERT_TRUE(before.has_value());
  // to_local and the offered HTLC's two stages; both received HTLCs wait.
  EXPECT_EQ(before->size(), 3u);
  EXPECT_EQ(awaiting, (std::set<Bytes>{kBobOfferedKnown.hash(), kBobOfferedUnknown.hash()}));
  // No awaiting set given: the same plan.
  EXPECT_EQ(create_sweeptxs_for_our_ctx(chan, ctx, sweep_address())->size(), 3u);

  chan.preimages[kBobOfferedKnown.hash()] = kBobOfferedKnown.preimage();
  chan.preimages[kBobOfferedUnknown.hash()] = kBobOfferedUnknown.preimage();
  // Emptied so that hashes left from the first call cannot be mistaken for results of the second.
  awaiting.clear();
  const auto after = create_sweeptxs_for_our_ctx(chan, ctx, sweep_address(), &awaiting);
  ASSERT_TRUE(after.has_value());
  // One entry for to_local and two for each of three HTLCs, 1 + 2 * 3 = 7.
  EXPECT_EQ(after->size(), 7u);
  EXPECT_TRUE(awaiting.empty());
  for (const auto& [op, info] : *after) {
    if (info.name != "first-stage-htlc") continue;
    EXPECT_TRUE(spends_validly(*info.gen_tx(), ctx)) << op;
  }
}

// With oldest_local at 6, number 4 is revoked. One preimage is supplied, so the missing HTLC
// entries cannot be put down to an unknown preimage, and the other HTLC must not be reported as
// awaited either.
TEST(LnSweepOurCtx, OurRevokedCommitmentOnlySweepsToLocal) {
  ChannelShape s;
  s.oldest_local = 6;
  FakeSweepChannel chan(s);
  chan.preimages[kBobOfferedKnown.hash()] = kBobOfferedKnown.preimage();
  const Transaction ctx = chan.commitment(LOCAL, 4);
  std::set<Bytes> awaiting;
  const auto plan = create_sweeptxs_for_our_ctx(chan, ctx, sweep_address(), &awaiting);
  ASSERT_TRUE(plan.has_value());
  ASSERT_EQ(plan->size(), 1u);
  EXPECT_EQ(plan->begin()->second.name, "our_ctx_to_local");
  EXPECT_TRUE(awaiting.empty());
  EXPECT_TRUE(spends_validly(*plan->begin()->second.gen_tx(), ctx));
}

// The commitment has no output of ours to look for, so recognition has to rest on Bob's static key
// output.
TEST(LnSweepOurCtx, StaticRemoteKeyCommitmentIsRecognisedByItsToRemoteAlone) {
  ChannelShape s;
  s.static_remotekey = true;
  s.alice_offered = {};
  s.bob_offered = {};
  FakeSweepChannel chan(s);
  // Everything but dust moves to Bob: our to_local output disappears.
  chan.alice_extra_msat = (kFundingSat - 400000) * 1000 - 1000000;
  const Transaction ctx = chan.commitment(LOCAL, 5);
  ASSERT_EQ(ctx.outputs().size(), 1u);
  const auto plan = create_sweeptxs_for_our_ctx(chan, ctx, sweep_address());
  ASSERT_TRUE(plan.has_value());
  // Present but empty: the commitment was recognised as ours, yet there is nothing to sweep.
  EXPECT_TRUE(plan->empty());
}

// ---------------------------------------------------------------------------
// The peer's commitment

struct TheirCtxCase {
  const char* name;
  std::int64_t ctn;
  bool revoked;
};

// Runs the same channel through the three states of Bob's commitment. Revocation changes the key,
// the witness and the lock time of the HTLC sweeps, while to_remote is swept alike in all three.
TEST(LnSweepTheirCtx, PlanSweepsToRemoteAndTheHtlcOutputsDirectly) {
  const TheirCtxCase cases[] = {{"current", 5, false}, {"next", 6, false}, {"revoked", 3, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSweepChannel chan(ChannelShape{});
    chan.preimages[kBobOfferedKnown.hash()] = kBobOfferedKnown.preimage();
    const Transaction ctx = chan.commitment(REMOTE, c.ctn);
    std::set<Bytes> awaiting;
    const auto plan = create_sweeptxs_for_their_ctx(chan, ctx, sweep_address(), &awaiting);
    ASSERT_TRUE(plan.has_value());

    const Bytes point = chan.pcp(REMOTE, c.ctn);
    // Bob's commitment takes our revocation basepoint and his point, the mirror image of our own
    // commitment; likewise his to_local carries the delay we impose.
    const Bytes revocation = derive_blinded_pubkey(pub(chan.alice().revocation_basepoint()), point);
    const Bytes their_delayed = derive_pubkey(pub(chan.bob().delayed_basepoint()), point);
    const Bytes our_htlc = derive_pubkey(pub(chan.alice().htlc_basepoint()), point);
    const Bytes their_htlc = derive_pubkey(pub(chan.bob().htlc_basepoint()), point);
    const Bytes to_local_script = make_commitment_output_to_local_witness_script(revocation, kAliceDelay, their_delayed);
    const Bytes our_payment = derive_pubkey(pub(chan.alice().payment_basepoint()), point);
    const auto to_remote_idxs = ctx.get_output_idxs_from_scriptpubkey(ByteSpan(p2wpkh_output_script(our_payment)));
    ASSERT_EQ(to_remote_idxs.size(), 1u);
    const std::size_t to_remote_idx = *to_remote_idxs.begin();

    // (script, witness middle element when not revoked, cltv when not revoked)
    struct Expected {
      Bytes script;
      std::optional<Bytes> preimage;  // no value: the entry waits
      std::int64_t cltv;
    };
    // Bob's scripts are named from his side: the HTLC Alice offered is a received one here, which
    // we can reclaim after its expiry, and those Bob offered are claimed with the preimage.
    const std::vector<Expected> expected{
        {make_received_htlc(revocation, our_htlc, their_htlc, kAliceOffered.hash(), kAliceOffered.cltv), Bytes{},
         kAliceOffered.cltv},
        {make_offered_htlc(revocation, our_htlc, their_htlc, kBobOfferedKnown.hash()), kBobOfferedKnown.preimage(), 0},
        {make_offered_htlc(revocation, our_htlc, their_htlc, kBobOfferedUnknown.hash()), std::nullopt, 0},
    };

    std::set<std::string> seen;
    const SweepInfo& to_remote = plan->at(outpoint(ctx, to_remote_idx));
    EXPECT_EQ(to_remote.name, "their_ctx_to_remote");
    EXPECT_EQ(to_remote.csv_delay, 0);
    EXPECT_EQ(to_remote.cltv_expiry, 0);
    const auto to_remote_tx = to_remote.gen_tx();
    ASSERT_TRUE(to_remote_tx.has_value());
    expect_sweep_shape(*to_remote_tx, ctx, 1100);
    EXPECT_EQ(to_remote_tx->inputs()[0].nsequence, 0xFFFFFFFDu);  // replaceable
    EXPECT_EQ(witness_of(*to_remote_tx).at(1), our_payment);
    seen.insert(outpoint(ctx, to_remote_idx));

    // Bob's to_local is open to us only through the revocation key, so this block is entered just
    // for the revoked case.
    if (c.revoked) {
      const std::size_t to_local_idx = output_of(ctx, to_local_script);
      const SweepInfo& to_local = plan->at(outpoint(ctx, to_local_idx));
      EXPECT_EQ(to_local.name, "to_local_for_revoked_ctx");
      EXPECT_EQ(to_local.csv_delay, 0);
      EXPECT_EQ(to_local.cltv_expiry, 0);
      const auto tx = to_local.gen_tx();
      ASSERT_TRUE(tx.has_value());
      expect_sweep_shape(*tx, ctx, 1210);
      const auto w = witness_of(*tx);
      ASSERT_EQ(w.size(), 3u);
      // 0x01 takes the revocation branch, which has no delay; that is why csv_delay is 0 although
      // the script mentions 144 blocks.
      EXPECT_EQ(w[1], Bytes{0x01});
      EXPECT_EQ(w[2], to_local_script);
      seen.insert(outpoint(ctx, to_local_idx));
    }

    for (const Expected& e : expected) {
      const std::size_t idx = output_of(ctx, e.script);
      const std::string op = outpoint(ctx, idx);
      // Without the preimage the output cannot be claimed yet, so it must be absent from the plan.
      // In a revoked commitment the revocation key is enough and the entry is expected after all.
      if (!c.revoked && !e.preimage) {
        EXPECT_EQ(plan->count(op), 0u);
        continue;
      }
      const SweepInfo& info = plan->at(op);
      seen.insert(op);
      EXPECT_EQ(info.name, "their_ctx_htlc_" + std::to_string(idx));
      EXPECT_EQ(info.csv_delay, 0);
      EXPECT_EQ(info.cltv_expiry, c.revoked ? 0 : e.cltv);
      const auto tx = info.gen_tx();
      ASSERT_TRUE(tx.has_value());
      expect_sweep_shape(*tx, ctx, 2000);
      EXPECT_EQ(tx->locktime(), static_cast<std::uint32_t>(c.revoked ? 0 : e.cltv));
      const auto w = witness_of(*tx);
      ASSERT_EQ(w.size(), 3u);
      // The middle item chooses the path: the revocation key for a revoked commitment, the
      // preimage for a claim, and an empty item for the timeout.
      EXPECT_EQ(w[1], c.revoked ? revocation : *e.preimage);
      EXPECT_EQ(w[2], e.script);
    }
    // Nothing else: never the peer's own to_local while it is not revoked.
    EXPECT_EQ(plan->size(), seen.size());
    EXPECT_EQ(awaiting, c.revoked ? std::set<Bytes>{} : std::set<Bytes>{kBobOfferedUnknown.hash()});
  }
}

// With a static key the to_remote output pays a key the wallet already watches, so an entry in the
// plan would be a needless second claim on it.
TEST(LnSweepTheirCtx, StaticRemoteKeyLeavesToRemoteToTheWallet) {
  ChannelShape s;
  s.static_remotekey = true;
  FakeSweepChannel chan(s);
  for (const auto& c : {TheirCtxCase{"current", 5, false}, TheirCtxCase{"revoked", 1, true}}) {
    SCOPED_TRACE(c.name);
    const Transaction ctx = chan.commitment(REMOTE, c.ctn);
    const auto plan = create_sweeptxs_for_their_ctx(chan, ctx, sweep_address());
    ASSERT_TRUE(plan.has_value());
    const auto names = names_of(*plan);
    EXPECT_EQ(names.count("their_ctx_to_remote"), 0u);
    EXPECT_EQ(names.count("to_local_for_revoked_ctx"), c.revoked ? 1u : 0u);
    // The static key is paid directly.
    EXPECT_EQ(ctx.get_output_idxs_from_scriptpubkey(ByteSpan(p2wpkh_output_script(pub(chan.alice().payment_basepoint()))))
                  .size(),
              1u);
  }
}

// The twins agree in amount, hash and expiry and differ only in id, so their outputs have the same
// script and value. A mapping from script to a single output would lose one of them.
TEST(LnSweepTheirCtx, EqualHtlcOutputsGetAnEntryEach) {
  ChannelShape s;
  const TestHtlc twin_a{60000, 0x09, 500500, 1};
  const TestHtlc twin_b{60000, 0x09, 500500, 2};
  s.alice_offered = {kAliceOffered, twin_a, twin_b};
  s.bob_offered = {};
  FakeSweepChannel chan(s);

  const Transaction theirs = chan.commitment(REMOTE, 5);
  const auto plan = create_sweeptxs_for_their_ctx(chan, theirs, sweep_address());
  ASSERT_TRUE(plan.has_value());
  // Found by walking the plan, because output_of expects one match per script and would fail on
  // the twins.
  std::set<std::uint32_t> twin_idxs;
  for (const auto& [op, info] : *plan) {
    // rfind with position 0 matches only at the start, so this tests for the name prefix.
    if (info.name.rfind("their_ctx_htlc_", 0) != 0) continue;
    const auto tx = info.gen_tx();
    ASSERT_TRUE(tx.has_value());
    const std::uint32_t idx = tx->inputs()[0].prevout.out_idx;
    EXPECT_EQ(op, outpoint(theirs, idx));
    EXPECT_EQ(info.name, "their_ctx_htlc_" + std::to_string(idx));
    EXPECT_TRUE(spends_validly(*tx, theirs));
    if (theirs.outputs()[idx].value.sats() == 60000) twin_idxs.insert(idx);
  }
  EXPECT_EQ(twin_idxs.size(), 2u);

  // In our own commitment both get their own HTLC transactions.
  const Transaction ours = chan.commitment(LOCAL, 5);
  const auto our_plan = create_sweeptxs_for_our_ctx(chan, ours, sweep_address());
  ASSERT_TRUE(our_plan.has_value());
  std::set<std::string> htlc_txids;
  for (const auto& [op, info] : *our_plan) {
    if (info.name != "first-stage-htlc") continue;
    const auto tx = info.gen_tx();
    EXPECT_TRUE(spends_validly(*tx, ours)) << op;
    htlc_txids.insert(tx->txid().value());
    EXPECT_EQ(our_plan->at(tx->txid().value() + ":0").name, "second-stage-htlc");
  }
  // Alice's default HTLC and the two twins. The twins' transactions would otherwise be identical
  // and have distinct txids only because they spend different outputs.
  EXPECT_EQ(htlc_txids.size(), 3u);
}

// ---------------------------------------------------------------------------
// Dust

TEST(LnSweepDust, SweepsLeavingNoMoreThanDustAreLeftOut) {
  const std::int64_t dust = dust_threshold();
  const struct {
    const char* name;
    std::int64_t left;  // sweep output value the fee leaves
    bool built;
  } cases[] = {{"one above dust", dust + 1, true}, {"exactly dust", dust, false}, {"below dust", dust - 100, false}};
  // The boundary is strict: an output equal to the dust threshold is already left out, and it has
  // to exceed it by at least one satoshi.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelShape s;
    s.alice_offered = {};
    s.bob_offered = {};
    FakeSweepChannel chan(s);

    // Our commitment: the to_local sweep.
    const Transaction ours = chan.commitment(LOCAL, 5);
    const Bytes point = chan.pcp(LOCAL, 5);
    const std::size_t our_idx = output_of(
        ours, make_commitment_output_to_local_witness_script(
                  derive_blinded_pubkey(pub(chan.bob().revocation_basepoint()), point), kBobDelay,
                  derive_pubkey(pub(chan.alice().delayed_basepoint()), point)));
    const std::int64_t our_value = ours.outputs()[our_idx].value.sats();
    // The to_local sweep is recognised by its size of 121 bytes and charged its whole value less
    // c.left, so its output comes to exactly c.left. Other sizes cost 1000 sat and stay clear of
    // the limit.
    chan.fee = [&](std::int64_t size) { return size == 121 ? our_value - c.left : 1000; };
    const auto plan = create_sweeptxs_for_our_ctx(chan, ours, sweep_address());
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->count(outpoint(ours, our_idx)), c.built ? 1u : 0u);
    // The private key matching the delayed key in the script, which lets the builder be called
    // directly and the limit be tested there too, not just through the plan.
    const Bytes delayed_priv = number_to_bytes32(derive_privkey(
        string_to_number(priv(chan.alice().delayed_basepoint())), point));
    EXPECT_EQ(create_sweeptx_ctx_to_local(sweep_address(), ours, static_cast<std::uint32_t>(our_idx),
                                          make_commitment_output_to_local_witness_script(
                                              derive_blinded_pubkey(pub(chan.bob().revocation_basepoint()), point),
                                              kBobDelay, privkey_to_pubkey(delayed_priv)),
                                          delayed_priv, false, kBobDelay, our_value - c.left)
                  .has_value(),
              c.built);

    // A revoked commitment of the peer: the revocation sweep of to_local.
    const Transaction theirs = chan.commitment(REMOTE, 2);
    const auto analyzed = analyze_ctx(chan, theirs);
    ASSERT_TRUE(analyzed && analyzed->is_revocation);
    const Bytes their_script = make_commitment_output_to_local_witness_script(
        derive_blinded_pubkey(pub(chan.alice().revocation_basepoint()), analyzed->their_pcp), kAliceDelay,
        derive_pubkey(pub(chan.bob().delayed_basepoint()), analyzed->their_pcp));
    const std::size_t their_idx = output_of(theirs, their_script);
    const std::int64_t their_value = theirs.outputs()[their_idx].value.sats();
    // The fee function is replaced because it depends on the value of the output being swept, and
    // Bob's to_local has a different value from ours.
    chan.fee = [&](std::int64_t size) { return size == 121 ? their_value - c.left : 1000; };
    const auto their_plan = create_sweeptxs_for_their_ctx(chan, theirs, sweep_address());
    ASSERT_TRUE(their_plan.has_value());
    EXPECT_EQ(names_of(*their_plan).count("to_local_for_revoked_ctx"), c.built ? 1u : 0u);
    // The builder exists (the output is there) but builds nothing from dust.
    const auto builder = create_sweeptx_for_their_revoked_ctx(chan, theirs, chan.pcs(REMOTE, 2), sweep_address());
    ASSERT_TRUE(builder.has_value());
    EXPECT_EQ((*builder)().has_value(), c.built);
    // The channel has no HTLCs in this test, so the watchtower list consists of the to_local sweep
    // or nothing.
    EXPECT_EQ(create_sweeptxs_for_watchtower(chan, theirs, chan.pcs(REMOTE, 2), sweep_address()).size(),
              c.built ? 1u : 0u);
  }
}

TEST(LnSweepDust, HtlcSweepsEatenByTheFeeAreLeftOut) {
  FakeSweepChannel chan(ChannelShape{});
  chan.preimages[kBobOfferedKnown.hash()] = kBobOfferedKnown.preimage();
  // 200 bytes cost more than the smallest HTLC (80000 sat) holds.
  chan.fee = [](std::int64_t size) { return size == 200 ? 100000 : 1000; };
  const Transaction theirs = chan.commitment(REMOTE, 3);  // revoked: all three HTLCs
  const auto plan = create_sweeptxs_for_their_ctx(chan, theirs, sweep_address());
  ASSERT_TRUE(plan.has_value());
  std::size_t htlc_entries = 0;
  for (const auto& [op, info] : *plan) {
    if (info.name.rfind("their_ctx_htlc_", 0) != 0) continue;
    ++htlc_entries;
    const auto tx = info.gen_tx();
    ASSERT_TRUE(tx.has_value());
    EXPECT_GT(theirs.outputs()[tx->inputs()[0].prevout.out_idx].value.sats(), 100000 + dust_threshold());
  }
  EXPECT_EQ(htlc_entries, 2u);  // 200000 and 150000 sat
}

// ---------------------------------------------------------------------------
// Punishing a revoked commitment

TEST(LnSweepRevoked, WatchtowerPresignsToLocalAndEverySecondStage) {
  FakeSweepChannel chan(ChannelShape{});
  const std::int64_t ctn = 2;
  const Transaction ctx = chan.commitment(REMOTE, ctn);
  const Bytes secret = chan.pcs(REMOTE, ctn);
  const std::vector<PartialTransaction> txs = create_sweeptxs_for_watchtower(chan, ctx, secret, sweep_address());
  // The to_local sweep and one for each of the three HTLC transactions Bob could publish.
  ASSERT_EQ(txs.size(), 4u);

  const Bytes point = chan.pcp(REMOTE, ctn);
  const Bytes revocation = derive_blinded_pubkey(pub(chan.alice().revocation_basepoint()), point);
  const Bytes their_delayed = derive_pubkey(pub(chan.bob().delayed_basepoint()), point);
  const Bytes revoked_script = make_commitment_output_to_local_witness_script(revocation, kAliceDelay, their_delayed);
  const std::size_t to_local_idx = output_of(ctx, revoked_script);
  // The to_local sweep comes first; the HTLC sweeps after it are matched by outpoint below, so
  // their order does not matter.
  EXPECT_EQ(txs[0].inputs()[0].prevout.to_str(), outpoint(ctx, to_local_idx));
  expect_sweep_shape(txs[0], ctx, 1210);

  // Bob's own HTLC transactions, as he would broadcast them.
  const Bytes our_htlc = derive_pubkey(pub(chan.alice().htlc_basepoint()), point);
  const Bytes their_htlc = derive_pubkey(pub(chan.bob().htlc_basepoint()), point);
  const struct {
    Direction direction;  // Bob's
    TestHtlc htlc;
    Bytes script;
  } htlcs[] = {
      {RECEIVED, kAliceOffered,
       make_received_htlc(revocation, our_htlc, their_htlc, kAliceOffered.hash(), kAliceOffered.cltv)},
      {SENT, kBobOfferedKnown, make_offered_htlc(revocation, our_htlc, their_htlc, kBobOfferedKnown.hash())},
      {SENT, kBobOfferedUnknown, make_offered_htlc(revocation, our_htlc, their_htlc, kBobOfferedUnknown.hash())},
  };
  std::set<std::string> spent;
  for (std::size_t i = 1; i < txs.size(); ++i) spent.insert(txs[i].inputs()[0].prevout.to_str());
  for (const auto& h : htlcs) {
    auto [out_script, htlc_tx] = chan.bobs_htlc_tx(ctx, ctn, h.direction, h.htlc, output_of(ctx, h.script));
    // The HTLC transaction pays into the same script as the commitment's to_local, which is why
    // the one revocation key punishes both.
    EXPECT_EQ(out_script, revoked_script);
    const std::string op = htlc_tx.txid().value() + ":0";
    // The outpoint contains the txid, so a match proves the watchtower predicted Bob's transaction
    // exactly.
    ASSERT_EQ(spent.count(op), 1u) << "no punishment for Bob's HTLC transaction " << op;
    for (std::size_t i = 1; i < txs.size(); ++i) {
      if (txs[i].inputs()[0].prevout.to_str() != op) continue;
      expect_sweep_shape(txs[i], htlc_tx, 2000);
      const auto w = witness_of(txs[i]);
      ASSERT_EQ(w.size(), 3u);
      EXPECT_EQ(w[1], Bytes{0x01});
      // The revocation branch has no relative lock, so the default sequence is enough and the
      // sweep can confirm at once.
      EXPECT_EQ(txs[i].inputs()[0].nsequence, TXIN_DEFAULT_NSEQUENCE);
    }

    // The channel's own answer to that HTLC transaction on chain.
    const auto redeem = create_sweeptx_for_their_revoked_htlc(chan, ctx, htlc_tx, sweep_address());
    ASSERT_TRUE(redeem.has_value());
    EXPECT_EQ(redeem->name, "redeem_htlc2");
    EXPECT_EQ(redeem->csv_delay, 0);
    EXPECT_EQ(redeem->cltv_expiry, 0);
    const auto tx = redeem->gen_tx();
    ASSERT_TRUE(tx.has_value());
    EXPECT_EQ(tx->inputs()[0].prevout.to_str(), op);
    expect_sweep_shape(*tx, htlc_tx, 2000);
  }
}

// Covers the ways in which there is nothing to punish: the commitment is not revoked, or the
// expected script is missing from the transaction given.
TEST(LnSweepRevoked, RedeemingAnHtlcTransactionNeedsARevokedCommitmentAndItsScript) {
  FakeSweepChannel chan(ChannelShape{});
  const Bytes point5 = chan.pcp(REMOTE, 5);
  const Transaction current = chan.commitment(REMOTE, 5);
  const Bytes our_htlc = derive_pubkey(pub(chan.alice().htlc_basepoint()), point5);
  const Bytes their_htlc = derive_pubkey(pub(chan.bob().htlc_basepoint()), point5);
  const Bytes revocation5 = derive_blinded_pubkey(pub(chan.alice().revocation_basepoint()), point5);
  const std::size_t idx5 =
      output_of(current, make_offered_htlc(revocation5, our_htlc, their_htlc, kBobOfferedKnown.hash()));
  // A well-formed HTLC transaction for commitment 5, so what is refused below is refused for its
  // commitment or its keys and not for its form.
  const auto htlc_tx5 = chan.bobs_htlc_tx(current, 5, SENT, kBobOfferedKnown, idx5).second;
  // Not revoked: nothing to punish.
  EXPECT_FALSE(create_sweeptx_for_their_revoked_htlc(chan, current, htlc_tx5, sweep_address()).has_value());

  // Revoked commitment 2, but a transaction that does not pay its
  // to_local-shaped script (one from commitment 5).
  const Transaction revoked = chan.commitment(REMOTE, 2);
  // Commitment 2 is revoked, but its script is made from the keys of point 2, whereas this output
  // uses those of point 5, so no output matches.
  EXPECT_FALSE(create_sweeptx_for_their_revoked_htlc(chan, revoked, htlc_tx5, sweep_address()).has_value());
  // The peer's to_local sweep builder needs the output to exist.
  EXPECT_FALSE(create_sweeptx_for_their_revoked_ctx(chan, current, chan.pcs(REMOTE, 2), sweep_address()).has_value());
}

}  // namespace
}  // namespace vantorel::ln
