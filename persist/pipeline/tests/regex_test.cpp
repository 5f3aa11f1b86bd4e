#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/src/hex.hpp"
#include "base/src/utf8.hpp"
#include "persist/pipeline/scrub/lowercase.hpp"
#include "persist/pipeline/scrub/regex.hpp"
#include "testing/src/testing.hpp"

namespace rx = dadur_persist::pipeline::scrub::regex;
using dadur_persist::pipeline::scrub::to_lower;

namespace {

std::string scrub(std::string_view text, std::uint64_t* count = nullptr) {
  rx::ScrubStats stats;
  auto out = rx::scrub_string(text, stats);
  if (count) *count = stats.regex_redactions;
  return out;
}

const rx::Pattern* const kPatterns[] = {&rx::year_identifier(), &rx::historical_year(), &rx::email(), &rx::phone(),
                                        &rx::ipv4(),            &rx::url(),             &rx::ssn(),   &rx::credit_card()};

// Cases from the scrubber's edge-case list and our own: mixed scripts, digits of other scripts,
// CJK, marks and joiners inside words, URLs and e-mail addresses inside each other, years next
// to identifiers, separators that are or are not white space.
const std::vector<std::string> kCorpus = {
    "", " ", "born 1985", "1999 and 2001", "1699", "2024", "1700", "2023", "report_2019_final", "v2020beta",
    "1989年的事件", "19991", "(555) 123-1999", "555-123-4567", "john1985@example.com", "bob@mail2019.com",
    "10.0.0.1", "999.999.999.999", "192.168.1.1:8080", "1.2.3.4.5", "v1.2.3.4", "see https://example.com/a.",
    "(https://example.com/x)", "HTTPS://EXAMPLE.COM/x", "http://x.com<b>y", "https://example.com/2019/report",
    "https://user:pass@host.com/p", "mailto:user@https://x.com", "contact user@example.com or http://u@e.org/p",
    "http://a.b/c?email=foo@bar.com&y=2001", "123-45-6789", "1234 5678 9012 3456", "1234-5678-9012-3456",
    "1234-5678", "4111111111111111", "41111111111111111", "1123-45-67890",
    "\u0661\u0662\u0663-\u0664\u0665-\u0666\u0667\u0668\u0669", "\u0661\u0669\u0669\u0669", "19\u0669\u0669 war",
    "1\u0669\u0669\u0669", "+1 555 123 45671999", "+1-555-123-4567", "+1 (555) 123-4567", "(555)123-4567",
    "555.123.4567", "5551234567", "1-555-123-4567", "555\t123\t4567", "555\u00a0123\u00a04567",
    "555\u180e123\u180e4567", "555\x0b" "123\x0b" "4567", "555\u0085" "123\u0085" "4567",
    "1234\u20285678\u20289012\u20283456", "\u041f\u0440\u0438\u0432\u0435\u04422019\u043c\u0438\u0440",
    "\u0939\u093f\u0928\u094d\u0926\u09402019", "cafe\u03012019", "x\u03011999", "na\u00efve 1999",
    "\uff12\uff10\uff11\uff19\u5e74", "2019\u5e74", "\u0968\u0966\u0967\u096f", "19\u096f\u096f",
    "id_1999", "build-2019-x", "ABC-1999", "1999-01-01", "2019.10.5", "x1999y2001", "1999\u203fx",
    "\u24d01999", "1999\u200dx", "x\u00b21999", "\U0001F600" "1999\U0001F600", "\u03a3\u038a\u03a3\u03a5\u03a6\u039f\u03a3 1999",
    "\uff21\uff22\uff231999", "\u0627\u0644\u0639\u0627\u0645 1999 \u0645", "\u05e9\u05b8\u05c1\u05e0\u05b8\u05d4 2001",
    "\u0e1b\u0e35 2019 \u0e04\u0e23\u0e31\u0e1a", "a" + std::string(80, 'b') + "1999", "a" + std::string(81, 'b') + "1999",
    std::string(40, '9') + "1999" + std::string(41, 'z'), "1999" + std::string(81, 'z'), "1999" + std::string(82, 'z'),
    "Call 555-123-4567 or (555) 123-4567 ext. 1999; mail alice.b+tag@sub.example.co.uk; ip 172.16.254.1; "
    "see http://docs.example.org/v2/api?q=2010 and card 4111-1111-1111-1111, ssn 078-05-1120.",
    "user_2021@corp.example.com wrote in 2015: 'Migrate host 10.1.2.3 before Q3-2022'",
    "\u7535\u8bdd 555-123-4567\uff0c\u90ae\u7bb1 li.wei@example.cn\uff0c\u5e74\u4efd 1998",
    "trailing https://example.com/path)", "[IDENTIFIER] [YEAR] [EMAIL] [PHONE] [IP_ADDRESS] [URL] [SSN] [CREDIT_CARD]",
};

constexpr const char* kOracle = R"PY(
import sys, regex
P = [
    ("(?x)\n            \\b\n            (?:\n"
     "                # at least one letter/underscore in the SAME hyphen-less\n"
     "                # chunk on the left (any script \u2014 `\\p{L}` catches CJK\n"
     "                # so `1989\u5e74\u7684\u4e8b\u4ef6` still collapses to `[IDENTIFIER]`)\n"
     "                \\w{0,40}[\\p{L}_]\\w{0,40}\n"
     "                    (?:1[7-9]\\d{2}|20[0-1]\\d|202[0-3])\n"
     "                    \\w{0,40}\n"
     "              |\n"
     "                # alpha/underscore on the right\n"
     "                \\w{0,40}\n"
     "                    (?:1[7-9]\\d{2}|20[0-1]\\d|202[0-3])\n"
     "                    \\w{0,40}[\\p{L}_]\\w{0,40}\n"
     "            )\n            \\b\n            ", "[IDENTIFIER]"),
    (r"\b(?:1[7-9]\d{2}|20[0-1]\d|202[0-3])\b", "[YEAR]"),
    (r"[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}", "[EMAIL]"),
    ("(?x)\n            \\+1[-.\\s]+\\(?[0-9]{3}\\)?[-.\\s]*[0-9]{3}[-.\\s]*[0-9]{4}\n"
     "            | \\([0-9]{3}\\)[-.\\s]*[0-9]{3}[-.\\s]*[0-9]{4}\n"
     "            | \\b[0-9]{3}[-.\\s]+[0-9]{3}[-.\\s]+[0-9]{4}\\b\n            ", "[PHONE]"),
    (r"\b(?:\d{1,3}\.){3}\d{1,3}\b", "[IP_ADDRESS]"),
    (r"https?://[^\s<>]+", "[URL]"),
    (r"\b\d{3}-\d{2}-\d{4}\b", "[SSN]"),
    (r"\b(?:\d{4}[-\s]?){3}\d{4}\b", "[CREDIT_CARD]"),
]
assert [len(p) for p, _ in P] == [601, 38, 46, 198, 27, 17, 21, 27]
C = [(regex.compile(p), t) for p, t in P]
def spans(rx, s):
    b = lambda i: len(s[:i].encode())
    return ",".join(f"{b(m.start())}-{b(m.end())}" for m in rx.finditer(s))
for line in sys.stdin.read().split("\n")[:-1]:
    s = bytes.fromhex(line).decode()
    fields = [spans(rx, s) for rx, _ in C]
    n = 0
    for rx, tok in C:
        s, k = rx.subn(lambda m: tok, s)
        n += k
    fields += [s.encode().hex(), str(n)]
    print("|".join(fields))
)PY";

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string piece;
  std::istringstream in(s);
  while (std::getline(in, piece, sep)) out.push_back(piece);
  if (!s.empty() && s.back() == sep) out.emplace_back();
  return out;
}

std::string spans_text(const rx::Pattern& p, std::string_view s) {
  std::string out;
  for (auto [b, e] : p.find_all(s)) {
    if (!out.empty()) out += ',';
    out += std::to_string(b);
    out += '-';
    out += std::to_string(e);
  }
  return out;
}

// Random texts built from pieces that sit on the edges of the patterns: digits of several
// scripts, marks, joiners and connector punctuation inside words, white space that is and is
// not White_Space, separators, scheme and e-mail fragments.
std::vector<std::string> random_corpus(std::size_t count) {
  const std::vector<std::string> pieces = {
      "0", "1", "2", "7", "9", "17", "19", "20", "202", "1999", "2023", "2024", "555", "4567", "1234", "10", "255",
      "a", "Z", "x", "_", "-", ".", "@", "(", ")", "+1", " ", "  ", "\t", "\n", "\x0b", "/", ":", "<", ">", "%",
      "http://", "https://", "HTTP://", "mail", ".com", "\u0661", "\u0669", "\u0968", "\u096f", "\uff11",
      "\u0301", "\u0903", "\u200d", "\u200c", "\u203f", "\u24d0", "\u00b2", "\u2160", "\u5e74", "\u00e9",
      "\u00a0", "\u180e", "\u2028", "\u3000", "\u0085", "\U0001F600", "\u03a3", "\u0416", "\uff21"};
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1), len(1, 24);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string s;
    for (std::size_t k = len(rng); k > 0; --k) s += pieces[pick(rng)];
    out.push_back(std::move(s));
  }
  return out;
}

void expect_agreement(const std::vector<std::string>& corpus) {
  std::string input;
  for (const auto& c : corpus) input += dadur_base::hex::encode(c) + "\n";
  auto out = dadur_testing::run_python(dadur_testing::system_python(), kOracle, input);
  auto lines = split(out, '\n');
  ASSERT_GE(lines.size(), corpus.size());
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    auto fields = split(lines[i], '|');
    ASSERT_EQ(fields.size(), 10u) << "case " << i;
    for (std::size_t k = 0; k < 8; ++k)
      EXPECT_EQ(spans_text(*kPatterns[k], corpus[i]), fields[k]) << "case " << i << " pattern " << k;
    std::uint64_t count = 0;
    auto scrubbed = scrub(corpus[i], &count);
    EXPECT_EQ(dadur_base::hex::encode(scrubbed), fields[8]) << "case " << i;
    EXPECT_EQ(std::to_string(count), fields[9]) << "case " << i;
  }
}

}  // namespace

TEST(ScrubPatterns, TextsKeepTheirLengths) {
  std::vector<std::size_t> lengths;
  for (const auto* p : kPatterns) lengths.push_back(p->text().size());
  // The verbose identifier pattern is 601 characters; its comments hold an em dash and four CJK
  // characters, so it is 611 bytes.
  EXPECT_EQ(lengths, (std::vector<std::size_t>{611, 38, 46, 198, 27, 17, 21, 27}));
}

TEST(ScrubPatterns, AgreeWithPythonRegexOverTheCorpus) { expect_agreement(kCorpus); }

TEST(ScrubPatterns, AgreeWithPythonRegexOverRandomTexts) { expect_agreement(random_corpus(3000)); }

TEST(ScrubPatterns, EdgeCases) {
  struct Case {
    std::string in, out;
    std::uint64_t count;
  };
  const Case cases[] = {
      {"born 1985", "born [YEAR]", 1},
      {"1999 and 2001", "[YEAR] and [YEAR]", 2},
      {"1699 2024", "1699 2024", 0},
      {"1700 2023", "[YEAR] [YEAR]", 2},
      {"report_2019_final v2020beta", "[IDENTIFIER] [IDENTIFIER]", 2},
      {"1989\u5e74\u7684\u4e8b\u4ef6", "[IDENTIFIER]", 1},
      {"19991", "19991", 0},
      {"(555) 123-1999", "(555) 123-[YEAR]", 1},
      {"555-123-4567", "[PHONE]", 1},
      {"john1985@example.com", "[IDENTIFIER]@example.com", 1},
      {"10.0.0.1 999.999.999.999", "[IP_ADDRESS] [IP_ADDRESS]", 2},
      {"(https://example.com/x).", "([URL]", 1},
      {"HTTPS://EXAMPLE.COM", "HTTPS://EXAMPLE.COM", 0},
      {"123-45-6789", "[SSN]", 1},
      {"1234 5678 9012 3456 1234-5678-9012-3456 1234-5678", "[CREDIT_CARD] [CREDIT_CARD] 1234-5678", 2},
      {"\u0661\u0662\u0663-\u0664\u0665-\u0666\u0667\u0668\u0669", "[SSN]", 1},
      {"+1 555 123 45671999", "[PHONE]1999", 1},
      {"\u24d01999", "\u24d01999", 0},
      {"[IDENTIFIER] [YEAR] [EMAIL] [PHONE] [IP_ADDRESS] [URL] [SSN] [CREDIT_CARD]",
       "[IDENTIFIER] [YEAR] [EMAIL] [PHONE] [IP_ADDRESS] [URL] [SSN] [CREDIT_CARD]", 0},
  };
  for (const auto& c : cases) {
    std::uint64_t count = 0;
    EXPECT_EQ(scrub(c.in, &count), c.out);
    EXPECT_EQ(count, c.count);
  }
}

TEST(ScrubPatterns, InvalidUtf8IsReplacedBeforeScrubbing) {
  EXPECT_EQ(scrub("born \xff 1985"), "born \uFFFD [YEAR]");
}

TEST(ScrubPatterns, ConcurrentFirstUseCompilesOnce) {
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { results[i] = scrub("mail a@b.cd in 1999 from 10.0.0.1"); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, "mail [EMAIL] in [YEAR] from [IP_ADDRESS]");
}

TEST(LowerCase, AgreesWithPython) {
  // Every code point that lower-cases to something else, each alone and in words that exercise
  // the final-sigma rule.
  const std::vector<std::string> words = {
      "\u03a3",        "A\u03a3",       "\u03a3\u03a3",       "\u039f\u0394\u039f\u03a3 \u03a3\u0391",
      "A\u0301\u03a3", "A\u03a3\u0301", "A\u03a3\u0301B",     "A.\u03a3",
      "A'\u03a3's",    "\u0130stanbul", "\u1e9e\u00df \u212a", "ABC \u0130 \u03a3",
      "\xce",          "A\xff\u03a3",
  };
  std::string input, expected_script =
                         "import sys\n"
                         "for line in sys.stdin.read().split('\\n')[:-1]:\n"
                         "    b = bytes.fromhex(line)\n"
                         "    try: print(b.decode().lower().encode().hex())\n"
                         "    except UnicodeDecodeError: print('-')\n";
  for (const auto& w : words) input += dadur_base::hex::encode(w) + "\n";
  std::string all;
  for (char32_t cp = 0; cp < 0x110000; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    dadur_base::utf8::append(all, cp);
    if (all.size() > 4000) {
      input += dadur_base::hex::encode(all) + "\n";
      all.clear();
    }
  }
  input += dadur_base::hex::encode(all) + "\n";
  auto out = split(dadur_testing::run_python(dadur_testing::system_python(), expected_script, input), '\n');
  auto in = split(input, '\n');
  ASSERT_GE(out.size(), in.size() - 1);
  for (std::size_t i = 0; i + 1 < in.size(); ++i) {
    auto raw = dadur_base::hex::decode(in[i]).value();
    std::string text(raw.begin(), raw.end());
    if (out[i] == "-") continue;  // not valid UTF-8: Python has no lower case for it
    ASSERT_EQ(dadur_base::hex::encode(to_lower(text)), out[i]) << "line " << i;
  }
  EXPECT_EQ(to_lower("A\xff\u03a3"), "a\xff\u03c3");
}

TEST(LeakProbes, SplittingAndMatching) {
  rx::LeakProbes probes("Alpha Tango\nx-ray\n   \n\n ecHo\r\n");
  EXPECT_TRUE(probes.occurs_in("ALPHA TANGO status"));
  EXPECT_TRUE(probes.occurs_in("an X-RAY image"));
  EXPECT_TRUE(probes.occurs_in("the ECHO\r done"));
  EXPECT_FALSE(probes.occurs_in("theECHO\r"));  // the probe keeps its leading space
  EXPECT_FALSE(probes.occurs_in("an echo done"));  // ... and its carriage return
  EXPECT_FALSE(probes.occurs_in("alpha  tango"));
  EXPECT_TRUE(rx::LeakProbes("   \n\t\n").empty());
  EXPECT_TRUE(rx::LeakProbes("").empty());
  EXPECT_TRUE(rx::LeakProbes("\u039f\u0394\u039f\u03a3").occurs_in("\u03bf\u03b4\u03bf\u03c2 x"));
}

TEST(LeakProbes, EnvironmentIsReadEveryTime) {
  ::setenv("ZUZADEZUZ_LEAK_PROBES", "sierra", 1);
  EXPECT_TRUE(rx::LeakProbes::from_env().occurs_in("SIERRA"));
  ::setenv("ZUZADEZUZ_LEAK_PROBES", "\xff sierra", 1);
  EXPECT_TRUE(rx::LeakProbes::from_env().empty());
  ::unsetenv("ZUZADEZUZ_LEAK_PROBES");
  EXPECT_TRUE(rx::LeakProbes::from_env().empty());
}

TEST(Blank, UnicodeWhiteSpace) {
  EXPECT_TRUE(rx::is_blank(""));
  EXPECT_TRUE(rx::is_blank(" \t\n\x0b\x0c\r\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000"));
  EXPECT_FALSE(rx::is_blank("\u180e"));
  EXPECT_FALSE(rx::is_blank("\x1c"));
  EXPECT_FALSE(rx::is_blank("\u200b"));
  EXPECT_FALSE(rx::is_blank(" a "));
}
