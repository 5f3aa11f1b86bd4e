// The consensus protocols a family or community may name, in their one canonical form, and the
// check a group write runs on them before anything else.
#pragma once

#include <expected>
#include <string_view>

#include "persist/federation/error.hpp"

namespace dadur_persist::federation {

namespace consensus_protocol {

// "founder_only", "unanimous", "majority"; "quorum:M/N" with M and N decimal numbers that fit
// in 32 bits unsigned (each may begin with one "+"), N at least 1 and M at most N; "weighted:"
// or "custom:" followed by at least one character. Anything else is not canonical.
bool is_canonical_form(std::string_view protocol);

}  // namespace consensus_protocol

// ConsensusProtocolMalformed carrying the text unless it is in canonical form.
std::expected<void, Error> check_consensus_protocol_form(std::string_view protocol);

}  // namespace dadur_persist::federation
