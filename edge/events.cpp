#include "edge/events.hpp"

#include <fmt/format.h>

#include "edge/error.hpp"

namespace dadur_edge::events {

std::string_view to_string(NetworkEventKind kind) {
  switch (kind) {
    case NetworkEventKind::AnnounceReceived: return "AnnounceReceived";
    case NetworkEventKind::AnnounceSent: return "AnnounceSent";
    case NetworkEventKind::PathDiscovered: return "PathDiscovered";
    case NetworkEventKind::PathLost: return "PathLost";
    case NetworkEventKind::LinkEstablished: return "LinkEstablished";
    case NetworkEventKind::LinkDropped: return "LinkDropped";
    case NetworkEventKind::TransportUp: return "TransportUp";
    case NetworkEventKind::TransportDown: return "TransportDown";
    case NetworkEventKind::KeyRotated: return "KeyRotated";
    case NetworkEventKind::SignatureFailure: return "SignatureFailure";
    case NetworkEventKind::PolicyBlock: return "PolicyBlock";
    case NetworkEventKind::ResourcePressure: return "ResourcePressure";
    case NetworkEventKind::TrustShortCircuited: return "TrustShortCircuited";
    case NetworkEventKind::Lagged: return "Lagged";
  }
  return "Lagged";
}

std::string_view to_string(Severity severity) {
  switch (severity) {
    case Severity::Info: return "info";
    case Severity::Warning: return "warning";
    case Severity::Error: return "error";
  }
  return "info";
}

namespace {
NetworkEvent stamped(NetworkEventKind kind, Severity severity, std::string message) {
  NetworkEvent e;
  e.at = std::chrono::system_clock::now();
  e.kind = kind;
  e.severity = severity;
  e.message = std::move(message);
  return e;
}
}  // namespace

NetworkEvent NetworkEvent::announce(std::optional<std::string> peer_key_id, std::vector<std::uint8_t> identity_hash,
                                    std::vector<std::uint8_t> app_data, Severity severity, std::string message) {
  NetworkEvent e = stamped(NetworkEventKind::AnnounceReceived, severity, std::move(message));
  e.transport_id = std::string(DADEZAVER_NATIVE);
  e.peer_key_id = std::move(peer_key_id);
  e.identity_hash = std::move(identity_hash);
  e.app_data = std::move(app_data);
  return e;
}

NetworkEvent NetworkEvent::path(NetworkEventKind kind, std::vector<std::uint8_t> destination_hash, std::uint32_t hops,
                                std::optional<std::string> transport_id, std::optional<std::string> peer_key_id,
                                Severity severity, std::string message) {
  NetworkEvent e = stamped(kind, severity, std::move(message));
  e.destination_hash = std::move(destination_hash);
  e.hops = hops;
  e.transport_id = std::move(transport_id);
  e.peer_key_id = std::move(peer_key_id);
  return e;
}

NetworkEvent NetworkEvent::resource(std::string resource_kind, std::string unit, Severity severity,
                                    double measurement, std::string message) {
  NetworkEvent e = stamped(NetworkEventKind::ResourcePressure, severity, std::move(message));
  e.resource_kind = std::move(resource_kind);
  e.unit = std::move(unit);
  e.measurement = measurement;
  return e;
}

NetworkEvent NetworkEvent::interface(NetworkEventKind kind, std::string transport_id, std::string message) {
  NetworkEvent e = stamped(kind, Severity::Info, std::move(message));
  e.transport_id = std::move(transport_id);
  return e;
}

NetworkEvent NetworkEvent::trust_short_circuited(std::string sender_key_id, double score, double threshold) {
  NetworkEvent e = stamped(NetworkEventKind::TrustShortCircuited, Severity::Warning,
                           fmt::format("trust short-circuit: sender scored {} below threshold {}", display_f64(score),
                                       display_f64(threshold)));
  e.peer_key_id = std::move(sender_key_id);
  e.resource_kind = "trust_short_circuit";
  e.unit = "ratio";
  e.measurement = score;
  return e;
}

EventBus::EventBus(std::uint64_t capacity)
    : capacity_(capacity),
      announces_(static_cast<std::size_t>(capacity_)),
      links_(static_cast<std::size_t>(capacity_)),
      interfaces_(static_cast<std::size_t>(capacity_)),
      paths_(static_cast<std::size_t>(capacity_)),
      resources_(static_cast<std::size_t>(capacity_)),
      all_(static_cast<std::size_t>(capacity_)) {}

// The named channel gets a copy, `all` the event itself.
void EventBus::emit_announce(const NetworkEvent& event) {
  announces_.send(event);
  all_.send(event);
}

void EventBus::emit_link(const NetworkEvent& event) {
  links_.send(event);
  all_.send(event);
}

void EventBus::emit_interface(const NetworkEvent& event) {
  interfaces_.send(event);
  all_.send(event);
}

void EventBus::emit_path(const NetworkEvent& event) {
  paths_.send(event);
  all_.send(event);
}

void EventBus::emit_resource(const NetworkEvent& event) {
  resources_.send(event);
  all_.send(event);
}

}  // namespace dadur_edge::events
