// The group that keys one real-time AV stream: a small MLS (RFC 9420) layer of our own with the
// subset the stream keying needs. The creator builds the group, adds and removes members with
// Commits (PublicMessage, always with an UpdatePath) and Welcomes for the added, other members
// apply those Commits, and after every epoch change a 32-byte root secret is exported.
//
// Ciphersuite 0x004D: X-Wing KEM (ML-KEM-768 + X25519) for HPKE, HKDF-SHA256, AES-256-GCM,
// Ed25519 signatures, basic credentials whose identity is the member's key id.
//
// The ratchet tree is kept flat: it holds the leaves only and no parent node is ever set, so an
// UpdatePath carries one node whose path secret is encrypted to every other remaining member's
// leaf key (the resolution of a tree whose parent nodes are all blank). The tree hash covers the
// leaf list in that form; the ratchet tree travels in the Welcome's GroupInfo.
//
// The creator mints every member's KeyPackage itself (a fresh signature key per member), so an
// add needs only the member's key id and key-exchange keys. The private half of a minted
// KeyPackage stays in the session; `joiner_material` hands it out for the member's own session.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/bytes.hpp"
#include "base/src/secret.hpp"
#include "base/src/secret_array.hpp"
#include "edge/transport/federation_session.hpp"

namespace dadur_edge::transport::realtime_av_mls {

using dadur_base::Bytes;
using dadur_base::ByteView;
using federation_session::PeerKexPubkeys;

inline constexpr std::uint16_t CIPHERSUITE = 0x004D;
inline constexpr std::string_view EPOCH_DEK_EXPORTER_LABEL = "dadur-realtime-av-epoch-dek-seed-v1";

struct Member {
  std::string key_id;
  PeerKexPubkeys kex_pubkeys;
};

struct RosterOp {
  enum class Kind { Add, Remove };
  Kind kind = Kind::Add;
  Member member;       // Add
  std::string key_id;  // Remove

  static RosterOp add(Member m) { return RosterOp{Kind::Add, std::move(m), {}}; }
  static RosterOp remove(std::string key_id) { return RosterOp{Kind::Remove, {}, std::move(key_id)}; }
};

// 32 bytes exported for one epoch; wiped when dropped.
using RootSecret = dadur_base::SecretArray<32>;

class MlsError {
 public:
  enum class Kind {
    PeerLacksMlKem,
    CiphersuiteUnavailable,
    GroupCreation,
    AddCommit,
    RemoveCommit,
    ProcessMessage,
    WelcomeProcessing,
    Wire,
    KeyPackageBuild,
    Exporter,
    NotACommit,
    MemberNotFound,
    EmptyBatch,
  };
  MlsError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind() const { return kind_; }
  // The key id (PeerLacksMlKem, MemberNotFound) or the underlying failure's text.
  const std::string& detail() const { return detail_; }
  std::string to_string() const;
  bool operator==(const MlsError&) const = default;

 private:
  Kind kind_;
  std::string detail_;
};

// What a member needs to take up the KeyPackage minted for it: the KeyPackage and the seeds of
// its init key, its leaf encryption key and its signature key. The seeds wipe themselves.
struct JoinerMaterial {
  std::string key_id;
  Bytes key_package;  // the KeyPackage's TLS encoding
  dadur_base::SecretArray<32> init_seed;
  dadur_base::SecretArray<32> encryption_seed;
  dadur_base::SecretArray<32> signature_seed;
};

struct AddOutcome {
  Bytes commit;
  Bytes welcome;
  RootSecret root_secret;
};
struct RemoveOutcome {
  Bytes commit;
  RootSecret root_secret;
};
struct BatchOutcome {
  Bytes commit;
  std::vector<Bytes> welcomes;
  RootSecret root_secret;
};

class MlsSession {
 public:
  // A new group for `own_key_id`; with initial members, they are added in one Commit that is
  // merged at once (epoch 1), otherwise the group stays at epoch 0.
  static std::expected<std::pair<MlsSession, RootSecret>, MlsError> create(std::string_view own_key_id,
                                                                           const std::vector<Member>& initial_members);
  // A member's session from its minted material and the Welcome that added it, at the Welcome's
  // epoch. Errors: Wire "welcome decode: {}" for bytes that are not a Welcome, WelcomeProcessing
  // when the Welcome does not open or check out with this material.
  static std::expected<std::pair<MlsSession, RootSecret>, MlsError> join(const JoinerMaterial& material,
                                                                         ByteView welcome_bytes);

  MlsSession(MlsSession&&) noexcept;
  MlsSession& operator=(MlsSession&&) noexcept;
  ~MlsSession();

  std::expected<AddOutcome, MlsError> commit_add(const Member& member);
  std::expected<RemoveOutcome, MlsError> commit_remove(std::string_view member_key_id);
  std::expected<BatchOutcome, MlsError> commit_batch(const std::vector<RosterOp>& ops);
  std::expected<RootSecret, MlsError> process_commit(ByteView commit_bytes);
  std::vector<std::string> member_key_ids() const;

  std::uint64_t epoch() const;
  bool active() const;
  const Bytes& group_id() const;
  // The material minted for a member by the last add of that key id (none for unknown ids).
  std::optional<JoinerMaterial> joiner_material(std::string_view key_id) const;
  // The public signature key minted for a member (absent once it is removed).
  std::optional<std::array<std::uint8_t, 32>> member_signature_key(std::string_view key_id) const;
  // The MLS exporter of the current epoch; Exporter when the group is inactive.
  std::expected<dadur_base::SecretBytes, MlsError> export_secret(std::string_view label, ByteView context,
                                                                 std::size_t length) const;

  struct State;

 private:
  explicit MlsSession(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace dadur_edge::transport::realtime_av_mls
