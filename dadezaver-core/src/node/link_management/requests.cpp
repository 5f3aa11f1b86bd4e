// Application traffic on links: plain data with its proof, requests, responses and repeated
// requests for cached resource proofs; sending requests and registering request handlers.
#include <algorithm>
#include <limits>

#include "dadezaver-core/src/node/core.hpp"
#include "dadezaver-core/src/node/link_management/internal.hpp"

namespace dadezaver_core::node {

namespace lm = link_management;
using lm::detail::find_link;
using lm::detail::hx;
using lm::detail::link_id_of;
using lm::detail::sat_add;
using lm::detail::T;
using request::RequestError;

namespace {
constexpr std::uint64_t DEFAULT_REQUEST_TIMEOUT_BASE_MS = 11'250;
constexpr std::uint64_t REQUEST_TIMEOUT_RTT_FACTOR = 6;

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b ? std::numeric_limits<std::uint64_t>::max()
                                                                       : a * b;
}

// The signing key proofs on the link are made with: the destination's, else the link's own.
const identity::Ed25519SigningKey* proof_key(const link::Link& l) {
  if (l.dest_signing_key) return &*l.dest_signing_key;
  if (l.own_signing_key) return &*l.own_signing_key;
  return nullptr;
}

// Opens the link token of a payload; nothing when it does not open.
std::optional<dadur_base::Bytes> open(const link::Link& l, dadur_base::ByteView payload) {
  dadur_base::Bytes plain(payload.size());
  auto n = l.decrypt(payload, plain);
  if (!n) return std::nullopt;
  plain.resize(*n);
  return plain;
}

// A request or response that arrived on an active link, with its payload opened.
struct OpenedOnLink {
  link::LinkId link_id;
  link::Link* active_link;
  dadur_base::Bytes plain;
};

// What requests and responses share before they are parsed: the packet must be for an active
// link, which it then counts as inbound activity, and its payload must open (a payload that does
// not is logged with `decryption_failed`). Nothing when either is not so.
std::optional<OpenedOnLink> open_on_active_link(std::map<link::LinkId, link::Link>& links,
                                                const packet::Packet& packet, std::uint64_t now_ms,
                                                std::string_view decryption_failed) {
  const link::LinkId link_id = link_id_of(packet);
  auto* l = find_link(links, link_id);
  if (l == nullptr || l->state != link::LinkState::Active) return std::nullopt;
  l->last_inbound_s = now_ms / 1000;
  auto plain = open(*l, packet.data.as_slice());
  if (!plain) {
    DZN_LOG(Debug, T, decryption_failed, {{"link", link_id.to_string()}});
    return std::nullopt;
  }
  return OpenedOnLink{link_id, l, std::move(*plain)};
}
}  // namespace

void NodeCore::handle_plain_data_packet(const packet::Packet& packet, dadur_base::ByteView raw, std::uint64_t now_ms) {
  const LinkId link_id = link_id_of(packet);
  auto* l = find_link(links, link_id);
  if (l == nullptr || l->state != link::LinkState::Active) {
    DZN_LOG(Trace, T, "Data packet for non-active link, ignoring", {{"link", link_id.to_string()}});
    return;
  }
  l->last_inbound_s = now_ms / 1000;
  auto plain = open(*l, packet.data.as_slice());
  if (!plain) {
    DZN_LOG(Debug, T, "Plain data packet decryption failed", {{"link", link_id.to_string()}});
    return;
  }
  const auto hash = packet::packet_hash(raw);
  switch (l->proof_strategy) {
    case destination::ProofStrategy::ProveNone:
      break;
    case destination::ProofStrategy::ProveApp:
      pending_events.emplace_back(event::LinkProofRequested{link_id, hash});
      break;
    default:
      if (const auto* key = proof_key(*l)) {
        if (auto proof = l->build_data_proof_packet_with_signing_key(hash, *key)) route_link_packet(link_id, *proof);
      }
      break;
  }
  pending_events.emplace_back(event::LinkDataReceived{link_id, std::move(*plain)});
}

void NodeCore::handle_cache_request(const packet::Packet& packet, std::uint64_t now_ms) {
  const LinkId link_id = link_id_of(packet);
  auto* l = find_link(links, link_id);
  if (l == nullptr) return;
  const std::uint64_t now_s = now_ms / 1000;
  l->last_inbound_s = now_s;
  const auto payload = packet.data.as_slice();
  if (payload.size() != 32) {
    DZN_LOG(Debug, T, "CacheRequest with invalid length", {{"link", link_id.to_string()}, {"len", payload.size()}});
    return;
  }
  auto cached = l->get_cached_resource_proof(payload.first<32>());
  if (!cached) {
    DZN_LOG(Debug, T, "CacheRequest for unknown hash", {{"link", link_id.to_string()}, {"hash", hx(payload)}});
    return;
  }
  const dadur_base::Bytes copy(cached->begin(), cached->end());
  l->last_resource_activity_s = now_s;
  DZN_LOG(Debug, T, "Re-sending cached resource proof", {{"link", link_id.to_string()}});
  route_link_packet(link_id, copy);
}

void NodeCore::handle_request_packet(const packet::Packet& packet, dadur_base::ByteView raw, std::uint64_t now_ms) {
  auto opened = open_on_active_link(links, packet, now_ms, "Request packet decryption failed");
  if (!opened) return;
  const LinkId& link_id = opened->link_id;
  const link::Link* l = opened->active_link;
  const auto request_id = packet::truncated_packet_hash(raw);
  auto parsed = request::parse_request(opened->plain);
  if (!parsed) {
    using E = request::RequestParseError;
    switch (parsed.error().error) {
      case E::InvalidArrayHeader:
        DZN_LOG(Debug, T, "Request: invalid array header", {{"link", link_id.to_string()}});
        break;
      case E::InvalidTimestamp:
        DZN_LOG(Debug, T, "Request: invalid timestamp", {{"link", link_id.to_string()}});
        break;
      case E::InvalidPathHash:
        DZN_LOG(Debug, T, "Request: invalid path_hash", {{"link", link_id.to_string()}});
        break;
      case E::PathHashWrongLength:
        DZN_LOG(Debug, T, "Request: path_hash wrong length",
                {{"link", link_id.to_string()}, {"len", parsed.error().len}});
        break;
      case E::InvalidDataValue:
        DZN_LOG(Debug, T, "Request: invalid data value", {{"link", link_id.to_string()}});
        break;
    }
    return;
  }
  auto hit = request_handlers.find(parsed->path_hash);
  if (hit == request_handlers.end()) {
    DZN_LOG(Trace, T, "Request: no handler for path_hash, dropping",
            {{"link", link_id.to_string()}, {"path_hash", hx(parsed->path_hash)}});
    return;
  }
  const request::RequestHandler& handler = hit->second;
  if (handler.destination_hash.bytes != l->destination_hash) {
    DZN_LOG(Debug, T, "Request: destination mismatch, dropping", {{"link", link_id.to_string()}});
    return;
  }
  switch (handler.policy.kind) {
    case request::RequestPolicy::Kind::AllowNone:
      DZN_LOG(Trace, T, "Request: AllowNone policy, dropping", {{"link", link_id.to_string()}});
      return;
    case request::RequestPolicy::Kind::AllowList: {
      const bool listed = l->remote_identity && std::ranges::find(handler.policy.allowed, l->remote_identity->hash()) !=
                                                    handler.policy.allowed.end();
      if (!listed) {
        DZN_LOG(Debug, T, "Request: identity not in allow list, dropping", {{"link", link_id.to_string()}});
        return;
      }
      break;
    }
    case request::RequestPolicy::Kind::AllowAll:
      break;
  }
  pending_events.emplace_back(event::RequestReceived{link_id, request_id, handler.path, parsed->path_hash,
                                                     std::move(parsed->data), parsed->requested_at});
}

void NodeCore::handle_response_packet(const packet::Packet& packet, std::uint64_t now_ms) {
  auto opened = open_on_active_link(links, packet, now_ms, "Response packet decryption failed");
  if (!opened) return;
  const LinkId& link_id = opened->link_id;
  auto parsed = request::parse_response(opened->plain);
  if (!parsed) {
    using E = request::ResponseParseError;
    switch (parsed.error().error) {
      case E::InvalidArrayHeader:
        DZN_LOG(Debug, T, "Response: invalid array header", {{"link", link_id.to_string()}});
        break;
      case E::InvalidRequestId:
        DZN_LOG(Debug, T, "Response: invalid request_id", {{"link", link_id.to_string()}});
        break;
      case E::RequestIdWrongLength:
        DZN_LOG(Debug, T, "Response: request_id wrong length",
                {{"link", link_id.to_string()}, {"len", parsed.error().len}});
        break;
      case E::InvalidResponseData:
        DZN_LOG(Debug, T, "Response: invalid response data", {{"link", link_id.to_string()}});
        break;
    }
    return;
  }
  // A response completes only the request sent on the link it arrives on.
  auto pit = pending_requests.find(parsed->request_id);
  if (pit == pending_requests.end() || pit->second.link_id != link_id) {
    DZN_LOG(Trace, T, "Response: no pending request found, ignoring",
            {{"link", link_id.to_string()}, {"request_id", hx(parsed->request_id)}});
    return;
  }
  pending_requests.erase(pit);
  pending_events.emplace_back(event::ResponseReceived{link_id, parsed->request_id, std::move(parsed->response_data)});
}

void NodeCore::reset_pending_requests_on_link(const LinkId& link_id, std::uint64_t now_ms) {
  for (auto& [id, pending] : pending_requests) {
    if (pending.link_id == link_id) pending.sent_at_ms = now_ms;
  }
}

std::expected<lm::RequestSent, RequestError> NodeCore::send_request(const LinkId& link_id, std::string_view path,
                                                                    std::optional<dadur_base::ByteView> data,
                                                                    std::optional<std::uint64_t> timeout_ms) {
  auto* l = find_link(links, link_id);
  if (l == nullptr) return std::unexpected(RequestError::LinkNotFound);
  if (l->state != link::LinkState::Active) return std::unexpected(RequestError::LinkNotActive);
  const auto hash = request::path_hash(path);
  const std::uint64_t now = now_ms();
  const auto payload = request::encode_request(static_cast<double>(now) / 1000.0, hash, data);
  if (payload.size() > lm::link_mdu(l->mtu)) return std::unexpected(RequestError::PayloadTooLarge);
  auto built = l->build_data_packet_with_context(payload, static_cast<std::uint8_t>(packet::PacketContext::Request), rng);
  if (!built) return std::unexpected(RequestError::EncryptionFailed);
  const auto request_id = packet::truncated_packet_hash(*built);
  const std::uint64_t timeout =
      timeout_ms ? *timeout_ms : sat_add(sat_mul(l->rtt_ms(), REQUEST_TIMEOUT_RTT_FACTOR), DEFAULT_REQUEST_TIMEOUT_BASE_MS);
  pending_requests.insert_or_assign(request_id, request::PendingRequest{link_id, request_id, now, timeout});
  route_link_packet(link_id, *built);
  return lm::RequestSent{request_id, process_events_and_actions()};
}

request::PathHash NodeCore::register_request_handler(std::string_view path, request::RequestPolicy policy,
                                                     const DestinationHash& destination) {
  const auto hash = request::path_hash(path);
  request_handlers.insert_or_assign(hash, request::RequestHandler{std::string(path), std::move(policy), destination});
  return hash;
}

}  // namespace dadezaver_core::node
