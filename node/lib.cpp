#include "node/lib.hpp"

#include <optional>

#include "node/config.hpp"

namespace dadur_server::lib {

std::expected<Command, std::string> parse_command_line(std::span<const std::string> args) {
  if (!args.empty() && args[0] == "import-traces") {
    if (args.size() < 2) return std::unexpected(std::string("usage: dadur-server import-traces <dump-dir>"));
    return ImportTracesArgs{args[1]};
  }
  std::optional<std::string> home;
  std::optional<std::string> key_id;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& element = args[i];
    const auto eq = element.find('=');
    const std::string name = element.substr(0, eq);
    std::optional<std::string> value;
    if (eq != std::string::npos) value = element.substr(eq + 1);
    if (name != "--home" && name != "--key-id") {
      return std::unexpected("unknown serve arg: " + name + " (usage: dadur-server [--home <path>] [--key-id <name>])");
    }
    if (!value) {
      if (i + 1 >= args.size()) return std::unexpected(name + " needs a value");
      value = args[++i];
    }
    (name == "--home" ? home : key_id) = std::move(*value);
  }
  return ServeArgs{home.value_or(std::string(config::DEFAULT_HOME)), key_id.value_or(std::string(config::DEFAULT_KEY_ID))};
}

}  // namespace dadur_server::lib
