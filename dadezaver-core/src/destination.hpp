// Addressable endpoints: name and destination hashes, decryption with ratchet enforcement,
// ratchet rotation at announce time and the signed ratchet list kept on disk.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/bytes.hpp"
#include "base/src/secret.hpp"
#include "dadezaver-core/src/announce.hpp"
#include "dadezaver-core/src/identity.hpp"
#include "dadezaver-core/src/packet.hpp"
#include "dadezaver-core/src/traits.hpp"

namespace dadezaver_core::destination {

using packet::DestinationType;
using NameHash = std::array<std::uint8_t, 10>;

enum class Direction : std::uint8_t { In = 0x11, Out = 0x12 };
enum class ProofStrategy : std::uint8_t { ProveNone = 0x21, ProveApp = 0x22, ProveAll = 0x23 };

struct DestinationHash {
  std::array<std::uint8_t, 16> bytes{};
  // 32 lower-case hex digits.
  std::string to_string() const;
  // DestinationHash(<hex>)
  std::string debug() const;
  bool operator==(const DestinationHash&) const = default;
  auto operator<=>(const DestinationHash&) const = default;
};

enum class DestinationError : std::uint8_t {
  PlainWithIdentity,
  OutboundWithoutIdentity,
  NoIdentity,
  RatchetRequired,
  DecryptionFailed,
  EncryptionFailed,
  RatchetsOnOutDestination,
  InvalidRatchetData,
  RatchetSignatureInvalid,
};
std::string_view to_string(DestinationError e);
DestinationError from_identity_error(identity::IdentityError e);

inline constexpr std::uint64_t DEFAULT_RATCHET_INTERVAL_MS = 1'800'000;
inline constexpr std::size_t DEFAULT_RETAINED_RATCHETS = 512;

struct DestinationDecrypted {
  dadur_base::Bytes plaintext;
  std::optional<identity::RatchetId> ratchet_id;
};

class Destination {
 public:
  static NameHash compute_name_hash(std::string_view app_name, const std::vector<std::string>& aspects);
  static DestinationHash compute_destination_hash(const NameHash& name_hash, const identity::Hash16& identity_hash);

  static std::expected<Destination, DestinationError> create(std::optional<identity::Identity> identity,
                                                             Direction direction, DestinationType type,
                                                             std::string_view app_name,
                                                             const std::vector<std::string>& aspects);
  static std::expected<Destination, DestinationError> with_explicit_hash(std::optional<identity::Identity> identity,
                                                                         Direction direction, DestinationType type,
                                                                         std::string_view app_name,
                                                                         const std::vector<std::string>& aspects,
                                                                         const DestinationHash& hash);

  // Turns ratchet rotation on; refused on an Out destination.
  std::expected<void, DestinationError> enable_ratchets();

  std::expected<DestinationDecrypted, DestinationError> decrypt(dadur_base::ByteView payload) const;
  std::expected<packet::Packet, announce::AnnounceError> announce(std::optional<dadur_base::ByteView> app_data,
                                                                  traits::RandomSource& rng, std::uint64_t now_ms);
  std::optional<dadur_base::SecretBytes> serialize_ratchets_signed() const;
  std::expected<std::size_t, DestinationError> load_ratchets_signed(dadur_base::ByteView bytes);

  std::optional<identity::Identity> identity;
  DestinationType destination_type = DestinationType::Single;
  Direction direction = Direction::In;
  NameHash name_hash{};
  DestinationHash hash;
  std::vector<identity::RatchetEntry> ratchets;  // newest first
  std::uint64_t ratchet_interval_ms = DEFAULT_RATCHET_INTERVAL_MS;
  std::size_t retained_ratchets = DEFAULT_RETAINED_RATCHETS;
  std::uint64_t latest_ratchet_ms = 0;
  bool enforce_ratchets = false;
  bool ratchets_enabled = false;
  bool ratchets_dirty = false;
  bool explicit_hash = false;
  ProofStrategy proof_strategy = ProofStrategy::ProveNone;
  // Whether the node answers link requests to this destination; off by default.
  bool accepts_links = false;
  void set_accepts_links(bool accepts) { accepts_links = accepts; }

 private:
  Destination() = default;
};

// A big-endian u32 at the cursor, advancing it by 4; nothing (cursor unchanged) when fewer than
// 4 bytes remain.
std::optional<std::uint32_t> read_be_u32(dadur_base::ByteView bytes, std::size_t& cursor);

}  // namespace dadezaver_core::destination
