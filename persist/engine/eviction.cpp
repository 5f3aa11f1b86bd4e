#include "persist/engine/eviction.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <fmt/format.h>

#include "base/src/hex.hpp"
#include "base/src/log.hpp"
#include "dadur-keyring/src/signer.hpp"
#include "persist/engine/pqc_completion.hpp"
#include "persist/store/async.hpp"

namespace dadur_persist::federation::replication::eviction {

using dadur_persist::engine::Engine;
using dadur_persist::engine::Task;
namespace rfc3339 = dadur_base::rfc3339;
namespace bs = dadur_persist::engine::blob_store;
constexpr std::string_view kTarget = "dadur_persist::engine";

double normalized_half_life(double h) { return h > 0.0 ? h : HALF_LIFE_FLOOR; }

double eviction_score(const EvictionCandidate& c, const rfc3339::Instant& now, double half_life_days) {
  const double h = normalized_half_life(half_life_days);
  const auto span = now.to_sys() - c.last_accessed_at.to_sys();
  const std::int64_t age = std::chrono::duration_cast<std::chrono::seconds>(span).count();  // truncates toward zero
  const double factor = age <= 0 ? 1.0 : std::exp2(static_cast<double>(age) / (h * -86400.0));
  return static_cast<double>(c.access_count + 1) * factor;
}

void rank_candidates(std::vector<EvictionCandidate>& candidates, const rfc3339::Instant& now, double half_life_days) {
  std::stable_sort(candidates.begin(), candidates.end(), [&](const EvictionCandidate& a, const EvictionCandidate& b) {
    return eviction_score(a, now, half_life_days) < eviction_score(b, now, half_life_days);
  });
}

std::uint64_t eviction_target(std::uint64_t budget, double fraction) {
  const double product = static_cast<double>(budget) * fraction;
  if (!(product > 0.0)) return 0;
  if (product >= static_cast<double>(budget)) return budget;
  return static_cast<std::uint64_t>(product);
}

namespace {

// The node's holds attestations by the full digest they name in "evidence_refs": for each
// digest the newest one (the first listed on a tie).
std::map<std::string, types::Attestation> holds_map(const std::vector<types::Attestation>& listed) {
  std::map<std::string, types::Attestation> map;
  for (const auto& a : listed) {
    if (!a.attestation_type.starts_with("holds_bytes:sha256:")) continue;
    const auto* refs = a.attestation_envelope.find("evidence_refs");
    if (refs == nullptr || !refs->is_array()) continue;
    for (const auto& r : *refs->as_array()) {
      auto digest = r.as_string();
      if (!digest || digest->size() != 64 || !dadur_base::hex::is_lower_hex(*digest)) continue;
      auto it = map.find(std::string(*digest));
      if (it == map.end()) {
        map.emplace(std::string(*digest), a);
      } else if (a.asserted_at > it->second.asserted_at) {
        it->second = a;
      }
    }
  }
  return map;
}

}  // namespace

Task<std::expected<SweepReport, blobs::BlobError>> sweep_evictions_once(const Engine& engine) {
  using blobs::BlobError;
  const auto config = engine.replication_config();
  if (!config || config->storage_budget_bytes == UNLIMITED_BUDGET) co_return SweepReport{};
  auto& pool = dadur_persist::engine::blocking_pool();
  const auto backend = engine.backend();

  auto total = co_await store::run_blocking(pool, [&] { return bs::federation_blob_bytes(backend); });
  if (!total) co_return std::unexpected(total.error());
  const std::uint64_t target = eviction_target(config->storage_budget_bytes, config->evict_target_fraction);
  if (*total <= target) co_return SweepReport{*total, *total, 0, 0, 0};
  const std::uint64_t excess = *total - target;

  const double h = normalized_half_life(config->half_life_days);
  const auto now = rfc3339::Instant::now();

  std::string local_key;
  auto key = co_await engine.signing_key_id();
  local_key = key ? *key : std::string(engine.signer()->current_alias());

  auto candidates = co_await store::run_blocking(
      pool, [&] { return bs::sweep_candidates(backend, CANDIDATE_LIMIT, config->half_life_days); });
  if (!candidates) co_return std::unexpected(candidates.error());

  auto listed = co_await store::run_blocking(
      pool, [&] { return dadur_persist::engine::pqc::directory_of(backend)->list_attestations_by(local_key); });
  if (!listed) {
    co_return std::unexpected(BlobError::backend("sweeper: list_attestations_by failed: " + listed.error().to_string()));
  }
  const auto holds = holds_map(*listed);

  rank_candidates(*candidates, now, h);

  SweepReport report{*total, 0, 0, 0, 0};
  std::uint64_t freed = 0;
  for (const auto& victim : *candidates) {
    if (freed >= excess) break;
    const std::string hex = dadur_base::hex::encode(victim.sha256);
    enum class Outcome { None, Emitted, Failed } outcome = Outcome::None;
    std::optional<BlobError> failure;
    if (auto it = holds.find(hex); it != holds.end()) {
      auto input = types::EmitAttestationInput::with_envelope(
          "withdraws", withdraws_attestation_envelope(it->second.attestation_id, it->second.attestation_type));
      if (!engine.local_signer()) {
        outcome = Outcome::Failed;
        failure = BlobError::backend(
            "withdraws emit: Engine has no LocalSigner — a conformant federation-tier withdraws requires a hybrid "
            "(Ed25519 + ML-DSA-65) signer (federation rule: federation-tier rows are hybrid-signed)");
      } else {
        auto emitted = co_await engine.emit_attestation(*engine.local_signer(), std::move(input));
        if (emitted) {
          outcome = Outcome::Emitted;
        } else {
          outcome = Outcome::Failed;
          failure = BlobError::backend("withdraws emit_attestation: " + emitted.error().to_string());
        }
      }
    }
    auto deleted = co_await store::run_blocking(pool, [&] { return bs::delete_blob(backend, victim.sha256); });
    if (!deleted) co_return std::unexpected(deleted.error());
    if (*deleted) {
      ++report.rows_evicted;
      freed = (freed > std::numeric_limits<std::uint64_t>::max() - victim.size_bytes)
                  ? std::numeric_limits<std::uint64_t>::max()
                  : freed + victim.size_bytes;
    }
    if (outcome == Outcome::Emitted) ++report.withdraws_emitted;
    if (outcome == Outcome::Failed) {
      ++report.withdraws_failed;
      dadur_base::log::warn(kTarget, "dadur-persist v3.4.0 sweeper: withdraws emission failed",
                            {{"error", failure->to_string()}, {"sha256_prefix", hex.substr(0, 16)}});
    }
  }
  auto after = co_await store::run_blocking(pool, [&] { return bs::federation_blob_bytes(backend); });
  if (!after) co_return std::unexpected(after.error());
  report.bytes_after = *after;
  co_return report;
}

class Notifier {
 public:
  explicit Notifier(boost::asio::strand<boost::asio::any_io_executor> strand) : strand_(std::move(strand)) {}

  // Signals once: wakes the waiting task, or leaves a permit for its next wait.
  void notify_one() {
    boost::asio::post(strand_, [self = shared_from_this_()] {
      self->permit_ = true;
      if (self->timer_) self->timer_->cancel();
    });
  }
  // On the strand: consumes the permit.
  bool take_permit() {
    const bool p = permit_;
    permit_ = false;
    return p;
  }
  void set_timer(boost::asio::steady_timer* timer) { timer_ = timer; }
  const boost::asio::strand<boost::asio::any_io_executor>& strand() const { return strand_; }
  void bind_self(const std::shared_ptr<Notifier>& self) { self_ = self; }

 private:
  std::shared_ptr<Notifier> shared_from_this_() { return self_.lock(); }
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  std::weak_ptr<Notifier> self_;
  bool permit_ = false;
  boost::asio::steady_timer* timer_ = nullptr;
};

std::future<void> EvictionSweeper::stop() && {
  notifier_->notify_one();
  notifier_.reset();
  return std::move(join_);
}

namespace {

Task<void> sweeper_task(Engine engine, std::shared_ptr<Notifier> notifier, std::chrono::nanoseconds interval) {
  boost::asio::steady_timer timer(notifier->strand());
  for (;;) {
    if (notifier->take_permit()) break;
    timer.expires_after(interval);
    notifier->set_timer(&timer);
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    notifier->set_timer(nullptr);
    if (notifier->take_permit()) break;
    auto report = co_await sweep_evictions_once(engine);
    if (!report) {
      dadur_base::log::warn(kTarget, "dadur-persist v3.4.0 sweeper cycle failed", {{"error", report.error().to_string()}});
      continue;
    }
    if (report->rows_evicted != 0 || report->withdraws_emitted != 0 || report->bytes_before != report->bytes_after) {
      const std::uint64_t freed = report->bytes_before > report->bytes_after ? report->bytes_before - report->bytes_after : 0;
      dadur_base::log::info(kTarget, "dadur-persist v3.4.0 sweeper cycle",
                            {{"rows_evicted", report->rows_evicted},
                             {"bytes_freed", freed},
                             {"withdraws_emitted", report->withdraws_emitted},
                             {"withdraws_failed", report->withdraws_failed}});
    }
  }
  dadur_base::log::info(kTarget, "dadur-persist v3.4.0 sweeper: shutdown signal received");
}

}  // namespace

std::optional<EvictionSweeper> spawn_sweeper(const Engine& engine, boost::asio::any_io_executor executor) {
  const auto config = engine.replication_config();
  if (!config || config->storage_budget_bytes == UNLIMITED_BUDGET) return std::nullopt;
  auto strand = boost::asio::make_strand(executor);
  auto notifier = std::make_shared<Notifier>(strand);
  notifier->bind_self(notifier);
  const auto interval = std::max<std::chrono::nanoseconds>(config->sweeper_interval, std::chrono::seconds(1));
  auto join = boost::asio::co_spawn(strand, sweeper_task(engine, notifier, interval), boost::asio::use_future);
  return EvictionSweeper(std::move(join), std::move(notifier));
}

}  // namespace dadur_persist::federation::replication::eviction
