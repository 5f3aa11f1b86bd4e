// The one event type through which the node engine tells the application what happened, with
// the text form used when events are logged.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/src/bytes.hpp"
#include "dadezaver-core/src/announce.hpp"
#include "dadezaver-core/src/destination.hpp"
#include "dadezaver-core/src/link/link.hpp"
#include "dadezaver-core/src/resource/resource.hpp"

namespace dadezaver_core::node::event {

using destination::DestinationHash;
using link::LinkCloseReason;
using link::LinkId;
using Bytes16 = std::array<std::uint8_t, 16>;
using Bytes32 = std::array<std::uint8_t, 32>;

enum class DeliveryError : std::uint8_t { Timeout, LinkFailed };

struct PeerKeys {
  std::array<std::uint8_t, 32> x25519_public{};
  std::array<std::uint8_t, 32> ed25519_verifying{};
};

struct AnnounceReceived { announce::ReceivedAnnounce announce; std::uint64_t interface_index; };
struct PathFound { DestinationHash destination_hash; std::uint8_t hops; std::uint64_t interface_index; };
struct PathRequestReceived { DestinationHash destination_hash; };
struct PathLost { DestinationHash destination_hash; };
struct PacketReceived { DestinationHash destination; dadur_base::Bytes data; std::uint64_t interface_index; };
struct PacketDeliveryConfirmed { Bytes16 packet_hash; };
struct DeliveryFailed { Bytes16 packet_hash; DeliveryError error; };
struct LinkRequest { LinkId link_id; DestinationHash destination_hash; PeerKeys peer_keys; };
struct LinkEstablished { LinkId link_id; bool is_initiator; };
struct MessageReceived { LinkId link_id; std::uint16_t msgtype; std::uint16_t sequence; dadur_base::Bytes data; };
struct LinkDataReceived { LinkId link_id; dadur_base::Bytes data; };
struct LinkStale { LinkId link_id; };
struct LinkRecovered { LinkId link_id; };
struct ChannelRetransmit { LinkId link_id; std::uint16_t sequence; std::uint8_t tries; };
struct LinkIdentified { LinkId link_id; Bytes16 identity_hash; };
struct LinkClosed { LinkId link_id; LinkCloseReason reason; bool is_initiator; DestinationHash destination_hash; };
struct PacketProofRequested { Bytes32 packet_hash; DestinationHash destination_hash; };
struct LinkProofRequested { LinkId link_id; Bytes32 packet_hash; };
struct LinkDeliveryConfirmed { LinkId link_id; Bytes32 packet_hash; };
struct ResourceAdvertised { LinkId link_id; Bytes32 resource_hash; std::uint64_t transfer_size; std::uint64_t data_size; };
struct ResourceTransferStarted { LinkId link_id; Bytes32 resource_hash; bool is_sender; };
struct ResourceProgress {
  LinkId link_id;
  Bytes32 resource_hash;
  float progress;
  std::uint64_t transfer_size;
  std::uint64_t data_size;
  bool is_sender;
};
struct ResourceCompleted {
  LinkId link_id;
  Bytes32 resource_hash;
  dadur_base::Bytes data;
  std::optional<dadur_base::Bytes> metadata;
  bool is_sender;
  std::uint32_t segment_index;
  std::uint32_t total_segments;
};
struct ResourceFailed { LinkId link_id; Bytes32 resource_hash; resource::ResourceError error; bool is_sender; };
struct RequestReceived {
  LinkId link_id;
  Bytes16 request_id;
  std::string path;
  Bytes16 path_hash;
  dadur_base::Bytes data;
  double requested_at;
};
struct ResponseReceived { LinkId link_id; Bytes16 request_id; dadur_base::Bytes response_data; };
struct RequestTimedOut { LinkId link_id; Bytes16 request_id; };
struct InterfaceDown { std::uint64_t interface_index; };
struct ControlPlaneOverflow { std::uint64_t dropped_count; };

// The variants in declaration order; the index is the variant number.
using NodeEvent =
    std::variant<AnnounceReceived, PathFound, PathRequestReceived, PathLost, PacketReceived, PacketDeliveryConfirmed,
                 DeliveryFailed, LinkRequest, LinkEstablished, MessageReceived, LinkDataReceived, LinkStale,
                 LinkRecovered, ChannelRetransmit, LinkIdentified, LinkClosed, PacketProofRequested,
                 LinkProofRequested, LinkDeliveryConfirmed, ResourceAdvertised, ResourceTransferStarted,
                 ResourceProgress, ResourceCompleted, ResourceFailed, RequestReceived, ResponseReceived,
                 RequestTimedOut, InterfaceDown, ControlPlaneOverflow>;

std::string_view to_string(DeliveryError e);

// The plane on which the driver hands an event to the application. PacketReceived,
// PacketDeliveryConfirmed, DeliveryFailed, MessageReceived, LinkDataReceived, ChannelRetransmit,
// LinkDeliveryConfirmed and ResourceProgress travel on the data plane; every other event,
// ControlPlaneOverflow included, on the control plane.
enum class EventPlane : std::uint8_t { Data, Control };
EventPlane plane(const NodeEvent& event);
bool is_data_plane(const NodeEvent& event);
// The logged text: Name { field: value, … }, InterfaceDown(n).
std::string debug(const NodeEvent& event);
// Floats in the shortest form that reads back; whole numbers end in ".0".
std::string debug_float(double v);
std::string debug_float(float v);

}  // namespace dadezaver_core::node::event
