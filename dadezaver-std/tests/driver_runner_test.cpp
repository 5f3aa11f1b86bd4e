// Two runner programs in two network namespaces joined by a veth pair (10.78.0.1/24,
// 10.78.0.2/24), each a node from its own TOML file, talking over TCP and UDP, driven through
// their standard input and read from their JSON-line output: B announces, A connects to B's
// destination and sends a 100 KiB resource that B completes with the same SHA-256; both stop
// cleanly on "shutdown".
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "dadezaver-std/tests/netns_fixture.hpp"
#include "testing/src/child_process.hpp"
#include "testing/src/testing.hpp"

namespace {

class Namespaces : public dadezaver_std::testutil::Ipv4NamespacePair {
 public:
  Namespaces() : Ipv4NamespacePair("dzvr", "dzr0", "10.78.0.1/24", "dzr1", "10.78.0.2/24") {}
};

// The text value of `key` in a JSON line written by the runner ("key": "value").
std::string text_field(const std::string& line, const std::string& key) {
  const std::string tag = "\"" + key + "\": \"";
  const auto at = line.find(tag);
  if (at == std::string::npos) return {};
  const auto end = line.find('"', at + tag.size());
  return line.substr(at + tag.size(), end - at - tag.size());
}

bool is_event(const std::string& line, const std::string& name) {
  return line.starts_with("{\"event\": \"" + name + "\"");
}

// One runner in a namespace, its standard input a FIFO the test writes to.
class Runner {
 public:
  Runner(const std::string& ns, const std::filesystem::path& runner, const std::filesystem::path& config,
         const std::filesystem::path& fifo)
      : child_({"ip", "netns", "exec", ns, "sh", "-c", "exec \"$0\" \"$1\" < \"$2\"", runner.string(),
                config.string(), fifo.string()}) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (fd_ < 0 && std::chrono::steady_clock::now() < until) {
      fd_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (fd_ >= 0) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  }
  ~Runner() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool has_input() const { return fd_ >= 0; }
  void send(const std::string& command) {
    const std::string line = command + "\n";
    ASSERT_EQ(::write(fd_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // The first output line from index `from` on that `want` accepts.
  std::optional<std::string> wait_line(const std::function<bool(const std::string&)>& want,
                                       std::chrono::seconds limit, std::size_t from = 0) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const bool ended = child_.finished();
      const auto lines = child_.lines();
      for (std::size_t i = from; i < lines.size(); ++i)
        if (want(lines[i])) return lines[i];
      if (ended || std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::size_t line_count() { return child_.lines().size(); }
  std::string output() { return child_.output(); }
  int wait() { return child_.wait(); }

 private:
  dadur_testing::ChildProcess child_;
  int fd_ = -1;
};

std::string node_config(const std::filesystem::path& storage, const std::string& own_ip, const std::string& peer_ip,
                        bool tcp_server) {
  std::string toml = "[dadezaver]\nenable_transport = true\nshared_instance = false\nstorage_path = \"" +
                     storage.string() +
                     "\"\n\n[interfaces.\"UDP Interface\"]\ntype = \"UDPInterface\"\nlisten_ip = \"" + own_ip +
                     "\"\nlisten_port = 4243\nforward_ip = \"" + peer_ip + "\"\nforward_port = 4243\n\n";
  if (tcp_server) {
    toml += "[interfaces.\"TCP Server\"]\ntype = \"TCPServerInterface\"\nlisten_ip = \"" + own_ip +
            "\"\nlisten_port = 4242\n";
  } else {
    toml += "[interfaces.\"TCP Client\"]\ntype = \"TCPClientInterface\"\ntarget_host = \"" + peer_ip +
            "\"\ntarget_port = 4242\n";
  }
  return toml;
}

TEST(DriverRunner, TwoRunnersInNamespacesCarryAResource) {
  if (::getuid() != 0 || !std::filesystem::exists("/usr/sbin/ip")) {
    if (dadur_testing::under_ci()) FAIL() << "network namespaces need root under CI";
    GTEST_SKIP() << "needs root (CAP_NET_ADMIN) for network namespaces";
  }
  Namespaces ns;
  if (!ns.ok()) {
    if (dadur_testing::under_ci()) FAIL() << "could not create the namespace pair";
    GTEST_SKIP() << "could not create network namespaces here";
  }
  const auto runner = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "dadezaver-runner";
  ASSERT_TRUE(std::filesystem::exists(runner)) << runner;
  dadur_testing::TempDir dir;
  for (const auto& [name, own, peer, server] :
       {std::tuple{"a", "10.78.0.1", "10.78.0.2", false}, std::tuple{"b", "10.78.0.2", "10.78.0.1", true}}) {
    std::ofstream(dir / (std::string(name) + ".toml")) << node_config(dir / (std::string("storage-") + name), own, peer, server);
    ASSERT_EQ(::mkfifo((dir / (std::string(name) + ".in")).c_str(), 0600), 0);
  }
  Runner b(ns.b(), runner, dir / "b.toml", dir / "b.in");
  Runner a(ns.a(), runner, dir / "a.toml", dir / "a.in");
  ASSERT_TRUE(a.has_input() && b.has_input());
  auto started = [](const std::string& l) { return is_event(l, "Started") && text_field(l, "identity").size() == 32; };
  ASSERT_TRUE(b.wait_line(started, std::chrono::seconds(10))) << b.output();
  ASSERT_TRUE(a.wait_line(started, std::chrono::seconds(10))) << a.output();

  // B announces until A has seen it (A's TCP client may connect late).
  std::string destination;
  std::optional<std::string> seen;
  for (int i = 0; i < 20 && !seen; ++i) {
    const std::size_t from = b.line_count();
    b.send("announce");
    auto announced = b.wait_line([](const std::string& l) { return is_event(l, "Announced"); },
                                 std::chrono::seconds(5), from);
    ASSERT_TRUE(announced) << b.output();
    destination = text_field(*announced, "destination");
    ASSERT_EQ(destination.size(), 32u);
    seen = a.wait_line([&](const std::string& l) {
      return is_event(l, "AnnounceReceived") && text_field(l, "destination") == destination;
    }, std::chrono::seconds(1));
  }
  ASSERT_TRUE(seen) << a.output();

  a.send("connect " + destination);
  auto up = a.wait_line([](const std::string& l) {
    return is_event(l, "LinkEstablished") && l.find("\"is_initiator\": true") != std::string::npos;
  }, std::chrono::seconds(15));
  ASSERT_TRUE(up) << a.output();
  const auto link = text_field(*up, "link_id");
  ASSERT_EQ(link.size(), 32u);
  // B takes resources once it has seen the link come up.
  ASSERT_TRUE(b.wait_line([](const std::string& l) { return is_event(l, "LinkEstablished"); }, std::chrono::seconds(10)))
      << b.output();

  a.send("send " + link + " 102400");
  auto sent = a.wait_line([](const std::string& l) { return is_event(l, "ResourceSent"); }, std::chrono::seconds(10));
  ASSERT_TRUE(sent) << a.output();
  const auto sha = text_field(*sent, "sha256");
  ASSERT_EQ(sha.size(), 64u);
  auto done = b.wait_line([](const std::string& l) {
    return is_event(l, "ResourceCompleted") && l.find("\"is_sender\": false") != std::string::npos;
  }, std::chrono::seconds(60));
  ASSERT_TRUE(done) << b.output();
  EXPECT_EQ(text_field(*done, "sha256"), sha);
  EXPECT_NE(done->find("\"size\": 102400"), std::string::npos) << *done;

  // An unknown command is reported, and the runner keeps going.
  const std::size_t from = a.line_count();
  a.send("teleport");
  auto err = a.wait_line([](const std::string& l) { return is_event(l, "error"); }, std::chrono::seconds(5), from);
  ASSERT_TRUE(err);
  EXPECT_EQ(text_field(*err, "message"), "unknown command: teleport");

  for (Runner* r : {&a, &b}) r->send("shutdown");
  EXPECT_EQ(a.wait(), 0) << a.output();
  EXPECT_EQ(b.wait(), 0) << b.output();
  for (Runner* r : {&a, &b}) {
    auto stopped = r->wait_line([](const std::string& l) { return is_event(l, "Stopped"); }, std::chrono::seconds(1));
    ASSERT_TRUE(stopped) << r->output();
    EXPECT_NE(stopped->find("\"clean\": true"), std::string::npos);
  }
  // Both nodes wrote their storage on the way out.
  EXPECT_TRUE(std::filesystem::exists(dir / "storage-a" / "transport_identity"));
  EXPECT_TRUE(std::filesystem::exists(dir / "storage-b" / "transport_identity"));
}

}  // namespace
