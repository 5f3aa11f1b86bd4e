// The five API roles a caller is seen through, the fixed permission list of each, and how a
// stored user's role maps onto them. A permission test is a membership test on a caller's list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "persist/wa_cert/wa_cert.hpp"

namespace dadur_server::auth::roles {

enum class ApiRole : std::uint8_t { OBSERVER, ADMIN, AUTHORITY, SYSTEM_ADMIN, SERVICE_ACCOUNT };

enum class Permission : std::uint8_t {
  view_messages,
  view_telemetry,
  view_reasoning,
  view_config,
  view_memory,
  view_audit,
  view_tools,
  view_logs,
  send_messages,
  manage_config,
  runtime_control,
  manage_incidents,
  manage_tasks,
  manage_filters,
  trigger_analysis,
  resolve_deferrals,
  provide_guidance,
  grant_permissions,
  manage_user_permissions,
  full_access,
  emergency_shutdown,
  manage_sensitive_config,
};

// The role's JSON text: its upper-case name ("SYSTEM_ADMIN").
std::string_view to_string(ApiRole role);
// The permission's JSON text: its snake_case name ("full_access").
std::string_view to_string(Permission permission);

// A new list, in the role's fixed order.
std::vector<Permission> permissions_for(ApiRole role);

// root -> SYSTEM_ADMIN, authority -> AUTHORITY, observer -> OBSERVER.
ApiRole api_role_for(dadur_persist::wa_cert::WaRole role);

bool has_permission(const std::vector<Permission>& permissions, Permission wanted);

// The compact JSON array of the permission names, in list order ("[]" when empty).
std::string permissions_json(const std::vector<Permission>& permissions);

}  // namespace dadur_server::auth::roles
