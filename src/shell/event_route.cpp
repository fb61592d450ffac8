/*
 * Both functions ask the AppContext first and touch the refusal log only when it says no. A
 * refusal carries two texts: a kind, which groups repeats, and a full line, where the page's own
 * strings go through loggable_name. The caller gets the same outcome as a failed Status.
 */
#include "shell/event_route.h"

#include <fmt/format.h>

#include <utility>

namespace quorix {
namespace {

// An event as a refusal's kind names it: by its name when the program knows
// it, else one kind for every name a page may invent.
std::string_view event_kind(const AppContext& context, std::string_view event) {
  // Invented names share one kind, so a page trying "a1", "a2" and so on repeats one refusal per
  // window instead of starting new ones.
  return context.may_listen(event) ? event : std::string_view("a name no event has");
}

}  // namespace

Status route_page_event(const AppContext& context, const PageEvent& sent, nlohmann::json payload,
                        const EventSink& deliver, RefusalLog& refusals) {
  if (!context.may_send(sent.window, sent.page, sent.event)) {
    std::string name = loggable_name(sent.event);
    refusals.refused(fmt::format("event {} from the {} window", event_kind(context, sent.event), sent.window),
                     fmt::format("[shell] refused event {} from the {} window ({}): not its to send", name, sent.window,
                                 loggable_name(sent.page)));
    return fail(fmt::format("{} may not be sent from the {} window", name, sent.window));
  }
  // The payload is moved on, so nothing here may read it afterwards. Success means handed to the
  // sink, not received by a window.
  deliver(sent, std::move(payload));
  return Status::success();
}

Status check_page_listen(const AppContext& context, const PageEvent& listen, RefusalLog& refusals) {
  if (context.may_listen(listen.event)) return Status::success();
  std::string name = loggable_name(listen.event);
  refusals.refused(fmt::format("listens to a name no event has from the {} window", listen.window),
                   fmt::format("[shell] refused a listen to {} from the {} window ({}): no event has that name", name,
                               listen.window, loggable_name(listen.page)));
  return fail(fmt::format("{} is not an event of the program", name));
}

}  // namespace quorix
