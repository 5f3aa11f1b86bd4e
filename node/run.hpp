// The process side of the node: the log set-up, the runtime that one call runs on, and `run`,
// which derives the settings from the home directory and serves the node.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "node/adapter.hpp"
#include "node/error.hpp"

namespace dadur_server {

// Installs the process-wide log set-up: the level filter from DADUR_LOG (then RUST_LOG; "info"
// when unset or unreadable), colour unless NO_COLOR holds text. Once per process: a second call
// fails with "failed to set global default subscriber: a global default trace dispatcher has
// already been set".
std::expected<void, std::string> init_tracing();

// Runs one computation on a runtime of its own (one worker thread per processor), blocking the
// calling thread until it completes; then stops the runtime (tasks still running are dropped).
// SIGINT and SIGTERM dispositions are restored afterwards.
std::expected<void, NodeError> block_on(
    std::function<boost::asio::awaitable<std::expected<void, NodeError>>()> computation);

// Settings from the home directory, the start banner, then the composition with the adapter.
boost::asio::awaitable<std::expected<void, NodeError>> run(std::string home, std::string key_id,
                                                          std::shared_ptr<adapter::Adapter> adapter);

// The trace import into the default node (home "/var/lib/dadur"). Not built in this node yet.
boost::asio::awaitable<std::expected<void, NodeError>> import_traces(std::string dump_dir);

}  // namespace dadur_server
