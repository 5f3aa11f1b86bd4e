#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>

#include <set>
#include <thread>

#include "base/src/hex.hpp"
#include "dadur-keyring/src/platform/security.hpp"
#include "dadur-keyring/src/storage/ios.hpp"
#include "dadur-keyring/src/storage/storage.hpp"
#include "dadur-keyring/tests/support.hpp"
#include "testing/src/testing.hpp"

using namespace dadur_keyring;
using namespace dadur_keyring::storage;
namespace security = dadur_keyring::platform::security;
using dadur_base::Bytes;
using dadur_testing::TempDir;
using keyring_test::LogCapture;

namespace {

std::unique_ptr<SoftwareSecureBlobStorage> software(const std::filesystem::path& dir, std::string alias = "node") {
  auto s = SoftwareSecureBlobStorage::create(std::move(alias), dir);
  EXPECT_TRUE(s.has_value());
  return std::move(*s);
}

Bytes plain(const SecretBytes& s) { return Bytes(s.span().begin(), s.span().end()); }

std::size_t entries(const std::filesystem::path& dir) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

}  // namespace

TEST(SoftwareBlobStore, FilesAndRoundTrip) {
  TempDir tmp;
  auto dir = tmp / "store" / "nested";
  auto store = software(dir);
  EXPECT_EQ(entries(dir), 0u);
  EXPECT_EQ(store->load("seed").error(), KeyringError::key_not_found("seed"));
  EXPECT_FALSE(std::filesystem::exists(dir / "node.master.key"));

  Bytes secret(32, 0x42);
  ASSERT_TRUE(store->store("seed", secret).has_value());
  EXPECT_EQ(std::filesystem::file_size(dir / "node.master.key"), 32u);
  EXPECT_EQ(keyring_test::file_mode(dir / "node.master.key"), 0600u);
  EXPECT_EQ(std::filesystem::file_size(dir / "node.seed.blob"), 32u + 28u);
  EXPECT_EQ(keyring_test::file_mode(dir / "node.seed.blob"), 0600u);
  EXPECT_EQ(entries(dir), 2u);
  EXPECT_EQ(plain(store->load("seed").value()), secret);
  EXPECT_EQ(plain(software(dir)->load("seed").value()), secret);  // a later object reads it too

  ASSERT_TRUE(store->store("empty", {}).has_value());
  EXPECT_EQ(std::filesystem::file_size(dir / "node.empty.blob"), 28u);
  EXPECT_TRUE(store->load("empty").value().empty());
  EXPECT_FALSE(store->is_hardware_backed());
}

TEST(SoftwareBlobStore, AnIndependentImplementationOpensTheBlob) {
  DADUR_REQUIRE_PYCA();
  TempDir dir;
  auto store = software(dir.path());
  ASSERT_TRUE(store->store("k/1", dadur_base::as_bytes("seed material")).has_value());
  auto master = dadur_base::hex::encode(keyring_test::read_file(dir / "node.master.key"));
  auto blob = dadur_base::hex::encode(keyring_test::read_file(dir / "node.k_1.blob"));
  auto out = dadur_testing::run_python(dadur_testing::pyca_python(), R"(
import sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
master, blob = (bytes.fromhex(x) for x in sys.stdin.read().split())
key = HKDF(algorithm=hashes.SHA256(), length=32, salt=b"DADUR-blob-storage-v1", info=b"k/1").derive(master)
print(AESGCM(key).decrypt(blob[:12], blob[12:], None).decode())
)", master + " " + blob);
  EXPECT_EQ(out, "seed material\n");
}

TEST(SoftwareBlobStore, DamagedFilesAreErrors) {
  TempDir tmp;
  auto dir = tmp.path();
  auto store = software(dir);
  ASSERT_TRUE(store->store("seed", Bytes(32, 1)).has_value());
  auto blob = keyring_test::read_file(dir / "node.seed.blob");
  keyring_test::write_file(dir / "node.seed.blob", dadur_base::ByteView(blob).first(11));
  EXPECT_EQ(store->load("seed").error(), KeyringError::storage_failed("Encrypted data too short"));
  keyring_test::write_file(dir / "node.seed.blob", dadur_base::ByteView(blob).first(20));
  EXPECT_TRUE(store->load("seed").error().text().starts_with("Decryption failed: ")) << store->load("seed").error().to_string();

  TempDir other;
  keyring_test::write_file(other / "node.master.key", Bytes(31, 9));
  std::filesystem::copy_file(dir / "node.seed.blob", other / "node.seed.blob");
  auto fresh = software(other.path());
  EXPECT_EQ(fresh->store("x", Bytes(1, 1)).error(), KeyringError::storage_failed("Invalid master key length: 31"));
  EXPECT_EQ(fresh->load("seed").error(), KeyringError::storage_failed("Invalid master key length: 31"));
  EXPECT_EQ(keyring_test::read_file(other / "node.master.key"), Bytes(31, 9));
}

TEST(SoftwareBlobStore, KeyIdsThatShareAFileNeverOverwriteEachOther) {
  TempDir tmp;
  auto dir = tmp.path();
  auto store = software(dir);
  ASSERT_TRUE(store->store("a/b", dadur_base::as_bytes("first")).has_value());
  EXPECT_TRUE(std::filesystem::exists(dir / "node.a_b.blob"));
  EXPECT_EQ(store->list_keys().value(), std::vector<std::string>{"a_b"});
  EXPECT_TRUE(store->load("a_b").error().text().starts_with("Decryption failed: "));

  auto refused = store->store("a:b", dadur_base::as_bytes("second"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), KeyringError::Kind::StorageFailed);
  EXPECT_NE(refused.error().text().find("does not open under key id \"a:b\""), std::string::npos);
  EXPECT_EQ(plain(store->load("a/b").value()), dadur_base::to_bytes("first"));

  ASSERT_TRUE(store->store("a/b", dadur_base::as_bytes("replaced")).has_value());  // its own blob: replaced
  EXPECT_EQ(plain(store->load("a/b").value()), dadur_base::to_bytes("replaced"));
  ASSERT_TRUE(store->remove("a/b").has_value());
  ASSERT_TRUE(store->store("a:b", dadur_base::as_bytes("now free")).has_value());
  EXPECT_EQ(entries(dir), 2u);  // master key and one blob, no temporary files left
}

TEST(SoftwareBlobStore, RemoveAndExistsActOnlyOnTheKeyIdsOwnBlob) {
  TempDir tmp;
  auto dir = tmp.path();
  auto store = software(dir);
  ASSERT_TRUE(store->store("a/b", dadur_base::as_bytes("first")).has_value());
  EXPECT_TRUE(store->exists("a/b"));
  for (const char* other : {"a:b", "a_b", "a|b"}) {
    EXPECT_FALSE(store->exists(other)) << other;
    EXPECT_EQ(store->remove(other).error(), KeyringError::key_not_found(other));
  }
  EXPECT_EQ(plain(store->load("a/b").value()), dadur_base::to_bytes("first"));

  // Another object on the directory, before it has read the master key, answers the same.
  auto later = software(dir);
  EXPECT_FALSE(later->exists("a:b"));
  EXPECT_EQ(later->remove("a:b").error(), KeyringError::key_not_found("a:b"));
  EXPECT_TRUE(later->exists("a/b"));

  // A blob whose master key is gone opens under no key id; asking creates no master key.
  TempDir bare;
  std::filesystem::copy_file(dir / "node.a_b.blob", bare / "node.a_b.blob");
  auto keyless = software(bare.path());
  EXPECT_FALSE(keyless->exists("a/b"));
  EXPECT_EQ(keyless->remove("a/b").error(), KeyringError::key_not_found("a/b"));
  EXPECT_FALSE(std::filesystem::exists(bare / "node.master.key"));
  EXPECT_TRUE(std::filesystem::exists(bare / "node.a_b.blob"));

  ASSERT_TRUE(store->remove("a/b").has_value());
  EXPECT_FALSE(store->exists("a/b"));
}

TEST(SoftwareBlobStore, TheDirectoryIsOwnerOnlyAndNotWritableByOthers) {
  TempDir tmp;
  const mode_t old_mask = ::umask(0);
  auto made = SoftwareSecureBlobStorage::create("node", tmp / "keys" / "node");
  ::umask(old_mask);
  ASSERT_TRUE(made.has_value()) << made.error().to_string();
  EXPECT_EQ(keyring_test::file_mode(tmp / "keys"), 0700u);
  EXPECT_EQ(keyring_test::file_mode(tmp / "keys" / "node"), 0700u);

  for (auto mode : {std::filesystem::perms::all, std::filesystem::perms::owner_all | std::filesystem::perms::group_all}) {
    std::filesystem::create_directories(tmp / "shared");
    std::filesystem::permissions(tmp / "shared", mode);
    auto refused = SoftwareSecureBlobStorage::create("node", tmp / "shared");
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().text().starts_with("Refusing to use storage directory: ")) << refused.error().text();
    EXPECT_NE(refused.error().text().find("is writable by group or others"), std::string::npos);
  }
  // Readable by others is not a risk to the files; writable is.
  std::filesystem::permissions(tmp / "shared", std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                   std::filesystem::perms::others_read | std::filesystem::perms::others_exec);
  EXPECT_TRUE(SoftwareSecureBlobStorage::create("node", tmp / "shared").has_value());
}

TEST(SoftwareBlobStore, StoreNewNeverReplaces) {
  TempDir tmp;
  auto store = software(tmp.path());
  EXPECT_EQ(store->store_new("seed", dadur_base::as_bytes("one")), true);
  EXPECT_EQ(store->store_new("seed", dadur_base::as_bytes("two")), false);
  EXPECT_EQ(plain(store->load("seed").value()), dadur_base::to_bytes("one"));
}

TEST(SoftwareBlobStore, DeleteExistsListAndDiagnostics) {
  TempDir tmp;
  auto dir = tmp.path();
  auto store = software(dir);
  EXPECT_EQ(store->diagnostics(),
            fmt::format("SoftwareSecureBlobStorage:\n- Alias: node\n- Storage dir: \"{}\"\n- Hardware backed: false\n"
                        "- Stored keys: []",
                        dir.string()));
  {
    LogCapture logs("dadur_keyring::storage", "trace");
    ASSERT_TRUE(store->remove("missing").has_value());
    EXPECT_FALSE(logs.has_prefix("Deleted blob"));
  }
  ASSERT_TRUE(store->store("seed", Bytes(3, 3)).has_value());
  software(dir, "other")->store("seed", Bytes(3, 3)).value();
  keyring_test::write_file(dir / "node.blob", Bytes(1, 0));
  keyring_test::write_file(dir / "node..blob", Bytes(1, 0));
  auto keys = store->list_keys().value();
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), (std::set<std::string>{"seed", ""}));
  EXPECT_TRUE(store->exists("seed"));
  {
    LogCapture logs("dadur_keyring::storage", "trace");
    ASSERT_TRUE(store->remove("seed").has_value());
    EXPECT_TRUE(logs.has_prefix("Deleted blob"));
  }
  EXPECT_FALSE(store->exists("seed"));
  EXPECT_TRUE(store->diagnostics().ends_with("- Stored keys: [\"\"]"));
}

TEST(SoftwareBlobStore, ConcurrentFirstUsersShareOneMasterKey) {
  TempDir tmp;
  auto dir = tmp.path();
  auto shared = software(dir);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Half use the shared object, half an object of their own on the same directory.
      auto own = software(dir);
      const SecureBlobStorage& s = i % 2 == 0 ? static_cast<const SecureBlobStorage&>(*shared) : *own;
      ASSERT_TRUE(s.store(fmt::format("k{}", i), Bytes(8, static_cast<std::uint8_t>(i))).has_value());
    });
  }
  for (auto& t : threads) t.join();
  auto reader = software(dir);
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(plain(reader->load(fmt::format("k{}", i)).value()), Bytes(8, static_cast<std::uint8_t>(i)));
}

class EnclaveStore : public ::testing::Test {
 protected:
  std::shared_ptr<security::Platform> platform(bool entitled = true) {
    return security::Platform::open({tmp_ / "platform", entitled}).value();
  }
  TempDir tmp_;
};

TEST_F(EnclaveStore, WrapperKeyAndBlobFiles) {
  auto p = platform();
  auto dir = tmp_ / "keyring";
  auto first = ios::SecureEnclaveSecureBlobStorage::create("node", dir, p);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_EQ((*first)->wrapper_key_tag(), "node_blob_ecies_wrapper");
  EXPECT_TRUE((*first)->is_hardware_backed());
  EXPECT_EQ(p->copy_matching_private_key(dadur_base::as_bytes("node_blob_ecies_wrapper"))->token(),
            security::Token::SecureEnclave);
  ASSERT_TRUE((*first)->store("seed", Bytes(32, 7)).has_value());
  EXPECT_EQ(keyring_test::file_mode(dir / "node.seed.blob"), 0600u);
  EXPECT_EQ(std::filesystem::file_size(dir / "node.seed.blob"), 65u + 32u + 16u);
  EXPECT_EQ(entries(dir), 1u);  // no master key file

  auto second = ios::SecureEnclaveSecureBlobStorage::create("node", dir, p).value();
  EXPECT_FALSE(second->is_hardware_backed());
  EXPECT_EQ(plain(second->load("seed").value()), Bytes(32, 7));
  EXPECT_EQ(second->load("other").error(), KeyringError::key_not_found("other"));
  EXPECT_EQ(second->store_new("seed", Bytes(1, 1)), false);
  EXPECT_EQ(second->diagnostics(),
            fmt::format("SecureEnclaveSecureBlobStorage:\n- Alias: node\n- Storage dir: \"{}\"\n- Wrapper key tag: "
                        "node_blob_ecies_wrapper\n- Hardware backed (SE): false\n- Stored keys: [\"seed\"]",
                        dir.string()));

  // A blob written by the software store of the same alias and directory does not open here.
  software(dir)->store("soft", Bytes(4, 4)).value();
  EXPECT_TRUE(second->load("soft").error().text().starts_with("ECIES decryption failed")) << second->load("soft").error().to_string();

  ASSERT_TRUE(p->delete_keys(dadur_base::as_bytes("node_blob_ecies_wrapper")) == security::errSecSuccess);
  EXPECT_EQ(second->store("x", Bytes(1, 1)).error(), KeyringError::key_not_found("node_blob_ecies_wrapper"));
}

TEST_F(EnclaveStore, FallsBackToAKeychainKeyWithoutTheEntitlement) {
  auto p = platform(false);
  LogCapture logs("dadur_keyring::storage::ios", "trace");
  auto store = ios::SecureEnclaveSecureBlobStorage::create("node", tmp_ / "keyring", p).value();
  EXPECT_FALSE(store->is_hardware_backed());
  EXPECT_TRUE(logs.has_prefix("SE key generation failed (errSecMissingEntitlement)"));
  EXPECT_EQ(p->copy_matching_private_key(dadur_base::as_bytes("node_blob_ecies_wrapper"))->token(),
            security::Token::Keychain);
  ASSERT_TRUE(store->store("seed", Bytes(2, 2)).has_value());
  EXPECT_EQ(plain(store->load("seed").value()), Bytes(2, 2));
}

TEST_F(EnclaveStore, PlatformStorageFactory) {
  {
    LogCapture logs("dadur_keyring::storage", "trace");
    auto s = create_platform_storage("node", tmp_ / "soft").value();
    EXPECT_NE(dynamic_cast<SoftwareSecureBlobStorage*>(s.get()), nullptr);
    EXPECT_TRUE(logs.has_prefix("Using software-only secure storage for wallet seeds"));
    EXPECT_FALSE(logs.has_prefix("Secure Enclave storage initialization failed"));
  }
  security::install(platform());
  {
    LogCapture logs("dadur_keyring::storage", "trace");
    auto s = create_platform_storage("node", tmp_ / "se").value();
    EXPECT_NE(dynamic_cast<ios::SecureEnclaveSecureBlobStorage*>(s.get()), nullptr);
    EXPECT_NE(logs.fields_of("Using Secure Enclave-backed secure storage").find("hw_backed=true"), std::string::npos);
  }
  {
    keyring_test::write_file(tmp_ / "a-file", Bytes(1, 0));
    LogCapture logs("dadur_keyring::storage", "trace");
    auto s = create_platform_storage("node", tmp_ / "a-file");
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().text().starts_with("Failed to create storage directory: ")) << s.error().to_string();
    EXPECT_TRUE(logs.has_prefix("Secure Enclave storage initialization failed, falling back to software"));
    EXPECT_TRUE(logs.has_prefix("Using software-only secure storage for wallet seeds"));
  }
  security::install(nullptr);
}
