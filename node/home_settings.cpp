#include "node/home_settings.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/src/json/parse.hpp"

namespace dadur_server::home_settings {

bool is_start_up_key(std::string_view key) { return key.starts_with("pkcs11."); }

std::expected<void, std::string> check_module_path(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(fmt::format("PKCS#11 module {}: {}", path.string(), std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("PKCS#11 module {} is not a regular file", path.string()));
  if (st.st_uid != 0) return std::unexpected(fmt::format("PKCS#11 module {} is not owned by root", path.string()));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::unexpected(fmt::format("PKCS#11 module {} is writable by group or others", path.string()));
  }
  return {};
}

std::expected<HomeSettings, std::string> read(const std::filesystem::path& home) {
  HomeSettings settings;
  const auto file = home / FILE_NAME;
  std::ifstream in(file, std::ios::binary);
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    auto value = dadur_base::json::parse(text.str());
    if (!value) return std::unexpected(fmt::format("read {}: {}", file.string(), value.error().to_string()));
    const auto* object = value->as_object();
    if (object == nullptr) return std::unexpected(fmt::format("read {}: expected a JSON object", file.string()));
    if (const auto* paths = object->find(PKCS11_MODULE_PATHS)) {
      const auto* list = paths->as_array();
      if (list == nullptr || list->empty()) {
        return std::unexpected(
            fmt::format("{} in {} must be a non-empty array of paths", PKCS11_MODULE_PATHS, file.string()));
      }
      settings.pkcs11_module_paths.clear();
      for (const auto& entry : *list) {
        auto text_value = entry.as_string();
        if (!text_value || text_value->empty()) {
          return std::unexpected(fmt::format("{} in {} must hold only path texts", PKCS11_MODULE_PATHS, file.string()));
        }
        settings.pkcs11_module_paths.emplace_back(*text_value);
      }
    }
  } else if (errno != ENOENT) {
    return std::unexpected(fmt::format("read {}: {}", file.string(), std::strerror(errno)));
  }
  for (const auto& path : settings.pkcs11_module_paths) {
    std::error_code ec;
    if (path == DEFAULT_PKCS11_MODULE && !std::filesystem::exists(path, ec)) continue;
    if (auto checked = check_module_path(path); !checked) return std::unexpected(std::move(checked.error()));
  }
  return settings;
}

}  // namespace dadur_server::home_settings
