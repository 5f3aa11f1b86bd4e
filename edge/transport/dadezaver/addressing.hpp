// Where an edge is reached on the mesh. Every edge registers one inbound destination, application
// "dadur" with the single aspect "edge", at the ordinary hash the naming rules give for its
// transport identity; a peer learns that hash from the peer's rooted announce, or computes it from
// the peer's 64-byte Dadezaver public key when a directory supplies that key.
//
// `dadezaver_destination_for_pubkey` (the first 16 bytes of SHA-256 of a federation Ed25519 key)
// is kept for callers that name a peer by its federation key alone; no destination is registered
// or addressed under it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dadezaver-core/src/destination.hpp"
#include "dadezaver-core/src/identity.hpp"

namespace dadur_edge::transport::addressing {

using DestinationHash16 = std::array<std::uint8_t, 16>;

inline constexpr std::string_view EDGE_APP_NAME = "dadur";
inline constexpr std::string_view EDGE_ASPECT = "edge";

// The first 16 bytes of SHA-256 over the 32 raw bytes of a federation Ed25519 public key.
DestinationHash16 dadezaver_destination_for_pubkey(std::span<const std::uint8_t, 32> federation_pubkey);

// The name hash of "dadur" / "edge".
dadezaver_core::destination::NameHash edge_name_hash();

// The "dadur" / "edge" destination hash of the identity whose hash is `identity_hash`.
DestinationHash16 edge_destination_hash(const dadezaver_core::identity::Hash16& identity_hash);

// The same for a 64-byte Dadezaver public key (X25519 key, then Ed25519 key); nothing when the
// key is not a valid identity.
std::optional<DestinationHash16> edge_destination_for_public_key(std::span<const std::uint8_t> public_key);

// The edge's own inbound destination: direction in, type single, "dadur" / "edge" at its
// name-derived hash, answering link requests.
std::expected<dadezaver_core::destination::Destination, dadezaver_core::destination::DestinationError>
edge_inbound_destination(const dadezaver_core::identity::Identity& transport_identity);

}  // namespace dadur_edge::transport::addressing
