// The connection: TLS context and certificate pinning, the version
// handshake and the connection tasks.  Header following and the typed
// requests are in interface_requests.cpp.
#include "network/interface.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ssl.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/asyncio.h"
#include "core/callback_mgr.h"
#include "core/crypto.h"
#include "core/fee_policy.h"
#include "core/json.h"
#include "core/literal.h"
#include "core/network_util.h"
#include "core/simple_config.h"
#include "core/socks.h"
#include "core/util.h"
#include "core/version.h"
#include "network/network.h"
#include "wallet/pem.h"
#include "wallet/x509.h"

namespace vantorel {

namespace ssl = boost::asio::ssl;

namespace {

// A DNS name of letters, digits, '-' and '_' in non-empty labels of at most
// 63 characters (a final dot allowed), at most 253 characters in all.
bool is_plain_dns_name(std::string_view host) {
  // The length is tested before a final dot is dropped, so the dot counts towards the 253.
  if (host.empty() || host.size() > 253) return false;
  if (host.back() == '.') host.remove_suffix(1);
  // A lone "." is empty once its dot is gone and is refused here. ".." becomes "." and fails in
  // the loop on its empty first label.
  if (host.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = host.find('.', start);
    if (end == std::string_view::npos) end = host.size();
    const std::string_view label = host.substr(start, end - start);
    if (label.empty() || label.size() > 63) return false;
    // Reading each character as unsigned char matters: std::isalnum is undefined for negative
    // values, which a plain char can hold for bytes above 127.
    for (unsigned char c : label)
      if (!(std::isalnum(c) || c == '-' || c == '_')) return false;
    if (end == host.size()) return true;
    start = end + 1;
  }
}

// Yields the 16 address bytes, or none for text that is not an IPv6 literal. The colon test comes
// first because an IPv6 literal has at least two, while a DNS name or dotted IPv4 address has
// none.
std::optional<boost::asio::ip::address_v6::bytes_type> ipv6_bytes(const std::string& host) {
  if (host.find(':') == std::string::npos) return std::nullopt;
  // Without a '%', find returns npos and substr keeps the whole string; "fe80::1%eth0" is cut to
  // "fe80::1".
  const std::string addr_part = host.substr(0, host.find('%'));  // the zone names no address byte
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address_v6(addr_part, ec);
  if (ec) return std::nullopt;
  return addr.to_bytes();
}

std::string hex_lower(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    // High half first: the byte 0xa7 gives 'a' (10), then '7'.
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// What ended a connection task, for the log line of run().
std::string error_text(const std::exception_ptr& e) {
  // An exception_ptr can be looked into only by rethrowing it, so e must not be null here.
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

// Gives the held exception as an E, matched as a catch clause would match it (derived types too),
// or nullptr for another type. The pointer refers to the exception object itself, so the caller
// must keep e alive while using it; e must not be null.
template <typename E>
const E* as(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const E& ex) {
    return &ex;
  } catch (...) {
  }
  return nullptr;
}

}  // namespace

std::string pin_file_name_for_host(const std::string& host) {
  // A std::string can carry a NUL, but file calls stop at it, so the name checked and the file
  // opened could differ.
  if (host.find('\0') != std::string::npos) throw ValueError("refusing host name with a NUL byte");
  // Naming by address bytes makes different spellings of one address share a pin: "::1" gives
  // "ipv6_", 31 zeros and a 1. It also keeps ':' and any zone text out of the file name.
  if (auto v6 = ipv6_bytes(host); v6 && is_ip_address(host)) {
    return "ipv6_" + hex_lower(std::vector<std::uint8_t>(v6->begin(), v6->end()));
  }
  if (is_ip_address(host) || is_plain_dns_name(host)) return host;
  throw ValueError("refusing host name as a certificate file name: " + to_literal_string(host));
}

const char* Interface::step_result_name(StepResult r) {
  switch (r) {
    case StepResult::catchup: return "catchup";
    case StepResult::no_fork: return "no_fork";
    case StepResult::fork: return "fork";
  }
  return "?";
}

Interface::Interface(Network& network, const ServerAddr& server)
    : Logger("network.Interface", 'i'),
      network_(&network),
      server_(server),
      proxy_(network.socks_proxy()),
      ready_event_(std::make_unique<Event>()),
      disconnected_event_(std::make_unique<Event>()) {
  // A refused host throws from here, so create() fails before any task has been spawned.
  cert_path_ = (std::filesystem::path(network.certs_dir()) / pin_file_name_for_host(server.host())).string();
}

Interface::~Interface() = default;

std::shared_ptr<Interface> Interface::create(Network& network, const ServerAddr& server) {
  // The constructor is private, which rules out std::make_shared. The object must be owned by a
  // shared_ptr before run() starts, because run() calls shared_from_this().
  std::shared_ptr<Interface> iface(new Interface(network, server));
  std::shared_ptr<TaskGroup> group = network.taskgroup();
  if (!group) throw VantorelError("network is not running");
  group->spawn(iface->run());
  return iface;
}

std::string Interface::client_name() { return fmt::format("vantorel/{}", VANTOREL_VERSION); }

bool Interface::session_debug_enabled() const { return debug() || network_->debug(); }
const SimpleConfig* Interface::session_config() const { return &network_->config(); }

// While the network has a current main interface, only that very object qualifies. Before that,
// the address is compared with the default server, so a connection still being set up can count as
// main; the fingerprint check and the raised log level in run() depend on this.
bool Interface::is_main_server() const {
  const auto main = network_->interface();
  if (main) return main.get() == this;
  const auto chosen = network_->default_server();
  return chosen && *chosen == server_;
}

bool Interface::is_tor() const { return lower(host()).ends_with(".onion"); }

// None until open_session() has stored the session; the short probe and certificate sessions are
// not stored and do not count.
std::optional<std::string> Interface::ip_addr() const {
  if (!session_) return std::nullopt;
  std::string addr = session_->remote_address();
  if (addr.empty()) return std::nullopt;
  return addr;
}

// Computed once and then served from the cache, with an empty string meaning "not yet computed".
// The mutex is released during the computation, so two threads may both compute it and the later
// store wins.
std::string Interface::bucket_based_on_ipaddress() {
  {
    std::lock_guard lock(state_mutex_);
    if (!ipaddr_bucket_.empty()) return ipaddr_bucket_;
  }
  const std::string bucket = bucket_for_address(host(), ip_addr().value_or(""));
  std::lock_guard lock(state_mutex_);
  ipaddr_bucket_ = bucket;
  return bucket;
}

// Throws rather than returning null, for callers that need a completed handshake; taskgroup_ptr()
// is the accessor that may return null.
TaskGroup& Interface::taskgroup() {
  if (!taskgroup_) throw std::logic_error("Interface: no task group before the handshake");
  return *taskgroup_;
}

// Returns a copy of the pointer taken under the lock, so the caller's chain stays alive even if
// set_blockchain() replaces it meanwhile.
std::shared_ptr<Blockchain> Interface::blockchain() const {
  std::lock_guard lock(state_mutex_);
  return blockchain_;
}

void Interface::set_blockchain(std::shared_ptr<Blockchain> chain) {
  std::lock_guard lock(state_mutex_);
  blockchain_ = std::move(chain);
}

std::optional<BlockHeader> Interface::tip_header() const {
  std::lock_guard lock(state_mutex_);
  return tip_header_;
}

std::map<std::int64_t, std::int64_t> Interface::fee_estimates_eta() const {
  std::lock_guard lock(state_mutex_);
  return fee_estimates_eta_;
}

bool Interface::is_chunk_requested(std::int64_t index) const {
  std::lock_guard lock(state_mutex_);
  return requested_chunks_.count(index) != 0;
}

// ---------------------------------------------------------------------------
// Readiness.

asio::awaitable<void> Interface::wait_ready() {
  // Holds a reference across the suspension, so the object outlives the wait even if other owners
  // let go.
  auto self = shared_from_this();
  // The event is set for both outcomes, so waking up proves nothing by itself; the state is read
  // again afterwards to tell done from cancelled.
  if (ready_state_.load() == ReadyState::pending) co_await ready_event_->wait();
  if (ready_state_.load() == ReadyState::cancelled) throw CancelledError();
}

asio::awaitable<void> Interface::wait_disconnected() {
  auto self = shared_from_this();
  co_await disconnected_event_->wait();
}

// The exchange succeeds only from pending. A connection that became ready therefore stays done,
// and run() can call this at its end without checking first.
void Interface::cancel_ready() {
  ReadyState expected = ReadyState::pending;
  if (ready_state_.compare_exchange_strong(expected, ReadyState::cancelled)) ready_event_->set();
}

// Moves the connection from pending to done and chooses its chain. Repeated calls return early and
// leave the chain as it is; a call after cancel_ready() throws, which ends the connection.
void Interface::_mark_ready() {
  if (ready_state_.load() == ReadyState::cancelled)
    throw GracefulDisconnect("conn establishment was too slow; *ready* future was cancelled");
  if (ready_state_.load() == ReadyState::done) return;
  const auto header = tip_header();
  // The chain that the tip header checks against is preferred; the best known chain is the
  // fallback when there is none.
  std::shared_ptr<Blockchain> chain = check_header(header);
  if (!chain) chain = get_best_chain();
  set_blockchain(chain);
  logger().info(fmt::format("set blockchain with height {}", chain->height()));
  // The chain is set before the state, and the state before the event, so a task woken in
  // wait_ready() finds both in place.
  ready_state_.store(ReadyState::done);
  ready_event_->set();
}

// ---------------------------------------------------------------------------
// TLS context and certificate pinning.

std::shared_ptr<ssl::context> Interface::make_ca_context() const {
  return make_ca_ssl_context(network_->ca_bundle_path());
}

// The setting applies to the main server alone; for other connections, and for a value that is
// missing, empty or not a string, there is no expected fingerprint.
std::optional<std::string> Interface::_get_expected_fingerprint() const {
  if (!is_main_server()) return std::nullopt;
  const json fp = network_->config().get("serverfingerprint");
  if (!fp.is_string() || fp.get_ref<const std::string&>().empty()) return std::nullopt;
  return fp.get<std::string>();
}

// Compares the SHA-256 of the DER bytes as hex. Letter case is ignored, but nothing else is
// normalised: the setting must be 64 hex digits, and separators such as ':' make it differ.
bool Interface::_matches_expected_fingerprint(const std::vector<std::uint8_t>& der) const {
  const auto expected = _get_expected_fingerprint();
  if (!expected) return true;
  return hex_lower(sha256(ByteSpan(der.data(), der.size()))) == lower(*expected);
}

// The throwing form of the check, which also notifies "cert_mismatch" listeners. Without a
// configured fingerprint it does nothing, not even log.
void Interface::_verify_certificate_fingerprint(const std::vector<std::uint8_t>& der) {
  if (!_get_expected_fingerprint()) return;
  if (!_matches_expected_fingerprint(der)) {
    trigger_callback("cert_mismatch");
    throw ErrorSSLCertFingerprintMismatch("Refusing to connect to server due to cert fingerprint mismatch");
  }
  logger().info("cert fingerprint verification passed");
}

// The pin file has three states: absent means nothing is known yet, empty marks a CA-signed
// server, and anything else must be a PEM certificate. True means the file can be used as it
// stands; false sends _get_ssl_context() on to fetch a certificate; an unreadable or unparsable
// file throws and ends the connection.
bool Interface::_is_saved_ssl_cert_available() {
  std::error_code ec;
  if (!std::filesystem::exists(cert_path_, ec)) return false;
  std::string contents;
  {
    std::ifstream in(cert_path_, std::ios::binary);
    if (!in) throw ErrorParsingSSLCert("cannot read " + cert_path_);
    std::ostringstream ss;
    ss << in.rdbuf();
    contents = ss.str();
  }
  if (contents.empty()) {
    // CA-signed server.
    if (_get_expected_fingerprint())
      throw InvalidOptionCombination("cannot use --serverfingerprint with CA signed servers");
    return true;
  }
  std::optional<X509> cert;
  Bytes der;
  try {
    // The DER bytes are kept beside the parsed certificate because the fingerprint below is taken
    // over them.
    der = dePem(contents, "CERTIFICATE");
    cert.emplace(ByteSpan(der.data(), der.size()));
  } catch (const std::exception& e) {
    logger().info(std::string("error parsing already saved cert: ") + e.what());
    throw ErrorParsingSSLCert(e.what());
  }
  try {
    cert->check_date();
  } catch (const CertificateError& e) {
    logger().info(std::string("certificate has expired: ") + e.what());
    // Once the file is gone, the first-contact path finds no pin and stores the server's present
    // certificate.
    std::filesystem::remove(cert_path_, ec);
    return false;
  }
  if (!_matches_expected_fingerprint(der)) {
    // The fingerprint the user gives decides, not an older pin: the pin is
    // replaced by the server's certificate if that one matches it (and
    // stays as it is when the server's does not match either).
    replace_pin_ = true;
    return false;
  }
  _verify_certificate_fingerprint(der);
  return true;
}

// Makes a trial connection with the CA context and the host name check. Only a certificate
// verification failure answers false; other connection errors pass through, so a network fault is
// not mistaken for a self-signed certificate.
asio::awaitable<bool> Interface::_is_server_ca_signed(std::shared_ptr<ssl::context> ca_ssl_context) {
  try {
    co_await open_session(ca_ssl_context, /*exit_early=*/true);
  } catch (const ConnectError& e) {
    if (e.is_certificate_verification_failure()) co_return false;
    throw;
  }
  co_return true;
}

// Connects with verification off merely to read the certificate the server presents, then closes.
// Nothing is decided about it here: the caller checks the fingerprint, if one is set, before
// saving.
asio::awaitable<std::vector<std::uint8_t>> Interface::_fetch_certificate() {
  auto session = co_await connect_session(make_unverified_ssl_context(), /*host_name_check=*/false);
  std::vector<std::uint8_t> der = session->peer_certificate_der();
  co_await session->close();
  co_return der;
}

// An empty der writes an empty file, the mark of a CA-signed server that _get_ssl_context() looks
// for; otherwise the certificate is stored as PEM.
void Interface::_save_certificate(const std::vector<std::uint8_t>& der) {
  const std::string text = der.empty() ? std::string() : pem(ByteSpan(der.data(), der.size()), "CERTIFICATE");
  // Written beside the pin and renamed over it, so that another connection
  // to the same host never reads a half-written (or emptied) pin.
  static std::atomic<unsigned> counter{0};
  // The process id separates processes and the counter separates saves within one, so two writers
  // do not share a temporary file. Process 4242 would first use the suffix ".tmp-4242-0".
  const std::string tmp_path = fmt::format("{}.tmp-{}-{}", cert_path_, ::getpid(), counter.fetch_add(1));
  const int fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw FileSystemError(errno, "cannot write " + cert_path_ + ": " + std::strerror(errno));
  // The error number is passed by value because close and unlink may overwrite errno before the
  // message is built.
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmp_path.c_str());
    throw FileSystemError(err, "cannot write " + cert_path_ + ": " + std::strerror(err));
  };
  std::size_t done = 0;
  while (done < text.size()) {
    // A write may take fewer bytes than asked: if 1500 of 2000 are accepted, the next round sends
    // the remaining 500. An interrupted call is repeated from the same place.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // The data is flushed before the rename, so that a crash does not leave the pin's name on
  // contents that never reached the disk.
  if (::fsync(fd) != 0) fail(errno);
  ::close(fd);
  if (::rename(tmp_path.c_str(), cert_path_.c_str()) != 0) {
    // Saved at once, since the unlink that follows can change errno.
    const int err = errno;
    ::unlink(tmp_path.c_str());
    throw FileSystemError(err, "cannot write " + cert_path_ + ": " + std::strerror(err));
  }
}

// Learns how to verify this server and writes the pin file. Connection, proxy and file errors are
// turned into ErrorGettingSSLCertFromServer, which run() logs as an ordinary disconnect.
asio::awaitable<void> Interface::_try_saving_ssl_cert_for_first_time(std::shared_ptr<ssl::context> ca_ssl_context) {
  std::exception_ptr failure;
  try {
    const bool ca_signed = co_await _is_server_ca_signed(ca_ssl_context);
    if (ca_signed) {
      if (_get_expected_fingerprint())
        throw InvalidOptionCombination("cannot use --serverfingerprint with CA signed servers");
      _save_certificate({});
      co_return;
    }
    std::error_code ec;
    // Another connection to this host may have pinned it meanwhile.
    if (!replace_pin_ && std::filesystem::exists(cert_path_, ec)) co_return;
    // Only an empty certificate leads to another try, a second later; a failed connection throws
    // out of the loop at once.
    for (int attempt = 0; attempt < 10; ++attempt) {
      std::vector<std::uint8_t> der = co_await _fetch_certificate();
      if (!der.empty()) {
        // Checked before saving, so a mismatch leaves the existing pin untouched.
        _verify_certificate_fingerprint(der);
        _save_certificate(der);
        if (replace_pin_)
          logger().warning(fmt::format("replaced the pinned certificate \"{}\", which did not match "
                                       "--serverfingerprint, by the server's certificate, which matches it",
                                       cert_path_));
        co_return;
      }
      co_await sleep(std::chrono::seconds(1));
    }
    throw GracefulDisconnect("could not get certificate after 10 tries");
  } catch (const ConnectError&) {
    failure = std::current_exception();
  } catch (const ProxyError&) {
    failure = std::current_exception();
  } catch (const boost::system::system_error& e) {
    // An aborted operation is how asio reports cancellation. It must pass unchanged, or run()
    // would log a certificate failure instead of a cancelled task.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    failure = std::current_exception();
  } catch (const FileSystemError&) {
    failure = std::current_exception();
  }
  throw ErrorGettingSSLCertFromServer(error_text(failure));
}

asio::awaitable<std::shared_ptr<ssl::context>> Interface::_get_ssl_context() {
  // Only protocol "s" uses TLS; a null context makes connect_session() open a plain connection.
  if (protocol() != "s") co_return nullptr;
  auto ca_context = make_ca_context();
  if (!_is_saved_ssl_cert_available()) co_await _try_saving_ssl_cert_for_first_time(ca_context);
  std::error_code ec;
  // An empty file selects the CA context. If the size cannot be read, file_size returns the
  // largest value and sets ec, so the pinned context is chosen and an error does not switch to CA
  // checking.
  if (std::filesystem::file_size(cert_path_, ec) == 0 && !ec) co_return ca_context;
  co_return make_pinned_ssl_context(cert_path_);
}

// ---------------------------------------------------------------------------
// The session.

asio::awaitable<std::shared_ptr<NotificationSession>> Interface::connect_session(
    std::shared_ptr<ssl::context> ssl_context, bool host_name_check) {
  SessionConnectOptions options;
  options.host = host();
  options.port = static_cast<std::uint16_t>(port());
  options.ssl_context = std::move(ssl_context);
  // Left unset for plain connections, for pinned certificates and for the certificate fetch.
  if (options.ssl_context && host_name_check) options.tls_hostname = host();
  options.proxy = proxy_;
  options.connect_timeout = std::chrono::seconds(network_->get_network_timeout_seconds());
  co_return co_await NotificationSession::connect(std::move(options), this);
}

// Serves two purposes. With exit_early it is the CA probe: it connects, sends server.version and
// closes without judging the version. Otherwise it stores the session, negotiates, starts the
// connection's tasks and stays suspended until they end, so returning or throwing means the
// connection is over.
asio::awaitable<void> Interface::open_session(std::shared_ptr<ssl::context> ssl_context, bool exit_early) {
  // A pinned certificate is checked as the only trust anchor, without the
  // host name; the CA context checks the host name.
  const bool pinned = ssl_context && !exit_early && [&] {
    std::error_code ec;
    // Asks the same question as _get_ssl_context(), so that the host name check agrees with the
    // context chosen there.
    return std::filesystem::file_size(cert_path_, ec) > 0 && !ec;
  }();
  auto session = co_await connect_session(ssl_context, !pinned);
  session->set_default_timeout(network_->get_network_timeout_seconds());
  // A probe's session stays out of session_, so send() and ip_addr() do not pick up a connection
  // about to be closed.
  if (!exit_early) session_ = session;
  json params = json::array();
  params.push_back(client_name());
  params.push_back(PROTOCOL_VERSION);
  json ver;
  std::exception_ptr rpc_failure;
  try {
    ver = co_await session->send_request("server.version", std::move(params));
  } catch (const RPCError&) {
    // Kept for later because co_await is not allowed inside a catch handler, and the session has
    // to be closed with one.
    rpc_failure = std::current_exception();
  }
  if (rpc_failure) {
    co_await session->close();
    throw GracefulDisconnect(error_text(rpc_failure));
  }
  if (exit_early) {
    co_await session->close();
    co_return;
  }
  // The reply must be an array whose second element equals the requested version, such as
  // ["SomeServer 1.0", "1.4"]. The size is tested before ver[1] is read.
  if (!ver.is_array() || ver.size() < 2 || ver[1] != PROTOCOL_VERSION) {
    const json got = ver.is_array() && ver.size() >= 2 ? ver[1] : ver;
    throw GracefulDisconnect(fmt::format("server violated protocol-version-negotiation. we asked for {}, they sent {}",
                                         to_literal_string(PROTOCOL_VERSION), debug_repr(got)));
  }
  // Done only now because the bucket can depend on the remote IP, which is known once the session
  // is stored.
  if (!network_->check_interface_against_healthy_spread_of_connected_servers(*this))
    throw GracefulDisconnect("too many connected servers already in bucket " + bucket_based_on_ipaddress());
  logger().info("connection established. version: " + debug_repr(ver));

  auto group = std::make_shared<TaskGroup>(co_await asio::this_coro::executor);
  // Published before the tasks are spawned, so code they reach can already use taskgroup().
  taskgroup_ = group;
  auto self = shared_from_this();
  group->spawn(self->ping());
  group->spawn(self->request_fee_estimates());
  group->spawn(self->run_fetch_blocks());
  group->spawn(self->monitor_connection());
  std::exception_ptr failure;
  try {
    co_await group->join();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (is_cancellation(failure)) {
    // The tasks use the session, which is closed next: wait until they have
    // ended, so that none fails later on a closed session.
    co_await asio::this_coro::reset_cancellation_state();
    // This wait works only because the cancellation state was reset just before; otherwise the
    // co_await itself would throw again at once.
    co_await group->cancel_remaining();
    std::rethrow_exception(failure);
  }
  if (const RPCError* e = as<RPCError>(failure)) {
    const long long code = e->code();
    // These three server errors become a graceful disconnect at warning level. Other RPC errors
    // are rethrown and reported by run() with their code.
    if (code == JSONRPC_EXCESSIVE_RESOURCE_USAGE || code == JSONRPC_SERVER_BUSY || code == JSONRPC_METHOD_NOT_FOUND)
      throw GracefulDisconnect(e->what(), LogLevel::WARNING);
  }
  std::rethrow_exception(failure);
}

asio::awaitable<void> Interface::close() {
  auto self = shared_from_this();
  if (session_) co_await session_->close();
}

asio::awaitable<void> Interface::ping() {
  auto self = shared_from_this();
  for (;;) {
    // Sleeping first is enough, as the version exchange has just used the connection. An error
    // from the request leaves the loop and ends this task.
    co_await sleep(std::chrono::seconds(300));
    co_await send("server.ping", json::array());
  }
}

// Turns a closed session into an exception within about a second, even when no request is under
// way to notice it.
asio::awaitable<void> Interface::monitor_connection() {
  auto self = shared_from_this();
  for (;;) {
    if (!session_ || session_->is_closing()) throw GracefulDisconnect("session was closed");
    co_await sleep(std::chrono::seconds(1));
  }
}

asio::awaitable<void> Interface::request_fee_estimates() {
  auto self = shared_from_this();
  for (;;) {
    co_await poll_fee_estimates_once();
    // The pause starts after the round has finished, so rounds lie 60 seconds plus their own
    // duration apart and do not overlap.
    co_await sleep(std::chrono::seconds(60));
  }
}

asio::awaitable<void> Interface::poll_fee_estimates_once() {
  auto self = shared_from_this();
  {
    // All four at once; a cancellation reaches each and is waited for.
    static_assert(FEE_ETA_TARGETS.size() == 4);
    auto ex = co_await asio::this_coro::executor;
    auto estimate = [&](std::size_t i) {
      // Deferred operations do not start here; the parallel group launches them together when it
      // is awaited.
      return asio::co_spawn(ex, self->get_estimatefee(FEE_ETA_TARGETS[i]), asio::deferred);
    };
    // Besides the completion order, each request yields an exception pointer and a result; the
    // result counts only if its pointer is null.
    auto [order, e0, r0, e1, r1, e2, r2, e3, r3] =
        co_await asio::experimental::make_parallel_group(estimate(0), estimate(1), estimate(2), estimate(3))
            .async_wait(asio::experimental::wait_for_all(), asio::deferred);
    (void)order;
    // One failed request discards the round: the exception leaves before any estimate is stored.
    for (const std::exception_ptr& e : {e0, e1, e2, e3})
      if (e) std::rethrow_exception(e);
    // Answers of 5000, -1, 3000 and 1000 update the first, third and fourth targets and leave the
    // second as it was.
    const std::int64_t fees[4] = {r0, r1, r2, r3};
    {
      std::lock_guard lock(state_mutex_);
      // A negative answer (no estimate) keeps what the server said before.
      for (std::size_t i = 0; i < 4; ++i)
        if (fees[i] >= 0) fee_estimates_eta_[FEE_ETA_TARGETS[i]] = fees[i];
    }
    // Called after the lock is released, because fee_estimates_eta() takes the same mutex and
    // std::mutex cannot be locked twice by one thread.
    network_->update_fee_estimates();
  }
}

// ---------------------------------------------------------------------------
// The connection's life.

asio::awaitable<void> Interface::run() {
  // Keeps the object alive for its whole run, including the clean-up after the network has dropped
  // it.
  auto self = shared_from_this();
  // Why the main server's connection failed is logged as a warning, so that
  // it reaches the console and the log file of a detached daemon; the other
  // connections come and go at info level.
  auto report = [this](LogLevel level, const std::string& text) {
    // Raises lower levels only; a level already at warning or above is kept.
    if (is_main_server() && level < LogLevel::WARNING) level = LogLevel::WARNING;
    logger().log(level, text, logging_shortcut());
  };
  std::exception_ptr failure;
  // Set when a certificate problem has already been logged. It skips the connection attempt, while
  // the clean-up below still runs.
  bool ended_quietly = false;
  try {
    std::shared_ptr<ssl::context> ssl_context;
    try {
      ssl_context = co_await _get_ssl_context();
    } catch (const ErrorParsingSSLCert& e) {
      report(LogLevel::INFO, std::string("disconnecting due to: ") + e.what());
      ended_quietly = true;
    } catch (const ErrorGettingSSLCertFromServer& e) {
      report(LogLevel::INFO, std::string("disconnecting due to: ") + e.what());
      ended_quietly = true;
    } catch (const ErrorSSLCertFingerprintMismatch& e) {
      report(LogLevel::WARNING, std::string("disconnecting due to: ") + e.what());
      ended_quietly = true;
    } catch (const InvalidOptionCombination& e) {
      report(LogLevel::WARNING, std::string("disconnecting due to: ") + e.what());
      ended_quietly = true;
    }
    if (!ended_quietly) {
      try {
        co_await open_session(ssl_context);
      } catch (const ConnectError& e) {
        // With auto-connect off, the user has fixed this server, so the message names the pin file
        // that may no longer fit its certificate.
        if (e.is_tls_error() && is_main_server() && !network_->auto_connect())
          logger().warning("Cannot connect to main server due to SSL error (maybe cert changed compared to \"" +
                           cert_path_ + "\"). Exc: " + e.what());
        else
          report(LogLevel::INFO, std::string("disconnecting due to: ") + e.what());
      } catch (const ProxyError& e) {
        report(LogLevel::INFO, std::string("disconnecting due to: ") + e.what());
      }
    }
  } catch (...) {
    // Everything else, cancellation included, is held here so that the clean-up below is reached
    // on every path.
    failure = std::current_exception();
  }
  if (failure) {
    // Tested first so that a normal shutdown is logged quietly and not as an unexpected exception.
    if (is_cancellation(failure)) {
      logger().info("disconnecting: cancelled");
    } else if (const GracefulDisconnect* e = as<GracefulDisconnect>(failure)) {
      report(e->log_level(), std::string("disconnecting due to ") + e->what());
    } else if (const SessionClosed* e = as<SessionClosed>(failure)) {
      report(LogLevel::INFO, std::string("disconnecting due to: ") + e->what());
    } else if (const RPCError* e = as<RPCError>(failure)) {
      logger().warning(fmt::format("disconnecting due to server error: code {}: {}", e->code(), e->what()));
    } else {
      logger().exception("Exception in run: " + describe_exception(failure), failure);
    }
  }
  // Clean up even when the task was cancelled.
  co_await asio::this_coro::reset_cancellation_state();
  try {
    // A failure here is logged and swallowed, because the steps below must still run or waiters
    // would hang.
    co_await network_->connection_down(self);
  } catch (...) {
    logger().exception("connection_down failed");
  }
  // The flag is set before the event, so whoever wakes from wait_disconnected() sees
  // got_disconnected() true. Cancelling ready last releases waiters of a connection that never
  // became ready and changes nothing for one that did.
  disconnected_.store(true);
  disconnected_event_->set();
  cancel_ready();
}

// The arguments are taken by value because the coroutine may resume after the caller's own objects
// are gone. Before the handshake session is stored, it throws SessionClosed.
asio::awaitable<json> Interface::send(std::string method, json params, std::optional<double> timeout) {
  auto self = shared_from_this();
  if (!session_) throw SessionClosed("no session");
  co_return co_await session_->send_request(std::move(method), std::move(params), timeout);
}

}  // namespace vantorel
