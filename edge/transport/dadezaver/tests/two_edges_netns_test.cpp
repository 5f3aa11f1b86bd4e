// Two edges in two network namespaces joined by a veth pair (10.78.0.1/24, 10.78.0.2/24), each
// its own edge-dadezaver-runner: its own SQLite directory in which a steward bootstrap roots
// both federation keys, a federation signer from a seed, a transport identity in a software key
// store, a TCP listener (A) or a bootstrap peer (B). The edges root each other from their
// announces, carry signed envelopes both ways, leave no link behind, and A roots B again after
// B comes back with a new transport identity.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/base64.hpp"
#include "base/src/json/parse.hpp"
#include "base/src/json/value.hpp"
#include "dadezaver-std/tests/netns_fixture.hpp"
#include "persist/engine/self_registration.hpp"
#include "persist/federation/directory.hpp"
#include "persist/signing/signing.hpp"
#include "persist/store/sqlite.hpp"
#include "persist/store/sqlite/federation_directory.hpp"
#include "persist/verify/canonical.hpp"
#include "edge/transport/dadezaver/tests/federation_support.hpp"
#include "testing/src/child_process.hpp"
#include "testing/src/testing.hpp"

namespace {

namespace fs = std::filesystem;
using dadur_testing::TempDir;
using namespace dadur_edge::transport::dadezaver::federation_testing;
using Json = dadur_base::json::Value;

// A veth name of this process (at most 15 characters), so test processes running at the same
// time do not collide.
std::string device(const std::string& prefix, char side) { return prefix + std::to_string(::getpid()) + side; }

bool namespaces_usable() { return ::getuid() == 0 && fs::exists("/usr/sbin/ip"); }

fs::path runner_path() {
  return fs::read_symlink("/proc/self/exe").parent_path() / "tools" / "edge-dadezaver-runner";
}

// One runner under `ip netns exec`, fed through a command file, read as JSON lines.
class Edge {
 public:
  // With `log_file`, the runner's log goes there (at `log_filter`) instead of to the test's.
  Edge(const std::string& ns, const fs::path& dir, const std::vector<std::string>& args,
       std::optional<fs::path> log_file = std::nullopt, const std::string& log_filter = "info")
      : commands_(dir / "commands.jsonl") {
    std::ofstream(commands_, std::ios::trunc).flush();
    std::vector<std::string> argv = {"ip", "netns", "exec", ns};
    if (log_file) {
      argv.insert(argv.end(), {"env", "DADUR_LOG=" + log_filter, "sh", "-c", "exec \"$@\" 2>\"$0\"",
                               log_file->string()});
    }
    argv.insert(argv.end(), {runner_path().string(), "--commands", commands_.string()});
    argv.insert(argv.end(), args.begin(), args.end());
    child_ = std::make_unique<dadur_testing::ChildProcess>(argv);
  }
  ~Edge() { stop(); }

  void send(const std::string& json_line) {
    std::ofstream out(commands_, std::ios::app);
    out << json_line << "\n";
  }
  void stop() {
    if (!child_) return;
    send(R"({"cmd":"quit"})");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!child_->finished() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    child_.reset();
  }

  // The first line from `from` on (in line order) that satisfies `pred`, waiting up to `limit`
  // (a guard against a hang, not a measurement).
  std::optional<Json> wait_for(const std::function<bool(const Json&)>& pred, std::size_t& from,
                               std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto lines = child_->lines();
      for (; from < lines.size(); ++from) {
        auto v = dadur_base::json::parse(lines[from]);
        if (v && v->is_object() && pred(*v)) {
          ++from;
          return *v;
        }
      }
      if (std::chrono::steady_clock::now() >= until || child_->finished()) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::string output() { return child_ ? child_->output() : std::string(); }
  pid_t pid() const { return child_->pid(); }

 private:
  fs::path commands_;
  std::unique_ptr<dadur_testing::ChildProcess> child_;
};

std::string str(const Json& v, std::string_view key) {
  const auto* f = v.as_object()->find(key);
  return f && f->is_string() ? std::string(*f->as_string()) : std::string();
}
std::optional<std::uint64_t> num(const Json& v, std::string_view key) {
  const auto* f = v.as_object()->find(key);
  return f ? f->as_u64() : std::nullopt;
}
std::function<bool(const Json&)> of_type(std::string type) {
  return [type](const Json& v) { return str(v, "type") == type; };
}
std::function<bool(const Json&)> rooted(std::string key_id) {
  return [key_id](const Json& v) {
    return str(v, "type") == "event" && str(v, "kind") == "AnnounceReceived" && str(v, "peer_key_id") == key_id &&
           str(v, "severity") == "info";
  };
}
std::function<bool(const Json&)> sent(std::string id) {
  return [id](const Json& v) { return str(v, "type") == "sent" && str(v, "id") == id; };
}

// Asks for the tables until every link table is empty; gives the last answer.
Json tables_once_settled(Edge& edge, std::size_t& cursor) {
  Json last;
  for (int i = 0; i < 200; ++i) {
    edge.send(R"({"cmd":"tables"})");
    auto t = edge.wait_for(of_type("tables"), cursor, std::chrono::seconds(10));
    if (!t) break;
    last = *t;
    bool empty = true;
    for (auto key : {"established_links", "completed_resources", "link_established_at", "link_peers",
                     "request_responses", "timed_out_requests", "inbound_links"})
      empty = empty && num(*t, key) == std::optional<std::uint64_t>(0);
    if (empty) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return last;
}

// pyca verifies the envelope's Ed25519 signature over its canonical bytes (sorted keys, compact,
// ASCII-escaped, without the signature members) with the public key of `seed_fill`.
void pyca_verifies(const std::string& envelope_b64, std::uint8_t seed_fill, const std::string& signer_key_id) {
  const std::string script = R"PY(
import base64, json, sys
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
b64, fill, kid = sys.stdin.read().split()
env = json.loads(base64.b64decode(b64, validate=True))
assert env["signing_key_id"] == kid, env["signing_key_id"]
sig = base64.b64decode(env.pop("signature"), validate=True)
env.pop("signature_pqc", None)
msg = json.dumps(env, sort_keys=True, separators=(",", ":"), ensure_ascii=True).encode()
Ed25519PrivateKey.from_private_bytes(bytes([int(fill)]) * 32).public_key().verify(sig, msg)
print("ok")
)PY";
  EXPECT_EQ(dadur_testing::run_python(dadur_testing::pyca_python(),
                                      script, envelope_b64 + " " + std::to_string(seed_fill) + " " + signer_key_id),
            "ok\n");
}

TEST(EdgeDadezaverNetns, TwoEdgesRootEachOtherAndCarryEnvelopes) {
  if (!namespaces_usable()) {
    if (dadur_testing::under_ci()) FAIL() << "network namespaces need root under CI";
    GTEST_SKIP() << "needs root (CAP_NET_ADMIN) for network namespaces";
  }
  DADUR_REQUIRE_PYCA();
  ASSERT_TRUE(fs::exists(runner_path())) << runner_path();
  dadezaver_std::testutil::Ipv4NamespacePair ns("dze", device("dze", 'a'), "10.78.0.1/24", device("dze", 'b'),
                                                "10.78.0.2/24");
  if (!ns.ok()) {
    if (dadur_testing::under_ci()) FAIL() << "could not create the namespace pair";
    GTEST_SKIP() << "could not create network namespaces here";
  }
  TempDir tmp;
  const auto steward = persist_signer(tmp.path() / "persist", "steward", 0x31);
  const auto signer_a = persist_signer(tmp.path() / "persist", "edge-a", 0x41);
  const auto signer_b = persist_signer(tmp.path() / "persist", "edge-b", 0x42);
  const std::vector<KeyRecord> records = {self_record(steward, "steward"),
                                          signed_by(self_record(signer_a, "node"), steward),
                                          signed_by(self_record(signer_b, "node"), steward)};
  const std::string key_a = records[1].key_id, key_b = records[2].key_id;
  for (const auto* side : {"a", "b"}) {
    fs::create_directories(tmp.path() / side);
    write_directory(tmp.path() / side / "directory.db", records);
  }
  write_seed(tmp.path() / "a" / "seeds" / "ed25519.seed", 0x41);
  write_seed(tmp.path() / "b" / "seeds" / "ed25519.seed", 0x42);
  auto args_for = [&](const std::string& side, const std::string& key_id, const std::string& edge_dir) {
    std::vector<std::string> args = {"--dir",       (tmp.path() / side / edge_dir).string(),
                                     "--key-id",    key_id,
                                     "--seed-dir",  (tmp.path() / side / "seeds").string(),
                                     "--directory", (tmp.path() / side / "directory.db").string(),
                                     "--policy",    "soft",
                                     "--announce-interval", "1"};
    if (side == "a") {
      args.insert(args.end(), {"--listen", "10.78.0.1:4343"});
    } else {
      args.insert(args.end(), {"--listen", "10.78.0.2:4343", "--peer", "10.78.0.1:4343"});
    }
    return args;
  };

  const fs::path log_a = tmp.path() / "a" / "runner.log", log_b = tmp.path() / "b" / "runner.log";
  Edge a(ns.a(), tmp.path() / "a", args_for("a", key_a, "edge"), log_a);
  Edge b(ns.b(), tmp.path() / "b", args_for("b", key_b, "edge"), log_b);
  std::size_t ca = 0, cb = 0;
  auto started_a = a.wait_for(of_type("started"), ca);
  ASSERT_TRUE(started_a) << a.output();
  auto started_b = b.wait_for(of_type("started"), cb);
  ASSERT_TRUE(started_b) << b.output();

  // Each roots the other from its announce.
  auto a_roots_b = a.wait_for(rooted(key_b), ca);
  ASSERT_TRUE(a_roots_b) << a.output();
  EXPECT_EQ(str(*a_roots_b, "message"), "peer rooted via authenticated cold-start path (epoch 0)");
  ASSERT_TRUE(b.wait_for(rooted(key_a), cb)) << b.output();
  // ... with the info line naming the key id.
  for (const auto& [log, key] : {std::pair{log_a, key_b}, std::pair{log_b, key_a}}) {
    std::ifstream in(log);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto at = text.find("peer ROOTED via authenticated cold-start path key_id=" + key);
    EXPECT_NE(at, std::string::npos) << text;
  }

  // A sends a signed envelope to B: delivered, and B's inbound channel yields the same bytes.
  a.send(R"({"cmd":"send","id":"a1","to":")" + key_b + R"(","text":"hello from a"})");
  auto a1 = a.wait_for(sent("a1"), ca);
  ASSERT_TRUE(a1) << a.output();
  EXPECT_EQ(str(*a1, "result"), "Delivered") << a.output();
  auto frame_b = b.wait_for(of_type("frame"), cb);
  ASSERT_TRUE(frame_b) << b.output();
  EXPECT_EQ(str(*frame_b, "bytes_b64"), str(*a1, "envelope_b64"));
  EXPECT_EQ(str(*frame_b, "transport_id"), "dadezaver-native");
  pyca_verifies(str(*frame_b, "bytes_b64"), 0x41, key_a);

  // B answers A.
  b.send(R"({"cmd":"send","id":"b1","to":")" + key_a + R"(","text":"hello back"})");
  auto b1 = b.wait_for(sent("b1"), cb);
  ASSERT_TRUE(b1) << b.output();
  EXPECT_EQ(str(*b1, "result"), "Delivered") << b.output();
  auto frame_a = a.wait_for(of_type("frame"), ca);
  ASSERT_TRUE(frame_a) << a.output();
  EXPECT_EQ(str(*frame_a, "bytes_b64"), str(*b1, "envelope_b64"));
  pyca_verifies(str(*frame_a, "bytes_b64"), 0x42, key_b);

  // No link stays open and the send tables are empty on either side.
  for (auto* side : {&a, &b}) {
    std::size_t& cursor = side == &a ? ca : cb;
    auto t = tables_once_settled(*side, cursor);
    ASSERT_TRUE(t.is_object()) << side->output();
    for (auto key : {"established_links", "completed_resources", "link_established_at", "link_peers",
                     "request_responses", "timed_out_requests", "inbound_links"})
      EXPECT_EQ(num(t, key), std::optional<std::uint64_t>(0)) << key;
  }

  // B restarts with a new transport identity (a fresh key store and identity directory), same
  // federation key and epoch: A roots it again at its next announce and reaches it.
  const std::string first_dest_b = str(*started_b, "dest");
  b.stop();
  Edge b2(ns.b(), tmp.path() / "b", args_for("b", key_b, "edge-2"));
  std::size_t cb2 = 0;
  auto started_b2 = b2.wait_for(of_type("started"), cb2);
  ASSERT_TRUE(started_b2) << b2.output();
  ASSERT_NE(str(*started_b2, "dest"), first_dest_b);
  ASSERT_TRUE(a.wait_for(rooted(key_b), ca)) << a.output();
  a.send(R"({"cmd":"tables"})");
  auto peers = a.wait_for(of_type("tables"), ca);
  ASSERT_TRUE(peers);
  const auto* peer_b = peers->as_object()->find("peers")->as_object()->find(key_b);
  ASSERT_NE(peer_b, nullptr);
  EXPECT_EQ(str(*peer_b, "dest"), str(*started_b2, "dest"));
  a.send(R"({"cmd":"send","id":"a2","to":")" + key_b + R"(","text":"are you back"})");
  auto a2 = a.wait_for(sent("a2"), ca);
  ASSERT_TRUE(a2) << a.output();
  EXPECT_EQ(str(*a2, "result"), "Delivered") << a.output();
  auto frame_b2 = b2.wait_for(of_type("frame"), cb2);
  ASSERT_TRUE(frame_b2) << b2.output();
  EXPECT_EQ(str(*frame_b2, "bytes_b64"), str(*a2, "envelope_b64"));
}

// The mesh driver's own runner as a rogue peer, its standard input a FIFO the test writes to.
class Rogue {
 public:
  Rogue(const std::string& ns, const fs::path& dir, const std::string& edge_addr, std::uint16_t edge_port) {
    const auto runner = fs::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path().parent_path() /
                        "dadezaver-std" / "dadezaver-runner";
    EXPECT_TRUE(fs::exists(runner)) << runner;
    const auto config = dir / "rogue.toml";
    std::ofstream(config) << "[dadezaver]\nenable_transport = false\nshared_instance = false\nstorage_path = \""
                          << (dir / "rogue-storage").string()
                          << "\"\n\n[interfaces.\"TCP Client\"]\ntype = \"TCPClientInterface\"\ntarget_host = \""
                          << edge_addr << "\"\ntarget_port = " << edge_port << "\n";
    const auto fifo = dir / "rogue.in";
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    child_ = std::make_unique<dadur_testing::ChildProcess>(std::vector<std::string>{
        "ip", "netns", "exec", ns, "sh", "-c", "exec \"$0\" \"$1\" < \"$2\"", runner.string(), config.string(),
        fifo.string()});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (fd_ < 0 && std::chrono::steady_clock::now() < until) {
      fd_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (fd_ >= 0) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  }
  ~Rogue() {
    if (fd_ >= 0) {
      send("shutdown");
      ::close(fd_);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!child_->finished() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  void send(const std::string& command) {
    const std::string line = command + "\n";
    ASSERT_EQ(::write(fd_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // Lines that are the event `name`, optionally with `key` equal to `value`.
  std::size_t count(const std::string& name, const std::string& fragment = {}) {
    std::size_t n = 0;
    for (const auto& l : child_->lines())
      if (l.starts_with("{\"event\": \"" + name + "\"") && l.find(fragment) != std::string::npos) ++n;
    return n;
  }
  static std::string link_of(const std::string& line) {
    const std::string tag = "\"link_id\": \"";
    const auto at = line.find(tag);
    if (at == std::string::npos) return {};
    return line.substr(at + tag.size(), line.find('"', at + tag.size()) - at - tag.size());
  }
  // An established link that has not closed.
  std::optional<std::string> open_link() {
    std::set<std::string> closed;
    std::vector<std::string> established;
    for (const auto& l : child_->lines()) {
      const auto id = link_of(l);
      if (l.starts_with("{\"event\": \"LinkClosed\"")) closed.insert(id);
      if (l.starts_with("{\"event\": \"LinkEstablished\"")) established.push_back(id);
    }
    for (auto it = established.rbegin(); it != established.rend(); ++it)
      if (!closed.contains(*it)) return *it;
    return std::nullopt;
  }
  bool ok() const { return fd_ >= 0; }
  std::string output() { return child_->output(); }

 private:
  std::unique_ptr<dadur_testing::ChildProcess> child_;
  int fd_ = -1;
};

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

std::uint64_t rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  return 0;
}

// The driver's runner as a rogue mesh peer of edge A: its announce carries no attestation (a
// warning event, nobody rooted); of its 40 simultaneous link requests 8 are accepted; its 64 MiB
// resource advertisement is refused, so A neither buffers it nor hands anything to the edge.
TEST(EdgeDadezaverNetns, RoguePeerIsBounded) {
  if (!namespaces_usable()) {
    if (dadur_testing::under_ci()) FAIL() << "network namespaces need root under CI";
    GTEST_SKIP() << "needs root (CAP_NET_ADMIN) for network namespaces";
  }
  dadezaver_std::testutil::Ipv4NamespacePair ns("dzq", device("dzq", 'a'), "10.79.0.1/24", device("dzq", 'b'),
                                                "10.79.0.2/24");
  if (!ns.ok()) {
    if (dadur_testing::under_ci()) FAIL() << "could not create the namespace pair";
    GTEST_SKIP() << "could not create network namespaces here";
  }
  TempDir tmp;
  const auto steward = persist_signer(tmp.path() / "persist", "steward", 0x31);
  const auto signer_a = persist_signer(tmp.path() / "persist", "edge-a", 0x41);
  const std::vector<KeyRecord> records = {self_record(steward, "steward"),
                                          signed_by(self_record(signer_a, "node"), steward)};
  fs::create_directories(tmp.path() / "a");
  write_directory(tmp.path() / "a" / "directory.db", records);
  write_seed(tmp.path() / "a" / "seeds" / "ed25519.seed", 0x41);
  const fs::path a_log = tmp.path() / "a" / "runner.log";
  Edge a(ns.a(), tmp.path() / "a",
         {"--dir", (tmp.path() / "a" / "edge").string(), "--key-id", records[1].key_id, "--seed-dir",
          (tmp.path() / "a" / "seeds").string(), "--directory", (tmp.path() / "a" / "directory.db").string(),
          "--policy", "soft", "--announce-interval", "1", "--listen", "10.79.0.1:4343"},
         a_log, "info,dadezaver_core::node::link_management=debug");
  std::size_t ca = 0;
  auto started = a.wait_for(of_type("started"), ca);
  ASSERT_TRUE(started) << a.output();
  const std::string dest_a = str(*started, "dest");

  Rogue rogue(ns.b(), tmp.path(), "10.79.0.1", 4343);
  ASSERT_TRUE(rogue.ok()) << rogue.output();
  ASSERT_TRUE(eventually([&] { return rogue.count("Started") == 1; })) << rogue.output();

  // An announce without an attestation: a warning event, no peer key id, nobody rooted.
  rogue.send("announce");
  auto dropped = a.wait_for(
      [](const Json& v) {
        return str(v, "type") == "event" && str(v, "kind") == "AnnounceReceived" && str(v, "severity") == "warning";
      },
      ca);
  ASSERT_TRUE(dropped) << a.output();
  EXPECT_TRUE(str(*dropped, "message").starts_with("announce dropped: app-data is not a valid attestation: "));
  EXPECT_TRUE(dropped->as_object()->find("peer_key_id")->is_null());

  // Forty link requests at once from one peer: eight are accepted.
  ASSERT_TRUE(eventually([&] { return rogue.count("AnnounceReceived", dest_a) > 0; })) << rogue.output();
  for (int i = 0; i < 40; ++i) rogue.send("connect " + dest_a);
  ASSERT_TRUE(eventually([&] { return rogue.count("LinkEstablished") == 8; })) << rogue.output();
  a.send(R"({"cmd":"tables"})");
  auto tables = a.wait_for(of_type("tables"), ca);
  ASSERT_TRUE(tables);
  EXPECT_EQ(num(*tables, "inbound_links"), std::optional<std::uint64_t>(8));
  EXPECT_TRUE(tables->as_object()->find("peers")->as_object()->empty());
  // A 64 MiB resource advertised on an accepted link is refused: A's memory does not take it in
  // and nothing reaches the edge.
  const auto link = rogue.open_link();
  ASSERT_TRUE(link);
  const std::uint64_t before = rss_kib(a.pid());
  rogue.send("send " + *link + " " + std::to_string(64u << 20));
  ASSERT_TRUE(eventually([&] { return rogue.count("ResourceSent") == 1 || rogue.count("error") > 0; }))
      << rogue.output();
  EXPECT_TRUE(eventually([&] {
    std::ifstream in(a_log);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return text.find("Failed to create IncomingResource: resource exceeds size limit") != std::string::npos;
  })) << rogue.output();
  const std::uint64_t after = rss_kib(a.pid());
  EXPECT_LT(after, before + 16 * 1024) << before << " KiB before, " << after << " KiB after";
  // The refused thirty-two time out on the rogue's side; none of them is established later.
  EXPECT_TRUE(eventually([&] { return rogue.count("LinkClosed") >= 32; }, std::chrono::seconds(120)))
      << rogue.output();
  EXPECT_EQ(rogue.count("LinkEstablished"), 8u);

  a.send(R"({"cmd":"tables"})");
  ASSERT_TRUE(a.wait_for(of_type("tables"), ca));
  std::size_t scan = 0;
  EXPECT_FALSE(a.wait_for(of_type("frame"), scan, std::chrono::seconds(0)));
}

}  // namespace
