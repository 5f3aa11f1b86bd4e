// Inbound verification: the edge's narrow view of the federation directory and the pipeline that
// checks an inbound envelope (size, parse, destination, replay window, hybrid signature). This
// is the form the edge core builds on; inbound dispatch fills in the checks.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "edge/message_types.hpp"
#include "persist/verify/hybrid.hpp"
#include "persist/verify/key_directory.hpp"

namespace dadur_edge::verify {

// What verification, the roriri-carrier gate and the probe-pattern observer read of the
// federation directory.
class VerifyDirectory : public dadur_persist::verify::key_directory::KeyDirectory {
 public:
  ~VerifyDirectory() override = default;
};

// What the verified feed carries for every accepted envelope.
struct VerifiedEnvelopeSnapshot {
  std::string signing_key_id;
  messages::MessageType message_type = messages::MessageType::InlineText;
  std::array<std::uint8_t, 32> body_sha256{};
  std::string transport_id;
  std::chrono::system_clock::time_point received_at;
};

struct VerifyPipelineSettings {
  dadur_persist::verify::hybrid::HybridPolicy policy = dadur_persist::verify::hybrid::HybridPolicy::strict();
  std::string local_key_id;
  std::uint64_t max_body_bytes = 8 * 1024 * 1024;
  std::uint64_t replay_window_seconds = 300;
  std::uint64_t replay_window_capacity = 100'000;
};

class VerifyPipeline {
 public:
  VerifyPipeline(std::shared_ptr<VerifyDirectory> directory, VerifyPipelineSettings settings)
      : directory_(std::move(directory)), settings_(std::move(settings)) {}

  const std::shared_ptr<VerifyDirectory>& directory() const { return directory_; }
  const VerifyPipelineSettings& settings() const { return settings_; }

 private:
  std::shared_ptr<VerifyDirectory> directory_;
  VerifyPipelineSettings settings_;
};

}  // namespace dadur_edge::verify
