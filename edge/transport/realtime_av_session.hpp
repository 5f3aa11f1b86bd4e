// The key epochs of one real-time AV stream. An `AvSession` owns the stream's group and turns
// every membership change into a new epoch: a Commit for the existing members, Welcomes for the
// added ones, and the epoch's data-encryption key, which is the group's exported root secret.
// Existing members apply the Commit with `process_commit` and land on the same epoch and key.
//
// A joiner is built from the material the creator minted for it (`joiner_material` on the
// creator's session) and becomes a member by processing its Welcome, once.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "edge/transport/realtime_av.hpp"
#include "edge/transport/realtime_av_mls.hpp"

namespace dadur_edge::transport::realtime_av_session {

using dadur_base::Bytes;
using dadur_base::ByteView;
using realtime_av::EpochDek;
using realtime_av::StreamIdBytes;
using realtime_av_mls::JoinerMaterial;
using realtime_av_mls::Member;
using realtime_av_mls::MlsError;
using realtime_av_mls::MlsSession;
using realtime_av_mls::RosterOp;

struct Join {
  Member member;
};
struct Leave {
  std::string key_id;
};
struct SetRoster {
  std::vector<Member> members;
};
struct Batch {
  std::vector<RosterOp> ops;
};
using EpochChange = std::variant<Join, Leave, SetRoster, Batch>;

struct EpochAdvance {
  Bytes commit_bytes;
  std::vector<Bytes> welcome_bytes;
  std::uint64_t epoch = 0;
  EpochDek epoch_dek;
};

class AvSessionError {
 public:
  enum class Kind {
    PeerLacksMlKem,
    WelcomeMalformed,
    NoJoinerMaterial,
    WelcomeRejected,
    AlreadyInitialized,
    Mls,
    // The caller's fault, not a failure of the session: an epoch operation on a joiner that
    // has not processed its Welcome yet.
    UsedBeforeWelcome,
  };
  static AvSessionError from_mls(MlsError e);
  AvSessionError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // The MLS error carried by Mls.
  const std::optional<MlsError>& mls() const { return mls_; }
  std::string to_string() const;

 private:
  Kind kind_;
  std::string detail_;
  std::optional<MlsError> mls_;
};

class AvSession {
 public:
  // The creator's session and the first epoch's key.
  static std::expected<std::pair<AvSession, EpochDek>, AvSessionError> create(const StreamIdBytes& stream_id,
                                                                              std::string_view own_key_id,
                                                                              const std::vector<Member>& initial_members);
  // A joiner waiting for its Welcome, holding the material minted for it (absent material makes
  // `process_welcome` fail with NoJoinerMaterial).
  static AvSession new_joiner(const StreamIdBytes& stream_id, std::optional<JoinerMaterial> material);

  // Single shot: creates the group session at the Welcome's epoch and returns its key.
  std::expected<EpochDek, AvSessionError> process_welcome(ByteView welcome_bytes);

  std::expected<EpochAdvance, AvSessionError> advance_epoch(const EpochChange& change);
  std::expected<EpochAdvance, AvSessionError> advance_epoch_batch(const std::vector<RosterOp>& ops);
  std::expected<EpochDek, AvSessionError> process_commit(ByteView commit_bytes);

  const StreamIdBytes& stream_id() const { return stream_id_; }
  std::uint64_t epoch() const { return epoch_; }
  bool joined() const { return mls_.has_value(); }
  // The group session (absent on a joiner before its Welcome).
  const MlsSession* mls() const { return mls_ ? &*mls_ : nullptr; }
  // The material minted for a member by this session's adds (creator side).
  std::optional<JoinerMaterial> joiner_material(std::string_view key_id) const;

 private:
  AvSession(StreamIdBytes stream_id, std::optional<MlsSession> mls, std::optional<JoinerMaterial> material,
            std::uint64_t epoch)
      : mls_(std::move(mls)), material_(std::move(material)), stream_id_(stream_id), epoch_(epoch) {}

  std::expected<EpochAdvance, AvSessionError> finish(Bytes commit, std::vector<Bytes> welcomes,
                                                     realtime_av_mls::RootSecret root);

  std::optional<MlsSession> mls_;
  std::optional<JoinerMaterial> material_;
  StreamIdBytes stream_id_{};
  std::uint64_t epoch_ = 0;
};

}  // namespace dadur_edge::transport::realtime_av_session
