// Resource transfers on links: starting one, and every resource message that arrives (the
// advertisement by the link's strategy, part requests, hashmap updates, parts, the proof and
// cancels), with the events that tell the application and the cache of sent proofs.
#include <algorithm>

#include "dadezaver-core/src/node/core.hpp"
#include "dadezaver-core/src/node/link_management/internal.hpp"
#include "dadezaver-core/src/resource/incoming.hpp"
#include "dadezaver-core/src/resource/outgoing.hpp"
#include "dadezaver-core/src/resource/resource.hpp"

namespace dadezaver_core::node {

namespace lm = link_management;
using lm::detail::find_link;
using lm::detail::T;
using packet::PacketContext;
using resource::ResourceError;
using resource::ResourceState;
using resource::incoming::ReceivePartResult;

namespace {
constexpr auto ctx(PacketContext c) { return static_cast<std::uint8_t>(c); }

std::optional<dadur_base::Bytes> open(const link::Link& l, dadur_base::ByteView payload) {
  dadur_base::Bytes plain(payload.size());
  auto n = l.decrypt(payload, plain);
  if (!n) return std::nullopt;
  plain.resize(*n);
  return plain;
}

// The link, when it exists and is Active; its last inbound time is refreshed.
link::Link* active_link(std::map<link::LinkId, link::Link>& links, const link::LinkId& id, std::uint64_t now_ms) {
  auto* l = find_link(links, id);
  if (l == nullptr || l->state != link::LinkState::Active) return nullptr;
  l->last_inbound_s = now_ms / 1000;
  return l;
}
}  // namespace

void NodeCore::handle_resource_adv(const LinkId& link_id, dadur_base::ByteView payload, std::uint64_t now_ms) {
  auto* l = active_link(links, link_id, now_ms);
  if (l == nullptr) return;
  if (l->incoming_resource || l->pending_resource_adv) {
    DZN_LOG(Debug, T, "Resource ADV on link with active resource, ignoring");
    return;
  }
  auto plain = open(*l, payload);
  if (!plain) {
    DZN_LOG(Debug, T, "Resource ADV decryption failed");
    return;
  }
  auto adv = resource::ResourceAdvertisement::unpack(*plain);
  if (!adv) {
    DZN_LOG(Debug, T, "Resource ADV parse failed");
    return;
  }
  switch (static_cast<lm::ResourceStrategy>(l->resource_strategy)) {
    case lm::ResourceStrategy::AcceptByApplication: {
      const auto hash = adv->resource_hash;
      const auto t = adv->transfer_size;
      const auto d = adv->data_size;
      l->set_pending_resource_adv(std::move(*adv));
      pending_events.emplace_back(event::ResourceAdvertised{link_id, hash, t, d});
      break;
    }
    case lm::ResourceStrategy::AcceptAll: {
      auto created = resource::incoming::IncomingResource::from_advertisement(
          *adv, lm::resource_part_size(l->mtu), now_ms, max_incoming_resource_size);
      if (!created) {
        DZN_LOG(Debug, T, fmt::format("Failed to create IncomingResource: {}", resource::to_string(created.error())));
        break;
      }
      auto req = l->build_data_packet_with_context(created->second, ctx(PacketContext::ResourceReq), rng);
      if (!req) {
        DZN_LOG(Debug, T, fmt::format("Failed to build REQ packet: {}", req.error().to_string()));
        break;
      }
      const auto hash = created->first.resource_hash;
      l->set_incoming_resource(std::move(created->first));
      l->last_resource_activity_s = now_ms / 1000;
      route_link_packet(link_id, *req);
      pending_events.emplace_back(event::ResourceTransferStarted{link_id, hash, false});
      break;
    }
    case lm::ResourceStrategy::AcceptNone:
    default:
      DZN_LOG(Trace, T, "Resource ADV rejected (strategy=AcceptNone)");
      break;
  }
  reset_pending_requests_on_link(link_id, now_ms);
}

void NodeCore::handle_resource_req(const LinkId& link_id, dadur_base::ByteView payload, std::uint64_t now_ms) {
  auto* l = active_link(links, link_id, now_ms);
  if (l == nullptr) return;
  auto plain = open(*l, payload);
  if (!plain) {
    DZN_LOG(Debug, T, "Resource REQ decryption failed");
    return;
  }
  if (!l->outgoing_resource) {
    DZN_LOG(Debug, T, "Resource REQ but no outgoing resource");
    return;
  }
  auto res = std::move(l->outgoing_resource);
  auto packets = res->handle_request(*plain, *l, rng, now_ms);
  const float progress =
      res->part_count == 0 ? 1.0f : static_cast<float>(res->sent_parts) / static_cast<float>(res->part_count);
  const auto state = res->state;
  const auto hash = res->resource_hash;
  const auto t = res->transfer_size;
  const auto d = res->data_size;
  l->outgoing_resource = std::move(res);
  if (!packets) {
    DZN_LOG(Debug, T, fmt::format("Resource handle_request failed: {}", resource::to_string(packets.error())));
    return;
  }
  if ((state == ResourceState::Transferring || state == ResourceState::AwaitingProof) && progress < 1.0f) {
    pending_events.emplace_back(event::ResourceProgress{link_id, hash, progress, t, d, true});
  }
  for (const auto& p : *packets) route_link_packet(link_id, p);
  if (auto* again = find_link(links, link_id)) again->last_resource_activity_s = now_ms / 1000;
}

void NodeCore::handle_resource_hmu(const LinkId& link_id, dadur_base::ByteView payload, std::uint64_t now_ms) {
  auto* l = active_link(links, link_id, now_ms);
  if (l == nullptr) return;
  auto plain = open(*l, payload);
  if (!plain) {
    DZN_LOG(Debug, T, "Resource HMU decryption failed");
    return;
  }
  if (!l->incoming_resource) {
    DZN_LOG(Debug, T, "Resource HMU but no incoming resource");
    return;
  }
  auto res = std::move(l->incoming_resource);
  auto request = res->handle_hashmap_update(*plain);
  l->incoming_resource = std::move(res);
  if (!request) {
    DZN_LOG(Debug, T, fmt::format("Resource HMU processing failed: {}", resource::to_string(request.error())));
    return;
  }
  if (request->empty()) return;
  if (auto req = l->build_data_packet_with_context(*request, ctx(PacketContext::ResourceReq), rng)) {
    l->last_resource_activity_s = now_ms / 1000;
    route_link_packet(link_id, *req);
  }
}

void NodeCore::handle_resource_data(const LinkId& link_id, dadur_base::ByteView payload, std::uint64_t now_ms) {
  auto* l = active_link(links, link_id, now_ms);
  if (l == nullptr) return;
  const std::uint64_t now_s = now_ms / 1000;
  if (!l->incoming_resource) {
    DZN_LOG(Debug, T, "Resource data but no incoming resource");
    return;
  }
  auto res = std::move(l->incoming_resource);
  auto outcome = res->receive_part(payload, now_ms);
  switch (outcome.result) {
    case ReceivePartResult::Stored:
      l->incoming_resource = std::move(res);
      break;
    case ReceivePartResult::NotMatched:
      l->incoming_resource = std::move(res);
      DZN_LOG(Trace, T, "Received resource part with no matching hash");
      break;
    case ReceivePartResult::Request: {
      const float progress = res->progress();
      auto req = l->build_data_packet_with_context(outcome.request, ctx(PacketContext::ResourceReq), rng);
      const auto hash = res->resource_hash;
      const auto t = res->transfer_size;
      const auto d = res->data_size;
      l->incoming_resource = std::move(res);
      pending_events.emplace_back(event::ResourceProgress{link_id, hash, progress, t, d, false});
      if (req) {
        l->last_resource_activity_s = now_s;
        route_link_packet(link_id, *req);
      } else {
        DZN_LOG(Debug, T,
                fmt::format("Resource REQ packet build failed on link {}: {}", link_id.to_string(), req.error().debug()));
      }
      break;
    }
    case ReceivePartResult::AllReceived: {
      const auto hash = res->resource_hash;
      auto assembled = res->assemble(*l);
      if (!assembled) {
        DZN_LOG(Debug, T, fmt::format("Resource assembly failed: {}", resource::to_string(assembled.error())));
        pending_events.emplace_back(event::ResourceFailed{link_id, hash, assembled.error(), false});
        break;
      }
      if (auto proof = res->build_proof(); !proof) {
        DZN_LOG(Debug, T, fmt::format("Failed to build resource proof: {}", resource::to_string(proof.error())));
      } else if (auto packet = l->build_proof_packet_with_context(*proof, ctx(PacketContext::ResourcePrf))) {
        const auto key = packet::packet_hash(*packet);
        cache_resource_proof_bounded(*l, key, *packet);
        l->last_resource_activity_s = now_s;
        route_link_packet(link_id, *packet);
      }
      pending_events.emplace_back(event::ResourceCompleted{link_id, hash, std::move(assembled->data),
                                                           std::move(assembled->metadata), false, res->segment_index,
                                                           res->total_segments});
      break;
    }
  }
  reset_pending_requests_on_link(link_id, now_ms);
}

void NodeCore::handle_resource_cancel(const LinkId& link_id, bool from_sender) {
  auto* l = find_link(links, link_id);
  if (l == nullptr) return;
  if (from_sender) {
    if (!l->incoming_resource) return;
    const auto hash = l->incoming_resource->resource_hash;
    l->clear_incoming_resource();
    pending_events.emplace_back(event::ResourceFailed{link_id, hash, ResourceError::Cancelled, false});
  } else {
    if (!l->outgoing_resource) return;
    const auto hash = l->outgoing_resource->resource_hash;
    l->clear_outgoing_resource();
    pending_events.emplace_back(event::ResourceFailed{link_id, hash, ResourceError::Cancelled, true});
  }
}

void NodeCore::handle_resource_proof(const LinkId& link_id, dadur_base::ByteView payload) {
  auto* l = find_link(links, link_id);
  if (l == nullptr) return;
  if (!l->outgoing_resource) {
    DZN_LOG(Debug, T, "Resource proof but no outgoing resource");
    return;
  }
  auto res = std::move(l->outgoing_resource);
  const auto hash = res->resource_hash;
  if (auto r = res->handle_proof(payload); !r) {
    DZN_LOG(Debug, T, fmt::format("Resource proof validation failed: {}", resource::to_string(r.error())));
    pending_events.emplace_back(event::ResourceFailed{link_id, hash, r.error(), true});
    return;
  }
  if (res->state == ResourceState::Complete) {
    pending_events.emplace_back(event::ResourceCompleted{link_id, hash, {}, std::nullopt, true, 1, 1});
    return;
  }
  l->outgoing_resource = std::move(res);
}

void NodeCore::cache_resource_proof_bounded(link::Link& l, const std::array<std::uint8_t, 32>& key,
                                            dadur_base::Bytes proof) {
  l.cache_resource_proof(key, std::move(proof));
  auto& order = resource_proof_order[l.link_id];
  std::erase(order, key);
  order.push_back(key);
  while (order.size() > lm::PROOF_CACHE_LIMIT) {
    l.cached_resource_proofs.erase(order.front());
    order.erase(order.begin());
  }
}

std::expected<lm::ResourceSent, ResourceError> NodeCore::send_resource(const LinkId& link_id, dadur_base::ByteView data,
                                                                       std::optional<dadur_base::ByteView> metadata,
                                                                       bool compress) {
  const std::uint64_t now = now_ms();
  auto* l = find_link(links, link_id);
  if (l == nullptr) return std::unexpected(ResourceError::InvalidRequest);
  if (l->outgoing_resource) return std::unexpected(ResourceError::TransferInProgress);
  if (l->state != link::LinkState::Active) return std::unexpected(ResourceError::LinkNotActive);
  // The metadata length travels in three bytes; a link without room for a part carries none.
  if (metadata && metadata->size() > resource::MAX_METADATA_SIZE) return std::unexpected(ResourceError::InvalidRequest);
  if (!l->derived_key) return std::unexpected(ResourceError::CryptoError);
  if (lm::resource_part_size(l->mtu) == 0) return std::unexpected(ResourceError::InvalidRequest);
  auto created = resource::outgoing::OutgoingResource::create(*l, data, metadata, compress, rng, now);
  if (!created) return std::unexpected(created.error());
  const auto hash = created->resource_hash;
  const dadur_base::Bytes adv = created->advertisement;
  l->set_outgoing_resource(std::move(*created));
  auto packet = l->build_data_packet_with_context(adv, ctx(PacketContext::ResourceAdv), rng);
  if (!packet) {
    l->clear_outgoing_resource();
    DZN_LOG(Debug, T, fmt::format("Failed to build resource ADV packet: {}", packet.error().to_string()));
    return std::unexpected(ResourceError::InvalidRequest);
  }
  route_link_packet(link_id, *packet);
  return lm::ResourceSent{hash, process_events_and_actions()};
}

}  // namespace dadezaver_core::node
