#include "dadezaver-core/src/node/event.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <span>
#include <type_traits>

#include <fmt/format.h>

#include "base/src/debug_quote.hpp"
#include "base/src/overloaded.hpp"

namespace dadezaver_core::node::event {
namespace {

std::string bytes_list(std::span<const std::uint8_t> b) {
  std::string out = "[";
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(b[i]);
  }
  out += "]";
  return out;
}

// The shortest digits that read back; plain decimal with at least one fractional digit for
// magnitudes from 1e-4 up to 1e16, scientific (1e21, 1.5e-7) outside that range.
template <typename F>
std::string shortest(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);  // [-]d[.ddd]e±XX
  std::string sign;
  if (!sci.empty() && sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  const auto e_pos = sci.find('e');
  std::string digits = sci.substr(0, e_pos);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  const int exp = std::stoi(sci.substr(e_pos + 1));
  const F mag = v < 0 ? -v : v;
  if (mag != 0 && (mag < static_cast<F>(1e-4) || mag >= static_cast<F>(1e16))) {
    std::string m = digits.substr(0, 1);
    if (digits.size() > 1) m += "." + digits.substr(1);
    return sign + m + "e" + std::to_string(exp);
  }
  std::string out;
  if (exp < 0) {
    out = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  } else if (static_cast<std::size_t>(exp) + 1 >= digits.size()) {
    out = digits + std::string(static_cast<std::size_t>(exp) + 1 - digits.size(), '0') + ".0";
  } else {
    out = digits.substr(0, static_cast<std::size_t>(exp) + 1) + "." + digits.substr(static_cast<std::size_t>(exp) + 1);
  }
  return sign + out;
}

std::string b(bool v) { return v ? "true" : "false"; }

std::string named(std::string_view name, std::initializer_list<std::pair<std::string_view, std::string>> fields) {
  std::string out(name);
  out += " { ";
  bool first = true;
  for (const auto& [k, v] : fields) {
    if (!first) out += ", ";
    first = false;
    out += k;
    out += ": ";
    out += v;
  }
  out += " }";
  return out;
}

std::string opt_bytes(const std::optional<dadur_base::Bytes>& v) {
  return v ? "Some(" + bytes_list(*v) + ")" : "None";
}

}  // namespace

std::string debug_float(double v) { return shortest(v); }
std::string debug_float(float v) { return shortest(v); }

std::string_view to_string(DeliveryError e) { return e == DeliveryError::Timeout ? "Timeout" : "LinkFailed"; }

std::string debug(const NodeEvent& event) {
  return std::visit(
      dadur_base::Overloaded{
          [](const AnnounceReceived& e) {
            return named("AnnounceReceived",
                         {{"announce", e.announce.debug()}, {"interface_index", std::to_string(e.interface_index)}});
          },
          [](const PathFound& e) {
            return named("PathFound", {{"destination_hash", e.destination_hash.debug()},
                                       {"hops", std::to_string(e.hops)},
                                       {"interface_index", std::to_string(e.interface_index)}});
          },
          [](const PathRequestReceived& e) {
            return named("PathRequestReceived", {{"destination_hash", e.destination_hash.debug()}});
          },
          [](const PathLost& e) { return named("PathLost", {{"destination_hash", e.destination_hash.debug()}}); },
          [](const PacketReceived& e) {
            return named("PacketReceived", {{"destination", e.destination.debug()},
                                            {"data", bytes_list(e.data)},
                                            {"interface_index", std::to_string(e.interface_index)}});
          },
          [](const PacketDeliveryConfirmed& e) {
            return named("PacketDeliveryConfirmed", {{"packet_hash", bytes_list(e.packet_hash)}});
          },
          [](const DeliveryFailed& e) {
            return named("DeliveryFailed",
                         {{"packet_hash", bytes_list(e.packet_hash)}, {"error", std::string(to_string(e.error))}});
          },
          [](const LinkRequest& e) {
            return named("LinkRequest",
                         {{"link_id", e.link_id.debug()},
                          {"destination_hash", e.destination_hash.debug()},
                          {"peer_keys", named("PeerKeys", {{"x25519_public", bytes_list(e.peer_keys.x25519_public)},
                                                           {"ed25519_verifying",
                                                            bytes_list(e.peer_keys.ed25519_verifying)}})}});
          },
          [](const LinkEstablished& e) {
            return named("LinkEstablished", {{"link_id", e.link_id.debug()}, {"is_initiator", b(e.is_initiator)}});
          },
          [](const MessageReceived& e) {
            return named("MessageReceived", {{"link_id", e.link_id.debug()},
                                             {"msgtype", std::to_string(e.msgtype)},
                                             {"sequence", std::to_string(e.sequence)},
                                             {"data", bytes_list(e.data)}});
          },
          [](const LinkDataReceived& e) {
            return named("LinkDataReceived", {{"link_id", e.link_id.debug()}, {"data", bytes_list(e.data)}});
          },
          [](const LinkStale& e) { return named("LinkStale", {{"link_id", e.link_id.debug()}}); },
          [](const LinkRecovered& e) { return named("LinkRecovered", {{"link_id", e.link_id.debug()}}); },
          [](const ChannelRetransmit& e) {
            return named("ChannelRetransmit", {{"link_id", e.link_id.debug()},
                                               {"sequence", std::to_string(e.sequence)},
                                               {"tries", std::to_string(e.tries)}});
          },
          [](const LinkIdentified& e) {
            return named("LinkIdentified",
                         {{"link_id", e.link_id.debug()}, {"identity_hash", bytes_list(e.identity_hash)}});
          },
          [](const LinkClosed& e) {
            return named("LinkClosed", {{"link_id", e.link_id.debug()},
                                        {"reason", std::string(link::to_string(e.reason))},
                                        {"is_initiator", b(e.is_initiator)},
                                        {"destination_hash", e.destination_hash.debug()}});
          },
          [](const PacketProofRequested& e) {
            return named("PacketProofRequested", {{"packet_hash", bytes_list(e.packet_hash)},
                                                  {"destination_hash", e.destination_hash.debug()}});
          },
          [](const LinkProofRequested& e) {
            return named("LinkProofRequested",
                         {{"link_id", e.link_id.debug()}, {"packet_hash", bytes_list(e.packet_hash)}});
          },
          [](const LinkDeliveryConfirmed& e) {
            return named("LinkDeliveryConfirmed",
                         {{"link_id", e.link_id.debug()}, {"packet_hash", bytes_list(e.packet_hash)}});
          },
          [](const ResourceAdvertised& e) {
            return named("ResourceAdvertised", {{"link_id", e.link_id.debug()},
                                                {"resource_hash", bytes_list(e.resource_hash)},
                                                {"transfer_size", std::to_string(e.transfer_size)},
                                                {"data_size", std::to_string(e.data_size)}});
          },
          [](const ResourceTransferStarted& e) {
            return named("ResourceTransferStarted", {{"link_id", e.link_id.debug()},
                                                     {"resource_hash", bytes_list(e.resource_hash)},
                                                     {"is_sender", b(e.is_sender)}});
          },
          [](const ResourceProgress& e) {
            return named("ResourceProgress", {{"link_id", e.link_id.debug()},
                                              {"resource_hash", bytes_list(e.resource_hash)},
                                              {"progress", debug_float(e.progress)},
                                              {"transfer_size", std::to_string(e.transfer_size)},
                                              {"data_size", std::to_string(e.data_size)},
                                              {"is_sender", b(e.is_sender)}});
          },
          [](const ResourceCompleted& e) {
            return named("ResourceCompleted", {{"link_id", e.link_id.debug()},
                                               {"resource_hash", bytes_list(e.resource_hash)},
                                               {"data", bytes_list(e.data)},
                                               {"metadata", opt_bytes(e.metadata)},
                                               {"is_sender", b(e.is_sender)},
                                               {"segment_index", std::to_string(e.segment_index)},
                                               {"total_segments", std::to_string(e.total_segments)}});
          },
          [](const ResourceFailed& e) {
            return named("ResourceFailed", {{"link_id", e.link_id.debug()},
                                            {"resource_hash", bytes_list(e.resource_hash)},
                                            {"error", std::string(resource::debug(e.error))},
                                            {"is_sender", b(e.is_sender)}});
          },
          [](const RequestReceived& e) {
            return named("RequestReceived", {{"link_id", e.link_id.debug()},
                                             {"request_id", bytes_list(e.request_id)},
                                             {"path", dadur_base::debug_quote(e.path)},
                                             {"path_hash", bytes_list(e.path_hash)},
                                             {"data", bytes_list(e.data)},
                                             {"requested_at", debug_float(e.requested_at)}});
          },
          [](const ResponseReceived& e) {
            return named("ResponseReceived", {{"link_id", e.link_id.debug()},
                                              {"request_id", bytes_list(e.request_id)},
                                              {"response_data", bytes_list(e.response_data)}});
          },
          [](const RequestTimedOut& e) {
            return named("RequestTimedOut", {{"link_id", e.link_id.debug()}, {"request_id", bytes_list(e.request_id)}});
          },
          [](const InterfaceDown& e) { return fmt::format("InterfaceDown({})", e.interface_index); },
          [](const ControlPlaneOverflow& e) {
            return named("ControlPlaneOverflow", {{"dropped_count", std::to_string(e.dropped_count)}});
          },
      },
      event);
}

EventPlane plane(const NodeEvent& event) {
  return std::visit(
      [](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, PacketReceived> || std::is_same_v<T, PacketDeliveryConfirmed> ||
                      std::is_same_v<T, DeliveryFailed> || std::is_same_v<T, MessageReceived> ||
                      std::is_same_v<T, LinkDataReceived> || std::is_same_v<T, ChannelRetransmit> ||
                      std::is_same_v<T, LinkDeliveryConfirmed> || std::is_same_v<T, ResourceProgress>) {
          return EventPlane::Data;
        } else {
          return EventPlane::Control;
        }
      },
      event);
}

bool is_data_plane(const NodeEvent& event) { return plane(event) == EventPlane::Data; }

}  // namespace dadezaver_core::node::event
