#include "lightning/ln_services.h"

#include <filesystem>

#include "core/simple_config.h"
#include "core/asyncio.h"
#include "lightning/channel_db.h"
#include "lightning/lnrouter.h"
#include "lightning/lnverifier.h"
#include "network/network.h"

namespace vantorel::ln {

LightningNetworkObjects::~LightningNetworkObjects() {
  // The verifier refers to the store: it goes first.
  channel_verifier.reset();
  path_finder.reset();
  channel_db.reset();
}

std::string gossip_db_path(const SimpleConfig& config) {
  return (std::filesystem::path(get_headers_dir(config)) / "gossip_db").string();
}

std::shared_ptr<LightningNetworkObjects> lightning_objects(const Network& network) {
  return std::dynamic_pointer_cast<LightningNetworkObjects>(network.lightning_state());
}

std::shared_ptr<ChannelDB> channel_db(const Network& network) {
  const auto objects = lightning_objects(network);
  return objects ? objects->channel_db : nullptr;
}

namespace {

class Services final : public LightningServices {
 public:
  std::shared_ptr<LightningNetworkState> init_channel_db(Network& network) override {
    auto objects = std::make_shared<LightningNetworkObjects>();
    objects->channel_db = std::make_shared<ChannelDB>(network.event_loop(), gossip_db_path(network.config()));

    // Announcements from peers wait in the verifier until their funding
    // output is proved against our headers.
    auto verifier = std::make_shared<LNChannelVerifier>(network, *objects->channel_db);
    objects->channel_verifier = verifier;
    objects->channel_db->set_channel_verifier(verifier);
    verifier->start();
    objects->path_finder = std::make_shared<LNPathFinder>(*objects->channel_db);

    objects->channel_db->load_data();
    return objects;
  }

  Awaitable<void> stop(LightningNetworkState& state) override {
    auto& objects = dynamic_cast<LightningNetworkObjects&>(state);
    if (objects.channel_verifier) co_await objects.channel_verifier->stop();
  }
};

}  // namespace

void register_lightning_services() { set_lightning_services(std::make_shared<Services>()); }

}  // namespace vantorel::ln
