// The caller's scope of a scope-gated read: no key gives the anonymous scope at once; a key is
// resolved through the federation directory over the engine's back end.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "persist/ffi/engine.hpp"
#include "persist/ffi/errors.hpp"
#include "persist/scope/caller.hpp"

namespace dadur_persist::ffi {

// A failed directory read is ValueError "caller admission resolution failed: {}" around
// "admission resolution failed: {}" and the directory's text.
Task<std::expected<scope::CallerScope, PyException>> resolve_scope(engine::BackendDispatch backend,
                                                                   std::optional<std::string> caller_occurrence_key_id);

}  // namespace dadur_persist::ffi
