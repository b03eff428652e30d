// libFuzzer target: Lightning wire messages and TLV streams as a peer sends
// them.
//
// The first input byte picks what the rest is read as: a peer message, an
// onion failure message, a hop payload, a TLV stream of the BOLT 1 test
// namespace n1, or a BigSize.  Whatever decodes must encode to bytes that
// decode to the same values (and encode to the same bytes again); refusals
// must be the codec's documented errors (anything else escapes and is
// reported).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "lightning/lnmsg.h"

using namespace vantorel;
using namespace vantorel::ln;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void message(const LNSerializer& serializer, ByteSpan data) {
  std::pair<std::string, json> decoded;
  try {
    decoded = serializer.decode_msg(data);
  } catch (const MalformedMsg&) {
    return;
  } catch (const UnknownMsgType& e) {
    check(data.size() >= 2 && e.msg_type() == ((data[0] << 8) | data[1]));
    return;
  }
  const Bytes again = serializer.encode_msg(decoded.first, decoded.second);
  check(again.size() >= 2 && again[0] == data[0] && again[1] == data[1]);
  const auto redecoded = serializer.decode_msg(again);
  check(redecoded.first == decoded.first);
  check(redecoded.second == decoded.second);
  check(serializer.encode_msg(redecoded.first, redecoded.second) == again);
}

void stream(const LNSerializer& serializer, const char* name, ByteSpan data) {
  json records;
  try {
    LNByteReader in(data);
    records = serializer.read_tlv_stream(in, name);
    check(in.at_end());
  } catch (const MalformedMsg&) {
    return;
  }
  Bytes again;
  serializer.write_tlv_stream(again, name, records);
  // Unknown odd records are dropped, nothing else.
  check(again.size() <= data.size());
  LNByteReader in(again);
  check(serializer.read_tlv_stream(in, name) == records);
}

void bigsize(ByteSpan data) {
  LNByteReader in(data);
  std::optional<std::uint64_t> value;
  try {
    value = read_bigsize_int(in);
  } catch (const MalformedMsg&) {
    return;
  }
  if (!value) {
    check(data.empty());
    return;
  }
  // Only the shortest form is read, so writing gives the same bytes.
  check(write_bigsize_int(*value) == Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(in.position())));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteSpan in(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      message(peer_wire_serializer(), in);
      break;
    case 1:
      message(OnionWireSerializer(), in);
      break;
    case 2:
      stream(OnionWireSerializer(), "tlv_payload", in);
      break;
    case 3:
      stream(peer_wire_serializer(), "n1", in);
      break;
    default:
      bigsize(in);
      break;
  }
  return 0;
}
