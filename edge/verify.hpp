// Inbound verification: the edge's narrow view of the federation directory and the pipeline that
// turns one inbound frame into a verified envelope or exactly one VerifyError (size, parse,
// destination, replay window, canonical signing bytes, hybrid signature, body digest).
//
// The directory reads block (they are store reads); `VerifyPipeline::verify` runs them on the
// blocking pool it is given and never holds the replay window's lock across them.
//
// Pulls in only <boost/asio/awaitable.hpp>.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/src/bytes.hpp"
#include "edge/envelope.hpp"
#include "edge/message_types.hpp"
#include "edge/verify_error.hpp"
#include "persist/verify/hybrid.hpp"
#include "persist/verify/key_directory.hpp"

namespace boost::asio {
class thread_pool;
}

namespace dadur_edge::verify {

using dadur_persist::verify::hybrid::HybridOutcome;
using dadur_persist::verify::hybrid::HybridPolicy;

// "HybridVerified", "Ed25519VerifiedHybridPending" (with its row age) or "Ed25519VerifiedFallback".
std::string outcome_debug(const HybridOutcome& outcome);

// The verification key of one roriri holder.
struct RoririHolderKey {
  std::string key_id;
  std::string identity_ref;
  std::array<std::uint8_t, 32> pubkey_ed25519{};
};

// What verification, the roriri-carrier gate and the probe-pattern observer read of the
// federation directory. Every operation blocks on the store.
class VerifyDirectory : public dadur_persist::verify::key_directory::KeyDirectory {
 public:
  ~VerifyDirectory() override = default;

  // The roriri holders (keys of identity type "roriri_holder") in ascending key id, each key
  // decoded. One malformed holder fails the whole listing. The default lists none.
  virtual std::expected<std::vector<RoririHolderKey>, VerifyError> list_roriri_holders() const;

  // The decoded Ed25519 key stored under `key_id`; none when there is no (usable) record.
  // Failures (SubstrateUnavailable): "lookup_public_key: {}",
  // "federation_keys.pubkey_ed25519_base64 decode for key_id={}: {}",
  // "federation_keys.pubkey_ed25519 length != 32 for key_id={} (got {})".
  std::expected<std::optional<std::array<std::uint8_t, 32>>, VerifyError> lookup_ed25519_key(
      std::string_view key_id) const;

  // The hybrid verification against the signer's stored keys (texts "verify_unknown_key" and
  // "federation directory lookup: {}" for a missing record and a failed read).
  std::expected<HybridOutcome, dadur_persist::verify::hybrid::VerifyError> verify_hybrid_via_directory(
      dadur_base::ByteView canonical_bytes, std::string_view signature_key_id, std::string_view ed25519_sig_b64,
      std::optional<std::string_view> ml_dsa_65_sig_b64, const HybridPolicy& policy,
      std::optional<dadur_persist::verify::hybrid::Duration> row_age) const;
};

// What the verified feed carries for every accepted envelope.
struct VerifiedEnvelopeSnapshot {
  std::string signing_key_id;
  messages::MessageType message_type = messages::MessageType::InlineText;
  std::array<std::uint8_t, 32> body_sha256{};
  std::string transport_id;
  std::chrono::system_clock::time_point received_at;
  // The whole envelope as verified.
  std::shared_ptr<const messages::EdgeEnvelope> envelope;
};

// An envelope that passed verification.
struct VerifiedEnvelope {
  messages::EdgeEnvelope envelope;
  HybridOutcome outcome;
  std::string transport_id;
  std::array<std::uint8_t, 32> body_sha256{};  // of the body text exactly as received
};

struct VerifyPipelineSettings {
  HybridPolicy policy = HybridPolicy::strict();
  std::string local_key_id;
  std::uint64_t max_body_bytes = 8 * 1024 * 1024;
  std::uint64_t replay_window_seconds = 300;
  std::uint64_t replay_window_capacity = 100'000;
};

// The (signer, nonce) pairs of recently verified envelopes, oldest first, bounded in time and
// count. Not synchronised: the pipeline guards it.
class ReplayWindow {
 public:
  using Clock = std::chrono::system_clock;

  ReplayWindow(std::uint64_t window_seconds, std::uint64_t capacity)
      : window_(std::chrono::seconds(static_cast<std::int64_t>(
            std::min<std::uint64_t>(window_seconds, 9'223'372'036'854'775ULL)))),
        capacity_(capacity) {}

  // Drops the pairs recorded strictly before now - window; true when (key, nonce) is held.
  bool contains(std::string_view signing_key_id, const messages::Nonce& nonce, Clock::time_point now);
  // Records the pair at `now`, evicting the oldest one when `capacity` pairs are held (a
  // capacity of 0 holds one).
  void record(std::string signing_key_id, const messages::Nonce& nonce, Clock::time_point now);
  // contains, then record when absent: true for a replay.
  bool check_and_record(std::string_view signing_key_id, const messages::Nonce& nonce,
                        Clock::time_point now = Clock::now());
  std::size_t size() const { return entries_.size(); }

 private:
  void prune(Clock::time_point now);

  struct Entry {
    std::string signing_key_id;
    messages::Nonce nonce;
    Clock::time_point recorded_at;
  };
  Clock::duration window_;
  std::uint64_t capacity_;
  std::deque<Entry> entries_;
  std::set<std::pair<std::string, messages::Nonce>> seen_;
};

class VerifyPipeline {
 public:
  VerifyPipeline(std::shared_ptr<VerifyDirectory> directory, VerifyPipelineSettings settings)
      : directory_(std::move(directory)),
        settings_(std::move(settings)),
        replay_(settings_.replay_window_seconds, settings_.replay_window_capacity) {}

  const std::shared_ptr<VerifyDirectory>& directory() const { return directory_; }
  const VerifyPipelineSettings& settings() const { return settings_; }

  // Size, parse, destination, replay pre-check, signing bytes, hybrid signature (the directory
  // read runs on `pool`), then the pair is recorded: of two copies of one (signer, nonce) pair
  // exactly one passes, and only a copy whose signature verified is remembered.
  boost::asio::awaitable<std::expected<VerifiedEnvelope, VerifyError>> verify(dadur_base::Bytes bytes,
                                                                              std::string transport_id,
                                                                              boost::asio::thread_pool& pool);

  // The steps before the signature check, without waiting: the parsed envelope and its signing
  // bytes, or the failure.
  std::expected<std::pair<messages::EdgeEnvelope, dadur_base::Bytes>, VerifyError> precheck(
      dadur_base::ByteView bytes);
  // Classifies a failed hybrid verification of `signing_key_id`'s envelope.
  static VerifyError classify_hybrid_failure(const std::string& text, const std::string& signing_key_id);

  std::size_t replay_entries() {
    std::lock_guard lock(replay_lock_);
    return replay_.size();
  }

 private:
  std::shared_ptr<VerifyDirectory> directory_;
  VerifyPipelineSettings settings_;
  std::mutex replay_lock_;  // held for one in-memory check or record, never across a wait
  ReplayWindow replay_;
};

}  // namespace dadur_edge::verify
