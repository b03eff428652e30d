// The wallet node's rater: what it reads of the node, the gossip worker and
// the gossip store.
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "core/asyncio.h"
#include "lightning/channel_db.h"
#include "lightning/ln_services.h"
#include "lightning/lnrater.h"
#include "lightning/lnwallet.h"
#include "network/network.h"

namespace vantorel::ln {
namespace {

// Gives LNRater its view of the node, the network and the gossip store. The node and network are
// held by reference and must outlive this object, while the store is shared and stays alive with
// it.
class WalletRaterHost final : public LNRaterHost {
 public:
  WalletRaterHost(LNWallet& node, Network& network, std::shared_ptr<ChannelDB> db)
      : node_(node), network_(network), db_(std::move(db)) {}

  std::vector<Bytes> channel_peers() const override { return node_.channel_peers(); }
  // Empty while there is no gossip worker or it has no estimate yet; otherwise the third element
  // of its tuple, cast to int.
  std::optional<int> get_sync_progress_estimate() const override {
    const auto gossip = lngossip(network_);
    if (!gossip) return std::nullopt;
    const auto estimate = gossip->get_sync_progress_estimate();
    if (!estimate) return std::nullopt;
    return static_cast<int>(std::get<2>(*estimate));
  }
  std::int64_t local_height() const override { return node_.local_height(); }
  GossipGraphSource& graph_source() override { return *db_; }
  EventLoop& event_loop() override { return network_.event_loop(); }
  Awaitable<void> wait_gossip_loaded() override { co_await db_->wait_data_loaded(); }

 private:
  LNWallet& node_;
  Network& network_;
  std::shared_ptr<ChannelDB> db_;
};

}  // namespace

void LNWallet::make_rater(Network& network) {
  std::shared_ptr<ChannelDB> db = ln::channel_db(network);
  // Returning here leaves lnrater_ as it was, so lnrater() can still give null and callers must
  // check.
  if (!db) {
    logger().info("no gossip store: no node rater");
    return;
  }
  auto host = std::make_shared<WalletRaterHost>(*this, network, std::move(db));
  // The rater is built on a plain reference to the host, so rater_host_ has to keep the host alive
  // beside it.
  auto rater = std::make_shared<LNRater>(*host);
  // Both pointers change under one lock, so lnrater() sees no half-made state.
  std::lock_guard guard(lock());
  lnrater_ = std::move(rater);
  rater_host_ = std::move(host);
}

std::shared_ptr<LNRater> LNWallet::lnrater() const {
  std::lock_guard guard(lock());
  return lnrater_;
}

}  // namespace vantorel::ln
