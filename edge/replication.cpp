#include "edge/replication.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "base/src/json/codecs.hpp"
#include "base/src/json/record.hpp"

namespace dadur_edge::replication {

namespace wire_frame {

std::optional<std::expected<ReplicationMessage, FrameError>> try_unwrap(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() < 4 || std::string_view(reinterpret_cast<const char*>(bytes.data()), 4) != MAGIC) {
    return std::nullopt;
  }
  if (bytes.size() == 4) {
    return std::unexpected(FrameError{"replication frame truncated \u2014 magic present but version byte missing"});
  }
  const std::uint8_t version = bytes[4];
  if (version < 1 || version > 2) {
    return std::unexpected(FrameError{fmt::format("unsupported replication frame version: {}", version)});
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()) + 5, bytes.size() - 5);
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(text, ec);
  if (ec) return std::unexpected(FrameError{fmt::format("replication message decode: {}", ec.message())});
  const auto* obj = v.if_object();
  const boost::json::value* type = obj ? obj->if_contains("type") : nullptr;
  const boost::json::value* kind = obj ? obj->if_contains("kind") : nullptr;
  if (type == nullptr || !type->is_string()) {
    return std::unexpected(FrameError{"replication message decode: missing field `type`"});
  }
  if (kind == nullptr || !kind->is_string()) {
    return std::unexpected(FrameError{"replication message decode: missing field `kind`"});
  }
  return ReplicationMessage{std::string(type->as_string()), EnvelopeKind{std::string(kind->as_string())},
                            std::string(text)};
}

}  // namespace wire_frame

std::string RegistryError::to_string() const {
  if (kind == Kind::CoordinatorFull) {
    return fmt::format("coordinator inbound channel full for peer={} kind={}", peer, envelope_kind.name);
  }
  return fmt::format("replication protocol error: {}", protocol_error);
}

boost::asio::awaitable<void> ReplicationRegistry::insert(std::string peer, EnvelopeKind kind,
                                                         std::shared_ptr<ReplicationCoordinator> coordinator) {
  auto guard = co_await lock_.write();
  coordinators_[{std::move(peer), std::move(kind)}] = std::move(coordinator);
}

boost::asio::awaitable<std::shared_ptr<ReplicationCoordinator>> ReplicationRegistry::get(std::string_view peer,
                                                                                        const EnvelopeKind& kind) {
  auto guard = co_await lock_.read();
  auto it = coordinators_.find({std::string(peer), kind});
  co_return it == coordinators_.end() ? nullptr : it->second;
}

}  // namespace dadur_edge::replication

namespace dadur_edge::replication {

namespace {
namespace json = dadur_base::json;
using json::field;
using json::Tag;
}  // namespace

inline auto json_record(Tag<FountainHoldingClaim>) {
  using C = FountainHoldingClaim;
  return json::record<C>("FountainHoldingClaim", field("peer_id", &C::peer_id), field("content_id", &C::content_id),
                         field("symbol_ids", &C::symbol_ids), field("observed_at_unix_ms", &C::observed_at_unix_ms),
                         field("claim_version", &C::claim_version), field("signature", &C::signature),
                         field("signature_ml_dsa_65", &C::signature_ml_dsa_65), field("pqc_key_id", &C::pqc_key_id));
}

void ObservedClaims::upsert(FountainHoldingClaim claim) {
  auto& slot = by_content_[claim.content_id];
  std::string peer = claim.peer_id;
  slot.insert_or_assign(std::move(peer), Observed{std::move(claim), std::chrono::steady_clock::now()});
}

boost::asio::awaitable<void> FountainSwarmRuntime::register_observed_claim(FountainHoldingClaim claim) {
  auto guard = co_await claims_lock_.write();
  claims_.upsert(std::move(claim));
}

boost::asio::awaitable<std::optional<FountainHoldingClaim>> FountainSwarmRuntime::observed_claim(std::string content_id,
                                                                                                std::string peer_id) {
  auto guard = co_await claims_lock_.read();
  const auto& by = claims_.by_content();
  auto c = by.find(content_id);
  if (c == by.end()) co_return std::nullopt;
  auto p = c->second.find(peer_id);
  if (p == c->second.end()) co_return std::nullopt;
  co_return p->second.claim;
}

}  // namespace dadur_edge::replication

DADUR_JSON_DEFINE_RECORD_CODEC(dadur_edge::replication::FountainHoldingClaim)
