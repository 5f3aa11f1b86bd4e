// Error values of the Dadezaver transport that carry structured data: the deny-list refusal,
// whose display shows the identity hash as a byte list and the reason and expiry in their
// quoted optional form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/src/bytes.hpp"
#include "edge/transport.hpp"

namespace dadur_edge::transport::dadezaver {

// "[1, 2, 3]": the byte values in decimal.
std::string byte_list_text(dadur_base::ByteView bytes);
// "None", or "Some(\"...\")" with the text in its quoted debug form.
std::string optional_text(const std::optional<std::string>& text);

// The refusal of a send to a peer on the deny list; `until` is RFC 3339 text in UTC.
TransportError peer_blackholed(dadur_base::ByteView identity_hash, const std::optional<std::string>& reason,
                               const std::optional<std::string>& until);

}  // namespace dadur_edge::transport::dadezaver
