// One live connection to one wallet server.
//
// An Interface opens the TCP or TLS connection (through the network's SOCKS
// proxy when one is set), pins the server's certificate on first contact in
// the "certs" directory, negotiates protocol version "1.4" and then runs, in
// its own task group, header following, a keep-alive ping, fee-estimate
// polling and a liveness monitor until the connection ends.  It also offers
// the typed server requests, each of which checks its arguments and
// validates the reply before returning it.
//
// Only the network manager creates interfaces (Interface::create), and only
// one connection attempt is made per object: a lost server is reconnected
// with a new Interface.  Everything runs on the event-loop thread; the
// accessors marked "any thread" may be read from elsewhere.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/asyncio_fwd.h"
#include <nlohmann/json_fwd.hpp>

#include "core/logging.h"
#include "core/network_job.h"
#include "core/version.h"
#include "network/blockchain.h"
#include "network/interface_base.h"

namespace boost::asio::ssl {
class context;
}

namespace vantorel {

using json = nlohmann::ordered_json;
class Event;
class MySocksProxy;
class Network;
class NotificationSession;
class TaskGroup;

// The pinned-certificate file name of a host: the host itself for a DNS
// name or an IPv4 literal; "ipv6_" and the 16 address bytes as 32 lower-case
// hex digits for an IPv6 literal.  A host that is neither a plain DNS name
// nor an IP literal (a path separator, "..", a NUL, an empty label, ...) is
// refused with ValueError before any path is built from it.
std::string pin_file_name_for_host(const std::string& host);

// Base units (per 1000 bytes) of a coin amount in a server reply, exactly:
// the reply's decimal times 10^8, truncated toward zero.  RequestCorrupted
// when the value is not a number or does not fit 64 bits.
std::int64_t coins_to_base_units(const json& value);

class Interface : public Logger,
                  public SessionInterface,
                  public ServerConnectionBase,
                  public std::enable_shared_from_this<Interface> {
 public:
  // Outcome of one header step.
  enum class StepResult { catchup, no_fork, fork };
  static const char* step_result_name(StepResult r);

  // Creates the connection and schedules its run() in the network's task
  // group (from any thread).  ValueError for a host that cannot name a pin
  // file; VantorelError "network is not running" without a task group.
  static std::shared_ptr<Interface> create(Network& network, const ServerAddr& server);
  ~Interface() override;
  Interface(const Interface&) = delete;
  Interface& operator=(const Interface&) = delete;

  std::string diagnostic_name() const override { return server_.net_addr_str(); }

  const ServerAddr& server() const { return server_; }
  const std::string& host() const { return server_.host(); }
  int port() const { return server_.port(); }
  const std::string& protocol() const { return server_.protocol(); }
  Network& network() const { return *network_; }
  const std::string& cert_path() const { return cert_path_; }
  std::shared_ptr<NotificationSession> session() const override { return session_; }
  std::shared_ptr<const MySocksProxy> proxy() const { return proxy_; }
  // The connection's task group (null before the handshake has completed);
  // the main-server jobs run in it.  Loop thread.
  std::shared_ptr<TaskGroup> taskgroup_ptr() const { return taskgroup_; }
  // The same for the main-server jobs, which only run on a ready
  // connection (std::logic_error before the handshake).
  TaskGroup& taskgroup() override;

  // The connection's whole life; never raises (cancellation ends it too).
  Awaitable<void> run();
  // Closes the session after flushing what is buffered.
  Awaitable<void> close();

  // ---- Readiness (loop thread, except the *_now accessors).
  // Ends once the first tip has been processed and a chain chosen;
  // CancelledError when `ready` was cancelled (the connection ended first).
  Awaitable<void> wait_ready();
  // Ends once the connection has ended.
  Awaitable<void> wait_disconnected();
  void cancel_ready();
  bool is_ready() const { return ready_state_.load() == ReadyState::done; }
  bool ready_cancelled() const { return ready_state_.load() == ReadyState::cancelled; }
  bool got_disconnected() const { return disconnected_.load(); }

  // ---- State (any thread).
  std::shared_ptr<Blockchain> blockchain() const;
  std::int64_t tip() const { return tip_.load(); }
  std::optional<BlockHeader> tip_header() const;
  std::map<std::int64_t, std::int64_t> fee_estimates_eta() const;
  bool debug() const { return debug_.load(); }
  void set_debug(bool value) { debug_.store(value); }
  // Chunk indices whose request is under way.
  bool is_chunk_requested(std::int64_t index) const;

  bool is_main_server() const;
  bool is_tor() const;
  // The remote IP of the open session, or none.
  std::optional<std::string> ip_addr() const;
  std::string bucket_based_on_ipaddress();
  static std::string client_name();

  // ---- Typed requests (loop thread).
  Awaitable<BlockHeader> get_block_header(std::int64_t height, std::string mode);
  // (connected, number of headers); none at once with `can_return_early`
  // when that chunk is being requested already.
  Awaitable<std::optional<std::pair<bool, std::int64_t>>> request_chunk(
      std::int64_t height, std::optional<std::int64_t> tip = std::nullopt, bool can_return_early = false);
  Awaitable<json> get_merkle_for_transaction(std::string tx_hash, std::int64_t tx_height);
  Awaitable<std::string> get_transaction(std::string tx_hash,
                                                      std::optional<double> timeout = std::nullopt);
  Awaitable<json> get_history_for_scripthash(std::string sh);
  Awaitable<json> listunspent_for_scripthash(std::string sh);
  Awaitable<json> get_balance_for_scripthash(std::string sh);
  Awaitable<json> get_txid_from_txpos(std::int64_t tx_height, std::int64_t tx_pos, bool merkle);
  Awaitable<json> get_fee_histogram();
  Awaitable<std::string> get_server_banner();
  Awaitable<std::string> get_donation_address();
  Awaitable<std::int64_t> get_relay_fee();
  // -1 when the server has no estimate.
  Awaitable<std::int64_t> get_estimatefee(std::int64_t num_blocks);

  // One round of fee polling: the estimates of FEE_ETA_TARGETS, stored
  // (a negative answer keeps the previous value), then the network's
  // estimates recomputed.  The connection runs it every 60 s.
  Awaitable<void> poll_fee_estimates_once();

  // ---- Header following (loop thread; exposed for tests).
  Awaitable<void> run_fetch_blocks();
  Awaitable<std::pair<StepResult, std::int64_t>> sync_until(
      std::int64_t height, std::optional<std::int64_t> next_height = std::nullopt);
  Awaitable<std::pair<StepResult, std::int64_t>> step(std::int64_t height,
                                                                  std::optional<BlockHeader> header = std::nullopt);

  // ---- SessionInterface.
  const NamedLogger& session_logger() const override { return logger(); }
  bool session_debug_enabled() const override;
  const SimpleConfig* session_config() const override;

 private:
  enum class ReadyState { pending, done, cancelled };
  struct BackwardResult {
    std::int64_t height;
    BlockHeader header;
    std::int64_t bad;
    BlockHeader bad_header;
  };
  struct BinaryResult {
    std::int64_t good;
    std::int64_t bad;
    BlockHeader bad_header;
  };

  Interface(Network& network, const ServerAddr& server);

  Awaitable<std::shared_ptr<boost::asio::ssl::context>> _get_ssl_context();
  Awaitable<void> _try_saving_ssl_cert_for_first_time(
      std::shared_ptr<boost::asio::ssl::context> ca_ssl_context);
  bool _is_saved_ssl_cert_available();
  Awaitable<bool> _is_server_ca_signed(std::shared_ptr<boost::asio::ssl::context> ca_ssl_context);
  Awaitable<std::vector<std::uint8_t>> _fetch_certificate();
  void _save_certificate(const std::vector<std::uint8_t>& der);
  std::optional<std::string> _get_expected_fingerprint() const;
  // Whether a certificate has the configured fingerprint (true without one).
  bool _matches_expected_fingerprint(const std::vector<std::uint8_t>& der) const;
  void _verify_certificate_fingerprint(const std::vector<std::uint8_t>& der);
  std::shared_ptr<boost::asio::ssl::context> make_ca_context() const;

  Awaitable<void> open_session(std::shared_ptr<boost::asio::ssl::context> ssl_context,
                                            bool exit_early = false);
  Awaitable<std::shared_ptr<NotificationSession>> connect_session(
      std::shared_ptr<boost::asio::ssl::context> ssl_context, bool host_name_check);
  Awaitable<void> ping();
  Awaitable<void> monitor_connection();
  Awaitable<void> request_fee_estimates();
  void _mark_ready();
  void set_blockchain(std::shared_ptr<Blockchain> chain);

  Awaitable<void> _process_header_at_tip();
  Awaitable<BackwardResult> _search_headers_backwards(std::int64_t height, BlockHeader header);
  Awaitable<BinaryResult> _search_headers_binary(std::int64_t height, std::int64_t bad,
                                                              BlockHeader bad_header,
                                                              std::shared_ptr<Blockchain> chain);
  Awaitable<std::pair<StepResult, std::int64_t>> _resolve_potential_chain_fork_given_forkpoint(
      std::int64_t good, std::int64_t bad, BlockHeader bad_header);
  static void _assert_header_does_not_check_against_any_chain(const BlockHeader& header);
  std::int64_t max_checkpoint() const;
  Awaitable<json> send(std::string method, json params, std::optional<double> timeout = std::nullopt);

  Network* network_;
  ServerAddr server_;
  std::shared_ptr<const MySocksProxy> proxy_;
  std::string cert_path_;
  std::shared_ptr<NotificationSession> session_;
  std::shared_ptr<TaskGroup> taskgroup_;

  std::atomic<ReadyState> ready_state_{ReadyState::pending};
  std::unique_ptr<Event> ready_event_;
  std::atomic<bool> disconnected_{false};
  std::unique_ptr<Event> disconnected_event_;

  mutable std::mutex state_mutex_;  // blockchain, tip header, fee estimates, chunks, bucket
  std::shared_ptr<Blockchain> blockchain_;
  std::atomic<std::int64_t> tip_{0};
  std::optional<BlockHeader> tip_header_;
  std::map<std::int64_t, std::int64_t> fee_estimates_eta_;
  std::set<std::int64_t> requested_chunks_;
  std::string ipaddr_bucket_;
  std::atomic<bool> debug_{false};
  // The pinned certificate disagrees with the configured fingerprint: the
  // server's own is fetched and, if it matches, pinned instead.
  bool replace_pin_ = false;
};

}  // namespace vantorel
