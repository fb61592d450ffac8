#include "shell/engine_switches.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "base/user_env.h"

namespace quorix {
namespace {

constexpr const char* kUserFlagsVar = "QTWEBENGINE_CHROMIUM_FLAGS";

// Switches whose value is a list Chromium reads from the last occurrence
// only, with the separator of its items (V8's flags, the feature names).
struct ListSwitch {
  std::string_view name;
  char separator;
};
constexpr ListSwitch kListSwitches[] = {{"js-flags", ' '}, {"enable-features", ','}, {"disable-features", ','}};

struct Switch {
  std::string_view name;
  std::string_view value;  // empty without '='
};

// A switch as Chromium's command line reads one on Linux: "--name[=value]"
// or "-name[=value]". "--" alone ends the switches.
std::optional<Switch> as_switch(std::string_view token) {
  if (token.starts_with("--")) {
    token.remove_prefix(2);
  } else if (token.starts_with("-")) {
    token.remove_prefix(1);
  } else {
    return std::nullopt;
  }
  if (token.empty()) return std::nullopt;
  const size_t eq = token.find('=');
  if (eq == std::string_view::npos) return Switch{token, {}};
  return Switch{token.substr(0, eq), token.substr(eq + 1)};
}

const ListSwitch* list_switch(std::string_view name) {
  for (const ListSwitch& l : kListSwitches)
    if (l.name == name) return &l;
  return nullptr;
}

// The options Qt's application classes take from the command line as their
// own, with one dash or two (the QGuiApplication and QApplication
// documentation's lists). Only the log line needs them: Qt is given none of
// the user's switches.
constexpr std::string_view kQtOptions[] = {
    "platform",        "platformpluginpath",
    "platformtheme",   "plugin",
    "qwindowgeometry", "qwindowicon",
    "qwindowtitle",    "reverse",
    "session",         "display",
    "geometry",        "style",
    "stylesheet",      "widgetcount",
    "qmljsdebugger",
};

bool qt_option(std::string_view name) {
  for (std::string_view q : kQtOptions)
    if (q == name) return true;
  return false;
}

// A part as the log names it: a switch without its value, which may hold an
// address or a password (a proxy's), clipped and with control characters
// escaped, so a name cannot flood or break the line.
std::string shown(std::string_view part) {
  if (!as_switch(part)) return "an argument";
  constexpr size_t kLongest = 40;
  std::string_view name = part.substr(0, part.find('='));
  const bool clipped = name.size() > kLongest;
  if (clipped) {
    name = name.substr(0, kLongest);
    // Not in the middle of a UTF-8 character.
    while (!name.empty() && (static_cast<unsigned char>(name.back()) & 0xC0) == 0x80) name.remove_suffix(1);
    if (!name.empty() && static_cast<unsigned char>(name.back()) >= 0xC0) name.remove_suffix(1);
  }
  std::string out;
  for (const char c : name) {
    const auto b = static_cast<unsigned char>(c);
    out += b < 0x20 || b == 0x7F ? fmt::format("\\x{:02x}", b) : std::string(1, c);
  }
  return clipped ? out + "..." : out;
}

// Names for a log line, the first dozen of them.
std::string name_list(const std::vector<std::string>& names) {
  constexpr size_t kShown = 12;
  std::string out;
  for (size_t i = 0; i < names.size() && i < kShown; ++i) out += (i ? ", " : "") + names[i];
  if (names.size() > kShown) out += fmt::format(" and {} more", names.size() - kShown);
  return out;
}

bool needs_quotes(std::string_view part) { return part.empty() || part.find(' ') != std::string_view::npos; }

// V8 splits its flags at any white space, and knows no quotes.
std::vector<std::string_view> v8_items(std::string_view flags) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < flags.size()) {
    while (i < flags.size() && std::isspace(static_cast<unsigned char>(flags[i]))) ++i;
    const size_t from = i;
    while (i < flags.size() && !std::isspace(static_cast<unsigned char>(flags[i]))) ++i;
    if (i > from) out.push_back(flags.substr(from, i - from));
  }
  return out;
}

// The flag a V8 item sets, as V8 finds it: after one dash or two and a "no"
// (which negates), up to '=', with '_' the same as '-'; nullopt for an item
// that is no flag. (V8 reads no flag after a "--".)
std::optional<std::string> v8_flag(std::string_view item) {
  if (!item.starts_with('-')) return std::nullopt;
  item.remove_prefix(item.starts_with("--") ? 2 : 1);
  if (item.starts_with("no")) {
    item.remove_prefix(2);
    if (item.starts_with('-') || item.starts_with('_')) item.remove_prefix(1);
  }
  std::string name(item.substr(0, item.find('=')));
  std::replace(name.begin(), name.end(), '_', '-');
  return name;
}

bool ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The one value of --js-flags: the program's V8 flags first, then the user's.
// V8 reads them in order and ignores every flag from the first it does not
// know or cannot read (a typo, a flag of another V8 version), so nothing of
// the user's can keep the program's from it. Left out, each named with why in
// `left_out`: a user's flag that sets one of the program's (V8 takes the last
// value), with the value it takes from the next item when it has no '='; and
// one that is not ASCII, for which Chromium would give V8 no flag at all.
std::string v8_flags(std::string_view ours, std::string_view users, std::vector<std::string>& left_out,
                     std::vector<std::string>& taken) {
  std::vector<std::string> own;
  for (std::string_view o : v8_items(ours)) own.push_back(*v8_flag(o));
  std::string out(ours);
  const std::vector<std::string_view> items = v8_items(users);
  bool flags_end = false;
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string_view item = items[i];
    const auto flag = v8_flag(item);
    if (!ascii(item)) {
      left_out.push_back(fmt::format("{} (not ASCII, for which the engine would give V8 no flag at all)",
                                     flag ? shown(item) : "a V8 argument"));
      continue;
    }
    if (!flags_end && flag && std::find(own.begin(), own.end(), *flag) != own.end()) {
      left_out.push_back(fmt::format("{} (the program sets it for its pages)", shown(item)));
      if (item.find('=') == std::string_view::npos) ++i;
      continue;
    }
    if (item == "--") flags_end = true;
    if (flag && !flags_end) taken.push_back(shown(item));
    out += ' ';
    out += item;
  }
  return out;
}

}  // namespace

std::vector<std::string> split_engine_flags(std::string_view text, bool* open_quote) {
  std::vector<std::string> out;
  std::string part;
  enum { kBetween, kQuoted, kUnquoted } state = kBetween;
  for (const char c : text) {
    switch (state) {
      case kBetween:
        if (c == '"') {
          state = kQuoted;
        } else if (c != ' ') {
          part += c;
          state = kUnquoted;
        }
        break;
      case kQuoted:
        if (c == '"') {
          state = kUnquoted;
        } else {
          part += c;
        }
        break;
      case kUnquoted:
        if (c == '"') {
          state = kQuoted;
        } else if (c == ' ') {
          out.push_back(std::move(part));
          part.clear();
          state = kBetween;
        } else {
          part += c;
        }
        break;
    }
  }
  // A quote left open with nothing after it changes nothing.
  if (open_quote) *open_quote = state == kQuoted && !part.empty();
  // As Qt does: an empty last part ("" at the end) is no argument.
  if (!part.empty()) out.push_back(std::move(part));
  return out;
}

std::string join_engine_flags(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += ' ';
    if (needs_quotes(p)) {
      out += '"' + p + '"';
    } else {
      out += p;
    }
  }
  return out;
}

EngineSwitches engine_switches(const std::vector<std::string>& user) {
  std::vector<std::string> ours;
  for (const char* o : kChromiumSwitches) ours.emplace_back(o);
  // The user's in order while they fit beside the program's. Joining a list
  // switch of the user's with the program's only saves its name.
  size_t used = join_engine_flags(ours).size();
  std::vector<std::string> out, too_long;
  for (const std::string& u : user) {
    const size_t cost = u.size() + 1 + (needs_quotes(u) ? 2 : 0);
    if (used + cost > kEngineFlagsMax) {
      too_long.push_back(fmt::format("{} ({} bytes)", shown(u), u.size()));
      continue;
    }
    used += cost;
    out.push_back(u);
  }
  std::vector<std::string> notes;
  if (!out.empty()) {
    std::vector<std::string> names, qt_own;
    for (const std::string& u : out) {
      const auto s = as_switch(u);
      if (!s) continue;
      names.push_back(shown(u));
      if (qt_option(s->name)) qt_own.push_back(names.back());
    }
    notes.push_back(fmt::format("[shell] the engine takes the switches in {} ({}) with the program's own added to them",
                                kUserFlagsVar, names.empty() ? "no switch, only arguments" : name_list(names)));
    if (!qt_own.empty())
      notes.back() += fmt::format("; Qt, which would take {} as its own, is given none of them", name_list(qt_own));
  }
  if (!too_long.empty()) {
    notes.push_back(fmt::format(
        "[shell] left out of the engine's switches, so that its pages start: {}; {} may hold at most {} KiB for "
        "the engine, which hands each page's process its switches in one message of at most 64 KiB: shorten them "
        "to have them taken",
        name_list(too_long), kUserFlagsVar, kEngineFlagsMax / 1024));
  }

  // Chromium reads what follows a "--" as arguments, not switches.
  size_t end = 0;
  while (end < out.size() && out[end] != "--") ++end;
  std::vector<std::string> v8_left_out, v8_taken;
  for (const std::string& ours_token : ours) {
    const Switch mine = *as_switch(ours_token);
    std::optional<size_t> theirs;
    for (size_t i = 0; i < end; ++i) {
      const auto s = as_switch(out[i]);
      if (s && s->name == mine.name) theirs = i;
    }
    if (!theirs) {
      out.insert(out.begin() + static_cast<std::ptrdiff_t>(end), ours_token);
      ++end;
      continue;
    }
    const ListSwitch* list = list_switch(mine.name);
    if (!list) continue;
    std::string& part = out[*theirs];
    const std::string_view value = as_switch(part)->value;
    const std::string name = part.substr(0, part.find('='));
    if (list->separator == ' ') {
      part = name + '=' + v8_flags(mine.value, value, v8_left_out, v8_taken);
    } else if (value.empty()) {
      part = name + '=' + std::string(mine.value);
    } else {
      part += list->separator;
      part += mine.value;
    }
  }

  if (!v8_left_out.empty())
    notes.push_back(fmt::format("[shell] left out of the user's --js-flags: {}", name_list(v8_left_out)));
  if (!v8_taken.empty()) {
    notes.push_back(fmt::format(
        "[shell] V8 takes the program's flags first, then the user's ({}); it ignores every flag from the first it "
        "does not know or cannot read, and names that one on standard error",
        name_list(v8_taken)));
  }
  return {std::move(out), std::move(notes)};
}

EngineStart engine_start(const char* program_name) {
  EngineStart start;
  start.argv = {program_name};
  const char* flags = ::getenv(kUserFlagsVar);
  bool open_quote = false;
  const std::vector<std::string> user = split_engine_flags(flags ? flags : "", &open_quote);
  EngineSwitches engine = engine_switches(user);
  set_for_engine(kUserFlagsVar, join_engine_flags(engine.switches));
  start.notes = std::move(engine.notes);
  if (open_quote) {
    start.notes.push_back(fmt::format(
        "[shell] {} opens a double quote it never closes, so its last switch, {}, runs from there to the end: "
        "close the quote where that switch ends",
        kUserFlagsVar, shown(user.back())));
  }
  return start;
}

}  // namespace quorix
