#include "persist/pipeline/scrub/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>

#include "base/src/json/value.hpp"
#include "base/src/utf8.hpp"
#include "persist/pipeline/scrub/class_text.hpp"
#include "persist/pipeline/scrub/lowercase.hpp"

namespace dadur_persist::pipeline::scrub::regex {
namespace {

using namespace class_text;  // NOLINT: the class text the patterns run on

// The pattern texts, exactly as the scrubber's dialect states them.
constexpr std::string_view kYearIdentifier =
    "(?x)\n"
    "            \\b\n"
    "            (?:\n"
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
    "            )\n"
    "            \\b\n"
    "            ";
constexpr std::string_view kHistoricalYear = "\\b(?:1[7-9]\\d{2}|20[0-1]\\d|202[0-3])\\b";
constexpr std::string_view kEmail = "[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,}";
constexpr std::string_view kPhone =
    "(?x)\n"
    "            \\+1[-.\\s]+\\(?[0-9]{3}\\)?[-.\\s]*[0-9]{3}[-.\\s]*[0-9]{4}\n"
    "            | \\([0-9]{3}\\)[-.\\s]*[0-9]{3}[-.\\s]*[0-9]{4}\n"
    "            | \\b[0-9]{3}[-.\\s]+[0-9]{3}[-.\\s]+[0-9]{4}\\b\n"
    "            ";
constexpr std::string_view kIpv4 = "\\b(?:\\d{1,3}\\.){3}\\d{1,3}\\b";
constexpr std::string_view kUrl = "https?://[^\\s<>]+";
constexpr std::string_view kSsn = "\\b\\d{3}-\\d{2}-\\d{4}\\b";
constexpr std::string_view kCreditCard = "\\b(?:\\d{4}[-\\s]?){3}\\d{4}\\b";

// The byte-mode form of a pattern: "\p{L}" becomes the ASCII letters plus the letter stand-in.
// It only ever stands inside a class ("[\p{L}_]"), and in comments, where the change is inert.
std::string byte_form(std::string_view pattern) {
  std::string out(pattern);
  for (std::size_t at; (at = out.find("\\p{L}")) != std::string::npos;)
    out.replace(at, 5, "A-Za-z" + std::string(kLetterInPattern));
  return out;
}

bool is_year_start(std::string_view s, std::size_t i) {
  if (s[i] == '1') return i + 1 < s.size() && s[i + 1] >= '7' && s[i + 1] <= '9';
  return s[i] == '2' && i + 2 < s.size() && s[i + 1] == '0' && s[i + 2] >= '0' && s[i + 2] <= '2';
}

// What a class text holds that some pattern needs, found in one pass. Each pattern is skipped
// when its necessary condition is absent. Replacing matches by tokens (ASCII capitals, "_" and
// brackets) never creates any of these, so the flags of a text also bound every later stage.
struct Needs {
  bool year = false;           // "1" + [7-9], or "20" + [0-2]: every year literal starts so
  bool at_sign = false;        // e-mail
  bool three_digits = false;   // three ASCII digits in a row: telephone numbers
  bool digit_dot = false;      // a digit followed by ".": IPv4
  bool http = false;           // URLs
  bool digit_hyphen = false;   // a digit followed by "-": social-security numbers
  bool four_digits = false;    // four digits in a row: payment cards

  explicit Needs(std::string_view s) {
    // Most bytes are none of the ones that matter; they only end digit runs.
    enum : unsigned char { kBoring, kAsciiDigit, kStandInDigit, kAt, kDot, kHyphen, kH };
    static constexpr auto kByteKind = [] {
      std::array<unsigned char, 256> t{};
      for (int c = '0'; c <= '9'; ++c) t[c] = kAsciiDigit;
      t[kDigit] = kStandInDigit;
      t['@'] = kAt;
      t['.'] = kDot;
      t['-'] = kHyphen;
      t['h'] = kH;
      return t;
    }();
    std::size_t ascii_run = 0, digit_run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      unsigned char kind = kByteKind[static_cast<unsigned char>(s[i])];
      if (kind == kBoring) {
        ascii_run = digit_run = 0;
        continue;
      }
      switch (kind) {
        case kAsciiDigit:
          if (++ascii_run >= 3) three_digits = true;
          if (++digit_run >= 4) four_digits = true;
          if (!year && is_year_start(s, i)) year = true;
          continue;
        case kStandInDigit:
          ascii_run = 0;
          if (++digit_run >= 4) four_digits = true;
          continue;
        case kAt: at_sign = true; break;
        case kDot: digit_dot = digit_dot || digit_run > 0; break;
        case kHyphen: digit_hyphen = digit_hyphen || digit_run > 0; break;
        case kH: http = http || s.substr(i, 4) == "http"; break;
        default: break;
      }
      ascii_run = digit_run = 0;
    }
  }
};

}  // namespace

enum class Pattern::Prefilter : std::uint8_t { Year, AtSign, ThreeDigits, DigitDot, Http, DigitHyphen, FourDigits };

namespace {

bool may_match(Pattern::Prefilter p, const Needs& n) {
  switch (p) {
    case Pattern::Prefilter::Year: return n.year;
    case Pattern::Prefilter::AtSign: return n.at_sign;
    case Pattern::Prefilter::ThreeDigits: return n.three_digits;
    case Pattern::Prefilter::DigitDot: return n.digit_dot;
    case Pattern::Prefilter::Http: return n.http;
    case Pattern::Prefilter::DigitHyphen: return n.digit_hyphen;
    case Pattern::Prefilter::FourDigits: return n.four_digits;
  }
  return true;
}

// The identifier pattern is a word boundary, word characters only, and a word boundary, so its
// matches are exactly the whole runs of word characters (at most 125 of them) that it matches;
// and each holds a year literal. Only those runs are checked.
constexpr std::size_t kLongestIdentifierRun = 81 + 4 + 40;

}  // namespace

struct Pattern::Compiled {
  pcre2_code* code = nullptr;
};

namespace {

Pattern::Compiled* compile(const std::string& text, std::uint32_t options) {
  static pcre2_compile_context* const context = [] {
    auto* c = pcre2_compile_context_create(nullptr);
    pcre2_set_character_tables(c, character_tables());
    return c;
  }();
  int error = 0;
  PCRE2_SIZE offset = 0;
  auto* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), options, &error, &offset, context);
  if (code == nullptr) {
    // The patterns are fixed; failing to compile one is a build defect, not a run-time case.
    std::abort();
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // without JIT support the interpreter serves
  return new Pattern::Compiled{code};
}

// Per-thread match state: the match data and a JIT stack roomier than the default.
struct MatchState {
  pcre2_match_data* data;
  pcre2_match_context* context;
  pcre2_jit_stack* stack;

  MatchState() {
    data = pcre2_match_data_create(1, nullptr);
    context = pcre2_match_context_create(nullptr);
    stack = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
    pcre2_jit_stack_assign(context, nullptr, stack);
    pcre2_set_match_limit(context, std::numeric_limits<std::uint32_t>::max());
    pcre2_set_depth_limit(context, std::numeric_limits<std::uint32_t>::max());
    pcre2_set_heap_limit(context, std::numeric_limits<std::uint32_t>::max());
  }
  ~MatchState() {
    pcre2_match_data_free(data);
    pcre2_match_context_free(context);
    pcre2_jit_stack_free(stack);
  }
};

MatchState& match_state() {
  thread_local MatchState state;
  return state;
}

// One match attempt from `start`; the match as [begin, end), or nothing.
std::optional<std::pair<std::size_t, std::size_t>> match_at(const Pattern::Compiled& compiled, std::string_view s,
                                                             std::size_t start) {
  auto& state = match_state();
  auto subject = reinterpret_cast<PCRE2_SPTR>(s.data());
  int rc = pcre2_match(compiled.code, subject, s.size(), start, 0, state.data, state.context);
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
    rc = pcre2_match(compiled.code, subject, s.size(), start, PCRE2_NO_JIT, state.data, state.context);
  // No match, or a failure the bounded patterns cannot reach.
  if (rc < 0) return std::nullopt;
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(state.data);
  return std::pair<std::size_t, std::size_t>{ovector[0], ovector[1]};
}

}  // namespace

// Runs a pattern over a class text from left to right, handing each match (in class-text
// offsets) to `on_match`.
struct Scan {
  static bool wanted(const Pattern& pattern, const Needs& needs) { return may_match(pattern.prefilter_, needs); }

  template <typename F>
  static void each(const Pattern& pattern, std::string_view s, const Needs& needs, F&& on_match) {
    if (!may_match(pattern.prefilter_, needs)) return;
    if (pattern.anchored_ != nullptr) {
      for (std::size_t i = 0; i < s.size(); ++i) {
        if (!is_year_start(s, i)) continue;
        std::size_t begin = i, end = i;
        while (begin > 0 && is_word_byte(static_cast<unsigned char>(s[begin - 1]))) --begin;
        while (end < s.size() && is_word_byte(static_cast<unsigned char>(s[end]))) ++end;
        if (end - begin <= kLongestIdentifierRun) {
          auto m = match_at(*pattern.anchored_, s.substr(0, end), begin);
          if (m && m->second == end) on_match(begin, end);
        }
        i = end;
      }
      return;
    }
    for (std::size_t start = 0; start <= s.size();) {
      auto m = match_at(*pattern.search_, s, start);
      if (!m) return;
      on_match(m->first, m->second);
      // None of the patterns matches the empty text; step over one byte regardless.
      start = m->second > m->first ? m->second : m->second + 1;
    }
  }
};

Pattern::Pattern(std::string_view text, std::string_view token, Prefilter prefilter, bool whole_word_runs)
    : text_(text),
      token_(token),
      prefilter_(prefilter),
      search_(compile(byte_form(text), 0)),
      anchored_(whole_word_runs ? compile(byte_form(text), PCRE2_ANCHORED) : nullptr) {}

Pattern::~Pattern() {
  for (auto* c : {search_, anchored_}) {
    if (c == nullptr) continue;
    pcre2_code_free(c->code);
    delete c;
  }
}

std::vector<std::pair<std::size_t, std::size_t>> Pattern::find_all(std::string_view text) const {
  ClassText classes(text);
  Needs needs(classes.bytes());
  std::vector<std::pair<std::size_t, std::size_t>> matches;
  Scan::each(*this, classes.bytes(), needs, [&](std::size_t b, std::size_t e) {
    matches.emplace_back(classes.real_offset(b), classes.real_offset(e));
  });
  return matches;
}

const Pattern& year_identifier() {
  static const Pattern pattern(kYearIdentifier, "[IDENTIFIER]", Pattern::Prefilter::Year, /*whole_word_runs=*/true);
  return pattern;
}

std::size_t Pattern::count(std::string_view text) const {
  ClassText classes(text);
  Needs needs(classes.bytes());
  std::size_t n = 0;
  Scan::each(*this, classes.bytes(), needs, [&](std::size_t, std::size_t) { ++n; });
  return n;
}

#define DADUR_SCRUB_PATTERN(name, text, token, prefilter)                     \
  const Pattern& name() {                                                     \
    static const Pattern pattern(text, token, Pattern::Prefilter::prefilter); \
    return pattern;                                                           \
  }
DADUR_SCRUB_PATTERN(historical_year, kHistoricalYear, "[YEAR]", Year)
DADUR_SCRUB_PATTERN(email, kEmail, "[EMAIL]", AtSign)
DADUR_SCRUB_PATTERN(phone, kPhone, "[PHONE]", ThreeDigits)
DADUR_SCRUB_PATTERN(ipv4, kIpv4, "[IP_ADDRESS]", DigitDot)
DADUR_SCRUB_PATTERN(url, kUrl, "[URL]", Http)
DADUR_SCRUB_PATTERN(ssn, kSsn, "[SSN]", DigitHyphen)
DADUR_SCRUB_PATTERN(credit_card, kCreditCard, "[CREDIT_CARD]", FourDigits)
#undef DADUR_SCRUB_PATTERN

namespace {

std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (auto d = dadur_base::utf8::decode_one(text, i)) {
      out.append(text, i, d->length);
      i += d->length;
    } else {
      dadur_base::utf8::append(out, U'\uFFFD');
      ++i;
    }
  }
  return out;
}

}  // namespace

bool scrub_string_in_place(std::string& text, ScrubStats& stats) {
  static const Pattern* const kOrder[] = {&year_identifier(), &historical_year(), &email(), &phone(),
                                          &ipv4(),            &url(),             &ssn(),   &credit_card()};
  std::string original;
  bool replaced = false;
  bool ascii = is_ascii(text);
  if (!ascii && !dadur_base::utf8::is_valid(text)) {
    original = std::exchange(text, valid_utf8(text));
    replaced = true;
  }
  ClassText classes(text, ascii);
  const Needs needs(classes.bytes());
  std::vector<std::pair<std::size_t, std::size_t>> matches;
  for (const Pattern* pattern : kOrder) {
    if (!Scan::wanted(*pattern, needs)) continue;
    matches.clear();
    Scan::each(*pattern, classes.bytes(), needs, [&](std::size_t b, std::size_t e) { matches.emplace_back(b, e); });
    if (matches.empty()) continue;
    auto out = classes.replace(matches, pattern->token());
    if (replaced) {
      text = std::move(out);
    } else {
      original = std::exchange(text, std::move(out));
      replaced = true;
    }
    classes.rebind(text);
    stats.regex_redactions += matches.size();
  }
  return replaced && text != original;
}

std::string scrub_string(std::string_view input, ScrubStats& stats) {
  std::string text(input);
  scrub_string_in_place(text, stats);
  return text;
}

bool is_blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto d = dadur_base::utf8::decode_one(text, i);
    if (!d) return false;
    char32_t c = d->code_point;
    bool space = (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
                 (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
                 c == 0x3000;
    if (!space) return false;
    i += d->length;
  }
  return true;
}

LeakProbes LeakProbes::from_env() {
  const char* raw = std::getenv("ZUZADEZUZ_LEAK_PROBES");
  if (raw == nullptr) return LeakProbes(std::string_view{});
  std::string_view value(raw);
  if (!dadur_base::utf8::is_valid(value)) return LeakProbes(std::string_view{});
  return LeakProbes(value);
}

LeakProbes::LeakProbes(std::string_view lines) {
  for (std::size_t start = 0;;) {
    const auto end = lines.find('\n', start);
    const auto piece = lines.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!is_blank(piece)) probes_.push_back(to_lower(piece));
    if (end == std::string_view::npos) return;
    start = end + 1;
  }
}

void walk_strings(const dadur_base::json::Value& value, const std::function<void(std::string_view)>& visit) {
  if (const auto* s = value.as_string_ptr()) {
    visit(*s);
  } else if (const auto* array = value.as_array()) {
    for (const auto& element : *array) walk_strings(element, visit);
  } else if (const auto* object = value.as_object()) {
    for (const auto& member : *object) walk_strings(member.value, visit);
  }
}

bool probe_match(const dadur_base::json::Value& value) {
  auto probes = LeakProbes::from_env();
  if (probes.empty()) return false;
  bool found = false;
  walk_strings(value, [&](std::string_view text) {
    if (!found && probes.occurs_in(text)) found = true;
  });
  return found;
}

bool LeakProbes::occurs_in(std::string_view text) const {
  if (probes_.empty()) return false;
  auto lowered = to_lower(text);
  for (const auto& probe : probes_)
    if (lowered.find(probe) != std::string::npos) return true;
  return false;
}

}  // namespace dadur_persist::pipeline::scrub::regex
