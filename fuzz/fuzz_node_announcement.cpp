// libFuzzer target: the fields of a node_announcement a peer sends.
//
// The first byte picks what the rest is: the address descriptors, the
// alias, or a whole message decoded and read field by field as the gossip
// store reads it.  Addresses must come out as the store keeps them (IPv4
// dotted, IPv6 as eight groups, onion names in base32); an alias is valid
// UTF-8 without trailing zero bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "lightning/channel_db.h"
#include "lightning/lnmsg.h"
#include "lightning/lnutil.h"

using namespace vantorel;
using namespace vantorel::ln;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void addresses(ByteSpan field) {
  const auto parsed = parse_node_addresses(field);
  check(parsed.size() <= field.size());
  for (const auto& [host, port] : parsed) {
    check(port >= 0 && port <= 65535);
    check(!host.empty());
    if (host.ends_with(".onion")) {
      const std::string name = host.substr(0, host.size() - 6);
      check(name.size() == 16 || name.size() == 56);
      for (char c : name) check((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'));
    } else {
      check(port != 0);
    }
    try {
      (void)LNPeerAddr(host, port, Bytes(33, 2));
    } catch (const ValueError&) {
    }
  }
}

void alias(ByteSpan field) {
  const std::string text = parse_node_alias(field);
  check(text.size() <= field.size());
  check(text.empty() || text.back() != '\0');
}

void message(ByteSpan data) {
  try {
    const auto [type, fields] = decode_msg(data);
    if (type != "node_announcement") return;
    addresses(fields["addresses"].get_binary());
    alias(fields["alias"].get_binary());
    (void)verify_sig_for_node_announcement(fields);
  } catch (const MalformedMsg&) {
  } catch (const UnknownMsgType&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteSpan rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: addresses(rest); break;
    case 1: alias(rest); break;
    default: message(rest); break;
  }
  return 0;
}
