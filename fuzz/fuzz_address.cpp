// libFuzzer target: address decoding (base58check, bech32, address to
// script and back) on all four networks.  Addresses come from users, QR
// codes, payment requests and servers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/bitcoin.h"
#include "core/constants.h"
#include "core/exceptions.h"
#include "core/segwit_addr.h"

using namespace vantorel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // base58 and base43: a decoded value encodes back to the same text when
  // the text is canonical (every text of alphabet characters is).
  for (int base : {58, 43}) {
    try {
      const Bytes decoded = base_decode(text, base);
      if (base_encode(decoded, base) != text) std::abort();
    } catch (const BaseDecodeError&) {
    }
  }
  try {
    const Bytes payload = DecodeBase58Check(text);
    if (EncodeBase58Check(payload) != text) std::abort();
  } catch (const BaseDecodeError&) {
  }

  for (bool lifted : {false, true}) {
    if (auto dec = segwit_addr::bech32_decode(text, lifted)) {
      for (auto v : dec->data)
        if (v >= 32) std::abort();
      if (!lifted && size > 90) std::abort();
      (void)segwit_addr::bech32_encode(dec->encoding, dec->hrp, dec->data);
    }
  }

  const AbstractNet* nets[] = {&BitcoinMainnet(), &BitcoinTestnet(), &BitcoinRegtest(), &BitcoinSimnet()};
  for (const AbstractNet* n : nets) {
    auto [witver, prog] = segwit_addr::decode(n->SEGWIT_HRP, text);
    if (witver.has_value() != prog.has_value()) std::abort();
    const bool valid = is_address(text, n);
    if (valid != (is_segwit_address(text, n) || is_b58_address(text, n))) std::abort();
    try {
      const Bytes script = address_to_script_bytes(text, n);
      if (!valid) std::abort();
      // The script of an address always maps back to an address; for
      // canonical (lower-case bech32, base58) input it is the same text.
      const auto back = get_address_from_output_script(script, n);
      if (!back) std::abort();
      if (address_to_script_bytes(*back, n) != script) std::abort();
      (void)address_to_scripthash(text, n);
    } catch (const BitcoinException&) {
      if (valid) std::abort();
    }
    try {
      (void)address_to_hash(text, n);
    } catch (const BitcoinException&) {
    }
  }

  // The bytes as an output script.
  const ByteSpan raw(data, size);
  for (const AbstractNet* n : nets) {
    if (auto addr = get_address_from_output_script(raw, n)) {
      if (address_to_script_bytes(*addr, n) != Bytes(raw.begin(), raw.end())) std::abort();
    }
  }
  return 0;
}
