#include "dadur-crypto/src/sha256.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dadur-crypto/src/random.hpp"
#include "dadur-crypto/tests/crypto_testing.hpp"

namespace dadur_crypto {
namespace {

using testing::hex;

// FIPS 180-4 examples (NIST's "abc" and two-block messages) and the empty string.
TEST(Sha256, PublishedVectors) {
  struct Case {
    std::string message;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(sha256(dadur_base::as_bytes(c.message))), c.digest);
    Sha256 h;
    for (char ch : c.message) h.update(dadur_base::as_bytes(std::string_view(&ch, 1)));
    EXPECT_EQ(hex(h.finish()), c.digest);
  }
}

TEST(Sha256, IncrementalMatchesHashlib) {
  const Bytes a = *random::bytes(1000), b = *random::bytes(77);
  Sha256 h;
  h.update(a).update({}).update(b);
  const std::string ours = hex(h.finish());
  EXPECT_EQ(hex(h.update(a).finish()), hex(sha256(a)));  // starts over after finish
  const auto theirs = dadur_crypto::testing::system_py(R"(
import sys, hashlib
a, b = (bytes.fromhex(w) for w in sys.stdin.read().split())
print(hashlib.sha256(a + b).hexdigest())
)",
                                                       hex(a) + " " + hex(b));
  EXPECT_EQ(theirs, std::vector<std::string>{ours});
}

}  // namespace
}  // namespace dadur_crypto
