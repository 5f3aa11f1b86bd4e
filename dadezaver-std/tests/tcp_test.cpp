// TCP interfaces over loopback with Python peers: split and merged reads, EOF mid-frame, the
// frame-length cap, the connection caps and the deadline of a started frame, IPv6 names,
// reconnection with its notice and queued packets, the attempt limit.
#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/ip/tcp.hpp>

#include "dadezaver-std/src/interfaces/tcp.hpp"
#include "dadezaver-std/tests/io_fixture.hpp"

namespace {

using namespace dadezaver_std::interfaces;
using namespace dadezaver_std::testutil;
namespace tcpi = dadezaver_std::interfaces::tcp;
using tcp_ep = boost::asio::ip::tcp::endpoint;

struct Server {
  InterfaceIdCounter ids = make_id_counter(10);
  std::optional<NewInterfaceReceiver> accepted;
};

Server start_server(Runtime& rt, const tcp_ep& at, tcpi::TcpServerLimits limits = {}) {
  Server s;
  auto [tx, rx] = new_interface_channel();
  auto r = tcpi::spawn_tcp_server(rt.executor(), at, s.ids, std::move(tx), 8, std::nullopt, limits);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  s.accepted.emplace(std::move(rx));
  return s;
}

TEST(TcpServer, PythonPeerFramesBothWays) {
  LogCapture logs("", "trace");
  Runtime rt;
  const auto port = free_port();
  auto server = start_server(rt, tcp_ep(boost::asio::ip::make_address("127.0.0.1"), port));
  const std::string script = std::string(PY_HDLC) + R"PY(
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
print("LOCAL", "%s:%d" % s.getsockname(), flush=True)
a, b, c = frame(b"\x01\x7e\x02"), frame(b"hello"), frame(b"\x7d" * 10)
s.sendall(a[:2]); time.sleep(0.05); s.sendall(a[2:] + b + c[:3]); time.sleep(0.05); s.sendall(c[3:])
got = read_frames(s, 1)
print("GOT", " ".join(f.hex() for f in got), flush=True)
s.sendall(frame(b"partial")[:-1])
s.close()
)PY";
  PythonPeer peer(script, {std::to_string(port)});
  auto handle = receive_within(*server.accepted);
  ASSERT_TRUE(handle.has_value());
  const auto local = peer.line_starting("LOCAL ");
  ASSERT_TRUE(local);
  EXPECT_EQ(handle->info.name, "tcp_server/" + *local);
  EXPECT_EQ(handle->id(), 10u);
  EXPECT_EQ(handle->info.hw_mtu, 262144u);
  EXPECT_TRUE(logs.has("Accepted connection: tcp_server/" + *local + " (iface:10)"));
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    auto p = receive_within(handle->incoming);
    ASSERT_TRUE(p) << i;
    got.push_back(hex(p->data));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"017e02", hex(dadur_base::as_bytes("hello")), std::string(20, 'd').replace(0, 20, "7d7d7d7d7d7d7d7d7d7d")}));
  EXPECT_EQ(handle->try_send(std::vector<std::uint8_t>{}), SendOutcome::Sent);
  EXPECT_EQ(handle->try_send(unhex("7e7d00")), SendOutcome::Sent);
  EXPECT_EQ(peer.line_starting("GOT "), "7e7d00");
  EXPECT_EQ(peer.wait_exit(), 0);
  // EOF in the middle of a frame delivers nothing of it; the handle goes offline.
  EXPECT_TRUE(wait_until([&] { return !handle->is_online(); }));
  EXPECT_FALSE(handle->incoming.try_receive().has_value());
  EXPECT_TRUE(wait_until([&] { return handle->incoming.is_closed(); }));
  EXPECT_TRUE(logs.has("TCP interface tcp_server/" + *local + " disconnected (EOF)"));
  // Two framed bytes for the empty packet and five for the second.
  EXPECT_EQ(handle->counters->tx_bytes.load(), 2u + 7u);
}

TEST(TcpServer, EndlessFrameMeetsTheCap) {
  LogCapture logs("", "trace");
  Runtime rt;
  const auto port = free_port();
  auto server = start_server(rt, tcp_ep(boost::asio::ip::make_address("127.0.0.1"), port));
  const std::string script = std::string(PY_HDLC) + R"PY(
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"\x7e" + b"A" * (1 << 20))
s.sendall(frame(b"after"))
time.sleep(0.5)
s.sendall(frame(b"still up"))
print("SENT", flush=True)
time.sleep(1)
s.close()
)PY";
  PythonPeer peer(script, {std::to_string(port)});
  auto handle = receive_within(*server.accepted);
  ASSERT_TRUE(handle.has_value());
  auto first = receive_within(handle->incoming, 10s);
  ASSERT_TRUE(first);
  EXPECT_EQ(hex(first->data), hex(dadur_base::as_bytes("after")));
  auto second = receive_within(handle->incoming, 10s);
  ASSERT_TRUE(second);
  EXPECT_EQ(hex(second->data), hex(dadur_base::as_bytes("still up")));
  EXPECT_TRUE(logs.has("TCP interface " + handle->info.name + ": frame exceeds HW_MTU (262144), discarding"));
  peer.wait_exit();
}

// Connections beyond the cap per address or in all are closed as they are accepted, and a place
// is given back when its connection ends. Loopback addresses stand for different peers.
TEST(TcpServer, ConnectionCapsPerAddressAndInAll) {
  LogCapture logs("", "trace");
  Runtime rt;
  const auto port = free_port();
  auto server = start_server(rt, tcp_ep(boost::asio::ip::make_address("127.0.0.1"), port),
                                     {.max_connections = 6, .max_connections_per_address = 3});
  const std::string script = R"PY(
import os, socket, sys, time
port, go = int(sys.argv[1]), sys.argv[2]
def wait_for(path):
    deadline = time.monotonic() + 30
    while not os.path.exists(path) and time.monotonic() < deadline:
        time.sleep(0.05)
def connect(source):
    s = socket.create_connection(("127.0.0.1", port), timeout=30, source_address=(source, 0))
    return s
def refused(s):
    try:
        return s.recv(1) == b""
    except ConnectionResetError:
        return True
a = [connect("127.0.0.2") for _ in range(3)]
print("OVER_ADDRESS", refused(connect("127.0.0.2")), flush=True)
b = [connect("127.0.0.3") for _ in range(3)]
print("OVER_ALL", refused(connect("127.0.0.4")), flush=True)
a[0].close()
wait_for(go + "1")
again = connect("127.0.0.4")
print("AGAIN", flush=True)
wait_for(go + "2")
)PY";
  dadur_testing::TempDir dir;
  const auto go = (dir / "go").string();
  PythonPeer peer(script, {std::to_string(port), go});
  EXPECT_EQ(peer.line_starting("OVER_ADDRESS ", 30s), "True");
  EXPECT_EQ(peer.line_starting("OVER_ALL ", 30s), "True");
  std::vector<InterfaceHandle> handles;
  while (auto h = receive_within(*server.accepted, 2s)) handles.push_back(std::move(*h));
  EXPECT_EQ(handles.size(), 6u);
  EXPECT_EQ(logs.count_containing("refused: connection limit reached"), 2u);
  // The first connection's end gives its place back: a seventh connection is served.
  ASSERT_TRUE(wait_until([&] { return !handles[0].is_online(); }, 10s));
  std::ofstream(go + "1").close();
  EXPECT_TRUE(peer.line_starting("AGAIN", 30s));
  auto seventh = receive_within(*server.accepted, 10s);
  ASSERT_TRUE(seventh);
  EXPECT_EQ(seventh->info.name.rfind("tcp_server/127.0.0.4:", 0), 0u) << seventh->info.name;
  std::ofstream(go + "2").close();
  peer.wait_exit();
}

// A frame whose first bytes came must be finished before its deadline, or the connection is
// dropped; whole frames keep a connection up however long it lives.
TEST(TcpServer, StartedFrameMustEndBeforeItsDeadline) {
  LogCapture logs("", "trace");
  Runtime rt;
  const auto port = free_port();
  auto server = start_server(rt, tcp_ep(boost::asio::ip::make_address("127.0.0.1"), port),
                                     {.frame_timeout = std::chrono::seconds(1)});
  const std::string script = std::string(PY_HDLC) + R"PY(
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=30)
s.sendall(frame(b"whole"))
time.sleep(1.5)
s.sendall(frame(b"later"))
s.sendall(frame(b"unfinished" * 1000)[:-1])
try:
    print("CLOSED", s.recv(1) == b"", flush=True)
except ConnectionResetError:
    print("CLOSED", True, flush=True)
)PY";
  PythonPeer peer(script, {std::to_string(port)});
  auto handle = receive_within(*server.accepted);
  ASSERT_TRUE(handle);
  auto whole = receive_within(handle->incoming, 10s);
  auto later = receive_within(handle->incoming, 10s);
  ASSERT_TRUE(whole && later);
  EXPECT_EQ(hex(later->data), hex(dadur_base::as_bytes("later")));
  EXPECT_EQ(peer.line_starting("CLOSED ", 30s), "True");
  EXPECT_TRUE(logs.wait_for("TCP interface " + handle->info.name +
                            ": frame not finished within 1000 ms, dropping the connection"));
  peer.wait_exit();
}

TEST(TcpClient, ConnectsOverIpv6AndReconnectsWithQueuedPackets) {
  LogCapture logs("", "trace");
  Runtime rt;
  const auto port = free_port(SOCK_STREAM, true);
  // The peer accepts, reads one frame, closes; then accepts again and reads three frames.
  const std::string script = std::string(PY_HDLC) + R"PY(
srv = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("::1", int(sys.argv[1]))); srv.listen(4)
print("LISTENING", flush=True)
c, _ = srv.accept()
print("FIRST", " ".join(f.hex() for f in read_frames(c, 1)), flush=True)
c.close()
srv.close()
time.sleep(0.6)
srv = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("::1", int(sys.argv[1]))); srv.listen(4)
c, _ = srv.accept()
print("SECOND", " ".join(f.hex() for f in read_frames(c, 3)), flush=True)
c.sendall(frame(b"\x42"))
time.sleep(0.5)
)PY";
  PythonPeer peer(script, {std::to_string(port)});
  ASSERT_TRUE(peer.line_starting("LISTENING"));
  auto [rtx, rrx] = reconnect_channel();
  tcpi::TcpClientParams params;
  params.name = "tcp_client_4";
  params.id = 4;
  params.reconnect_interval = 200ms;
  params.connect_timeout = 1s;
  params.target = tcp_ep(boost::asio::ip::make_address("::1"), port);
  params.channel_capacity = 16;
  params.reconnect_notifier = rtx;
  auto handle = tcpi::spawn_tcp_client_with_reconnect(rt.executor(), params);
  ASSERT_TRUE(handle);
  ASSERT_TRUE(wait_until([&] { return handle->ready->is_ready(); }));
  EXPECT_EQ(handle->try_send(unhex("01")), SendOutcome::Sent);
  EXPECT_EQ(peer.line_starting("FIRST "), "01");
  EXPECT_FALSE(rrx.try_receive().has_value());  // the first connection sends no notice
  ASSERT_TRUE(logs.wait_for("tcp_client_4: connection lost, will reconnect"));
  // Queued while disconnected: written in order after the reconnection.
  for (const char* p : {"02", "03", "04"}) EXPECT_EQ(handle->try_send(unhex(p)), SendOutcome::Sent);
  EXPECT_EQ(peer.line_starting("SECOND "), "02 03 04");
  auto notice = receive_within(rrx);
  ASSERT_TRUE(notice);
  EXPECT_EQ(*notice, 4u);
  auto in = receive_within(handle->incoming);
  ASSERT_TRUE(in);
  EXPECT_EQ(hex(in->data), "42");
  EXPECT_TRUE(logs.has("tcp_client_4: connected to [::1]:" + std::to_string(port)));
  EXPECT_TRUE(logs.has("tcp_client_4: reconnecting in 0s (attempt 1)"));
  peer.wait_exit();
}

// When the node lets go of the interface (its event loop ends at shutdown), the connection is
// closed, not lost: an info line, no reconnection.
TEST(TcpClient, ClosedByTheNodeStopsWithoutReconnecting) {
  LogCapture logs("", "trace");
  Runtime rt;
  const auto port = free_port();
  const std::string script = std::string(PY_HDLC) + R"PY(
srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", int(sys.argv[1]))); srv.listen(4)
print("LISTENING", flush=True)
c, _ = srv.accept()
c.settimeout(10)
print("PEER", "EOF" if c.recv(1) == b"" else "DATA", flush=True)
)PY";
  PythonPeer peer(script, {std::to_string(port)});
  ASSERT_TRUE(peer.line_starting("LISTENING"));
  tcpi::TcpClientParams params;
  params.name = "tcp_client_5";
  params.id = 5;
  params.reconnect_interval = 50ms;
  params.target = tcp_ep(boost::asio::ip::make_address("127.0.0.1"), port);
  auto spawned = tcpi::spawn_tcp_client_with_reconnect(rt.executor(), params);
  ASSERT_TRUE(spawned);
  std::optional<InterfaceHandle> handle(std::move(*spawned));
  ASSERT_TRUE(wait_until([&] { return handle->ready->is_ready(); }));
  handle.reset();
  ASSERT_TRUE(logs.wait_for("tcp_client_5: stopped, the node closed the interface"));
  EXPECT_EQ(logs.with_message("tcp_client_5: stopped, the node closed the interface")[0].level,
            dadur_base::log::Level::Info);
  EXPECT_EQ(peer.line_starting("PEER "), "EOF");
  EXPECT_EQ(logs.count_containing("connection lost"), 0u);
  EXPECT_EQ(logs.count_containing("reconnecting"), 0u);
  peer.wait_exit();
}

TEST(TcpClient, AttemptLimitEndsTheClient) {
  LogCapture logs("", "trace");
  Runtime rt;
  tcpi::TcpClientParams params;
  params.name = "tcp_client_2";
  params.id = 2;
  params.reconnect_interval = 50ms;
  params.max_reconnect_tries = 3;
  params.target = tcp_ep(boost::asio::ip::make_address("127.0.0.1"), free_port());
  auto handle = tcpi::spawn_tcp_client_with_reconnect(rt.executor(), params);
  ASSERT_TRUE(handle);
  ASSERT_TRUE(logs.wait_for("tcp_client_2: max reconnect attempts (3) reached"));
  EXPECT_EQ(logs.count_exact("tcp_client_2: reconnecting in 0s (attempt 2)"), 1u);
  EXPECT_TRUE(wait_until([&] { return handle->incoming.is_closed() && !handle->is_online(); }));
  EXPECT_FALSE(handle->ready->is_ready());

  params.channel_capacity = 0;
  auto refused = tcpi::spawn_tcp_client_with_reconnect(rt.executor(), params);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().context, "channel capacity must be at least 1, got 0");
}

}  // namespace
