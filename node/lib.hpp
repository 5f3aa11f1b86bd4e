// The node's command line, as `dadur_server.main()` reads it from the process arguments:
//   dadur-server [--home <path>] [--key-id <name>]      (also --home=<path>, --key-id=<name>)
//   dadur-server import-traces <dump-dir>
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace dadur_server::lib {

inline constexpr std::string_view LOG_TARGET = "dadur_server";

struct ServeArgs {
  std::string home;
  std::string key_id;
  bool operator==(const ServeArgs&) const = default;
};

struct ImportTracesArgs {
  std::string dump_dir;
  bool operator==(const ImportTracesArgs&) const = default;
};

using Command = std::variant<ServeArgs, ImportTracesArgs>;

// Reads the arguments after the program name. Errors: "usage: dadur-server import-traces
// <dump-dir>", "--home needs a value", "--key-id needs a value", "unknown serve arg: {name}
// (usage: dadur-server [--home <path>] [--key-id <name>])".
std::expected<Command, std::string> parse_command_line(std::span<const std::string> args);

}  // namespace dadur_server::lib
