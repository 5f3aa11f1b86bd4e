// The caller as every read operation receives it: nobody (an anonymous read, no key given) or
// one admission of the presented key.
#pragma once

#include <optional>
#include <utility>

#include "persist/scope/admission.hpp"

namespace dadur_persist::scope {

class CallerScope {
 public:
  // The anonymous caller: rows under the open labels only.
  CallerScope() = default;
  explicit CallerScope(CallerAdmission admission) : admission_(std::move(admission)) {}
  static CallerScope anonymous() { return CallerScope(); }

  bool is_anonymous() const { return !admission_.has_value(); }
  const std::optional<CallerAdmission>& admission() const { return admission_; }

  bool operator==(const CallerScope&) const = default;

 private:
  std::optional<CallerAdmission> admission_;
};

}  // namespace dadur_persist::scope
