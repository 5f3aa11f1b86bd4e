// Test interfaces for the mesh transport and the node engine: an in-memory wire between two
// interface handles (with hooks to drop or corrupt frames) and an interface over a UDP socket
// on 127.0.0.1, one packet per datagram. Header-only; the test binary links the mesh library.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <stdexcept>

#include "base/src/bytes.hpp"
#include "dadezaver-core/src/traits.hpp"

namespace dadur_testing::mesh {

using dadezaver_core::traits::SendOutcome;
using InterfaceId = dadezaver_core::transport::InterfaceId;

// Two interface handles joined by a wire. A frame sent on one end waits in `in_flight` until
// the test takes it and hands it to the other end's node.
class MemoryWire {
 public:
  struct Frame {
    int to_side = 0;  // 0: end(0) receives it, 1: end(1)
    dadur_base::Bytes data;
  };

  class End final : public dadezaver_core::traits::Interface {
   public:
    End(MemoryWire* wire, int side, InterfaceId id) : wire_(wire), side_(side), id_(id) {}
    InterfaceId id() const override { return id_; }
    SendOutcome try_send_prioritized(dadur_base::ByteView data, bool priority) override {
      if (closed) return SendOutcome::Closed;
      if (busy) return SendOutcome::Busy;
      last_priority = priority;
      dadur_base::Bytes frame(data.begin(), data.end());
      ++sent;
      if (wire_->hook && !wire_->hook(side_, frame)) return SendOutcome::Sent;
      wire_->in_flight.push_back(Frame{1 - side_, std::move(frame)});
      return SendOutcome::Sent;
    }
    bool closed = false;
    bool busy = false;
    bool last_priority = false;
    std::size_t sent = 0;

   private:
    MemoryWire* wire_;
    int side_;
    InterfaceId id_;
  };

  MemoryWire(InterfaceId id0, InterfaceId id1) : ends_{End(this, 0, id0), End(this, 1, id1)} {}
  MemoryWire(const MemoryWire&) = delete;
  MemoryWire& operator=(const MemoryWire&) = delete;

  End& end(int side) { return ends_[side]; }
  std::optional<Frame> pop() {
    if (in_flight.empty()) return std::nullopt;
    Frame f = std::move(in_flight.front());
    in_flight.pop_front();
    return f;
  }

  // Called with the sending side and the frame; return false to drop it, or change the bytes.
  std::function<bool(int from_side, dadur_base::Bytes& frame)> hook;
  std::deque<Frame> in_flight;

 private:
  End ends_[2];
};

// One UDP socket on 127.0.0.1 that sends every frame as one datagram to a fixed peer port.
class UdpInterface final : public dadezaver_core::traits::Interface {
 public:
  explicit UdpInterface(InterfaceId id) : id_(id) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind failed");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~UdpInterface() override {
    if (fd_ >= 0) ::close(fd_);
  }
  UdpInterface(const UdpInterface&) = delete;
  UdpInterface& operator=(const UdpInterface&) = delete;

  std::uint16_t port() const { return port_; }
  void connect_to(std::uint16_t peer_port) { peer_port_ = peer_port; }

  InterfaceId id() const override { return id_; }
  SendOutcome try_send_prioritized(dadur_base::ByteView data, bool) override {
    if (peer_port_ == 0) return SendOutcome::Closed;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(peer_port_);
    const auto n = ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    return n == static_cast<ssize_t>(data.size()) ? SendOutcome::Sent : SendOutcome::Busy;
  }

  // The next datagram, waiting at most `timeout_ms`. An interface without a peer yet takes the
  // sender of its first datagram as its peer.
  std::optional<dadur_base::Bytes> receive(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
    dadur_base::Bytes buf(65536);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const auto n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    if (peer_port_ == 0) peer_port_ = ntohs(from.sin_port);
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }

 private:
  InterfaceId id_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t peer_port_ = 0;
};

}  // namespace dadur_testing::mesh
