// Fuzz driver for the JSON reader and writers (built with -DDADUR_JSON_FUZZ=ON, never run by
// ctest). It feeds each input to the parser, the well-formedness check, the record reader and
// the writers, and aborts when one of these properties fails:
// - parse and validate accept exactly the same texts;
// - a failure's position lies inside the text;
// - what parses is written back (compact and Python-dump forms) as text that parses to the
//   same value, and the RFC 8785 form parses too unless a number overflows;
// - a record read from the text is written back as text that reads to the same record.
//
//   json_fuzz FILE...             one input per file (an AFL-style harness: afl-fuzz -- json_fuzz @@)
//   json_fuzz --random N [SEED]   N mutations of a built-in corpus
//   json_fuzz                     one input from standard input
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "base/src/json/canonical.hpp"
#include "base/src/json/parse.hpp"
#include "base/src/json/record.hpp"
#include "base/src/json/write.hpp"

namespace json = dadur_base::json;

namespace fuzz {

enum class Mode { A, B };
inline auto json_enum(json::Tag<Mode>) { return json::enumeration<Mode>({{Mode::A, "a"}, {Mode::B, "b"}}); }

struct Leaf {
  std::string id;
  std::optional<std::uint32_t> n;
  bool operator==(const Leaf&) const = default;
};
inline auto json_record(json::Tag<Leaf>) {
  return json::record<Leaf>("Leaf", json::field("id", &Leaf::id), json::field("n", &Leaf::n));
}
struct Empty {
  bool operator==(const Empty&) const = default;
};
using Choice = std::variant<Empty, Leaf>;
inline auto json_variant(json::Tag<Choice>) { return json::internally_tagged<Choice>("Choice", "kind", {"empty", "leaf"}); }

struct Doc {
  std::string name;
  std::vector<Leaf> leaves;
  std::optional<Mode> mode;
  json::Value extra;
  std::optional<Choice> choice;
  json::RawJson raw;
  bool operator==(const Doc& o) const {
    return name == o.name && leaves == o.leaves && mode == o.mode && extra == o.extra && choice == o.choice;
  }
};
inline auto json_record(json::Tag<Doc>) {
  using json::field;
  return json::record<Doc>("Doc", field("name", &Doc::name), field("leaves", &Doc::leaves).or_default(),
                           field("mode", &Doc::mode), field("extra", &Doc::extra).or_default(),
                           field("choice", &Doc::choice), field("raw", &Doc::raw).or_default([] { return json::RawJson{"0"}; }));
}

}  // namespace fuzz

namespace {

[[noreturn]] void fail(const std::string& what, std::string_view input) {
  std::cerr << "property failed: " << what << "\ninput (" << input.size() << " bytes):\n" << input << "\n";
  std::abort();
}

void check_position(const json::Error& e, std::string_view input) {
  if (!e.has_position()) return;
  if (e.line() == 0 || e.column() > input.size()) fail("position outside the text: " + e.to_string(), input);
}

void run_one(std::string_view input) {
  auto value = json::parse(input);
  auto valid = json::validate(input);
  if (value.has_value() != valid.has_value())
    fail(std::string("parse and validate disagree: ") + (value ? "parse ok" : value.error().to_string()) + " / " +
             (valid ? "valid" : valid.error().to_string()),
         input);
  if (!value) {
    check_position(value.error(), input);
  } else {
    auto compact = json::parse(json::to_text(*value), {.max_depth = 0});
    if (!compact || *compact != *value) fail("compact text does not read back", input);
    auto dump = json::parse(json::canonical_python_dump(*value), {.max_depth = 0});
    if (!dump || *dump != *value) fail("Python-dump text does not read back", input);
    auto jcs = json::canonical_rfc8785(*value);
    if (jcs && !json::parse(*jcs, {.max_depth = 0})) fail("RFC 8785 text does not parse", input);
  }
  auto doc = json::from_text<fuzz::Doc>(input);
  if (!doc) {
    check_position(doc.error(), input);
    return;
  }
  auto again = json::from_text<fuzz::Doc>(json::to_text(*doc));
  if (!again || !(*again == *doc)) fail("record does not read back", input);
  if (!json::parse(doc->raw.text)) fail("raw member does not parse", input);
}

const char* const CORPUS[] = {
    R"({"name":"n","leaves":[{"id":"a","n":1},["b",null]],"mode":"a","extra":{"z":[1.50,-0,1e400]},"choice":{"kind":"leaf","id":"x"},"raw":{"b":[1,2]}})",
    R"(["n",[],{"b":null},null,["empty"],"\ud83d\ude00"])",
    R"({"name":"\u00e9\n\"","choice":["leaf","y",7],"extra":[true,false,null,"\u0000"]})",
    R"({"name":"x","name":"y"})",
    R"([[[[[[[[[[{"a":[1,2,{"b":"c"}]}]]]]]]]]]])",
    R"({"a" : 1 , "b" : [ 1 , 2 ] , "c" : { } , "d" : [ ] })",
    "123456789012345678901234567890e-5",
    "\"\\ud800\\udc00\"",
};

const char* const TOKENS[] = {"{", "}", "[", "]", ",", ":", "\"", "\\", "\\u", "d800", "null", "true", "-", "0",
                              "1e", ".", "e+", " ", "\n", "\"name\"", "\"kind\"", "\xff", "\xc3\xa9", "\x01"};

std::string mutate(std::string s, std::mt19937& rng) {
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  int steps = 1 + static_cast<int>(rng() % 4);
  for (int k = 0; k < steps; ++k) {
    switch (rng() % 6) {
      case 0:
        if (!s.empty()) s[pick(s.size())] = static_cast<char>(rng());
        break;
      case 1: s.insert(pick(s.size() + 1), TOKENS[pick(std::size(TOKENS))]); break;
      case 2:
        if (!s.empty()) s.erase(pick(s.size()), 1 + pick(4));
        break;
      case 3: s.resize(pick(s.size() + 1)); break;
      case 4: {
        if (s.empty()) break;
        std::size_t a = pick(s.size()), len = pick(s.size() - a + 1);
        s.insert(pick(s.size() + 1), s.substr(a, len));
        break;
      }
      case 5: {
        std::size_t depth = pick(300);
        s = std::string(depth, '[') + s + std::string(pick(depth + 1), ']');
        break;
      }
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--random") {
    long n = std::atol(argv[2]);
    std::mt19937 rng(argc >= 4 ? static_cast<unsigned>(std::atol(argv[3])) : 1u);
    std::vector<std::string> pool(std::begin(CORPUS), std::end(CORPUS));
    for (long i = 0; i < n; ++i) {
      std::string input = mutate(pool[rng() % pool.size()], rng);
      run_one(input);
      if (json::parse(input) && pool.size() < 4096) pool.push_back(input);
    }
    std::printf("%ld inputs, %zu in the pool\n", n, pool.size());
    return 0;
  }
  if (argc >= 2) {
    for (int i = 1; i < argc; ++i) {
      std::ifstream f(argv[i], std::ios::binary);
      std::string input((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      run_one(input);
    }
    return 0;
  }
  std::stringstream ss;
  ss << std::cin.rdbuf();
  run_one(ss.str());
  return 0;
}
