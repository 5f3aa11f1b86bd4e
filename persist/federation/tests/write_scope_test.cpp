// The directory's write-path cohort-scope check over a directory whose reads the test scripts:
// which reads happen, the decision, the warning and the errors.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/log.hpp"
#include "base/src/result.hpp"
#include "persist/federation/directory.hpp"
#include "persist/federation/tests/unused_directory.hpp"

namespace dadur_persist::federation {
namespace {

// Occurrence k-occ speaks for identity I; I is on the rosters of families F1, F2 and community Q;
// the key "solo" (no occurrence) is itself on community R. Every read is recorded; a read of the
// operation named in `fail_on` fails.
class GroupDirectory : public testing_support::UnusedDirectory {
 public:
  mutable std::vector<std::string> reads;
  std::string fail_on;

  Result<std::optional<IdentityOccurrence>> lookup_identity_for_occurrence(std::string_view key) const override {
    DADUR_TRY_VOID(read("lookup_identity_for_occurrence", key));
    if (key != "k-occ") return std::nullopt;
    IdentityOccurrence o;
    o.identity_key_id = "I";
    o.occurrence_key_id = "k-occ";
    return o;
  }
  Result<std::vector<Family>> list_families_for_member(std::string_view member) const override {
    DADUR_TRY_VOID(read("list_families_for_member", member));
    std::vector<Family> out;
    if (member == "I") {
      for (const char* id : {"F1", "F2"}) out.push_back(Family{.family_key_id = id});
    }
    return out;
  }
  Result<std::vector<Community>> list_communities_for_member(std::string_view member) const override {
    DADUR_TRY_VOID(read("list_communities_for_member", member));
    std::vector<Community> out;
    if (member == "I") out.push_back(Community{.community_key_id = "Q"});
    if (member == "solo") out.push_back(Community{.community_key_id = "R"});
    return out;
  }

 private:
  Result<void> read(std::string_view op, std::string_view argument) const {
    reads.push_back(std::string(op) + "(" + std::string(argument) + ")");
    if (op == fail_on) return std::unexpected(Error::backend(std::string(op) + ": disk I/O error"));
    return {};
  }
};

// The warnings written under the directory's target while alive.
class Warnings {
 public:
  Warnings() {
    token_ = dadur_base::log::add_observer([this](const dadur_base::log::Record& r) {
      if (r.target != "dadur_persist::federation") return;
      std::lock_guard lock(mutex_);
      records_.push_back(r);
    });
  }
  ~Warnings() { dadur_base::log::remove_observer(token_); }
  std::vector<dadur_base::log::Record> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(records_, {});
  }

 private:
  int token_ = 0;
  std::mutex mutex_;
  std::vector<dadur_base::log::Record> records_;
};

const std::vector<std::string> GROUP_READS_OCC = {"lookup_identity_for_occurrence(k-occ)",
                                                  "list_families_for_member(I)", "list_communities_for_member(I)"};

TEST(WriteCohortScope, DecidesFromTheWritersResolvedGroups) {
  struct Case {
    std::string writer;
    std::string scope;
    std::optional<std::string> target;
    std::string refusal;  // the reason's label, empty when admitted
    bool reads_groups;
  };
  const std::vector<Case> cases{
      // Scopes that need no membership: no read, whatever the target.
      {"k-occ", "self", std::nullopt, "", false},
      {"anyone", "federation", "F1", "", false},
      {"anyone", "species", std::nullopt, "", false},
      {"anyone", "biosphere", std::nullopt, "", false},
      {"anyone", "affiliations", std::nullopt, "", false},
      // The occurrence speaks for I, a member of F1, F2 and Q.
      {"k-occ", "family", "F1", "", true},
      {"k-occ", "family", "F2", "", true},
      {"k-occ", "family", "G", "scope_no_family_membership", true},
      {"k-occ", "family", std::nullopt, "scope_no_family_membership", true},
      {"k-occ", "community", "Q", "", true},
      {"k-occ", "family", "Q", "scope_no_family_membership", true},
      {"k-occ", "community", std::nullopt, "scope_no_community_membership", true},
      // A key with no occurrence row is its own identity.
      {"solo", "community", "R", "", true},
      {"solo", "family", "F1", "scope_no_family_membership", true},
      // Labels outside the vocabulary: refused without a read.
      {"k-occ", "Family", "F1", "scope_invalid_cohort_scope", false},
      {"k-occ", "", std::nullopt, "scope_invalid_cohort_scope", false},
      {"k-occ", "galaxy", std::nullopt, "scope_invalid_cohort_scope", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.writer + " " + c.scope + " " + c.target.value_or("(none)"));
    GroupDirectory dir;
    Warnings warnings;
    std::optional<std::string_view> target;
    if (c.target) target = *c.target;
    auto r = dir.check_write_cohort_scope_for(c.writer, "put_attestation", c.scope, target);
    if (c.reads_groups) {
      if (c.writer == "k-occ") {
        EXPECT_EQ(dir.reads, GROUP_READS_OCC);
      } else {
        EXPECT_EQ(dir.reads.size(), 3u);
      }
    } else {
      EXPECT_TRUE(dir.reads.empty());
    }
    auto logged = warnings.take();
    if (c.refusal.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_TRUE(logged.empty());
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), "federation_write_scope_refused");
    const auto* refused = r.error().get_if<Error::WriteScopeRefused>();
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->reason.code(), c.refusal);
    EXPECT_EQ(r.error().to_string(), "write-path cohort_scope refused: " + refused->reason.to_string());
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, dadur_base::log::Level::Warn);
    EXPECT_EQ(logged[0].message, "dadur-persist: write-path cohort_scope refused (AV-45)");
    // The target in debug form: Some("F1") (quoted again by the log's formatting) or None.
    const std::string target_text = c.target ? "target=\"Some(\\\"" + *c.target + "\\\")\"" : "target=None";
    EXPECT_NE(logged[0].fields.find("metric=persist_refused_write_scope_total"), std::string::npos) << logged[0].fields;
    EXPECT_NE(logged[0].fields.find("write_path=put_attestation"), std::string::npos) << logged[0].fields;
    EXPECT_NE(logged[0].fields.find("reason=" + c.refusal), std::string::npos) << logged[0].fields;
    EXPECT_NE(logged[0].fields.find(target_text), std::string::npos) << logged[0].fields;
  }
}

TEST(WriteCohortScope, RefusalTextsEndWithTheReason) {
  GroupDirectory dir;
  auto galaxy = dir.check_write_cohort_scope_for("k", "put_attestation", "galaxy", std::nullopt);
  ASSERT_FALSE(galaxy.has_value());
  EXPECT_EQ(galaxy.error().to_string(),
            "write-path cohort_scope refused: cohort_scope label is not in the closed VUV vocabulary: galaxy");
  auto empty = dir.check_write_cohort_scope_for("k", "put_attestation", "", std::nullopt);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().to_string(),
            "write-path cohort_scope refused: cohort_scope label is not in the closed VUV vocabulary: ");
  auto family = dir.check_write_cohort_scope_for("k-occ", "put_attestation", "family", "G");
  ASSERT_FALSE(family.has_value());
  EXPECT_EQ(family.error().to_string(),
            "write-path cohort_scope refused: caller's identity is not a member of any family containing the "
            "emitter's identity");
}

TEST(WriteCohortScope, DirectoryFailuresPassThroughWithoutAWarning) {
  for (const char* failing :
       {"lookup_identity_for_occurrence", "list_families_for_member", "list_communities_for_member"}) {
    SCOPED_TRACE(failing);
    GroupDirectory dir;
    dir.fail_on = failing;
    Warnings warnings;
    auto r = dir.check_write_cohort_scope_for("k-occ", "put_attestation", "community", "Q");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::backend(std::string(failing) + ": disk I/O error"));
    EXPECT_EQ(dir.reads.back().substr(0, dir.reads.back().find('(')), failing);  // no read after the failing one
    EXPECT_TRUE(warnings.take().empty());
  }
}

}  // namespace
}  // namespace dadur_persist::federation
