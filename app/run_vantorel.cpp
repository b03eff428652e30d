#include "app/run_vantorel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/cmdline_parser.h"
#include "app/commands.h"
#include "app/daemon.h"
#include "app/daemon_rpc.h"
#include "app/plugins.h"
#include "core/asyncio.h"
#include "core/constants.h"
#include "core/crypto.h"
#include "core/ecc.h"
#include "core/exceptions.h"
#include "core/http_session.h"
#include "core/logging.h"
#include "core/simple_config.h"
#include "core/threads.h"
#include "core/util.h"
#include "wallet/rsa.h"
#include "wallet/storage.h"
#include "wallet/wallet.h"
#include "wallet/wallet_db.h"

namespace vantorel {

namespace {

const NamedLogger& logger() { return get_logger("run_vantorel"); }

// ---------------------------------------------------------------------------
// Terminal input without echo

// Reads one line from a descriptor, without its line break; nullopt at end
// of input before any character.
std::optional<std::string> read_line_fd(int fd) {
  std::string line;
  bool any = false;
  for (;;) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    any = true;
    if (c == '\n') break;
    line += c;
  }
  if (!any) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void write_fd(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The prompt goes to the controlling terminal and the answer is read from
// it with echo off; without a terminal, the prompt goes to standard error
// and the answer comes from standard input.
std::optional<std::string> terminal_password(std::string_view prompt) {
  int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  const bool own_fd = fd >= 0;
  int in_fd = own_fd ? fd : STDIN_FILENO;
  int out_fd = own_fd ? fd : STDERR_FILENO;
  std::fflush(stdout);
  write_fd(out_fd, prompt);
  termios saved{};
  bool echo_off = false;
  if (::isatty(in_fd) && ::tcgetattr(in_fd, &saved) == 0) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    echo_off = ::tcsetattr(in_fd, TCSAFLUSH, &quiet) == 0;
  }
  std::optional<std::string> line = read_line_fd(in_fd);
  if (echo_off) {
    ::tcsetattr(in_fd, TCSAFLUSH, &saved);
    write_fd(out_fd, "\n");
  }
  if (own_fd) ::close(fd);
  return line;
}

std::mutex password_reader_mutex;
PasswordReader password_reader;

std::optional<std::string> read_password(std::string_view prompt) {
  PasswordReader reader;
  {
    std::lock_guard lock(password_reader_mutex);
    reader = password_reader;
  }
  return reader ? reader(prompt) : terminal_password(prompt);
}

std::string read_all_stdin() {
  std::string data;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

// ---------------------------------------------------------------------------
// Wallet files as the checks before a command see them

struct WalletFileState {
  bool exists = false;
  bool encrypted = false;         // by a user password or a device
  bool hw_encrypted = false;      // by a hardware device
  bool use_encryption = false;    // key material protected (plain file)
};


// An encrypted wallet file is Base64 text whose bytes begin with "BIE1"
// (user password) or "BIE2" (hardware device).
// The file is read only when it exists; its JSON only when `read_keys`.
// Anything but a regular file is not opened here (a FIFO would block): the
// wallet storage that opens it refuses it with its own error.
WalletFileState inspect_wallet_file(const std::string& path, bool read_keys) {
  WalletFileState state;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return state;
  state.exists = true;
  if (!S_ISREG(st.st_mode)) return state;
  std::ifstream file(path, std::ios::binary);
  std::string text;
  if (read_keys) {
    text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  } else {
    text.resize(65536);
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(file.gcount()));
  }
  // Eight Base64 characters decode to the six bytes that hold the magic.
  std::string prefix;
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/') prefix += c;
    if (prefix.size() == 8) break;
  }
  std::string head;
  if (prefix.size() == 8) {
    Bytes bytes = base64_decode(prefix);
    head.assign(bytes.begin(), bytes.begin() + 4);
  }
  if (head == "BIE1" || head == "BIE2") {
    state.encrypted = true;
    state.hw_encrypted = head == "BIE2";
    state.use_encryption = true;
    return state;
  }
  if (!read_keys) return state;
  json data = json_decode(std::string_view(text));
  if (data.is_object() && data.contains("use_encryption")) {
    state.use_encryption = json_truth(data["use_encryption"]);
  }
  return state;
}

// ---------------------------------------------------------------------------
// Plugins of a run

// The plugin set of a front end ("qt", "text", or "cmdline" for the daemon
// and offline commands); building it starts the plugin thread.
std::unique_ptr<Plugins> init_plugins(SimpleConfig& config, const std::string& gui_name) {
  return std::make_unique<Plugins>(config, gui_name);
}

std::string error_text(const std::exception& e) {
  std::string text = e.what();
  return text.empty() ? exception_kind(e) : text;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

// The error texts a running instance answers a `gui` request with ("Error:
// Vantorel is running in daemon mode. ...", "error: current GUI does not
// support multiple windows").
bool is_error_text(const json& reply) {
  return reply.is_string() && starts_with_ignoring_case(reply.get_ref<const std::string&>(), "error: ");
}

// The cipher and curve libraries are checked once, before the process does
// any work of its own with them; the curve library's context is created and
// randomised here.  A command forwarded to a running daemon does none, so it
// does not pay for loading them.
bool crypto_libraries_usable() {
  try {
    check_cipher_library();
    ecc_startup_check();
    check_random_source();
    return true;
  } catch (const std::exception& e) {
    print_stderr(e.what());
    return false;
  }
}

// ---------------------------------------------------------------------------
// Detached start: the child of `daemon -d` tells its parent over a socket
// pair that it holds the lockfile and all its listeners listen (one byte,
// 1); the parent prints "starting daemon (PID n)" only then.  When a
// listener cannot start, the child sends a 0 byte and the error texts, one
// a line, and ends after its orderly stop; the parent prints them and ends
// with status 1 once the child has gone.  A child that ends before has
// shown its own error, and the parent ends with its status.

// The child's end, until it has reported (-1 otherwise).
int detached_report_fd = -1;

// Parent: waits for the report or the child's end.  Returns the status.
int await_detached_start(pid_t child, int fd) {
  std::string report;
  char buffer[1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    report.append(buffer, static_cast<std::size_t>(n));
    // A started child keeps its end open: the one byte is all it sends.
    if (report.front() == 1) break;
  }
  ::close(fd);
  if (!report.empty() && report.front() == 1) {
    print_stderr(fmt::format("starting daemon (PID {})", child));
    return 0;
  }
  if (!report.empty()) {
    std::string texts = report.substr(1);
    while (!texts.empty() && texts.back() == '\n') texts.pop_back();
    if (!texts.empty()) print_stderr(texts);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  if (!report.empty()) return 1;
  // Ending without having listened is a failure, whatever the status said.
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return WEXITSTATUS(status);
  return 1;
}

void send_to_parent(const std::string& bytes) {
  std::string_view data = bytes;
  while (!data.empty()) {
    // The parent may be gone (interrupted): no SIGPIPE for that.
    const ssize_t n = ::send(detached_report_fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Child: puts its standard streams on the null device, then reports that
// it listens.  In that order: what its other threads print (a server that
// refuses it) reaches the terminal before the parent's start line, never
// after it.  Nothing in a foreground run.
void report_detached_start() {
  if (detached_report_fd < 0) return;
  std::fflush(stdout);
  std::fflush(stderr);
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd >= 0) {
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(null_fd, STDOUT_FILENO);
    ::dup2(null_fd, STDERR_FILENO);
    if (null_fd > STDERR_FILENO) ::close(null_fd);
  }
  send_to_parent(std::string(1, '\1'));
  ::close(std::exchange(detached_report_fd, -1));
}

// The start failed: a detached child hands the texts to its parent (which
// prints them once this process has ended); in the foreground they go to
// standard error.
void report_start_failure(const std::vector<std::string>& texts) {
  std::string lines;
  for (const auto& text : texts) lines += "Error: " + text + "\n";
  if (detached_report_fd < 0) {
    if (!lines.empty()) {
      lines.pop_back();
      print_stderr(lines);
    }
    return;
  }
  send_to_parent(std::string(1, '\0') + lines);
  // The descriptor stays open until this process ends: the parent waits for
  // that, so that no daemon and no lockfile are left when it returns.
}

// Stops the loop and waits for its thread at most 1 s.  False when the
// thread did not end in time.
bool stop_event_loop(std::shared_ptr<EventLoop>& loop) {
  if (!loop) return true;
  loop->stop();
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  Thread joiner("LoopJoiner", [loop, done] {
    loop->join();
    done->set_value();
  });
  if (finished.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
    joiner.detach();
    return false;
  }
  joiner.join();
  set_event_loop(nullptr);
  loop.reset();
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------

void sys_exit(int code) { throw SystemExit(code); }

void set_password_reader(PasswordReader reader) {
  std::lock_guard lock(password_reader_mutex);
  password_reader = std::move(reader);
}

std::optional<std::string> prompt_password(const std::string& prompt, bool confirm) {
  std::optional<std::string> password = read_password(prompt);
  if (password && !password->empty() && confirm) {
    std::optional<std::string> again = read_password("Confirm: ");
    if (again != password) {
      print_stderr("Error: Passwords do not match.");
      sys_exit(1);
    }
  }
  if (!password || password->empty()) return std::nullopt;
  return password;
}

ArgumentInput default_argument_input() {
  ArgumentInput input;
  input.stdin_is_terminal = [] { return ::isatty(STDIN_FILENO) != 0; };
  input.read_stdin = read_all_stdin;
  input.read_line = [](std::string_view prompt) { return line_input(prompt); };
  input.read_password = [](std::string_view prompt) { return read_password(prompt); };
  return input;
}

std::vector<std::string> rewrite_arguments(std::vector<std::string> args, const ArgumentInput& input) {
  args.erase(std::remove_if(args.begin(), args.end(),
                            [](const std::string& a) { return a.rfind("-psn", 0) == 0; }),
             args.end());
  if (!args.empty() && args.front() == "help") {
    args.erase(args.begin());
    args.push_back("-h");
  }
  auto v = std::find(args.begin(), args.end(), "-v");
  if (v != args.end()) *v = "-v*";
  for (auto& arg : args) {
    if (arg == "-") {
      if (input.stdin_is_terminal()) throw VantorelError("Cannot get argument from stdin");
      arg = input.read_stdin();
      break;
    }
    if (arg == "?") {
      arg = input.read_line("Enter argument:").value_or("");
    } else if (arg == ":") {
      arg = input.read_password("Enter argument (will not echo):").value_or("");
    }
  }
  return args;
}

int print_result(const json& result) {
  if (result.is_string()) {
    print_msg(result.get_ref<const std::string&>());
    return 0;
  }
  if (result.is_object() && result.contains("error") && json_truth(result["error"])) {
    print_stderr(text_form(result["error"]));
    return 1;
  }
  if (!result.is_null()) print_msg(json_encode(result));
  return 0;
}

void init_cmdline(json& config_options, const std::string& wallet_path, bool server,
                  SimpleConfig& config) {
  (void)config;
  const std::string cmdname = config_options.value("cmd", "");
  Command* cmd = find_command(cmdname);
  if (cmd == nullptr) throw ValueError("unknown command: " + cmdname);
  const CommandNeeds needs = command_needs(*cmd, config_options);
  cmd->requires_wallet = needs.wallet;
  cmd->requires_password = needs.password;

  // Only commands that use the wallet file look at it.
  WalletFileState storage;
  if (cmd->requires_wallet || cmd->requires_password || cmdname == "load_wallet") {
    storage = inspect_wallet_file(wallet_path, cmd->requires_password);
  }
  if (cmd->requires_wallet && !storage.exists) {
    print_msg("Error: Wallet file not found.");
    print_msg("Type 'vantorel-ltc create' to create a new wallet, or provide a path to a wallet "
              "with the -w option");
    sys_exit(1);
  }

  if (cmdname == "getprivatekeys") {
    print_stderr("WARNING: ALL your private keys are secret.");
    print_stderr("Exposing a single private key can compromise your entire wallet!");
    print_stderr("In particular, DO NOT use 'redeem private key' services proposed by third parties.");
  }

  const bool need_password = (cmd->requires_wallet && storage.encrypted && !server) ||
                             (cmdname == "load_wallet" && storage.encrypted) ||
                             (cmd->requires_password && storage.use_encryption);
  if (need_password) {
    json password = nullptr;
    if (storage.hw_encrypted) {
      // Obtained from the device when the command runs offline.
    } else if (config_options.contains("password") && config_options["password"].is_string()) {
      password = config_options["password"];
    } else {
      std::optional<std::string> typed = prompt_password("Password:", false);
      if (!typed) {
        print_msg("Error: Password required");
        sys_exit(1);
      }
      password = *typed;
    }
    if (!config_options.contains("password")) config_options["password"] = password;
  }

  if (cmdname == "password") {
    std::optional<std::string> new_password = prompt_password("New password:");
    config_options["new_password"] = new_password ? json(*new_password) : json(nullptr);
  }
}

boost::asio::awaitable<json> run_offline_command(SimpleConfig& config, json config_options) {
  const std::string cmdname = config_options.value("cmd", "");
  const Command* cmd = find_command(cmdname);
  if (cmd == nullptr) throw ValueError("unknown command: " + cmdname);

  if (cmd->has_option("wallet_path") &&
      (!config_options.contains("wallet_path") || config_options["wallet_path"].is_null())) {
    config_options["wallet_path"] = config.get_wallet_path();
  }

  CommandArgs args;
  std::optional<std::string> password;
  if (config_options.contains("password") && config_options["password"].is_string())
    password = config_options["password"].get<std::string>();
  std::shared_ptr<Abstract_Wallet> wallet;
  if (cmd->requires_wallet) {
    const json& given = config_options.contains("wallet_path") ? config_options["wallet_path"] : json(nullptr);
    const std::string path = given.is_string() ? given.get<std::string>() : config.get_wallet_path();
    auto storage = std::make_shared<WalletStorage>(path);
    if (storage->is_encrypted()) {
      // The device manager is not part of this build: a file encrypted by a
      // hardware device cannot be opened offline.
      if (storage->is_encrypted_with_hw_device())
        throw VantorelError("Error: No connected hw device found. Cannot decrypt this wallet.");
      storage->decrypt(password.value_or(""));
    }
    const auto reread = [&path, &password] {
      WalletStorage again(path);
      if (again.is_encrypted()) again.decrypt(password.value_or(""));
      return again.take_text();
    };
    auto db = std::make_shared<WalletDB>(storage->take_text(), storage->take_journal(), /*manual_upgrades=*/true, reread);
    if (const auto& dropped = storage->journal_warning()) fmt::print(stderr, "Warning: {}\n", *dropped);
    wallet = Wallet(db, storage, config);
    if (cmd->requires_password && wallet->has_password()) {
      try {
        wallet->check_password(password);
      } catch (const InvalidPassword&) {
        throw VantorelError("Error: This password does not decode this wallet.");
      }
    }
  }

  for (const auto& param : cmd->params) {
    json value = config.get(param);
    args.values[param] = cmdname == "setconfig" ? value : json_decode(value);
  }
  for (const auto& option : cmd->options) {
    if (option == "wallet_path" || option == "wallet" || option == "password" ||
        option == "new_password") {
      args.values[option] = config_options.contains(option) ? config_options[option] : json(nullptr);
    } else {
      args.values[option] = config.get(option);
    }
  }

  args.wallet = wallet;
  args.password = password;
  Commands runner({.config = &config});
  json result = co_await runner.call(*cmd, std::move(args));
  if (wallet) wallet->save_db();
  co_return result;
}

void handle_cmd(const std::string& cmdname, SimpleConfig& config, json& config_options) {
  if (cmdname == "gui") {
    configure_logging(config);
    std::optional<int> fd = get_file_descriptor(config);
    if (fd) {
      if (!crypto_libraries_usable()) sys_exit(1);
      std::unique_ptr<Plugins> plugins = init_plugins(config, config.get_string("gui", "qt"));
      try {
        Daemon daemon(config, fd);
        daemon.run_gui(config, plugins.get());
      } catch (const SystemExit&) {
        throw;
      } catch (const std::exception& e) {
        logger().exception("daemon.run_gui errored", std::current_exception());
        // Without a front end the user would otherwise see nothing.
        print_stderr(error_text(e));
        sys_exit(1);
      }
      sys_exit(0);
    }
    // A running GUI answers "ok"; a daemon without one, or a front end that
    // cannot open another window, answers with an error text.
    const RpcReply reply = forward_request(config, "gui", json::array({config_options}), 60);
    if (reply.error || is_error_text(reply.value)) {
      print_msg(text_form(reply.value));
      sys_exit(1);
    }
    sys_exit(print_result(reply.value));
  }
  if (cmdname == "daemon") {
    configure_logging(config);
    std::optional<int> fd = get_file_descriptor(config);
    if (!fd) {
      print_msg("Daemon already running");
      sys_exit(1);
    }
    // From here on SIGTERM, SIGHUP and Ctrl-C end the daemon through its
    // orderly stop, which removes the lockfile.
    install_daemon_stop_signals();
    std::unique_ptr<Plugins> plugins = init_plugins(config, "cmdline");
    {
      Daemon daemon(config, fd);
      if (!daemon.wait_until_listening()) {
        // A listener did not start (its failure is logged), or a stop
        // signal came first: nothing was served.
        std::vector<std::string> failures = daemon.start_failures();
        if (failures.empty() && !stop_signal_received()) failures.push_back("the daemon's servers did not start");
        report_start_failure(failures);
        daemon.on_stop();
        sys_exit(1);
      }
      report_detached_start();
      daemon.run_daemon();
    }
    sys_exit(0);
  }

  Command* cmd = find_command(cmdname);
  if (cmd == nullptr) throw ValueError("unknown command: " + cmdname);
  const std::string wallet_path = config.get_wallet_path();

  if (!json_truth(config.get("offline", false))) {
    init_cmdline(config_options, wallet_path, true, config);
    // A command with its own `timeout` option reads that option's value.
    const json timeout_setting = cmd->has_option("timeout")
                                     ? config.get("timeout", cmd->default_of("timeout"))
                                     : config.get("timeout", 60);
    double timeout = 60;
    if (timeout_setting.is_number()) {
      const double seconds = timeout_setting.get<double>();
      timeout = seconds != 0 ? std::trunc(seconds) : seconds;
    }
    RpcReply reply;
    try {
      reply = forward_request(config, "run_cmdline", json::array({config_options}), timeout);
    } catch (const DaemonNotRunning&) {
      print_msg("Daemon not running; try 'vantorel-ltc daemon -d'");
      if (!cmd->requires_network) print_msg("To run this command without a daemon, use --offline");
      sys_exit(1);
    } catch (const std::exception& e) {
      print_stderr(error_text(e));
      sys_exit(1);
    }
    // An error answer (refused credentials, a busy server, a JSON-RPC
    // error) is printed as the client reads it, and is a failure.
    if (reply.error) {
      print_msg(text_form(reply.value));
      sys_exit(1);
    }
    sys_exit(print_result(reply.value));
  }

  if (cmd->requires_network) {
    print_msg("This command cannot be run offline");
    sys_exit(1);
  }
  if (!crypto_libraries_usable()) sys_exit(1);
  init_cmdline(config_options, wallet_path, false, config);
  std::unique_ptr<Plugins> plugins = init_plugins(config, "cmdline");
  std::shared_ptr<EventLoop> loop = get_event_loop();
  json result;
  try {
    result = run_sync(*loop, run_offline_command(config, config_options));
  } catch (const UserCancelled&) {
    sys_exit(0);
  } catch (const std::exception& e) {
    print_stderr(error_text(e));
    sys_exit(1);
  }
  sys_exit(print_result(result));
}

namespace {

// For the "qt" front end in a program without it: replaces the process by
// vantorel-ltc-qt from the program's directory with the same arguments.
// Returns only when there is nothing to hand over (none) or the exec
// failed (the exit status, the error printed).
std::optional<int> exec_qt_program(const SimpleConfig& config, char** argv) {
  std::string name = config.get_string("gui", "qt");
  if (name == "lite" || name == "classic") name = "qt";
  if (name != "qt") return std::nullopt;
  for (const std::string& known : registered_guis())
    if (known == "qt") return std::nullopt;
  const std::filesystem::path program = std::filesystem::path(program_dir()) / "vantorel-ltc-qt";
  // The Qt program itself never hands over again.
  std::error_code ec;
  if (std::filesystem::equivalent(std::filesystem::read_symlink("/proc/self/exe", ec), program, ec)) {
    print_stderr("Error: this build has no Qt front end. Use \"-g text\" for the text front end.");
    return 1;
  }
  if (threads_started() != 0) throw std::logic_error("threads were started before the Qt front end's exec");
  std::fflush(stdout);
  std::fflush(stderr);
  const std::string path = program.string();
  argv[0] = const_cast<char*>(path.c_str());
  ::execv(path.c_str(), argv);
  const int error = errno;
  print_stderr(fmt::format("Error: cannot start the Qt front end {}: {}. Use \"-g text\" for the text front end.",
                           path, std::strerror(error)));
  return 1;
}

}  // namespace

int run_vantorel(int argc, char** argv) {
  // The required run-time files.  Libraries are linked in; the CA bundle is
  // read from the system.
  {
    const std::string bundle = ca_path();
    std::error_code ec;
    if (!std::filesystem::exists(bundle, ec)) {
      print_stderr(fmt::format(
          "Error: the CA certificate bundle was not found ({}). Install the ca-certificates "
          "package (for example: apt-get install ca-certificates).",
          bundle));
      return 1;
    }
  }

  tune_process_allocator();

  setup_thread_excepthook();

  std::shared_ptr<EventLoop> loop;
  int status = 0;
  try {
    std::vector<std::string> raw(argv + (argc > 0 ? 1 : 0), argv + argc);
    std::vector<std::string> args;
    try {
      args = rewrite_arguments(std::move(raw), default_argument_input());
    } catch (const VantorelError& e) {
      print_stderr(e.what());
      return 1;
    }

    init_command_table();
    json config_options;
    try {
      config_options = get_parser().parse_args(args);
    } catch (const HelpRequested& help) {
      std::fputs(help.text().c_str(), stdout);
      if (!help.text().empty() && help.text().back() != '\n') std::fputc('\n', stdout);
      std::fflush(stdout);
      return 0;
    } catch (const ArgumentError& error) {
      std::fflush(stdout);
      std::fputs(error.full_text().c_str(), stderr);
      std::fflush(stderr);
      return 2;
    }
    if (config_options.contains("server")) config_options["auto_connect"] = false;

    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    config_options["cwd"] = ec ? std::string() : cwd.string();
    const std::filesystem::path program = program_dir();
    if (!program.empty() && std::filesystem::exists(program / "is_portable", ec)) {
      config_options["portable"] = true;
    }
    if (json_truth(config_options.value("portable", json(false)))) {
      config_options["vantorel_path"] = (program / "vantorel-ltc_data").string();
    }

    if (config_options.contains("url") && config_options["url"].is_string()) {
      const std::string& url = config_options["url"].get_ref<const std::string&>();
      if (!starts_with_ignoring_case(url, "litecoin:")) {
        print_stderr("unknown command:", url);
        return 1;
      }
    }

    std::unique_ptr<SimpleConfig> config;
    try {
      config = std::make_unique<SimpleConfig>(config_options);
    } catch (const std::exception& e) {
      print_stderr(error_text(e));
      return 1;
    }

    if (config->get_bool("testnet", false)) {
      set_testnet();
    } else if (config->get_bool("regtest", false)) {
      set_regtest();
    } else if (config->get_bool("simnet", false)) {
      set_simnet();
    }

    const std::string cmdname = config_options.value("cmd", "");
    // A daemon checks before it detaches, while its errors can still be seen.
    if (cmdname == "daemon" && !crypto_libraries_usable()) return 1;
    if (cmdname == "daemon" && json_truth(config_options.value("detach", json(false)))) {
      if (threads_started() != 0) {
        throw std::logic_error("threads were started before the daemon's fork");
      }
      int channel[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
        print_stderr(fmt::format("Error: cannot start the daemon: {}", std::strerror(errno)));
        return 1;
      }
      std::fflush(stdout);
      std::fflush(stderr);
      pid_t pid = ::fork();
      if (pid < 0) {
        const int error = errno;
        ::close(channel[0]);
        ::close(channel[1]);
        print_stderr(fmt::format("Error: cannot start the daemon: {}", std::strerror(error)));
        return 1;
      }
      if (pid > 0) {
        ::close(channel[1]);
        return await_detached_start(pid, channel[0]);
      }
      // The child keeps its streams until it has reported: what stops its
      // start reaches the user.
      ::close(channel[0]);
      detached_report_fd = channel[1];
    }

    // The Qt front end lives in its own program beside this one, so that the
    // command line never loads Qt: hand the whole start over to it, before
    // a thread or the lockfile exists.
    if (cmdname == "gui") {
      const std::optional<int> exec_status = exec_qt_program(*config, argv);
      if (exec_status) return *exec_status;
    }

    loop = create_and_start_event_loop().loop;

    try {
      handle_cmd(cmdname, *config, config_options);
    } catch (const SystemExit&) {
      throw;
    } catch (...) {
      logger().exception("error in handle_cmd", std::current_exception());
      sys_exit(1);
    }
  } catch (const SystemExit& exit) {
    status = exit.code();
  }
  if (!stop_event_loop(loop)) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
  }
  return status;
}

}  // namespace vantorel
