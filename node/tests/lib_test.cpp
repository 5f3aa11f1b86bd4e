// The node's command line as one table of argument lists and what they give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node/lib.hpp"

namespace {

using namespace dadur_server::lib;

TEST(CommandLine, Grammar) {
  const std::string usage = " (usage: dadur-server [--home <path>] [--key-id <name>])";
  struct Case {
    std::vector<std::string> args;
    std::variant<Command, std::string> expected;
  };
  const std::vector<Case> cases{
      {{}, Command{ServeArgs{"/var/lib/dadur", "dadur-server"}}},
      {{"--home", "/srv/n"}, Command{ServeArgs{"/srv/n", "dadur-server"}}},
      {{"--home=/srv/n", "--key-id=k=1"}, Command{ServeArgs{"/srv/n", "k=1"}}},
      {{"--home="}, Command{ServeArgs{"", "dadur-server"}}},
      {{"--home", "a", "--home", "b"}, Command{ServeArgs{"b", "dadur-server"}}},
      {{"--home", "--key-id", "x"}, std::string("unknown serve arg: x" + usage)},
      {{"--home", "--key-id", "--key-id", "k"}, Command{ServeArgs{"--key-id", "k"}}},
      {{"--home"}, std::string("--home needs a value")},
      {{"--home", "h", "--key-id"}, std::string("--key-id needs a value")},
      {{"--port=1=2"}, std::string("unknown serve arg: --port" + usage)},
      {{"--HOME", "x"}, std::string("unknown serve arg: --HOME" + usage)},
      {{"import-traces"}, std::string("usage: dadur-server import-traces <dump-dir>")},
      {{"import-traces", "/dump", "--home", "ignored"}, Command{ImportTracesArgs{"/dump"}}},
      {{"--home", "h", "import-traces", "/dump"}, std::string("unknown serve arg: import-traces" + usage)},
      {{"--home", "import-traces"}, Command{ServeArgs{"import-traces", "dadur-server"}}},
  };
  for (const auto& c : cases) {
    auto got = parse_command_line(c.args);
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    if (const auto* command = std::get_if<Command>(&c.expected)) {
      ASSERT_TRUE(got) << shown << ": " << got.error();
      EXPECT_EQ(*got, *command) << shown;
    } else {
      ASSERT_FALSE(got) << shown;
      EXPECT_EQ(got.error(), std::get<std::string>(c.expected)) << shown;
    }
  }
}

}  // namespace
