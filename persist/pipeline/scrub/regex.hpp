// The string scrubber: eight fixed regular expressions, applied one after another, that replace
// years, identifiers carrying a year, e-mail addresses, telephone numbers, IPv4 addresses, URLs,
// social-security and payment-card numbers by bracketed tokens; and the operator leak probes
// (phrases from ZUZADEZUZ_LEAK_PROBES that must never appear in scrubbed output).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dadur_base::json {
class Value;
}

namespace dadur_persist::pipeline::scrub::regex {

// Statistics of one scrub call (one trace, or one whole batch).
struct ScrubStats {
  std::uint64_t entities_redacted = 0;  // named entities redacted by a model; never set here
  std::uint64_t regex_redactions = 0;   // pattern matches replaced, over all patterns and texts
  std::uint64_t fields_modified = 0;    // string values counted by the walker
  std::uint64_t walker_max_depth = 0;   // deepest value depth the walker visited
  bool ner_ran = false;                 // never set here
  std::uint64_t ner_cache_hits = 0;     // never set here
  std::uint64_t ner_cache_misses = 0;   // never set here

  bool operator==(const ScrubStats&) const = default;
};

// One compiled scrub pattern, shared read-only by every thread once compiled.
//
// The pattern texts keep the scrubber's dialect: "\d", "\w", "\s" and "\b" are Unicode-aware
// (any script's decimal digits; letters, marks, decimal digits, connector punctuation and
// joiners; White_Space; the edge between a word character and anything else), "\p{L}" is any
// letter, "[0-9]" and "[A-Za-z]" stay ASCII. Matching is case-sensitive, alternation
// leftmost-first, repetition greedy, matches non-overlapping from left to right.
class Pattern {
 public:
  struct Compiled;
  enum class Prefilter : std::uint8_t;

  // `whole_word_runs`: every match of the pattern is a whole run of word characters.
  Pattern(std::string_view text, std::string_view token, Prefilter prefilter, bool whole_word_runs = false);
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;
  ~Pattern();

  // The pattern as written, and the token that replaces its matches.
  std::string_view text() const { return text_; }
  std::string_view token() const { return token_; }

  // The non-overlapping matches in `text`, left to right, as [begin, end) byte offsets.
  // `text` must be valid UTF-8.
  std::vector<std::pair<std::size_t, std::size_t>> find_all(std::string_view text) const;
  // The number of those matches.
  std::size_t count(std::string_view text) const;

 private:
  friend struct Scan;
  std::string_view text_;
  std::string_view token_;
  Prefilter prefilter_;
  Compiled* search_;    // unanchored search
  Compiled* anchored_;  // whole-word-run check (identifier pattern only), else null
};

// The eight patterns, each compiled on first use (concurrent first callers wait for the one
// compilation), in the order scrub_string applies them.
const Pattern& year_identifier();  // "[IDENTIFIER]"
const Pattern& historical_year();  // "[YEAR]"
const Pattern& email();            // "[EMAIL]"
const Pattern& phone();            // "[PHONE]"
const Pattern& ipv4();             // "[IP_ADDRESS]"
const Pattern& url();              // "[URL]"
const Pattern& ssn();              // "[SSN]"
const Pattern& credit_card();      // "[CREDIT_CARD]"

// Applies the eight patterns in order, each to the output of the ones before, replacing every
// match by the pattern's token and adding the number of matches to stats.regex_redactions.
// Bytes that are not valid UTF-8 are first replaced by U+FFFD.
std::string scrub_string(std::string_view text, ScrubStats& stats);

// scrub_string in place; true when the text changed (other length or other bytes).
bool scrub_string_in_place(std::string& text, ScrubStats& stats);

// Calls `visit` on each string value of `value` in document order: array elements in order,
// object values in ascending key order; keys, numbers, booleans and null are skipped. No depth
// limit: the values handed here have passed the walker's.
void walk_strings(const dadur_base::json::Value& value, const std::function<void(std::string_view)>& visit);

// The operator leak probes from ZUZADEZUZ_LEAK_PROBES, read afresh at each call: the value split
// at line feeds, pieces that are empty or white space only dropped, the rest kept untrimmed and
// lower-cased. No probes when the variable is unset, empty or not valid UTF-8.
class LeakProbes {
 public:
  static LeakProbes from_env();
  explicit LeakProbes(std::string_view lines);

  bool empty() const { return probes_.empty(); }
  // Whether a probe occurs in `text` (compared lower-cased).
  bool occurs_in(std::string_view text) const;

 private:
  std::vector<std::string> probes_;
};

// True when an operator leak probe occurs in one of the string values of `value` (never in a
// key). The environment is read at every call.
bool probe_match(const dadur_base::json::Value& value);

// True when `text` is white space only (Unicode White_Space), the empty text included.
bool is_blank(std::string_view text);

}  // namespace dadur_persist::pipeline::scrub::regex
