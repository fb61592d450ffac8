// A strict JSON tree that keeps duplicate keys and where each value ended, so
// the configuration reader can report duplicates and positions. Private to
// src/config.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace quorix::cfgjson {

struct Node {
  struct Member;
  // TooDeep: a value nested past the limit, checked as JSON but not kept, so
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
  std::vector<Node> items;
  std::vector<Member> members;
  std::vector<size_t> key_ends;  // offset after each member's key
  size_t end = 0;                // offset just after the value (0 when not from text)
};

// Defined after Node: a std::pair<std::string, Node> member would need Node
// complete inside its own definition, which clang rejects.
struct Node::Member {
  Member(std::string k, Node v) : first(std::move(k)), second(std::move(v)) {}
  std::string first;
  Node second;
};

inline constexpr int kMaxDepth = 128;

// Parses the whole text; only whitespace may follow the top-level value.
// Failure messages end with " at line L column C". A value deeper than
// kMaxDepth is checked without recursion and kept as TooDeep.
Result<Node> parse(std::string_view text);
// Keeps a value deeper than parse would as TooDeep, so a deep value cannot
// exhaust the stack.
Node from_json(const nlohmann::json& value);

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
