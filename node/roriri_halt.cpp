#include "node/roriri_halt.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "base/src/json/write.hpp"
#include "base/src/json_indent.hpp"
#include "base/src/utf8.hpp"

namespace dadur_server::roriri_halt {

namespace {

void member(std::string& out, std::string_view key) {
  if (out.size() > 1) out += ',';
  dadur_base::json::write_string(out, key);
  out += ':';
}

}  // namespace

std::filesystem::path latch_path(const std::filesystem::path& home) { return home / LATCH_FILE_NAME; }

std::string latch_text(const HaltRecord& record) {
  std::string compact = "{";
  member(compact, "invocation_kind");
  dadur_base::json::write_string(compact, record.invocation_kind);
  member(compact, "invocation_id");
  dadur_base::json::write_string(compact, record.invocation_id);
  member(compact, "valid_signers");
  compact += '[';
  for (std::size_t i = 0; i < record.valid_signers.size(); ++i) {
    if (i) compact += ',';
    dadur_base::json::write_string(compact, record.valid_signers[i]);
  }
  compact += ']';
  member(compact, "quorum_threshold");
  compact += std::to_string(record.quorum_threshold);
  member(compact, "latched_at");
  dadur_base::json::write_string(compact, record.latched_at);
  compact += '}';
  return dadur_base::json::indent_compact(compact);
}

std::expected<std::filesystem::path, std::string> latch_halt(const std::filesystem::path& home, const HaltRecord& record) {
  const auto path = latch_path(home);
  const std::string text = latch_text(record);
  const auto fail = [&](int err) {
    return std::unexpected("write halt latch " + path.string() + ": " + std::strerror(err));
  };
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errno);
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(err);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return fail(errno);
  return path;
}

std::expected<void, std::string> check_halt_gate(const std::filesystem::path& home) {
  const auto path = latch_path(home);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  std::string content;
  if (!S_ISDIR(st.st_mode)) {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (in.bad() || !dadur_base::utf8::is_valid(content)) content.clear();
    }
  }
  std::string refusal;
  refusal += "VARUDOZA_DIZOZA HALT IN EFFECT — refusing to start.\n";
  refusal += "\n";
  refusal +=
      "A 2-of-3 roriri CONSTITUTIONAL halt has been honored by this node (KC 4.2.1: kill-switch authority, full halt). "
      "This is NOT a recoverable pause (KC 4.2.3): the node stays down until rizodiri re-activates the roriri "
      "(roriri:lifecycle:active). No operator, steward, or Warden Authority restart can override it.\n";
  refusal += "\n";
  refusal += "Halt latch: " + path.string() + "\n";
  refusal += content + "\n";
  refusal += "\n";
  refusal +=
      "The ONLY conformant way back is a verified 2-of-3 roriri:lifecycle:active that includes >=1 of the ORIGINAL "
      "(genesis) holders:\n";
  refusal += "    dadur-server roriri reactivate --home <home> --proof <proof.json>\n";
  refusal += "\n";
  refusal +=
      "Manually deleting the latch is a NON-conformant operator override the roriri does not authorize and is not a "
      "supported recovery path; the kill-switch holders, not the operator, bring a node back.\n";
  return std::unexpected(std::move(refusal));
}

}  // namespace dadur_server::roriri_halt
