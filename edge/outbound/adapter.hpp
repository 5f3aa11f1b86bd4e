// The generic adapter: any persistence queue (persist/outbound/queue.hpp) as an OutboundHandle.
// Each operation runs the same-named persistence operation on the blocking pool, with the same
// arguments, and resolves to its result unchanged: no conversion, no error mapping, no retry.
#pragma once

#include <memory>

#include "edge/outbound/handle.hpp"
#include "persist/outbound/queue.hpp"

namespace boost::asio {
class thread_pool;
}

namespace dadur_edge::outbound {

// `pool` runs the blocking operations and must outlive the handle.
std::shared_ptr<OutboundHandle> make_outbound_handle(std::shared_ptr<const dadur_persist::outbound::OutboundQueue> queue,
                                                     boost::asio::thread_pool& pool);

}  // namespace dadur_edge::outbound
