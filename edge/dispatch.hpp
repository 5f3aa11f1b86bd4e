// Dispatch of one inbound envelope frame: the span every dispatch runs in and the dispatch the
// edge runs by default.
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

// Counts the frame's bytes under its transport. Parsing, verification, the gates and handling
// by message type are not wired into this build: the frame is dropped after the count.
boost::asio::awaitable<void> dispatch_inbound(std::shared_ptr<Edge> edge, InboundFrame frame,
                                              std::shared_ptr<dadur_base::log::Span> span);

}  // namespace dadur_edge
