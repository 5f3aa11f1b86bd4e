#include "http/src/address.hpp"

#include <arpa/inet.h>

#include <charconv>

#include <fmt/format.h>

namespace dadur_http {

std::string SocketAddress::to_string() const {
  if (is_v6()) return fmt::format("[{}]:{}", ip, port);
  return fmt::format("{}:{}", ip, port);
}

std::expected<SocketAddress, std::string> parse_socket_address(std::string_view text) {
  const std::string invalid = "invalid socket address syntax";
  std::string_view host;
  std::string_view port_text;
  bool v6 = false;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::unexpected(invalid);
    }
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
    v6 = true;
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(invalid);
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  if (port_text.empty() || port_text.size() > 5) return std::unexpected(invalid);
  unsigned port = 0;
  auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc{} || ptr != port_text.data() + port_text.size() || port > 65535) {
    return std::unexpected(invalid);
  }
  std::string h(host);
  unsigned char buf[16];
  if (v6) {
    if (inet_pton(AF_INET6, h.c_str(), buf) != 1) return std::unexpected(invalid);
  } else {
    if (inet_pton(AF_INET, h.c_str(), buf) != 1) return std::unexpected(invalid);
  }
  return SocketAddress{std::move(h), static_cast<std::uint16_t>(port)};
}

}  // namespace dadur_http
