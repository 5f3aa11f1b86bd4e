// The halt latch and the start gate on real files: the record as Python's json reads it, the
// refusal text, and the files that refuse a start whatever they hold.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "node/roriri_halt.hpp"
#include "testing/src/testing.hpp"

namespace {

using namespace dadur_server::roriri_halt;

const HaltRecord RECORD{"CONSTITUTIONAL", "inv-1", {"holder-a", "holder-b"}, 2, "2026-01-02T03:04:05.250+00:00"};

TEST(HaltLatch, WritesTheRecordAndRefusesEveryStartAfter) {
  dadur_testing::TempDir home;
  EXPECT_TRUE(check_halt_gate(home.path()));

  auto written = latch_halt(home.path(), RECORD);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, home.path() / "VARUDOZA_DIZOZA_HALT");
  std::ifstream in(*written);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text,
            "{\n  \"invocation_kind\": \"CONSTITUTIONAL\",\n  \"invocation_id\": \"inv-1\",\n  \"valid_signers\": [\n"
            "    \"holder-a\",\n    \"holder-b\"\n  ],\n  \"quorum_threshold\": 2,\n"
            "  \"latched_at\": \"2026-01-02T03:04:05.250+00:00\"\n}");
  const std::string parsed = dadur_testing::run_python(dadur_testing::system_python(), R"(
import json
r = json.loads(open(")" + written->string() + R"(").read())
print(list(r), r["valid_signers"], r["quorum_threshold"])
)");
  EXPECT_EQ(parsed,
            "['invocation_kind', 'invocation_id', 'valid_signers', 'quorum_threshold', 'latched_at'] "
            "['holder-a', 'holder-b'] 2\n");

  auto refused = check_halt_gate(home.path());
  ASSERT_FALSE(refused);
  const std::string& r = refused.error();
  EXPECT_TRUE(r.starts_with("VARUDOZA_DIZOZA HALT IN EFFECT — refusing to start.\n\nA 2-of-3 roriri CONSTITUTIONAL"));
  EXPECT_NE(r.find("\n\nHalt latch: " + written->string() + "\n" + text + "\n\nThe ONLY conformant way back"),
            std::string::npos);
  EXPECT_NE(r.find("\n    dadur-server roriri reactivate --home <home> --proof <proof.json>\n\nManually deleting"),
            std::string::npos);
  EXPECT_TRUE(r.ends_with("bring a node back.\n"));

  // A second latch replaces the first whole; an empty signer list is "[]".
  HaltRecord second = RECORD;
  second.valid_signers.clear();
  second.invocation_id = "inv-2";
  ASSERT_TRUE(latch_halt(home.path(), second));
  EXPECT_EQ(latch_text(second).find("\"inv-1\""), std::string::npos);
  EXPECT_NE(latch_text(second).find("\"valid_signers\": []"), std::string::npos);
}

TEST(HaltLatch, AnyEntryAtThePathRefuses) {
  for (const std::string& content : {std::string(), std::string("{not json"), std::string("\xff\xfe")}) {
    dadur_testing::TempDir home;
    std::ofstream(home / "VARUDOZA_DIZOZA_HALT", std::ios::binary) << content;
    auto refused = check_halt_gate(home.path());
    ASSERT_FALSE(refused);
    const std::string expected_content = content == "{not json" ? content : std::string();
    EXPECT_NE(refused.error().find("VARUDOZA_DIZOZA_HALT\n" + expected_content + "\n\n"), std::string::npos) << content;
  }
  dadur_testing::TempDir home;
  std::filesystem::create_directory(home / "VARUDOZA_DIZOZA_HALT");
  auto refused = check_halt_gate(home.path());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("VARUDOZA_DIZOZA_HALT\n\n\n"), std::string::npos);
}

TEST(HaltLatch, AnUnwritableHomeReportsTheReasonAndLeavesNoFile) {
  dadur_testing::TempDir home;
  const auto missing = home / "no-such-dir";
  auto failed = latch_halt(missing, RECORD);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "write halt latch " + (missing / "VARUDOZA_DIZOZA_HALT").string() + ": No such file or directory");
  EXPECT_TRUE(check_halt_gate(missing));
}

}  // namespace
