#include "dadur-keyring/tests/support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/src/hex.hpp"
#include "dadur-keyring/src/p256.hpp"
#include "testing/src/testing.hpp"

namespace keyring_test {

Bytes from_hex(std::string_view hex) {
  auto b = dadur_base::hex::decode(hex);
  EXPECT_TRUE(b.has_value()) << hex;
  return b.value_or(Bytes{});
}

void write_file(const std::filesystem::path& path, ByteView data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

unsigned file_mode(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool openssl_verifies_p256(ByteView point, ByteView message, ByteView der_signature) {
  dadur_testing::TempDir dir;
  // SubjectPublicKeyInfo for id-ecPublicKey / prime256v1 around the uncompressed point.
  Bytes spki = from_hex("3059301306072a8648ce3d020106082a8648ce3d030107034200");
  spki.insert(spki.end(), point.begin(), point.end());
  write_file(dir / "pub.der", spki);
  write_file(dir / "msg", message);
  write_file(dir / "sig", der_signature);
  auto r = dadur_testing::run_process({"openssl", "dgst", "-sha256", "-verify", (dir / "pub.der").string(), "-keyform",
                                       "DER", "-signature", (dir / "sig").string(), (dir / "msg").string()});
  return r.exit_code == 0 && r.out.find("Verified OK") != std::string::npos;
}

}  // namespace keyring_test
