// The engine's derived records: the derived schema of its back end, through which it lists
// detection events for the signed read API (newest first, at most 1000).
#pragma once

#include <memory>

#include "persist/derived/derived.hpp"

namespace dadur_persist::engine {

struct BackendDispatch;

// The derived schema over the engine's back end.
std::unique_ptr<derived::DerivedSchema> derived_schema_of(const BackendDispatch& backend);

}  // namespace dadur_persist::engine
