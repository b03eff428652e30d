// The network window's view over the daemon's network manager and the
// process's header chains.
#include "gui/interfaces/network_view.h"

#include <exception>
#include <memory>
#include <stdexcept>

#include "app/daemon.h"
#include "core/asyncio.h"
#include "core/i18n.h"
#include "core/simple_config.h"
#include "gui/interfaces/node.h"
#include "gui/interfaces/seam_detail.h"
#include "network/blockchain.h"
#include "network/interface.h"
#include "network/interface_base.h"
#include "network/network.h"

namespace vantorel::interfaces {

namespace {

// Name, height, fork point and branch size of a chain.  No lock is held
// across the calls: a chain's own lock must not be taken under the
// registry's, so the values may straddle a swap (the next update mends it).
ChainView chain_view(const Blockchain& chain) {
  ChainView out;
  out.id = chain.get_id();
  out.name = chain.get_name();
  out.height = chain.height();
  out.max_forkpoint = chain.get_max_forkpoint();
  out.branch_size = chain.get_branch_size();
  return out;
}

// Throws with the caller's name in front, as in "follow_chain: no network (offline)". The returned
// shared pointer keeps the network alive while the caller waits on it.
std::shared_ptr<Network> network_of(Node& node, const char* what) {
  const auto network = detail::daemon_of(node).network();
  if (!network) throw std::logic_error(std::string(what) + ": no network (offline)");
  return network;
}

}  // namespace

NetworkView get_network_view(Node& node) {
  NetworkView view;
  const SimpleConfig& config = node.config();
  // These three come from the configuration alone and are set before the network check, so the
  // settings can be shown offline too.
  view.auto_connect_modifiable = config.is_modifiable("auto_connect");
  view.server_modifiable = config.is_modifiable("server");
  view.proxy_modifiable = config.is_modifiable("proxy");
  const auto network = detail::daemon_of(node).network();
  if (!network) return view;
  view.has_network = true;
  const vantorel::NetworkParameters params = network->get_parameters();
  if (params.server) {
    view.main_server = params.server->to_str();
    view.main_server_friendly = params.server->to_friendly_name();
  }
  view.auto_connect = params.auto_connect;
  view.proxy = params.proxy;
  view.num_connections = network->get_interfaces().size();
  view.local_height = network->get_local_height();
  view.servers = network->get_servers();
  // These are separate reads, not one atomic snapshot: a connection may open or close between
  // them, so num_connections need not equal the number of servers listed below.
  const auto main = network->interface();
  const auto followed = network->blockchain();
  const auto by_chain = network->get_blockchains();
  // This copy has no servers filled in. To find the connections on the followed chain, look up its
  // id in view.chains.
  if (followed) view.followed = chain_view(*followed);
  for (const auto& [id, ifaces] : by_chain) {
    const std::shared_ptr<Blockchain> chain = blockchains.get(id);
    // The registry may no longer know an id that the network reported. Its connections are then
    // left out of the chains, though num_connections still counts them.
    if (!chain) continue;
    ChainView c = chain_view(*chain);
    for (const auto& iface : ifaces) {
      ServerView s;
      s.server = iface->server().to_str();
      s.friendly_name = iface->server().to_friendly_name();
      s.net_addr = iface->server().net_addr_str();
      s.host = iface->server().host();
      s.tip = iface->tip();
      // Compares object identity, not addresses. Without a main connection no entry is marked.
      s.is_main = iface == main;
      c.servers.push_back(std::move(s));
    }
    view.chains.push_back(std::move(c));
  }
  return view;
}

// Gives the full form of what the user typed: "example.org:50002" becomes "example.org:50002:s".
// Text that yields no server and text that makes the parser throw both end as none;
// server_text_problem tells the reasons apart.
std::optional<std::string> parse_server_with_inference(const std::string& text) {
  try {
    const auto server = ServerAddr::from_str_with_inference(text);
    if (!server) return std::nullopt;
    return server->to_str();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Runs the same parser as parse_server_with_inference, so the two agree on what is valid, except
// that empty text is reported here as no problem.
std::string server_text_problem(const std::string& text) {
  if (text.empty()) return {};
  std::string reason;
  try {
    // The parser returning nothing, without throwing, means the text was too incomplete to infer a
    // server from, so the hint shows the expected form.
    if (ServerAddr::from_str_with_inference(text)) return {};
    reason = _("Enter the server as host:port (TLS), or host:port:t for a plain connection.");
  } catch (const std::exception& e) {
    const std::string what = e.what();
    // The cause is recognised by the wording of the parser's exception. If that wording changes,
    // the text falls through to the general hint below, so both places must be changed together.
    if (what.find("invalid network protocol") != std::string::npos) {
      reason = _("The last part must be s (TLS) or t (a plain connection).");
    } else if (what.find("invalid host or port") != std::string::npos || what.find("host must not be empty") !=
                                                                               std::string::npos) {
      reason = _("The host must be a name or an IP address, and the port a number from 1 to 65535.");
    } else {
      reason = _("Enter the server as host:port (TLS), or host:port:t for a plain connection.");
    }
  }
  return _("Invalid server") + ": " + reason;
}

void follow_chain(Node& node, const std::string& chain_id) {
  // Checked before anything is scheduled: the call below waits for the event loop, and waiting on
  // the loop's own thread would never end.
  node.assert_may_block("follow_chain");
  const auto network = network_of(node, "follow_chain");
  network->run_from_another_thread(network->follow_chain_given_id(chain_id));
}

void follow_server(Node& node, const std::string& server) {
  node.assert_may_block("follow_server");
  const auto network = network_of(node, "follow_server");
  // The text is parsed on the calling thread, so a malformed one throws before the network is
  // asked for anything. This parser infers nothing, so pass the full "host:port:protocol" form,
  // such as ServerView::server.
  network->run_from_another_thread(network->follow_chain_given_server(ServerAddr::from_str(server)));
}

}  // namespace vantorel::interfaces
