#include "shell/event_route.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"

namespace quorix {
namespace {

// The name is the page's own text: written as it is only when it is short and
// plain, else quoted and cut, so a refusal is always one short line.
std::string loggable(std::string_view name) {
  constexpr std::size_t kMost = 64;
  bool plain = !name.empty() && name.size() <= kMost &&
               std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c < 0x7f && c != '"'; });
  if (plain) return std::string(name);
  std::string cut(name.substr(0, kMost));
  std::string quoted = nlohmann::json(cut).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  return name.size() > kMost ? quoted + "..." : quoted;
}

}  // namespace

Status route_page_event(const AppContext& context, const PageEvent& sent, nlohmann::json payload,
                        const EventSink& deliver) {
  if (!context.may_send(sent.window, sent.page, sent.event)) {
    std::string name = loggable(sent.event);
    log(fmt::format("[shell] refused event {} from the {} window ({}): not its to send", name, sent.window,
                    loggable(sent.page)));
    return fail(fmt::format("{} may not be sent from the {} window", name, sent.window));
  }
  deliver(sent, std::move(payload));
  return Status::success();
}

}  // namespace quorix
