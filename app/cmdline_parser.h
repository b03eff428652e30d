// The command-line parser: the global, wallet and network options, the
// sub-commands `gui` and `daemon`, and one sub-command per command of the
// command table, with the conversions of the argument types.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.h"

namespace vantorel {

// An argument error.  The caller prints usage(), then "<prog>: error: " and
// what() on standard error, and ends with status 2.
class ArgumentError : public std::runtime_error {
 public:
  ArgumentError(std::string prog, std::string usage, const std::string& message)
      : std::runtime_error(message), prog_(std::move(prog)), usage_(std::move(usage)) {}
  const std::string& prog() const noexcept { return prog_; }
  const std::string& usage() const noexcept { return usage_; }
  // The whole text for standard error (usage line, then the message).
  std::string full_text() const;

 private:
  std::string prog_;
  std::string usage_;
};

// "-h" or "--help": the caller prints text() on standard output and ends
// with status 0.
class HelpRequested : public std::exception {
 public:
  explicit HelpRequested(std::string text) : text_(std::move(text)) {}
  const std::string& text() const noexcept { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

class ArgumentParser {
 public:
  // Parses the arguments (without the program name) into the options map:
  // every destination with its value, except those whose value is unset (no
  // default and not given).  "cmd" holds the sub-command's name.  When no
  // argument names a known sub-command and neither "-h" nor "--help" is
  // present, "gui" is put first.  Options may stand on either side of the
  // sub-command name; one given before it keeps its value.  Throws
  // ArgumentError and HelpRequested.
  json parse_args(const std::vector<std::string>& args) const;

  // The general help text.
  std::string format_help() const;
};

// The parser over the command table as it stands (init_command_table() must
// have run).
ArgumentParser get_parser();

struct Command;

// The help texts of a command's own arguments as its sub-command shows
// them: the positionals in order, then the options (the wallet and global
// options left out).
struct ArgumentHelp {
  std::string name;
  bool positional = false;
  std::string help;
};
std::vector<ArgumentHelp> command_argument_help(const Command& command);

// Converts one argument text by the type of its name (integers, floats,
// JSON, decimal amounts, truth values; text for names without a type).
// `display_name` names the argument in the error ("--nbits", "num").
// Throws ArgumentError with an empty usage for a text that does not
// convert.
json convert_argument(const std::string& name, const std::string& text,
                      const std::string& display_name);

}  // namespace vantorel
