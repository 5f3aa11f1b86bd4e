// Runs a program as a child process: an argument vector handed to the program as it is (never
// through a shell), the program found on the search path when its name holds no "/", each of
// standard output and error inherited from this process or captured, and standard input either
// inherited or fed from a given text (then closed). The call blocks until the child has exited.
//
//   auto done = dadur_base::child_process::run({"ykman", "piv", "info"});
//   if (!done) ...                      // the program could not be started: done.error()
//   else if (!done->success()) ...      // dadur_base::child_process::status_text(*done): "Some(1)"
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace dadur_base::child_process {

enum class Stream { Inherit, Capture };

struct Options {
  Stream out = Stream::Inherit;
  Stream err = Stream::Inherit;
  // When set, written to the child's standard input, which is then closed; else inherited.
  std::optional<std::string> input;
};

struct Exit {
  std::optional<int> code;    // the exit status of a normal exit
  std::optional<int> signal;  // the signal that ended it otherwise
  std::string out;            // captured standard output (empty when inherited)
  std::string err;            // captured standard error (empty when inherited)

  bool success() const { return code && *code == 0; }
};

// The child's exit; the error when it could not be started (or waited for).
std::expected<Exit, std::error_code> run(const std::vector<std::string>& argv, const Options& options = {});

// "Some(<code>)" for a normal exit, "None" when a signal ended the child.
std::string status_text(const Exit& exit);

}  // namespace dadur_base::child_process
