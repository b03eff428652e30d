// Runs the real program in a child process with a chosen standard input,
// collecting its output and exit status.
#pragma once

#include <string>
#include <vector>

namespace vantorel::test_support {

enum class Stdin { Pipe, Null, Terminal };

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the program with the arguments, a fresh session (no controlling
// terminal, unless stdin is a terminal) and the given environment; feeds
// `input` to a pipe on standard input.  Bounded: killed after 60 s.
Outcome run_program(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& env, const std::string& input = "",
                    Stdin stdin_kind = Stdin::Pipe);

}  // namespace vantorel::test_support
