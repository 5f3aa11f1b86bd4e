// The probe-pattern observer and the sink of its detection events. This is the form the edge
// core builds on; inbound dispatch fills in the observation.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "edge/config.hpp"
#include "edge/verify.hpp"

namespace dadur_edge::detector {

// Stores the observer's detection events (the derived records store).
class EdgeDetectionAdmission {
 public:
  virtual ~EdgeDetectionAdmission() = default;
};

class ProbePatternObserver {
 public:
  ProbePatternObserver(std::shared_ptr<verify::VerifyDirectory> directory, config::ProbePatternSettings settings)
      : directory_(std::move(directory)), settings_(std::move(settings)) {}

  void set_reporting_key_id(std::string key_id) {
    std::lock_guard lock(mutex_);
    reporting_key_id_ = std::move(key_id);
  }
  void set_sink(std::shared_ptr<EdgeDetectionAdmission> sink) {
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
  }
  std::string reporting_key_id() const {
    std::lock_guard lock(mutex_);
    return reporting_key_id_;
  }
  std::shared_ptr<EdgeDetectionAdmission> sink() const {
    std::lock_guard lock(mutex_);
    return sink_;
  }
  const config::ProbePatternSettings& settings() const { return settings_; }

 private:
  std::shared_ptr<verify::VerifyDirectory> directory_;
  config::ProbePatternSettings settings_;
  mutable std::mutex mutex_;
  std::string reporting_key_id_;
  std::shared_ptr<EdgeDetectionAdmission> sink_;
};

}  // namespace dadur_edge::detector
