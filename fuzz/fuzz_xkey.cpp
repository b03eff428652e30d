// libFuzzer target: extended keys (base58 texts and 78-byte raw forms) and
// derivation-path texts, which come from users, wallet files, PSBTs and
// hardware devices.
//
// The first input byte picks the form (text, raw, path text, raw after a
// known version); the rest is the input.  What parses must serialise back
// to the same input and derive a child; refusals must be the documented
// error classes (anything else escapes and is reported).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bip32.h"
#include "core/bitcoin.h"
#include "core/exceptions.h"

using namespace vantorel;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void derive_children(const BIP32Node& node) {
  try {
    const BIP32Node pub_child = node.subkey_at_public_derivation(std::vector<std::uint32_t>{0, 7});
    check(!pub_child.is_private());
    check(pub_child.depth() == node.depth() + 2);
    check(pub_child.xtype() == node.xtype());
    if (node.is_private()) {
      const BIP32Node priv_child = node.subkey_at_private_derivation(std::vector<std::uint32_t>{0, 7});
      check(priv_child.convert_to_public().to_xpub() == pub_child.to_xpub());
      const BIP32Node hardened = node.subkey_at_private_derivation("m/1'");
      check(hardened.child_index() == (BIP32_PRIME | 1));
    }
  } catch (const OverflowError&) {
    check(node.depth() > 253);  // no room below depth 255
  }
}

void xkey_text(std::string_view text) {
  std::optional<BIP32Node> node;
  try {
    node.emplace(BIP32Node::from_xkey(text));
  } catch (const BitcoinException&) {
    check(!is_xpub(text) && !is_xprv(text));
    return;
  }
  check(node->to_xkey() == text);
  check(node->is_private() ? is_xprv(text) : is_xpub(text));
  check(BIP32Node::from_xkey(node->to_xpub()) == *node);
  (void)root_fp_and_der_prefix_from_xkey(text);
  derive_children(*node);
}

void xkey_raw(ByteSpan raw) {
  std::optional<BIP32Node> node;
  try {
    node.emplace(BIP32Node::from_bytes(raw));
  } catch (const BitcoinException&) {
    return;
  }
  const Bytes again = node->to_bytes();
  check(again.size() == raw.size() && std::equal(again.begin(), again.end(), raw.begin()));
  check(BIP32Node::from_xkey(node->to_xkey()) == *node);
  derive_children(*node);
}

void path_text(std::string_view text) {
  std::vector<std::uint32_t> path;
  try {
    path = convert_bip32_path_to_list_of_uint32(text);
  } catch (const ValueError&) {
    check(!is_bip32_derivation(text));
    return;
  }
  const std::string canonical = convert_bip32_intpath_to_strpath(path);
  check(convert_bip32_path_to_list_of_uint32(canonical) == path);
  check(is_bip32_derivation(canonical));
  if (is_bip32_derivation(text)) check(normalize_bip32_derivation(text) == canonical);
  check(is_all_public_derivation(path) == is_all_public_derivation(canonical));
}

// A known version (picked by `pick`) before the fuzzed 74 bytes, so that
// the key checks are reached at once.
void xkey_raw_with_version(std::uint8_t pick, ByteSpan rest) {
  if (rest.size() != 74) return;
  std::vector<std::uint32_t> versions;
  for (const auto& [xtype, v] : net().XPRV_HEADERS) versions.push_back(v);
  for (const auto& [xtype, v] : net().XPUB_HEADERS) versions.push_back(v);
  const std::uint32_t v = versions[pick % versions.size()];
  Bytes raw = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
               static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  raw.insert(raw.end(), rest.begin(), rest.end());
  xkey_raw(raw);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteSpan in(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0:
      xkey_text(text);
      break;
    case 1:
      xkey_raw(in);
      break;
    case 2:
      path_text(text);
      break;
    default:
      if (size >= 2) xkey_raw_with_version(data[1], in.subspan(1));
      break;
  }
  return 0;
}
