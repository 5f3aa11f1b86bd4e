// Start-up settings kept in the home folder (`<home>/settings.json`), read once at start and never
// written through the configuration API: settings that decide what code the node may load.
//
//   {"pkcs11.module_paths": ["/usr/lib/softhsm/libsofthsm2.so"]}
//
// A missing file means every default.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace dadur_server::home_settings {

inline constexpr std::string_view FILE_NAME = "settings.json";
inline constexpr std::string_view PKCS11_MODULE_PATHS = "pkcs11.module_paths";
inline constexpr std::string_view DEFAULT_PKCS11_MODULE = "/usr/lib/x86_64-linux-gnu/libykcs11.so";

// Whether a configuration key belongs to these settings (refused by POST /v1/config).
bool is_start_up_key(std::string_view key);

struct HomeSettings {
  // The PKCS#11 modules the node may load; the first is the one it uses by default.
  std::vector<std::string> pkcs11_module_paths{std::string(DEFAULT_PKCS11_MODULE)};
};

// Each path must be a regular file (symbolic links followed) owned by root that neither group nor
// others may write; else the error names the path and the reason.
std::expected<void, std::string> check_module_path(const std::filesystem::path& path);

// Reads `<home>/settings.json` and checks every configured module path. The built-in default is
// checked only when it exists (a host without the token's library simply cannot load it).
std::expected<HomeSettings, std::string> read(const std::filesystem::path& home);

}  // namespace dadur_server::home_settings
