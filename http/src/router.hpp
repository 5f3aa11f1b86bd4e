// Routes by method and path, with a body limit per route and middleware layered over a whole
// router. The server answers what no route takes: 404 for an unknown path, 405 (with Allow) for
// a known path and another method, 413 for a body over the route's limit. A GET route also
// answers HEAD, with the GET response's headers and no body.
//
//   dadur_http::Router r;
//   r.post("/edge/inbound", handler, {.body_limit = 8 * 1024 * 1024});
//   r.get("/v1/items/{id}", get_item);
//   r.layer(require_loopback);  // wraps every route added so far
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/src/message.hpp"

namespace dadur_http {

using Handler = std::function<boost::asio::awaitable<Response>(Request)>;
// The rest of the chain below a middleware.
using Next = std::function<boost::asio::awaitable<Response>(Request)>;
using Middleware = std::function<boost::asio::awaitable<Response>(Request, Next)>;

// 2 MiB unless a route says otherwise.
inline constexpr std::size_t DEFAULT_BODY_LIMIT = 2 * 1024 * 1024;

struct RouteOptions {
  std::size_t body_limit = DEFAULT_BODY_LIMIT;
};

class Router {
 public:
  struct Route {
    std::string method;
    std::string pattern;  // "/a/{name}/b"; a "{name}" segment matches one non-empty segment
    Handler handler;
    RouteOptions options;
  };

  // What the server does with a request line.
  struct Match {
    const Route* route = nullptr;  // set when a route takes the request
    int status = 0;                // 404 or 405 when no route takes it
    std::string allow;             // for 405: the methods of that path, "GET, HEAD, POST"
    std::vector<std::pair<std::string, std::string>> params;
    bool head_of_get = false;      // a HEAD answered by a GET route
  };

  // Adds a route; a route with the same method and pattern is replaced.
  Router& route(std::string method, std::string pattern, Handler handler, RouteOptions options = {});
  Router& get(std::string pattern, Handler h, RouteOptions o = {}) { return route("GET", std::move(pattern), std::move(h), o); }
  Router& post(std::string pattern, Handler h, RouteOptions o = {}) { return route("POST", std::move(pattern), std::move(h), o); }
  Router& put(std::string pattern, Handler h, RouteOptions o = {}) { return route("PUT", std::move(pattern), std::move(h), o); }
  Router& patch(std::string pattern, Handler h, RouteOptions o = {}) { return route("PATCH", std::move(pattern), std::move(h), o); }
  Router& del(std::string pattern, Handler h, RouteOptions o = {}) { return route("DELETE", std::move(pattern), std::move(h), o); }

  // Wraps every route now in this router: the middleware runs first and calls `next` to reach
  // the route's handler (or answers itself). Layers added later run before earlier ones.
  Router& layer(Middleware middleware);

  // Takes over the routes of `other` (with the layers already applied to them); a route of
  // `other` replaces one of this router with the same method and pattern.
  Router& merge(Router other);

  Match match(std::string_view method, std::string_view path) const;

  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
};

}  // namespace dadur_http
