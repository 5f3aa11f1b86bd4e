#include "http/src/router.hpp"

#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace dadur_http {

namespace {

std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  if (!path.empty() && path.front() == '/') i = 1;
  while (i <= path.size()) {
    auto j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool match_pattern(std::string_view pattern, std::string_view path,
                   std::vector<std::pair<std::string, std::string>>& params) {
  if (pattern == path) return true;
  auto ps = segments(pattern);
  auto xs = segments(path);
  if (ps.size() != xs.size()) return false;
  std::vector<std::pair<std::string, std::string>> found;
  for (std::size_t i = 0; i < ps.size(); ++i) {
    const auto p = ps[i];
    if (p.size() >= 2 && p.front() == '{' && p.back() == '}') {
      if (xs[i].empty()) return false;
      found.emplace_back(std::string(p.substr(1, p.size() - 2)), std::string(xs[i]));
    } else if (p != xs[i]) {
      return false;
    }
  }
  params = std::move(found);
  return true;
}

}  // namespace

Router& Router::route(std::string method, std::string pattern, Handler handler, RouteOptions options) {
  std::erase_if(routes_, [&](const Route& r) { return r.method == method && r.pattern == pattern; });
  routes_.push_back(Route{std::move(method), std::move(pattern), std::move(handler), options});
  return *this;
}

Router& Router::layer(Middleware middleware) {
  auto mw = std::make_shared<Middleware>(std::move(middleware));
  for (auto& r : routes_) {
    auto inner = std::make_shared<Handler>(std::move(r.handler));
    r.handler = [mw, inner](Request req) -> boost::asio::awaitable<Response> {
      Next next = [inner](Request rq) { return (*inner)(std::move(rq)); };
      return (*mw)(std::move(req), std::move(next));
    };
  }
  return *this;
}

Router& Router::merge(Router other) {
  for (auto& r : other.routes_) {
    route(std::move(r.method), std::move(r.pattern), std::move(r.handler), r.options);
  }
  return *this;
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
  Match m;
  std::vector<std::string> allowed;
  const Route* get_route = nullptr;
  std::vector<std::pair<std::string, std::string>> get_params;
  for (const auto& r : routes_) {
    std::vector<std::pair<std::string, std::string>> params;
    if (!match_pattern(r.pattern, path, params)) continue;
    if (r.method == method) {
      m.route = &r;
      m.params = std::move(params);
      return m;
    }
    if (r.method == "GET" && method == "HEAD") {
      get_route = &r;
      get_params = std::move(params);
    }
    if (std::find(allowed.begin(), allowed.end(), r.method) == allowed.end()) allowed.push_back(r.method);
    if (r.method == "GET" && std::find(allowed.begin(), allowed.end(), "HEAD") == allowed.end()) {
      allowed.push_back("HEAD");
    }
  }
  if (get_route != nullptr) {
    m.route = get_route;
    m.params = std::move(get_params);
    m.head_of_get = true;
    return m;
  }
  if (allowed.empty()) {
    m.status = 404;
  } else {
    std::sort(allowed.begin(), allowed.end());
    m.status = 405;
    m.allow = fmt::format("{}", fmt::join(allowed, ", "));
  }
  return m;
}

}  // namespace dadur_http
