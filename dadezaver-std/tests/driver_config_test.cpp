// The configuration model: TOML documents (each also read by Python's tomllib, whose values
// must agree with ours wherever both accept the document), the loader's choice between TOML
// and the ini form, the default directory, and the ini reader's rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <boost/json.hpp>

#include "dadezaver-std/src/config.hpp"
#include "dadezaver-std/src/ini_config.hpp"
#include "testing/src/testing.hpp"

namespace {

using namespace dadezaver_std::config;
using dadezaver_std::ini_config::parse_bool;
using dadezaver_std::ini_config::parse_ini;

struct TomlCase {
  const char* name;
  const char* doc;
  const char* error;  // substring of our error, or nullptr when the document reads
};

const TomlCase kTomlCases[] = {
    {"empty", "", nullptr},
    {"node settings",
     "[dadezaver]\nenable_transport = false\ninstance_name = \"alpha\"\nflush_interval_secs = 60\n"
     "control_channel_capacity = 2\ndata_channel_capacity = 3\nshare_instance = true\nstorage_path = \"/tmp/s\"\n",
     nullptr},
    {"type only", "[interfaces.a]\ntype = \"UDPInterface\"\n", nullptr},
    {"missing type", "[interfaces.a]\nlisten_port = 1\n", "missing field `type`"},
    {"unknown keys and tables",
     "[interfaces.\"Default Interface\"]\ntype = \"AutoInterface\"\nwhatever = [1, {a = 2}]\n[other]\nx = 1\n",
     nullptr},
    {"duplicate key", "[interfaces.a]\ntype = \"UDPInterface\"\ntype = \"X\"\n", "type"},
    {"port out of range", "[interfaces.a]\ntype = \"UDPInterface\"\nlisten_port = 70000\n",
     "invalid value: integer `70000`, expected u16"},
    {"port as text", "[interfaces.a]\ntype = \"UDPInterface\"\nlisten_port = \"4242\"\n",
     "invalid type: string \"4242\", expected u16"},
    {"negative tx power reads", "[interfaces.r]\ntype = \"RadioNodeInterface\"\ntx_power = -1\n", nullptr},
    {"tx power 200", "[interfaces.r]\ntype = \"RadioNodeInterface\"\ntx_power = 200\n", "expected i8"},
    {"inline tables", "interfaces = { a = { type = \"TCPServerInterface\", listen_port = 4242 } }\n", nullptr},
    {"node array form", "dadezaver = [false, true, true, \"beta\"]\n", nullptr},
    {"interface array too short", "[interfaces]\nx = [\"UDPInterface\", true]\n",
     "invalid length 4, expected struct InterfaceConfig with 37 elements"},
    {"airtime as integer", "[interfaces.r]\ntype = \"RadioNodeInterface\"\nairtime_limit_short = 2\n", nullptr},
    {"salt", "[dadezaver]\nifac_salt = \"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\"\n", nullptr},
    {"short salt", "[dadezaver]\nifac_salt = \"0011\"\n", "expected 64 hexadecimal digits"},
    {"boolean as text", "[dadezaver]\nenable_transport = \"yes\"\n", "expected a boolean"},
    {"bad syntax", "[dadezaver\n", "line 1"},
};

TEST(DriverConfig, TomlDocumentsAgreeWithTomllib) {
  boost::json::array docs;
  for (const auto& c : kTomlCases) docs.emplace_back(c.doc);
  const std::string script = R"PY(
import json, sys, tomllib
out = []
for doc in json.load(sys.stdin):
    try:
        out.append({"ok": True, "value": tomllib.loads(doc)})
    except tomllib.TOMLDecodeError as e:
        out.append({"ok": False})
print(json.dumps(out))
)PY";
  const auto py = boost::json::parse(dadur_testing::run_python(dadur_testing::system_python(), script,
                                                               boost::json::serialize(docs)))
                      .as_array();
  ASSERT_EQ(py.size(), std::size(kTomlCases));
  for (std::size_t i = 0; i < std::size(kTomlCases); ++i) {
    const auto& c = kTomlCases[i];
    SCOPED_TRACE(c.name);
    auto ours = parse_toml(c.doc);
    const bool toml_ok = py[i].as_object().at("ok").as_bool();
    if (c.error != nullptr) {
      ASSERT_FALSE(ours.has_value());
      EXPECT_NE(ours.error().find(c.error), std::string::npos) << ours.error();
      continue;
    }
    ASSERT_TRUE(ours.has_value()) << ours.error();
    ASSERT_TRUE(toml_ok) << "tomllib refused a document we read";
    // Every node key tomllib saw in table form has our value.
    const auto& value = py[i].as_object().at("value").as_object();
    if (auto it = value.find("dadezaver"); it != value.end() && it->value().is_object()) {
      const auto& d = it->value().as_object();
      if (d.contains("enable_transport")) {
        EXPECT_EQ(ours->dadezaver.enable_transport, d.at("enable_transport").as_bool());
      }
      if (d.contains("instance_name")) {
        EXPECT_EQ(ours->dadezaver.instance_name, d.at("instance_name").as_string());
      }
      if (d.contains("flush_interval_secs")) {
        EXPECT_EQ(ours->dadezaver.flush_interval_secs, d.at("flush_interval_secs").as_int64());
      }
      if (d.contains("control_channel_capacity")) {
        EXPECT_EQ(ours->dadezaver.control_channel_capacity, d.at("control_channel_capacity").as_int64());
      }
      if (d.contains("storage_path")) {
        EXPECT_EQ(ours->dadezaver.storage_path, std::filesystem::path(d.at("storage_path").as_string().c_str()));
      }
    }
    if (auto it = value.find("interfaces"); it != value.end()) {
      const auto& ifs = it->value().as_object();
      EXPECT_EQ(ours->interfaces.size(), ifs.size());
      for (const auto& [name, rec] : ifs) {
        ASSERT_TRUE(ours->interfaces.contains(std::string(name)));
        const auto& o = ours->interfaces.at(std::string(name));
        if (!rec.is_object()) continue;
        const auto& r = rec.as_object();
        EXPECT_EQ(o.type, r.at("type").as_string());
        if (r.contains("listen_port")) {
          EXPECT_EQ(o.listen_port, r.at("listen_port").as_int64());
        }
        if (r.contains("tx_power")) {
          EXPECT_EQ(o.tx_power, r.at("tx_power").as_int64());
        }
        if (r.contains("airtime_limit_short")) {
          EXPECT_EQ(o.airtime_limit_short, r.at("airtime_limit_short").to_number<double>());
        }
      }
    }
  }
}

TEST(DriverConfig, DefaultsAndSpecialForms) {
  auto empty = parse_toml("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Config{});
  EXPECT_TRUE(empty->dadezaver.enable_transport);
  EXPECT_TRUE(empty->dadezaver.use_implicit_proof);
  EXPECT_EQ(empty->dadezaver.instance_name, "default");
  EXPECT_EQ(empty->dadezaver.flush_interval_secs, 3600u);
  EXPECT_EQ(empty->dadezaver.control_channel_capacity, 256u);
  EXPECT_EQ(empty->dadezaver.data_channel_capacity, 128u);
  EXPECT_EQ(default_ifac_salt_hex().size(), 64u);

  auto only_type = parse_toml("[interfaces.a]\ntype = \"AutoInterface\"\nextra = 1\n");
  ASSERT_TRUE(only_type);
  InterfaceConfig expected;
  expected.type = "AutoInterface";
  EXPECT_EQ(only_type->interfaces.at("a"), expected);

  auto arr = parse_toml("dadezaver = [false, true, true, \"beta\"]\n");
  ASSERT_TRUE(arr);
  EXPECT_FALSE(arr->dadezaver.enable_transport);
  EXPECT_TRUE(arr->dadezaver.shared_instance);
  EXPECT_EQ(arr->dadezaver.instance_name, "beta");
  EXPECT_EQ(arr->dadezaver.flush_interval_secs, 3600u);

  // A full 37-element interface array reads; the salt stays last in the node array.
  std::string full = "[interfaces]\nx = [\"UDPInterface\", false, true, 9600, \"127.0.0.1\", 1, \"h\", 2, \"f\", 3, "
                     "\"/dev/x\", 9600, 8, \"N\", 1, 64, 5, 3, \"g\", \"link\", 29716, 42671, \"d\", \"i\", true, "
                     "\"net\", \"pass\", 16, 868000000, 125000, 7, 5, 17, true, 1.5, 2.5, false]\n";
  auto f = parse_toml(full);
  ASSERT_TRUE(f) << f.error();
  const auto& x = f->interfaces.at("x");
  EXPECT_FALSE(x.enabled);
  EXPECT_EQ(x.bitrate, 9600u);
  EXPECT_EQ(x.networkname, "net");
  EXPECT_EQ(x.airtime_limit_long, 2.5);
  EXPECT_EQ(x.csma_enabled, false);
  auto with_salt = parse_toml(
      "dadezaver = [true, true, false, \"default\", \"unix\", \"/s\", false, false, \"/st\", 5, 1, 1, "
      "\"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff\"]\n");
  ASSERT_TRUE(with_salt) << with_salt.error();
  EXPECT_EQ(with_salt->dadezaver.ifac_salt[31], 0xff);
}

void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

TEST(DriverConfig, LoaderChoosesTheForm) {
  dadur_testing::TempDir dir;
  const std::string ini = "[dadezaver]\n  share_instance = Yes\n[[Default Interface]]\n  type = AutoInterface\n";

  write_file(dir / "a.toml", ini);
  auto toml_named = Config::load(dir / "a.toml");
  ASSERT_FALSE(toml_named);
  EXPECT_TRUE(toml_named.error().to_string().starts_with("configuration error: Failed to parse TOML config: "))
      << toml_named.error().to_string();

  write_file(dir / "config", ini);
  auto by_content = Config::load(dir / "config");
  ASSERT_TRUE(by_content);
  EXPECT_TRUE(by_content->dadezaver.shared_instance);
  EXPECT_EQ(by_content->interfaces.at("Default Interface").type, "AutoInterface");

  // Upper-case TOML is no extension match; "[[" inside a TOML comment still makes it ini.
  write_file(dir / "b.TOML", "# [[not a header]]\n[dadezaver]\nenable_transport = false\n");
  auto upper = Config::load(dir / "b.TOML");
  ASSERT_TRUE(upper);
  EXPECT_FALSE(upper->dadezaver.enable_transport);  // read as ini
  write_file(dir / "c", "[dadezaver]\nenable_transport = false\nshare_instance = true\n");
  auto valid_toml = Config::load(dir / "c");
  ASSERT_TRUE(valid_toml);
  EXPECT_FALSE(valid_toml->dadezaver.enable_transport);
  EXPECT_FALSE(valid_toml->dadezaver.shared_instance);  // read as TOML: the ini-only key is ignored

  write_file(dir / "d", "[dadezaver]\nenable_transport = no\n");  // not TOML: falls back to ini
  auto fallback = Config::load(dir / "d");
  ASSERT_TRUE(fallback);
  EXPECT_FALSE(fallback->dadezaver.enable_transport);

  write_file(dir / "e", std::string("[dadezaver]\ninstance_name = \"\xff\"\n"));
  auto bad_utf8 = Config::load(dir / "e");
  ASSERT_FALSE(bad_utf8);
  EXPECT_TRUE(bad_utf8.error().text().starts_with("Failed to read config: "));
  auto missing = Config::load(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("Failed to read config: "));
}

TEST(DriverConfig, DefaultDirectoryFollowsHome) {
  if (std::filesystem::exists("/etc/dadezaver/config")) GTEST_SKIP() << "/etc/dadezaver/config exists here";
  dadur_testing::TempDir home;
  const char* old = std::getenv("HOME");
  const std::string saved = old ? old : "";
  ::setenv("HOME", home.path().c_str(), 1);
  EXPECT_EQ(Config::default_config_dir(), home.path() / ".dadezaver");
  std::filesystem::create_directories(home / ".config/dadezaver");
  EXPECT_EQ(Config::default_config_dir(), home.path() / ".dadezaver");  // no file "config" yet
  write_file(home / ".config/dadezaver/config", "");
  EXPECT_EQ(Config::default_config_dir(), home.path() / ".config/dadezaver");
  ::unsetenv("HOME");
  EXPECT_EQ(Config::default_config_dir(), std::filesystem::path(".") / ".dadezaver");
  if (old) ::setenv("HOME", saved.c_str(), 1);
}

TEST(DriverIni, ParseBoolIsExact) {
  for (const char* t : {"1", "on", "On", "yes", "Yes", "true", "True"}) EXPECT_TRUE(parse_bool(t)) << t;
  for (const char* t : {"ON", "YES", "TRUE", "y", "", "0", "off", "Enabled", "tRue"}) EXPECT_FALSE(parse_bool(t)) << t;
}

TEST(DriverIni, LineRules) {
  const std::string text =
      "# comment only\n"
      "\n"
      "[ dadezaver ]\r\n"
      "  enable_transport = False\n"
      "  share_instance = Yes\n"
      "  instance_name = \"quoted\"\n"
      "  shared_instance_type = TCP\n"
      "  shared_instance_socket = /tmp/sock\n"
      "  flush_interval = 12x\n"
      "  respond_to_probes = on\n"
      "[[Default Interface]]\n"
      "  type = AutoInterface\n"
      "  enabled = yes\n"
      "  remote_management_enabled = yes\n"
      "[[udp]] # trailing comment makes this no header\n"
      "  listen_port = 4242 # comment\n"
      "  ifac_size = 12\n"
      "  Type = ignored\n"
      "[[radio]]\n"
      "  type = RadioNodeInterface\n"
      "  txpower = -3\n"
      "  codingrate = -3\n"
      "  bitrate = fast\n"
      "  frequency = fast\n"
      "  spreadingfactor = +7\n"
      "  airtime_limit_short = 1.5e1\n"
      "  airtime_limit_long = nan\n"
      "  baudrate = 115200\n"
      "  network_name = mesh\n"
      "  ifac_size = 0x10\n"
      "  flow_control = no\n"
      "[[empty]]\n"
      "[[twice]]\n"
      "  type = A\n"
      "  enabled = Enabled\n"
      "[Dadezaver]\n"
      "  enable_transport = yes\n"
      "[[twice]]\n"
      "  type = B\n";
  auto cfg = parse_ini(text);
  ASSERT_TRUE(cfg);
  const auto& d = cfg->dadezaver;
  EXPECT_FALSE(d.enable_transport);
  EXPECT_TRUE(d.shared_instance);
  EXPECT_EQ(d.instance_name, "\"quoted\"");
  EXPECT_EQ(d.shared_instance_type, "tcp");
  EXPECT_FALSE(d.shared_instance_socket.has_value());  // cleared for tcp
  EXPECT_EQ(d.flush_interval_secs, 3600u);
  EXPECT_TRUE(d.respond_to_probes);
  EXPECT_FALSE(d.remote_management_enabled);  // written inside an interface: skipped there

  ASSERT_EQ(cfg->interfaces.size(), 4u);
  const auto& def = cfg->interfaces.at("Default Interface");
  EXPECT_EQ(def.type, "AutoInterface");
  EXPECT_TRUE(def.enabled);
  // The "[[udp]] # ..." line is skipped, so its settings went to Default Interface.
  EXPECT_FALSE(def.listen_port.has_value());  // "4242 # comment" does not convert
  EXPECT_EQ(def.ifac_size, 1u);               // 12 bits: 1 byte
  const auto& radio = cfg->interfaces.at("radio");
  EXPECT_EQ(radio.tx_power, -3);
  EXPECT_FALSE(radio.coding_rate.has_value());
  EXPECT_EQ(radio.bitrate, 62500u);
  EXPECT_FALSE(radio.frequency.has_value());
  EXPECT_EQ(radio.spreading_factor, 7);
  EXPECT_EQ(radio.airtime_limit_short, 15.0);
  ASSERT_TRUE(radio.airtime_limit_long.has_value());
  EXPECT_TRUE(std::isnan(*radio.airtime_limit_long));
  EXPECT_EQ(radio.speed, 115200u);
  EXPECT_EQ(radio.networkname, "mesh");
  EXPECT_FALSE(radio.ifac_size.has_value());
  EXPECT_EQ(radio.flow_control, false);
  EXPECT_EQ(cfg->interfaces.at("empty").type, "");
  EXPECT_EQ(cfg->interfaces.at("twice").type, "B");
  EXPECT_TRUE(cfg->interfaces.at("twice").enabled);  // replaced whole, "Enabled" gone

  auto only_comments = parse_ini("# a\n\n   # b\n");
  ASSERT_TRUE(only_comments);
  EXPECT_EQ(*only_comments, Config{});
  auto seven = parse_ini("[[x]]\nifac_size = 7\nshared = 1\n");
  EXPECT_EQ(seven->interfaces.at("x").ifac_size, 0u);
  auto unix_type = parse_ini("[dadezaver]\nshared_instance_type = Unix\nshared_instance_socket = /s\n"
                             "shared_instance_type = udp\n");
  EXPECT_EQ(unix_type->dadezaver.shared_instance_type, "unix");
  EXPECT_EQ(unix_type->dadezaver.shared_instance_socket, "/s");
}

}  // namespace
