// Directory replication as the edge's inbound loop sees it: recognising a replication wire frame
// and handing its message to the coordinator registered for (peer, kind). The coordinators
// themselves belong to the replication layer; this is the form the edge core routes through.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/src/json/fwd.hpp"

#include "base/src/async/mutex.hpp"

namespace dadur_edge::replication {

// The kind of a replicated directory envelope, by its name ("Organization", ...).
struct EnvelopeKind {
  std::string name;
  auto operator<=>(const EnvelopeKind&) const = default;
};
// The debug form: the name.
inline const std::string& debug_string(const EnvelopeKind& kind) { return kind.name; }

// One replication message: "type" (summary, fetch, deliver, diff), "kind", and the JSON text.
struct ReplicationMessage {
  std::string type;
  EnvelopeKind kind;
  std::string json_text;
};

namespace wire_frame {
inline constexpr std::string_view MAGIC = "KRPL";

// The error of a damaged replication frame.
struct FrameError {
  std::string text;
};

// Not a frame (fewer than 4 bytes or no magic): nullopt. A damaged frame: the error ("replication
// frame truncated — magic present but version byte missing", an unsupported version, or the
// message's decode error). Otherwise the message.
std::optional<std::expected<ReplicationMessage, FrameError>> try_unwrap(const std::vector<std::uint8_t>& bytes);
}  // namespace wire_frame

struct RegistryError {
  enum class Kind : std::uint8_t { CoordinatorFull, Protocol };
  Kind kind = Kind::Protocol;
  std::string peer;
  EnvelopeKind envelope_kind;
  std::string protocol_error;
  // "coordinator inbound channel full for peer={} kind={:?}" or "replication protocol error: {}".
  std::string to_string() const;
};

class ReplicationCoordinator {
 public:
  virtual ~ReplicationCoordinator() = default;
  // Offers the message to the coordinator's bounded inbound queue without waiting; false when
  // the queue is full or closed (the message is dropped).
  virtual bool deliver_inbound(ReplicationMessage message) = 0;
};

class ReplicationRegistry {
 public:
  boost::asio::awaitable<void> insert(std::string peer, EnvelopeKind kind,
                                      std::shared_ptr<ReplicationCoordinator> coordinator);
  boost::asio::awaitable<std::shared_ptr<ReplicationCoordinator>> get(std::string_view peer, const EnvelopeKind& kind);

 private:
  dadur_base::async::AsyncRwLock lock_;
  std::map<std::pair<std::string, EnvelopeKind>, std::shared_ptr<ReplicationCoordinator>> coordinators_;
};

// A peer's claim to hold symbols of a fountain-coded content.
struct FountainHoldingClaim {
  std::string peer_id;
  std::string content_id;
  std::vector<std::uint32_t> symbol_ids;
  std::uint64_t observed_at_unix_ms = 0;
  std::uint32_t claim_version = 0;
  std::string signature;
  std::optional<std::string> signature_ml_dsa_65;
  std::optional<std::string> pqc_key_id;
  bool operator==(const FountainHoldingClaim&) const = default;
};

// The claims seen from peers, by content then peer; a later claim for the same pair replaces the
// earlier one.
class ObservedClaims {
 public:
  struct Observed {
    FountainHoldingClaim claim;
    std::chrono::steady_clock::time_point observed_at;
  };
  void upsert(FountainHoldingClaim claim);
  const std::map<std::string, std::map<std::string, Observed>>& by_content() const { return by_content_; }

 private:
  std::map<std::string, std::map<std::string, Observed>> by_content_;
};

// The running fountain swarm (held by the edge once installed).
class FountainSwarmRuntime {
 public:
  virtual ~FountainSwarmRuntime() = default;
  // Records a claim under the write side of the observed-claims lock.
  virtual boost::asio::awaitable<void> register_observed_claim(FountainHoldingClaim claim);
  // A copy of the claim of (content, peer), if one was observed.
  boost::asio::awaitable<std::optional<FountainHoldingClaim>> observed_claim(std::string content_id, std::string peer_id);

 private:
  dadur_base::async::AsyncRwLock claims_lock_;
  ObservedClaims claims_;
};

}  // namespace dadur_edge::replication

DADUR_JSON_DECLARE_CODEC(dadur_edge::replication::FountainHoldingClaim)
