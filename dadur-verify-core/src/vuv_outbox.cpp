#include "dadur-verify-core/src/vuv_outbox.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "base/src/json_indent.hpp"
#include "base/src/secret_file.hpp"
#include "base/src/utf8.hpp"
#include "base/src/json/record.hpp"

namespace dadur_verify_core::vuv_outbox {

namespace json = dadur_base::json;

inline auto json_record(json::Tag<VuvSignatures>) {
  using json::field;
  return json::record<VuvSignatures>("VuvSignatures", field("ed25519", &VuvSignatures::ed25519),
                                     field("ml_dsa_65", &VuvSignatures::ml_dsa_65));
}

inline auto json_record(json::Tag<SignedVuvObject>) {
  using json::field;
  return json::record<SignedVuvObject>("SignedVuvObject", field("schema", &SignedVuvObject::schema),
                                       field("kind", &SignedVuvObject::kind), field("key_id", &SignedVuvObject::key_id),
                                       field("created_at", &SignedVuvObject::created_at),
                                       field("body", &SignedVuvObject::body),
                                       field("signatures", &SignedVuvObject::signatures));
}

}  // namespace dadur_verify_core::vuv_outbox

DADUR_JSON_DEFINE_RECORD_CODEC(dadur_verify_core::vuv_outbox::VuvSignatures)
DADUR_JSON_DEFINE_RECORD_CODEC(dadur_verify_core::vuv_outbox::SignedVuvObject)

namespace dadur_verify_core::vuv_outbox {

SignedVuvObject SignedVuvObject::create(std::string_view kind, std::string_view key_id, std::string_view created_at,
                                        json::Value body) {
  return SignedVuvObject{std::string(SIGNED_OBJECT_SCHEMA), std::string(kind), std::string(key_id),
                         std::string(created_at), std::move(body), std::nullopt};
}

json::Value SignedVuvObject::to_value() const { return json::to_value(*this); }
std::string SignedVuvObject::to_compact_text() const { return json::to_text(*this); }
std::string SignedVuvObject::to_indented_text() const { return json::indent_compact(json::to_text(*this)); }

std::expected<SignedVuvObject, json::Error> SignedVuvObject::from_slice(dadur_base::ByteView bytes) {
  return json::from_text<SignedVuvObject>(dadur_base::as_chars(bytes));
}
std::expected<SignedVuvObject, json::Error> SignedVuvObject::from_text(std::string_view text) {
  return json::from_text<SignedVuvObject>(text);
}
std::expected<SignedVuvObject, json::Error> SignedVuvObject::from_value(const json::Value& value) {
  return json::from_value<SignedVuvObject>(value);
}

namespace {

VerifyError outbox_io(std::error_code code) {
  return VerifyError::integrity("VUV outbox io: " + dadur_base::secret_file::os_error_text(code));
}

VerifyError outbox_io(int err) { return outbox_io(std::error_code(err, std::system_category())); }

}  // namespace

std::expected<std::filesystem::path, VerifyError> SignedVuvObject::write_to_outbox(std::string_view name) const {
  const auto path = object_path(kind, name);
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(outbox_io(ec));
  }
  const std::string text = to_indented_text();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(outbox_io(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(outbox_io(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(outbox_io(errno));
  return path;
}

std::filesystem::path dadur_root() {
  if (const char* home = std::getenv("DADUR_HOME"); home && *home) return std::filesystem::path(home);
  if (const char* home = std::getenv("HOME")) return std::filesystem::path(home) / "dadur";
  if (const char* profile = std::getenv("USERPROFILE")) return std::filesystem::path(profile) / "dadur";
  return std::filesystem::path(".") / "dadur";
}

std::filesystem::path vuv_outbox() { return dadur_root() / "vuv" / "outbox"; }
std::filesystem::path keys_dir() { return dadur_root() / "keys"; }

std::string sanitize_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    out += '_';
    // A whole character is replaced by one "_"; a byte that starts no valid character alone.
    auto d = dadur_base::utf8::decode_one(text, i);
    i += d ? d->length : 1;
  }
  // "." and ".." would name the directory itself or its parent.
  if (out == "." || out == "..") out.assign(out.size(), '_');
  return out;
}

std::filesystem::path object_path(std::string_view kind, std::string_view name) {
  return vuv_outbox() / sanitize_component(kind) / fmt::format("{}.json", sanitize_component(name));
}

}  // namespace dadur_verify_core::vuv_outbox
