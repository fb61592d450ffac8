// quorix.json's two written forms and the one reader behind both the file and
// save_config's argument.
#include <charconv>
#include <cmath>
#include <functional>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "config/json_node.h"

namespace quorix {

using cfgjson::Node;

Config default_config() {
  Config c;
  c.actions.push_back(ActionBinding{"a_overlay_interactive", "ScrollLock", Action::OverlayInteractive, std::nullopt});
  c.overlay.opacity = 85;
  c.roster = WindowGeometry{};
  c.cam = WindowGeometry{std::nullopt, std::nullopt, 480, 300, false};
  return c;
}

namespace {

constexpr std::string_view kActionNames[] = {"overlay_interactive", "overlay_visible", "roster_visible", "net_next",
                                             "net_prev"};
constexpr std::string_view kKindNames[] = {"common", "active", "home", "net", "simtx"};

// ---------------------------------------------------------------- writer

void put_string(std::string& out, std::string_view s) {
  out.push_back('"');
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

void write_device(Writer& w, const std::optional<BindDevice>& d) {
  if (!d) return;
  w.key("device");
  w.begin_object();
  w.key("id");
  w.str(d->id);
  w.key("name");
  w.str(d->name);
  w.end_object();
}

void write_geometry(Writer& w, const WindowGeometry& g) {
  w.begin_object();
  w.key("x");
  w.opt_num(g.x);
  w.key("y");
  w.opt_num(g.y);
  w.key("width");
  w.num(g.width);
  w.key("height");
  w.num(g.height);
  w.key("visible");
  w.boolean(g.visible);
  w.end_object();
}

std::string write_config(const Config& c, bool pretty) {
  Writer w(pretty);
  w.begin_object();
  w.key("server_origin");
  w.str(c.server_origin);
  w.key("home_net");
  w.opt_str(c.home_net);
  w.key("discord_mute_key");
  w.opt_str(c.discord_mute_key);
  w.key("bindings");
  w.begin_array();
  for (const auto& b : c.bindings) {
    w.begin_object();
    w.key("id");
    w.str(b.id);
    w.key("accelerator");
    w.str(b.accelerator);
    w.key("target");
    w.begin_object();
    w.key("kind");
    w.str(target_kind_name(b.target.kind));
    if (b.target.kind == Target::Kind::Net) {
      w.key("id");
      w.str(b.target.id);
    } else if (b.target.kind == Target::Kind::Simtx) {
      w.key("name");
      w.str(b.target.name);
      w.key("nets");
      w.begin_array();
      for (const auto& n : b.target.nets) w.str(n);
      w.end_array();
    }
    w.end_object();
    write_device(w, b.device);
    w.end_object();
  }
  w.end_array();
  w.key("actions");
  w.begin_array();
  for (const auto& a : c.actions) {
    w.begin_object();
    w.key("id");
    w.str(a.id);
    w.key("accelerator");
    w.str(a.accelerator);
    w.key("action");
    w.str(action_name(a.action));
    write_device(w, a.device);
    w.end_object();
  }
  w.end_array();
  w.key("overlay");
  w.begin_object();
  w.key("opacity");
  w.integer(c.overlay.opacity);
  w.key("geometry");
  write_geometry(w, c.overlay.geometry);
  w.end_object();
  w.key("roster");
  write_geometry(w, c.roster);
  w.key("cam");
  write_geometry(w, c.cam);
  w.key("auto_enable_mic");
  w.boolean(c.auto_enable_mic);
  if (!c.prefs.empty()) {
    w.key("prefs");
    w.begin_object();
    for (const auto& [k, v] : c.prefs) {
      w.key(k);
      w.str(v);
    }
    w.end_object();
  }
  w.end_object();
  return w.take();
}

// ---------------------------------------------------------------- reader

// A struct's fields as the file names them, in declared order (the order its
// array form lists them in), each with the named slot its value is read into.
// A slot stays null when the field is absent.
template <class Slots>
struct Shape {
  const char* type_name;  // as the errors name it: "struct Binding"
  std::vector<std::pair<std::string_view, const Node* Slots::*>> fields;
};

struct ConfigSlots {
  const Node *server_origin, *home_net, *discord_mute_key, *bindings, *actions, *overlay, *roster, *cam,
      *auto_enable_mic, *prefs;
};
const Shape<ConfigSlots> kConfigShape{"struct Config",
                                      {{"server_origin", &ConfigSlots::server_origin},
                                       {"home_net", &ConfigSlots::home_net},
                                       {"discord_mute_key", &ConfigSlots::discord_mute_key},
                                       {"bindings", &ConfigSlots::bindings},
                                       {"actions", &ConfigSlots::actions},
                                       {"overlay", &ConfigSlots::overlay},
                                       {"roster", &ConfigSlots::roster},
                                       {"cam", &ConfigSlots::cam},
                                       {"auto_enable_mic", &ConfigSlots::auto_enable_mic},
                                       {"prefs", &ConfigSlots::prefs}}};

struct BindingSlots {
  const Node *id, *accelerator, *target, *device;
};
const Shape<BindingSlots> kBindingShape{"struct Binding",
                                        {{"id", &BindingSlots::id},
                                         {"accelerator", &BindingSlots::accelerator},
                                         {"target", &BindingSlots::target},
                                         {"device", &BindingSlots::device}}};

struct ActionSlots {
  const Node *id, *accelerator, *action, *device;
};
const Shape<ActionSlots> kActionShape{"struct ActionBinding",
                                      {{"id", &ActionSlots::id},
                                       {"accelerator", &ActionSlots::accelerator},
                                       {"action", &ActionSlots::action},
                                       {"device", &ActionSlots::device}}};

struct DeviceSlots {
  const Node *id, *name;
};
const Shape<DeviceSlots> kDeviceShape{"struct BindDevice", {{"id", &DeviceSlots::id}, {"name", &DeviceSlots::name}}};

struct GeometrySlots {
  const Node *x, *y, *width, *height, *visible;
};
const Shape<GeometrySlots> kGeometryShape{"struct WindowGeometry",
                                          {{"x", &GeometrySlots::x},
                                           {"y", &GeometrySlots::y},
                                           {"width", &GeometrySlots::width},
                                           {"height", &GeometrySlots::height},
                                           {"visible", &GeometrySlots::visible}}};

struct OverlaySlots {
  const Node *opacity, *geometry;
};
const Shape<OverlaySlots> kOverlayShape{"struct OverlaySettings",
                                        {{"opacity", &OverlaySlots::opacity}, {"geometry", &OverlaySlots::geometry}}};

// The two field-carrying variants of Target, beside their "kind".
struct NetTargetSlots {
  const Node* id;
};
const Shape<NetTargetSlots> kNetTargetShape{"struct variant Target::Net", {{"id", &NetTargetSlots::id}}};

struct SimtxTargetSlots {
  const Node *name, *nets;
};
const Shape<SimtxTargetSlots> kSimtxTargetShape{
    "struct variant Target::Simtx", {{"name", &SimtxTargetSlots::name}, {"nets", &SimtxTargetSlots::nets}}};

class Reader {
 public:
  explicit Reader(std::optional<std::string_view> text) : text_(text) {}

  const std::string& error() const { return error_; }

  bool config(const Node& n, Config& out) {
    ConfigSlots s{};
    if (!slots(n, kConfigShape, s)) return false;
    out = default_config();
    if (s.server_origin && !string(*s.server_origin, out.server_origin)) return false;
    if (s.home_net && !opt_string(*s.home_net, out.home_net)) return false;
    if (s.discord_mute_key && !opt_string(*s.discord_mute_key, out.discord_mute_key)) return false;
    if (s.bindings) {
      out.bindings.clear();
      if (!list<Binding>(*s.bindings, out.bindings, [this](const Node& e, Binding& b) { return binding(e, b); }))
        return false;
    }
    if (s.actions) {
      out.actions.clear();
      if (!list<ActionBinding>(*s.actions, out.actions,
                               [this](const Node& e, ActionBinding& a) { return action(e, a); }))
        return false;
    }
    if (s.overlay && !overlay(*s.overlay, out.overlay)) return false;
    if (s.roster && !geometry(*s.roster, out.roster)) return false;
    if (s.cam && !geometry(*s.cam, out.cam)) return false;
    if (s.auto_enable_mic && !boolean(*s.auto_enable_mic, out.auto_enable_mic)) return false;
    if (s.prefs && !prefs(*s.prefs, out.prefs)) return false;
    return true;
  }

 private:
  std::optional<std::string_view> text_;
  std::string error_;

  bool fail_at(const std::string& message, size_t offset) {
    error_ = message;
    if (text_) error_ += " at " + cfgjson::position(*text_, offset);
    return false;
  }

  static std::string describe(const Node& n) {
    switch (n.type) {
      case Node::Type::Null: return "null";
      case Node::Type::Bool: return n.boolean ? "boolean `true`" : "boolean `false`";
      case Node::Type::Number:
        if (n.num_kind == Node::NumKind::Unsigned) return "integer `" + std::to_string(n.u) + "`";
        if (n.num_kind == Node::NumKind::Negative) return "integer `" + std::to_string(n.i) + "`";
        {
          std::string s;
          put_float(s, n.f);
          return "floating point `" + s + "`";
        }
      case Node::Type::String: {
        std::string s = "string ";
        put_string(s, n.str);
        return s;
      }
      case Node::Type::Array: return "sequence";
      case Node::Type::Object: return "map";
    }
    return "value";
  }

  bool type_error(const Node& n, std::string_view expected) {
    return fail_at("invalid type: " + describe(n) + ", expected " + std::string(expected), n.end);
  }

  // Puts an object's members (or an array's elements, in declared order) into
  // the shape's slots. Missing fields stay null; the caller applies defaults.
  template <class Slots>
  bool slots(const Node& n, const Shape<Slots>& shape, Slots& out) {
    if (n.type == Node::Type::Array) {
      if (n.items.size() > shape.fields.size()) return wrong_length(n, shape);
      for (size_t k = 0; k < n.items.size(); ++k) out.*shape.fields[k].second = &n.items[k];
      return true;
    }
    if (n.type != Node::Type::Object) return type_error(n, shape.type_name);
    return members(n, shape, out);
  }

  // The object form alone; members the shape does not name are ignored.
  template <class Slots>
  bool members(const Node& n, const Shape<Slots>& shape, Slots& out) {
    for (size_t m = 0; m < n.members.size(); ++m) {
      const auto& [key, value] = n.members[m];
      for (const auto& [name, slot] : shape.fields) {
        if (name != key) continue;
        if (out.*slot) return fail_at("duplicate field `" + key + "`", n.key_ends[m]);
        out.*slot = &value;
      }
    }
    return true;
  }

  template <class Slots>
  bool wrong_length(const Node& n, const Shape<Slots>& shape) {
    return fail_at("invalid length " + std::to_string(n.items.size()) + ", expected " + shape.type_name + " with " +
                       std::to_string(shape.fields.size()) + " elements",
                   n.end);
  }

  // The failure for a required field whose slot stayed null.
  template <class Slots>
  bool missing(const Node& n, const Shape<Slots>& shape, const Node* Slots::*slot) {
    if (n.type == Node::Type::Array) return wrong_length(n, shape);
    for (const auto& [name, s] : shape.fields)
      if (s == slot) return fail_at("missing field `" + std::string(name) + "`", n.end);
    return fail_at("missing field", n.end);
  }

  bool string(const Node& n, std::string& out) {
    if (n.type != Node::Type::String) return type_error(n, "a string");
    out = n.str;
    return true;
  }
  bool opt_string(const Node& n, std::optional<std::string>& out) {
    if (n.type == Node::Type::Null) {
      out.reset();
      return true;
    }
    std::string s;
    if (!string(n, s)) return false;
    out = std::move(s);
    return true;
  }
  bool boolean(const Node& n, bool& out) {
    if (n.type != Node::Type::Bool) return type_error(n, "a boolean");
    out = n.boolean;
    return true;
  }
  bool f64(const Node& n, double& out) {
    if (n.type != Node::Type::Number) return type_error(n, "f64");
    out = n.num_kind == Node::NumKind::Unsigned   ? static_cast<double>(n.u)
          : n.num_kind == Node::NumKind::Negative ? static_cast<double>(n.i)
                                                  : n.f;
    return true;
  }
  bool opt_f64(const Node& n, std::optional<double>& out) {
    if (n.type == Node::Type::Null) {
      out.reset();
      return true;
    }
    double v = 0;
    if (!f64(n, v)) return false;
    out = v;
    return true;
  }
  bool u8(const Node& n, uint8_t& out) {
    if (n.type != Node::Type::Number || n.num_kind == Node::NumKind::Float) return type_error(n, "u8");
    if (n.num_kind == Node::NumKind::Negative || n.u > 255)
      return fail_at("invalid value: " + describe(n) + ", expected u8", n.end);
    out = static_cast<uint8_t>(n.u);
    return true;
  }

  template <class T, class F>
  bool list(const Node& n, std::vector<T>& out, F read_one) {
    if (n.type != Node::Type::Array) return type_error(n, "a sequence");
    for (const auto& e : n.items) {
      T v{};
      if (!read_one(e, v)) return false;
      out.push_back(std::move(v));
    }
    return true;
  }

  template <size_t N>
  bool variant(const Node& n, std::string_view text, const std::string_view (&names)[N], size_t& index) {
    for (size_t k = 0; k < N; ++k) {
      if (names[k] == text) {
        index = k;
        return true;
      }
    }
    std::string expected = "one of ";
    for (size_t k = 0; k < N; ++k) {
      if (k) expected += ", ";
      expected += "`" + std::string(names[k]) + "`";
    }
    return fail_at("unknown variant `" + std::string(text) + "`, expected " + expected, n.end);
  }

  bool device(const Node& n, std::optional<BindDevice>& out) {
    if (n.type == Node::Type::Null) {
      out.reset();
      return true;
    }
    DeviceSlots s{};
    if (!slots(n, kDeviceShape, s)) return false;
    BindDevice d;
    if (!s.id) return missing(n, kDeviceShape, &DeviceSlots::id);
    if (!string(*s.id, d.id)) return false;
    if (s.name && !string(*s.name, d.name)) return false;
    out = std::move(d);
    return true;
  }

  bool target(const Node& n, Target& out) {
    if (n.type != Node::Type::Object) return type_error(n, "internally tagged enum Target");
    const Node* kind = nullptr;
    for (size_t m = 0; m < n.members.size(); ++m) {
      if (n.members[m].first != "kind") continue;
      if (kind) return fail_at("duplicate field `kind`", n.key_ends[m]);
      kind = &n.members[m].second;
    }
    if (!kind) return fail_at("missing field `kind`", n.end);
    std::string kind_text;
    if (!string(*kind, kind_text)) return false;
    size_t index = 0;
    if (!variant(*kind, kind_text, kKindNames, index)) return false;
    out = Target{};
    out.kind = static_cast<Target::Kind>(index);
    if (out.kind == Target::Kind::Net) {
      NetTargetSlots s{};
      if (!members(n, kNetTargetShape, s)) return false;
      if (!s.id) return missing(n, kNetTargetShape, &NetTargetSlots::id);
      return string(*s.id, out.id);
    }
    if (out.kind == Target::Kind::Simtx) {
      SimtxTargetSlots s{};
      if (!members(n, kSimtxTargetShape, s)) return false;
      if (!s.name) return missing(n, kSimtxTargetShape, &SimtxTargetSlots::name);
      if (!s.nets) return missing(n, kSimtxTargetShape, &SimtxTargetSlots::nets);
      if (!string(*s.name, out.name)) return false;
      return list<std::string>(*s.nets, out.nets, [this](const Node& e, std::string& v) { return string(e, v); });
    }
    return true;
  }

  bool binding(const Node& n, Binding& out) {
    BindingSlots s{};
    if (!slots(n, kBindingShape, s)) return false;
    if (!s.id) return missing(n, kBindingShape, &BindingSlots::id);
    if (!string(*s.id, out.id)) return false;
    if (!s.accelerator) return missing(n, kBindingShape, &BindingSlots::accelerator);
    if (!string(*s.accelerator, out.accelerator)) return false;
    if (!s.target) return missing(n, kBindingShape, &BindingSlots::target);
    if (!target(*s.target, out.target)) return false;
    if (s.device && !device(*s.device, out.device)) return false;
    return true;
  }

  bool action(const Node& n, ActionBinding& out) {
    ActionSlots s{};
    if (!slots(n, kActionShape, s)) return false;
    if (!s.id) return missing(n, kActionShape, &ActionSlots::id);
    if (!string(*s.id, out.id)) return false;
    if (!s.accelerator) return missing(n, kActionShape, &ActionSlots::accelerator);
    if (!string(*s.accelerator, out.accelerator)) return false;
    if (!s.action) return missing(n, kActionShape, &ActionSlots::action);
    std::string name;
    if (!string(*s.action, name)) return false;
    size_t index = 0;
    if (!variant(*s.action, name, kActionNames, index)) return false;
    out.action = static_cast<Action>(index);
    if (s.device && !device(*s.device, out.device)) return false;
    return true;
  }

  bool geometry(const Node& n, WindowGeometry& out) {
    GeometrySlots s{};
    if (!slots(n, kGeometryShape, s)) return false;
    out = WindowGeometry{};  // the type's own defaults, not the config's
    if (s.x && !opt_f64(*s.x, out.x)) return false;
    if (s.y && !opt_f64(*s.y, out.y)) return false;
    if (s.width && !f64(*s.width, out.width)) return false;
    if (s.height && !f64(*s.height, out.height)) return false;
    if (s.visible && !boolean(*s.visible, out.visible)) return false;
    return true;
  }

  bool overlay(const Node& n, OverlaySettings& out) {
    OverlaySlots s{};
    if (!slots(n, kOverlayShape, s)) return false;
    out = OverlaySettings{};
    if (s.opacity && !u8(*s.opacity, out.opacity)) return false;
    if (s.geometry && !geometry(*s.geometry, out.geometry)) return false;
    return true;
  }

  bool prefs(const Node& n, std::map<std::string, std::string>& out) {
    if (n.type != Node::Type::Object) return type_error(n, "a map");
    out.clear();
    for (const auto& [k, v] : n.members) {
      std::string value;
      if (!string(v, value)) return false;
      out[k] = std::move(value);  // a repeated key keeps its last value
    }
    return true;
  }
};

}  // namespace

std::string_view action_name(Action action) { return kActionNames[static_cast<size_t>(action)]; }
std::string_view target_kind_name(Target::Kind kind) { return kKindNames[static_cast<size_t>(kind)]; }

std::string write_config_pretty(const Config& config) { return write_config(config, true); }
std::string respond_config(const Config& config) { return write_config(config, false); }

Result<Config> read_config_text(std::string_view text) {
  auto tree = cfgjson::parse(text);
  if (!tree) return fail(tree.error());
  Reader reader(text);
  Config c;
  if (!reader.config(*tree, c)) return fail(reader.error());
  return c;
}

Result<Config> read_config_value(const nlohmann::json& value) {
  auto tree = cfgjson::from_json(value);
  if (!tree) return fail(tree.error());
  Reader reader(std::nullopt);
  Config c;
  if (!reader.config(*tree, c)) return fail(reader.error());
  return c;
}

}  // namespace quorix
