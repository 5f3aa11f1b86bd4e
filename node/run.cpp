#include "node/run.hpp"

#include <signal.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/src/log.hpp"
#include "node/compose.hpp"
#include "node/config.hpp"
#include "node/lib.hpp"

namespace dadur_server {

std::expected<void, std::string> init_tracing() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) {
    return std::unexpected(std::string(
        "failed to set global default subscriber: a global default trace dispatcher has already been set"));
  }
  dadur_base::log::init_from_env({"DADUR_LOG", "RUST_LOG"});
  return {};
}

std::expected<void, NodeError> block_on(
    std::function<boost::asio::awaitable<std::expected<void, NodeError>>()> computation) {
  struct sigaction old_int {}, old_term {};
  ::sigaction(SIGINT, nullptr, &old_int);
  ::sigaction(SIGTERM, nullptr, &old_term);

  std::expected<void, NodeError> result = std::unexpected(NodeError("runtime ended before the node completed"));
  {
    boost::asio::io_context runtime;
    auto work = boost::asio::make_work_guard(runtime);
    std::promise<void> done;
    auto finished = done.get_future();
    boost::asio::co_spawn(
        runtime,
        [&]() -> boost::asio::awaitable<void> { result = co_await computation(); },
        [&](std::exception_ptr e) {
          if (e) {
            try {
              std::rethrow_exception(e);
            } catch (const std::exception& ex) {
              result = std::unexpected(NodeError(ex.what()));
            } catch (...) {
              result = std::unexpected(NodeError("internal fault"));
            }
          }
          done.set_value();
        });
    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> threads;
    threads.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) threads.emplace_back([&runtime] { runtime.run(); });
    finished.wait();
    work.reset();
    runtime.stop();
    for (auto& t : threads) t.join();
  }
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGTERM, &old_term, nullptr);
  return result;
}

boost::asio::awaitable<std::expected<void, NodeError>> run(std::string home, std::string key_id,
                                                          std::shared_ptr<adapter::Adapter> adapter) {
  config::ServerConfig settings = config::ServerConfig::from_home(home, key_id);
  dadur_base::log::info(lib::LOG_TARGET,
                        "DADURServer (the fabric node) starting — duzi-only (0.1); ZERO env vars: home is the one "
                        "input (--home), all other config is baked constants or config:* VUV resolved at boot "
                        "(Server 0.5)",
                        {{"home", settings.home.string()},
                         {"data_dir", settings.data_dir.string()},
                         {"listen", settings.listen.to_string()},
                         {"key_id", settings.key_id}});
  co_return co_await compose::serve_with_adapter(std::move(settings), std::move(adapter));
}

boost::asio::awaitable<std::expected<void, NodeError>> import_traces(std::string dump_dir) {
  (void)dump_dir;
  co_return std::unexpected(NodeError("import_traces: the legacy trace import is not available in this build"));
}

}  // namespace dadur_server
