#include "persist/pipeline/pipeline.hpp"

#include <fmt/format.h>

namespace dadur_persist::pipeline {

std::string Error::to_string() const {
  struct Display {
    std::string operator()(const StageRejected& e) const {
      return fmt::format("stage rejected envelope: {}: {}", e.stage, e.reason);
    }
    std::string operator()(const StageExternal& e) const { return fmt::format("stage external: {}: {}", e.stage, e.error); }
    std::string operator()(const Internal& e) const { return fmt::format("pipeline internal: {}", e.message); }
    std::string operator()(const MissingDependency& e) const {
      return fmt::format("missing dependency: {} requires {}", e.stage, e.requires_);
    }
  };
  return std::visit(Display{}, value_);
}

}  // namespace dadur_persist::pipeline
