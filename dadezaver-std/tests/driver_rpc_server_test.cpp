// The RPC socket against Python 3.11's own multiprocessing.connection.Client (HMAC-MD5 form)
// and a hand-made client for the "{sha256}" forms, the wrong key, oversized and large-format
// frames before authentication, one request per connection, and refused bodies.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/src/hex.hpp"
#include "dadezaver-std/src/rpc/rpc.hpp"
#include "testing/src/testing.hpp"

namespace {

using namespace dadezaver_std::rpc;
using namespace dadezaver_std::rpc::pickle;

class RpcServer {
 public:
  explicit RpcServer(std::string instance) : instance_(std::move(instance)), work_(io_.get_executor()) {
    std::array<std::uint8_t, 32> raw{};
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 7 + 1);
    key_hex_ = dadur_base::hex::encode(dadur_base::ByteView(raw.data(), raw.size()));
    auto ctx = std::make_shared<connection::ConnectionContext>();
    ctx->key = dadur_base::SecretArray<32>(std::span<const std::uint8_t, 32>(raw));
    ctx->handler = [this](const RpcRequest& req, Codec codec) {
      ++handled_;
      return serialize_response(pickle_dict({{pickle_str("kind"), pickle_str(kind_name(req.kind))},
                                             {pickle_str("hash"), pickle_bytes(req.hash)}}),
                                codec);
    };
    auto r = spawn_rpc_server(io_.get_executor(), instance_, ctx);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RpcServer() {
    work_.reset();
    io_.stop();
    thread_.join();
    std::error_code ignored;
    std::filesystem::remove(rpc_socket_path(instance_), ignored);
  }
  std::string path() const { return rpc_socket_path(instance_).string(); }
  const std::string& key_hex() const { return key_hex_; }
  int handled() const { return handled_.load(); }

 private:
  std::string instance_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
  std::string key_hex_;
  std::atomic<int> handled_{0};
};

std::string unique_instance() { return "h35-test-" + std::to_string(::getpid()); }

const char* kClientScript = R"PY(
import hashlib, hmac, msgpack, os, pickle, socket, struct, sys
from multiprocessing.connection import Client
path, key = sys.argv[1], bytes.fromhex(sys.argv[2])

def raw():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(5)
    s.connect(path)
    return s
def recv_exact(s, n):
    b = b""
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c:
            return None
        b += c
    return b
def recv_frame(s):
    h = recv_exact(s, 4)
    if h is None:
        return None
    return recv_exact(s, struct.unpack(">I", h)[0])
def send_frame(s, b):
    s.sendall(struct.pack(">I", len(b)) + b)
def closed(s):
    try:
        return s.recv(1) == b""
    except ConnectionResetError:
        return True
def handshake(s, form="sha256", k=key):
    ch = recv_frame(s)
    assert ch.startswith(b"#CHALLENGE#{sha256}") and len(ch) == 59, ch
    body = ch[11:]
    if form == "sha256":
        send_frame(s, b"{sha256}" + hmac.new(k, body, "sha256").digest())
    elif form == "md5":
        send_frame(s, hmac.new(k, body, "md5").digest())
    elif form == "md5-random-only":
        send_frame(s, hmac.new(k, body[8:], "md5").digest())
    elif form == "sha256-extra":
        send_frame(s, b"{sha256}" + hmac.new(k, body, "sha256").digest() + b"x")
    return recv_frame(s)

# 1. Python's own client, pickle body.
c = Client(path, family="AF_UNIX", authkey=key)
c.send({"get": "next_hop", "destination_hash": b"\x01" * 16})
print("client-pickle", c.recv())
c.close()
# 2. Python's own client, MessagePack body.
c = Client(path, family="AF_UNIX", authkey=key)
c.send_bytes(msgpack.packb({"get": "link_count"}))
print("client-msgpack", msgpack.unpackb(c.recv_bytes()))
c.close()
# 3. The "{sha256}" forms both ways, then a second request that is never read.
s = raw()
print("sha256-verdict", handshake(s))
send_frame(s, b"#CHALLENGE#{sha256}" + b"z" * 5)
ans = recv_frame(s)
print("sha256-answer", ans == b"{sha256}" + hmac.new(key, b"{sha256}" + b"z" * 5, "sha256").digest())
send_frame(s, b"#WELCOME#")
send_frame(s, pickle.dumps({"drop": "announce_queues"}, protocol=4))
print("reply", pickle.loads(recv_frame(s)))
try:
    send_frame(s, pickle.dumps({"get": "link_count"}, protocol=4))
except (BrokenPipeError, ConnectionResetError):
    pass
print("second-request-closed", closed(s))
# 4. An empty client challenge is answered with MD5 of the empty string.
s = raw()
handshake(s)
send_frame(s, b"#CHALLENGE#")
print("empty-challenge", recv_frame(s) == hmac.new(key, b"", "md5").digest())
# 5. Wrong key, MAC over the random part only, one byte too many.
for form, k in (("sha256", b"w" * 32), ("md5-random-only", key), ("sha256-extra", key)):
    s = raw()
    print("refused", form, handshake(s, form, k), closed(s))
# 6. Before authentication: a 0x7FFFFFFF length closes at once; so does the large format.
for header in (b"\x7f\xff\xff\xff", b"\x80\x00\x00\x00", struct.pack(">I", 257)):
    s = raw()
    recv_frame(s)
    try:
        s.sendall(header)
    except (BrokenPipeError, ConnectionResetError):
        pass
    print("closed-before-auth", header.hex(), closed(s))
# 7. Only 9 bytes of the prefix: closed, nothing sent.
s = raw()
handshake(s)
send_frame(s, b"#CHALLENG")
print("short-prefix-closed", closed(s))
# 8. Bodies that are refused get no reply: not a dict, a pickle that calls.
class Evil:
    def __reduce__(self):
        return (os.system, ("touch " + sys.argv[3],))
for body in (msgpack.packb([1]), pickle.dumps({"get": "link_count", "x": Evil()}, protocol=4)):
    s = raw()
    handshake(s)
    send_frame(s, b"#CHALLENGE#abc")
    recv_frame(s)
    send_frame(s, b"#WELCOME#")
    send_frame(s, body)
    print("no-reply", closed(s))
print("marker", os.path.exists(sys.argv[3]))
)PY";

TEST(DriverRpcServer, HandshakeFramingAndOneRequestPerConnection) {
  dadur_testing::TempDir dir;
  RpcServer server(unique_instance());
  struct stat st {};
  ASSERT_EQ(::stat(server.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto r = dadur_testing::run_process(
      {dadur_testing::system_python(), "-c", kClientScript, server.path(), server.key_hex(), (dir / "ran").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string expected =
      "client-pickle {'hash': b'\\x01\\x01\\x01\\x01\\x01\\x01\\x01\\x01\\x01\\x01\\x01\\x01\\x01\\x01\\x01\\x01', "
      "'kind': 'GetNextHop'}\n"
      "client-msgpack {'hash': b'', 'kind': 'GetLinkCount'}\n"
      "sha256-verdict b'#WELCOME#'\n"
      "sha256-answer True\n"
      "reply {'hash': b'', 'kind': 'DropAnnounceQueues'}\n"
      "second-request-closed True\n"
      "empty-challenge True\n"
      "refused sha256 b'#FAILURE#' True\n"
      "refused md5-random-only b'#FAILURE#' True\n"
      "refused sha256-extra b'#FAILURE#' True\n"
      "closed-before-auth 7fffffff True\n"
      "closed-before-auth 80000000 True\n"
      "closed-before-auth 00000101 True\n"
      "short-prefix-closed True\n"
      "no-reply True\n"
      "no-reply True\n"
      "marker False\n";
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(server.handled(), 3);
}

// Hostile pickles (nesting past the stack, values doubling at each step, a list holding
// itself) each end their own connection without a reply; the server answers the next request.
TEST(DriverRpcServer, HostileBodiesEndOnlyTheirConnection) {
  RpcServer server(unique_instance() + "-h");
  const char* script = R"PY(
import pickle, sys
from multiprocessing.connection import Client
path, key = sys.argv[1], bytes.fromhex(sys.argv[2])
bodies = [b"\x80\x02)" + b"\x85" * 200000 + b".",
          b"\x80\x02" + b"(" * 200000 + b"t" * 200000 + b".",
          b"\x80\x02N" + b"2\x86" * 40 + b".",
          b"\x80\x02]q\x00h\x00a."]
for body in bodies:
    c = Client(path, family="AF_UNIX", authkey=key)
    c.send_bytes(body)
    try:
        c.recv_bytes()
        print("reply")
    except EOFError:
        print("closed")
c = Client(path, family="AF_UNIX", authkey=key)
c.send({"get": "link_count"})
print(c.recv()["kind"])
)PY";
  auto r = dadur_testing::run_process({dadur_testing::system_python(), "-c", script, server.path(), server.key_hex()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "closed\nclosed\nclosed\nclosed\nGetLinkCount\n");
  EXPECT_EQ(server.handled(), 1);
}

TEST(DriverRpcServer, SecondServerReplacesTheSocketFile) {
  const auto name = unique_instance() + "-b";
  RpcServer first(name);
  RpcServer second(name);
  auto r = dadur_testing::run_process({dadur_testing::system_python(), "-c",
                                       "import sys, msgpack\nfrom multiprocessing.connection import Client\n"
                                       "c = Client(sys.argv[1], family='AF_UNIX', authkey=bytes.fromhex(sys.argv[2]))\n"
                                       "c.send_bytes(msgpack.packb({'get': 'link_table'}))\n"
                                       "print(msgpack.unpackb(c.recv_bytes())['kind'])\n",
                                       second.path(), second.key_hex()});
  EXPECT_EQ(r.out, "GetLinkTable\n") << r.err;
  EXPECT_EQ(second.handled(), 1);
  EXPECT_EQ(first.handled(), 0);
}

}  // namespace
