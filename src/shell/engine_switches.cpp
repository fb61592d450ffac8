#include "shell/engine_switches.h"

#include <fmt/format.h>
#include <stdlib.h>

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

// A switch as the user wrote it, without its value, which may hold an address
// or a password (a proxy's).
std::string without_value(std::string_view token) { return std::string(token.substr(0, token.find('='))); }

}  // namespace

std::vector<std::string> split_engine_flags(std::string_view text) {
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
  // As Qt does: an empty last part ("" at the end) is no argument.
  if (!part.empty()) out.push_back(std::move(part));
  return out;
}

std::string join_engine_flags(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += ' ';
    if (p.empty() || p.find(' ') != std::string::npos) {
      out += '"' + p + '"';
    } else {
      out += p;
    }
  }
  return out;
}

std::vector<std::string> engine_switches(const std::vector<std::string>& user) {
  std::vector<std::string> out = user;
  // Chromium reads what follows a "--" as arguments, not switches.
  size_t end = 0;
  while (end < out.size() && out[end] != "--") ++end;
  for (const char* ours_text : kChromiumSwitches) {
    const std::string_view ours_token = ours_text;
    const Switch ours = *as_switch(ours_token);
    std::optional<size_t> users;
    for (size_t i = 0; i < end; ++i) {
      const auto s = as_switch(out[i]);
      if (s && s->name == ours.name) users = i;
    }
    if (!users) {
      out.insert(out.begin() + static_cast<std::ptrdiff_t>(end), std::string(ours_token));
      ++end;
      continue;
    }
    const ListSwitch* list = list_switch(ours.name);
    if (!list) continue;
    std::string& theirs = out[*users];
    if (as_switch(theirs)->value.empty()) {
      theirs = ours_token;
    } else {
      theirs += list->separator;
      theirs += ours.value;
    }
  }
  return out;
}

EngineStart engine_start(const char* program_name) {
  EngineStart start;
  start.argv = {program_name};
  const char* flags = ::getenv(kUserFlagsVar);
  const std::vector<std::string> user = split_engine_flags(flags ? flags : "");
  set_for_engine(kUserFlagsVar, join_engine_flags(engine_switches(user)));
  if (user.empty()) return start;
  std::string names, qt_own;
  for (const std::string& u : user) {
    const auto s = as_switch(u);
    if (!s) continue;
    const std::string name = without_value(u);
    names += (names.empty() ? "" : ", ") + name;
    if (qt_option(s->name)) qt_own += (qt_own.empty() ? "" : ", ") + name;
  }
  start.note = fmt::format("[shell] the engine takes the switches in {} ({}) with the program's own added to them",
                           kUserFlagsVar, names.empty() ? "no switch, only arguments" : names);
  if (!qt_own.empty()) start.note += fmt::format("; Qt, which would take {} as its own, is given none of them", qt_own);
  return start;
}

}  // namespace quorix
