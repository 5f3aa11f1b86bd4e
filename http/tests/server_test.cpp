// The server and router over real loopback sockets, driven by curl and Python's http.client.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "http/src/router.hpp"
#include "http/tests/support.hpp"
#include "testing/src/testing.hpp"

namespace dadur_http {
namespace {

using boost::asio::awaitable;
using testing::RunningServer;
using testing::Runtime;

struct CurlResult {
  int status = 0;
  std::string headers;
  std::string body;
};

// curl with -i; the status is the last status line's code (a 100 Continue is skipped).
CurlResult curl(std::vector<std::string> args) {
  std::vector<std::string> argv = {"curl", "-sS", "-i", "--max-time", "20"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = dadur_testing::run_process(argv);
  CurlResult out;
  std::string rest = r.out;
  for (;;) {
    auto end = rest.find("\r\n\r\n");
    if (end == std::string::npos) break;
    std::string head = rest.substr(0, end);
    rest = rest.substr(end + 4);
    out.headers = head;
    out.status = std::stoi(head.substr(head.find(' ') + 1, 3));
    if (out.status != 100) break;
  }
  out.body = rest;
  return out;
}

awaitable<Response> echo(Request req) {
  co_return Response::text(200, req.method + " " + req.path + " " + req.body);
}

Router sample_router() {
  Router r;
  r.get("/hello", [](Request) -> awaitable<Response> { co_return Response::text(200, "hello there"); });
  r.post("/echo", echo, {.body_limit = 1024});
  r.put("/echo", echo, {.body_limit = 1024});
  r.get("/items/{id}/parts/{part}", [](Request req) -> awaitable<Response> {
    co_return Response::text(200, std::string(*req.path_param("id")) + "|" + std::string(*req.path_param("part")));
  });
  r.get("/json", [](Request) -> awaitable<Response> {
    boost::json::value v = {{"ok", true}, {"n", 3}};
    co_return Response::json(200, v);
  });
  r.get("/peer", [](Request req) -> awaitable<Response> {
    co_return Response::text(200, req.peer.ip + (req.peer.is_loopback() ? " loopback" : " remote"));
  });
  return r;
}

TEST(HttpServer, RoutesMethodsAndFrameworkAnswers) {
  Runtime rt;
  RunningServer srv(rt, sample_router());
  ASSERT_TRUE(srv.ok());

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {{srv.url("/hello")}, 200, "hello there"},
      {{"-X", "POST", "--data-binary", "abc", srv.url("/echo")}, 200, "POST /echo abc"},
      {{"-X", "PUT", "--data-binary", "xyz", srv.url("/echo?q=1")}, 200, "PUT /echo xyz"},
      {{srv.url("/items/42/parts/wheel")}, 200, "42|wheel"},
      {{srv.url("/items//parts/wheel")}, 404, ""},
      {{srv.url("/nothing")}, 404, ""},
      {{srv.url("/echo")}, 405, ""},
      {{"-X", "DELETE", srv.url("/hello")}, 405, ""},
      {{srv.url("/json")}, 200, R"({"ok":true,"n":3})"},
      {{srv.url("/peer")}, 200, "127.0.0.1 loopback"},
  };
  for (const auto& c : cases) {
    auto r = curl(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back();
    EXPECT_EQ(r.body, c.body) << c.args.back();
  }
  auto not_allowed = curl({srv.url("/echo")});
  EXPECT_NE(not_allowed.headers.find("allow: POST, PUT"), std::string::npos) << not_allowed.headers;
  auto get_405 = curl({"-X", "POST", srv.url("/hello")});
  EXPECT_NE(get_405.headers.find("allow: GET, HEAD"), std::string::npos) << get_405.headers;
  auto json = curl({srv.url("/json")});
  EXPECT_NE(json.headers.find("content-type: application/json"), std::string::npos) << json.headers;
}

TEST(HttpServer, HeadAnswersWithGetHeadersAndNoBody) {
  Runtime rt;
  RunningServer srv(rt, sample_router());
  ASSERT_TRUE(srv.ok());
  auto script = R"(
import http.client, sys
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=10)
c.request("HEAD", "/hello")
r = c.getresponse()
body = r.read()
print(r.status, r.getheader("Content-Length"), len(body))
# the connection stays usable after HEAD
c.request("GET", "/hello")
r = c.getresponse()
print(r.status, r.read().decode())
)";
  auto r = dadur_testing::run_process({dadur_testing::system_python(), "-c", script, std::to_string(srv.port())});
  EXPECT_EQ(r.out, "200 11 0\n200 hello there\n") << r.err;
}

TEST(HttpServer, BodyLimitPerRoute) {
  Runtime rt;
  std::atomic<int> handled{0};
  Router r;
  r.post("/small", [&](Request req) -> awaitable<Response> {
    ++handled;
    co_return Response::text(200, std::to_string(req.body.size()));
  }, {.body_limit = 1024});
  RunningServer srv(rt, std::move(r));
  ASSERT_TRUE(srv.ok());
  dadur_testing::TempDir dir;
  auto write = [&](const std::string& name, std::size_t n) {
    auto p = dir / name;
    std::FILE* f = std::fopen(p.c_str(), "wb");
    std::string data(n, 'x');
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
    return "@" + p.string();
  };
  auto exact = curl({"--data-binary", write("exact", 1024), srv.url("/small")});
  EXPECT_EQ(exact.status, 200);
  EXPECT_EQ(exact.body, "1024");
  auto over = curl({"--data-binary", write("over", 1025), srv.url("/small")});
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(handled.load(), 1);

  // A chunked body (no Content-Length) is cut off at the limit as it arrives.
  auto script = R"(
import http.client, sys
def chunks(n):
    for _ in range(n):
        yield b"y" * 100
for n in (10, 11):
    c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=10)
    c.request("POST", "/small", body=chunks(n), encode_chunked=True, headers={"Transfer-Encoding": "chunked"})
    r = c.getresponse()
    print(r.status, r.read().decode())
)";
  auto py = dadur_testing::run_process({dadur_testing::system_python(), "-c", script, std::to_string(srv.port())});
  EXPECT_EQ(py.out, "200 1000\n413 payload too large\n") << py.err;
  EXPECT_EQ(handled.load(), 2);
}

TEST(HttpServer, MiddlewareWrapsTheRoutesOfItsRouter) {
  Runtime rt;
  Router api;
  api.get("/a", [](Request req) -> awaitable<Response> {
    co_return Response::text(200, std::string(req.headers.get("x-trail").value_or("")) + "handler");
  });
  // Outer layers run first.
  api.layer([](Request req, Next next) -> awaitable<Response> {
    req.headers.set("x-trail", std::string(req.headers.get("x-trail").value_or("")) + "inner,");
    auto res = co_await next(std::move(req));
    res.headers.set("x-inner", "yes");
    co_return res;
  });
  api.layer([](Request req, Next next) -> awaitable<Response> {
    if (req.headers.get("x-deny")) co_return Response::text(403, "denied");
    req.headers.set("x-trail", "outer,");
    co_return co_await next(std::move(req));
  });
  Router open;
  open.get("/b", [](Request) -> awaitable<Response> { co_return Response::text(200, "open"); });
  open.merge(std::move(api));
  RunningServer srv(rt, std::move(open));
  ASSERT_TRUE(srv.ok());

  auto a = curl({srv.url("/a")});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "outer,inner,handler");
  EXPECT_NE(a.headers.find("x-inner: yes"), std::string::npos);
  auto denied = curl({"-H", "x-deny: 1", srv.url("/a")});
  EXPECT_EQ(denied.status, 403);
  // A route merged in beside a layered router is not wrapped.
  auto b = curl({"-H", "x-deny: 1", srv.url("/b")});
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.body, "open");
}

TEST(HttpServer, HandlerExceptionIs500AndServerKeepsServing) {
  Runtime rt;
  Router r;
  r.get("/boom", [](Request) -> awaitable<Response> {
    throw std::runtime_error("boom");
    co_return Response::empty(200);
  });
  r.get("/ok", [](Request) -> awaitable<Response> { co_return Response::empty(204); });
  RunningServer srv(rt, std::move(r));
  ASSERT_TRUE(srv.ok());
  EXPECT_EQ(curl({srv.url("/boom")}).status, 500);
  EXPECT_EQ(curl({srv.url("/ok")}).status, 204);
}

TEST(HttpServer, IPv6ListenerReportsPeer) {
  Runtime rt;
  RunningServer srv(rt, sample_router(), {}, "::1");
  ASSERT_TRUE(srv.ok());
  auto r = curl({"http://[::1]:" + std::to_string(srv.port()) + "/peer"});
  EXPECT_EQ(r.body, "::1 loopback");
}

// The unspecified IPv6 address serves both families on one port; IPv4 peers keep their own form.
// A specific IPv6 address serves IPv6 alone.
TEST(HttpServer, UnspecifiedIPv6ListenerIsDualStack) {
  Runtime rt;
  RunningServer any(rt, sample_router(), {}, "::");
  ASSERT_TRUE(any.ok());
  const std::string port = std::to_string(any.port());
  EXPECT_EQ(curl({"http://127.0.0.1:" + port + "/peer"}).body, "127.0.0.1 loopback");
  EXPECT_EQ(curl({"-g", "http://[::1]:" + port + "/peer"}).body, "::1 loopback");
  // An IPv4-mapped destination is an IPv4 connection on the wire.
  EXPECT_EQ(curl({"-g", "http://[::ffff:127.0.0.1]:" + port + "/peer"}).body, "127.0.0.1 loopback");

  RunningServer v6(rt, sample_router(), {}, "::1");
  ASSERT_TRUE(v6.ok());
  auto refused = dadur_testing::run_process({"curl", "-sS", "--max-time", "5", "http://127.0.0.1:" + std::to_string(v6.port()) + "/peer"});
  EXPECT_NE(refused.exit_code, 0);
}

TEST(HttpServer, BindFailureWhenAddressInUse) {
  Runtime rt;
  RunningServer first(rt, sample_router());
  ASSERT_TRUE(first.ok());
  Server second(sample_router());
  auto bound = rt.run(second.bind(SocketAddress{"127.0.0.1", first.port()}));
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().kind(), ServeError::Kind::Bind);
  EXPECT_NE(bound.error().message().find("in use"), std::string::npos) << bound.error().message();
}

TEST(HttpServer, GracefulShutdownAnswersRequestsInProgress) {
  Runtime rt;
  std::atomic<bool> entered{false};
  Router r;
  r.get("/slow", [&](Request) -> awaitable<Response> {
    entered = true;
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    t.expires_after(std::chrono::milliseconds(500));
    co_await t.async_wait(boost::asio::use_awaitable);
    co_return Response::text(200, "done");
  });
  RunningServer srv(rt, std::move(r));
  ASSERT_TRUE(srv.ok());
  auto pending = std::async(std::launch::async, [&] { return curl({srv.url("/slow")}); });
  while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  srv.server().shutdown();
  auto ended = srv.finish();
  ASSERT_TRUE(ended.has_value()) << "serve did not end";
  EXPECT_TRUE(ended->has_value());
  auto r2 = pending.get();
  EXPECT_EQ(r2.status, 200);
  EXPECT_EQ(r2.body, "done");
  // The listener is closed.
  auto after = dadur_testing::run_process({"curl", "-sS", "--max-time", "5", srv.url("/slow")});
  EXPECT_NE(after.exit_code, 0);
}

TEST(HttpServer, CancellingServeClosesEverythingAtOnce) {
  Runtime rt;
  std::atomic<bool> pinged{false};
  Router r;
  r.get("/ping", [&](Request) -> awaitable<Response> {
    pinged = true;
    co_return Response::text(200, "pong");
  });
  r.get("/hang", [](Request) -> awaitable<Response> {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    t.expires_after(std::chrono::seconds(30));
    auto [ec] = co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)ec;
    co_return Response::empty(200);
  });
  RunningServer srv(rt, std::move(r));
  ASSERT_TRUE(srv.ok());
  // An idle keep-alive connection held open by Python.
  auto holder = std::async(std::launch::async, [&] {
    auto script = R"(
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.settimeout(20)
s.sendall(b"GET /ping HTTP/1.1\r\nHost: x\r\n\r\n")
data = b""
while True:
    chunk = s.recv(4096)
    if not chunk:
        break
    data += chunk
print("closed", data.split(b"\r\n")[0].decode())
)";
    return dadur_testing::run_process({dadur_testing::system_python(), "-c", script, std::to_string(srv.port())});
  });
  // Cancel once the connection is served and idle (Python may start slowly).
  for (int i = 0; i < 2000 && !pinged; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(pinged);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  srv.cancel();
  auto ended = srv.finish();
  ASSERT_TRUE(ended.has_value()) << "serve did not end on cancellation";
  EXPECT_TRUE(ended->has_value());
  auto held = holder.get();
  EXPECT_EQ(held.out, "closed HTTP/1.1 200 OK\n") << held.err;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace dadur_http

namespace dadur_http {
namespace {

using boost::asio::awaitable;
using testing::RunningServer;
using testing::Runtime;

// `/hold` keeps its body's room until `release` is set (at most 30 seconds).
Router body_router(std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(true)) {
  Router r;
  r.get("/hello", [](Request) -> awaitable<Response> { co_return Response::text(200, "hello there"); });
  r.post("/post", [](Request req) -> awaitable<Response> { co_return Response::text(200, std::to_string(req.body.size())); },
         {.body_limit = 2 * 1024 * 1024});
  r.post("/hold", [release](Request req) -> awaitable<Response> {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    for (int i = 0; i < 3000 && !release->load(); ++i) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    co_return Response::text(200, std::to_string(req.body.size()));
  });
  return r;
}

TEST(HttpServer, BodyReservationsAreGivenBackAndChunkedBodiesReserveWhatTheyBring) {
  Runtime rt;
  // Room for four route limits: a chunked body that reserved the whole limit, or a reservation
  // never given back, would stop POSTs after four requests.
  RunningServer srv(rt, body_router(), ServerOptions{.max_body_bytes_held = 8 * 1024 * 1024});
  ASSERT_TRUE(srv.ok());
  auto script = R"(
import http.client, sys, time
port = int(sys.argv[1])
deadline = time.monotonic() + 120
c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
ok = 0
for i in range(2000):
    if time.monotonic() > deadline:
        break
    c.request("POST", "/post", body=iter([b"ab"]), encode_chunked=True, headers={"Transfer-Encoding": "chunked"})
    r = c.getresponse()
    if r.status == 200 and r.read() == b"2":
        ok += 1
    else:
        break
c.close()
print("chunked", ok)
c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
c.request("POST", "/post", body=b"x" * (2 * 1024 * 1024))
r = c.getresponse()
print("sized", r.status, r.read().decode())
c.request("GET", "/hello")
r = c.getresponse()
print("get", r.status, r.read().decode())
)";
  auto py = dadur_testing::run_process({dadur_testing::system_python(), "-c", script, std::to_string(srv.port())});
  EXPECT_EQ(py.out, "chunked 2000\nsized 200 2097152\nget 200 hello there\n") << py.err;
}

// A's 900 bytes are held by its handler against a limit of 1000; a second request's 500 bytes
// find no room. The script writes `marker` once that request waits.
const char* const HOLD_ROOM_SCRIPT = R"(
import os, socket, sys, time
port, marker = int(sys.argv[1]), sys.argv[2]
a = socket.create_connection(("127.0.0.1", port))
a.sendall(b"POST /hold HTTP/1.1\r\nHost: x\r\nContent-Length: 900\r\n\r\n" + b"a" * 900)
time.sleep(0.3)
b = socket.create_connection(("127.0.0.1", port))
b.settimeout(60)
b.sendall(b"POST /post HTTP/1.1\r\nHost: x\r\nContent-Length: 500\r\n\r\n")
open(marker, "w").close()
data = b""
while True:
    chunk = b.recv(4096)
    if not chunk:
        break
    data += chunk
print(data.split(b"\r\n")[0].decode(), data.endswith(b"server busy"))
)";

ServerOptions small_room(std::chrono::milliseconds idle) {
  ServerOptions options;
  options.max_body_bytes_held = 1000;
  options.idle_timeout = idle;
  return options;
}

TEST(HttpServer, WaitForBodyRoomEndsAtTheRequestsDeadline) {
  Runtime rt;
  auto release = std::make_shared<std::atomic<bool>>(false);
  RunningServer srv(rt, body_router(release), small_room(std::chrono::seconds(1)));
  ASSERT_TRUE(srv.ok());
  dadur_testing::TempDir dir;
  auto py = dadur_testing::run_process(
      {dadur_testing::system_python(), "-c", HOLD_ROOM_SCRIPT, std::to_string(srv.port()), (dir / "waiting").string()});
  *release = true;
  EXPECT_EQ(py.out, "HTTP/1.1 503 Service Unavailable True\n") << py.err;
}

TEST(HttpServer, ShutdownClosesRequestsWaitingForBodyRoom) {
  Runtime rt;
  auto release = std::make_shared<std::atomic<bool>>(false);
  RunningServer srv(rt, body_router(release), small_room(std::chrono::seconds(60)));
  ASSERT_TRUE(srv.ok());
  dadur_testing::TempDir dir;
  const auto marker = dir / "waiting";
  auto holder = std::async(std::launch::async, [&] {
    return dadur_testing::run_process(
        {dadur_testing::system_python(), "-c", HOLD_ROOM_SCRIPT, std::to_string(srv.port()), marker.string()});
  });
  for (int i = 0; i < 3000 && !std::filesystem::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(marker));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  srv.server().shutdown();
  // The waiting request is closed at once; the one in its handler is still answered.
  auto py = holder.get();
  EXPECT_EQ(py.out, " False\n") << py.err;
  *release = true;
  auto ended = srv.finish(std::chrono::seconds(30));
  ASSERT_TRUE(ended.has_value()) << "serve did not end";
}

}  // namespace
}  // namespace dadur_http

namespace dadur_http {
namespace {

using boost::asio::awaitable;
using testing::RunningServer;
using testing::Runtime;

// A request head must be complete within its deadline, counted from the accept for a
// connection's first request; a keep-alive connection between requests is held to the idle
// timeout only.
TEST(HttpServer, UnfinishedRequestHeadsAreClosedAtTheirDeadline) {
  Runtime rt;
  ServerOptions options;
  options.header_timeout = std::chrono::seconds(1);
  RunningServer srv(rt, body_router(), options);
  ASSERT_TRUE(srv.ok());
  auto script = R"(
import http.client, socket, sys, time
port = int(sys.argv[1])
silent = socket.create_connection(("127.0.0.1", port))
partial = socket.create_connection(("127.0.0.1", port))
partial.sendall(b"GET /hello HTTP/1.1\r\nHost: x\r\n")
for s in (silent, partial):
    s.settimeout(30)
    print("closed", s.recv(4096) == b"")
c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
c.request("GET", "/hello")
r = c.getresponse()
print(r.status, r.read().decode())
time.sleep(2.5)
c.request("GET", "/hello")
r = c.getresponse()
print(r.status, r.read().decode())
)";
  auto py = dadur_testing::run_process({dadur_testing::system_python(), "-c", script, std::to_string(srv.port())});
  EXPECT_EQ(py.out, "closed True\nclosed True\n200 hello there\n200 hello there\n") << py.err;
}

// Connections beyond an address's cap, or beyond the total, close the connection idle longest
// (of that address, or of all); requests are then served at once. Loopback addresses stand for
// different clients.
TEST(HttpServer, ConnectionCapsCloseTheOldestIdleConnectionsFirst) {
  Runtime rt;
  ServerOptions options;
  options.max_connections = 8;
  options.max_connections_per_address = 4;
  options.header_timeout = std::chrono::seconds(60);  // only the caps close connections here
  RunningServer srv(rt, body_router(), options);
  ASSERT_TRUE(srv.ok());
  auto script = R"(
import http.client, socket, sys, time
port = int(sys.argv[1])
def hold(source, n):
    out = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port), timeout=30, source_address=(source, 0))
        s.sendall(b"GET /hello HTTP/1.1\r\nHost: x\r\n")
        out.append(s)
        time.sleep(0.05)
    return out
def get(source):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30, source_address=(source, 0))
    c.request("GET", "/hello")
    r = c.getresponse()
    out = r.status
    r.read()
    c.close()
    return out
def closed(s):
    s.settimeout(30)
    try:
        return s.recv(4096) == b""
    except ConnectionResetError:
        return True
# One address: ten held heads; a request from the same address is served, and the oldest held
# connections were closed to make room.
a = hold("127.0.0.2", 10)
print(get("127.0.0.2"), [closed(s) for s in a[:6]])
# Two more addresses fill the total; a fourth address is served at once.
b = hold("127.0.0.3", 4) + hold("127.0.0.4", 4)
print(get("127.0.0.5"), closed(b[0]))
)";
  auto py = dadur_testing::run_process({dadur_testing::system_python(), "-c", script, std::to_string(srv.port())});
  EXPECT_EQ(py.out, "200 [True, True, True, True, True, True]\n200 True\n") << py.err;
}

}  // namespace
}  // namespace dadur_http
