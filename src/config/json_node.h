// A strict JSON reader that keeps duplicate keys and where each value ended,
// so the configuration reader can report duplicates and positions, and that
// builds no tree: a value's children are read when they are reached. Private
// to src/config.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace quorix::cfgjson {

// One value of the text (or of a parsed nlohmann value), with no children
// kept: an array's items and an object's members are met one at a time by
// for_each_item / for_each_member, each made as it is reached and gone after,
// so reading a member costs that member's values and skipping one costs
// nothing but the pass over it.
struct Node {
  // TooDeep: a value nested past the limit, checked as JSON but not read, so
  // that one deep member costs that member and not the whole file.
  enum class Type : uint8_t { Null, Bool, Number, String, Array, Object, TooDeep };
  Type type = Type::Null;
  bool deep = false;  // this value is TooDeep or holds one

  bool boolean = false;
  // Numbers: integers keep their exact value; others are doubles, infinite
  // when the text's number is beyond a double (1e400).
  enum class NumKind : uint8_t { Unsigned, Negative, Float } num_kind = NumKind::Float;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
  std::string str;
  size_t end = 0;  // offset just after the value (0 when not from text)

  // Where an array's or object's children are found: its opening bracket in
  // the checked text, or the nlohmann value; and its nesting level.
  std::string_view text;
  size_t start = 0;
  const nlohmann::json* json = nullptr;
  int depth = 0;
};

inline constexpr int kMaxDepth = 128;

// Checks the whole text, which must be one JSON value and whitespace, and
// answers the top-level value. Failure messages end with " at line L column
// C". Nothing is kept of the text but the top-level value's own: the answer
// points into `text`, which must outlive it. A value deeper than kMaxDepth is
// checked without recursion, and met as TooDeep.
Result<Node> parse(std::string_view text);
// The same over a parsed value, which must outlive the answer.
Node from_json(const nlohmann::json& value);

// Each item of an array in order, or each member of an object in order
// (key_end: the offset after its key, 0 when not from text), until `fn`
// answers false; then false. Anything else has none.
bool for_each_item(const Node& array, const std::function<bool(const Node& item)>& fn);
bool for_each_member(const Node& object,
                     const std::function<bool(const std::string& key, size_t key_end, const Node& value)>& fn);
size_t item_count(const Node& array);

// Appends `s` as a JSON string: quotes, backslashes and control characters
// escaped, every other byte as it is.
void put_string(std::string& out, std::string_view s);

// "line L column C" of a byte offset, counted like the parser counts.
std::string position(std::string_view text, size_t offset);

// One step of strict UTF-8 decoding at text[i].
struct Utf8Step {
  bool ok = true;
  bool truncated = false;  // the text ends inside the sequence
  size_t len = 1;          // the character's bytes; when bad, the bytes that still looked right
};
// Refuses stray continuation bytes, overlong forms, encoded surrogates, code
// points past U+10FFFF and sequences cut short.
Utf8Step utf8_step(std::string_view text, size_t i);

}  // namespace quorix::cfgjson
