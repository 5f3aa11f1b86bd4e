#include <gtest/gtest.h>

#include "base/src/json/parse.hpp"
#include "base/src/json/write.hpp"
#include "dadur-keyring/src/types.hpp"

using namespace dadur_keyring;
namespace json = dadur_base::json;

namespace {

std::expected<PlatformAttestation, json::Error> read(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return platform_attestation_from_json(*value);
}

std::string error_of(std::string_view text) {
  auto r = read(text);
  EXPECT_FALSE(r.has_value()) << text;
  return r ? std::string() : r.error().to_string();
}

}  // namespace

TEST(AttestationJson, WritesEveryFieldSortedWithNulls) {
  PlatformAttestation tpm = TpmAttestation{"2.0", "IFX", true, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(json::to_text(to_json(tpm)),
            R"({"Tpm":{"ak_public_key":null,"discrete":true,"ek_cert":null,"manufacturer":"IFX","quote":null,"tpm_version":"2.0"}})");
  PlatformAttestation software = SoftwareAttestation{"random", "file:/k", "warn"};
  EXPECT_EQ(json::to_text(to_json(software)),
            R"({"Software":{"key_derivation":"random","security_warning":"warn","storage":"file:/k"}})");
  PlatformAttestation ios = IosAttestation{true, Bytes{1, 255}, std::nullopt};
  EXPECT_EQ(json::to_text(to_json(ios)), R"({"Ios":{"app_attest":[1,255],"device_check_token":null,"secure_enclave":true}})");
}

TEST(AttestationJson, RoundTripsEveryVariant) {
  const PlatformAttestation values[] = {
      AndroidAttestation{{Bytes{1, 2}, Bytes{}}, std::string("token"), true},
      IosAttestation{false, std::nullopt, Bytes{9}},
      TpmAttestation{"2.0", "STM", false,
                     TpmQuoteData{Bytes{1}, Bytes{2}, Bytes{3}, Bytes{4}, std::vector<PcrValue>{{7, Bytes{0xaa}}}, 42},
                     Bytes{5}, Bytes{6}},
      SoftwareAttestation{"a", "b", "c"},
      ExternalSecureElementAttestation{"yubikey", Bytes{0x30}, {Bytes{0x30, 1}}, "5.7.1", 4294967295u, true, false},
  };
  for (const auto& v : values) {
    auto text = json::to_text(to_json(v));
    auto back = read(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().to_string();
    EXPECT_EQ(*back, v) << text;
    EXPECT_EQ(json::to_text(to_json(*back)), text);
  }
}

TEST(AttestationJson, ReaderRules) {
  auto tpm = read(R"({"Tpm":{"tpm_version":"2.0","manufacturer":"IFX","discrete":false,"extra":[1,{"x":2}]}})");
  ASSERT_TRUE(tpm.has_value());
  EXPECT_EQ(std::get<TpmAttestation>(*tpm), (TpmAttestation{"2.0", "IFX", false, std::nullopt, std::nullopt, std::nullopt}));

  auto quote = read(R"({"Tpm":{"tpm_version":"2","manufacturer":"m","discrete":true,
      "quote":{"quoted":[],"signature":[],"pcr_selection":[],"qualifying_data":[],"timestamp":1}}})");
  ASSERT_TRUE(quote.has_value());
  EXPECT_FALSE(std::get<TpmAttestation>(*quote).quote->pcr_values.has_value());
  EXPECT_EQ(error_of(R"({"Tpm":{"tpm_version":"2","manufacturer":"m","discrete":true,
      "quote":{"quoted":[],"signature":[],"pcr_selection":[],"qualifying_data":[]}}})"),
            "missing field `timestamp`");

  auto ios = read(R"({"Ios":{"secure_enclave":true}})");
  ASSERT_TRUE(ios.has_value());
  EXPECT_EQ(std::get<IosAttestation>(*ios), (IosAttestation{true, std::nullopt, std::nullopt}));
  EXPECT_EQ(error_of(R"({"Ios":{}})"), "missing field `secure_enclave`");
  auto duplicate = platform_attestation_from_text(R"({"Ios":{"secure_enclave":true,"secure_enclave":false}})");
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error().to_string(), "duplicate field `secure_enclave` at line 1 column 46");

  const char* ese = R"({"ExternalSecureElement":{"hardware_class":"h","attestation_cert_der":[],"attestation_chain_der":[],
      "fips_certified":false,"touch_always":true,"serial":%s}})";
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, ese, "4294967295");
  EXPECT_TRUE(read(buffer).has_value());
  std::snprintf(buffer, sizeof buffer, ese, "4294967296");
  EXPECT_EQ(error_of(buffer), "invalid value: integer `4294967296`, expected u32");

  auto pcr = [](std::string_view body) {
    return std::string(R"({"Tpm":{"tpm_version":"2","manufacturer":"m","discrete":true,"quote":{"quoted":[],)"
                       R"("signature":[],"pcr_selection":[],"qualifying_data":[],"timestamp":1,"pcr_values":[)") +
           std::string(body) + "]}}}";
  };
  EXPECT_EQ(error_of(pcr(R"({"index":256,"digest":[]})")), "invalid value: integer `256`, expected u8");
  EXPECT_TRUE(read(pcr(R"({"index":0,"digest":[]})")).has_value());
  EXPECT_EQ(error_of(pcr(R"({"index":0,"digest":[1,300]})")), "invalid value: integer `300`, expected u8");
  EXPECT_EQ(error_of(R"({"Software":"x"})"), "invalid type: string \"x\", expected struct SoftwareAttestation");
}

TEST(AttestationJson, OuterValueMustBeOneKnownVariant) {
  for (const char* text : {
           R"({"Software":{"key_derivation":"a","storage":"b","security_warning":"c"},"Tpm":{}})",
           R"({})",
           R"("Software")",
           R"({"Windows":{}})",
       }) {
    EXPECT_FALSE(read(text).has_value()) << text;
  }
  EXPECT_NE(error_of(R"({"Windows":{}})").find("`Android`"), std::string::npos);
}
