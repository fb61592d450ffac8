// Sample quorix.json contents shared by the configuration tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "config/config.h"

namespace quorix::testing {

// A configuration with something in every member, so a case can show that
// everything but its one bad member is read as written.
inline Config full_config() {
  Config c = quorix::default_config();
  c.server_origin = "https://q.example";
  c.home_net = "n1";
  c.discord_mute_key = "F9";
  c.bindings = {
      {"b1", "F13", Target{Target::Kind::Common, "", "", {}}, std::nullopt},
      {"b2", "JoyButton3", Target{Target::Kind::Net, "n7", "", {}}, quorix::BindDevice{"hid:1", "Stick"}},
      {"b3", "F14", Target{Target::Kind::Simtx, "", "ALL", {"na", "nb"}}, std::nullopt},
  };
  c.actions.push_back({"a2", "F2", Action::NetNext, std::nullopt});
  c.overlay = {60, {10, 20, 300, 400, true}};
  c.roster = {5, 6, 310, 410, false};
  c.cam = {std::nullopt, std::nullopt, 481, 301, false};
  c.auto_enable_mic = false;
  c.prefs = {{"quorix_theme", "light"}};
  return c;
}

// `text` with its one `from` replaced by `to`.
inline std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  EXPECT_EQ(text.find(from, at + 1), std::string::npos) << from << " is not unique";
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

}  // namespace quorix::testing
