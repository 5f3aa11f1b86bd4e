#include "edge/transport/realtime_av_session.hpp"

#include <fmt/format.h>

#include <set>

namespace dadur_edge::transport::realtime_av_session {

namespace {

constexpr std::string_view USED_BEFORE_WELCOME = "AvSession used before process_welcome completed the joiner handshake";

EpochDek to_dek(const realtime_av_mls::RootSecret& root) { return EpochDek(root.span()); }

}  // namespace

AvSessionError AvSessionError::from_mls(MlsError e) {
  if (e.kind() == MlsError::Kind::PeerLacksMlKem) return AvSessionError(Kind::PeerLacksMlKem, e.detail());
  AvSessionError out(Kind::Mls, e.to_string());
  out.mls_ = std::move(e);
  return out;
}

std::string AvSessionError::to_string() const {
  switch (kind_) {
    case Kind::PeerLacksMlKem:
      return fmt::format("peer {} lacks ML-KEM-768 — required by ciphersuite 0x004D (HNDL discipline)", detail_);
    case Kind::WelcomeMalformed:
      return fmt::format("welcome bytes malformed: {}", detail_);
    case Kind::NoJoinerMaterial:
      return "joiner has no pre-staged KeyPackage material — construct via AvSession::new_joiner";
    case Kind::WelcomeRejected:
      return fmt::format("welcome rejected by MLS layer: {}", detail_);
    case Kind::AlreadyInitialized:
      return "session already initialized — process_welcome is single-shot";
    case Kind::Mls:
      return fmt::format("MLS layer error: {}", detail_);
    case Kind::UsedBeforeWelcome:
      return std::string(USED_BEFORE_WELCOME);
  }
  return "AV session error";
}

std::expected<std::pair<AvSession, EpochDek>, AvSessionError> AvSession::create(const StreamIdBytes& stream_id,
                                                                                std::string_view own_key_id,
                                                                                const std::vector<Member>& initial_members) {
  auto created = MlsSession::create(own_key_id, initial_members);
  if (!created) return std::unexpected(AvSessionError::from_mls(std::move(created.error())));
  const std::uint64_t epoch = created->first.epoch();
  EpochDek dek = to_dek(created->second);
  created->second = realtime_av_mls::RootSecret{};
  return std::pair{AvSession(stream_id, std::move(created->first), std::nullopt, epoch), std::move(dek)};
}

AvSession AvSession::new_joiner(const StreamIdBytes& stream_id, std::optional<JoinerMaterial> material) {
  return AvSession(stream_id, std::nullopt, std::move(material), 0);
}

std::optional<JoinerMaterial> AvSession::joiner_material(std::string_view key_id) const {
  if (!mls_) return std::nullopt;
  return mls_->joiner_material(key_id);
}

std::expected<EpochDek, AvSessionError> AvSession::process_welcome(ByteView welcome_bytes) {
  if (mls_) return std::unexpected(AvSessionError(AvSessionError::Kind::AlreadyInitialized));
  if (!material_) return std::unexpected(AvSessionError(AvSessionError::Kind::NoJoinerMaterial));
  auto joined = MlsSession::join(*material_, welcome_bytes);
  if (!joined) {
    const MlsError& e = joined.error();
    if (e.kind() == MlsError::Kind::Wire) return std::unexpected(AvSessionError(AvSessionError::Kind::WelcomeMalformed, e.to_string()));
    return std::unexpected(AvSessionError(AvSessionError::Kind::WelcomeRejected, e.to_string()));
  }
  epoch_ = joined->first.epoch();
  mls_.emplace(std::move(joined->first));
  material_.reset();  // its private keys now live in the group session only
  return to_dek(joined->second);
}

std::expected<EpochAdvance, AvSessionError> AvSession::finish(Bytes commit, std::vector<Bytes> welcomes,
                                                              realtime_av_mls::RootSecret root) {
  epoch_ = mls_->epoch();
  EpochAdvance out;
  out.commit_bytes = std::move(commit);
  out.welcome_bytes = std::move(welcomes);
  out.epoch = epoch_;
  out.epoch_dek = to_dek(root);
  return out;
}

std::expected<EpochAdvance, AvSessionError> AvSession::advance_epoch(const EpochChange& change) {
  if (!mls_) return std::unexpected(AvSessionError(AvSessionError::Kind::UsedBeforeWelcome));
  if (const auto* join = std::get_if<Join>(&change)) {
    auto r = mls_->commit_add(join->member);
    if (!r) return std::unexpected(AvSessionError::from_mls(std::move(r.error())));
    std::vector<Bytes> welcomes;
    welcomes.push_back(std::move(r->welcome));
    return finish(std::move(r->commit), std::move(welcomes), std::move(r->root_secret));
  }
  if (const auto* leave = std::get_if<Leave>(&change)) {
    auto r = mls_->commit_remove(leave->key_id);
    if (!r) return std::unexpected(AvSessionError::from_mls(std::move(r.error())));
    return finish(std::move(r->commit), {}, std::move(r->root_secret));
  }
  if (const auto* roster = std::get_if<SetRoster>(&change)) {
    const auto current_ids = mls_->member_key_ids();
    const std::set<std::string> current(current_ids.begin(), current_ids.end());
    std::set<std::string> wanted;
    for (const auto& m : roster->members) wanted.insert(m.key_id);
    std::vector<RosterOp> ops;
    for (const auto& id : current)
      if (!wanted.contains(id)) ops.push_back(RosterOp::remove(id));
    std::set<std::string> queued;
    for (const auto& m : roster->members)
      if (!current.contains(m.key_id) && queued.insert(m.key_id).second) ops.push_back(RosterOp::add(m));
    if (ops.empty()) return std::unexpected(AvSessionError::from_mls(MlsError(MlsError::Kind::EmptyBatch)));
    return advance_epoch_batch(ops);
  }
  return advance_epoch_batch(std::get<Batch>(change).ops);
}

std::expected<EpochAdvance, AvSessionError> AvSession::advance_epoch_batch(const std::vector<RosterOp>& ops) {
  if (!mls_) return std::unexpected(AvSessionError(AvSessionError::Kind::UsedBeforeWelcome));
  auto r = mls_->commit_batch(ops);
  if (!r) return std::unexpected(AvSessionError::from_mls(std::move(r.error())));
  return finish(std::move(r->commit), std::move(r->welcomes), std::move(r->root_secret));
}

std::expected<EpochDek, AvSessionError> AvSession::process_commit(ByteView commit_bytes) {
  if (!mls_) return std::unexpected(AvSessionError(AvSessionError::Kind::UsedBeforeWelcome));
  auto r = mls_->process_commit(commit_bytes);
  if (!r) return std::unexpected(AvSessionError::from_mls(std::move(r.error())));
  epoch_ = mls_->epoch();
  return to_dek(*r);
}

}  // namespace dadur_edge::transport::realtime_av_session
