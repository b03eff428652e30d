// The front ends' view of the process, over the daemon, its network, its
// fiat-rate job and the plugins' hooks.
#include "gui/interfaces/node.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "app/daemon.h"
#include "core/asyncio.h"
#include "core/callback_mgr.h"
#include "core/constants.h"
#include "core/decimal.h"
#include "core/network_util.h"
#include "core/simple_config.h"
#include "gui/interfaces/seam_detail.h"
#include "lightning/ln_services.h"
#include "lightning/lnworker.h"
#include "network/exchange_rate.h"
#include "network/interface_base.h"
#include "network/network.h"
#include "wallet/plugin_hooks.h"
#include "wallet/wallet.h"

namespace vantorel::interfaces {

namespace detail {

// Refuses the two kinds of thread that must not wait: the front end's, and one that runs an event
// loop. Blocking calls run this first, so that a refusal leaves no work half started.
void ThreadRules::assert_may_block(const char* what) const {
  const std::thread::id gui = gui_thread_.load();
  // A default-constructed id stands for no thread. Until set_gui_thread has been called, the GUI
  // check is therefore skipped.
  if (gui != std::thread::id() && gui == std::this_thread::get_id())
    throw std::logic_error(std::string(what) + ": blocking call on the GUI thread");
  // Two loops are asked: the process-wide check first, then the loop of the network, which may be
  // a different one. The network is held weakly, so these rules don't prolong its life, and once
  // it is gone only the first check counts.
  bool on_loop = is_loop_thread();
  if (!on_loop) {
    if (const auto network = network_.lock()) on_loop = network->event_loop().is_loop_thread();
  }
  if (on_loop) throw std::logic_error(std::string(what) + ": blocking call on the event loop thread");
}

}  // namespace detail

namespace {

// Owns one callback registration. Dropping the object releases it just as disconnect() does, so
// whoever subscribes must keep the Handler for as long as events are wanted.
class HandlerImpl final : public Handler {
 public:
  explicit HandlerImpl(CallbackHandle handle) : handle_(std::move(handle)) {}
  ~HandlerImpl() override { handle_.reset(); }
  void disconnect() override { handle_.reset(); }

 private:
  CallbackHandle handle_;
};

// Answers most calls from the network and fiat job taken from the daemon at construction, and
// works offline when either is null. The daemon is held by reference and must outlive the node.
// The wallet views made here share the node's thread rules.
class NodeImpl final : public Node {
 public:
  // Members are initialised in the order of their declaration, so network_ must stay declared
  // before rules_, which is built from it.
  NodeImpl(Daemon& daemon, Plugins* plugins)
      : daemon_(daemon),
        plugins_(plugins),
        network_(daemon.network()),
        fx_(daemon.fx()),
        rules_(std::make_shared<detail::ThreadRules>(network_)) {}

  SimpleConfig& config() override { return daemon_.config(); }
  Plugins* plugins() override { return plugins_; }

  // ---- wallets of the daemon
  std::unique_ptr<Wallet> load_wallet(const std::string& path, const std::optional<std::string>& password) override {
    // The view gets the same rules object as the node, so a GUI thread set later is known to
    // wallets loaded earlier.
    return detail::make_wallet(daemon_.load_wallet(path, password), rules_);
  }
  std::unique_ptr<Wallet> get_wallet(const std::string& path) override {
    return detail::make_wallet(daemon_.get_wallet(path), rules_);
  }
  std::vector<std::string> wallet_keys() override {
    std::vector<std::string> keys;
    for (const auto& entry : daemon_.get_wallets()) keys.push_back(entry.first);
    return keys;
  }
  bool stop_wallet(const std::string& path) override { return daemon_.stop_wallet(path); }

  // ---- network
  NetworkStatus network_status() override {
    NetworkStatus status;
    // Offline, the defaults go back unchanged, with has_network false, so callers should test that
    // flag before they read the heights.
    if (!network_) return status;
    status.has_network = true;
    status.connected = network_->is_connected();
    status.local_height = network_->get_local_height();
    status.server_height = network_->get_server_height();
    status.num_chains = network_->get_blockchains().size();
    status.proxy_enabled = network_->proxy().has_value();
    status.auto_connect = network_->auto_connect();
    if (const auto server = network_->default_server()) status.server = server->to_str();
    return status;
  }

  NetworkParameters get_network_parameters() override {
    // The running network is the authority when there is one. Only offline are the stored settings
    // read, with the same defaults as the struct: auto_connect on, oneserver off.
    NetworkParameters out;
    if (network_) {
      const vantorel::NetworkParameters params = network_->get_parameters();
      if (params.server) out.server = params.server->to_str();
      out.proxy = params.proxy;
      out.auto_connect = params.auto_connect;
      out.oneserver = params.oneserver;
      return out;
    }
    const SimpleConfig& cfg = daemon_.config();
    const json server = cfg.get("server");
    // An unset or non-string value leaves the server empty, which means none chosen.
    if (server.is_string()) out.server = server.get<std::string>();
    out.proxy = deserialize_proxy(cfg.get("proxy"));
    out.auto_connect = cfg.get_bool("auto_connect", true);
    out.oneserver = cfg.get_bool("oneserver", false);
    return out;
  }

  // Replaces the settings as a whole. To change one field, start from get_network_parameters() and
  // pass the rest back unaltered; an empty server here means none, not "keep the current one".
  void set_network_parameters(const NetworkParameters& parameters) override {
    rules_->assert_may_block("set_network_parameters");
    if (!network_) throw std::logic_error("set_network_parameters: no network (offline)");
    vantorel::NetworkParameters params;
    // Parsed before the network is touched, so a malformed server throws with the old settings
    // still in force.
    if (!parameters.server.empty()) params.server = ServerAddr::from_str(parameters.server);
    // A proxy can be absent in two ways, an empty optional or a JSON null inside it. Both become
    // the empty optional, so that a null is not passed on as a proxy.
    if (parameters.proxy && !parameters.proxy->is_null()) params.proxy = parameters.proxy;
    params.auto_connect = parameters.auto_connect;
    params.oneserver = parameters.oneserver;
    // Waits until the network has finished applying the settings, which is why the thread check
    // comes first.
    network_->run_from_another_thread(network_->set_parameters(std::move(params)));
  }

  bool has_gossip() override { return network_ && network_->gossip_state() != nullptr; }
  bool has_local_watchtower() override { return network_ && network_->local_watchtower_state() != nullptr; }
  std::optional<int> gossip_sync_percent() override {
    if (!network_) return std::nullopt;
    const auto gossip = ln::lngossip(*network_);
    if (!gossip) return std::nullopt;
    const auto estimate = gossip->get_sync_progress_estimate();
    if (!estimate) return std::nullopt;
    // The third element of the estimate is the percentage; the other two are not needed here.
    return static_cast<int>(std::get<2>(*estimate));
  }
  std::string banner() override {
    if (!network_) return {};
    const auto text = network_->banner();
    return text ? *text : std::string();
  }
  bool is_testnet() override { return net().TESTNET; }

  // ---- fiat
  bool fx_enabled() override { return fx_ && fx_->is_enabled(); }
  double fx_spot_rate() override {
    // fx_enabled() also covers a null fx_, so the code after this check can use the pointer
    // directly.
    if (!fx_enabled()) return std::numeric_limits<double>::quiet_NaN();
    const Decimal rate = fx_->exchange_rate();
    // A job that is enabled but has no rate yet reports NaN, which is passed on as the double NaN.
    // Callers must test with std::isnan, since NaN compares unequal even to itself.
    if (rate.is_nan()) return std::numeric_limits<double>::quiet_NaN();
    return rate.to_double();
  }
  std::string fx_currency() override { return fx_ ? fx_->get_currency() : std::string(); }
  std::string fx_amount_text(double amount) override {
    // Asks only that the job exists, not that it is enabled, so amounts can be formatted while
    // fiat display is off. Infinities give empty text as well as NaN.
    if (!fx_ || !std::isfinite(amount)) return {};
    // The shortest text that reads back as the same double.
    const auto value = Decimal::parse(fmt::format("{}", amount));
    if (!value) return {};
    return fx_->ccy_amount_str(*value, /*commas=*/false);
  }
  std::string fx_status_text(std::int64_t balance_sat) override {
    if (!fx_enabled()) return {};
    const SimpleConfig& cfg = daemon_.config();
    return fx_->get_fiat_status_text(balance_sat, cfg.get_base_unit(), cfg.get_decimal_point());
  }
  std::string fx_format_amount_and_units(std::int64_t amount_sat) override {
    if (!fx_enabled()) return {};
    return fx_->format_amount_and_units(amount_sat);
  }
  bool fx_history_used_spot() override { return fx_ && fx_->history_used_spot(); }

  // ---- events
  std::unique_ptr<Handler> handle_events(std::vector<std::string> events, EventCallback callback) override {
    // An empty callback is refused at registration, where the mistake was made, and not when the
    // first event arrives.
    if (!callback) throw std::logic_error("handle_events: no callback");
    // The callback is moved into the registered function, which turns the core's arguments into
    // the front ends' event type before calling it.
    auto handle = register_callback(std::move(events), [callback = std::move(callback)](
                                                           const std::string& event, const EventArgs& args) {
      callback(detail::translate_event(event, args));
    });
    return std::make_unique<HandlerImpl>(std::move(handle));
  }

  // ---- hooks without a wallet
  void hook_init_qt(qt::VantorelGui& gui) override { run_hook<hooks::init_qt>(gui); }
  void hook_on_close_window(qt::VantorelWindow& window) override { run_hook<hooks::on_close_window>(window); }
  void hook_create_status_bar(QStatusBar& bar) override { run_hook<hooks::create_status_bar>(bar); }

  // ---- threads
  void set_gui_thread(std::thread::id id) override { rules_->set_gui_thread(id); }
  void assert_may_block(const char* what) override { rules_->assert_may_block(what); }

 private:
  Daemon& daemon_;
  Plugins* plugins_;
  std::shared_ptr<Network> network_;
  std::shared_ptr<FxThread> fx_;
  std::shared_ptr<detail::ThreadRules> rules_;
};

}  // namespace

// The daemon must outlive the returned node, which keeps a reference to it.
std::unique_ptr<Node> make_node(Daemon& daemon, Plugins* plugins) {
  return std::make_unique<NodeImpl>(daemon, plugins);
}

}  // namespace vantorel::interfaces
