#include "persist/pipeline/scrub/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "base/src/utf8.hpp"
#include "persist/pipeline/scrub/lowercase.hpp"

namespace dadur_persist::pipeline::scrub::regex {
namespace {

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

// PCRE2's own "\w" (letters, numbers, underscore) is not the dialect's word class, so the
// Unicode form spells the classes out; "\d" with UCP is already any decimal digit.
constexpr std::string_view kWordClass = "[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}]";

std::string unicode_form(std::string_view pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '\\' || i + 1 == pattern.size()) {
      out += pattern[i];
      continue;
    }
    char next = pattern[++i];
    if (next == 'w') {
      out += kWordClass;
    } else if (next == 's') {
      out += "\\p{White_Space}";
    } else if (next == 'b') {
      out += "(?:(?<=";
      out += kWordClass;
      out += ")(?!";
      out += kWordClass;
      out += ")|(?<!";
      out += kWordClass;
      out += ")(?=";
      out += kWordClass;
      out += "))";
    } else {
      out += '\\';
      out += next;
    }
  }
  return out;
}

// On a text that is all ASCII every class of the dialect is its ASCII part, which PCRE2's
// byte-mode classes are exactly ("\s" there includes the vertical tab, as White_Space does).
std::string ascii_form(std::string_view pattern) {
  std::string out(pattern);
  for (std::size_t at; (at = out.find("\\p{L}")) != std::string::npos;) out.replace(at, 5, "A-Za-z");
  return out;
}

}  // namespace

struct Pattern::Compiled {
  pcre2_code* code = nullptr;
};

namespace {

Pattern::Compiled* compile(const std::string& text, std::uint32_t options) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  auto* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), options, &error, &offset, nullptr);
  if (code == nullptr) {
    // The patterns are fixed; failing to compile one is a build defect, not a run-time case.
    std::abort();
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // without JIT support the interpreter serves
  return new Pattern::Compiled{code};
}

bool is_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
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

}  // namespace

// Runs a pattern over a text from left to right, handing each match to `on_match`.
struct Scan {
  template <typename F>
  static void each(const Pattern& pattern, std::string_view text, bool ascii, F&& on_match) {
    const Pattern::Compiled* compiled = ascii ? pattern.ascii_ : pattern.unicode_;
    auto& state = match_state();
    auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    std::uint32_t options = ascii ? 0 : PCRE2_NO_UTF_CHECK;
    std::size_t start = 0;
    while (start <= text.size()) {
      int rc = pcre2_match(compiled->code, subject, text.size(), start, options, state.data, state.context);
      if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
        rc = pcre2_match(compiled->code, subject, text.size(), start, options | PCRE2_NO_JIT, state.data,
                         state.context);
      // No match, or a failure the bounded patterns cannot reach: the scan is over.
      if (rc < 0) return;
      const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(state.data);
      std::size_t begin = ovector[0], end = ovector[1];
      on_match(begin, end);
      if (end > begin) {
        start = end;
      } else {
        // None of the patterns matches the empty text; step over one character regardless.
        if (end >= text.size()) return;
        auto d = ascii ? std::nullopt : dadur_base::utf8::decode_one(text, end);
        start = end + (d ? d->length : 1);
      }
    }
  }
};

Pattern::Pattern(std::string_view text, std::string_view token)
    : text_(text),
      token_(token),
      unicode_(compile(unicode_form(text), PCRE2_UTF | PCRE2_UCP)),
      ascii_(compile(ascii_form(text), 0)) {}

Pattern::~Pattern() {
  for (auto* c : {unicode_, ascii_}) {
    pcre2_code_free(c->code);
    delete c;
  }
}

std::vector<std::pair<std::size_t, std::size_t>> Pattern::find_all(std::string_view text) const {
  std::vector<std::pair<std::size_t, std::size_t>> matches;
  Scan::each(*this, text, is_ascii(text), [&](std::size_t b, std::size_t e) { matches.emplace_back(b, e); });
  return matches;
}

namespace {

std::size_t replace_matches(const Pattern& pattern, std::string& text, bool ascii) {
  std::string out;
  std::size_t count = 0, copied = 0;
  Scan::each(pattern, text, ascii, [&](std::size_t begin, std::size_t end) {
    if (count++ == 0) out.reserve(text.size());
    out.append(text, copied, begin - copied);
    out += pattern.token();
    copied = end;
  });
  if (count == 0) return 0;
  out.append(text, copied, std::string::npos);
  text = std::move(out);
  return count;
}

}  // namespace

std::size_t Pattern::replace_all(std::string& text) const { return replace_matches(*this, text, is_ascii(text)); }

#define DADUR_SCRUB_PATTERN(name, text, token) \
  const Pattern& name() {                      \
    static const Pattern pattern(text, token); \
    return pattern;                            \
  }
DADUR_SCRUB_PATTERN(year_identifier, kYearIdentifier, "[IDENTIFIER]")
DADUR_SCRUB_PATTERN(historical_year, kHistoricalYear, "[YEAR]")
DADUR_SCRUB_PATTERN(email, kEmail, "[EMAIL]")
DADUR_SCRUB_PATTERN(phone, kPhone, "[PHONE]")
DADUR_SCRUB_PATTERN(ipv4, kIpv4, "[IP_ADDRESS]")
DADUR_SCRUB_PATTERN(url, kUrl, "[URL]")
DADUR_SCRUB_PATTERN(ssn, kSsn, "[SSN]")
DADUR_SCRUB_PATTERN(credit_card, kCreditCard, "[CREDIT_CARD]")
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

std::string scrub_string(std::string_view input, ScrubStats& stats) {
  static const Pattern* const kOrder[] = {&year_identifier(), &historical_year(), &email(), &phone(),
                                          &ipv4(),            &url(),             &ssn(),   &credit_card()};
  bool ascii = is_ascii(input);
  std::string text = ascii || dadur_base::utf8::is_valid(input) ? std::string(input) : valid_utf8(input);
  // The tokens are ASCII, so a text that starts ASCII stays ASCII.
  for (const Pattern* pattern : kOrder) stats.regex_redactions += replace_matches(*pattern, text, ascii);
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

LeakProbes::LeakProbes(std::string_view spec) {
  std::size_t start = 0;
  while (start <= spec.size() && !spec.empty()) {
    auto end = spec.find('\n', start);
    auto piece = spec.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!is_blank(piece)) probes_.push_back(to_lower(piece));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

bool LeakProbes::occurs_in(std::string_view text) const {
  if (probes_.empty()) return false;
  auto lowered = to_lower(text);
  for (const auto& probe : probes_)
    if (lowered.find(probe) != std::string::npos) return true;
  return false;
}

}  // namespace dadur_persist::pipeline::scrub::regex
