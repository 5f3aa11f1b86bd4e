// A link: an encrypted, bidirectional connection to one destination. Establishment (request,
// proof, key derivation, RTT packet, timers) and the traffic over an established link (data,
// proofs, keepalives, close), with the link's channel and resource slots. Passive: operations
// return bytes or results; the node engine sends, times and dispatches them.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/src/bytes.hpp"
#include "base/src/secret_array.hpp"
#include "dadezaver-core/src/destination.hpp"
#include "dadezaver-core/src/identity.hpp"
#include "dadezaver-core/src/link/channel/channel.hpp"
#include "dadezaver-core/src/traits.hpp"

namespace dadezaver_core::resource {
struct ResourceAdvertisement;
namespace incoming {
class IncomingResource;
}
namespace outgoing {
class OutgoingResource;
}
}  // namespace dadezaver_core::resource

namespace dadezaver_core::link {

using Hash16 = std::array<std::uint8_t, 16>;
using Key32 = std::array<std::uint8_t, 32>;

inline constexpr std::uint32_t DEFAULT_MTU = 500;
inline constexpr std::uint8_t LINK_MODE_AES256_CBC = 1;
inline constexpr std::size_t LINK_REQUEST_LEN = 86;
inline constexpr std::size_t LINK_REQUEST_TRANSPORT_LEN = 102;
inline constexpr std::size_t LINK_PROOF_LEN = 118;
inline constexpr std::size_t LINK_PROOF_PAYLOAD_LEN = 99;
inline constexpr std::size_t RTT_PACKET_LEN = 83;

struct LinkId {
  Hash16 bytes{};
  std::string to_string() const;  // 32 lower-case hex digits
  std::string debug() const;      // LinkId(<hex>)
  bool operator==(const LinkId&) const = default;
  auto operator<=>(const LinkId&) const = default;
};

enum class LinkState : std::uint8_t { Pending = 0, Handshake = 1, Active = 2, Stale = 3, Closed = 4 };
std::string_view to_string(LinkState s);

struct LinkPhase {
  enum class Tag : std::uint8_t { PendingOutgoing = 0, PendingIncoming = 1, Established = 2 };
  Tag tag = Tag::Established;
  std::uint64_t at_ms = 0;  // created_at_ms or proof_sent_at_ms

  static LinkPhase pending_outgoing(std::uint64_t created_at_ms) { return {Tag::PendingOutgoing, created_at_ms}; }
  static LinkPhase pending_incoming(std::uint64_t proof_sent_at_ms) { return {Tag::PendingIncoming, proof_sent_at_ms}; }
  static LinkPhase established() { return {}; }
  std::string debug() const;
  bool operator==(const LinkPhase&) const = default;
};

struct LinkError {
  enum class Kind : std::uint8_t {
    InvalidState = 0,
    InvalidProof = 1,
    KeyExchangeFailed = 2,
    NoDestination = 3,
    InvalidRequest = 4,
    NoIdentity = 5,
    InvalidRtt = 6,
    NotFound = 7,
    UnsupportedMode = 8,
    Busy = 9,
    PacingDelay = 10,
    DestinationNotRegistered = 11,
  };
  Kind kind;
  std::uint64_t ready_at_ms = 0;  // PacingDelay only

  LinkError(Kind k, std::uint64_t ready = 0) : kind(k), ready_at_ms(ready) {}
  std::string to_string() const;  // display text
  std::string debug() const;      // variant name
  bool operator==(const LinkError&) const = default;
};

enum class LinkCloseReason : std::uint8_t {
  Normal = 0,
  Timeout = 1,
  InvalidProof = 2,
  PeerClosed = 3,
  Stale = 4,
  ChannelExhausted = 5,
};
std::string_view to_string(LinkCloseReason r);

// The MTU signalling bytes: (mode << 21) | (mtu & 0x1FFFFF), big-endian.
std::array<std::uint8_t, 3> mtu_signalling_bytes(std::uint32_t mtu, std::uint8_t mode);
std::uint8_t signalled_mode(std::span<const std::uint8_t, 3> bytes);
std::uint32_t signalled_mtu(std::span<const std::uint8_t, 3> bytes);

class Link {
 public:
  static std::expected<Link, LinkError> new_outgoing(const Hash16& destination_hash, traits::RandomSource& rng);
  static std::expected<Link, LinkError> new_incoming(dadur_base::ByteView request_payload, const LinkId& link_id,
                                                     const Hash16& destination_hash, traits::RandomSource& rng,
                                                     std::optional<std::uint32_t> mtu_limit);
  static LinkId calculate_link_id(dadur_base::ByteView packet);

  Link(Link&&) noexcept;
  Link& operator=(Link&&) noexcept;
  ~Link();

  // --- establishment ---
  std::expected<void, LinkError> regenerate_ephemeral_keys(traits::RandomSource& rng);
  dadur_base::Bytes build_link_request_packet(std::optional<std::uint32_t> mtu);
  dadur_base::Bytes build_link_request_packet_with_transport(const std::optional<Hash16>& transport_id,
                                                             std::uint8_t hops, std::optional<std::uint32_t> mtu);
  std::expected<void, LinkError> set_destination_keys(std::span<const std::uint8_t, 32> ed25519_public);
  void set_dest_signing_key(const identity::Ed25519SigningKey& key);
  std::expected<dadur_base::Bytes, LinkError> build_proof_packet(const identity::Identity& identity, std::uint32_t mtu,
                                                                 std::uint8_t mode);
  void set_cached_proof(dadur_base::Bytes packet) { cached_proof = std::move(packet); }
  std::expected<void, LinkError> process_proof(dadur_base::ByteView payload);
  std::expected<dadur_base::Bytes, LinkError> build_rtt_packet(traits::RandomSource& rng, double rtt_seconds);
  std::expected<double, LinkError> process_rtt(dadur_base::ByteView payload);
  bool verify_peer_signature(dadur_base::ByteView message, dadur_base::ByteView signature) const;
  void set_remote_identity(identity::Identity id) { remote_identity = std::move(id); }

  std::uint64_t rtt_ms() const;
  std::uint64_t rtt_retry_interval_ms() const;
  std::uint64_t establishment_timeout_ms() const;
  void update_keepalive_from_rtt(double rtt_seconds);

  // --- traffic ---
  std::expected<dadur_base::Bytes, LinkError> build_data_packet_with_context(dadur_base::ByteView plaintext,
                                                                             std::uint8_t context,
                                                                             traits::RandomSource& rng) const;
  std::optional<dadur_base::Bytes> build_raw_data_packet(dadur_base::ByteView payload, std::uint8_t context) const;
  // Opens a token into `out`; returns the plaintext length.
  std::expected<std::size_t, LinkError> decrypt(dadur_base::ByteView token, std::span<std::uint8_t> out) const;
  std::optional<dadur_base::Bytes> build_proof_packet_with_context(dadur_base::ByteView payload,
                                                                   std::uint8_t context) const;
  std::optional<dadur_base::Bytes> build_data_proof_packet_with_signing_key(
      std::span<const std::uint8_t, 32> packet_hash, const identity::Ed25519SigningKey& key) const;
  bool validate_data_proof(dadur_base::ByteView payload, std::span<const std::uint8_t, 32> expected_hash) const;
  std::optional<dadur_base::Bytes> build_keepalive_packet() const;
  std::expected<dadur_base::Bytes, LinkError> build_close_packet(traits::RandomSource& rng) const;
  std::expected<void, LinkError> process_close(dadur_base::ByteView payload);

  void set_incoming_resource(resource::incoming::IncomingResource resource);
  void set_outgoing_resource(resource::outgoing::OutgoingResource resource);
  void clear_incoming_resource();
  void clear_outgoing_resource();
  void set_pending_resource_adv(resource::ResourceAdvertisement adv);
  void cache_resource_proof(const std::array<std::uint8_t, 32>& resource_hash, dadur_base::Bytes proof);
  std::optional<dadur_base::ByteView> get_cached_resource_proof(std::span<const std::uint8_t, 32> resource_hash) const;
  channel::Channel& ensure_channel(std::uint64_t rtt_ms);

  LinkId link_id;
  Hash16 destination_hash{};
  bool initiator = false;
  LinkState state = LinkState::Pending;
  LinkPhase phase;
  std::uint8_t hops = 0;
  std::optional<identity::Ed25519SigningKey> own_signing_key;
  Key32 own_verifying_key{};
  std::optional<dadur_base::SecretArray<32>> own_x25519_secret;
  Key32 own_x25519_public{};
  std::optional<Key32> peer_x25519_public;
  std::optional<Key32> peer_verifying_key;
  std::optional<identity::Ed25519SigningKey> dest_signing_key;
  std::optional<dadur_base::SecretArray<64>> derived_key;
  std::uint32_t mtu = DEFAULT_MTU;
  std::optional<std::uint64_t> rtt_us;
  std::uint64_t keepalive_s = 360;
  std::uint64_t stale_time_s = 720;
  std::optional<std::uint64_t> established_at_s;
  std::uint64_t last_inbound_s = 0;
  std::uint64_t last_resource_activity_s = 0;
  std::uint64_t last_keepalive_s = 0;
  std::optional<std::uint64_t> rtt_sent_at_ms;
  std::uint8_t rtt_attempts = 0;
  bool rtt_confirmed = false;
  std::optional<std::uint64_t> attached_interface;
  std::uint64_t first_hop_latency_ms = 0;
  destination::ProofStrategy proof_strategy = destination::ProofStrategy::ProveNone;
  std::uint8_t resource_strategy = 0;
  std::optional<identity::Identity> remote_identity;
  std::optional<channel::Channel> channel;
  std::unique_ptr<resource::incoming::IncomingResource> incoming_resource;
  std::unique_ptr<resource::outgoing::OutgoingResource> outgoing_resource;
  std::unique_ptr<resource::ResourceAdvertisement> pending_resource_adv;
  std::optional<dadur_base::Bytes> cached_proof;
  std::map<std::array<std::uint8_t, 32>, dadur_base::Bytes> cached_resource_proofs;

 private:
  Link();
  std::expected<void, LinkError> fresh_keys(traits::RandomSource& rng);
  std::optional<dadur_base::SecretArray<64>> derive_key(std::span<const std::uint8_t, 32> peer_public) const;
  dadur_base::Bytes header(std::uint8_t flags, std::uint8_t context, std::size_t payload_len) const;
};

}  // namespace dadezaver_core::link
