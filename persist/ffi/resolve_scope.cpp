#include "persist/ffi/resolve_scope.hpp"

#include "persist/engine/pqc_completion.hpp"
#include "persist/federation/directory.hpp"
#include "persist/scope/admission.hpp"
#include "persist/store/async.hpp"

namespace dadur_persist::ffi {

Task<std::expected<scope::CallerScope, PyException>> resolve_scope(engine::BackendDispatch backend,
                                                                   std::optional<std::string> caller_occurrence_key_id) {
  if (!caller_occurrence_key_id) co_return scope::CallerScope::anonymous();
  auto work = [&backend, &caller_occurrence_key_id] {
    return scope::build_caller_admission(*engine::pqc::directory_of(backend), *caller_occurrence_key_id);
  };
  auto admission = co_await store::run_blocking(engine::blocking_pool(), std::move(work));
  if (!admission) {
    co_return std::unexpected(
        PyException{PyExc_ValueError, "caller admission resolution failed: " + admission.error().to_string()});
  }
  co_return scope::CallerScope(std::move(*admission));
}

}  // namespace dadur_persist::ffi
