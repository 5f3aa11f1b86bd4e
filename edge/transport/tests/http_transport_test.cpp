// The plain HTTP transport over loopback: curl and a Python peer as the other side.
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>

#include <boost/asio/cancellation_signal.hpp>
#include <gtest/gtest.h>

#include "base/src/log.hpp"
#include "dadur-crypto/src/sha256.hpp"
#include "edge/inbound_channel.hpp"
#include "edge/transport/http.hpp"
#include "edge/transport/tests/support.hpp"
#include "testing/src/testing.hpp"

namespace dadur_edge::transport::http {
namespace {

using testing::free_port;
using testing::PythonPeer;
using testing::Runtime;
using testing::wait_listening;

struct Captured {
  std::mutex mu;
  std::vector<dadur_base::log::Record> records;
  int token = 0;
  Captured() {
    token = dadur_base::log::add_observer([this](const dadur_base::log::Record& r) {
      std::lock_guard lock(mu);
      records.push_back(r);
    });
  }
  ~Captured() { dadur_base::log::remove_observer(token); }
  bool has(std::string_view level_message, dadur_base::log::Level level) {
    std::lock_guard lock(mu);
    for (const auto& r : records) {
      if (r.level == level && r.message == level_message) return true;
    }
    return false;
  }
};

// A listening plain transport with its channel.
struct Listener {
  Runtime& rt;
  InboundChannel channel{1024, 64 * 1024 * 1024};
  std::uint16_t port = free_port();
  std::shared_ptr<HttpTransport> transport;
  boost::asio::cancellation_signal cancel;
  std::future<std::expected<void, TransportError>> ended;

  explicit Listener(Runtime& r) : rt(r) {
    HttpTransportConfig cfg;
    cfg.listen_addr = dadur_http::SocketAddress{"127.0.0.1", port};
    transport = *HttpTransport::create(cfg);
    ended = rt.spawn(transport->listen(channel.sender()), cancel);
    wait_listening(port);
  }
  ~Listener() {
    if (ended.valid() && ended.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      rt.cancel(cancel);
      ended.wait_for(std::chrono::seconds(10));
    }
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/edge/inbound"; }
};

std::string write_file(const dadur_testing::TempDir& dir, const std::string& name, std::size_t n) {
  auto p = dir / name;
  std::ofstream out(p, std::ios::binary);
  for (std::size_t i = 0; i < n; ++i) out.put(static_cast<char>(i * 31 + 7));
  return p.string();
}

int curl_status(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "30"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = dadur_testing::run_process(argv);
  return std::atoi(r.out.c_str());
}

TEST(HttpInbound, EightMiBAcceptedUnchangedOneMoreRefused) {
  Runtime rt;
  Listener l(rt);
  dadur_testing::TempDir dir;
  const auto exact = write_file(dir, "exact", 8388608);
  const auto over = write_file(dir, "over", 8388609);
  EXPECT_EQ(curl_status({"-H", "content-type: application/json", "--data-binary", "@" + exact, l.url()}), 202);
  auto got = l.channel.try_receive();
  ASSERT_TRUE(got.has_value());
  std::ifstream in(exact, std::ios::binary);
  std::vector<std::uint8_t> sent((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(dadur_crypto::sha256(got->frame.bytes), dadur_crypto::sha256(sent));
  EXPECT_EQ(got->frame.transport_id, "http");
  EXPECT_FALSE(got->frame.peer.has_value());
  EXPECT_LT(std::chrono::system_clock::now() - got->frame.received_at, std::chrono::minutes(1));

  EXPECT_EQ(curl_status({"--data-binary", "@" + over, l.url()}), 413);
  EXPECT_EQ(curl_status({l.url()}), 405);
  EXPECT_EQ(curl_status({"--data-binary", "x", "http://127.0.0.1:" + std::to_string(l.port) + "/other"}), 404);
  EXPECT_FALSE(l.channel.try_receive().has_value());
}

// When the edge closes its channel the listener stops by itself; a request that reaches the
// closed channel meanwhile is answered 503 with the ERROR.
TEST(HttpInbound, ClosedChannelAnswers503LogsAndEndsListening) {
  Runtime rt;
  Captured logs;
  Listener l(rt);
  l.channel.close();
  ASSERT_EQ(l.ended.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(l.ended.get().has_value());
  EXPECT_NE(curl_status({"--max-time", "5", "--data-binary", "{}", l.url()}), 202);

  InboundChannel closed(16, 1 << 20);
  closed.close();
  HttpListenerState state{std::nullopt, closed.sender()};
  auto response = rt.run(inbound_handler(state, dadur_http::Headers{}, "{}"));
  EXPECT_EQ(response.status, 503);
  EXPECT_TRUE(logs.has("inbound channel send failed", dadur_base::log::Level::Error));
}

TEST(HttpInbound, BindInUseIsConfigError) {
  Runtime rt;
  Listener first(rt);
  HttpTransportConfig cfg;
  cfg.listen_addr = dadur_http::SocketAddress{"127.0.0.1", first.port};
  auto second = *HttpTransport::create(cfg);
  InboundChannel ch(16, 1 << 20);
  auto r = rt.run(second->listen(ch.sender()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TransportError::Kind::Config);
  EXPECT_TRUE(r.error().message().starts_with("bind 127.0.0.1:" + std::to_string(first.port) + ": "))
      << r.error().message();
}

const char* PEER_SCRIPT = R"(
import sys, threading, time, socket
from http.server import ThreadingHTTPServer, BaseHTTPRequestHandler
class H(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def reply(self, code, body=b"", length=None):
        self.send_response(code)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        p = self.path
        if p == "/204": self.reply(204)
        elif p == "/429": self.reply(429, b"slow down")
        elif p == "/401": self.reply(401, b"expired")
        elif p == "/404broken":
            self.reply(404, b"abc", length=100)
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
        elif p == "/503": self.reply(503, b"busy")
        elif p == "/302":
            self.send_response(302); self.send_header("Location", "/204"); self.send_header("Content-Length", "0"); self.end_headers()
        elif p == "/silent": time.sleep(60)
srv = ThreadingHTTPServer(("127.0.0.1", 0), H)
srv.daemon_threads = True
threading.Thread(target=srv.serve_forever, daemon=True).start()
print(srv.server_address[1], flush=True)
sys.stdin.read()
)";

struct Expected {
  std::string path;
  std::optional<std::string> error;  // the error's display text
  std::string reason;
  std::string detail;
};

TEST(HttpSend, OutcomeTableAgainstPythonPeer) {
  Runtime rt;
  PythonPeer peer(dadur_testing::system_python(), PEER_SCRIPT);
  ASSERT_GT(peer.port(), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(peer.port());
  std::map<std::string, std::string> peers;
  for (const char* p : {"/204", "/429", "/401", "/404broken", "/503", "/302", "/silent"}) peers[p] = base + p;
  peers["refused"] = "http://127.0.0.1:" + std::to_string(free_port()) + "/edge/inbound";
  peers["bad-url"] = "not a url at all";
  HttpTransportConfig cfg;
  cfg.peers = peers;
  cfg.timeout = std::chrono::seconds(1);
  auto plain = *HttpTransport::create(cfg);
  auto https = *HttpsTransport::create(std::nullopt, HttpClientConfig{.timeout = std::chrono::seconds(1)}, peers);

  const std::vector<Expected> plain_cases = {
      {"/204", {}, "", ""},
      {"/429", {}, "rate_limited", "HTTP 429 Too Many Requests"},
      {"/401", {}, "client_error", "HTTP 401 Unauthorized: expired"},
      {"/404broken", {}, "client_error", "HTTP 404 Not Found: "},
      {"/503", "transport-level i/o error: HTTP 503 Service Unavailable", "", ""},
      {"/302", "transport-level i/o error: HTTP 302 Found", "", ""},
      {"/silent", "transport timeout after 1s", "", ""},
  };
  for (const auto& c : plain_cases) {
    SCOPED_TRACE(c.path);
    auto r = rt.run(plain->send(c.path, std::vector<std::uint8_t>{'{', '}'}));
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), *c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().to_string();
    if (c.reason.empty()) {
      EXPECT_TRUE(r->is_delivered());
    } else {
      EXPECT_TRUE(r->is_rejected());
      EXPECT_EQ(r->reason, c.reason);
      EXPECT_EQ(r->detail, c.detail);
    }
  }
  auto refused = rt.run(plain->send("refused", {1}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), TransportError::Kind::Unreachable);
  auto bad = rt.run(plain->send("bad-url", {1}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), TransportError::Kind::Io);

  // HTTPS takes 401 out of the 4xx rule.
  auto u = rt.run(https->send("/401", {1}));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->reason, "unauthorized");
  EXPECT_EQ(u->detail, "HTTP 401: expired");
  auto r429 = rt.run(https->send("/429", {1}));
  EXPECT_EQ(r429->reason, "rate_limited");
}

TEST(HttpSend, LocalRefusalsBeforeAnyRequest) {
  Runtime rt;
  auto empty = *HttpTransport::create(HttpTransportConfig{});
  auto none = rt.run(empty->send("node-x", std::vector<std::uint8_t>(MAX_ENVELOPE_BYTES + 10)));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "destination unreachable: no HTTP URL configured for destination_key_id=node-x");
  auto https = *HttpsTransport::create(std::nullopt, HttpClientConfig{}, {});
  EXPECT_EQ(rt.run(https->send("node-x", {1})).error().to_string(),
            "destination unreachable: no HTTPS URL configured for destination_key_id=node-x");

  Runtime rt2;
  Listener l(rt2);
  HttpTransportConfig cfg;
  cfg.peers["node-l"] = l.url();
  auto sender = *HttpTransport::create(cfg);
  auto too_big = rt.run(sender->send("node-l", std::vector<std::uint8_t>(MAX_ENVELOPE_BYTES + 1)));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().kind(), TransportError::Kind::BodyTooLarge);
  EXPECT_EQ(too_big.error().size(), 8388609u);
  EXPECT_EQ(too_big.error().limit(), 8388608u);
  EXPECT_FALSE(l.channel.try_receive().has_value());
  auto exact = rt.run(sender->send("node-l", std::vector<std::uint8_t>(MAX_ENVELOPE_BYTES, 0x5A)));
  ASSERT_TRUE(exact) << exact.error().to_string();
  EXPECT_TRUE(exact->is_delivered());
  auto got = l.channel.try_receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->frame.bytes.size(), MAX_ENVELOPE_BYTES);

  // Zero timeout: the plain transport times out every request at once; HTTPS means 30 s.
  HttpTransportConfig zero;
  zero.peers["node-l"] = l.url();
  zero.timeout = std::chrono::nanoseconds(0);
  auto z = rt.run((*HttpTransport::create(zero))->send("node-l", {1}));
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().kind(), TransportError::Kind::Timeout);
  EXPECT_EQ(z.error().timeout_after(), std::chrono::nanoseconds(0));
  EXPECT_EQ(https->effective_timeout(), std::chrono::seconds(30));
  EXPECT_FALSE(l.channel.try_receive().has_value());
}

TEST(HttpSend, TwoTransportsExchangeEnvelopesWithConnectionReuse) {
  Runtime rt;
  Listener a(rt);
  Listener b(rt);
  HttpTransportConfig to_b;
  to_b.peers["node-b"] = b.url();
  HttpTransportConfig to_a;
  to_a.peers["node-a"] = a.url();
  auto from_a = *HttpTransport::create(to_b);
  auto from_b = *HttpTransport::create(to_a);
  for (int i = 0; i < 5; ++i) {
    auto sent = rt.run(from_a->send("node-b", std::vector<std::uint8_t>{'a', static_cast<std::uint8_t>('0' + i)}));
    ASSERT_TRUE(sent && sent->is_delivered());
  }
  auto back = rt.run(from_b->send("node-a", std::vector<std::uint8_t>{'b'}));
  ASSERT_TRUE(back && back->is_delivered());
  for (int i = 0; i < 5; ++i) {
    auto f = b.channel.try_receive();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->frame.bytes, (std::vector<std::uint8_t>{'a', static_cast<std::uint8_t>('0' + i)}));
  }
  auto f = a.channel.try_receive();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->frame.bytes, std::vector<std::uint8_t>{'b'});
}

}  // namespace
}  // namespace dadur_edge::transport::http
