// Two network namespaces for one test, joined by veth pairs the test adds; both are removed at
// scope end. Every step after a failed one is skipped, and ok() tells whether all succeeded.
#pragma once

#include <unistd.h>

#include <string>
#include <tuple>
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

// Two namespaces joined by one veth pair with an IPv4 address on each end, links and loopback up.
class Ipv4NamespacePair : public NamespacePair {
 public:
  Ipv4NamespacePair(const std::string& prefix, const std::string& dev_a, const std::string& addr_a,
                    const std::string& dev_b, const std::string& addr_b)
      : NamespacePair(prefix) {
    veth(dev_a, dev_b);
    for (const auto& [ns, dev, addr] : {std::tuple{a(), dev_a, addr_a}, std::tuple{b(), dev_b, addr_b}}) {
      ip(ns, {"addr", "add", addr, "dev", dev}).ip(ns, {"link", "set", dev, "up"}).ip(ns, {"link", "set", "lo", "up"});
    }
  }
};

}  // namespace dadezaver_std::testutil
