#include "edge/transport/dadezaver/errors.hpp"

#include <fmt/format.h>

#include "base/src/debug_quote.hpp"

namespace dadur_edge::transport::dadezaver {

std::string byte_list_text(dadur_base::ByteView bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ", ";
    out += fmt::format("{}", static_cast<unsigned>(bytes[i]));
  }
  out += "]";
  return out;
}

std::string optional_text(const std::optional<std::string>& text) {
  if (!text) return "None";
  return fmt::format("Some({})", dadur_base::debug_quote(*text));
}

TransportError peer_blackholed(dadur_base::ByteView identity_hash, const std::optional<std::string>& reason,
                               const std::optional<std::string>& until) {
  return TransportError::peer_blackholed(byte_list_text(identity_hash), optional_text(reason), optional_text(until));
}

}  // namespace dadur_edge::transport::dadezaver
