// The link's resource slots and proof cache (kept apart so the link's header can hold the
// resource objects by pointer without including them).
#include <algorithm>

#include "dadezaver-core/src/link/link.hpp"
#include "dadezaver-core/src/resource/incoming.hpp"
#include "dadezaver-core/src/resource/outgoing.hpp"
#include "dadezaver-core/src/resource/resource.hpp"

namespace dadezaver_core::link {

Link::Link() = default;
Link::Link(Link&&) noexcept = default;
Link& Link::operator=(Link&&) noexcept = default;
Link::~Link() = default;

void Link::set_incoming_resource(resource::incoming::IncomingResource r) {
  incoming_resource = std::make_unique<resource::incoming::IncomingResource>(std::move(r));
}

void Link::set_outgoing_resource(resource::outgoing::OutgoingResource r) {
  outgoing_resource = std::make_unique<resource::outgoing::OutgoingResource>(std::move(r));
}

void Link::clear_incoming_resource() { incoming_resource.reset(); }
void Link::clear_outgoing_resource() { outgoing_resource.reset(); }

void Link::set_pending_resource_adv(resource::ResourceAdvertisement adv) {
  pending_resource_adv = std::make_unique<resource::ResourceAdvertisement>(std::move(adv));
}

void Link::cache_resource_proof(const std::array<std::uint8_t, 32>& resource_hash, dadur_base::Bytes proof) {
  cached_resource_proofs.insert_or_assign(resource_hash, std::move(proof));
}

std::optional<dadur_base::ByteView> Link::get_cached_resource_proof(
    std::span<const std::uint8_t, 32> resource_hash) const {
  std::array<std::uint8_t, 32> k{};
  std::copy(resource_hash.begin(), resource_hash.end(), k.begin());
  auto it = cached_resource_proofs.find(k);
  if (it == cached_resource_proofs.end()) return std::nullopt;
  return dadur_base::ByteView(it->second);
}

}  // namespace dadezaver_core::link
