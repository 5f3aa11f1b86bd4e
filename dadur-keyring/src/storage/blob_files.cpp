#include "dadur-keyring/src/storage/blob_files.hpp"

#include <fmt/format.h>

#include "base/src/debug_quote.hpp"
#include "base/src/log.hpp"
#include "base/src/utf8.hpp"

namespace dadur_keyring::storage::blob_files {

namespace secret_file = dadur_base::secret_file;

std::string sanitize_key_id(std::string_view key_id) {
  std::string out(key_id);
  for (char& c : out)
    if (std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos) c = '_';
  return out;
}

std::filesystem::path blob_path(const std::filesystem::path& dir, std::string_view alias, std::string_view key_id) {
  return dir / fmt::format("{}.{}.blob", alias, sanitize_key_id(key_id));
}

bool exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

std::expected<void, KeyringError> remove(const std::filesystem::path& path, std::string_view key_id,
                                         std::string_view log_target) {
  if (!blob_files::exists(path)) return {};
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec)
    return std::unexpected(
        KeyringError::storage_failed(fmt::format("Failed to delete blob: {}", secret_file::os_error_text(ec))));
  dadur_base::log::info(log_target, "Deleted blob", {{"key_id", key_id}});
  return {};
}

std::expected<std::vector<std::string>, KeyringError> list_keys(const std::filesystem::path& dir,
                                                                std::string_view alias) {
  const std::string prefix = fmt::format("{}.", alias);
  constexpr std::string_view suffix = ".blob";
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec)
    return std::unexpected(KeyringError::storage_failed(
        fmt::format("Failed to read storage directory: {}", secret_file::os_error_text(ec))));
  std::vector<std::string> keys;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!dadur_base::utf8::is_valid(name)) continue;
    if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    keys.push_back(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
  }
  return keys;
}

std::string key_list_text(const std::expected<std::vector<std::string>, KeyringError>& keys) {
  std::string out = "[";
  if (keys) {
    for (std::size_t i = 0; i < keys->size(); ++i) {
      if (i > 0) out += ", ";
      out += dadur_base::debug_quote((*keys)[i]);
    }
  }
  return out + "]";
}

std::expected<void, KeyringError> create_storage_dir(const std::filesystem::path& dir) {
  auto ready = secret_file::ensure_private_directory(dir);
  if (!ready) {
    const bool writable = ready.error().kind == secret_file::DirectoryError::Kind::Writable;
    return std::unexpected(KeyringError::storage_failed(fmt::format(
        "{}: {}", writable ? "Refusing to use storage directory" : "Failed to create storage directory",
        ready.error().to_string())));
  }
  return {};
}

KeyringError write_error(const secret_file::Error& e, std::string_view create_text) {
  using Step = secret_file::Error::Step;
  std::string_view what = create_text;
  if (e.step == Step::Write || e.step == Step::Sync) what = "Failed to write blob";
  if (e.step == Step::Rename || e.step == Step::Link) what = "Failed to rename blob";
  return KeyringError::storage_failed(fmt::format("{}: {}", what, e.to_string()));
}

}  // namespace dadur_keyring::storage::blob_files
