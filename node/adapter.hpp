// The host adapter: what a host that embeds the node plugs into it. An adapter adds HTTP routers,
// is started once the node's background tasks run, keeps a lifecycle task of its own until
// shutdown, and is stopped at shutdown. Implementations are shared between the composition and
// a task and must be safe to use from any thread.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/src/async/watch.hpp"
#include "http/src/router.hpp"
#include "node/config.hpp"
#include "node/error.hpp"

namespace dadur_persist::engine {
class Engine;
}

namespace dadur_server::adapter {

struct AdapterConfig {
  std::string name;
  bool flag = false;
};

struct AdapterStatus {
  std::string name;
  bool flag = false;
};

// What the node hands an adapter: its engine, its derived key id and a copy of its settings.
struct AdapterContext {
  std::shared_ptr<const dadur_persist::engine::Engine> engine;
  std::string key_id;
  config::ServerConfig config;
};

class Adapter {
 public:
  virtual ~Adapter() = default;

  virtual AdapterConfig adapter_config() const = 0;
  virtual AdapterStatus status() const = 0;
  // Merged into the node's HTTP surface after its own routes, in this order. Default: none.
  virtual std::vector<dadur_http::Router> routers(const AdapterContext& ctx) const;
  // Awaited once before the node reports itself up; must complete. Default: success.
  virtual boost::asio::awaitable<std::expected<void, NodeError>> start(const AdapterContext& ctx) const;
  // Runs in a task of its own; must complete once `shutdown` holds true. Default: releases the
  // receiver and succeeds.
  virtual boost::asio::awaitable<std::expected<void, NodeError>> run_lifecycle(
      AdapterContext ctx, dadur_base::async::watch::Receiver<bool> shutdown) const;
  // Awaited once at shutdown; must complete. Default: success.
  virtual boost::asio::awaitable<std::expected<void, NodeError>> stop() const;
};

// The node's own entry uses this one: no routes, nothing to start or stop.
class NoopAdapter final : public Adapter {
 public:
  AdapterConfig adapter_config() const override { return {"noop", true}; }
  AdapterStatus status() const override { return {"noop", false}; }
};

}  // namespace dadur_server::adapter
