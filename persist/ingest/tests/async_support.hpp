// Test support: one ingest call through the asynchronous entry, on a runtime and a blocking
// pool of its own.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <string>

#include "persist/ingest/async.hpp"
#include "persist/ingest/tests/support.hpp"

namespace dadur_persist::ingest::ingest_testing {

// Runs one ingest call through the asynchronous entry, on a runtime and a blocking pool of its
// own.
inline IngestPipeline::Result ingest_async(const IngestPipeline& pipeline, const std::string& body,
                                           std::optional<PreVerified> voucher = std::nullopt) {
  boost::asio::io_context runtime;
  store::BlockingPool pool(1);
  std::optional<IngestPipeline::Result> result;
  dadur_base::Bytes bytes(body.begin(), body.end());
  boost::asio::co_spawn(
      runtime,
      [&]() -> boost::asio::awaitable<void> {
        // (two statements: g++ 12 miscompiles co_await inside a conditional expression)
        if (voucher) {
          result = co_await receive_and_persist(pipeline, pool, std::move(bytes), *voucher);
        } else {
          result = co_await receive_and_persist(pipeline, pool, std::move(bytes));
        }
      },
      boost::asio::detached);
  runtime.run();
  pool.join();
  return std::move(*result);
}

}  // namespace dadur_persist::ingest::ingest_testing
