// A benchmark's Python road: a child process running a script under the distribution's Python
// with the built modules on its path. The parent writes one line per request to its stdin and
// reads one answer line from its stdout.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace dadur_bench {

class PythonChild {
 public:
  // Runs /usr/bin/python3 <script> <args...> with the extra environment `env`.
  PythonChild(const std::string& script, const std::vector<std::string>& args,
              const std::vector<std::pair<std::string, std::string>>& env = {}) {
    int to_child[2];
    int from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) std::exit(1);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      close(to_child[1]);
      close(from_child[0]);
      setenv("PYTHONPATH", DADUR_PYTHON_DIR, 1);
      for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
      std::vector<char*> argv;
      std::string python = "python3";
      argv.push_back(python.data());
      std::string path = script;
      argv.push_back(path.data());
      std::vector<std::string> copies(args);
      for (auto& a : copies) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv("/usr/bin/python3", argv.data());
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    in_ = fdopen(to_child[1], "w");
    out_ = fdopen(from_child[0], "r");
  }
  PythonChild(const PythonChild&) = delete;
  PythonChild& operator=(const PythonChild&) = delete;
  ~PythonChild() {
    std::fclose(in_);
    char buf[256];
    while (std::fgets(buf, sizeof buf, out_) != nullptr) {
    }
    std::fclose(out_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

  // The next answer line (with its line feed); the process exits when the child ended early.
  std::string line() {
    std::string out;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, out_) != nullptr) {
      out += buf;
      if (out.back() == '\n') return out;
    }
    std::fprintf(stderr, "the Python road ended early\n");
    std::exit(1);
  }

  // Sends `request` as one line and reads the answer as seconds.
  double seconds(const char* request) {
    std::fprintf(in_, "%s\n", request);
    std::fflush(in_);
    return std::stod(line());
  }

 private:
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

}  // namespace dadur_bench
