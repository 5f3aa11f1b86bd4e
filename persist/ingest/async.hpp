// The asynchronous face of trace ingest. A call is blocking work from start to end (store
// statements, the signer, a scrubber that may take the Python interpreter lock, and the
// signature checks), so it runs as one job on the store's blocking pool and the coroutine
// resumes on its own executor with the result; no runtime thread ever waits on it.
//
// This header pulls in Boost.Asio: include it only where coroutines are written.
#pragma once

#include <optional>
#include <utility>

#include "base/src/bytes.hpp"
#include "persist/ingest/ingest.hpp"
#include "persist/store/async.hpp"

namespace dadur_persist::ingest {

// Verifies every trace of the batch; `body` is owned by the call until it completes.
inline boost::asio::awaitable<IngestPipeline::Result> receive_and_persist(IngestPipeline pipeline,
                                                                          store::BlockingPool& pool,
                                                                          dadur_base::Bytes body) {
  co_return co_await store::run_blocking(pool, [&] { return pipeline.receive_and_persist_with(body); });
}

// A batch that a trusted in-process caller has verified (see PreVerified).
inline boost::asio::awaitable<IngestPipeline::Result> receive_and_persist(IngestPipeline pipeline,
                                                                          store::BlockingPool& pool,
                                                                          dadur_base::Bytes body,
                                                                          PreVerified voucher) {
  co_return co_await store::run_blocking(pool, [&] { return pipeline.receive_and_persist_with(body, voucher); });
}

}  // namespace dadur_persist::ingest
