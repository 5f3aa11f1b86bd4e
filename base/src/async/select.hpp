// Waiting on several operations at once: `wait_any` runs every branch, and when the first one
// completes cancels the others, waits for them to finish, and gives the index of the winner.
// Branches are started in a fresh random order on every call, so when several are ready at once
// none is favoured. A branch that fails with an exception rethrows it when it wins; losers'
// exceptions (their cancellation among them) are dropped.
//
//   std::optional<Frame> frame;
//   const std::size_t which = co_await wait_any(branches(
//       [&]() -> awaitable<void> { frame = co_await channel.receive(); },
//       [&]() -> awaitable<void> { co_await shutdown.changed(); }));
//
// Pulls in only <boost/asio/awaitable.hpp>. The branches run on one strand of the caller's
// executor, so they never run at the same time as each other.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace dadur_base::async {

boost::asio::awaitable<std::size_t> wait_any(std::vector<boost::asio::awaitable<void>> branches);

// Builds the branch list from callables giving awaitable<void> (each is called once, now).
template <typename... F>
std::vector<boost::asio::awaitable<void>> branches(F&&... f) {
  std::vector<boost::asio::awaitable<void>> out;
  out.reserve(sizeof...(F));
  (out.push_back(f()), ...);
  return out;
}

}  // namespace dadur_base::async
