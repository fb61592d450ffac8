// What a page may ask of the shell itself, besides invoking the program's
// commands: events to the windows, the program's identity, and its own
// window's state, place and size. One row per operation, so a new operation is
// one row. Private to src/shell.
//
// The page transport runs a row only once the call came from a page of the
// application origin and the window's grant names the operation. The grant
// lists more than the rows: the rest answer "{op} is not available in this shell".
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "base/result.h"

namespace quorix {

class AppHandle;
struct Identity;
class WebWindow;

// One checked call; GUI thread.
struct WindowCall {
  std::string_view op;
  const nlohmann::json& args;  // an object
  WebWindow& window;           // the window whose page called
  AppHandle& app;              // events leave through it
  const Identity& identity;
};

// Runs the row named `call.op`: its answer, or a failure text naming the
// operation and what it lacked.
Result<nlohmann::json> run_window_operation(const WindowCall& call);

}  // namespace quorix
