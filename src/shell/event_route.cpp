#include "shell/event_route.h"

#include <fmt/format.h>

#include <utility>

namespace quorix {

Status route_page_event(const AppContext& context, const PageEvent& sent, nlohmann::json payload,
                        const EventSink& deliver, RefusalLog& refusals) {
  if (!context.may_send(sent.window, sent.page, sent.event)) {
    std::string name = loggable_name(sent.event);
    std::string kind = fmt::format("event {} from the {} window ({})", name, sent.window, loggable_name(sent.page));
    refusals.refused(kind, fmt::format("[shell] refused {}: not its to send", kind));
    return fail(fmt::format("{} may not be sent from the {} window", name, sent.window));
  }
  deliver(sent, std::move(payload));
  return Status::success();
}

}  // namespace quorix
