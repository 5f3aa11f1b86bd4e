#include "edge/transport.hpp"

#include <fmt/format.h>

#include "persist/verify/hybrid.hpp"

namespace dadur_edge {

TransportError TransportError::unreachable(std::string message) {
  TransportError e;
  e.kind_ = Kind::Unreachable;
  e.message_ = std::move(message);
  return e;
}

TransportError TransportError::timeout(std::chrono::nanoseconds after) {
  TransportError e;
  e.kind_ = Kind::Timeout;
  e.timeout_ = after;
  return e;
}

TransportError TransportError::config(std::string message) {
  TransportError e;
  e.kind_ = Kind::Config;
  e.message_ = std::move(message);
  return e;
}

TransportError TransportError::io(std::string message) {
  TransportError e;
  e.kind_ = Kind::Io;
  e.message_ = std::move(message);
  return e;
}

TransportError TransportError::body_too_large(std::uint64_t size, std::uint64_t limit) {
  TransportError e;
  e.kind_ = Kind::BodyTooLarge;
  e.size_ = size;
  e.limit_ = limit;
  return e;
}

TransportError TransportError::peer_blackholed(std::string identity_hash_debug, std::string reason_debug,
                                               std::string until_debug) {
  TransportError e;
  e.kind_ = Kind::PeerBlackholed;
  e.identity_hash_ = std::move(identity_hash_debug);
  e.reason_ = std::move(reason_debug);
  e.until_ = std::move(until_debug);
  return e;
}

std::string TransportError::to_string() const {
  switch (kind_) {
    case Kind::Unreachable:
      return fmt::format("destination unreachable: {}", message_);
    case Kind::Timeout:
      return fmt::format("transport timeout after {}", dadur_persist::verify::hybrid::format_duration(timeout_));
    case Kind::Config:
      return fmt::format("transport configuration error: {}", message_);
    case Kind::Io:
      return fmt::format("transport-level i/o error: {}", message_);
    case Kind::BodyTooLarge:
      return fmt::format("envelope too large: {} bytes > {}", size_, limit_);
    case Kind::PeerBlackholed:
      return fmt::format("peer blackholed: identity_hash={} reason={} until={}", identity_hash_, reason_,
                         until_);
  }
  return {};
}

std::string_view TransportError::error_class() const {
  switch (kind_) {
    case Kind::Unreachable: return "unreachable";
    case Kind::Timeout: return "timeout";
    case Kind::Config: return "config";
    case Kind::Io: return "io";
    case Kind::BodyTooLarge: return "body_too_large";
    case Kind::PeerBlackholed: return "peer_blackholed";
  }
  return "io";
}

}  // namespace dadur_edge
