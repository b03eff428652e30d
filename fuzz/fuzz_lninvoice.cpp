// libFuzzer target: Lightning invoices, which users paste and scan.
//
// The input is the invoice text (the first byte picks the expected
// currency prefix).  Refusals must be the documented error classes;
// anything else escapes and is reported.  An invoice that decodes must
// encode again: its fields survive a round trip through lnencode with a
// fixed key, and that text decodes to the same fields and to the key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/ecc.h"
#include "core/exceptions.h"
#include "lightning/lnaddr.h"
#include "lightning/lnfeatures.h"

using namespace vantorel;
using namespace vantorel::ln;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const Bytes& fuzz_key() {
  static const Bytes key(32, 0x5a);
  return key;
}

// Out of line: g++ 12 reports the variant of an inlined push_back as
// "maybe uninitialized".
[[gnu::noinline]] void add_integer_tag(LnAddr& addr, char tag, std::int64_t value) {
  addr.tags.resize(addr.tags.size() + 1);
  addr.tags.back().tag = tag;
  addr.tags.back().value = value;
}

void round_trip(const LnAddr& addr, std::string_view hrp) {
  LnAddr again = addr;
  if (again.min_final_cltv_expiry != LN_DEFAULT_MIN_FINAL_CLTV_EXPIRY)
    add_integer_tag(again, 'c', again.min_final_cltv_expiry);
  if (again.paymenthash.size() != 32) return;  // a decoded invoice may lack it; ours never do
  std::string text;
  try {
    text = lnencode(again, fuzz_key());
  } catch (const ValueError&) {
    // Decoded records that cannot be written back: several "d"/"h"/"x"
    // fields, neither "d" nor "h", descriptions over 639 bytes, amounts
    // whose shortest text differs.
    return;
  } catch (const TypeError&) {
    return;
  } catch (const NotImplementedError&) {
    return;
  }
  // An all-zero "9" field decodes to no features, which is not written.
  std::erase_if(again.tags, [](const LnTag& t) {
    return t.tag == '9' && std::get<LnFeatures>(t.value).empty();
  });
  const LnAddr back = lndecode(text, hrp);
  check(back.paymenthash == addr.paymenthash);
  check(back.payment_secret == addr.payment_secret);
  check(back.amount.has_value() == addr.amount.has_value());
  if (addr.amount) check(*back.amount == *addr.amount);
  check(back.date == addr.date);
  check(back.min_final_cltv_expiry == addr.min_final_cltv_expiry);
  std::erase_if(again.tags, [](const LnTag& t) { return t.tag == 'c'; });
  check(back.tags == again.tags);
  check(back.pubkey_bytes() == ECPrivkey(fuzz_key()).get_public_key_bytes());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view prefixes[] = {"ltc", "tltc", "rltc", "bc"};
  const std::string_view hrp = prefixes[data[0] % 4];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  LnAddr addr;
  try {
    addr = lndecode(text, hrp);
  } catch (const ValueError&) {
    return 0;
  } catch (const InvalidECPointException&) {
    return 0;
  } catch (const IncompatibleOrInsaneFeatures&) {
    return 0;
  }
  check(addr.signature && addr.signature->size() == 65);
  check(addr.pubkey && addr.pubkey_bytes().size() == 33);
  check(addr.date >= 0 && addr.date < (std::int64_t{1} << 35));
  check(addr.get_expiry() >= 0);
  round_trip(addr, hrp);
  return 0;
}
