// The network window's view of the network: connections per header chain,
// known servers, the followed chain and the settings that may be changed,
// as plain values; and the calls that make the network follow a chain or a
// server.  Reads are snapshots and never wait on the event loop; the
// follow calls are blocking (not on the GUI or event-loop thread).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
// Complete: the plain values below hold JSON by value.
#include <nlohmann/json.hpp>

namespace vantorel::interfaces {

class Node;

// One open connection.
struct ServerView {
  // "host:port:protocol".
  std::string server;
  // "host:port" for TLS servers, the full text otherwise.
  std::string friendly_name;
  // "host:port" (an IPv6 host in brackets) and the host alone.
  std::string net_addr;
  std::string host;
  // The server's announced tip height.
  std::int64_t tip = 0;
  // The network's main connection.
  bool is_main = false;
};

// One header chain.
struct ChainView {
  std::string id;
  std::string name;
  std::int64_t height = 0;
  std::int64_t max_forkpoint = 0;
  std::int64_t branch_size = 0;
  // The open connections on it (empty for the followed chain of a network
  // without connections).
  std::vector<ServerView> servers;
};

struct NetworkView {
  bool has_network = false;
  // Open connections.
  std::size_t num_connections = 0;
  std::int64_t local_height = 0;
  // The chosen main server as "host:port:protocol" and its friendly name;
  // empty for none.
  std::string main_server;
  std::string main_server_friendly;
  bool auto_connect = true;
  // The proxy map, none without a proxy.
  std::optional<json> proxy;
  // Chains that open connections follow and the chain registry knows, in
  // the order of their ids.
  std::vector<ChainView> chains;
  // The chain the main connection follows (the last known one without a
  // main connection); none before any chain is loaded.
  std::optional<ChainView> followed;
  // Known servers: host -> {protocol letter: port text, ...}.
  json servers = json::object();
  // What the configuration lets the user change (false for keys given on
  // the command line).
  bool auto_connect_modifiable = true;
  bool server_modifiable = true;
  bool proxy_modifiable = true;
};

// The snapshot; without a network (offline) has_network is false and only
// the settings' modifiability is filled in.
NetworkView get_network_view(Node& node);

// A server text with its missing parts inferred ("host:port" is TLS) as
// "host:port:protocol"; none for empty text, text without a port, or one
// that does not parse (a bad port, host or protocol letter).
std::optional<std::string> parse_server_with_inference(const std::string& text);
// Why a server text does not parse, worded for the user; empty when it
// parses (and for an empty text).
std::string server_text_problem(const std::string& text);

// Blocking.  Makes the network follow the chain with that id (ValueError
// "blockchain <id> not found" for an unknown one), or the chain of the open
// connection to that server (nothing when it is not connected).
// std::logic_error offline and on the GUI and event-loop threads.
void follow_chain(Node& node, const std::string& chain_id);
void follow_server(Node& node, const std::string& server);

}  // namespace vantorel::interfaces
