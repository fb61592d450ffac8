// The one place an event a page sends, or a name it listens to, is let
// through or refused. Decided here without Qt, so the rule is tested without a
// display; page_transport.cpp hands it every emit and listen that arrives
// from a page.
//
// The sender is not the page's to say: it is the window the call arrived on
// and the page that window shows. Its label stamps the event, so a receiver
// knows who sent it without checking anything itself. Events the program
// sends from C++ do not pass here.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.h"
#include "context/context.h"
#include "shell/refusal_log.h"

namespace quorix {

struct PageEvent {
  std::string_view window;  // the label of the window the call arrived on
  std::string_view page;    // the page it shows, without the leading "/"
  std::string_view event;
  std::string_view target;  // one window's label, or empty for every window
};

// Where an allowed event goes: stamped with `sent.window`.
using EventSink = std::function<void(const PageEvent& sent, nlohmann::json payload)>;

// Hands the event to `deliver` when the event table lets that window's page
// send it. Otherwise nothing is delivered, the refusal is answered, and
// `refusals` logs a line naming the window, its page and the event (never the
// payload): the first of each such refusal, the rest counted (refusal_log.h).
Status route_page_event(const AppContext& context, const PageEvent& sent, nlohmann::json payload,
                        const EventSink& deliver, RefusalLog& refusals);

// Lets the page listen to (or stop listening to) `listen.event` only when the
// program knows the name (AppContext::may_listen), so a page cannot make the
// program keep names it invents; any other is refused, answered and logged
// as a refused event is. `listen.target` is not read.
Status check_page_listen(const AppContext& context, const PageEvent& listen, RefusalLog& refusals);

}  // namespace quorix
