#include "edge/transport/dadezaver/identity.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/log.hpp"
#include "dadur-keyring/src/storage/storage.hpp"
#include "testing/src/log_capture.hpp"
#include "testing/src/testing.hpp"

namespace dadur_edge::transport::dadezaver {
namespace {

namespace fs = std::filesystem;
using dadur_testing::TempDir;

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> private_bytes(const dadezaver_core::identity::Identity& id) {
  auto key = id.private_key_bytes();
  EXPECT_TRUE(key);
  return {key->data(), key->data() + key->size()};
}

// A valid 64-byte identity, as a file left from an earlier run would hold it.
std::vector<std::uint8_t> fresh_identity_bytes() {
  TempDir dir;
  auto id = load_or_generate_identity(dir / "seed.identity");
  EXPECT_TRUE(id);
  return private_bytes(*id);
}

// True when some file below `root` contains `needle`.
bool any_file_holds(const fs::path& root, const std::vector<std::uint8_t>& needle) {
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const auto data = read_file(entry.path());
    if (std::search(data.begin(), data.end(), needle.begin(), needle.end()) != data.end()) return true;
  }
  return false;
}

using dadur_testing::LogCapture;

TEST(FileIdentityTest, GeneratesOwnerOnlyFileAndReloadsIt) {
  TempDir dir;
  const auto path = dir / "a/b/dadezaver.identity";
  LogCapture logs;
  auto first = load_or_generate_identity(path);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_TRUE(logs.has_prefix("generated new Dadezaver transport identity"));

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(read_file(path), private_bytes(*first));

  auto second = load_or_generate_identity(path);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->hash(), first->hash());
}

TEST(FileIdentityTest, WrongLengthFailsAndLeavesFile) {
  TempDir dir;
  for (const std::size_t size : {63u, 65u}) {
    const auto path = dir / ("len" + std::to_string(size));
    const std::vector<std::uint8_t> bytes(size, 7);
    write_file(path, bytes);
    auto id = load_or_generate_identity(path);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().kind(), TransportError::Kind::Config);
    EXPECT_TRUE(id.error().message().starts_with("parse identity " + path.string() + ": ")) << id.error().message();
    EXPECT_EQ(read_file(path), bytes);
  }
}

TEST(FileIdentityTest, BareFileNameCreatesNoDirectory) {
  TempDir dir;
  const auto cwd = fs::current_path();
  fs::current_path(dir.path());
  auto id = load_or_generate_identity("bare.identity");
  fs::current_path(cwd);
  ASSERT_TRUE(id) << id.error().to_string();
  EXPECT_TRUE(fs::exists(dir / "bare.identity"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(FileIdentityTest, UnwritableDirectoryIsAConfigError) {
  TempDir dir;
  write_file(dir / "plain", {1});
  auto id = load_or_generate_identity(dir / "plain/sub/dadezaver.identity");
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().message().starts_with("create identity dir " + (dir / "plain/sub").string() + ": "))
      << id.error().message();
}

class KeystoreIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto storage = dadur_keyring::storage::SoftwareSecureBlobStorage::create("transport", keys_.path());
    ASSERT_TRUE(storage);
    keystore_ = std::make_unique<dadur_keyring::BlobTransportKeystore>(std::move(*storage));
  }
  std::optional<std::vector<std::uint8_t>> stored() const {
    auto loaded = keystore_->load(kKeyId);
    EXPECT_TRUE(loaded);
    if (!*loaded) return std::nullopt;
    return std::vector<std::uint8_t>((*loaded)->data(), (*loaded)->data() + (*loaded)->size());
  }
  static constexpr std::string_view kKeyId = "node-key-1";
  TempDir keys_;
  TempDir home_;
  std::unique_ptr<dadur_keyring::BlobTransportKeystore> keystore_;
};

TEST_F(KeystoreIdentityTest, GeneratesInStoreAndWritesNoFile) {
  const auto path = home_ / "dadezaver.identity";
  auto id = load_or_adopt_or_generate_identity_with_keystore(path, kKeyId, *keystore_);
  ASSERT_TRUE(id) << id.error().to_string();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(stored(), private_bytes(*id));
  auto again = load_or_adopt_or_generate_identity_with_keystore(path, kKeyId, *keystore_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->hash(), id->hash());
}

TEST_F(KeystoreIdentityTest, AdoptsFileAndWipesIt) {
  const auto bytes = fresh_identity_bytes();
  const auto path = home_ / "dadezaver.identity";
  write_file(path, bytes);
  LogCapture logs;
  auto id = load_or_adopt_or_generate_identity_with_keystore(path, kKeyId, *keystore_);
  ASSERT_TRUE(id) << id.error().to_string();
  EXPECT_EQ(private_bytes(*id), bytes);
  EXPECT_EQ(stored(), bytes);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(any_file_holds(home_.path(), bytes));
  EXPECT_FALSE(any_file_holds(keys_.path(), bytes));  // the store seals its items
  EXPECT_TRUE(logs.has_prefix("adopted Dadezaver transport identity from file into keystore"));
}

TEST_F(KeystoreIdentityTest, LeftoverFileBesideItemWipedWhenEqualKeptWhenNot) {
  const auto path = home_ / "transport_identity";
  auto id = load_or_adopt_or_generate_identity_with_keystore(path, kKeyId, *keystore_);
  ASSERT_TRUE(id);
  const auto item = private_bytes(*id);

  write_file(path, item);
  ASSERT_TRUE(load_or_adopt_or_generate_identity_with_keystore(path, kKeyId, *keystore_));
  EXPECT_FALSE(fs::exists(path));

  const auto other = fresh_identity_bytes();
  write_file(path, other);
  LogCapture logs;
  auto loaded = load_or_adopt_or_generate_identity_with_keystore(path, kKeyId, *keystore_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(private_bytes(*loaded), item);  // the item wins
  EXPECT_EQ(read_file(path), other);
  const auto records = logs.records();
  const bool warned = std::any_of(records.begin(), records.end(), [&](const auto& r) {
    return r.level == dadur_base::log::Level::Warn && r.fields.find(path.string()) != std::string::npos;
  });
  EXPECT_TRUE(warned);
}

TEST_F(KeystoreIdentityTest, ShortFileIsNotAdopted) {
  const auto path = home_ / "dadezaver.identity";
  const std::vector<std::uint8_t> ten(10, 3);
  write_file(path, ten);
  auto id = load_or_adopt_or_generate_identity_with_keystore(path, kKeyId, *keystore_);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "adopt: identity " + path.string() + " is 10 bytes, expected 64");
  EXPECT_FALSE(stored());
  EXPECT_EQ(read_file(path), ten);
}

// A store that loses what it is given.
class ForgetfulKeystore final : public dadur_keyring::TransportIdentityKeystore {
 public:
  std::expected<void, dadur_keyring::KeyringError> store(std::string_view, dadur_base::ByteView) const override {
    return {};
  }
  std::expected<std::optional<dadur_base::SecretBytes>, dadur_keyring::KeyringError> load(
      std::string_view) const override {
    return std::optional<dadur_base::SecretBytes>();
  }
  std::expected<void, dadur_keyring::KeyringError> generate_and_store(std::string_view) const override { return {}; }
  std::expected<void, dadur_keyring::KeyringError> remove(std::string_view) const override { return {}; }
  bool is_hardware_backed() const override { return false; }
};

TEST(KeystoreContractTest, StoreThatForgetsIsRefusedAndFileKept) {
  TempDir home;
  ForgetfulKeystore keystore;
  auto generated = load_or_adopt_or_generate_identity_with_keystore(home / "x.identity", "k", keystore);
  ASSERT_FALSE(generated);
  EXPECT_EQ(generated.error().message(), "post-generate load for k returned None — keystore contract violation");

  const auto bytes = fresh_identity_bytes();
  write_file(home / "x.identity", bytes);
  auto adopted = load_or_adopt_or_generate_identity_with_keystore(home / "x.identity", "k", keystore);
  ASSERT_FALSE(adopted);
  EXPECT_TRUE(adopted.error().message().starts_with("adopt: keystore load-back for k")) << adopted.error().message();
  EXPECT_EQ(read_file(home / "x.identity"), bytes);
}

}  // namespace
}  // namespace dadur_edge::transport::dadezaver
