#include "persist/pipeline/scrub/lowercase.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/src/utf8.hpp"
#include "persist/pipeline/scrub/lowercase_table.inc"

namespace dadur_persist::pipeline::scrub {
namespace {

bool in_ranges(const CodeRange* begin, const CodeRange* end, char32_t cp) {
  auto it = std::upper_bound(begin, end, cp, [](char32_t c, const CodeRange& r) { return c < r.first; });
  return it != begin && cp <= std::prev(it)->last;
}

bool is_cased(char32_t cp) { return in_ranges(std::begin(kCased), std::end(kCased), cp); }
bool is_case_ignorable(char32_t cp) {
  return in_ranges(std::begin(kCaseIgnorable), std::end(kCaseIgnorable), cp);
}

void append_lower(std::string& out, char32_t cp) {
  auto single = std::lower_bound(std::begin(kSingleLower), std::end(kSingleLower), cp,
                                 [](const SingleLower& m, char32_t c) { return m.from < c; });
  if (single != std::end(kSingleLower) && single->from == cp) {
    dadur_base::utf8::append(out, single->to);
    return;
  }
  for (const auto& m : kMultiLower) {
    if (m.from == cp) {
      for (unsigned k = 0; k < m.length; ++k) dadur_base::utf8::append(out, m.to[k]);
      return;
    }
  }
  dadur_base::utf8::append(out, cp);
}

// One decoded position of the text: a code point, or a byte that is not valid UTF-8.
struct Unit {
  std::optional<char32_t> cp;
  std::size_t offset;
};

std::vector<Unit> decode_units(std::string_view text) {
  std::vector<Unit> units;
  units.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (auto d = dadur_base::utf8::decode_one(text, i)) {
      units.push_back({d->code_point, i});
      i += d->length;
    } else {
      units.push_back({std::nullopt, i});
      ++i;
    }
  }
  return units;
}

// A capital sigma lowers to the final form when a cased letter comes before it and none after
// it, case-ignorable characters skipped on both sides.
bool sigma_is_final(const std::vector<Unit>& units, std::size_t at) {
  std::size_t j = at;
  std::optional<char32_t> before;
  while (j > 0) {
    --j;
    if (!units[j].cp) break;
    if (!is_case_ignorable(*units[j].cp)) {
      before = units[j].cp;
      break;
    }
  }
  if (!before || !is_cased(*before)) return false;
  for (std::size_t k = at + 1; k < units.size(); ++k) {
    if (!units[k].cp) return true;
    if (!is_case_ignorable(*units[k].cp)) return !is_cased(*units[k].cp);
  }
  return true;
}

}  // namespace

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool ascii = true;
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) {
      ascii = false;
      break;
    }
    out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b);
  }
  if (ascii) return out;

  out.clear();
  auto units = decode_units(text);
  for (std::size_t u = 0; u < units.size(); ++u) {
    const auto& unit = units[u];
    if (!unit.cp) {
      out += text[unit.offset];
    } else if (*unit.cp == kSigma) {
      dadur_base::utf8::append(out, sigma_is_final(units, u) ? kFinalSigma : kSmallSigma);
    } else {
      append_lower(out, *unit.cp);
    }
  }
  return out;
}

}  // namespace dadur_persist::pipeline::scrub
