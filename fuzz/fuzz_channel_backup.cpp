// libFuzzer target: static channel backups (their bytes and their
// "channel_backup:" texts, which users import) and Lightning connection
// strings ("<node id>@<host>:<port>"), which users type.
//
// The first input byte picks the form; the rest is the input.  A backup
// that decodes must encode to bytes that decode to the same record;
// refusals must be the documented error classes (anything
// else escapes and is reported): for the bytes, only SerializationError.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/exceptions.h"
#include "core/transaction.h"
#include "lightning/lnutil.h"

using namespace vantorel;
using namespace vantorel::ln;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void backup_bytes(ByteSpan data) {
  std::shared_ptr<ChannelBackupStorage> backup;
  try {
    backup = ChannelBackupStorage::from_bytes(data);
  } catch (const SerializationError&) {
    return;
  }
  check(backup != nullptr);
  // Every text that decodes is ASCII, so every decoded backup encodes.
  const Bytes again = backup->to_bytes();
  // The same record again (a non-zero initiator byte reads as true and is
  // written as 1; bytes after the last field are not read).
  check(again.size() <= data.size());
  check(ChannelBackupStorage::from_bytes(again)->to_json() == backup->to_json());
  check(ChannelBackupStorage::from_bytes(again)->to_bytes() == again);
}

void backup_text(std::string_view text) {
  try {
    (void)decode_channel_backup_text(text, "fuzz fingerprint");
  } catch (const ValueError&) {
  } catch (const InvalidPassword&) {
  } catch (const SerializationError&) {
  }
}

void connection_string(std::string_view text) {
  try {
    const auto [node_id, rest] = extract_nodeid(text);
    check(node_id.size() == 33);
    if (!rest) return;
    const auto [host, port] = split_host_port(*rest);
    try {
      const LNPeerAddr addr(host, std::stoll(port), node_id);
      check(addr.port() >= 1 && addr.port() <= 65535);
      const auto [host2, port2] = split_host_port(addr.net_addr_str());
      check(LNPeerAddr(host2, std::stoll(port2), node_id) == addr);
    } catch (const ValueError&) {
    } catch (const std::out_of_range&) {  // a port of many digits
    }
  } catch (const ConnStringFormatError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteSpan in(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0:
      backup_bytes(in);
      break;
    case 1:
      backup_text(text);
      break;
    default:
      connection_string(text);
      break;
  }
  return 0;
}
