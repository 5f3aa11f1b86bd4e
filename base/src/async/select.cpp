#include "base/src/async/select.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>
#include <stdexcept>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/src/async/notify.hpp"

namespace dadur_base::async {

namespace {

// One race. Every branch runs on the race's strand, and the cancellation of the losers is
// emitted on it too, so a branch never runs while its cancellation is delivered (Asio does not
// serialise the two on a multi-threaded executor). The state outlives every branch.
struct Race {
  explicit Race(boost::asio::any_io_executor ex, std::size_t n)
      : strand(boost::asio::make_strand(std::move(ex))), signals(n), started(n, false), remaining(n) {}

  boost::asio::strand<boost::asio::any_io_executor> strand;
  std::vector<boost::asio::cancellation_signal> signals;
  std::mutex mutex;
  std::vector<bool> started;
  std::optional<std::size_t> winner;
  std::exception_ptr winner_error;
  std::size_t remaining;
  Notify all_done;
};

// Runs one branch unless the race was decided before it started: a branch that has not started
// is never sent a cancellation (Asio cannot deliver one to a coroutine that has not begun).
boost::asio::awaitable<void> run_branch(std::shared_ptr<Race> race, std::size_t i, boost::asio::awaitable<void> body) {
  bool decided = false;
  {
    std::lock_guard lock(race->mutex);
    decided = race->winner.has_value();
    race->started[i] = !decided;
  }
  if (decided) co_return;
  co_await std::move(body);
}

}  // namespace

boost::asio::awaitable<std::size_t> wait_any(std::vector<boost::asio::awaitable<void>> branches) {
  if (branches.empty()) throw std::invalid_argument("wait_any: no branches");
  std::vector<std::size_t> order(branches.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  thread_local std::minstd_rand rng{std::random_device{}()};
  std::shuffle(order.begin(), order.end(), rng);

  auto race = std::make_shared<Race>(co_await boost::asio::this_coro::executor, branches.size());
  for (std::size_t i : order) {
    boost::asio::co_spawn(
        race->strand, run_branch(race, i, std::move(branches[i])),
        boost::asio::bind_cancellation_slot(race->signals[i].slot(), [race, i](std::exception_ptr error) {
          bool last = false;
          std::vector<std::size_t> to_cancel;
          {
            std::lock_guard lock(race->mutex);
            race->started[i] = false;  // finished: nothing left to cancel
            if (!race->winner) {
              race->winner = i;
              race->winner_error = error;
              for (std::size_t j = 0; j < race->signals.size(); ++j) {
                if (j != i && race->started[j]) to_cancel.push_back(j);
              }
            }
            last = --race->remaining == 0;
          }
          for (std::size_t j : to_cancel) {
            boost::asio::dispatch(race->strand,
                                  [race, j] { race->signals[j].emit(boost::asio::cancellation_type::terminal); });
          }
          if (last) race->all_done.notify_one();
        }));
  }
  co_await race->all_done.notified();
  if (race->winner_error) std::rethrow_exception(race->winner_error);
  co_return *race->winner;
}

}  // namespace dadur_base::async
