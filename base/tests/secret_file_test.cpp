#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "base/src/secret_file.hpp"
#include "testing/src/testing.hpp"

namespace sf = dadur_base::secret_file;
namespace fs = std::filesystem;
using dadur_base::Bytes;
using dadur_testing::TempDir;

namespace {

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

std::string content_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::size_t entries_in(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Runs `f` with the given umask and restores the old one.
template <typename F>
void with_umask(mode_t mask, F f) {
  mode_t old = ::umask(mask);
  f();
  ::umask(old);
}

}  // namespace

TEST(SecretFile, CreatedOwnerOnlyWhateverTheUmask) {
  TempDir dir;
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    auto path = dir / fmt::format("key-{}", mask);
    with_umask(mask, [&] {
      ASSERT_EQ(sf::create_new(path, dadur_base::as_bytes("secret")), true);
      EXPECT_EQ(mode_of(path), 0600u);
      auto other = dir / fmt::format("replaced-{}", mask);
      ASSERT_TRUE(sf::replace(other, dadur_base::as_bytes("x")).has_value());
      EXPECT_EQ(mode_of(other), 0600u);
    });
  }
}

TEST(SecretFile, CreateNewNeverReplacesAndLeavesNoTemporary) {
  TempDir dir;
  auto path = dir / "node.master.key";
  ASSERT_EQ(sf::create_new(path, dadur_base::as_bytes("first")), true);
  EXPECT_EQ(sf::create_new(path, dadur_base::as_bytes("second")), false);
  EXPECT_EQ(content_of(path), "first");
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(SecretFile, ConcurrentFirstCreationsAgreeOnOneContent) {
  TempDir dir;
  auto path = dir / "seed";
  constexpr int kThreads = 16;
  std::vector<std::thread> threads;
  std::vector<int> won(kThreads, 0);
  std::vector<std::string> seen(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto mine = std::to_string(i);
      auto created = sf::create_new(path, dadur_base::as_bytes(mine));
      ASSERT_TRUE(created.has_value());
      won[i] = *created ? 1 : 0;
      auto back = sf::read(path);
      ASSERT_TRUE(back.has_value());
      seen[i] = std::string(dadur_base::as_chars(back->span()));
      if (*created) {
        EXPECT_EQ(seen[i], mine);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(won.begin(), won.end(), 1), 1);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(SecretFile, ReplaceSwapsContentAtomically) {
  TempDir dir;
  auto path = dir / "blob";
  {
    std::ofstream out(path);
    out << "old";
  }
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(sf::replace(path, dadur_base::as_bytes("new content")).has_value());
  EXPECT_EQ(content_of(path), "new content");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(entries_in(dir.path()), 1u);
  ASSERT_TRUE(sf::replace(path, {}).has_value());
  EXPECT_EQ(fs::file_size(path), 0u);
}

TEST(SecretFile, ReadsWholeFilesOfAnySize) {
  TempDir dir;
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{32}, std::size_t{100000}}) {
    Bytes data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    auto path = dir / fmt::format("f{}", n);
    ASSERT_EQ(sf::create_new(path, data), true);
    auto back = sf::read(path);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(Bytes(back->span().begin(), back->span().end()), data);
  }
}

TEST(SecretFile, ReportsTheFailingStepWithTheSystemText) {
  TempDir dir;
  auto missing = sf::read(dir / "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().step, sf::Error::Step::Read);
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(missing.error().to_string(), "No such file or directory (os error 2)");

  auto no_dir = sf::create_new(dir / "nowhere" / "key", dadur_base::as_bytes("k"));
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_EQ(no_dir.error().step, sf::Error::Step::CreateTemporary);

  // Renaming onto a directory fails, and the temporary file is cleaned up.
  fs::create_directory(dir / "occupied");
  fs::create_directory(dir / "occupied" / "inner");
  auto onto_dir = sf::replace(dir / "occupied", dadur_base::as_bytes("k"));
  ASSERT_FALSE(onto_dir.has_value());
  EXPECT_EQ(onto_dir.error().step, sf::Error::Step::Rename);
  EXPECT_EQ(entries_in(dir.path()), 1u);
}
