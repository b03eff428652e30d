// libFuzzer target: mixed gossip batches into a gossip store over a
// temporary file.
//
// Input: one byte of flags, then records of a 2-byte big-endian length and
// a peer message.  Flags: bit 0 admits channel announcements as trusted
// (else they go to a queue that admits them at once with a capacity);
// bit 1 feeds channel updates one by one without signature checks (as
// updates from onion failures arrive) instead of as a checked batch; bit 2
// prunes at the end.  Whatever is fed, the store must not crash, its
// counts must match its maps, and a restart on the same file must give
// the same channels, nodes and policies.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/asyncio.h"
#include "core/json.h"
#include "lightning/channel_db.h"
#include "lightning/lnmsg.h"

using namespace vantorel;
using namespace vantorel::ln;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::int64_t kNow = 1'700'000'000;

EventLoop& loop() {
  static EventLoop* l = [] {
    auto* made = new EventLoop();
    made->start();
    return made;
  }();
  return *l;
}

std::string db_path() {
  static const std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fuzz-gossip-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
  }();
  return dir + "/gossip_db";
}

class AdmitAll : public UnverifiedChannelQueue {
 public:
  ChannelDB* db = nullptr;
  bool add_new_channel_info(const ShortChannelID&, const json& payload) override {
    db->add_verified_channel_info(payload, 100000);
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  std::vector<json> announcements, updates, nodes;
  for (std::size_t i = 1; i + 2 <= size;) {
    const std::size_t len = (static_cast<std::size_t>(data[i]) << 8) | data[i + 1];
    i += 2;
    if (i + len > size) break;
    const ByteSpan raw(data + i, len);
    i += len;
    try {
      auto [type, fields] = decode_msg(raw);
      fields["raw"] = json_bytes(raw);
      if (type == "channel_announcement") announcements.push_back(std::move(fields));
      else if (type == "channel_update") updates.push_back(std::move(fields));
      else if (type == "node_announcement") nodes.push_back(std::move(fields));
    } catch (const MalformedMsg&) {
    } catch (const UnknownMsgType&) {
    }
  }

  std::error_code ec;
  for (const char* suffix : {"", "-journal"}) std::filesystem::remove(db_path() + suffix, ec);
  std::int64_t channels = 0, nodes_n = 0, policies = 0;
  {
    ChannelDB db(loop(), db_path(), [] { return kNow; });
    db.load_data().get();
    auto queue = std::make_shared<AdmitAll>();
    queue->db = &db;
    db.set_channel_verifier(queue);
    db.add_channel_announcement(announcements, (flags & 1) != 0);
    if (flags & 2) {
      for (const auto& u : updates) {
        try {
          db.add_channel_update(u, GOSSIP_MAX_AGE);
        } catch (const VantorelError&) {
        }
      }
    } else {
      db.add_channel_updates(updates, GOSSIP_MAX_AGE);
    }
    db.add_node_announcement(nodes);
    if (flags & 4) {
      db.prune_old_policies(3600);
      db.prune_orphaned_channels();
    }
    const auto graph = db.graph();
    check(static_cast<std::int64_t>(graph->channels.size()) == db.num_channels());
    check(static_cast<std::int64_t>(graph->policies.size()) == db.num_policies());
    check(static_cast<std::int64_t>(graph->nodes.size()) == db.num_nodes());
    const auto parts = db.get_num_channels_partitioned_by_policy_count();
    check(static_cast<std::int64_t>(parts[0] + parts[1] + parts[2]) == db.num_channels());
    (void)db.to_dict();
    channels = db.num_channels();
    nodes_n = db.num_nodes();
    policies = db.num_policies();
  }
  ChannelDB again(loop(), db_path(), [] { return kNow; });
  again.load_data().get();
  check(again.num_channels() == channels);
  check(again.num_nodes() == nodes_n);
  check(again.num_policies() == policies);
  return 0;
}
