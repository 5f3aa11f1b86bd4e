#include "dadur-verify-core/src/locale_merkle.hpp"

#include <gtest/gtest.h>

#include "dadur-verify-core/tests/support.hpp"
#include "testing/src/testing.hpp"

namespace dadur_verify_core::locale_merkle {
namespace {

using testing::hex;

LocaleLeaf leaf(std::string lang) { return LocaleLeaf{"ios", std::move(lang), "sha256:ab", "build-7", "steward"}; }

// Leaf hashes and the padded root against Python's hashlib.
TEST(LocaleMerkle, MatchesPythonHashes) {
  const std::vector<LocaleLeaf> leaves = {leaf("en"), leaf("fr"), leaf("pt-BR")};
  std::vector<Hash32> hashes;
  for (const auto& l : leaves) hashes.push_back(l.leaf_hash());
  const auto root = merkle_root(hashes);
  ASSERT_TRUE(root);
  const std::string py = dadur_testing::run_python(dadur_testing::system_python(), R"PY(
import hashlib
def leaf(lang):
    text = "dadur.locale_manifest.v1\ntarget=ios\nlocale=%s\nfiles_root=sha256:ab\nbuild_id=build-7\nsigner_identity=steward" % lang
    return hashlib.sha256(b"\x00" + text.encode()).digest()
def parent(l, r): return hashlib.sha256(b"\x01" + l + r).digest()
a, b, c = leaf("en"), leaf("fr"), leaf("pt-BR")
print(a.hex(), parent(parent(a, b), parent(c, c)).hex())
)PY");
  EXPECT_EQ(py, hex(hashes[0]) + " " + hex(*root) + "\n");

  // A proof for the third leaf: index 2 of 4, siblings C itself and H(A, B).
  const LocaleInclusionProof proof{hex(hashes[2]), "pt-BR", {hex(hashes[2]), hex(parent_hash(hashes[0], hashes[1]))}, 2, 4};
  EXPECT_TRUE(verify_locale_inclusion(leaves[2], proof, *root));
  const LocaleInclusionProof first{"sha256:" + hex(hashes[0]), "en", {hex(hashes[1]), hex(parent_hash(hashes[2], hashes[2]))}, 0, 4};
  EXPECT_TRUE(verify_locale_inclusion(leaves[0], first, *root));
  // One leaf is its own root.
  EXPECT_EQ(merkle_root(std::vector{hashes[1]}), hashes[1]);
  EXPECT_TRUE(verify_locale_inclusion(leaves[1], LocaleInclusionProof{hex(hashes[1]), "fr", {}, 0, 1}, hashes[1]));
  EXPECT_EQ(merkle_root({}).error().to_string(), "Integrity check error: merkle_root called on empty leaf set");
  EXPECT_EQ(next_level(std::vector{hashes[0], hashes[1], hashes[2], hashes[0]}),
            (std::vector{parent_hash(hashes[0], hashes[1]), parent_hash(hashes[2], hashes[0])}));
}

TEST(LocaleMerkle, ProofFailures) {
  const LocaleLeaf l = leaf("en");
  const Hash32 h = l.leaf_hash();
  std::string upper = hex(h);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(verify_locale_inclusion(l, LocaleInclusionProof{upper, "en", {}, 0, 1}, h));
  struct Case {
    const char* name;
    LocaleInclusionProof proof;
    std::string message;
  } cases[] = {
      {"other language", {"zz", "de", {}, 0, 1}, "locale inclusion proof lang_code mismatch: leaf=en, proof=de"},
      {"upper-case prefix", {"SHA256:" + hex(h), "en", {}, 0, 1}, "leaf_hash: hex decode failed (hex string odd length (71))"},
      {"bad digit", {"g" + hex(h).substr(1), "en", {}, 0, 1}, "leaf_hash: hex decode failed (invalid hex char: 'g')"},
      {"short", {"abcd", "en", {}, 0, 1}, "leaf_hash: expected 32 bytes, got 2"},
      {"other leaf", {hex(leaf("fr").leaf_hash()), "en", {}, 0, 1},
       "locale inclusion proof leaf_hash != computed leaf hash from sub-manifest"},
      {"size 3", {hex(h), "en", {}, 0, 3}, "locale inclusion proof tree_size not a power of 2 (got 3); padding contract violated"},
      {"size 0", {hex(h), "en", {}, 0, 0}, "locale inclusion proof tree_size not a power of 2 (got 0); padding contract violated"},
      {"index", {hex(h), "en", {}, 18446744073709551615u, 4}, "locale inclusion proof leaf_index 18446744073709551615 >= tree_size 4"},
      {"siblings", {hex(h), "en", {hex(h)}, 0, 4}, "locale inclusion proof sibling count 1 != log2(tree_size)=2"},
      {"bad sibling", {hex(h), "en", {hex(h), "x"}, 0, 4}, "sibling_hashes[1]: hex decode failed (hex string odd length (1))"},
      {"wrong root", {hex(h), "en", {hex(h)}, 1, 2}, "locale inclusion proof reconstructed root != expected parent root"},
  };
  for (const auto& c : cases) {
    auto r = verify_locale_inclusion(l, c.proof, h);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), "Integrity check error: " + c.message) << c.name;
  }
}

TEST(LocaleMerkle, Readers) {
  auto proof = locale_inclusion_proof_from_text(R"({"leaf_hash":"x","lang_code":"en","sibling_hashes":[],"leaf_index":0,"tree_size":1})");
  ASSERT_TRUE(proof);
  EXPECT_EQ(proof->tree_size, 1u);
  auto max_index = locale_inclusion_proof_from_text(R"(["h","en",["a"],18446744073709551615,2])");
  ASSERT_TRUE(max_index);
  EXPECT_EQ(max_index->leaf_index, 18446744073709551615u);
  auto with_files = locale_leaf_from_text(
      R"({"target":"ios","lang_code":"en","files_root":"sha256:ab","build_id":"build-7","signer_identity":"steward","files":["a.strings"]})");
  ASSERT_TRUE(with_files);
  EXPECT_EQ(with_files->leaf_hash(), leaf("en").leaf_hash());
  auto list = locale_leaves_from_text(R"([["t","en","f","b","s"],{"target":"t","lang_code":"fr","files_root":"f","build_id":"b","signer_identity":"s"}])");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
  struct Case {
    bool is_leaf;
    const char* text;
    const char* message;
  } cases[] = {
      {false, R"({"leaf_hash":"x","lang_code":"en","sibling_hashes":[],"leaf_index":0,"tree_size":4.0})",
       "invalid type: floating point `4.0`, expected u64"},
      {false, R"({"leaf_hash":"x","lang_code":"en","sibling_hashes":[],"leaf_index":-1,"tree_size":4})",
       "invalid value: integer `-1`, expected u64"},
      {false, R"({"leaf_hash":"x","lang_code":"en","sibling_hashes":"a","leaf_index":0,"tree_size":4})",
       "invalid type: string \"a\", expected a sequence"},
      {true, R"({"target":"t","lang_code":"en","files_root":"f"})", "missing field `build_id`"},
      {true, R"({"target":"t","target":"u"})", "duplicate field `target`"},
      {true, R"(["t","en","f"])", "invalid length 3, expected struct LocaleLeaf with 5 elements"},
      {true, R"(["t","en","f","b","s","x"])", "trailing characters"},
      {false, R"(["h","en",[],0])", "invalid length 4, expected struct LocaleInclusionProof with 5 elements"},
  };
  for (const auto& c : cases) {
    auto message = c.is_leaf ? locale_leaf_from_text(c.text).error().message() : locale_inclusion_proof_from_text(c.text).error().message();
    EXPECT_EQ(message, c.message) << c.text;
  }
}

}  // namespace
}  // namespace dadur_verify_core::locale_merkle
