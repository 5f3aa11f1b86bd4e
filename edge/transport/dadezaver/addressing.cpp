#include "edge/transport/dadezaver/addressing.hpp"

#include <algorithm>
#include <optional>

#include "dadur-crypto/src/sha256.hpp"

namespace dadur_edge::transport::addressing {

namespace dd = dadezaver_core::destination;

namespace {
std::vector<std::string> edge_aspects() { return {std::string(EDGE_ASPECT)}; }
}  // namespace

DestinationHash16 dadezaver_destination_for_pubkey(std::span<const std::uint8_t, 32> federation_pubkey) {
  const auto digest = dadur_crypto::sha256(dadur_base::ByteView(federation_pubkey.data(), federation_pubkey.size()));
  DestinationHash16 out{};
  std::copy_n(digest.begin(), out.size(), out.begin());
  return out;
}

dd::NameHash edge_name_hash() { return dd::Destination::compute_name_hash(EDGE_APP_NAME, edge_aspects()); }

DestinationHash16 edge_destination_hash(const dadezaver_core::identity::Hash16& identity_hash) {
  return dd::Destination::compute_destination_hash(edge_name_hash(), identity_hash).bytes;
}

std::optional<DestinationHash16> edge_destination_for_public_key(std::span<const std::uint8_t> public_key) {
  if (public_key.size() != 64) return std::nullopt;
  auto identity = dadezaver_core::identity::Identity::from_public_keys(public_key.subspan<0, 32>(),
                                                                      public_key.subspan<32, 32>());
  if (!identity) return std::nullopt;
  return edge_destination_hash(identity->hash());
}

std::expected<dd::Destination, dd::DestinationError> edge_inbound_destination(
    const dadezaver_core::identity::Identity& transport_identity) {
  auto dest = dd::Destination::create(transport_identity, dd::Direction::In, dd::DestinationType::Single, EDGE_APP_NAME,
                                      edge_aspects());
  if (!dest) return dest;
  dest->set_accepts_links(true);
  return dest;
}

}  // namespace dadur_edge::transport::addressing
