#include "persist/ingest/error.hpp"

#include <fmt/format.h>

#include "base/src/overloaded.hpp"
#include "persist/fountain/admit.hpp"
#include "persist/fountain/aggregation.hpp"

namespace dadur_persist::ingest {

namespace {

// The code a wrapped error of type E reports, or `fallback` when the wrapper holds another type.
template <typename E, typename Code>
std::string wrapped_code(const store::WrappedError& wrapped, Code code, std::string_view fallback) {
  if (const E* e = wrapped.get<E>()) return std::string(code(*e));
  return std::string(fallback);
}

}  // namespace

std::string store_error_kind(const store::Error& error) {
  return std::visit(
      dadur_base::Overloaded{
          [](const store::Error::Schema& s) {
            return wrapped_code<schema::Error>(s.error, [](const schema::Error& e) { return e.kind_code(); },
                                               "store_schema");
          },
          [](const store::Error::NotImplemented&) { return std::string("store_not_implemented"); },
          [](const store::Error::Backend&) { return std::string("store_backend"); },
          [](const store::Error::FountainAdmit& f) {
            return wrapped_code<fountain::admit::FountainAdmitError>(
                f.error, [](const auto& e) { return e.kind_token(); }, "fountain_admit");
          },
          [](const store::Error::FountainIntegrity&) { return std::string("fountain_integrity"); },
          [](const store::Error::AggregationMetaRejected& a) {
            return wrapped_code<fountain::aggregation::AggregationMetaError>(
                a.error, [](const auto& e) { return e.code(); }, "aggregation_meta");
          },
          [](const store::Error::Migration&) { return std::string("store_migration"); },
      },
      error.payload());
}

std::string IngestError::to_string() const {
  return std::visit(
      dadur_base::Overloaded{
          [](const Schema& e) { return "schema: " + e.error.to_string(); },
          [](const Verify& e) { return "verify: " + e.error.to_string(); },
          [](const Scrub& e) { return "scrub: " + e.error.to_string(); },
          [](const Store& e) { return "store: " + e.error.to_string(); },
          [](const Sign& e) { return "sign: " + e.text; },
          [](const WriteScopeRefused& e) { return "scope: " + e.reason.to_string(); },
          [](const PipelineInvariant& e) { return fmt::format("pipeline invariant {}: {}", e.kind, e.detail); },
      },
      value_);
}

std::string IngestError::kind() const {
  return std::visit(dadur_base::Overloaded{
                        [](const Schema& e) { return std::string(e.error.kind_code()); },
                        [](const Verify& e) { return std::string(e.error.kind_code()); },
                        [](const Scrub& e) { return std::string(e.error.kind()); },
                        [](const Store& e) { return store_error_kind(e.error); },
                        [](const Sign&) { return std::string("sign_keyring"); },
                        [](const WriteScopeRefused&) { return std::string("write_scope_refused"); },
                        [](const PipelineInvariant& e) { return e.kind; },
                    },
                    value_);
}

std::optional<std::string> IngestError::detail() const {
  if (const auto* s = get_if<Schema>()) return s->error.detail();
  if (const auto* w = get_if<WriteScopeRefused>()) return std::string(w->reason.code());
  if (const auto* p = get_if<PipelineInvariant>()) return p->detail;
  return std::nullopt;
}

}  // namespace dadur_persist::ingest
