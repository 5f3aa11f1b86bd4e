// The asynchronous face of the store: its operations block (SQLite under the connection mutex,
// libpq on a pooled connection), so a coroutine of the runtime hands them to the blocking pool
// and resumes on its own executor when they are done. No runtime thread ever blocks on the
// database.
//
//   boost::asio::awaitable<void> ingest(std::shared_ptr<store::Backend> backend, store::BlockingPool& pool) {
//     auto key = co_await store::run_blocking(pool, [&] { return backend->lookup_public_key(key_id); });
//     ...
//   }
//
// This header pulls in Boost.Asio: include it only where coroutines are written (the engine and
// its callers), never from headers other components include.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace dadur_persist::store {

using BlockingPool = boost::asio::thread_pool;

// Runs `work()` on a thread of `pool`, then resumes the caller on the executor it was running on.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(BlockingPool& pool, F work) {
  const auto home = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(boost::asio::bind_executor(pool.get_executor(), boost::asio::use_awaitable));
  auto result = work();
  co_await boost::asio::post(boost::asio::bind_executor(home, boost::asio::use_awaitable));
  co_return result;
}

}  // namespace dadur_persist::store
