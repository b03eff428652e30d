/*
 * Gives a test its own event loop, data directory and network, and serves a fixed header list to
 * wallets over loopback. NetworkEnv installs its loop before the network exists and stops it only
 * after the network is gone. In HeaderChainServer one thread accepts connections and hands each to
 * a thread of its own, which reads a line of JSON, answers it and writes a line back. These
 * threads share the headers without a lock, since the list is filled before they start; the
 * request counts and socket lists change under the mutex.
 */
#include "tests/support/network_env.h"

#include <map>
#include <optional>

#include <sys/socket.h>

#include <boost/asio.hpp>

#include "core/callback_mgr.h"
#include "core/constants.h"
#include "network/blockchain.h"

namespace vantorel::test_support {

NetworkEnv::NetworkEnv(nlohmann::ordered_json options, void (*select_network)()) : scope_(select_network) {
  loop = std::make_shared<EventLoop>();
  loop->start();
  // Read before set_event_loop replaces it, so that the destructor can put it back.
  previous_ = get_event_loop();
  set_event_loop(loop);
  callback_mgr().set_loop(loop);
  // The callback captures a copy of the path, so it does not refer to this local after the
  // constructor returns.
  const std::string d = dir.str();
  config = std::make_unique<SimpleConfig>(options, SimpleConfig::ReadUserConfig{},
                                          [d] { return std::optional<std::string>(d); });
}

NetworkEnv::~NetworkEnv() {
  // The network stops while its loop still runs, since its shutdown may need the loop.
  stop_network();
  // stop_network returns early without a network, so chains loaded without one are dropped here.
  blockchains.clear();
  clear_chainwork_cache();
  set_event_loop(previous_);
  loop->stop();
  loop->join();
}

Network& NetworkEnv::start_network() {
  // An earlier network would be replaced without its stop(), so call stop_network between two
  // starts.
  network = std::make_unique<Network>(*config);
  network->start();
  return *network;
}

void NetworkEnv::stop_network() {
  if (!network) return;
  network->stop();
  network.reset();
  blockchains.clear();
}

std::shared_ptr<Interface> NetworkEnv::connect(const std::string& server) {
  // Dereferences `network`, so start_network must come first.
  return Interface::create(*network, ServerAddr::from_str(server));
}

bool NetworkEnv::wait_ready(const std::shared_ptr<Interface>& iface, std::chrono::seconds limit) {
  try {
    run_sync(*loop, iface->wait_ready(), limit);
    // Cancellation alone becomes false; other exceptions leaving run_sync reach the test.
    return true;
  } catch (const CancelledError&) {
    return false;
  }
}

bool NetworkEnv::wait_disconnected(const std::shared_ptr<Interface>& iface, std::chrono::milliseconds limit) {
  return wait_until([&] { return iface->got_disconnected(); }, limit);
}

// ---------------------------------------------------------------------------

struct HeaderChainServer::Impl {
  using tcp = boost::asio::ip::tcp;
  // The index is the height: headers[0] is the genesis header.
  std::vector<std::string> headers;
  boost::asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::thread accept_thread;
  mutable std::mutex mutex;
  std::map<std::string, int> counts;
  // Borrowed from the serving threads. serve() removes its entry under the mutex before it gives
  // the socket up, so the destructor does not reach a dead one.
  std::vector<tcp::socket*> sockets;
  std::vector<std::unique_ptr<tcp::socket>> done;
  std::vector<std::thread> threads;

  nlohmann::ordered_json answer(const std::string& method, const nlohmann::ordered_json& params) const {
    using json = nlohmann::ordered_json;
    const auto tip = static_cast<long long>(headers.size()) - 1;
    if (method == "server.version") return json::array({"HeaderChainServer", "1.4"});
    if (method == "blockchain.headers.subscribe") return json{{"height", tip}, {"hex", headers.back()}};
    if (method == "blockchain.block.header") {
      const long long h = params.at(0).get<long long>();
      // Heights are signed, so -1 is refused here instead of wrapping to a huge index.
      if (h < 0 || h > tip) throw std::out_of_range("no such height");
      return headers[static_cast<std::size_t>(h)];
    }
    if (method == "blockchain.block.headers") {
      const long long start = params.at(0).get<long long>();
      const long long count = params.at(1).get<long long>();
      std::string hex;
      long long n = 0;
      // Stops at the tip or at `count`. With 5 headers, start 3 and count 10 give heights 3 and 4,
      // so n is 2; a start beyond the tip gives 0 and an empty string.
      for (long long h = start; h <= tip && n < count && h >= 0; ++h, ++n) hex += headers[static_cast<std::size_t>(h)];
      return json{{"count", n}, {"hex", hex}, {"max", 2016}};
    }
    if (method == "blockchain.estimatefee") return -1;
    if (method == "blockchain.relayfee") return 0;
    if (method == "server.banner" || method == "server.donation_address") return "";
    if (method == "server.peers.subscribe" || method == "mempool.get_fee_histogram" ||
        method == "blockchain.scripthash.get_history")
      return json::array();
    if (method == "server.ping" || method == "blockchain.scripthash.subscribe") return nullptr;
    throw std::invalid_argument("unknown method");
  }

  void serve(std::unique_ptr<tcp::socket> sock) {
    std::string buffer;
    boost::system::error_code ec;
    for (;;) {
      const std::size_t n = boost::asio::read_until(*sock, boost::asio::dynamic_buffer(buffer), '\n', ec);
      if (ec) break;
      const auto req = nlohmann::ordered_json::parse(buffer.substr(0, n - 1), nullptr, false);
      // read_until may have read past the line end; what follows it stays for the next turn.
      buffer.erase(0, n);
      if (!req.is_object()) break;
      const std::string method = req.value("method", "");
      {
        std::lock_guard lock(mutex);
        // Counted before the answer, so refused and unknown methods count too, and a client
        // holding its reply is already counted.
        ++counts[method];
      }
      nlohmann::ordered_json reply{{"jsonrpc", "2.0"}, {"id", req["id"]}};
      try {
        reply["result"] = answer(method, req.value("params", nlohmann::ordered_json::array()));
      } catch (const std::exception& e) {
        reply["error"] = {{"code", 1}, {"message", e.what()}};
      }
      boost::asio::write(*sock, boost::asio::buffer(reply.dump() + "\n"), ec);
      if (ec) break;
    }
    std::lock_guard lock(mutex);
    std::erase(sockets, sock.get());
    sock->close(ec);
    done.push_back(std::move(sock));
  }
};

HeaderChainServer::HeaderChainServer(std::vector<std::string> headers_hex) : impl_(std::make_unique<Impl>()) {
  using tcp = boost::asio::ip::tcp;
  impl_->headers = std::move(headers_hex);
  if (impl_->headers.empty()) throw std::invalid_argument("a chain has at least its genesis header");
  impl_->acceptor.open(tcp::v4());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  // Port 0 lets the system pick a free port, read back below.
  impl_->acceptor.bind(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept_thread = std::thread([impl = impl_.get()] {
    for (;;) {
      auto sock = std::make_unique<tcp::socket>(impl->ioc);
      boost::system::error_code ec;
      impl->acceptor.accept(*sock, ec);
      if (ec || impl->stopping) return;
      std::lock_guard lock(impl->mutex);
      impl->sockets.push_back(sock.get());
      impl->threads.emplace_back([impl, s = std::move(sock)]() mutable { impl->serve(std::move(s)); });
    }
  });
}

HeaderChainServer::~HeaderChainServer() {
  impl_->stopping = true;
  boost::system::error_code ec;
  // The shutdown wakes the accepting thread; the acceptor is closed only
  // once that thread is done with it.
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  // Once this thread has ended `threads` no longer grows, so it can be joined below without the
  // mutex.
  impl_->accept_thread.join();
  impl_->acceptor.close(ec);
  {
    std::lock_guard lock(impl_->mutex);
    // Wakes threads blocked in a read. They need the mutex to finish, so it is released before the
    // joins.
    for (auto* s : impl_->sockets) s->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  }
  for (auto& t : impl_->threads) t.join();
}

std::string HeaderChainServer::server_string() const { return "127.0.0.1:" + std::to_string(impl_->port) + ":t"; }

int HeaderChainServer::count(const std::string& method) const {
  std::lock_guard lock(impl_->mutex);
  const auto it = impl_->counts.find(method);
  return it == impl_->counts.end() ? 0 : it->second;
}

}  // namespace vantorel::test_support
