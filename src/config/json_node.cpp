/*
 * Turns JSON text or an nlohmann::json value into Node objects that are read one level at a time.
 * parse checks the whole text first and then builds only the root. for_each_item and
 * for_each_member build a container's children when asked, either with a new Parser started at the
 * node's opening bracket or, when the node carries a json pointer, with shallow over the value in
 * memory. Both sources share the same number kinds and depth limit, so a walk looks the same for
 * either. The text side also relies on utf8_step to check strings and on position to word error
 * places.
 */
#include "config/json_node.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace quorix::cfgjson {
namespace {

// A cursor, p_, over the text t_. A step that reads something leaves the cursor just past it, and
// a step returning bool has put its message in err_ when it answers false. The text is held as a
// view, so it must outlive the parser.
class Parser {
 public:
  explicit Parser(std::string_view t) : t_(t) {}

  // Starts at a container's opening bracket, for items and members. The text must be one that run
  // has accepted, since those two ignore the results of the checking steps.
  explicit Parser(std::string_view t, size_t at) : t_(t), p_(at) {}

  // Checks the whole text first: the values met afterwards stand on text
  // known to be JSON, so no step of theirs can fail.
  Result<Node> run() {
    skip_ws();
    int height = 0;
    if (!skip(height)) return fail(err_);
    skip_ws();
    // Catches a second value, and also what a scalar step left unread: `01` is read as 0 and fails
    // here on the 1.
    if (p_ != t_.size()) return error_at("trailing characters", p_ + 1);
    p_ = 0;
    // value looks at t_[p_] with no bounds check or whitespace skip of its own; the check above
    // has proved that a byte is there.
    skip_ws();
    return value(0);
  }

  // The value at the cursor, at nesting level `depth`, with the cursor moved
  // past it: a scalar read, a container only found (its children are read
  // by the calls below, when asked for).
  Node value(int depth) {
    Node n;
    n.text = t_;
    n.start = p_;
    n.depth = depth;
    const char c = t_[p_];
    if (c == '[' || c == '{') {
      n.type = c == '[' ? Node::Type::Array : Node::Type::Object;
      // A container on level kMaxDepth is deep as soon as it holds anything, since its children
      // would lie on kMaxDepth + 1; an empty one is not.
      n.deep = depth + pass() > kMaxDepth;
    } else {
      scalar(n);
    }
    // Blanked only after the value has been read, so the cursor is past it and a walk over its
    // siblings can go on. The TooDeep type makes the for_each calls visit nothing below it.
    if (depth > kMaxDepth) {
      n = Node{};
      n.type = Node::Type::TooDeep;
      n.deep = true;
    }
    n.end = p_;
    return n;
  }

  // Calls fn in text order and answers false only when fn stopped the walk. It depends on value
  // leaving the cursor right behind the item, where next looks for the comma or the bracket.
  bool items(const Node& n, const std::function<bool(const Node&)>& fn) {
    for (Step s = open(']'); s == Step::Item; s = next(']'))
      if (!fn(value(n.depth + 1))) return false;
    return true;
  }

  bool members(const Node& n, const std::function<bool(const std::string&, size_t, const Node&)>& fn) {
    // One buffer serves all the keys, so the reference given to fn holds this key only during the
    // call.
    std::string name;
    for (Step s = open('}'); s == Step::Item; s = next('}')) {
      // Becomes the offset just past the key's closing quote. A repeated key reaches fn once for
      // each time it occurs; nothing here merges them.
      size_t key_end = 0;
      key(name, key_end);
      if (!fn(name, key_end, value(n.depth + 1))) return false;
    }
    return true;
  }

 private:
  std::string_view t_;
  size_t p_ = 0;
  std::string err_;

  Failure error_at(const std::string& what, size_t offset) {
    err_ = what + " at " + position(t_, offset);
    return fail(err_);
  }
  bool set_error(const std::string& what, size_t offset) {
    error_at(what, offset);
    return false;
  }

  void skip_ws() {
    while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\t' || t_[p_] == '\n' || t_[p_] == '\r')) ++p_;
  }

  // Does not look at what follows the word: in `[nullx]` the x is left for next, which rejects it.
  bool literal(std::string_view word) {
    for (size_t k = 0; k < word.size(); ++k) {
      if (p_ >= t_.size()) return set_error("EOF while parsing a value", p_);
      if (t_[p_] != word[k]) return set_error("expected ident", p_ + 1);
      ++p_;
    }
    return true;
  }

  // Anything but an array or an object.
  bool scalar(Node& n) {
    const char c = t_[p_];
    if (c == 'n') {
      n.type = Node::Type::Null;
      return literal("null");
    }
    if (c == 't') {
      n.type = Node::Type::Bool;
      n.boolean = true;
      return literal("true");
    }
    if (c == 'f') {
      n.type = Node::Type::Bool;
      return literal("false");
    }
    if (c == '"') {
      n.type = Node::Type::String;
      return string(n.str);
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number(n);
    return set_error("expected value", p_ + 1);
  }

  // ---- the steps of arrays and objects, shared with too_deep

  enum class Step : uint8_t { Item, End, Fail };

  // At a container's opening bracket: steps over it; End when it is empty.
  Step open(char close) {
    ++p_;
    skip_ws();
    if (p_ < t_.size() && t_[p_] == close) {
      ++p_;
      return Step::End;
    }
    // Also the answer when the text ends after the bracket; the step that reads the item then
    // reports the end.
    return Step::Item;
  }

  // After an item: a comma and the next item, or the closing bracket.
  Step next(char close) {
    const bool list = close == ']';
    skip_ws();
    if (p_ >= t_.size()) {
      set_error(list ? "EOF while parsing a list" : "EOF while parsing an object", p_);
      return Step::Fail;
    }
    if (t_[p_] == ',') {
      ++p_;
      // Skipped before the test so that `[1, ]` counts as a trailing comma too, and so that the
      // cursor stands on the next item, as value and skip need.
      skip_ws();
      if (p_ < t_.size() && t_[p_] == close) {
        set_error("trailing comma", p_ + 1);
        return Step::Fail;
      }
      return Step::Item;
    }
    if (t_[p_] == close) {
      ++p_;
      return Step::End;
    }
    set_error(list ? "expected `,` or `]`" : "expected `,` or `}`", p_ + 1);
    return Step::Fail;
  }

  // A member's key and its colon, up to its value.
  bool key(std::string& out, size_t& key_end) {
    skip_ws();
    if (p_ >= t_.size()) return set_error("EOF while parsing an object", p_);
    if (t_[p_] != '"') return set_error("key must be a string", p_ + 1);
    out.clear();
    if (!string(out)) return false;
    key_end = p_;
    skip_ws();
    if (p_ >= t_.size()) return set_error("EOF while parsing an object", p_);
    if (t_[p_] != ':') return set_error("expected `:`", p_ + 1);
    ++p_;
    skip_ws();
    return true;
  }

  // Checks one value as JSON with a list of its open brackets instead of
  // recursion, keeping nothing; `height` is how many levels its deepest
  // value lies below it.
  bool skip(int& height) {
    // The closing brackets still owed, innermost last. A level of nesting costs one byte here
    // instead of a stack frame, so the depth of the text does not use up the call stack.
    std::string closers;
    std::string name;
    size_t key_end = 0;
    Node scratch;
    height = 0;
    for (;;) {
      if (p_ >= t_.size()) return set_error("EOF while parsing a value", p_);
      const char c = t_[p_];
      if (c == '[' || c == '{') {
        const char close = c == '[' ? ']' : '}';
        // An empty container falls through as a finished value, just like a scalar, and adds
        // nothing to height because no value lies in it.
        if (open(close) == Step::Item) {
          closers.push_back(close);
          height = std::max(height, static_cast<int>(closers.size()));
          if (close == '}' && !key(name, key_end)) return false;
          continue;
        }
      } else {
        scratch.str.clear();
        if (!scalar(scratch)) return false;
      }
      // A value ended: close the containers it ends, up to the next item.
      for (;;) {
        if (closers.empty()) return true;
        const Step s = next(closers.back());
        if (s == Step::Fail) return false;
        if (s == Step::Item) {
          if (closers.back() == '}' && !key(name, key_end)) return false;
          break;
        }
        closers.pop_back();
      }
    }
  }

  // Moves past the array or object at the cursor in text already checked, by
  // its brackets and quotes alone, and answers how many levels its deepest
  // value lies below it. Meeting a member reads it; passing one costs this.
  int pass() {
    // In `[1,[2]]` the outer bracket counts at level 0, the 1 and the inner bracket at level 1 and
    // the 2 at level 2, so the answer is 2. For `[]` it is 0.
    int level = 0, height = 0;
    for (;;) {
      const char c = t_[p_++];
      switch (c) {
        case ' ': case '\t': case '\n': case '\r': case ',': case ':':
          break;
        case '[': case '{':
          height = std::max(height, level++);
          break;
        case ']': case '}':
          if (--level == 0) return height;
          break;
        case '"':
          // Strings are passed whole so that brackets inside them do not count. A backslash takes
          // the next byte with it, which keeps an escaped quote from ending the string.
          height = std::max(height, level);
          while (t_[p_] != '"') p_ += t_[p_] == '\\' ? 2 : 1;
          ++p_;
          break;
        default:  // a number or a literal, which no bracket or quote ends
          height = std::max(height, level);
      }
    }
  }

  // Walks the JSON grammar first and converts afterwards. An integer that fits 64 bits stays
  // exact; one that does not, such as 18446744073709551616, falls through to Float and may lose
  // digits.
  bool number(Node& n) {
    size_t start = p_;
    if (t_[p_] == '-') ++p_;
    if (p_ >= t_.size()) return set_error("EOF while parsing a value", p_);
    if (t_[p_] == '0') {
      ++p_;
    } else if (t_[p_] >= '1' && t_[p_] <= '9') {
      while (p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9') ++p_;
    } else {
      return set_error("invalid number", p_ + 1);
    }
    bool is_float = false;
    if (p_ < t_.size() && t_[p_] == '.') {
      is_float = true;
      ++p_;
      size_t d = p_;
      while (p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9') ++p_;
      if (p_ == d) return set_error(p_ >= t_.size() ? "EOF while parsing a value" : "invalid number", p_ + 1);
    }
    if (p_ < t_.size() && (t_[p_] == 'e' || t_[p_] == 'E')) {
      is_float = true;
      ++p_;
      if (p_ < t_.size() && (t_[p_] == '+' || t_[p_] == '-')) ++p_;
      size_t d = p_;
      while (p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9') ++p_;
      if (p_ == d) return set_error(p_ >= t_.size() ? "EOF while parsing a value" : "invalid number", p_ + 1);
    }
    std::string_view s = t_.substr(start, p_ - start);
    n.type = Node::Type::Number;
    if (!is_float) {
      if (s[0] == '-') {
        int64_t v = 0;
        auto r = std::from_chars(s.data(), s.data() + s.size(), v);
        if (r.ec == std::errc()) {
          // `-0` becomes Unsigned 0, so a Negative node is below zero.
          n.num_kind = v == 0 ? Node::NumKind::Unsigned : Node::NumKind::Negative;
          n.i = v;
          n.u = 0;
          return true;
        }
      } else {
        uint64_t v = 0;
        auto r = std::from_chars(s.data(), s.data() + s.size(), v);
        if (r.ec == std::errc()) {
          n.num_kind = Node::NumKind::Unsigned;
          n.u = v;
          return true;
        }
      }
    }
    // strtod needs a terminated string, and the view ends in the middle of the larger text.
    std::string copy(s);
    n.num_kind = Node::NumKind::Float;
    // Beyond a double it is infinite: valid JSON, held to range by the reader.
    n.f = std::strtod(copy.c_str(), nullptr);
    return true;
  }

  // Picks the shortest form for the code point: U+20AC takes the three-byte branch and gives E2 82
  // AC. string has already joined or refused surrogates, so none arrive here.
  static void put_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Needs exactly four digits, in either case. The cursor moves before the digit is tested, so on
  // a bad one p_ already counts it for the error position.
  bool hex4(uint32_t& v) {
    v = 0;
    for (int k = 0; k < 4; ++k) {
      if (p_ >= t_.size()) return set_error("EOF while parsing a string", p_);
      char c = t_[p_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return set_error("invalid escape", p_);
    }
    return true;
  }

  // Appends the decoded text without clearing out, so a caller that reuses a buffer must empty it
  // first, as key and skip do.
  bool string(std::string& out) {
    ++p_;  // opening quote
    for (;;) {
      if (p_ >= t_.size()) return set_error("EOF while parsing a string", p_);
      unsigned char c = static_cast<unsigned char>(t_[p_]);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return set_error("control character (\\u0000-\\u001F) found while parsing a string", p_ + 1);
      if (c >= 0x80) {
        // Checked here, not only by callers: every text this reader hands out
        // is written back into JSON, which must stay valid UTF-8.
        Utf8Step step = utf8_step(t_, p_);
        if (!step.ok) return set_error("invalid UTF-8 in a string", p_ + 1);
        out.append(t_.substr(p_, step.len));
        p_ += step.len;
        continue;
      }
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        ++p_;
        continue;
      }
      ++p_;
      if (p_ >= t_.size()) return set_error("EOF while parsing a string", p_);
      char e = t_[p_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t lo = 0;
            if (p_ + 1 < t_.size() && t_[p_] == '\\' && t_[p_ + 1] == 'u') {
              p_ += 2;
              if (!hex4(lo)) return false;
              if (lo < 0xDC00 || lo > 0xDFFF) return set_error("lone leading surrogate in hex escape", p_);
              // Each half carries ten bits: for D83D and DE00 this is 0x10000 + 0xF400 + 0x200 =
              // 0x1F600.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              return set_error("lone leading surrogate in hex escape", p_);
            }
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return set_error("lone trailing surrogate in hex escape", p_);
          }
          put_utf8(out, cp);
          break;
        }
        default:
          return set_error("invalid escape", p_);
      }
    }
  }
};

}  // namespace

std::string position(std::string_view text, size_t offset) {
  // number can pass an offset one past the end when the text stops after a point or an exponent,
  // so it is held to the size here.
  if (offset > text.size()) offset = text.size();
  size_t line = 1, column = 0;
  for (size_t k = 0; k < offset; ++k) {
    if (text[k] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + " column " + std::to_string(column);
}

Result<Node> parse(std::string_view text) { return Parser(text).run(); }

void put_string(std::string& out, std::string_view s) {
  out.push_back('"');
  // The bytes must be unsigned: as negative chars, those from 0x80 up would pass the c < 0x20 test
  // and index outside hex. They are copied as they stand, so the output is valid UTF-8 only if s
  // is.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          static const char* hex = "0123456789abcdef";
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// Judges the sequence starting at s[i], which must exist. On failure the second field is true when
// the text ended inside the sequence, and the last field gives the bytes that belong to the bad
// part.
Utf8Step utf8_step(std::string_view s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {};
  size_t len = 0;
  uint32_t min = 0;
  // C0 and C1 could only start overlong forms and F5 upwards would pass 0x10FFFF, so they are
  // refused as lead bytes along with stray continuation bytes.
  if (c >= 0xC2 && c <= 0xDF)
    len = 2, min = 0x80;
  else if (c >= 0xE0 && c <= 0xEF)
    len = 3, min = 0x800;
  else if (c >= 0xF0 && c <= 0xF4)
    len = 4, min = 0x10000;
  else
    return {false, false, 1};
  // Keeps the payload bits of the lead byte: for a length of 3 the mask is 0xFF >> 4 = 0x0F.
  uint32_t cp = c & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return {false, true, k};
    const unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return {false, false, k};
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Refuses what is well formed but not allowed: E0 80 80 decodes to 0, below the 0x800 that needs
  // three bytes, and ED A0 80 decodes to the surrogate D800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {false, false, 1};
  return {true, false, len};
}

namespace {

// How many levels the deepest value of `v` lies below it, counted no
// further than `limit`.
int height(const nlohmann::json& v, int limit) {
  if (limit <= 0 || !v.is_structured()) return 0;
  int h = 0;
  for (const auto& item : v) h = std::max(h, 1 + height(item, limit - 1));
  return h;
}

// The counterpart of Parser::value for a json value. The node points at v, so v must outlive it
// and stay unchanged while it is walked.
Node shallow(const nlohmann::json& v, int depth) {
  Node n;
  n.json = &v;
  n.depth = depth;
  if (depth > kMaxDepth) {
    n.type = Node::Type::TooDeep;
    n.deep = true;
    return n;
  }
  switch (v.type()) {
    // JSON text has no form for discarded or binary values, so they read as null.
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
    case nlohmann::json::value_t::binary:
      n.type = Node::Type::Null;
      break;
    case nlohmann::json::value_t::boolean:
      n.type = Node::Type::Bool;
      n.boolean = v.get<bool>();
      break;
    case nlohmann::json::value_t::number_unsigned:
      n.type = Node::Type::Number;
      n.num_kind = Node::NumKind::Unsigned;
      n.u = v.get<uint64_t>();
      break;
    case nlohmann::json::value_t::number_integer: {
      n.type = Node::Type::Number;
      int64_t i = v.get<int64_t>();
      // A signed integer that is not negative is stored as Unsigned, the kind the parser gives to
      // the same number in text.
      if (i >= 0) {
        n.num_kind = Node::NumKind::Unsigned;
        n.u = static_cast<uint64_t>(i);
      } else {
        n.num_kind = Node::NumKind::Negative;
        n.i = i;
      }
      break;
    }
    case nlohmann::json::value_t::number_float:
      n.type = Node::Type::Number;
      n.num_kind = Node::NumKind::Float;
      n.f = v.get<double>();
      break;
    case nlohmann::json::value_t::string:
      n.type = Node::Type::String;
      n.str = v.get<std::string>();
      break;
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      n.type = v.is_array() ? Node::Type::Array : Node::Type::Object;
      // Looking kMaxDepth + 1 - depth levels down is just enough to see one level past the limit;
      // the limit is at least 1 because deeper nodes returned above.
      n.deep = depth + height(v, kMaxDepth + 1 - depth) > kMaxDepth;
      break;
  }
  return n;
}

}  // namespace

Node from_json(const nlohmann::json& value) { return shallow(value, 0); }

bool for_each_item(const Node& n, const std::function<bool(const Node&)>& fn) {
  // A node of another type counts as having no items, so the answer is true and fn is not called;
  // false means that fn stopped the walk.
  if (n.type != Node::Type::Array) return true;
  if (n.json) {
    for (const auto& item : *n.json)
      if (!fn(shallow(item, n.depth + 1))) return false;
    return true;
  }
  return Parser(n.text, n.start).items(n, fn);
}

bool for_each_member(const Node& n, const std::function<bool(const std::string&, size_t, const Node&)>& fn) {
  if (n.type != Node::Type::Object) return true;
  if (n.json) {
    // There is no text behind these members, so fn gets 0 as the key's end offset.
    for (auto it = n.json->begin(); it != n.json->end(); ++it)
      if (!fn(it.key(), 0, shallow(it.value(), n.depth + 1))) return false;
    return true;
  }
  return Parser(n.text, n.start).members(n, fn);
}

size_t item_count(const Node& n) {
  if (n.type != Node::Type::Array) return 0;
  if (n.json) return n.json->size();
  size_t count = 0;
  // A text node keeps no count, so this walks the whole array, decoding its strings and scanning
  // its containers; the lambda's true keeps the walk going. Callers in a loop should keep the
  // result.
  for_each_item(n, [&](const Node&) { return ++count, true; });
  return count;
}

}  // namespace quorix::cfgjson
