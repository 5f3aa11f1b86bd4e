// The stage pipeline: an ordered list of asynchronous stages run over one envelope and a shared
// state, stopping at the first stage that fails. The edge runs one over outgoing inline-text
// messages; no stage ships with the system.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "persist/pipeline/classify.hpp"
#include "persist/pipeline/extract/features.hpp"

namespace dadur_persist::pipeline {

// The failure of a pipeline run, produced by a stage.
class Error {
 public:
  struct StageRejected {
    std::string_view stage;  // a static text
    std::string reason;
  };
  struct StageExternal {
    std::string_view stage;  // a static text
    std::string error;
  };
  struct Internal {
    std::string message;
  };
  struct MissingDependency {
    std::string_view stage;     // a static text
    std::string_view requires_;  // a static text: the stage it needs
  };
  using Variant = std::variant<StageRejected, StageExternal, Internal, MissingDependency>;

  template <typename T>
    requires std::is_constructible_v<Variant, T&&>
  Error(T&& v) : value_(std::forward<T>(v)) {}  // NOLINT(google-explicit-constructor)

  const Variant& value() const { return value_; }
  template <typename T>
  const T* get_if() const { return std::get_if<T>(&value_); }

  // "stage rejected envelope: {stage}: {reason}", "stage external: {stage}: {error}",
  // "pipeline internal: {message}", "missing dependency: {stage} requires {requires}".
  std::string to_string() const;

 private:
  Variant value_;
};

// What the stages of one run share; the caller creates it empty for each run.
struct PipelineState {
  classify::Classifications classifications;
  std::vector<std::string> stages;
  std::optional<extract::features::Features> features;
  std::uint64_t fields_modified = 0;
  bool pii_scrubbed = false;
};

using RunResult = std::expected<void, Error>;

// A stage as the pipeline sees it. The pipeline only ever calls run; the name and the names
// of the stages it depends on are there for whoever assembles a pipeline.
template <typename E>
class ErasedStage {
 public:
  virtual ~ErasedStage() = default;
  virtual std::string_view name() const = 0;
  virtual std::span<const std::string_view> dependencies() const = 0;
  // Reads and may rewrite the envelope and the state, which stay borrowed until the returned
  // computation completes.
  virtual boost::asio::awaitable<RunResult> run(E& envelope, PipelineState& state) const = 0;
};

template <typename E>
class Pipeline {
 public:
  Pipeline() = default;
  Pipeline(Pipeline&&) noexcept = default;
  Pipeline& operator=(Pipeline&&) noexcept = default;

  // Appends a stage; stages run in the order they were added.
  Pipeline& add(std::unique_ptr<ErasedStage<E>> stage) {
    stages_.push_back(std::move(stage));
    return *this;
  }
  std::size_t size() const { return stages_.size(); }
  bool empty() const { return stages_.empty(); }

  // Runs the stages one after another, each awaited to completion before the next starts, and
  // completes with the error of the first stage that fails (the later ones do not run). The
  // envelope and state keep whatever the stages wrote, also after a failure. The pipeline is
  // shared read-only and may serve several runs at once, each with its own envelope and state.
  boost::asio::awaitable<RunResult> run(E& envelope, PipelineState& state) const {
    for (const auto& stage : stages_) {
      auto result = co_await stage->run(envelope, state);
      if (!result) co_return result;
    }
    co_return RunResult{};
  }

 private:
  std::vector<std::unique_ptr<ErasedStage<E>>> stages_;
};

}  // namespace dadur_persist::pipeline
