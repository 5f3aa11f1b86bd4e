#include "persist/store/error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using dadur_persist::store::Error;
using dadur_persist::store::WrappedError;

// Stand-ins for the errors of other components that the store error wraps.
struct AdmitError {
  std::string text;
  std::string to_string() const { return text; }
};

TEST(StoreError, DisplayTexts) {
  struct Case {
    Error error;
    std::string display;
  };
  Case cases[] = {
      {Error{Error::Backend{""}}, "backend: "},
      {Error{Error::Backend{"sqlite open: unable to open database file"}},
       "backend: sqlite open: unable to open database file"},
      {Error{Error::NotImplemented{"put_fountain_content"}}, "not implemented: put_fountain_content"},
      {Error{Error::FountainIntegrity{"stored symbol 3 sha256 aa != signed hash bb"}},
       "fountain integrity: stored symbol 3 sha256 aa != signed hash bb"},
      {Error{Error::Schema{WrappedError(AdmitError{"missing field `trace_id`"})}}, "schema: missing field `trace_id`"},
      {Error{Error::FountainAdmit{WrappedError(AdmitError{"duplicate symbol_id 4 in the provided set"})}},
       "fountain admission rejected: duplicate symbol_id 4 in the provided set"},
      {Error{Error::AggregationMetaRejected{WrappedError(AdmitError{"bad fan-in"})}},
       "aggregation meta rejected: bad fan-in"},
      {Error{Error::Migration{"42P07", "migrations: [42P07] `error applying migration V1__x`, `ERROR: relation exists`"}},
       "migration: migrations: [42P07] `error applying migration V1__x`, `ERROR: relation exists`"},
      {Error{Error::Migration{std::nullopt, "sqlite migrations: migration V9__x is missing from the filesystem"}},
       "migration: sqlite migrations: migration V9__x is missing from the filesystem"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.display);
}

TEST(StoreError, DebugFormListsSqlstateBeforeDetail) {
  Error sqlite{Error::Migration{std::nullopt, "sqlite migrations: boom"}};
  EXPECT_EQ(sqlite.debug_string(), "Migration { sqlstate: None, detail: \"sqlite migrations: boom\" }");
  Error pg{Error::Migration{"42P07", "migrations: [42P07] x"}};
  EXPECT_EQ(pg.debug_string(), "Migration { sqlstate: Some(\"42P07\"), detail: \"migrations: [42P07] x\" }");
  EXPECT_EQ(Error{Error::Backend{"a \"b\""}}.debug_string(), "Backend(\"a \\\"b\\\"\")");
}

TEST(StoreError, CauseIsTheWrappedAdmissionErrorOnly) {
  Error admit{Error::FountainAdmit{WrappedError(AdmitError{"unsupported fountain manifest_version 9"})}};
  ASSERT_NE(admit.cause(), nullptr);
  ASSERT_NE(admit.cause()->get<AdmitError>(), nullptr);
  EXPECT_EQ(admit.cause()->get<AdmitError>()->text, "unsupported fountain manifest_version 9");

  Error schema{Error::Schema{WrappedError(AdmitError{"x"})}};
  EXPECT_EQ(schema.cause(), nullptr);
  EXPECT_NE(schema.get<Error::Schema>()->error.get<AdmitError>(), nullptr);
  EXPECT_EQ(Error{Error::Backend{"x"}}.cause(), nullptr);
}

}  // namespace
