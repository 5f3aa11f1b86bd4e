// The guard of the routes that only someone at the node's own host may use.
#include "node/auth/routers.hpp"

namespace dadur_server::auth::loopback {

bool is_local_peer(const dadur_http::PeerAddress& peer) {
  const std::string& ip = peer.ip;
  if (ip.empty()) return false;
  if (ip.find(':') != std::string::npos) return ip == "::1";
  return ip.starts_with("127.");
}

boost::asio::awaitable<dadur_http::Response> require_loopback(dadur_http::Request request, dadur_http::Next next) {
  if (!is_local_peer(request.peer)) co_return dadur_http::Response::text(403, std::string(REFUSAL));
  co_return co_await next(std::move(request));
}

}  // namespace dadur_server::auth::loopback
