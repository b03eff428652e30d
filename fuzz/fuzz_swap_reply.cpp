// libFuzzer target: the swap service's replies (the JSON bodies of
// /getpairs and /createswap) through the checks that stand before any
// money moves.  The first byte picks the reply: 0 pairs, 1 a normal swap,
// 2 a reverse swap; the rest is the body's text.  A reply that passes must
// be consistent with what the checks promise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/bitcoin.h"
#include "core/bytes.h"
#include "core/constants.h"
#include "core/crypto.h"
#include "core/exceptions.h"
#include "core/json.h"
#include "lightning/lnaddr.h"
#include "lightning/submarine_swaps.h"

namespace {

using namespace vantorel;

// The preimage 32 x 0x11 and the public key of the secret 1 (the
// generator point), as in the seed corpus.
const Bytes& preimage() {
  static const Bytes p(32, 0x11);
  return p;
}
const Bytes& our_pubkey() {
  static const Bytes k = bfh("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
  return k;
}
constexpr std::int64_t kHeight = 1000;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vantorel::set_regtest();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  json reply;
  try {
    reply = json_decode(text);
  } catch (const std::exception&) {
    return 0;
  }
  try {
    switch (data[0] % 3) {
      case 0: {
        const ln::SwapFees fees = ln::parse_pairs_reply(reply);
        if (fees.min_amount > fees.max_amount || fees.normal_fee < 0 || fees.lockup_fee < 0) std::abort();
        break;
      }
      case 1: {
        const ln::NormalSwapOffer offer = ln::check_normal_swap_reply(reply, preimage(), our_pubkey(), 100000, kHeight);
        const auto script = ln::parse_lockup_script(offer.redeem_script, false);
        if (!script || script->our_pubkey != our_pubkey() || script->locktime != offer.locktime ||
            offer.expected_amount > 100000 || offer.locktime - kHeight >= ln::SWAP_MAX_LOCKTIME_DELTA ||
            script_to_p2wsh(ByteSpan(offer.redeem_script)) != offer.address)
          std::abort();
        break;
      }
      default: {
        const auto check = [](const std::string& invoice) { return ln::lndecode(invoice); };
        const ln::ReverseSwapOffer offer =
            ln::check_reverse_swap_reply(reply, preimage(), our_pubkey(), 100000, 90000, kHeight, check);
        const auto script = ln::parse_lockup_script(offer.redeem_script, true);
        if (!script || script->our_pubkey != our_pubkey() || script->preimage_hash160 != hash_160(preimage()) ||
            offer.onchain_amount < 90000 || offer.locktime - kHeight <= ln::SWAP_MIN_LOCKTIME_DELTA)
          std::abort();
        break;
      }
    }
  } catch (const VantorelError&) {
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
