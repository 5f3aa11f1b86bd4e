// The UDP interface with Python senders and receiver, and the local shared-instance socket:
// owner-only file, a same-user Python client, a client of another uid refused, our client
// refusing a server of another uid, a leftover file replaced, the user's own socket folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <boost/asio/ip/udp.hpp>

#include "dadezaver-std/src/interfaces/local.hpp"
#include "dadezaver-std/src/interfaces/udp.hpp"
#include "dadezaver-std/tests/io_fixture.hpp"

namespace {

using namespace dadezaver_std::interfaces;
using namespace dadezaver_std::testutil;
using udp_ep = boost::asio::ip::udp::endpoint;

TEST(UdpInterface, DatagramsFromAnySenderAndToTheForwardAddress) {
  LogCapture logs("", "trace");
  Runtime rt;
  const auto listen_port = free_port(SOCK_DGRAM);
  const auto forward_port = free_port(SOCK_DGRAM);
  const std::string receiver = R"PY(
import socket, sys
r = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
r.bind(("127.0.0.1", int(sys.argv[1])))
r.settimeout(10)
print("READY", flush=True)
for _ in range(2):
    data = r.recv(4096)
    print("DGRAM", data.hex() if data else "-", flush=True)
)PY";
  PythonPeer sink(receiver, {std::to_string(forward_port)});
  ASSERT_TRUE(sink.line_starting("READY"));
  auto handle = udp::spawn_udp_interface(rt.executor(), 5, "udp_5",
                                         udp_ep(boost::asio::ip::make_address("127.0.0.1"), listen_port),
                                         udp_ep(boost::asio::ip::make_address("127.0.0.1"), forward_port));
  ASSERT_TRUE(handle) << handle.error().to_string();
  EXPECT_EQ(handle->info.hw_mtu, 1064u);
  const std::string sender = R"PY(
import socket, sys
port = int(sys.argv[1])
a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
a.sendto(b"", ("127.0.0.1", port))
a.sendto(b"\x01", ("127.0.0.1", port))
b.sendto(bytes(range(256)) * 4 + b"x" * 40, ("127.0.0.1", port))
)PY";
  PythonPeer send(sender, {std::to_string(listen_port)});
  auto one = receive_within(handle->incoming);
  ASSERT_TRUE(one);
  EXPECT_EQ(hex(one->data), "01");
  auto big = receive_within(handle->incoming);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->data.size(), 1064u);
  EXPECT_FALSE(handle->incoming.try_receive().has_value());  // the empty datagram is not delivered
  EXPECT_EQ(handle->counters->rx_bytes.load(), 1065u);

  EXPECT_EQ(handle->try_send(unhex("aabb")), SendOutcome::Sent);
  EXPECT_EQ(handle->try_send(std::vector<std::uint8_t>(1064, 7)), SendOutcome::Sent);
  EXPECT_EQ(sink.line_starting("DGRAM "), "aabb");
  EXPECT_TRUE(wait_until([&] { return handle->counters->tx_bytes.load() == 1066u; }));

  // Dropping the handle ends the task.
  { auto dropped = std::move(*handle); }
  EXPECT_TRUE(logs.wait_for("UDP udp_5 outgoing channel closed"));
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* was = std::getenv(name)) old_ = was;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Points the user's runtime folder at a fresh owner-only folder for the test's sockets.
class LocalSocketTest : public ::testing::Test {
 protected:
  void SetUp() override { ::chmod(dir_.path().c_str(), 0700); }
  dadur_testing::TempDir dir_;
  ScopedEnv runtime_{"XDG_RUNTIME_DIR", dir_.path().string()};
};

const char* PY_LOCAL_CLIENT = R"PY(
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
try:
    s.connect(sys.argv[1])
except OSError as e:
    print("CONNECT_FAILED", e.errno, flush=True)
    sys.exit(0)
print("CONNECTED", flush=True)
try:
    s.sendall(frame(b"\x01\x7e") + frame(b"\x02"))
    got = read_frames(s, 1, 3.0)
except OSError:
    got = []
print("GOT", " ".join(f.hex() for f in got) or "-", flush=True)
)PY";

TEST_F(LocalSocketTest, OwnerOnlySocketAndSameUserClient) {
  LogCapture logs("", "trace");
  Runtime rt;
  EXPECT_EQ(local::logical_name("a/b"), "dzv/a/b");
  EXPECT_EQ(local::socket_path("a/b"), dir_.path() / "morvantis-dzv-a-b");
  const auto path = local::socket_path("default");
  { std::ofstream leftover(path); leftover << "stale"; }
  auto ids = make_id_counter(3);
  auto [tx, rx] = new_interface_channel();
  auto started = local::spawn_local_server(rt.executor(), "default", ids, std::move(tx), 64);
  ASSERT_TRUE(started) << started.error().to_string();
  EXPECT_TRUE(logs.has("Local server listening on socket dzv/default"));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing else is left in the directory (the private staging folder is gone).
  std::size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir_.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);

  PythonPeer peer(std::string(PY_HDLC) + PY_LOCAL_CLIENT, {path.string()});
  auto handle = receive_within(rx);
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->info.name, "Local[dzv/default]/0");
  EXPECT_EQ(handle->id(), 3u);
  EXPECT_TRUE(handle->info.is_local_client);
  EXPECT_TRUE(logs.has("Local client connected: Local[dzv/default]/0 (iface:3)"));
  auto a = receive_within(handle->incoming);
  auto b = receive_within(handle->incoming);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(hex(a->data), "017e");
  EXPECT_EQ(hex(b->data), "02");
  EXPECT_EQ(handle->try_send(unhex("7d03")), SendOutcome::Sent);
  EXPECT_EQ(peer.line_starting("GOT "), "7d03");

  // Our own client meets the server under the same name.
  auto client = local::spawn_local_client(rt.executor(), 9, "default", 16);
  ASSERT_TRUE(client) << client.error().to_string();
  EXPECT_EQ(client->info.name, "LocalClient[default]");
  EXPECT_FALSE(client->info.is_local_client);
  auto second = receive_within(rx);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->info.name, "Local[dzv/default]/1");
  EXPECT_EQ(client->try_send(unhex("55")), SendOutcome::Sent);
  auto got = receive_within(second->incoming);
  ASSERT_TRUE(got);
  EXPECT_EQ(hex(got->data), "55");
  peer.wait_exit();

  // No server: the client fails at once.
  auto none = local::spawn_local_client(rt.executor(), 9, "nobody-here", 16);
  EXPECT_FALSE(none);
  // A capacity of 0 and a path over the limit are refused with their own texts.
  EXPECT_FALSE(local::spawn_local_client(rt.executor(), 9, "default", 0));
  auto [tx2, rx2] = new_interface_channel();
  auto too_long = local::spawn_local_server(rt.executor(), std::string(120, 'x'), ids, std::move(tx2), 4);
  ASSERT_FALSE(too_long);
  EXPECT_NE(too_long.error().to_string().find((dir_.path() / ("morvantis-dzv-" + std::string(120, 'x'))).string()),
            std::string::npos);
}

bool can_switch_user() { return ::getuid() == 0 && std::filesystem::exists("/usr/bin/setpriv"); }

// Skips a test that runs a peer under another uid where that cannot be done (fails under CI).
#define REQUIRE_SWITCH_USER()                                                                 \
  do {                                                                                        \
    if (!can_switch_user()) {                                                                 \
      if (dadur_testing::under_ci()) FAIL() << "needs root and setpriv under CI";             \
      GTEST_SKIP() << "needs root and setpriv to run a peer under another uid";               \
    }                                                                                         \
  } while (0)

TEST_F(LocalSocketTest, OtherUsersAreRefusedBothWays) {
  REQUIRE_SWITCH_USER();
  LogCapture logs("", "trace");
  Runtime rt;
  auto ids = make_id_counter(0);
  auto [tx, rx] = new_interface_channel();
  ASSERT_TRUE(local::spawn_local_server(rt.executor(), "default", ids, std::move(tx), 8));
  const auto path = local::socket_path("default");
  const std::vector<std::string> as_nobody{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  {
    // The owner-only file keeps another user out before anything is accepted.
    PythonPeer peer(std::string(PY_HDLC) + PY_LOCAL_CLIENT, {path.string()}, as_nobody);
    EXPECT_EQ(peer.line_starting("CONNECT_FAILED "), "13");
    peer.wait_exit();
  }
  {
    // Even with the file and its folder opened up, the peer's credentials are checked.
    ::chmod(dir_.path().c_str(), 0711);
    ::chmod(path.c_str(), 0666);
    PythonPeer peer(std::string(PY_HDLC) + PY_LOCAL_CLIENT, {path.string()}, as_nobody);
    EXPECT_TRUE(logs.wait_for("Local client refused: uid 65534"));
    EXPECT_EQ(peer.line_starting("GOT "), "-");
    peer.wait_exit();
    EXPECT_FALSE(rx.try_receive().has_value());
  }
  ::chmod(dir_.path().c_str(), 0700);
  // A server run by another user is refused by our client (its socket is moved into our folder,
  // where that user could not have made it).
  dadur_testing::TempDir open_dir;
  ::chmod(open_dir.path().c_str(), 01777);
  const auto foreign = open_dir.path() / "s";
  const std::string other_server = R"PY(
import socket, sys, time, os
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(sys.argv[1]); os.chmod(sys.argv[1], 0o666); s.listen(1)
print("LISTENING", flush=True)
s.settimeout(5)
try:
    c, _ = s.accept(); time.sleep(1)
except OSError:
    pass
)PY";
  PythonPeer server(other_server, {foreign.string()}, as_nobody);
  ASSERT_TRUE(server.line_starting("LISTENING"));
  ASSERT_EQ(::rename(foreign.c_str(), local::socket_path("other").c_str()), 0);
  auto client = local::spawn_local_client(rt.executor(), 1, "other", 8);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().code, std::make_error_code(std::errc::permission_denied));
  server.wait_exit();
}

// The socket folder is the user's own: $XDG_RUNTIME_DIR when it is a folder of this user closed
// to others, else ".dadezaver/run" in the home, made owner-only. A name squatted by another user
// in the temporary directory does not stop the shared instance.
TEST(LocalSocketFolder, IsTheUsersOwnAndNotTheTemporaryDirectory) {
  REQUIRE_SWITCH_USER();
  LogCapture logs("", "trace");
  Runtime rt;
  dadur_testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const auto tmp = dir.path() / "tmp";
  const auto home = dir.path() / "home";
  const auto open_runtime = dir.path() / "open-runtime";
  std::filesystem::create_directories(tmp);
  std::filesystem::create_directories(open_runtime);
  ::chmod(tmp.c_str(), 01777);
  ::chmod(open_runtime.c_str(), 0777);
  ScopedEnv tmpdir("TMPDIR", tmp.string());
  ScopedEnv home_env("HOME", home.string());
  // Another user takes the names in the temporary directory first.
  const std::vector<std::string> as_nobody{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  auto squat = dadur_testing::run_process({as_nobody[0], as_nobody[1], as_nobody[2], as_nobody[3], "/bin/sh", "-c",
                                            "umask 022 && : > " + (tmp / "morvantis-dzv-default").string()});
  ASSERT_EQ(squat.exit_code, 0) << squat.err;
  for (const std::optional<std::string>& runtime : {std::optional<std::string>(), std::optional(open_runtime.string())}) {
    ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime);
    const auto path = local::socket_path("default");
    EXPECT_EQ(path, home / ".dadezaver" / "run" / "morvantis-dzv-default");
    auto ids = make_id_counter(0);
    auto [tx, rx] = new_interface_channel();
    auto started = local::spawn_local_server(rt.executor(), "default", ids, std::move(tx), 8);
    ASSERT_TRUE(started) << started.error().to_string();
    struct stat st {};
    ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto client = local::spawn_local_client(rt.executor(), 1, "default", 8);
    ASSERT_TRUE(client) << client.error().to_string();
    EXPECT_TRUE(receive_within(rx));
  }
  // A runtime folder of this user closed to others is used as it is.
  ::chmod(open_runtime.c_str(), 0700);
  ScopedEnv runtime_env("XDG_RUNTIME_DIR", open_runtime.string());
  EXPECT_EQ(local::socket_path("default"), open_runtime / "morvantis-dzv-default");
}

}  // namespace
