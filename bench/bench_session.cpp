// Requests per second on one NotificationSession to a loopback echo server,
// beside the same traffic over a bare Asio socket, in the same run.
//
// The server (here, on its own thread and io_context) answers every
// JSON-RPC line {"id": n, "method": m, "params": p} with
// {"jsonrpc": "2.0", "id": n, "result": p}, in order.
//
// Two patterns, each through the session and through the bare socket:
//   - one at a time: send a request, wait for its reply, repeat;
//   - pipelined: kInFlight requests outstanding at all times.
// The bare client writes the same request text, reads reply lines and
// parses each with nlohmann's parser to match its id: the least a client
// must do.  Counter "req/s" is requests completed per second.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/asyncio.h"
#include "network/interface_base.h"

using namespace vantorel;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr int kRequestsPerRound = 2000;
constexpr int kInFlight = 64;
const std::string kMethod = "blockchain.scripthash.get_history";
const std::string kScriptHash = "8b01df4e368ea28f8dc0423bcf7a4923e3a12d307c875e47a0cfbf90b5c39161";

// The loopback echo server.
class EchoServer {
 public:
  EchoServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EchoServer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept() {
    while (true) {
      tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
      socket.set_option(tcp::no_delay(true));
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }
  static asio::awaitable<void> serve(tcp::socket socket) {
    std::string buffer;
    std::string out;
    try {
      while (true) {
        const std::size_t n =
            co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), '\n', asio::use_awaitable);
        // Answer every complete line in the buffer at once.
        std::size_t begin = 0;
        std::size_t end = n;
        out.clear();
        while (true) {
          const auto request = nlohmann::json::parse(buffer.substr(begin, end - begin));
          nlohmann::json reply{{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", request["params"]}};
          out += reply.dump();
          out += '\n';
          begin = end;
          const std::size_t next = buffer.find('\n', begin);
          if (next == std::string::npos) break;
          end = next + 1;
        }
        buffer.erase(0, begin);
        co_await asio::async_write(socket, asio::buffer(out), asio::use_awaitable);
      }
    } catch (const std::exception&) {
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

EchoServer& server() {
  static EchoServer s;
  return s;
}

json params() { return json::array({kScriptHash}); }

// Runs `task` on `io` on this thread until it ends (the session's reader
// and writer keep the context busy, so it never runs out of work).
template <typename T>
void run(asio::io_context& io, T task) {
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  io.restart();
  while (!done) io.run_one();
  if (error) std::rethrow_exception(error);
}

// ---- Through the session.

asio::awaitable<std::shared_ptr<NotificationSession>> open_session() {
  SessionConnectOptions o;
  o.host = "127.0.0.1";
  o.port = server().port();
  co_return co_await NotificationSession::connect(std::move(o), nullptr);
}

asio::awaitable<void> session_one_at_a_time(std::shared_ptr<NotificationSession> s, int count) {
  for (int i = 0; i < count; ++i) {
    const json result = co_await s->send_request(kMethod, params());
    if (!result.is_array()) throw std::runtime_error("bad reply");
  }
}

asio::awaitable<void> session_worker(std::shared_ptr<NotificationSession> s, std::shared_ptr<int> left) {
  while (*left > 0) {
    --*left;
    const json result = co_await s->send_request(kMethod, params());
    if (!result.is_array()) throw std::runtime_error("bad reply");
  }
}

asio::awaitable<void> session_pipelined(std::shared_ptr<NotificationSession> s, int count) {
  auto ex = co_await asio::this_coro::executor;
  auto left = std::make_shared<int>(count);
  auto done = std::make_shared<int>(0);
  auto finished = std::make_shared<Event>();
  std::exception_ptr failure;
  for (int w = 0; w < kInFlight; ++w) {
    asio::co_spawn(ex, session_worker(s, left), [done, finished, &failure](std::exception_ptr e) {
      if (e && !failure) failure = e;
      if (++*done == kInFlight) finished->set();
    });
  }
  co_await finished->wait();
  if (failure) std::rethrow_exception(failure);
}

void BM_session(benchmark::State& state) {
  const bool pipelined = state.range(0) != 0;
  asio::io_context io;
  std::shared_ptr<NotificationSession> session;
  run(io, [&]() -> asio::awaitable<void> { session = co_await open_session(); }());
  for (auto _ : state) {
    if (pipelined)
      run(io, session_pipelined(session, kRequestsPerRound));
    else
      run(io, session_one_at_a_time(session, kRequestsPerRound));
  }
  run(io, [&]() -> asio::awaitable<void> { co_await session->close(); }());
  session.reset();
  state.counters["req/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kRequestsPerRound, benchmark::Counter::kIsRate);
  state.SetLabel(pipelined ? "pipelined" : "one at a time");
}
BENCHMARK(BM_session)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Over a bare socket.

std::string request_line(long long id) {
  return fmt::format(R"({{"jsonrpc": "2.0", "method": "{}", "params": ["{}"], "id": {}}})", kMethod, kScriptHash,
                     id) +
         "\n";
}

struct BareClient {
  explicit BareClient(asio::io_context& io) : socket(io) {}
  tcp::socket socket;
  std::string buffer;
  long long next_id = 1;

  // Reads one reply line and checks its id.
  asio::awaitable<void> read_reply(long long expected) {
    const std::size_t n =
        co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), '\n', asio::use_awaitable);
    const auto reply = nlohmann::json::parse(std::string_view(buffer).substr(0, n));
    buffer.erase(0, n);
    if (reply["id"].get<long long>() != expected || !reply["result"].is_array()) throw std::runtime_error("bad reply");
  }
};

asio::awaitable<void> bare_one_at_a_time(BareClient& c, int count) {
  for (int i = 0; i < count; ++i) {
    const long long id = c.next_id++;
    const std::string line = request_line(id);
    co_await asio::async_write(c.socket, asio::buffer(line), asio::use_awaitable);
    co_await c.read_reply(id);
  }
}

// Keeps kInFlight requests outstanding: a writer and a reader.
asio::awaitable<void> bare_pipelined(BareClient& c, int count) {
  const long long first = c.next_id;
  c.next_id += count;
  auto ex = co_await asio::this_coro::executor;
  int sent = 0;
  int received = 0;
  Event room;
  room.set();
  std::exception_ptr failure;
  bool writer_done = false;
  Event writer_finished;
  asio::co_spawn(
      ex,
      [&]() -> asio::awaitable<void> {
        while (sent < count) {
          if (sent - received >= kInFlight) {
            room.clear();
            co_await room.wait();
            continue;
          }
          std::string batch;
          while (sent < count && sent - received < kInFlight) batch += request_line(first + sent++);
          co_await asio::async_write(c.socket, asio::buffer(batch), asio::use_awaitable);
        }
      },
      [&](std::exception_ptr e) {
        if (e) failure = e;
        writer_done = true;
        writer_finished.set();
      });
  while (received < count) {
    co_await c.read_reply(first + received);
    ++received;
    room.set();
  }
  if (!writer_done) co_await writer_finished.wait();
  if (failure) std::rethrow_exception(failure);
}

void BM_bare_socket(benchmark::State& state) {
  const bool pipelined = state.range(0) != 0;
  asio::io_context io;
  BareClient client(io);
  client.socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server().port()));
  client.socket.set_option(tcp::no_delay(true));
  for (auto _ : state) {
    if (pipelined)
      run(io, bare_pipelined(client, kRequestsPerRound));
    else
      run(io, bare_one_at_a_time(client, kRequestsPerRound));
  }
  state.counters["req/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kRequestsPerRound, benchmark::Counter::kIsRate);
  state.SetLabel(pipelined ? "pipelined" : "one at a time");
}
BENCHMARK(BM_bare_socket)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
