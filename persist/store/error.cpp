#include "persist/store/error.hpp"

#include <fmt/format.h>

#include "base/src/debug_quote.hpp"
#include "base/src/overloaded.hpp"

namespace dadur_persist::store {

std::string Error::to_string() const {
  return std::visit(
      dadur_base::Overloaded{
          [](const Schema& v) { return "schema: " + v.error.to_string(); },
          [](const NotImplemented& v) { return std::string("not implemented: ") + v.text; },
          [](const Backend& v) { return "backend: " + v.text; },
          [](const FountainAdmit& v) { return "fountain admission rejected: " + v.error.to_string(); },
          [](const FountainIntegrity& v) { return "fountain integrity: " + v.text; },
          [](const AggregationMetaRejected& v) { return "aggregation meta rejected: " + v.error.to_string(); },
          [](const Migration& v) { return "migration: " + v.detail; },
      },
      payload_);
}

std::string Error::debug_string() const {
  using dadur_base::debug_quote;
  return std::visit(
      dadur_base::Overloaded{
          [](const Schema& v) { return fmt::format("Schema({})", v.error.to_string()); },
          [](const NotImplemented& v) { return fmt::format("NotImplemented({})", debug_quote(v.text)); },
          [](const Backend& v) { return fmt::format("Backend({})", debug_quote(v.text)); },
          [](const FountainAdmit& v) { return fmt::format("FountainAdmit({})", v.error.to_string()); },
          [](const FountainIntegrity& v) { return fmt::format("FountainIntegrity({})", debug_quote(v.text)); },
          [](const AggregationMetaRejected& v) {
            return fmt::format("AggregationMetaRejected({})", v.error.to_string());
          },
          [](const Migration& v) {
            std::string sqlstate = v.sqlstate ? fmt::format("Some({})", debug_quote(*v.sqlstate)) : "None";
            return fmt::format("Migration {{ sqlstate: {}, detail: {} }}", sqlstate, debug_quote(v.detail));
          },
      },
      payload_);
}

const WrappedError* Error::cause() const {
  if (const auto* v = get<FountainAdmit>()) return &v->error;
  if (const auto* v = get<AggregationMetaRejected>()) return &v->error;
  return nullptr;
}

}  // namespace dadur_persist::store
