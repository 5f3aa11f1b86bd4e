#include "persist/federation/consensus_protocol.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace dadur_persist::federation {

namespace consensus_protocol {

namespace {

// A decimal number that fits in 32 bits unsigned, with at most one leading "+".
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

bool is_canonical_form(std::string_view protocol) {
  if (protocol == "founder_only" || protocol == "unanimous" || protocol == "majority") return true;
  for (std::string_view prefix : {std::string_view("weighted:"), std::string_view("custom:")}) {
    if (protocol.starts_with(prefix)) return protocol.size() > prefix.size();
  }
  constexpr std::string_view quorum = "quorum:";
  if (!protocol.starts_with(quorum)) return false;
  const std::string_view rest = protocol.substr(quorum.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  const auto m = parse_u32(rest.substr(0, slash));
  const auto n = parse_u32(rest.substr(slash + 1));
  return m && n && *n >= 1 && *m <= *n;
}

}  // namespace consensus_protocol

std::expected<void, Error> check_consensus_protocol_form(std::string_view protocol) {
  if (consensus_protocol::is_canonical_form(protocol)) return {};
  return std::unexpected(Error(Error::ConsensusProtocolMalformed{std::string(protocol)}));
}

}  // namespace dadur_persist::federation
