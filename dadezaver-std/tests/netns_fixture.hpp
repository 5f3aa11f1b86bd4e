// Two network namespaces for one test, joined by veth pairs the test adds; both are removed at
// scope end. Every step after a failed one is skipped, and ok() tells whether all succeeded.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "testing/src/testing.hpp"

namespace dadezaver_std::testutil {

class NamespacePair {
 public:
  // Namespaces "<prefix>a<pid>" and "<prefix>b<pid>".
  explicit NamespacePair(const std::string& prefix)
      : a_(prefix + "a" + std::to_string(::getpid())), b_(prefix + "b" + std::to_string(::getpid())) {
    ok_ = run({"ip", "netns", "add", a_}) && run({"ip", "netns", "add", b_});
  }
  ~NamespacePair() {
    run({"ip", "netns", "del", a_});
    run({"ip", "netns", "del", b_});
  }
  NamespacePair(const NamespacePair&) = delete;
  NamespacePair& operator=(const NamespacePair&) = delete;

  // A veth pair: `dev_a` in namespace A, `dev_b` in namespace B.
  NamespacePair& veth(const std::string& dev_a, const std::string& dev_b) {
    ok_ = ok_ && run({"ip", "link", "add", dev_a, "netns", a_, "type", "veth", "peer", "name", dev_b, "netns", b_});
    return *this;
  }
  // `ip -n <ns> <args...>`.
  NamespacePair& ip(const std::string& ns, std::vector<std::string> args) {
    args.insert(args.begin(), {"ip", "-n", ns});
    ok_ = ok_ && run(args);
    return *this;
  }

  bool ok() const { return ok_; }
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }

 private:
  static bool run(const std::vector<std::string>& argv) { return dadur_testing::run_process(argv).exit_code == 0; }

  std::string a_, b_;
  bool ok_ = false;
};

}  // namespace dadezaver_std::testutil
