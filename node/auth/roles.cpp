#include "node/auth/roles.hpp"

#include <algorithm>
#include <array>

namespace dadur_server::auth::roles {

namespace {

constexpr std::array<std::string_view, 5> ROLE_TEXTS{"OBSERVER", "ADMIN", "AUTHORITY", "SYSTEM_ADMIN", "SERVICE_ACCOUNT"};

constexpr std::array<std::string_view, 22> PERMISSION_TEXTS{
    "view_messages",    "view_telemetry",    "view_reasoning",     "view_config",
    "view_memory",      "view_audit",        "view_tools",         "view_logs",
    "send_messages",    "manage_config",     "runtime_control",    "manage_incidents",
    "manage_tasks",     "manage_filters",    "trigger_analysis",   "resolve_deferrals",
    "provide_guidance", "grant_permissions", "manage_user_permissions", "full_access",
    "emergency_shutdown", "manage_sensitive_config"};

// OBSERVER, ADMIN, AUTHORITY and SYSTEM_ADMIN each extend the list before them: their lists are
// the first 9, 15, 19 and 22 permissions in enumeration order.
constexpr std::array<std::size_t, 4> NESTED_COUNTS{9, 15, 19, 22};

}  // namespace

std::string_view to_string(ApiRole role) { return ROLE_TEXTS[static_cast<std::size_t>(role)]; }

std::string_view to_string(Permission permission) { return PERMISSION_TEXTS[static_cast<std::size_t>(permission)]; }

std::vector<Permission> permissions_for(ApiRole role) {
  if (role == ApiRole::SERVICE_ACCOUNT) {
    return {Permission::view_telemetry, Permission::view_config, Permission::runtime_control,
            Permission::view_tools,     Permission::view_logs,   Permission::send_messages};
  }
  std::vector<Permission> out;
  const std::size_t count = NESTED_COUNTS[static_cast<std::size_t>(role)];
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(static_cast<Permission>(i));
  return out;
}

ApiRole api_role_for(dadur_persist::wa_cert::WaRole role) {
  using dadur_persist::wa_cert::WaRole;
  switch (role) {
    case WaRole::Root:
      return ApiRole::SYSTEM_ADMIN;
    case WaRole::Authority:
      return ApiRole::AUTHORITY;
    case WaRole::Observer:
      break;
  }
  return ApiRole::OBSERVER;
}

bool has_permission(const std::vector<Permission>& permissions, Permission wanted) {
  return std::find(permissions.begin(), permissions.end(), wanted) != permissions.end();
}

std::string permissions_json(const std::vector<Permission>& permissions) {
  std::string out = "[";
  for (std::size_t i = 0; i < permissions.size(); ++i) {
    if (i) out += ',';
    out += '"';
    out += to_string(permissions[i]);
    out += '"';
  }
  out += ']';
  return out;
}

}  // namespace dadur_server::auth::roles
