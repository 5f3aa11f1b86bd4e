#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>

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

// When the kernel refuses to narrow a new file to 0600, nothing is written: the caller gets the
// SetMode step and no file (temporary or final) is left, and a file being replaced keeps its
// content. The refusal comes from a seccomp filter in a child process.
TEST(SecretFile, AFailureToSetTheOwnerOnlyModeIsAnError) {
#if defined(__x86_64__)
  TempDir dir;
  sf::replace(dir / "existing", dadur_base::as_bytes("old")).value();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fchmod, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
      ::_exit(10);
    auto created = sf::create_new(dir / "new", dadur_base::as_bytes("secret"));
    if (created.has_value()) ::_exit(1);
    if (created.error().step != sf::Error::Step::SetMode || created.error().code != std::errc::operation_not_permitted)
      ::_exit(2);
    auto replaced = sf::replace(dir / "existing", dadur_base::as_bytes("new"));
    if (replaced.has_value()) ::_exit(3);
    if (replaced.error().step != sf::Error::Step::SetMode) ::_exit(4);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 10) << "the seccomp filter could not be installed";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(dir / "new"));
  EXPECT_EQ(content_of(dir / "existing"), "old");
  EXPECT_EQ(entries_in(dir.path()), 1u) << "no temporary file is left";
#else
  GTEST_SKIP() << "the seccomp filter of this test is written for x86-64";
#endif
}

TEST(SecretFile, PrivateDirectoriesAreOwnerOnlyAndNotWritableByOthers) {
  TempDir dir;
  with_umask(0, [&] { ASSERT_TRUE(sf::ensure_private_directory(dir / "a" / "b" / "c").has_value()); });
  for (const auto& p : {dir / "a", dir / "a" / "b", dir / "a" / "b" / "c"}) EXPECT_EQ(mode_of(p), 0700u) << p;

  fs::permissions(dir / "a" / "b" / "c", fs::perms::owner_all | fs::perms::others_write);
  auto writable = sf::ensure_private_directory(dir / "a" / "b" / "c");
  ASSERT_FALSE(writable.has_value());
  EXPECT_EQ(writable.error().kind, sf::DirectoryError::Kind::Writable);
  EXPECT_EQ(writable.error().to_string(), (dir / "a" / "b" / "c").string() + " is writable by group or others (mode 0702)");
  EXPECT_EQ(mode_of(dir / "a" / "b" / "c"), 0702u) << "an existing directory keeps its mode";

  fs::permissions(dir / "a" / "b" / "c", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_TRUE(sf::ensure_private_directory(dir / "a" / "b" / "c").has_value());

  std::ofstream(dir / "file") << "x";
  auto not_dir = sf::ensure_private_directory(dir / "file");
  ASSERT_FALSE(not_dir.has_value());
  EXPECT_EQ(not_dir.error().kind, sf::DirectoryError::Kind::NotADirectory);
  auto under_file = sf::ensure_private_directory(dir / "file" / "sub");
  ASSERT_FALSE(under_file.has_value());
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
