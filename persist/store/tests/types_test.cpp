// The shared row types: verification source texts, key-registration outcomes and the JSON form
// of a model-call row.
#include <gtest/gtest.h>

#include <cmath>

#include "base/src/base64.hpp"
#include "persist/store/public_key.hpp"
#include "persist/store/types.hpp"
#include "testing/src/testing.hpp"

namespace {

using namespace dadur_persist::store;
using namespace dadur_persist::store::types;

TEST(VerificationSourceText, OnlyTheExactWireTexts) {
  EXPECT_EQ(verification_source_from_wire_str("persist"), VerificationSource::Persist);
  EXPECT_EQ(verification_source_from_wire_str("edge"), VerificationSource::Edge);
  for (const char* other : {"Edge", "PERSIST", "persist ", ""}) {
    EXPECT_FALSE(verification_source_from_wire_str(other).has_value()) << other;
  }
  EXPECT_EQ(wire_str(VerificationSource::Edge), "edge");
}

TEST(KeyRegistration, ClassifiesByTextNotByKey) {
  EXPECT_TRUE(std::holds_alternative<Registered>(classify_key_registration(true, std::string("a"), "b")));
  EXPECT_TRUE(std::holds_alternative<AlreadyRegistered>(classify_key_registration(false, std::string("k="), "k=")));
  EXPECT_TRUE(std::holds_alternative<AlreadyRegistered>(classify_key_registration(false, std::nullopt, "k=")));
  // The same key in two base64 spellings is a collision: texts are compared.
  const std::string stored = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
  auto outcome = classify_key_registration(false, stored, "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo");
  ASSERT_TRUE(std::holds_alternative<RotationCollision>(outcome));
  const auto& fingerprint = std::get<RotationCollision>(outcome).existing_key_fingerprint;
  const auto expected = dadur_testing::run_python(dadur_testing::system_python(),
                                                  "import hashlib, sys\n"
                                                  "print(hashlib.sha256(sys.stdin.read().encode()).hexdigest(), end='')\n",
                                                  stored);
  EXPECT_EQ(fingerprint, expected);
  EXPECT_EQ(status_text(outcome), "rotation_collision");
  EXPECT_EQ(status_text(Registered{}), "registered");
  EXPECT_EQ(status_text(AlreadyRegistered{}), "already_registered");
}

TEST(TraceLlmCallRowJson, MembersInOrderWithNullsAndShortestNumbers) {
  TraceLlmCallRow row{
      .trace_id = "t\"1",
      .thought_id = "th",
      .parent_event_id = 42,
      .parent_event_type = dadur_persist::schema::ReasoningEventType::DmaResults,
      .parent_attempt_index = 1,
      .attempt_index = 4294967295u,
      .ts = {1714564800, 0},  // 12:00:00 exactly
      .duration_ms = std::nan(""),
      .handler_name = "h",
      .service_name = "s",
      .prompt_tokens = -3,
      .status = dadur_persist::schema::LlmCallStatus::RateLimited,
  };

  auto second = row;
  second.ts = {1714564800, 500'000'000};
  second.duration_ms = 0.1;
  second.cost_usd = 1e16;

  const auto out = dadur_testing::run_python(
      dadur_testing::system_python(),
      "import json, sys\n"
      "for line in sys.stdin.read().splitlines():\n"
      "    d = json.loads(line)\n"
      "    print(len(d), ','.join(d))\n"
      "    print(d['ts'], d['duration_ms'], d['cost_usd'], d['attempt_index'], d['parent_event_type'], d['status'],"
      " d['task_id'], d['trace_id'], d['prompt_tokens'])\n",
      row.to_json() + "\n" + second.to_json());
  const std::string members =
      "26 trace_id,thought_id,task_id,parent_event_id,parent_event_type,parent_attempt_index,attempt_index,ts,"
      "duration_ms,handler_name,service_name,model,base_url,response_model,prompt_tokens,completion_tokens,"
      "prompt_bytes,completion_bytes,cost_usd,status,error_class,attempt_count,retry_count,prompt_hash,prompt,"
      "response_text\n";
  EXPECT_EQ(out, members + "2024-05-01T12:00:00Z None None 4294967295 DMA_RESULTS rate_limited None t\"1 -3\n" +
                     members + "2024-05-01T12:00:00.500Z 0.1 1e+16 4294967295 DMA_RESULTS rate_limited None t\"1 -3\n");
}

TEST(PublicKeyDecoding, StandardPaddedBase64Of32BytesOnACurvePoint) {
  // RFC 8032, test 1.
  const std::string good = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
  auto key = decode_ed25519_b64(good);
  ASSERT_TRUE(key.has_value()) << key.error().to_string();
  EXPECT_EQ(key->bytes[0], 0xd7);
  EXPECT_EQ(key->bytes[31], 0x1a);

  struct Bad {
    std::string text;
    std::string prefix;
  };
  std::string not_a_point(31, '\xff');
  not_a_point.push_back('\x7f');  // y = 2^255 - 1, above the field prime
  const Bad bad[] = {
      {good.substr(0, 43), "backend: public_key_base64 decode: "},
      {"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo=", "backend: public_key_base64 decode: "},
      {" " + good, "backend: public_key_base64 decode: "},
      {"", "backend: public_key_base64 wrong length: got 0, expected 32"},
      {dadur_base::base64::encode(std::string(31, 'a')), "backend: public_key_base64 wrong length: got 31, expected 32"},
      {dadur_base::base64::encode(not_a_point), "backend: public_key parse: "},
  };
  for (const auto& b : bad) {
    auto r = decode_ed25519_b64(b.text);
    ASSERT_FALSE(r.has_value()) << b.text;
    EXPECT_TRUE(r.error().to_string().starts_with(b.prefix)) << b.text << " -> " << r.error().to_string();
  }
}

}  // namespace
