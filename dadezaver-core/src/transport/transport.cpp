#include "dadezaver-core/src/transport/transport.hpp"

#include "dadezaver-core/src/destination.hpp"
#include "dadezaver-core/src/memory_storage.hpp"
#include "dadezaver-core/src/transport/transport_impl.hpp"

namespace dadezaver_core::transport {

namespace detail {

std::string_view packet_type_name(packet::PacketType t) {
  switch (t) {
    case packet::PacketType::Data: return "Data";
    case packet::PacketType::Announce: return "Announce";
    case packet::PacketType::LinkRequest: return "LinkRequest";
    case packet::PacketType::Proof: return "Proof";
  }
  return "Data";
}

std::string_view context_name(packet::PacketContext c) {
  using packet::PacketContext;
  switch (c) {
    case PacketContext::None: return "None";
    case PacketContext::Resource: return "Resource";
    case PacketContext::ResourceAdv: return "ResourceAdv";
    case PacketContext::ResourceReq: return "ResourceReq";
    case PacketContext::ResourceHmu: return "ResourceHmu";
    case PacketContext::ResourcePrf: return "ResourcePrf";
    case PacketContext::ResourceIcl: return "ResourceIcl";
    case PacketContext::ResourceRcl: return "ResourceRcl";
    case PacketContext::CacheRequest: return "CacheRequest";
    case PacketContext::Request: return "Request";
    case PacketContext::Response: return "Response";
    case PacketContext::PathResponse: return "PathResponse";
    case PacketContext::Command: return "Command";
    case PacketContext::CommandStatus: return "CommandStatus";
    case PacketContext::Channel: return "Channel";
    case PacketContext::Keepalive: return "Keepalive";
    case PacketContext::LinkIdentify: return "LinkIdentify";
    case PacketContext::LinkClose: return "LinkClose";
    case PacketContext::LinkProof: return "LinkProof";
    case PacketContext::Lrrtt: return "Lrrtt";
    case PacketContext::Lrproof: return "Lrproof";
  }
  return "None";
}

Hash32 frame_hash(dadur_base::ByteView raw) {
  if (raw.size() <= 1) return crypto::hashes::sha256({});
  const std::size_t skip = (raw[0] & 0x40) ? 18 : 2;
  if (raw.size() < skip) return crypto::hashes::sha256({});
  const std::uint8_t first = raw[0] & 0x0F;
  return crypto::hashes::sha256_concat(dadur_base::ByteView(&first, 1), raw.subspan(skip));
}

std::optional<std::string> opt_hex(const std::optional<Hash16>& h) {
  if (!h) return std::nullopt;
  return hx(*h);
}

}  // namespace detail

std::string IfaceName::to_string() const {
  if (names) {
    if (auto it = names->find(id); it != names->end()) return it->second;
  }
  return fmt::format("iface:{}", id);
}

std::string TransportError::to_string() const {
  switch (kind_) {
    case Kind::NoPath: return "no path to destination";
    case Kind::PacingDelay: return fmt::format("pacing delay, ready at {} ms", ready_at_ms_);
    case Kind::PacketFormat: return fmt::format("packet error: {}", packet::to_string(packet_error_));
    case Kind::AnnounceFailure: return fmt::format("announce error: {}", announce::to_string(announce_error_));
  }
  return "no path to destination";
}

std::uint64_t InterfaceAnnounceCap::allowance_ms(std::size_t len) const {
  const std::uint64_t product = static_cast<std::uint64_t>(bitrate_bps) * cap_percent;
  if (product < 100) return 0;
  return static_cast<std::uint64_t>(len) * 8000 / (product / 100);
}

namespace {
Hash16 control_hash(const std::vector<std::string>& aspects) {
  const auto name_hash = destination::Destination::compute_name_hash("dzvtransport", aspects);
  return crypto::hashes::truncated_hash(dadur_base::ByteView(name_hash.data(), name_hash.size()));
}
}  // namespace

Hash16 path_request_destination_hash() {
  static const Hash16 h = control_hash({"path", "request"});
  return h;
}

Hash16 tunnel_synthesize_destination_hash() {
  static const Hash16 h = control_hash({"tunnel", "synthesize"});
  return h;
}

namespace detail {

std::optional<dadur_base::Bytes> coded_frame(InterfaceId id, dadur_base::ByteView data,
                                             const std::map<InterfaceId, ifac::IfacConfig>& ifac_configs) {
  auto it = ifac_configs.find(id);
  if (it == ifac_configs.end()) return std::nullopt;
  auto r = it->second.apply_ifac(data);
  if (!r || r->empty()) {
    dadur_base::log::warn(LOG_TARGET, fmt::format("IFAC apply failed on iface {}: {}", id,
                                                  r ? std::string_view("empty frame") : ifac::to_string(r.error())));
    return dadur_base::Bytes{};
  }
  return std::move(*r);
}

}  // namespace detail

template class Transport<traits::ManualClock, memory_storage::MemoryStorage>;

}  // namespace dadezaver_core::transport
