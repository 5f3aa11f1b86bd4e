#include "dadur-verify-core/src/vuv_outbox.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "base/src/json/parse.hpp"
#include "base/src/json/write.hpp"
#include "testing/src/testing.hpp"

namespace dadur_verify_core::vuv_outbox {
namespace {

namespace json = dadur_base::json;

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  void set(const char* name, const char* value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

SignedVuvObject sample() {
  auto body = json::parse(R"({"z":1,"a":{"k":[1,"two"]}})");
  return SignedVuvObject::create("federation_key_record", "user-abc", "2026-06-23T03:49:12.759189721+00:00", *body);
}

TEST(SignedVuvObject, WrittenFormsReadBack) {
  const SignedVuvObject object = sample();
  EXPECT_EQ(object.schema, "dadur.vuv.signed-object.v1");
  EXPECT_FALSE(object.signatures);
  const std::string compact = object.to_compact_text();
  EXPECT_EQ(compact,
            R"({"schema":"dadur.vuv.signed-object.v1","kind":"federation_key_record","key_id":"user-abc",)"
            R"("created_at":"2026-06-23T03:49:12.759189721+00:00","body":{"a":{"k":[1,"two"]},"z":1}})");
  const std::string indented = object.to_indented_text();
  EXPECT_TRUE(indented.starts_with("{\n  \"schema\": \"dadur.vuv.signed-object.v1\",\n  \"kind\": "));
  EXPECT_NE(indented.back(), '\n');
  const std::string from_value = json::to_text(object.to_value());
  for (const std::string& text : {compact, indented, from_value}) {
    auto back = SignedVuvObject::from_text(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, object);
    EXPECT_EQ(back->to_value().as_object()->size(), 5u);
  }
  auto from_slice = SignedVuvObject::from_slice(dadur_base::as_bytes(compact));
  ASSERT_TRUE(from_slice);
  EXPECT_EQ(*from_slice, object);

  SignedVuvObject signed_object = object;
  signed_object.signatures = VuvSignatures{"ed", "pq"};
  EXPECT_TRUE(signed_object.to_compact_text().ends_with(R"(,"signatures":{"ed25519":"ed","ml_dsa_65":"pq"}})"));
  EXPECT_EQ(*SignedVuvObject::from_text(signed_object.to_indented_text()), signed_object);

  auto empty_body = SignedVuvObject::create("k", "i", "t", json::Object{});
  EXPECT_TRUE(empty_body.to_indented_text().ends_with("\"body\": {}\n}"));
}

TEST(SignedVuvObject, Readers) {
  const std::string head = R"("schema":"s","kind":"k","key_id":"i","created_at":"t")";
  auto null_signatures = SignedVuvObject::from_text("{" + head + R"(,"body":1,"signatures":null})");
  ASSERT_TRUE(null_signatures);
  EXPECT_FALSE(null_signatures->signatures);
  auto extra = SignedVuvObject::from_text("{" + head + R"(,"body":[],"version_note":"x"})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->to_compact_text().find("version_note"), std::string::npos);
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {"{" + head + R"(,"signatures":{"ed25519":"a","ml_dsa_65":"b"}})", "missing field `body`"},
      {"{" + head + R"(,"body":1,"signatures":{"ed25519":"a"}})", "missing field `ml_dsa_65`"},
      {"{" + head + R"(,"body":1,"kind":"again"})", "duplicate field `kind`"},
      {R"({"schema":1})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = SignedVuvObject::from_text(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

TEST(Outbox, RootDirectoryRules) {
  ScopedEnv env;
  env.set("DADUR_HOME", "/x");
  EXPECT_EQ(vuv_outbox(), std::filesystem::path("/x/vuv/outbox"));
  EXPECT_EQ(keys_dir(), std::filesystem::path("/x/keys"));
  env.set("DADUR_HOME", "");
  env.set("HOME", "/home/u");
  EXPECT_EQ(dadur_root(), std::filesystem::path("/home/u/dadur"));
  env.set("HOME", "");
  EXPECT_EQ(dadur_root(), std::filesystem::path("dadur"));
  env.set("HOME", nullptr);
  env.set("USERPROFILE", "/profile");
  EXPECT_EQ(dadur_root(), std::filesystem::path("/profile/dadur"));
  env.set("USERPROFILE", nullptr);
  EXPECT_EQ(dadur_root(), std::filesystem::path("./dadur"));
}

TEST(Outbox, ObjectPathsAreFileSafe) {
  ScopedEnv env;
  env.set("DADUR_HOME", "/r");
  EXPECT_EQ(object_path("federation_key_record", "user-abc"), std::filesystem::path("/r/vuv/outbox/federation_key_record/user-abc.json"));
  EXPECT_EQ(object_path("k", "a/b c\xC3\xA9.d"), std::filesystem::path("/r/vuv/outbox/k/a_b_c_.d.json"));
  EXPECT_EQ(object_path("..", ".."), std::filesystem::path("/r/vuv/outbox/__/__.json"));
  EXPECT_EQ(sanitize_component("."), "_");
}

TEST(Outbox, WritesAndReplacesFiles) {
  dadur_testing::TempDir dir;
  ScopedEnv env;
  env.set("DADUR_HOME", dir.path().c_str());
  SignedVuvObject object = sample();
  auto path = object.write_to_outbox("user-abc");
  ASSERT_TRUE(path) << path.error().to_string();
  EXPECT_EQ(*path, dir.path() / "vuv/outbox/federation_key_record/user-abc.json");
  object.key_id = "replaced";
  ASSERT_TRUE(object.write_to_outbox("user-abc"));
  std::ifstream in(*path);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, object.to_indented_text());
  EXPECT_EQ(content.find("signatures"), std::string::npos);

  // A file where the kind's directory should be.
  std::ofstream(dir.path() / "vuv/outbox/blocked") << "x";
  auto blocked = SignedVuvObject::create("blocked", "i", "t", 1).write_to_outbox("n");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().to_string(), "Integrity check error: VUV outbox io: Not a directory (os error 20)");
}

}  // namespace
}  // namespace dadur_verify_core::vuv_outbox
