// The entry point: one process invocation becomes a GUI run, a daemon run,
// a command forwarded to a running daemon, or a command run in this process
// (--offline).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/asyncio_fwd.h"

#include "core/json.h"

namespace vantorel {

class SimpleConfig;

// The whole start-up and run; returns the exit status once the event loop
// has stopped.  main() returns it.
int run_vantorel(int argc, char** argv);

// Ends the run with a status: unwinds to run_vantorel, which stops the event
// loop (waiting at most 1 s for its thread) and returns the status.  Not a
// std::exception, so that handlers of ordinary errors let it pass.
class SystemExit {
 public:
  explicit SystemExit(int code) : code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};
[[noreturn]] void sys_exit(int code);

// Where the argument rewriting reads what "-", "?" and ":" stand for.
struct ArgumentInput {
  std::function<bool()> stdin_is_terminal;
  std::function<std::string()> read_stdin;  // all of it, unchanged
  std::function<std::optional<std::string>(std::string_view prompt)> read_line;
  std::function<std::optional<std::string>(std::string_view prompt)> read_password;
};
// Standard input, the line-input function and the terminal without echo.
ArgumentInput default_argument_input();

// The rewriting before parsing: arguments beginning with "-psn" dropped; a
// first argument "help" moved to a "-h" at the end; the first "-v" turned
// into "-v*"; then, in order, "-" replaced by all of standard input (and the
// walk stops there), "?" by a line read after "Enter argument:", ":" by a
// line read without echo after "Enter argument (will not echo):".  Throws
// VantorelError "Cannot get argument from stdin" for "-" when standard input
// is a terminal.
std::vector<std::string> rewrite_arguments(std::vector<std::string> args,
                                           const ArgumentInput& input);

// Reads a password without echo (from the terminal, else standard input).
// With `confirm` and a non-empty answer asks "Confirm: " and ends the run
// with "Error: Passwords do not match." (standard error, status 1) when the
// two differ.  An empty answer gives no password.
std::optional<std::string> prompt_password(const std::string& prompt, bool confirm = true);
// The reader prompt_password uses; an empty function restores the terminal.
using PasswordReader = std::function<std::optional<std::string>(std::string_view prompt)>;
void set_password_reader(PasswordReader reader);

// Prints a command result: a text as it stands; a map with a non-empty
// "error" prints that on standard error and gives status 1; null prints
// nothing; anything else as JSON with sorted keys and indentation 4.
// Returns the status (0 or 1).
int print_result(const json& result);

// Dispatch on the sub-command name.
void handle_cmd(const std::string& cmdname, SimpleConfig& config, json& config_options);

// Checks and prompts before a command runs (`server`: it goes to a daemon).
// Writes `password` and `new_password` into the options map; may end the run.
void init_cmdline(json& config_options, const std::string& wallet_path, bool server,
                  SimpleConfig& config);

// Runs one command in this process, on the event loop, and returns its
// result.
Awaitable<json> run_offline_command(SimpleConfig& config, json config_options);

}  // namespace vantorel
