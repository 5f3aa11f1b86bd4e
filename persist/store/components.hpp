// The replaceable components both back ends carry beside their connection(s): the schema
// resolver, the hardware-attestation policy, the admission gate, the perceptual-hash matcher,
// the two result caches and the inline blob cap. Each slot is a reader-writer lock over a
// shared handle: readers take the read lock only to copy the handle, then use the copy; a
// replacement takes the write lock. The components themselves belong to the admission, blob
// and read-model code, which fill their slots; this core only declares and holds them.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace dadur_persist::federation::schema_resolver {
class SchemaResolver;
}
namespace dadur_persist::federation::hardware_attestation {
class HardwareAttestationPolicy;
}
namespace dadur_persist::federation::replication::admission {
class AdmissionGate;
}
namespace dadur_persist::federation::blobs {
class PerceptualHashMatcher;
}
namespace dadur_persist::cache {
template <typename V>
class Cache;
}
namespace dadur_persist::vuv::aggregates::repository {
struct RepositoryStatistics;
}
namespace dadur_persist::vuv::aggregates::scoring {
struct ScoringFactorAggregate;
}

namespace dadur_persist::store {

template <typename T>
class Slot {
 public:
  Slot() = default;
  explicit Slot(std::shared_ptr<T> value) : value_(std::move(value)) {}

  // A copy of the handle (null when the slot is empty).
  std::shared_ptr<T> read() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  void replace(std::shared_ptr<T> value) {
    std::unique_lock lock(mutex_);
    value_.swap(value);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<T> value_;
};

// 1,048,576 bytes: the largest inline blob body the blob write accepts.
inline constexpr std::size_t DEFAULT_INLINE_BLOB_CAP = std::size_t{1} << 20;

struct Components {
  // Filled at construction by the admission code (a no-op resolver, the default policy).
  Slot<const federation::schema_resolver::SchemaResolver> schema_resolver;
  Slot<const federation::hardware_attestation::HardwareAttestationPolicy> hardware_attestation_policy;
  // Empty at construction. A gate is immutable once built, so sharing it is as good as a copy.
  Slot<const federation::replication::admission::AdmissionGate> admission_gate;
  Slot<const federation::blobs::PerceptualHashMatcher> perceptual_hash_matcher;
  // The result caches guard themselves; the read model creates them empty.
  Slot<cache::Cache<vuv::aggregates::repository::RepositoryStatistics>> repository_statistics_cache;
  Slot<cache::Cache<std::vector<vuv::aggregates::scoring::ScoringFactorAggregate>>> scoring_factors_cache;
  std::size_t inline_blob_cap = DEFAULT_INLINE_BLOB_CAP;
  // The key id the engine over this back end signs with, once known: the directory asks a
  // revocation scrub-signed by it for both signature halves. Empty until the engine sets it.
  Slot<const std::string> engine_key_id;
};

// The component slots of a back end and their two read accessors.
class ComponentHolder {
 public:
  Components& components() const { return *components_; }
  // A shared handle to the installed schema resolver.
  std::shared_ptr<const federation::schema_resolver::SchemaResolver> schema_resolver() const {
    return components_->schema_resolver.read();
  }
  // The installed admission gate, or null.
  std::shared_ptr<const federation::replication::admission::AdmissionGate> admission_gate() const {
    return components_->admission_gate.read();
  }
  std::size_t inline_blob_cap() const { return components_->inline_blob_cap; }

 private:
  std::unique_ptr<Components> components_ = std::make_unique<Components>();
};

}  // namespace dadur_persist::store
