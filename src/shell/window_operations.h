// What a page may ask of the shell itself, besides invoking the program's
// commands: events to the windows, the program's identity, and its own
// window's state, place and size. One row per operation, so a new operation is
// one row. Private to src/shell.
//
// The page transport runs a row only once the call came from a page of the
// application origin and the window's grant names the operation. The grant
// lists more than the rows: the rest answer "{op} is not available in this shell".
// An event a row sends goes out only if the event table lets the calling
// window's page send it (ShellImpl::emit_from).
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "base/result.h"

namespace quorix {

struct Identity;
class ShellImpl;
class WebWindow;

// One checked call; GUI thread.
struct WindowCall {
  std::string_view op;
  const nlohmann::json& args;  // an object
  WebWindow& window;           // the window whose page called
  ShellImpl& shell;            // events leave through it, checked there
  const Identity& identity;
};

// Runs the row named `call.op`: its answer, or a failure text naming the
// operation and what it lacked.
Result<nlohmann::json> run_window_operation(const WindowCall& call);

}  // namespace quorix
