// libFuzzer target: static channel backups (their bytes and their
// "channel_backup:" texts, which users import) and Lightning connection
// strings ("<node id>@<host>:<port>"), which users type.
//
// The first input byte picks the form; the rest is the input.  A backup
// that decodes must encode to bytes that decode to the same record;
// refusals must be the documented error classes (anything
// else escapes and is reported): for the bytes, only SerializationError.
//
// Connection strings reach the node over RPC (open_channel, add_peer) at
// any length, past what libFuzzer hands a target: one form takes a length
// of up to 2^20 from three bytes and repeats the rest of the input up to
// it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <optional>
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
  // The whole-string check accepts exactly what its pieces accept, with
  // the same address.
  std::optional<ConnectString> whole;
  try {
    whole = parse_connect_str(text);
  } catch (const ConnStringFormatError&) {
  }
  bool accepted = false;
  try {
    const auto [node_id, rest] = extract_nodeid(text);
    check(node_id.size() == 33);
    if (!rest) {
      check(whole && whole->node_id == node_id && !whole->addr);
      return;
    }
    const auto [host, port] = split_host_port(*rest);
    try {
      const LNPeerAddr addr(host, std::stoll(port), node_id);
      check(addr.port() >= 1 && addr.port() <= 65535);
      const auto [host2, port2] = split_host_port(addr.net_addr_str());
      check(LNPeerAddr(host2, std::stoll(port2), node_id) == addr);
      check(whole && whole->addr && *whole->addr == addr);
      accepted = true;
    } catch (const ValueError&) {
    } catch (const std::out_of_range&) {  // a port of many digits
    }
  } catch (const ConnStringFormatError&) {
  }
  if (!accepted) check(!whole);
}

// What split_host_port returns is the text taken apart: the host, in
// brackets or not, then ":<port>" or nothing (port 9735).
void host_port(std::string_view text) {
  std::pair<std::string, std::string> split;
  try {
    split = split_host_port(text);
  } catch (const ConnStringFormatError&) {
    return;
  }
  const auto& [host, port] = split;
  check(!host.empty() && !port.empty());
  check(std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }));
  const std::string tail = ":" + port;
  bool found = false;
  for (const std::string& head : {host, "[" + host + "]"}) {
    found = found || text == head + tail || (port == "9735" && text == head);
  }
  check(found);
}

void long_connection_string(ByteSpan in) {
  if (in.size() < 4) return;
  const std::size_t length = ((std::size_t{in[0]} << 16) | (std::size_t{in[1]} << 8) | in[2]) % (std::size_t{1} << 20);
  const std::string_view unit(reinterpret_cast<const char*>(in.data() + 3), in.size() - 3);
  std::string text;
  text.reserve(length);
  while (text.size() < length) text.append(unit.substr(0, length - text.size()));
  host_port(text);
  connection_string(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteSpan in(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0:
      backup_bytes(in);
      break;
    case 1:
      backup_text(text);
      break;
    case 2:
      host_port(text);
      connection_string(text);
      break;
    default:
      long_connection_string(in);
      break;
  }
  return 0;
}
