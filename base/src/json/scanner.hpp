// The byte-level JSON scanner shared by the value parser and the record reader: whitespace,
// literals, strings, numbers, skipping, nesting and the exact positions of failures.
//
// Positions: `error` reports the position just after the last consumed byte, `peek_error` the
// position just after the byte under the cursor (the offending one), capped at the end of the
// input. Lines count from 1, columns count the bytes of the current line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/json/error.hpp"
#include "base/src/json/value.hpp"

namespace dadur_base::json::detail {

class Scanner {
 public:
  // `max_depth` 0 disables the nesting limit.
  Scanner(std::string_view text, std::size_t max_depth) : text_(text), remaining_depth_(max_depth), limit_(max_depth != 0) {}

  std::string_view text() const { return text_; }
  std::size_t index() const { return index_; }

  // The byte under the cursor, or -1 at the end.
  int peek() const { return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : -1; }
  void eat() { ++index_; }
  int next() { return index_ < text_.size() ? static_cast<unsigned char>(text_[index_++]) : -1; }
  // Skips whitespace and peeks.
  int parse_whitespace() {
    while (index_ < text_.size()) {
      char c = text_[index_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++index_;
    }
    return -1;
  }

  Error error(SyntaxCode code) const;
  Error peek_error(SyntaxCode code) const;
  // Gives a failure without position the position of the cursor.
  Error fix(Error e) const;
  Error error_at(SyntaxCode code, std::size_t index) const;

  // Nesting: call with the cursor on "[" or "{" before eating it.
  std::expected<void, Error> enter() {
    if (limit_ && --remaining_depth_ == 0) return std::unexpected(peek_error(SyntaxCode::RecursionLimitExceeded));
    return {};
  }
  void leave() {
    if (limit_) ++remaining_depth_;
  }

  // The rest of a literal whose first byte was eaten ("ull", "rue", "alse").
  std::expected<void, Error> parse_ident(std::string_view rest);

  // A string whose opening quote was eaten: the decoded, UTF-8-checked text. The view points
  // into the input when the string has no escapes, else into `scratch`.
  std::expected<std::string_view, Error> parse_string(std::string& scratch);
  // Passes over a string whose opening quote was eaten (escapes checked, text not decoded).
  std::expected<void, Error> ignore_string();

  // A number starting under the cursor ("-" or a digit): its text. `skipping` selects the
  // failure texts used when passing over a value (end of input inside a number is then
  // "invalid number").
  std::expected<std::string_view, Error> scan_number(bool skipping);

  // Passes over one value without building it, iteratively. With `count_depth` its arrays
  // and objects count against the nesting limit; with `check_strings` its strings and keys are
  // held to the parser's rules (valid UTF-8, paired surrogate escapes), otherwise only their
  // escapes are checked.
  std::expected<void, Error> ignore_value(bool count_depth, bool check_strings = false);

  // Ends of containers, after their content was read; they consume the closing bracket.
  std::expected<void, Error> end_seq();
  std::expected<void, Error> end_map();
  std::expected<void, Error> parse_object_colon();
  // After the document: only whitespace may follow.
  std::expected<void, Error> end();

  // One value as a tree; when `raw_key` is given and the value is an object, the byte span
  // of the last member of that name is stored in [*raw_begin, *raw_end).
  std::expected<Value, Error> parse_value(std::string_view raw_key = {}, std::size_t* raw_begin = nullptr,
                                          std::size_t* raw_end = nullptr);

  // For reading the whole text into a tree: a quick pass first counts the elements or members
  // of each non-empty array and object, so that parse_value allocates each container once at
  // its size (without it, growing and then copying out of a shared stack takes several times
  // the tree's memory at the peak). The counts are sizes to reserve only: on malformed text
  // they may be wrong, and the parse reports the failure as ever.
  void count_items();

 private:
  std::expected<void, Error> parse_escape(std::string& out);
  std::expected<void, Error> ignore_escape();
  std::expected<unsigned, Error> decode_hex_escape();
  std::expected<Value, Error> parse_array();
  std::expected<Value, Error> parse_object(std::string_view raw_key, std::size_t* raw_begin, std::size_t* raw_end);
  // The counted size of the next non-empty container, if counts were taken.
  std::optional<std::size_t> next_count();

  std::string_view text_;
  std::size_t index_ = 0;
  std::size_t remaining_depth_;
  bool limit_;
  // Elements and members of the open containers, reused so each container allocates once.
  std::vector<Value> item_stack_;
  std::vector<Member> member_stack_;
  // Sizes of the non-empty containers in the order they open (count_items).
  std::vector<std::uint32_t> counts_;
  std::size_t next_count_ = 0;
  bool counted_ = false;
  std::string scratch_;
};

}  // namespace dadur_base::json::detail
