// A home for runs of the real binary on regtest: its own HOME and data
// directory, commands run in it, and the detached daemons it started, which
// are stopped (or killed) when it goes.
//
//   RegtestHome home;
//   home.start_daemon({"--server", server.server_string('t'), "--oneserver"});
//   const json balance = home.run_decoded({"getbalance", "-w", path});
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"

#include "tests/support/program_runner.h"
#include "tests/support/test_util.h"

namespace vantorel::test_support {

class RegtestHome {
 public:
  RegtestHome() = default;
  RegtestHome(const RegtestHome&) = delete;
  RegtestHome& operator=(const RegtestHome&) = delete;
  ~RegtestHome();

  std::filesystem::path home() const { return home_.path(); }
  std::filesystem::path data() const { return home_.path() / "data"; }
  // The regtest data directory: lockfile, logs, wallets.
  std::filesystem::path net_dir() const { return data() / "regtest"; }
  std::filesystem::path lockfile() const { return net_dir() / "daemon"; }
  std::string wallet_path(const std::string& name) const { return (home_.path() / name).string(); }

  // The binary with --regtest first, standard input at the null device.
  Outcome run(std::vector<std::string> args) const;
  // The printed result of a command that must succeed, without its line end.
  std::string run_ok(const std::vector<std::string>& args) const;
  // A command that must succeed and print JSON, read as plain JSON.
  json run_json(const std::vector<std::string>& args) const;
  // The same read by the program's own decoder (exact decimals).
  json run_decoded(const std::vector<std::string>& args) const;
  // The error text of a command that must fail with status 1.
  std::string run_error(const std::vector<std::string>& args) const;

  // Starts a detached daemon with these options and waits until its
  // lockfile names the command server; its process id (-1 on failure,
  // which is reported).
  pid_t start_daemon(const std::vector<std::string>& options);
  // `stop` answers, the process ends and leaves no lockfile.
  void stop_daemon(pid_t pid);

  // Everything the daemons of this home logged (log_to_file on).
  std::string log_text() const;

 private:
  TempDir home_;
  std::vector<pid_t> started_;
};

}  // namespace vantorel::test_support
