// The edge's inbound channel: the bounded queue between the transports' listen tasks and the
// inbound loop. It bounds two things: the number of frames queued (1,024 by default) and the
// bytes of the frames the edge holds, queued or still being dispatched (the frame byte budget).
// A frame's bytes stay counted until the `FrameLease` that `receive` hands out with it is
// released, so a sender waits while the channel is full or the budget is spent. A single frame
// larger than the whole budget is let in when the edge holds nothing else.
//
// Pulls in only <boost/asio/awaitable.hpp>.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "edge/transport.hpp"

namespace dadur_edge {

// Keeps one frame's bytes counted against the budget until released or destroyed.
class FrameLease {
 public:
  FrameLease() = default;
  FrameLease(std::shared_ptr<detail::InboundChannelState> state, std::uint64_t bytes)
      : state_(std::move(state)), bytes_(bytes) {}
  FrameLease(FrameLease&& other) noexcept;
  FrameLease& operator=(FrameLease&& other) noexcept;
  FrameLease(const FrameLease&) = delete;
  FrameLease& operator=(const FrameLease&) = delete;
  ~FrameLease() { release(); }
  void release();
  std::uint64_t bytes() const { return bytes_; }

 private:
  std::shared_ptr<detail::InboundChannelState> state_;
  std::uint64_t bytes_ = 0;
};

struct InboundDelivery {
  InboundFrame frame;
  FrameLease lease;
};

class InboundChannel {
 public:
  static constexpr std::size_t kDefaultCapacity = 1024;

  InboundChannel(std::size_t capacity, std::uint64_t byte_budget);

  // A sender for a transport's listen task.
  InboundSender sender() const;

  // Waits for the next frame; nullopt once the channel is closed and empty.
  boost::asio::awaitable<std::optional<InboundDelivery>> receive();
  // The next queued frame without waiting.
  std::optional<InboundDelivery> try_receive();

  // Closes the channel: senders' pushes give false from now on (waiting ones too); frames
  // already queued can still be received.
  void close();
  bool is_closed() const;

  std::size_t queued() const;
  // Bytes of the frames queued or leased out.
  std::uint64_t bytes_held() const;

 private:
  std::shared_ptr<detail::InboundChannelState> state_;
};

}  // namespace dadur_edge
