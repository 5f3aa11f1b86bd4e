// The span every dispatch of one inbound envelope frame runs in. The dispatch itself is
// `inbound::dispatch_inbound` (edge/inbound/dispatch.hpp).
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/src/log.hpp"
#include "edge/transport.hpp"

namespace dadur_edge {

class Edge;

// The span "edge.dispatch_inbound" (target "dadur_edge::edge", INFO) of one frame, with the
// dispatch settings, the pending blob-chunk fetches, the frame's transport and length, and the
// fields dispatch records later left empty. Inert when INFO is disabled for the target.
std::shared_ptr<dadur_base::log::Span> dispatch_span(Edge& edge, const InboundFrame& frame);

}  // namespace dadur_edge
