// The libcurl client against our own server and small Python peers.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "http/src/router.hpp"
#include "http/tests/support.hpp"
#include "testing/src/testing.hpp"

namespace dadur_http {
namespace {

using boost::asio::awaitable;
using testing::RunningServer;
using testing::Runtime;

TEST(HttpClient, ReusesConnectionsAndReturnsEveryStatus) {
  Runtime rt;
  Router r;
  r.get("/peer", [](Request req) -> awaitable<Response> { co_return Response::text(200, std::to_string(req.peer.port)); });
  r.post("/status/{code}", [](Request req) -> awaitable<Response> {
    co_return Response::text(std::stoi(std::string(*req.path_param("code"))), "body:" + req.body);
  });
  r.get("/redirect", [](Request) -> awaitable<Response> {
    auto res = Response::empty(302);
    res.headers.set("location", "/peer");
    co_return res;
  });
  RunningServer srv(rt, std::move(r));
  ASSERT_TRUE(srv.ok());
  auto client = Client::create({});
  ASSERT_TRUE(client) << client.error();
  auto get = [&](const std::string& path) {
    ClientRequest req;
    req.url = srv.url(path);
    return rt.run(client->send(req));
  };
  auto first = get("/peer");
  auto second = get("/peer");
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(first->body, second->body);  // same client port: one connection

  for (int code : {201, 404, 429, 503}) {
    ClientRequest req;
    req.method = "POST";
    req.url = srv.url("/status/" + std::to_string(code));
    req.body = "x";
    auto res = rt.run(client->send(req));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, code);
    EXPECT_EQ(res->body, "body:x");
    EXPECT_TRUE(res->body_complete);
  }
  auto redirect = get("/redirect");
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 302);  // not followed
}

TEST(HttpClient, TimeoutsAndConnectFailures) {
  Runtime rt;
  auto client = Client::create({.timeout = std::chrono::milliseconds(300)});
  ASSERT_TRUE(client);
  // A port with nothing behind it.
  ClientRequest refused;
  refused.url = "http://127.0.0.1:1/";
  auto r = rt.run(client->send(refused));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ClientError::Kind::Connect);
  auto zero = Client::create({.timeout = std::chrono::milliseconds(0)});
  auto z = rt.run(zero->send(refused));
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().kind(), ClientError::Kind::Timeout);
}

}  // namespace
}  // namespace dadur_http
