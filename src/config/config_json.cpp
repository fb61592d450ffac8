// quorix.json's two written forms and the one reader behind both the file and
// save_config's argument, all driven by one table of fields per type.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>
#include <ostream>
#include <tuple>

#include "base/log.h"
#include "base/text.h"
#include "config/config.h"
#include "config/json_node.h"

namespace quorix {

using cfgjson::Node;
using cfgjson::put_string;

namespace {

constexpr std::string_view kKindNames[] = {"common", "active", "home", "net", "simtx"};

// ---------------------------------------------------------------- kinds
// How a member is written and read. A kind with a range holds the value to it
// when reading.

struct Text {};     // std::string
struct OptText {};  // std::optional<std::string>: null is absent, and written as null
struct Flag {};     // bool
struct Length {     // double
  double min, max;
};
struct OptLength {  // std::optional<double>: null is absent, and written as null
  double min, max;
};
struct Percent {  // uint8_t, an integer
  uint8_t min, max;
};
template <class T>
struct Object {};  // a type with a table of its own
template <class T>
struct OptObject {};  // std::optional<T>: null is absent; left out of the written form when absent
// What a list element that cannot be read costs, when reading the file.
enum class BadItem : uint8_t {
  Refuses,  // the whole list: a simultaneous-transmit group missing a net would key fewer nets than it says
  LeftOut,  // only itself: one bad bind must not cost the others
};
template <class Item>
struct List {  // std::vector
  Item item;
  BadItem bad = BadItem::Refuses;
};
struct ActionName {};    // Action, by kActions' names
struct TaggedTarget {};  // Target: "kind" and its variant's members
struct TextMap {};       // std::map<std::string, std::string>; left out of the written form when empty

// What a missing member, or in the file an unreadable one, costs: its row's
// default, or the object it belongs to.
enum class Need : uint8_t { Optional, Required };

// action_name and action_log_name index kActions by the enum.
constexpr bool actions_in_enum_order() {
  for (size_t k = 0; k < std::size(kActions); ++k)
    if (static_cast<size_t>(kActions[k].action) != k) return false;
  return true;
}
static_assert(actions_in_enum_order());

// One member as quorix.json has it: its name in the file, the C++ member, its
// kind (with the range), and the value it takes when the object leaves it out
// or, in the file, holds something unreadable.
template <class Owner, class Member, class Kind>
struct Field {
  std::string_view name;
  Member Owner::*member;
  Kind kind;
  Member fallback{};
  Need need = Need::Optional;
};

template <class Owner, class Member, class Kind>
Field<Owner, Member, Kind> field(std::string_view name, Member Owner::*member, Kind kind, Member fallback) {
  return {name, member, kind, std::move(fallback), Need::Optional};
}
template <class Owner, class Member, class Kind>
Field<Owner, Member, Kind> required(std::string_view name, Member Owner::*member, Kind kind) {
  return {name, member, kind, Member{}, Need::Required};
}

// ---------------------------------------------------------------- the tables
// Table<T>::rows() lists T's members in the order the file writes them. That
// order is also each member's position in the array form a reader accepts in
// place of an object ([opacity, geometry] for the overlay), so a new member
// goes last: an array written before it keeps its meaning.

template <class T>
struct Table;

template <class T>
T defaults_of();

template <>
struct Table<WindowGeometry> {
  using Owner = WindowGeometry;
  static constexpr const char* type_name = "struct WindowGeometry";
  static const auto& rows() {
    constexpr double kPos = kWindowCoordinateLimit;
    static const auto r = std::tuple{
        field("x", &WindowGeometry::x, OptLength{-kPos, kPos}, std::optional<double>()),
        field("y", &WindowGeometry::y, OptLength{-kPos, kPos}, std::optional<double>()),
        field("width", &WindowGeometry::width, Length{kWindowLengthMin, kWindowLengthMax}, 320.0),
        field("height", &WindowGeometry::height, Length{kWindowLengthMin, kWindowLengthMax}, 420.0),
        field("visible", &WindowGeometry::visible, Flag{}, false),
    };
    return r;
  }
};

template <>
struct Table<OverlaySettings> {
  using Owner = OverlaySettings;
  static constexpr const char* type_name = "struct OverlaySettings";
  static const auto& rows() {
    static const auto r = std::tuple{
        field("opacity", &OverlaySettings::opacity, Percent{kOpacityMin, kOpacityMax}, uint8_t{85}),
        field("geometry", &OverlaySettings::geometry, Object<WindowGeometry>{}, defaults_of<WindowGeometry>()),
    };
    return r;
  }
};

template <>
struct Table<BindDevice> {
  using Owner = BindDevice;
  static constexpr const char* type_name = "struct BindDevice";
  static const auto& rows() {
    static const auto r = std::tuple{
        required("id", &BindDevice::id, Text{}),
        field("name", &BindDevice::name, Text{}, std::string()),
    };
    return r;
  }
};

template <>
struct Table<Binding> {
  using Owner = Binding;
  static constexpr const char* type_name = "struct Binding";
  static const auto& rows() {
    static const auto r = std::tuple{
        required("id", &Binding::id, Text{}),
        required("accelerator", &Binding::accelerator, Text{}),
        required("target", &Binding::target, TaggedTarget{}),
        // Unreadable, it reads as none: the bind then acts on no controller and
        // the Hotkeys page warns of it, and its key and nets are kept.
        field("device", &Binding::device, OptObject<BindDevice>{}, std::optional<BindDevice>()),
    };
    return r;
  }
};

template <>
struct Table<ActionBinding> {
  using Owner = ActionBinding;
  static constexpr const char* type_name = "struct ActionBinding";
  static const auto& rows() {
    static const auto r = std::tuple{
        required("id", &ActionBinding::id, Text{}),
        required("accelerator", &ActionBinding::accelerator, Text{}),
        required("action", &ActionBinding::action, ActionName{}),
        field("device", &ActionBinding::device, OptObject<BindDevice>{}, std::optional<BindDevice>()),
    };
    return r;
  }
};

// The members of Target's variants after its "kind": none for the first three.
struct PlainTarget;
struct NetTarget;
struct SimtxTarget;

template <>
struct Table<PlainTarget> {
  using Owner = Target;
  static constexpr const char* type_name = "unit variant Target";
  static const auto& rows() {
    static const std::tuple<> r;
    return r;
  }
};

template <>
struct Table<NetTarget> {
  using Owner = Target;
  static constexpr const char* type_name = "struct variant Target::Net";
  static const auto& rows() {
    static const auto r = std::tuple{required("id", &Target::id, Text{})};
    return r;
  }
};

template <>
struct Table<SimtxTarget> {
  using Owner = Target;
  static constexpr const char* type_name = "struct variant Target::Simtx";
  static const auto& rows() {
    static const auto r = std::tuple{
        required("name", &Target::name, Text{}),
        required("nets", &Target::nets, List<Text>{}),
    };
    return r;
  }
};

template <>
struct Table<Config> {
  using Owner = Config;
  static constexpr const char* type_name = "struct Config";
  static const auto& rows() {
    static const auto r = std::tuple{
        field("server_origin", &Config::server_origin, Text{}, std::string()),
        field("home_net", &Config::home_net, OptText{}, std::optional<std::string>()),
        field("discord_mute_key", &Config::discord_mute_key, OptText{}, std::optional<std::string>()),
        field("bindings", &Config::bindings, List<Object<Binding>>{{}, BadItem::LeftOut}, std::vector<Binding>()),
        field("actions", &Config::actions, List<Object<ActionBinding>>{{}, BadItem::LeftOut},
              std::vector<ActionBinding>{
                  {"a_overlay_interactive", "ScrollLock", Action::OverlayInteractive, std::nullopt}}),
        field("overlay", &Config::overlay, Object<OverlaySettings>{}, defaults_of<OverlaySettings>()),
        field("roster", &Config::roster, Object<WindowGeometry>{}, defaults_of<WindowGeometry>()),
        field("cam", &Config::cam, Object<WindowGeometry>{},
              WindowGeometry{std::nullopt, std::nullopt, 480, 300, false}),
        field("auto_enable_mic", &Config::auto_enable_mic, Flag{}, true),
        field("prefs", &Config::prefs, TextMap{}, std::map<std::string, std::string>()),
    };
    return r;
  }
};

template <class T>
constexpr size_t kFieldCount = std::tuple_size_v<std::remove_cvref_t<decltype(Table<T>::rows())>>;

// Every member at its row's default.
template <class T>
T defaults_of() {
  typename Table<T>::Owner out{};
  std::apply([&](const auto&... f) { ((out.*f.member = f.fallback), ...); }, Table<T>::rows());
  return out;
}

// ---------------------------------------------------------------- writer

void put_float(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  out += s;
  if (s.find_first_of(".eE") == std::string_view::npos) out += ".0";
}

// Writes either layout from one description, so the two forms cannot drift.
class Writer {
 public:
  explicit Writer(bool pretty) : pretty_(pretty) {}
  std::string take() { return std::move(out_); }

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view k) {
    element();
    put_string(out_, k);
    out_ += pretty_ ? ": " : ":";
    after_key_ = true;
  }
  void str(std::string_view s) {
    element();
    put_string(out_, s);
  }
  void opt_str(const std::optional<std::string>& s) {
    if (s) str(*s);
    else raw("null");
  }
  void num(double v) {
    element();
    put_float(out_, v);
  }
  void opt_num(const std::optional<double>& v) {
    if (v) num(*v);
    else raw("null");
  }
  void integer(unsigned v) { raw(std::to_string(v)); }
  void boolean(bool b) { raw(b ? "true" : "false"); }

 private:
  bool pretty_;
  std::string out_;
  std::vector<bool> has_items_;
  bool after_key_ = false;

  void raw(std::string_view s) {
    element();
    out_ += s;
  }
  void newline() {
    out_.push_back('\n');
    out_.append(2 * has_items_.size(), ' ');
  }
  // Positions the next value: after a key it follows directly; in a container
  // it gets a comma after its predecessor and, pretty, a line of its own.
  void element() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (has_items_.empty()) return;
    if (has_items_.back()) out_.push_back(',');
    has_items_.back() = true;
    if (pretty_) newline();
  }
  void open(char c) {
    element();
    out_.push_back(c);
    has_items_.push_back(false);
  }
  void close(char c) {
    bool had = has_items_.back();
    has_items_.pop_back();
    if (had && pretty_) newline();
    out_.push_back(c);
  }
};


// Writes a value of each kind; Writer lays it out in either form.
void put(Writer& w, Text, const std::string& v) { w.str(v); }
void put(Writer& w, OptText, const std::optional<std::string>& v) { w.opt_str(v); }
void put(Writer& w, Flag, bool v) { w.boolean(v); }
void put(Writer& w, Length, double v) { w.num(v); }
void put(Writer& w, OptLength, const std::optional<double>& v) { w.opt_num(v); }
void put(Writer& w, Percent, uint8_t v) { w.integer(v); }
void put(Writer& w, ActionName, Action v) { w.str(action_name(v)); }
void put(Writer& w, TextMap, const std::map<std::string, std::string>& v) {
  w.begin_object();
  for (const auto& [k, value] : v) {
    w.key(k);
    w.str(value);
  }
  w.end_object();
}

template <class T>
void put_members(Writer& w, const typename Table<T>::Owner& v);

template <class T>
void put(Writer& w, Object<T>, const T& v) {
  w.begin_object();
  put_members<T>(w, v);
  w.end_object();
}
template <class T>
void put(Writer& w, OptObject<T>, const std::optional<T>& v) {
  if (v) put(w, Object<T>{}, *v);
}
template <class Item, class V>
void put(Writer& w, const List<Item>& kind, const std::vector<V>& v) {
  w.begin_array();
  for (const auto& item : v) put(w, kind.item, item);
  w.end_array();
}
void put(Writer& w, TaggedTarget, const Target& t) {
  w.begin_object();
  w.key("kind");
  w.str(target_kind_name(t.kind));
  if (t.kind == Target::Kind::Net) put_members<NetTarget>(w, t);
  if (t.kind == Target::Kind::Simtx) put_members<SimtxTarget>(w, t);
  w.end_object();
}

// Members the written form leaves out when they hold nothing.
template <class Kind, class V>
bool left_out(const Kind&, const V&) {
  return false;
}
template <class T>
bool left_out(OptObject<T>, const std::optional<T>& v) {
  return !v;
}
bool left_out(TextMap, const std::map<std::string, std::string>& v) { return v.empty(); }

template <class T>
void put_members(Writer& w, const typename Table<T>::Owner& v) {
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          const auto& value = v.*field.member;
          if (left_out(field.kind, value)) return;
          w.key(field.name);
          put(w, field.kind, value);
        };
        (one(f), ...);
      },
      Table<T>::rows());
}

template <class T>
std::string write_object(const T& v, bool pretty) {
  Writer w(pretty);
  put(w, Object<T>{}, v);
  return w.take();
}

// ---------------------------------------------------------------- reader

// Strict (save_config's argument: the Hotkeys page is told and keeps what it
// sent): the first fault refuses the whole value. Lenient (the file, where a
// refusal would start the program with no server and no binds): a fault costs
// only the member it is in, read as its row's default, or the one bind or
// action hotkey it is in, and says so in a note; the rest is read as written.
enum class Mode : uint8_t { Strict, Lenient };

// A file with thousands of bad members says so in one line after these.
constexpr size_t kMaxNotes = 50;

// A key of the operator's own (a preference, an unknown member) as a log line
// can carry it: plain names as they are, anything else quoted and cut short.
std::string key_segment(std::string_view key) {
  const bool plain = !key.empty() && key.size() <= 64 && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  if (plain) return std::string(key);
  if (key.size() <= 64) return debug_quoted(key);
  size_t cut = 60;
  while (cut > 0 && (static_cast<unsigned char>(key[cut]) & 0xC0) == 0x80) --cut;
  return debug_quoted(key.substr(0, cut)) + "...";
}

// How a row's default is named in a note; empty where its value says nothing.
template <class Kind, class V>
std::string shown(const Kind&, const V&) {
  return {};
}
std::string shown(Flag, bool v) { return v ? "true" : "false"; }
std::string shown(Percent, uint8_t v) { return std::to_string(v); }
std::string shown(Length, double v) {
  std::string s;
  put_float(s, v);
  return s;
}

class Reader {
 public:
  Reader(std::optional<std::string_view> text, Mode mode) : text_(text), mode_(mode) {}

  // Strict: why the value was refused.
  std::string error() const { return fault_ + at(fault_at_); }

  // One line per member not read as written: where it is and what was done.
  std::vector<std::string> take_notes() {
    if (notes_over_ > 0) notes_.push_back(fmt::format("and {} more members not read as written", notes_over_));
    notes_over_ = 0;
    return std::move(notes_);
  }

  bool config(const Node& n, Config& out) {
    // The value reader's tree holds no more than the text reader's.
    if (mode_ == Mode::Strict && n.deep) return fault("recursion limit exceeded", 0);
    if (object<Config>(n, out)) return true;
    if (!recover("read as the defaults")) return false;
    out = default_config();
    return true;
  }

 private:
  std::optional<std::string_view> text_;
  Mode mode_;
  std::vector<std::string> path_;  // the members being read, outermost first; "[k]" for a list's elements
  std::string fault_;              // what made the value being read unreadable
  std::string fault_path_;
  size_t fault_at_ = 0;
  std::vector<std::string> notes_;
  size_t notes_over_ = 0;
  bool counting_ = false;  // a list's items read only to be counted: nothing is said

  std::string path() const {
    std::string out;
    for (const std::string& p : path_) out += (out.empty() || p.front() == '[' ? "" : ".") + p;
    return out;
  }

  // Worked out only for what is said: a position costs a pass over the text.
  std::string at(size_t offset) const { return text_ ? " at " + cfgjson::position(*text_, offset) : ""; }

  bool fault(std::string message, size_t offset) {
    if (counting_) return false;  // nothing is said of it
    fault_ = std::move(message);
    fault_path_ = path();
    fault_at_ = offset;
    return false;
  }
  // A fault about the member `key` of the object being read.
  bool fault_in(std::string_view key, std::string message, size_t offset) {
    path_.push_back(key_segment(key));
    fault(std::move(message), offset);
    path_.pop_back();
    return false;
  }

  void note(const std::string& where, const std::string& what, size_t offset, std::string_view done) {
    if (counting_) return;
    if (notes_.size() >= kMaxNotes) {
      ++notes_over_;
      return;
    }
    notes_.push_back((where.empty() ? "" : where + ": ") + what + at(offset) + "; " + std::string(done));
  }

  // Lenient: the fault becomes a note saying what was done instead, and
  // reading goes on. Strict: it refuses the value.
  bool recover(std::string_view done) {
    if (mode_ == Mode::Strict) return false;
    note(fault_path_, fault_, fault_at_, done);
    fault_.clear();
    return true;
  }

  // Strings are not quoted in notes: a text in the wrong place may be a secret.
  std::string describe(const Node& n) const {
    switch (n.type) {
      case Node::Type::Null: return "null";
      case Node::Type::Bool: return n.boolean ? "boolean `true`" : "boolean `false`";
      case Node::Type::Number:
        if (n.num_kind == Node::NumKind::Unsigned) return "integer `" + std::to_string(n.u) + "`";
        if (n.num_kind == Node::NumKind::Negative) return "integer `" + std::to_string(n.i) + "`";
        if (!std::isfinite(n.f)) return n.f < 0 ? "a number below any double" : "a number beyond any double";
        {
          std::string s;
          put_float(s, n.f);
          return "floating point `" + s + "`";
        }
      case Node::Type::String: {
        if (mode_ == Mode::Lenient) return "a string";
        std::string s = "string ";
        put_string(s, n.str);
        return s;
      }
      case Node::Type::Array: return "sequence";
      case Node::Type::Object: return "map";
      case Node::Type::TooDeep:
        return "a value nested deeper than " + std::to_string(cfgjson::kMaxDepth) + " levels";
    }
    return "value";
  }

  bool type_error(const Node& n, std::string_view expected) {
    return fault("invalid type: " + describe(n) + ", expected " + std::string(expected), n.end);
  }

  // A name no row of `rows` has; `name_of` gives a row's name.
  template <class Rows, class NameOf>
  bool unknown_variant(std::string_view text, const Rows& rows, NameOf name_of, size_t offset) {
    std::string expected;
    for (const auto& row : rows) expected += (expected.empty() ? "`" : ", `") + std::string(name_of(row)) + "`";
    // In a note, cut short and escaped like a key: it may be any text at all.
    const std::string named = mode_ == Mode::Lenient ? key_segment(text) : std::string(text);
    return fault("unknown variant `" + named + "`, expected one of " + expected, offset);
  }

  // A value outside its field's range is read as the nearest end, and said.
  template <class V>
  V held_to(const Node& n, V value, V min, V max) {
    const V held = std::clamp(value, min, max);
    if (held != value)
      note(path(), fmt::format("{} is outside {} to {}", describe(n), +min, +max), n.end,
           fmt::format("read as {}", +held));
    return held;
  }

  // ---- one value of each kind

  bool value(const Node& n, Text, std::string& out) {
    if (n.type != Node::Type::String) return type_error(n, "a string");
    out = n.str;
    return true;
  }
  bool value(const Node& n, OptText, std::optional<std::string>& out) {
    if (n.type == Node::Type::Null) {
      out.reset();
      return true;
    }
    std::string s;
    if (!value(n, Text{}, s)) return false;
    out = std::move(s);
    return true;
  }
  bool value(const Node& n, Flag, bool& out) {
    if (n.type != Node::Type::Bool) return type_error(n, "a boolean");
    out = n.boolean;
    return true;
  }
  bool value(const Node& n, Length range, double& out) {
    if (n.type != Node::Type::Number || std::isnan(n.f)) return type_error(n, "a number");
    const double v = n.num_kind == Node::NumKind::Unsigned   ? static_cast<double>(n.u)
                     : n.num_kind == Node::NumKind::Negative ? static_cast<double>(n.i)
                                                             : n.f;
    out = held_to(n, v, range.min, range.max);
    return true;
  }
  bool value(const Node& n, OptLength range, std::optional<double>& out) {
    if (n.type == Node::Type::Null) {
      out.reset();
      return true;
    }
    double v = 0;
    if (!value(n, Length{range.min, range.max}, v)) return false;
    out = v;
    return true;
  }
  bool value(const Node& n, Percent range, uint8_t& out) {
    if (n.type != Node::Type::Number || std::isnan(n.f)) return type_error(n, "a whole number");
    // Any whole number is a percentage out of range at worst, compared wide so
    // that a huge one cannot wrap into the range, and one past 2^64 (read as a
    // double) is as much a whole number as 255 is.
    long double v = n.num_kind == Node::NumKind::Unsigned   ? static_cast<long double>(n.u)
                    : n.num_kind == Node::NumKind::Negative ? static_cast<long double>(n.i)
                                                            : static_cast<long double>(n.f);
    if (std::trunc(v) != v) {
      if (mode_ == Mode::Strict) return type_error(n, "a whole number");
      const uint8_t held = static_cast<uint8_t>(std::clamp<long double>(std::round(v), range.min, range.max));
      note(path(), describe(n) + " is not a whole number", n.end, fmt::format("read as {}", +held));
      out = held;
      return true;
    }
    out = static_cast<uint8_t>(held_to<long double>(n, v, range.min, range.max));
    return true;
  }
  bool value(const Node& n, ActionName, Action& out) {
    std::string name;
    if (!value(n, Text{}, name)) return false;
    for (const ActionNames& a : kActions) {
      if (a.name == name) {
        out = a.action;
        return true;
      }
    }
    return unknown_variant(name, kActions, [](const ActionNames& a) { return a.name; }, n.end);
  }
  // A repeated key keeps its last value; in the file that is said, as the
  // first one is gone at the next save.
  bool value(const Node& n, TextMap, std::map<std::string, std::string>& out) {
    if (n.type != Node::Type::Object) return type_error(n, "a map");
    out.clear();
    return cfgjson::for_each_member(n, [&](const std::string& key, size_t key_end, const Node& v) {
      if (out.erase(key) && mode_ == Mode::Lenient) {
        fault_in(key, "duplicate key", key_end);
        recover("the last one is read");
      }
      // Named only when something is said of it: a file's worth of them
      // would cost a quoted copy of each key.
      const bool plain = v.type == Node::Type::String;
      if (!plain) path_.push_back(key_segment(key));
      std::string text;
      const bool read = value(v, Text{}, text);
      const bool go_on = read || recover("left out");
      if (!plain) path_.pop_back();
      if (read) out[key] = std::move(text);
      return go_on;
    });
  }
  template <class T>
  bool value(const Node& n, Object<T>, T& out) {
    return object<T>(n, out);
  }
  template <class T>
  bool value(const Node& n, OptObject<T>, std::optional<T>& out) {
    if (n.type == Node::Type::Null) {
      out.reset();
      return true;
    }
    T v{};
    if (!object<T>(n, v)) return false;
    out = std::move(v);
    return true;
  }
  template <class Item, class V>
  bool value(const Node& n, const List<Item>& kind, std::vector<V>& out) {
    if (n.type != Node::Type::Array) return type_error(n, "a sequence");
    out.clear();
    // While counting, only whether the list reads matters, and nothing is kept.
    if (counting_)
      return cfgjson::for_each_item(n, [&](const Node& item) {
        V v{};
        return value(item, kind.item, v) || kind.bad == BadItem::LeftOut;
      });
    // Counted first, silently, so the list is made once at its size: growing
    // it would for a while hold it one and a half times over.
    size_t readable = 0;
    counting_ = true;
    cfgjson::for_each_item(n, [&](const Node& item) {
      V v{};
      readable += value(item, kind.item, v) ? 1 : 0;
      return true;
    });
    counting_ = false;
    fault_.clear();
    out.reserve(readable);
    size_t k = 0;
    return cfgjson::for_each_item(n, [&](const Node& item) {
      path_.push_back("[" + std::to_string(k++) + "]");
      V v{};
      const bool read = value(item, kind.item, v);
      const bool go_on = read || (kind.bad == BadItem::LeftOut && recover(path() + " is left out"));
      path_.pop_back();
      if (read) out.push_back(std::move(v));
      return go_on;
    });
  }
  // Read whole before its variant is chosen, so "kind" may stand anywhere.
  bool value(const Node& n, TaggedTarget, Target& out) {
    if (n.type != Node::Type::Object) return type_error(n, "internally tagged enum Target");
    std::optional<Node> kind;
    const bool whole = cfgjson::for_each_member(n, [&](const std::string& key, size_t key_end, const Node& v) {
      if (key != "kind") return true;
      if (kind) {
        fault_in("kind", "duplicate field `kind`", key_end);
        if (!recover("the last one is read")) return false;
      }
      kind = v;
      return true;
    });
    if (!whole) return false;
    if (!kind) return fault("missing field `kind`", n.end);
    path_.push_back("kind");
    std::string kind_text;
    bool known = value(*kind, Text{}, kind_text);
    const auto found = std::find(std::begin(kKindNames), std::end(kKindNames), kind_text);
    if (known && found == std::end(kKindNames))
      known = unknown_variant(
          kind_text, kKindNames, [](std::string_view k) { return k; }, kind->end);
    path_.pop_back();
    if (!known) return false;
    out = Target{};
    out.kind = static_cast<Target::Kind>(found - std::begin(kKindNames));
    if (out.kind == Target::Kind::Net) return members_of<NetTarget>(n, out, false, "kind");
    if (out.kind == Target::Kind::Simtx) return members_of<SimtxTarget>(n, out, false, "kind");
    return members_of<PlainTarget>(n, out, false, "kind");
  }

  // ---- objects by their tables

  template <class T>
  bool object(const Node& n, typename Table<T>::Owner& out) {
    return members_of<T>(n, out, true);
  }

  // Puts an object's members (or, where `arrays` allows, an array's elements
  // in row order) into their rows' slots, then reads each row: a slot left
  // empty takes the row's default, or fails for a required row. `read_before`
  // names a member the caller has read already.
  template <class T>
  bool members_of(const Node& n, typename Table<T>::Owner& out, bool arrays, std::string_view read_before = {}) {
    constexpr size_t count = kFieldCount<T>;
    std::array<std::string_view, count> names{};
    std::apply(
        [&](const auto&... f) {
          [[maybe_unused]] size_t k = 0;
          ((names[k++] = f.name), ...);
        },
        Table<T>::rows());
    std::array<std::optional<Node>, count> slots{};
    const bool positional = arrays && n.type == Node::Type::Array;
    size_t length = 0;  // the array's, when positional
    if (positional) {
      cfgjson::for_each_item(n, [&](const Node& item) {
        if (length < count) slots[length] = item;
        return ++length, true;
      });
      if (length > count) {
        wrong_length<T>(n, length);
        if (!recover("the elements past the last member are left out")) return false;
      }
    } else {
      if (n.type != Node::Type::Object) return type_error(n, Table<T>::type_name);
      // Members no row names are checked as they are passed and not kept.
      const bool whole = cfgjson::for_each_member(n, [&](const std::string& key, size_t key_end, const Node& member) {
        const auto row = std::find(names.begin(), names.end(), key);
        if (row == names.end()) {
          // One nested too deep to read is said: it is a fault in the file,
          // not a member of a newer one.
          if (key != read_before && member.deep) {
            fault_in(key, "nested deeper than " + std::to_string(cfgjson::kMaxDepth) + " levels", member.end);
            if (!recover("skipped")) return false;
          }
          return true;
        }
        std::optional<Node>& slot = slots[static_cast<size_t>(row - names.begin())];
        if (slot) {
          fault_in(key, "duplicate field `" + key + "`", key_end);
          if (!recover("the last one is read")) return false;
        }
        slot = member;
        return true;
      });
      if (!whole) return false;
    }
    bool ok = true;
    size_t k = 0;
    std::apply(
        [&](const auto&... f) {
          [[maybe_unused]] auto one = [&](const auto& field) {
            const std::optional<Node>& slot = slots[k++];
            if (!ok) return;
            if (!slot) {
              if (field.need == Need::Required) {
                ok = positional ? wrong_length<T>(n, length) : fault("missing field `" + std::string(field.name) + "`", n.end);
                return;
              }
              out.*field.member = field.fallback;
              return;
            }
            path_.push_back(std::string(field.name));
            ok = value(*slot, field.kind, out.*field.member);
            if (!ok && field.need == Need::Optional) {
              // Named when the fault lies deeper in it (a bind's device.id).
              std::string done = fault_path_ == path() ? "read as the default" : path() + " is read as its default";
              if (const std::string named = shown(field.kind, field.fallback); !named.empty()) done += ", " + named;
              ok = recover(done);
              if (ok) out.*field.member = field.fallback;
            }
            path_.pop_back();
          };
          (one(f), ...);
        },
        Table<T>::rows());
    return ok;
  }

  template <class T>
  bool wrong_length(const Node& n, size_t length) {
    return fault("invalid length " + std::to_string(length) + ", expected " + Table<T>::type_name + " with " +
                     std::to_string(kFieldCount<T>) + " elements",
                 n.end);
  }
};

template <class T>
void print(const T& value, std::ostream* out) {
  *out << write_object(value, false);
}

}  // namespace

Config default_config() { return defaults_of<Config>(); }

std::string_view action_name(Action action) { return kActions[static_cast<size_t>(action)].name; }
std::string_view action_log_name(Action action) { return kActions[static_cast<size_t>(action)].log_name; }
std::string_view target_kind_name(Target::Kind kind) { return kKindNames[static_cast<size_t>(kind)]; }

std::string write_config_pretty(const Config& config) { return write_object(config, true); }
std::string respond_config(const Config& config) { return write_object(config, false); }

Result<ConfigRead> read_config_text(std::string_view text) {
  auto top = cfgjson::parse(text);
  if (!top) return fail(top.error());
  Reader reader(text, Mode::Lenient);
  ConfigRead read;
  reader.config(*top, read.config);
  read.notes = reader.take_notes();
  return read;
}

Result<Config> read_config_value(const nlohmann::json& value) {
  Reader reader(std::nullopt, Mode::Strict);
  Config c;
  if (!reader.config(cfgjson::from_json(value), c)) return fail(reader.error());
  for (const std::string& note : reader.take_notes()) log("[config] the settings saved: " + note);
  return c;
}

void PrintTo(const Config& value, std::ostream* out) { print(value, out); }
void PrintTo(const WindowGeometry& value, std::ostream* out) { print(value, out); }
void PrintTo(const OverlaySettings& value, std::ostream* out) { print(value, out); }
void PrintTo(const Binding& value, std::ostream* out) { print(value, out); }
void PrintTo(const ActionBinding& value, std::ostream* out) { print(value, out); }
void PrintTo(const BindDevice& value, std::ostream* out) { print(value, out); }
void PrintTo(const Target& value, std::ostream* out) {
  Writer w(false);
  put(w, TaggedTarget{}, value);
  *out << w.take();
}

}  // namespace quorix
