#include "node/compose_edge.hpp"

#include "base/src/async/select.hpp"
#include "base/src/log.hpp"
#include "dadur-keyring/src/pqc.hpp"
#include "dadur-keyring/src/signer.hpp"
#include "edge/edge.hpp"
#include "edge/identity.hpp"
#include "edge/inbound_channel.hpp"
#include "edge/outbound/adapter.hpp"
#include "edge/transport/http.hpp"
#include "edge/verify.hpp"
#include "node/compose.hpp"
#include "persist/engine/engine.hpp"
#include "persist/store/sqlite.hpp"
#include "persist/store/sqlite/federation_directory.hpp"
#include "persist/store/sqlite/outbound_queue.hpp"

#include "edge/inbound/directory_adapter.hpp"

namespace dadur_server::compose {

struct NodeEdge {
  std::shared_ptr<dadur_edge::Edge> edge;
};

namespace {

// A transport whose listen also ends when the edge stops: the HTTP listener runs until its
// server is shut down, so the listen is raced against the closing of the edge's inbound channel.
class StoppingTransport final : public dadur_edge::Transport {
 public:
  explicit StoppingTransport(std::shared_ptr<dadur_edge::Transport> inner) : inner_(std::move(inner)) {}

  std::string id() const override { return inner_->id(); }
  boost::asio::awaitable<std::expected<dadur_edge::TransportSendOutcome, dadur_edge::TransportError>> send(
      std::string destination_key_id, std::vector<std::uint8_t> envelope_bytes) override {
    co_return co_await inner_->send(std::move(destination_key_id), std::move(envelope_bytes));
  }
  boost::asio::awaitable<std::expected<void, dadur_edge::TransportError>> listen(
      dadur_edge::InboundSender sender) override {
    std::expected<void, dadur_edge::TransportError> result;
    auto inner = inner_;
    auto serve = [&]() -> boost::asio::awaitable<void> { result = co_await inner->listen(sender); };
    auto closed = [&]() -> boost::asio::awaitable<void> { co_await sender.wait_closed(); };
    auto racing = dadur_base::async::branches(serve, closed);
    (void)co_await dadur_base::async::wait_any(std::move(racing));
    co_return result;
  }

 private:
  std::shared_ptr<dadur_edge::Transport> inner_;
};

}  // namespace

std::expected<std::shared_ptr<NodeEdge>, NodeError> build_edge(std::shared_ptr<const dadur_persist::engine::Engine> engine,
                                                                std::shared_ptr<dadur_keyring::HardwareSigner> hardware,
                                                                std::shared_ptr<dadur_keyring::PqcSigner> pqc,
                                                                const config::ServerConfig& config) {
  const auto* sqlite = std::get_if<dadur_persist::engine::BackendDispatch::Sqlite>(&engine->backend().value);
  if (sqlite == nullptr) return std::unexpected(NodeError("Engine must be SQLite-backed for the relay"));
  auto backend = sqlite->backend;
  auto signer = std::make_shared<dadur_edge::identity::LocalSigner>(config.key_id, hardware, pqc);
  auto directory = std::make_shared<dadur_persist::store::sqlite::SqliteFederationDirectory>(backend);
  auto verify_directory = std::make_shared<dadur_edge::verify::FederationVerifyDirectory>(directory, backend);
  auto queue = std::make_shared<dadur_persist::store::sqlite::SqliteOutboundQueue>(backend);
  auto handle = dadur_edge::outbound::make_outbound_handle(queue, dadur_persist::engine::blocking_pool());

  dadur_edge::transport::http::HttpTransportConfig http_config;
  http_config.listen_addr = dadur_http::SocketAddress{config.listen.ip_string(), config.listen.port};
  auto http = dadur_edge::transport::http::HttpTransport::create(std::move(http_config));
  if (!http) return std::unexpected(NodeError("build HTTP transport: " + http.error().to_string()));

  auto built = dadur_edge::Edge::builder()
                   .directory(verify_directory)
                   .federation_directory(directory)
                   .queue(handle)
                   .signer(signer)
                   .transport(std::make_shared<StoppingTransport>(*http))
                   .build();
  if (!built) return std::unexpected(NodeError("build shared Edge: " + built.error().to_string()));
  dadur_base::log::info(LOG_TARGET, "shared edge runtime built (HTTP transport)",
                        {{"ret", config.listen.to_string()}});
  return std::make_shared<NodeEdge>(NodeEdge{std::move(*built)});
}

JoinHandle spawn_edge_task(const boost::asio::any_io_executor& executor, std::shared_ptr<NodeEdge> edge,
                           dadur_base::async::watch::Receiver<bool> shutdown) {
  auto body = [](std::shared_ptr<dadur_edge::Edge> edge,
                 dadur_base::async::watch::Receiver<bool> shutdown) -> boost::asio::awaitable<void> {
    (void)co_await dadur_edge::Edge::run(std::move(edge), std::move(shutdown));
  };
  auto the_edge = std::move(edge->edge);
  return spawn_task(executor, body(std::move(the_edge), std::move(shutdown)));
}

}  // namespace dadur_server::compose
