/*
 * Swaps coins between the chain and Lightning through a web service, and takes them back by script
 * when a swap stalls. A normal swap funds a lockup output on chain and is paid over Lightning; a
 * reverse swap pays over Lightning and claims a lockup output that the service funds. In both, the
 * service's reply is checked against our own key and preimage, a SwapData record is stored and its
 * address watched, and then money moves. Chain and wallet events lead through on_event to
 * _claim_swap, which broadcasts the claim or the refund. mutex_ guards the manager's maps, fees
 * and network pointers, and is released before anything is awaited.
 */
#include "lightning/submarine_swaps.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "core/asyncio.h"
#include "core/bitcoin.h"
#include "core/bytes.h"
#include "core/constants.h"
#include "core/crypto.h"
#include "core/ecc.h"
#include "core/simple_config.h"
#include "core/transaction.h"
#include "core/util.h"
#include "lightning/lnutil_tx.h"
#include "lightning/lnwallet.h"
#include "lightning/lnwatcher.h"
#include "network/network.h"
#include "wallet/wallet.h"
#include "wallet/wallet_db.h"

namespace vantorel::ln {

// g++ 12 reports Asio's coroutine-frame allocator as mismatched for these
// frames.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

Bytes to_bytes(ByteSpan s) { return Bytes(s.begin(), s.end()); }

// ---- Reading replies and records

const json& member(const json& map, const char* name) {
  // The returned reference points into the caller's map, so it must not outlive that map. A wrong
  // type gives TypeError and an absent field ValueError; the typed readers below keep to the same
  // split.
  if (!map.is_object()) throw TypeError(fmt::format("expected a map holding {}", name));
  auto it = map.find(name);
  if (it == map.end()) throw ValueError(fmt::format("missing field {}", name));
  return *it;
}

std::int64_t int_member(const json& map, const char* name) {
  const json& v = member(map, name);
  if (!v.is_number_integer()) throw TypeError(fmt::format("field {} must be an integer", name));
  // An unsigned value above INT64_MAX would turn negative in the conversion and then pass as an
  // ordinary small number, so it is refused first.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    throw ValueError(fmt::format("field {} out of range", name));
  return v.get<std::int64_t>();
}

std::string text_member(const json& map, const char* name) {
  const json& v = member(map, name);
  if (!v.is_string()) throw TypeError(fmt::format("field {} must be a text", name));
  return v.get<std::string>();
}

bool bool_member(const json& map, const char* name) {
  const json& v = member(map, name);
  if (!v.is_boolean()) throw TypeError(fmt::format("field {} must be a boolean", name));
  return v.get<bool>();
}

// Absent and null both mean "no value", but a field of the wrong type still throws rather than
// being taken as absent.
std::optional<std::string> optional_text_member(const json& map, const char* name) {
  auto it = map.find(name);
  if (it == map.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw TypeError(fmt::format("field {} must be a text", name));
  return it->get<std::string>();
}

// Takes a binary JSON value as it is, or decodes hex text. SwapData::all_fields writes hex, and
// the service's scripts also come through here.
Bytes bytes_member(const json& map, const char* name) {
  const json& v = member(map, name);
  if (is_json_bytes(v)) {
    const auto& b = v.get_binary();
    return Bytes(b.begin(), b.end());
  }
  if (!v.is_string()) throw TypeError(fmt::format("field {} must be hex text", name));
  return bfh(v.get_ref<const std::string&>());
}

std::optional<Bytes> optional_bytes_member(const json& map, const char* name) {
  auto it = map.find(name);
  if (it == map.end() || it->is_null()) return std::nullopt;
  return bytes_member(map, name);
}

json text_or_null(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

// ---- Script elements

void append_op(Bytes& out, opcodes op) { out.push_back(opcode_byte(op)); }

// The locktime of a push, read as a little-endian number; -1 when
// OP_CHECKLOCKTIMEVERIFY could never pass on it, or nodes would not relay
// a spend that needs it: longer than 5 bytes, negative (the sign bit of
// the last byte) or not minimally encoded.  A script with such a push
// has an unspendable refund path.
std::int64_t push_number(const std::optional<Bytes>& data) {
  if (!data) return -1;
  const Bytes& d = *data;
  if (d.size() > 5) return -1;
  if (!d.empty()) {
    if (d.back() & 0x80) return -1;
    // A last byte of zero is allowed only to keep the byte before it from being read as a sign: 80
    // 00 is 128 and passes, while 7f 00 and a lone 00 have shorter forms and are refused. Zero
    // itself is the empty push.
    if (d.back() == 0 && (d.size() == 1 || !(d[d.size() - 2] & 0x80))) return -1;
  }
  std::int64_t n = 0;
  // Starts at the last, most significant byte: 40 0d 03 gives 0x03, then 0x030d, then 0x030d40,
  // which is 200000.
  for (std::size_t i = d.size(); i-- > 0;) n = (n << 8) | d[i];
  return n;
}

// parse_lockup_script picks the elements out by position: 1 is the preimage hash, 4 the claim key,
// 6 the locktime and 9 the refund key. Adding or moving an element here means changing those
// indexes too.
const ScriptTemplate& normal_template() {
  static const ScriptTemplate t = {opcodes::OP_HASH160, OPPushDataLength(20), opcodes::OP_EQUAL, opcodes::OP_IF,
                                   OPPushDataPubkey(), opcodes::OP_ELSE, OPPushDataGeneric{},
                                   opcodes::OP_CHECKLOCKTIMEVERIFY, opcodes::OP_DROP, OPPushDataPubkey(),
                                   opcodes::OP_ENDIF, opcodes::OP_CHECKSIG};
  return t;
}

// Positions used by parse_lockup_script: 5 is the preimage hash, 7 the claim key, 10 the locktime
// and 13 the refund key. They have to agree with the order in which make_reverse_lockup_script
// writes them.
const ScriptTemplate& reverse_template() {
  static const ScriptTemplate t = {opcodes::OP_SIZE, OPPushDataGeneric{}, opcodes::OP_EQUAL, opcodes::OP_IF,
                                   opcodes::OP_HASH160, OPPushDataLength(20), opcodes::OP_EQUALVERIFY,
                                   OPPushDataPubkey(), opcodes::OP_ELSE, opcodes::OP_DROP, OPPushDataGeneric{},
                                   opcodes::OP_CHECKLOCKTIMEVERIFY, opcodes::OP_DROP, OPPushDataPubkey(),
                                   opcodes::OP_ENDIF, opcodes::OP_CHECKSIG};
  return t;
}

std::string coins_text(const Decimal& sat) { return sat.to_string(); }

}  // namespace

// A configured address wins on any network. Without one, regtest and simnet use the local default
// and other networks throw SwapsDisabled. Trailing slashes are cut because request paths start
// with one.
std::string swapserver_url(const SimpleConfig& config) {
  std::string url = config.get_string("swapserver_url");
  if (url.empty()) {
    const std::string& net_name = net().NET_NAME;
    if (net_name == "regtest" || net_name == "simnet") return SWAPSERVER_URL_LOCAL;
    throw SwapsDisabled();
  }
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// ---------------------------------------------------------------------------
// SwapData

SwapData::SwapData(Fields f) : f_(std::move(f)) {}

// Reads back what all_fields writes, under the same names, so a new field has to be added in both.
// A missing required field throws; prepay_hash and the two txids may be absent or null.
std::shared_ptr<SwapData> SwapData::from_json(const json& map) {
  Fields f;
  f.is_reverse = bool_member(map, "is_reverse");
  f.locktime = int_member(map, "locktime");
  f.onchain_amount = int_member(map, "onchain_amount");
  f.lightning_amount = int_member(map, "lightning_amount");
  f.redeem_script = bytes_member(map, "redeem_script");
  f.preimage = bytes_member(map, "preimage");
  f.prepay_hash = optional_bytes_member(map, "prepay_hash");
  f.privkey = bytes_member(map, "privkey");
  f.lockup_address = text_member(map, "lockup_address");
  f.funding_txid = optional_text_member(map, "funding_txid");
  f.spending_txid = optional_text_member(map, "spending_txid");
  f.is_redeemed = bool_member(map, "is_redeemed");
  return std::make_shared<SwapData>(std::move(f));
}

// Copies through fields(), so the copy is taken whole under the record lock and cannot mix old and
// new values.
std::shared_ptr<StoredValueBase> SwapData::clone() const { return std::make_shared<SwapData>(fields()); }

SwapData::Fields SwapData::fields() const {
  std::lock_guard guard(record_lock_.mutex);
  return f_;
}

// Derived from the preimage each time instead of being stored. In hex it is the key under which
// the manager files the swap, so the preimage of a stored record must not change.
Bytes SwapData::payment_hash() const { return sha256(ByteSpan(preimage())); }

// Holds the record lock for the whole conversion, so the saved record is one consistent state.
// Bytes become hex text and unset optionals become null, both of which from_json accepts.
json SwapData::all_fields() const {
  std::lock_guard guard(record_lock_.mutex);
  json out = json::object();
  out["is_reverse"] = f_.is_reverse;
  out["locktime"] = f_.locktime;
  out["onchain_amount"] = f_.onchain_amount;
  out["lightning_amount"] = f_.lightning_amount;
  out["redeem_script"] = bh2u(f_.redeem_script);
  out["preimage"] = bh2u(f_.preimage);
  out["prepay_hash"] = f_.prepay_hash ? json(bh2u(*f_.prepay_hash)) : json(nullptr);
  out["privkey"] = bh2u(f_.privkey);
  out["lockup_address"] = f_.lockup_address;
  out["funding_txid"] = text_or_null(f_.funding_txid);
  out["spending_txid"] = text_or_null(f_.spending_txid);
  out["is_redeemed"] = f_.is_redeemed;
  return out;
}

// The check makes repeated calls harmless. Records read before this ran are still handled: the
// SwapManager constructor converts them itself.
void register_swap_stored_converters() {
  if (!has_stored_value_converter("submarine_swaps"))
    register_stored_value_converter("submarine_swaps",
                                    [](json v) -> StoredValue { return SwapData::from_json(v); });
}

// ---------------------------------------------------------------------------
// Replies and scripts

SwapFees parse_pairs_reply(const json& reply) {
  const json& pair = member(member(reply, "pairs"), SWAP_PAIR_ID);
  const json& fees = member(pair, "fees");
  const json& base = member(member(fees, "minerFees"), "baseAsset");
  const json& limits = member(pair, "limits");
  SwapFees out;
  const json& percentage = member(fees, "percentage");
  if (!percentage.is_number() && !is_json_decimal(percentage)) throw TypeError("field percentage must be a number");
  // Must end up at least 0 and below 100: get_send_amount divides by 100 minus this figure, so 100
  // would divide by zero and more would turn amounts negative.
  out.percentage = json_to_decimal(percentage);
  out.normal_fee = int_member(base, "normal");
  out.lockup_fee = int_member(member(base, "reverse"), "lockup");
  out.min_amount = int_member(limits, "minimal");
  out.max_amount = int_member(limits, "maximal");
  // Figures no service could mean: they would make every amount wrong.
  if (out.percentage.is_nan() || out.percentage < Decimal(0) || !(out.percentage < Decimal(100)))
    throw ValueError("swap service: percentage out of range");
  // No real amount exceeds the coin supply, and this bound also keeps sums of these figures far
  // from overflowing 64 bits.
  const std::int64_t limit = TOTAL_COIN_SUPPLY_LIMIT_IN_BTC * COIN;
  for (std::int64_t v : {out.normal_fee, out.lockup_fee, out.min_amount, out.max_amount})
    if (v < 0 || v > limit) throw ValueError("swap service: amount out of range");
  if (out.min_amount > out.max_amount) throw ValueError("swap service: minimal above maximal");
  return out;
}

// Returns nullopt when the bytes do not parse as a script or do not have the expected shape. An
// unusable locktime does not count as a mismatch: it comes back as -1, and check_lockup_script
// refuses it.
std::optional<LockupScript> parse_lockup_script(ByteSpan script, bool is_reverse) {
  std::vector<ScriptOp> ops;
  try {
    ops = script_GetOp(script);
  } catch (const MalformedBitcoinScript&) {
    return std::nullopt;
  }
  if (!match_script_against_template(ops, is_reverse ? reverse_template() : normal_template())) return std::nullopt;
  LockupScript out;
  // Our side differs by direction. In a reverse swap we hold the claim key, spent together with
  // the preimage, and the service holds the refund key; in a normal swap it is the other way
  // round.
  if (is_reverse) {
    out.preimage_hash160 = *ops[5].data;
    out.our_pubkey = *ops[7].data;
    out.locktime = push_number(ops[10].data);
    out.their_pubkey = *ops[13].data;
  } else {
    out.preimage_hash160 = *ops[1].data;
    out.their_pubkey = *ops[4].data;
    out.locktime = push_number(ops[6].data);
    out.our_pubkey = *ops[9].data;
  }
  return out;
}

// The spender supplies a signature and one more item. If the item hashes to preimage_hash160, the
// claim key is left for the final OP_CHECKSIG; otherwise the locktime must have been reached and
// the refund key is left. One OP_CHECKSIG thus serves both paths.
Bytes make_normal_lockup_script(ByteSpan preimage_hash160, ByteSpan claim_pubkey, std::int64_t locktime,
                                ByteSpan refund_pubkey) {
  Bytes s;
  append_op(s, opcodes::OP_HASH160);
  append_push(s, preimage_hash160);
  append_op(s, opcodes::OP_EQUAL);
  append_op(s, opcodes::OP_IF);
  append_push(s, claim_pubkey);
  append_op(s, opcodes::OP_ELSE);
  append_push(s, script_num_to_bytes(locktime));
  append_op(s, opcodes::OP_CHECKLOCKTIMEVERIFY);
  append_op(s, opcodes::OP_DROP);
  append_push(s, refund_pubkey);
  append_op(s, opcodes::OP_ENDIF);
  append_op(s, opcodes::OP_CHECKSIG);
  return s;
}

// Here the length of the spender's item chooses the path: 32 bytes means a claim, any other length
// a refund. Because of OP_EQUALVERIFY, a wrong item of 32 bytes fails outright instead of falling
// through to the refund path.
Bytes make_reverse_lockup_script(ByteSpan preimage_hash160, ByteSpan claim_pubkey, std::int64_t locktime,
                                 ByteSpan refund_pubkey) {
  Bytes s;
  append_op(s, opcodes::OP_SIZE);
  // The braces make this one byte with the value 32, the length to compare with, not a buffer of
  // 32 bytes.
  append_push(s, Bytes{32});
  append_op(s, opcodes::OP_EQUAL);
  append_op(s, opcodes::OP_IF);
  append_op(s, opcodes::OP_HASH160);
  append_push(s, preimage_hash160);
  append_op(s, opcodes::OP_EQUALVERIFY);
  append_push(s, claim_pubkey);
  append_op(s, opcodes::OP_ELSE);
  // OP_SIZE leaves the measured item on the stack, so the refund path has to drop it before the
  // signature check. The normal script needs no such drop, since OP_HASH160 consumes the item.
  append_op(s, opcodes::OP_DROP);
  append_push(s, script_num_to_bytes(locktime));
  append_op(s, opcodes::OP_CHECKLOCKTIMEVERIFY);
  append_op(s, opcodes::OP_DROP);
  append_push(s, refund_pubkey);
  append_op(s, opcodes::OP_ENDIF);
  append_op(s, opcodes::OP_CHECKSIG);
  return s;
}

namespace {

// The checks both kinds of swap make of the service's lockup script: our
// template, its address, our preimage's hash and our key in it, and the
// locktime it enforces.  `kind` starts each error text ("fswap", "rswap").
void check_lockup_script(const char* kind, const Bytes& redeem_script, bool is_reverse, const std::string& address,
                         ByteSpan preimage, ByteSpan our_pubkey, std::int64_t locktime) {
  const auto failed = [kind](const char* what) {
    return SwapCheckFailed(fmt::format("{} check failed: {}", kind, what));
  };
  // A script of another shape could hold spending conditions we do not know of, so the shape comes
  // first; the later checks read its parsed elements.
  const std::optional<LockupScript> parsed = parse_lockup_script(redeem_script, is_reverse);
  if (!parsed) throw failed("scriptcode does not match template");
  // Ties the script to the address that gets paid or watched. Were they different, our key and the
  // locktime would be checked in one script while the coins sat under another.
  if (script_to_p2wsh(ByteSpan(redeem_script)) != address) throw failed("inconsistent scriptcode and address");
  // hash_160 is RIPEMD-160 over SHA-256, and the Lightning payment hash is the SHA-256 of the same
  // preimage. One secret therefore unlocks both sides of the swap.
  if (parsed->preimage_hash160 != hash_160(preimage)) throw failed("our preimage not in script");
  if (parsed->our_pubkey != to_bytes(our_pubkey)) throw failed("our pubkey not in script");
  // The test for a negative number stops a reply that itself states -1 from matching the -1 that
  // push_number gives for an unusable push.
  if (parsed->locktime < 0 || parsed->locktime != locktime) throw failed("inconsistent locktime and script");
}

}  // namespace

// Fields that are missing or of the wrong type throw TypeError or ValueError, while terms we do
// not accept throw SwapCheckFailed. normal_swap calls this before it builds or signs the funding
// transaction.
NormalSwapOffer check_normal_swap_reply(const json& reply, ByteSpan preimage, ByteSpan our_pubkey,
                                        std::int64_t onchain_estimate_sat, std::int64_t local_height) {
  NormalSwapOffer offer;
  offer.id = text_member(reply, "id");
  // This field is optional: if it is absent or not a boolean, the offer keeps its default and the
  // reply is still accepted.
  if (auto it = reply.find("acceptZeroConf"); it != reply.end() && it->is_boolean()) offer.accept_zero_conf = *it;
  offer.expected_amount = int_member(reply, "expectedAmount");
  offer.locktime = int_member(reply, "timeoutBlockHeight");
  offer.address = text_member(reply, "address");
  offer.redeem_script = bytes_member(reply, "redeemScript");
  check_lockup_script("fswap", offer.redeem_script, /*is_reverse=*/false, offer.address, preimage, our_pubkey,
                      offer.locktime);
  // The service may ask for exactly the estimate or less, but not for more than the caller agreed
  // to send.
  if (offer.expected_amount > onchain_estimate_sat)
    throw SwapCheckFailed(fmt::format("fswap check failed: onchain_amount is more than what we estimated: {} > {}",
                                      offer.expected_amount, onchain_estimate_sat));
  // Our refund opens only at the locktime, so this bounds how long the coins can be stuck if the
  // service never pays. The locktime already matched a push of at most five bytes, so the
  // subtraction cannot overflow.
  if (offer.locktime - local_height >= SWAP_MAX_LOCKTIME_DELTA)
    throw SwapCheckFailed("fswap check failed: locktime too far in future");
  // An amount we cannot send: not a check of the service, a reply no
  // transaction can follow.
  if (offer.expected_amount <= 0) throw ValueError("swap service: expectedAmount must be positive");
  return offer;
}

// Everything here has to hold before reverse_swap pays an invoice. The invoices are decoded by the
// caller's check_invoice, and whatever it throws passes through.
ReverseSwapOffer check_reverse_swap_reply(const json& reply, ByteSpan preimage, ByteSpan our_pubkey,
                                          std::int64_t lightning_amount_sat, std::int64_t expected_onchain_sat,
                                          std::int64_t local_height, const InvoiceChecker& check_invoice) {
  ReverseSwapOffer offer;
  offer.invoice = text_member(reply, "invoice");
  offer.miner_fee_invoice = optional_text_member(reply, "minerFeeInvoice");
  offer.address = text_member(reply, "lockupAddress");
  offer.redeem_script = bytes_member(reply, "redeemScript");
  offer.locktime = int_member(reply, "timeoutBlockHeight");
  offer.onchain_amount = int_member(reply, "onchainAmount");
  offer.id = text_member(reply, "id");
  check_lockup_script("rswap", offer.redeem_script, /*is_reverse=*/true, offer.address, preimage, our_pubkey,
                      offer.locktime);
  if (offer.onchain_amount < expected_onchain_sat)
    throw SwapCheckFailed(fmt::format("rswap check failed: onchain_amount is less than what we expected: {} < {}",
                                      offer.onchain_amount, expected_onchain_sat));
  // The opposite concern to a normal swap: here the service holds the refund path, so we need
  // enough blocks to see the lockup confirm and get our claim mined before that path opens.
  if (offer.locktime - local_height <= SWAP_MIN_LOCKTIME_DELTA)
    throw SwapCheckFailed("rswap check failed: locktime too close");
  const LnAddr main = check_invoice(offer.invoice);
  // The main invoice must hang on our preimage. The service then cannot settle it until it learns
  // the preimage, which our on-chain claim reveals.
  if (main.paymenthash != sha256(preimage)) throw SwapCheckFailed("rswap check failed: inconsistent RHASH and invoice");
  // An invoice without an amount counts as zero in the total that is compared with the request
  // below.
  Decimal total = main.get_amount_sat().value_or(Decimal(0));
  if (offer.miner_fee_invoice) {
    const LnAddr prepay = check_invoice(*offer.miner_fee_invoice);
    total += prepay.get_amount_sat().value_or(Decimal(0));
    // This hash belongs to a separate payment and is not derived from our preimage. It is kept so
    // that get_swap can find the swap from either payment.
    offer.prepay_hash = prepay.paymenthash;
  }
  // Invoice amounts can hold fractions of a satoshi, so the sum is cut to whole ones before
  // comparing: 98000.5 plus a miner fee of 2000 gives 100000.5, which matches a request for
  // 100000.
  const Decimal whole = total.to_integral(Rounding::ROUND_DOWN);
  if (whole != Decimal(lightning_amount_sat))
    throw SwapCheckFailed(fmt::format("rswap check failed: invoice_amount ({}) not what we requested ({})",
                                      coins_text(whole), lightning_amount_sat));
  return offer;
}

// Builds either kind of spend of a lockup output, with one input and one output. A reverse claim
// passes the preimage and locktime 0; a refund passes an empty preimage and the script's locktime.
// The fee is what remains of the input's value after amount_sat.
PartialTransaction create_claim_tx(const PartialTxInput& txin, ByteSpan witness_script, ByteSpan preimage,
                                   ByteSpan privkey, const std::string& address, std::int64_t amount_sat,
                                   std::uint32_t locktime, const std::string& lockup_address) {
  // A segwit signature commits to the value of the output it spends, so without the value no valid
  // signature can be made.
  const std::optional<std::int64_t> value = txin.value_sats();
  if (!value) throw ValueError("the lockup output's value is not known");
  // The sequence must be below 0xFFFFFFFF, or OP_CHECKLOCKTIMEVERIFY fails and the transaction's
  // locktime is ignored. This value also signals replace-by-fee, which _claim_swap relies on when
  // it replaces a claim at a higher fee.
  auto in = std::make_shared<PartialTxInput>(txin.prevout, Bytes{}, 0xFFFFFFFD);
  in->witness_script = to_bytes(witness_script);
  const bool native = is_segwit_address(lockup_address);
  const Bytes p2wsh_program = p2wsh_output_script(witness_script);
  if (native) {
    in->script_type = "p2wsh";
    in->set_witness_utxo(TxOutput(p2wsh_program, *value));
  } else {
    // In the nested form the chain sees only a P2SH output, so the spent output carries that
    // script, and the witness program becomes the redeem script that the input has to reveal.
    in->script_type = "p2wsh-p2sh";
    in->redeem_script = p2wsh_program;
    in->set_witness_utxo(TxOutput(address_to_script_bytes(lockup_address), *value));
  }
  auto out = PartialTxOutput::from_address_and_value(address, amount_sat);
  PartialTransaction tx = PartialTransaction::from_io({in}, {out}, locktime, 2);
  // The script and the spent output must be set on the input before this, since the signature
  // covers both the witness script and the value.
  const Bytes sig = bfh(tx.sign_txin(0, privkey));
  // The witness script goes last, as segwit requires, which leaves the preimage on top of the
  // stack for the first opcode. An empty preimage does not match the hash in the normal script and
  // is not 32 bytes long in the reverse one, so it selects the refund path.
  tx.inputs()[0].witness = construct_witness_bytes({sig, to_bytes(preimage), to_bytes(witness_script)});
  // A native segwit input must have an empty script_sig; a nested one must have just the push of
  // its witness program.
  tx.inputs()[0].script_sig = native ? Bytes{} : push_script_bytes(p2wsh_program);
  // The witness was written straight into the input, so a serialization cached before that would
  // lack it.
  tx.invalidate_ser_cache();
  return tx;
}

// ---------------------------------------------------------------------------
// The wallet's node as the swaps see it

namespace {

// Passes the calls through to the wallet's node, so that SwapManager depends only on the
// SwapLightning interface and can be given another implementation. The node is not owned and must
// outlive this object.
class NodeLightning final : public SwapLightning {
 public:
  explicit NodeLightning(LNWallet& node) : node_(&node) {}
  std::pair<LnAddr, std::string> create_invoice(std::int64_t amount_sat, const std::string& message,
                                                std::int64_t expiry) override {
    return node_->create_invoice(amount_sat, message, expiry);
  }
  std::optional<Bytes> get_preimage(ByteSpan payment_hash) const override { return node_->get_preimage(payment_hash); }
  LnAddr _check_invoice(const std::string& invoice) const override { return node_->_check_invoice(invoice); }
  Awaitable<std::pair<bool, std::vector<PaymentAttemptLog>>> _pay(std::string invoice, int attempts) override {
    return node_->_pay(std::move(invoice), std::nullopt, attempts);
  }

 private:
  LNWallet* node_;
};

std::shared_ptr<StoredDict> swaps_dict(Abstract_Wallet& wallet) { return wallet.db()->get_dict("submarine_swaps"); }

}  // namespace

// ---------------------------------------------------------------------------
// SwapManager

SwapManager::SwapManager(Abstract_Wallet& wallet, LNWallet& lnworker)
    : SwapManager(wallet, std::make_shared<NodeLightning>(lnworker)) {}

// Loads the stored swaps without watching them; that begins in start_network. No lock is taken,
// since no other thread can hold this object yet.
SwapManager::SwapManager(Abstract_Wallet& wallet, std::shared_ptr<SwapLightning> lightning)
    : Logger("submarine_swaps.SwapManager"), wallet_(&wallet), lightning_(std::move(lightning)) {
  const auto records = swaps_dict(wallet);
  for (const auto& [key, value] : records->items()) {
    try {
      std::shared_ptr<SwapData> swap = value.as<SwapData>();
      if (!swap) {
        // A file read without the converter: type it now.
        swap = SwapData::from_json(value.to_json());
        records->set(key, StoredValue(swap));
        // Read back after the write, as in store_swap, so that swaps_ holds the object the stored
        // dictionary gives out and not one beside it.
        swap = records->get_as<SwapData>(key);
        if (!swap) continue;
      }
      swaps_[key] = swap;
      if (const auto prepay = swap->prepay_hash()) prepayments_[bh2u(*prepay)] = key;
    } catch (const std::exception& e) {
      // A record that cannot be read is logged and left out, so the remaining swaps still load and
      // can be claimed or refunded.
      logger().errorf("cannot load swap {}: {}", key, e.what());
    }
  }
}

SwapManager::~SwapManager() { event_handle_.reset(); }

void SwapManager::start_network(std::shared_ptr<WatcherNetwork> network, std::shared_ptr<LNWatcher> lnwatcher) {
  // Without a shared owner weak_from_this() is empty: the callback below could never lock it, and
  // events would be dropped without a sign. This also rules out calling it from the constructor.
  if (weak_from_this().expired()) throw std::logic_error("SwapManager: must be owned by a std::shared_ptr");
  std::vector<std::shared_ptr<SwapData>> pending;
  {
    // The open swaps are gathered under the lock and registered after it is released, because
    // add_lnwatcher_callback takes mutex_ itself.
    std::lock_guard guard(mutex_);
    network_ = std::move(network);
    lnwatcher_ = std::move(lnwatcher);
    for (const auto& [key, swap] : swaps_)
      if (!swap->is_redeemed()) pending.push_back(swap);
  }
  // The registered callback holds a weak pointer so that it does not keep the manager alive. The
  // shared pointer taken inside the callback keeps it alive while one event is handled.
  std::weak_ptr<SwapManager> weak = weak_from_this();
  event_handle_ = register_async_callback(
      {"network_updated", "blockchain_updated", "verified", "wallet_updated", "fee"},
      [weak](std::string event, EventArgs args) -> Awaitable<void> {
        auto self = weak.lock();
        if (!self) co_return;
        co_await self->on_event(std::move(event), std::move(args));
      });
  for (const auto& swap : pending) add_lnwatcher_callback(swap);
}

void SwapManager::stop() {
  event_handle_.reset();
  // The node lets its watcher go when it stops: keep it no longer.
  std::shared_ptr<WatcherNetwork> network;
  // These locals are declared outside the locked block, so if they are the last references, the
  // objects are destroyed after mutex_ is released.
  std::shared_ptr<LNWatcher> watcher;
  {
    std::lock_guard guard(mutex_);
    // An event that arrives later finds neither watched addresses nor a watcher, and on_event
    // returns at once. The swaps stay in swaps_ and in the wallet file.
    watched_.clear();
    network = std::move(network_);
    watcher = std::move(lnwatcher_);
    network_.reset();
    lnwatcher_.reset();
  }
}

// Takes precedence over the configured service. An empty text does not: send_request then falls
// back to swapserver_url.
void SwapManager::set_base_url(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  std::lock_guard guard(mutex_);
  base_url_ = std::move(url);
}

void SwapManager::set_random_source(std::function<Bytes()> random32) {
  std::lock_guard guard(mutex_);
  random_ = std::move(random32);
}

Bytes SwapManager::random32() const {
  std::function<Bytes()> source;
  {
    std::lock_guard guard(mutex_);
    // Copied out so that the source runs without mutex_ held and may itself call into the manager.
    source = random_;
  }
  if (source) {
    Bytes b = source();
    // The result serves as a private key or as a preimage, and the reverse script's claim path
    // accepts a preimage of exactly 32 bytes.
    if (b.size() != 32) throw std::logic_error("SwapManager: the random source must give 32 bytes");
    return b;
  }
  Bytes b(32);
  random_bytes(b);
  return b;
}

// Prefers the network given to start_network, then the global one, and throws if there is neither,
// because a locktime cannot be judged without a height.
std::int64_t SwapManager::local_height() const {
  std::shared_ptr<WatcherNetwork> network;
  {
    std::lock_guard guard(mutex_);
    network = network_;
  }
  if (network) return network->get_local_height();
  if (Network* n = Network::get_instance()) return n->get_local_height();
  throw VantorelError("Swaps need the network.");
}

// The arguments are taken by value so that they live in the coroutine's frame while the request is
// under way. Returns the decoded reply, which is known to be a map; its fields are left to the
// callers to check.
Awaitable<json> SwapManager::send_request(std::string method, std::string path, std::optional<json> body) {
  std::string base;
  {
    std::lock_guard guard(mutex_);
    if (base_url_) base = *base_url_;
  }
  if (base.empty()) base = swapserver_url(wallet_->config());
  Network::HttpRequest request;
  request.method = std::move(method);
  request.url = base + path;
  request.json_body = std::move(body);
  request.timeout = SWAP_HTTP_TIMEOUT;
  // What comes back is a JSON value holding the body as text, so it is decoded a second time
  // below.
  json text = co_await Network::_send_http_on_proxy(std::move(request));
  if (!text.is_string()) throw ValueError("swap service: unexpected reply");
  json reply = json_decode(text.get_ref<const std::string&>());
  if (!reply.is_object()) throw ValueError("swap service: the reply is not a map");
  co_return reply;
}

Awaitable<void> SwapManager::get_pairs() {
  std::string path = "/getpairs";
  json reply = co_await send_request("get", std::move(path), std::nullopt);
  // The parsing throws before anything is stored, so a bad reply leaves the earlier fees in place.
  set_fees(parse_pairs_reply(reply));
}

SwapFees SwapManager::fees() const {
  std::lock_guard guard(mutex_);
  return fees_;
}

void SwapManager::set_fees(const SwapFees& fees) {
  std::lock_guard guard(mutex_);
  fees_ = fees;
}

// Priced for a fixed transaction size, as the claim is not built yet when amounts are quoted. The
// static fallback rates give a fee even when no estimates are at hand.
std::int64_t SwapManager::get_claim_fee() const {
  return wallet_->config().estimate_fee(SWAP_CLAIM_TX_SIZE, /*allow_fallback_to_static_rates=*/true);
}

std::int64_t SwapManager::get_max_amount() const { return std::min(fees().max_amount, SWAP_MAX_HTLC_SAT); }

// The limits apply to the Lightning amount, with both ends included. That amount is what we send
// in a reverse swap and what we receive in a normal one, hence the different places of this check
// in the two functions below.
bool SwapManager::check_invoice_amount(std::int64_t x) const {
  const SwapFees f = fees();
  return f.min_amount <= x && x <= f.max_amount;
}

std::optional<std::int64_t> SwapManager::get_recv_amount(std::optional<std::int64_t> send_amount,
                                                         bool is_reverse) const {
  if (!send_amount) return std::nullopt;
  const SwapFees f = fees();
  const Decimal hundred(100);
  if (is_reverse) {
    if (!check_invoice_amount(*send_amount)) return std::nullopt;
    // For example, with 0.5 percent, a lockup fee of 300 and a claim fee of 200, sending 100000
    // leaves 99500 after the percentage and 99000 after both fees.
    const std::int64_t x = (Decimal(*send_amount) * (hundred - f.percentage) / hundred).to_int64() - f.lockup_fee -
                           get_claim_fee();
    // An output below the dust threshold would not be relayed, so such a swap has no usable
    // result.
    if (x < wallet_->dust_threshold()) return std::nullopt;
    return x;
  }
  // The fixed fee comes off first and the percentage is then divided out, since the service adds
  // it on top of the Lightning amount. With a fee of 500 and 0.5 percent, sending 101000 gives
  // 100500 / 1.005 = 100000.
  const std::int64_t x =
      (Decimal(*send_amount - f.normal_fee) / ((hundred + f.percentage) / hundred)).to_int64();
  if (!check_invoice_amount(x)) return std::nullopt;
  return x;
}

// The inverse of get_recv_amount, with one satoshi added so that rounding does not leave the
// result short. Zero is treated like no amount.
std::optional<std::int64_t> SwapManager::get_send_amount(std::optional<std::int64_t> recv_amount,
                                                         bool is_reverse) const {
  if (!recv_amount || *recv_amount == 0) return std::nullopt;
  const SwapFees f = fees();
  const Decimal hundred(100);
  if (is_reverse) {
    // With 0.5 percent and fees of 300 and 200, receiving 99000 needs 99500 * 100 / 99.5 = 100000,
    // plus one: 100001.
    const std::int64_t x =
        (Decimal(*recv_amount + f.lockup_fee + get_claim_fee()) * hundred / (hundred - f.percentage)).to_int64() + 1;
    if (!check_invoice_amount(x)) return std::nullopt;
    return x;
  }
  if (!check_invoice_amount(*recv_amount)) return std::nullopt;
  // With 0.5 percent and a fixed fee of 500, receiving 100000 costs 100500 + 1 + 500 = 101001.
  return (Decimal(*recv_amount) * (hundred + f.percentage) / hundred).to_int64() + 1 + f.normal_fee;
}

// The key is the payment hash in hex, as get_swap expects. The wallet is saved before this
// returns, and both kinds of swap rely on that by calling it before they send any money.
void SwapManager::store_swap(const std::string& key, std::shared_ptr<SwapData> swap) {
  const auto records = swaps_dict(*wallet_);
  records->set(key, StoredValue(swap));
  // The dictionary may hand back an object other than the one put in. Later changes, such as the
  // spending txid, have to go to the one it holds, so that one is kept in swaps_.
  std::shared_ptr<SwapData> bound = records->get_as<SwapData>(key);
  if (!bound) bound = swap;
  {
    std::lock_guard guard(mutex_);
    swaps_[key] = bound;
    if (const auto prepay = bound->prepay_hash()) prepayments_[bh2u(*prepay)] = key;
  }
  wallet_->save_db();
}

// Returns the funding txid once the broadcast has gone through, without waiting for the service to
// pay our invoice. If `tx` is given, its placeholder output is turned into the lockup output;
// otherwise a new transaction is made.
Awaitable<std::string> SwapManager::normal_swap(std::int64_t lightning_amount, std::int64_t expected_onchain_amount,
                                                std::optional<std::string> password,
                                                std::optional<PartialTransaction> tx) {
  // A fresh key for each swap. It is the refund key in the lockup script, so it is needed again if
  // the service does not claim.
  const Bytes privkey = random32();
  const Bytes pubkey = ECPrivkey(privkey).get_public_key_bytes(true);
  const auto [lnaddr, invoice] = lightning_->create_invoice(lightning_amount, "swap", SWAP_INVOICE_EXPIRY);
  const std::optional<Bytes> preimage = lightning_->get_preimage(lnaddr.paymenthash);
  if (!preimage) throw std::logic_error("normal_swap: our invoice has no preimage");
  json request = json::object();
  request["type"] = "submarine";
  request["pairId"] = SWAP_PAIR_ID;
  request["orderSide"] = "sell";
  request["invoice"] = invoice;
  request["refundPublicKey"] = bh2u(pubkey);
  std::string path = "/createswap";
  const json reply = co_await send_request("post", std::move(path), std::move(request));
  const NormalSwapOffer offer =
      check_normal_swap_reply(reply, *preimage, pubkey, expected_onchain_amount, local_height());
  // The funding output, replace-by-fee off.
  PartialTransaction funding;
  if (!tx) {
    const TxOutputs outputs = {PartialTxOutput::from_address_and_value(offer.address, offer.expected_amount)};
    funding = wallet_->create_transaction(outputs, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                          std::nullopt, /*unsigned_=*/false, /*rbf=*/false, password);
  } else {
    // The prepared transaction was made before the lockup address was known and pays a dummy
    // address instead. The other outputs stay as they are, so if the final amount is below the
    // placeholder's, the difference goes to the fee.
    funding = std::move(*tx);
    const Bytes placeholder = address_to_script_bytes(ln_dummy_address());
    bool replaced = false;
    for (TxOutput& out : funding.outputs()) {
      if (out.scriptpubkey == placeholder) {
        out.scriptpubkey = address_to_script_bytes(offer.address);
        out.value = TxOutputValue(offer.expected_amount);
        replaced = true;
        break;
      }
    }
    if (!replaced) throw ValueError("the prepared transaction has no placeholder output");
    // The outputs were edited in place, so the cached serialization is stale. Signing comes last
    // because the signatures cover the outputs and the sequence numbers.
    funding.invalidate_ser_cache();
    funding.set_rbf(false);
    wallet_->sign_transaction(funding, password);
  }
  // The txid goes into the record, and an incomplete transaction could not be broadcast, so this
  // is settled before anything is stored.
  const std::optional<std::string> txid = funding.txid();
  if (!txid || !funding.is_complete()) throw VantorelError("the swap's funding transaction is not complete");
  SwapData::Fields f;
  f.is_reverse = false;
  f.locktime = offer.locktime;
  // Records the caller's estimate, while the funding output pays offer.expected_amount, which may
  // be lower. _claim_swap reads this field for reverse swaps only.
  f.onchain_amount = expected_onchain_amount;
  f.lightning_amount = lightning_amount;
  f.redeem_script = offer.redeem_script;
  f.preimage = *preimage;
  f.privkey = privkey;
  f.lockup_address = offer.address;
  f.funding_txid = *txid;
  auto swap = std::make_shared<SwapData>(std::move(f));
  // Must come before the broadcast. The refund needs this private key and script, and if the
  // program stopped between a broadcast and a later save, the coins could not be recovered. If the
  // broadcast throws, the record stays stored and watched.
  store_swap(bh2u(lnaddr.paymenthash), swap);
  add_lnwatcher_callback(swap);
  std::shared_ptr<WatcherNetwork> network;
  {
    std::lock_guard guard(mutex_);
    network = network_;
  }
  Transaction network_tx(funding.serialize_to_network());
  if (network) {
    co_await network->broadcast_transaction(std::move(network_tx));
  } else if (Network* n = Network::get_instance()) {
    co_await n->broadcast_transaction(std::move(network_tx));
  } else {
    throw VantorelError("Swaps need the network.");
  }
  co_return *txid;
}

// Runs detached, with no caller to catch its errors, so failures are logged here and only a
// cancellation is passed on. The invoice is taken by value so that the coroutine owns it.
Awaitable<void> SwapManager::pay_prepayment(std::string invoice) {
  try {
    auto result = co_await lightning_->_pay(std::move(invoice), SWAP_PAYMENT_ATTEMPTS);
    if (!result.first) logger().info("the swap's miner-fee invoice was not paid");
  } catch (...) {
    if (is_cancellation(std::current_exception())) throw;
    logger().infof("paying the swap's miner-fee invoice failed: {}", describe_exception(std::current_exception()));
  }
}

// Returns whether the main invoice was paid. The claim itself does not happen here: while the
// payment is pending, the lockup shows up at the watched address and _claim_swap spends it, which
// gives the service the preimage to settle with.
Awaitable<bool> SwapManager::reverse_swap(std::int64_t lightning_amount, std::int64_t expected_onchain_amount) {
  const Bytes privkey = random32();
  const Bytes pubkey = ECPrivkey(privkey).get_public_key_bytes(true);
  // Made by us and kept back: the request carries only its hash, so the service learns the
  // preimage no earlier than our claim.
  const Bytes preimage = random32();
  const Bytes preimage_hash = sha256(ByteSpan(preimage));
  json request = json::object();
  request["type"] = "reversesubmarine";
  request["pairId"] = SWAP_PAIR_ID;
  request["orderSide"] = "buy";
  request["invoiceAmount"] = lightning_amount;
  request["preimageHash"] = bh2u(preimage_hash);
  request["claimPublicKey"] = bh2u(pubkey);
  std::string path = "/createswap";
  const json reply = co_await send_request("post", std::move(path), std::move(request));
  const std::shared_ptr<SwapLightning> lightning = lightning_;
  const ReverseSwapOffer offer = check_reverse_swap_reply(
      reply, preimage, pubkey, lightning_amount, expected_onchain_amount, local_height(),
      [lightning](const std::string& text) { return lightning->_check_invoice(text); });
  SwapData::Fields f;
  f.is_reverse = true;
  f.locktime = offer.locktime;
  f.onchain_amount = offer.onchain_amount;
  f.lightning_amount = lightning_amount;
  f.redeem_script = offer.redeem_script;
  f.preimage = preimage;
  f.prepay_hash = offer.prepay_hash;
  f.privkey = privkey;
  f.lockup_address = offer.address;
  auto swap = std::make_shared<SwapData>(std::move(f));
  // Stored and watched before any payment starts, because without the saved preimage and key a
  // lockup that we have paid for could not be claimed.
  store_swap(bh2u(preimage_hash), swap);
  add_lnwatcher_callback(swap);
  if (offer.miner_fee_invoice) {
    auto executor = co_await boost::asio::this_coro::executor;
    // Started alongside the main payment and not awaited, so neither has to finish before the
    // other begins. A failure of this one does not change the returned result.
    spawn_detached(executor, pay_prepayment(*offer.miner_fee_invoice));
  }
  std::string invoice = offer.invoice;
  auto result = co_await lightning_->_pay(std::move(invoice), SWAP_PAYMENT_ATTEMPTS);
  co_return result.first;
}

std::shared_ptr<SwapData> SwapManager::get_swap(ByteSpan payment_hash) const {
  std::lock_guard guard(mutex_);
  std::string key = bh2u(payment_hash);
  // The hash may be that of the miner-fee invoice, which is first translated to the main payment's
  // key. An unknown hash gives a null pointer.
  if (auto it = prepayments_.find(key); it != prepayments_.end()) key = it->second;
  auto it = swaps_.find(key);
  return it == swaps_.end() ? nullptr : it->second;
}

std::map<std::string, std::shared_ptr<SwapData>> SwapManager::swaps() const {
  std::lock_guard guard(mutex_);
  return swaps_;
}

std::map<std::string, std::string> SwapManager::prepayments() const {
  std::lock_guard guard(mutex_);
  return prepayments_;
}

bool SwapManager::is_watching(const std::string& lockup_address) const {
  std::lock_guard guard(mutex_);
  return watched_.count(lockup_address) > 0;
}

// Without a watcher this does nothing and loses nothing: start_network later registers every
// loaded or stored swap that is not yet redeemed.
void SwapManager::add_lnwatcher_callback(const std::shared_ptr<SwapData>& swap) {
  std::shared_ptr<LNWatcher> watcher;
  {
    std::lock_guard guard(mutex_);
    watcher = lnwatcher_;
    if (!watcher) return;
    // Holds the swap's key and not the object, so on_event looks up the record kept in swaps_ even
    // if the caller passed the one from before storing.
    watched_[swap->lockup_address()] = bh2u(swap->payment_hash());
  }
  watcher->add_address(swap->lockup_address());
}

// Only ends our own handling of the address. The watcher is not told and goes on following it.
void SwapManager::remove_callback(const std::string& lockup_address) {
  std::lock_guard guard(mutex_);
  watched_.erase(lockup_address);
}

Awaitable<void> SwapManager::on_event(std::string event, EventArgs args) {
  std::shared_ptr<LNWatcher> watcher;
  std::vector<std::shared_ptr<SwapData>> todo;
  {
    std::lock_guard guard(mutex_);
    watcher = lnwatcher_;
    // Works on a copied list, because _claim_swap suspends and can remove entries from watched_
    // while the loop below is running.
    for (const auto& [address, key] : watched_)
      if (auto it = swaps_.find(key); it != swaps_.end()) todo.push_back(it->second);
  }
  if (!watcher) co_return;
  // These two events name the synchronizer that raised them as their first argument, and those
  // from others than our watcher are ignored. The remaining events concern the chain or the fees
  // and are always acted on.
  if (event == "verified" || event == "wallet_updated") {
    const auto* who = args.empty() ? nullptr : std::get_if<std::shared_ptr<AddressSynchronizer>>(&args[0]);
    if (who == nullptr || who->get() != watcher.get()) co_return;
  }
  for (const auto& swap : todo) {
    // One swap that cannot be handled must not keep the others waiting.
    try {
      co_await _claim_swap(swap);
    } catch (...) {
      if (is_cancellation(std::current_exception())) throw;
      logger().infof("swap {}: {}", swap->lockup_address(), describe_exception(std::current_exception()));
    }
  }
}

// Spends the lockup outputs of one swap: with the preimage for a reverse swap, or as a refund
// after the locktime for a normal one. It runs again on later events, so a step that cannot be
// taken yet is simply skipped and tried the next time.
Awaitable<void> SwapManager::_claim_swap(std::shared_ptr<SwapData> swap) {
  std::shared_ptr<LNWatcher> watcher;
  std::shared_ptr<WatcherNetwork> network;
  {
    std::lock_guard guard(mutex_);
    watcher = lnwatcher_;
    network = network_;
  }
  // Until the watcher has caught up, an output that is already spent could still look unspent.
  if (!watcher || !network || !watcher->is_up_to_date()) co_return;
  const std::string address = swap->lockup_address();
  if (swap->is_redeemed() || !is_watching(address)) co_return;
  const std::int64_t height = network->get_local_height();
  const bool reverse = swap->is_reverse();
  const std::int64_t locktime = swap->locktime();
  // Our refund path is closed until the locktime. A transaction with locktime 800000 can first be
  // mined in block 800001, which is the next block once the height is 800000.
  if (!reverse && height < locktime) co_return;
  // A reverse claim that has not been mined as the locktime nears goes
  // out again at a higher fee: after the locktime the service can take the
  // lockup back while our payment is settled.
  const bool urgent = reverse && locktime - height <= SWAP_CLAIM_URGENT_BLOCKS;
  // The address may have been paid more than once, so each output is judged and spent by itself.
  // Hence the steps below go on to the next output instead of returning.
  for (const auto& [outpoint, coin] : watcher->get_addr_outputs(address)) {
    const std::int64_t value = coin->value_sats().value_or(0);
    // Claiming reveals the preimage, and with it the service can settle our whole Lightning
    // payment. An output smaller than agreed is therefore not worth that price.
    if (reverse && value < swap->onchain_amount()) {
      logger().info("amount too low, we should not reveal the preimage");
      continue;
    }
    const std::string prev_txid = coin->prevout.txid_hex();
    const std::optional<std::string> spender = watcher->db()->get_spent_outpoint(prev_txid, coin->prevout.out_idx);
    std::int64_t fee = get_claim_fee();
    if (urgent) fee *= SWAP_URGENT_FEE_FACTOR;
    if (spender) {
      const TxMinedInfo spent = watcher->get_tx_height(*spender);
      // Whoever made the spend, it now lies deep enough in the chain to be treated as final.
      // Marking the swap redeemed keeps start_network from watching it again.
      if (spent.height > 0 && height - spent.height > REDEEM_AFTER_DOUBLE_SPENT_DELAY) {
        logger().info("stop watching swap " + address);
        remove_callback(address);
        swap->set_is_redeemed(true);
        wallet_->save_db();
        continue;
      }
      // Only our own unmined claim is replaced, and only by a higher fee.
      const bool ours_unmined = reverse && swap->spending_txid() == spender && spent.height <= 0;
      // In all other cases an output that already has a spender is left to confirm.
      if (!urgent || !ours_unmined) continue;
      const std::shared_ptr<Transaction> old_claim = watcher->db()->get_transaction(*spender);
      if (!old_claim) continue;
      std::int64_t old_out = 0;
      for (const TxOutput& o : old_claim->outputs()) old_out += o.value.sats();
      // The claim has one input, so its value minus the outputs is the fee it paid. With a lockup
      // of 100000 and outputs of 99800 that is 200, and a new fee of 600 replaces it. The
      // replacement then pays 600, so the next event does not send it again.
      if (value - old_out >= fee) continue;
      logger().infof("claim of swap {} not mined as the locktime nears: replacing it at a fee of {} sat", address,
                     fee);
    } else if (reverse) {
      // The claim reveals the preimage: an unconfirmed lockup could be
      // double-spent by the service once it has been paid.
      const int conf = watcher->get_tx_height(prev_txid).conf.value_or(0);
      // A height without a confirmation count is taken as zero confirmations, and so waits too.
      if (conf < 1) {
        logger().info("swap " + address + ": waiting for the lockup to confirm before claiming");
        continue;
      }
    }
    // The whole fee comes out of the claimed output, since no other input is added.
    const std::int64_t amount = value - fee;
    if (amount < wallet_->dust_threshold()) {
      logger().info("utxo value below dust threshold");
      continue;
    }
    const std::string to_address = wallet_->get_receiving_address();
    const Bytes preimage = reverse ? swap->preimage() : Bytes{};
    // The refund's transaction locktime has to reach the one in the script for
    // OP_CHECKLOCKTIMEVERIFY to pass. It is no higher than the current height at this point, so
    // the cast to 32 bits loses nothing. The claim path has no time condition and uses 0.
    const PartialTransaction tx =
        create_claim_tx(*coin, swap->redeem_script(), preimage, swap->privkey(), to_address, amount,
                        reverse ? 0u : static_cast<std::uint32_t>(locktime), address);
    const std::optional<std::string> txid = tx.txid();
    Transaction network_tx(tx.serialize_to_network());
    try {
      co_await network->broadcast_transaction(std::move(network_tx));
    } catch (...) {
      if (is_cancellation(std::current_exception())) throw;
      logger().infof("could not broadcast the claim of swap {}: {}", address,
                     describe_exception(std::current_exception()));
      // Nothing has been recorded for this output, so a later event builds and sends the spend
      // again.
      continue;
    }
    if (reverse) {
      // Set after the broadcast succeeded. The check above compares it with the output's spender
      // to tell our own claim, which may be replaced, from any other spend.
      swap->set_spending_txid(txid);
    } else if (txid) {
      wallet_->set_label(*txid, std::string("Swap refund"));
    }
    wallet_->save_db();
  }
}

#pragma GCC diagnostic pop

}  // namespace vantorel::ln
