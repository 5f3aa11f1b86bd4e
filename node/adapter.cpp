#include "node/adapter.hpp"

#include "persist/engine/engine.hpp"

namespace dadur_server::adapter {

std::vector<dadur_http::Router> Adapter::routers(const AdapterContext&) const { return {}; }

boost::asio::awaitable<std::expected<void, NodeError>> Adapter::start(const AdapterContext&) const { co_return std::expected<void, NodeError>{}; }

boost::asio::awaitable<std::expected<void, NodeError>> Adapter::run_lifecycle(
    AdapterContext, dadur_base::async::watch::Receiver<bool> shutdown) const {
  { auto released = std::move(shutdown); }
  co_return std::expected<void, NodeError>{};
}

boost::asio::awaitable<std::expected<void, NodeError>> Adapter::stop() const { co_return std::expected<void, NodeError>{}; }

}  // namespace dadur_server::adapter
