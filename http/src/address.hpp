// Numeric socket addresses: "127.0.0.1:8080", "[::1]:8443". Host names are not resolved.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace dadur_http {

struct SocketAddress {
  std::string ip;  // numeric, without brackets
  std::uint16_t port = 0;

  bool is_v6() const { return ip.find(':') != std::string::npos; }
  // "127.0.0.1:8080" or "[::1]:8443".
  std::string to_string() const;
  bool operator==(const SocketAddress&) const = default;
};

// An IPv4 literal with a port, or a bracketed IPv6 literal with a port. The error text is
// "invalid socket address syntax".
std::expected<SocketAddress, std::string> parse_socket_address(std::string_view text);

}  // namespace dadur_http
