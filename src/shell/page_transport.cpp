// The page side of the shell: the page interface each window's top frame gets,
// the checked calls that come back over the web channel, and what goes out to
// the pages (script and events), only ever queued.
#include <fmt/format.h>

#include <QFile>
#include <QPointer>
#include <QUrl>
#include <QWebEnginePage>
#include <utility>

#include "base/log.h"
#include "shell/event_route.h"
#include "shell/shell_impl.h"
#include "shell/window_operations.h"

namespace quorix {
namespace {

using nlohmann::json;

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The page a window shows, for the event table: the path alone, whatever its
// query or fragment.
std::string page_of(const WebWindow& window) {
  std::string page = window.page()->url().path().toStdString();
  if (!page.empty() && page.front() == '/') page.erase(0, 1);
  return page;
}

// An operation as a refusal's kind names it: by its name when some grant
// names it, else one kind for every name a page may invent.
std::string_view operation_kind(const AppContext& context, std::string_view op) {
  for (const Capability& cap : context.capabilities)
    for (const std::string& granted : cap.operations)
      if (granted == op) return op;
  return "an operation no grant names";
}

}  // namespace

Status ShellImpl::load_page_interface() {
  QFile channel_js(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  QFile kit_js(QStringLiteral(":/quorix/page_interface.js"));
  if (!channel_js.open(QIODevice::ReadOnly) || !kit_js.open(QIODevice::ReadOnly)) {
    return fail("the page interface scripts are missing from the program");
  }
  kit_template_ = QString::fromUtf8(kit_js.readAll());
  kit_template_.replace(QStringLiteral("/*QWEBCHANNEL*/"), QString::fromUtf8(channel_js.readAll()));
  return Status::success();
}

QString ShellImpl::page_interface_for(const std::string& label) const {
  QString text = kit_template_;
  text.replace(QStringLiteral("/*LABEL*/"), QString::fromStdString(dump(json(label))));
  return text;
}

void ShellImpl::eval(std::string_view label, std::string script) {
  post([this, label = std::string(label), script = std::move(script)] {
    WebWindow* w = windows_.find(label);
    // Only our own pages are driven; a foreign document learns nothing.
    if (w && w->on_app_origin()) w->page()->runJavaScript(QString::fromStdString(script));
  });
}

void ShellImpl::deliver(WebWindow& window, const std::string& event, const QString& name, const QString& payload,
                        const QString& from) {
  // To the document the window shows as far as the program knows; a page that
  // replaced it since takes nothing stamped for another.
  PageChannel* channel = window.channel();
  if (!channel || !window.on_app_origin()) return;
  const PageConversation& talk = channel->conversation();
  if (talk.listens(event)) emit channel->event(QString::fromStdString(talk.document()), name, payload, from);
}

void ShellImpl::queue_event(std::string target, std::string event, const json& payload, std::string from) {
  post([this, target = std::move(target), event = std::move(event), text = QString::fromStdString(dump(payload)),
        from = QString::fromStdString(from)] {
    const QString name = QString::fromStdString(event);
    if (target.empty()) {
      windows_.for_each([&](WebWindow& w) { deliver(w, event, name, text, from); });
    } else if (WebWindow* w = windows_.find(target)) {
      deliver(*w, event, name, text, from);
    }
  });
}

void ShellImpl::emit_to(std::string_view label, std::string event, json payload) {
  // A window with no label cannot exist; never let that become every window.
  if (!label.empty()) queue_event(std::string(label), std::move(event), payload, {});
}

void ShellImpl::emit_all(std::string event, json payload) { queue_event({}, std::move(event), payload, {}); }

Status ShellImpl::emit_from(WebWindow& sender, std::string_view target, const std::string& event, json payload) {
  const std::string page = page_of(sender);
  return route_page_event(
      context_, PageEvent{sender.label(), page, event, target}, std::move(payload),
      [this](const PageEvent& sent, json allowed) {
        queue_event(std::string(sent.target), std::string(sent.event), allowed, std::string(sent.window));
      },
      refusals_);
}

Status ShellImpl::listen_from(WebWindow& window, const std::string& event, bool listen) {
  PageChannel* channel = window.channel();
  if (!channel) return fail("the window's channel is gone; reload the page");
  const std::string page = page_of(window);
  if (Status s = check_page_listen(context_, PageEvent{window.label(), page, event, {}}, refusals_); !s) return s;
  channel->conversation().count_listener(event, listen);
  return Status::success();
}

// A call under a document name the page interface never makes is dropped
// unanswered (no page of ours could read the answer), before anything of it
// is kept. Every other call is then placed in its window's conversation: one
// from a document the window has replaced is dropped unanswered. Then it is checked
// in this order: the page's origin, the window's grant, the arguments; then
// `invoke` goes to the command table and the rest to the window operations.
// An answer, however late and from whichever thread, reaches the page only
// while the document that asked is still the one talked to.
void ShellImpl::handle_call(WebWindow& window, const std::string& document, int id, const std::string& op,
                            const std::string& args_text) {
  QPointer<PageChannel> channel = window.channel();
  if (!channel) return;
  const std::string& label = window.label();
  if (!PageConversation::is_document_name(document)) {
    refusals_.refused(
        fmt::format("calls under a document name the page interface never makes, from the {} window", label),
        fmt::format("[shell] dropped a call from the {} window: its document name {} is not one the "
                    "page interface makes",
                    label, loggable_name(document)));
    return;
  }
  if (channel->conversation().arrive(document) == PageConversation::Arrival::Ended) return;
  auto answer = [this, channel, document, id](Result<CommandAnswer> result) {
    QString text = QString::fromStdString(result ? result->text() : dump(json(result.error())));
    bool ok = result.ok();
    post([channel, document, id, ok, text] {
      if (channel && channel->conversation().is_current(document)) {
        emit channel->reply(QString::fromStdString(document), id, ok, text);
      }
    });
  };
  const QUrl url = window.page()->url();
  if (!is_app_origin(url.toString().toStdString())) {
    // The origin only: a full address can carry a session token in its fragment.
    refusals_.refused(
        fmt::format("{} from the {} window: the page there is not a QUORIX page", operation_kind(context_, op), label),
        fmt::format("[shell] refused {} from the {} window: the page there ({}) is not a QUORIX page",
                    loggable_name(op), label,
                    url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo)
                        .toString()
                        .toStdString()));
    answer(fail(fmt::format("{} refused: only QUORIX pages may call the program", loggable_name(op))));
    return;
  }
  if (!context_.allows(label, op)) {
    refusals_.refused(
        fmt::format("{} from the {} window: not granted to it", operation_kind(context_, op), label),
        fmt::format("[shell] refused {} from the {} window: not granted to it", loggable_name(op), label));
    answer(fail(fmt::format("{} is not allowed in the {} window", loggable_name(op), label)));
    return;
  }
  json args = json::parse(args_text, nullptr, false);
  if (args.is_discarded() || !args.is_object()) {
    answer(fail(fmt::format("{} refused: its arguments are not a JSON object", op)));
    return;
  }
  if (op == kInvokeOperation) {
    auto cmd = args.find("cmd");
    if (cmd == args.end() || !cmd->is_string()) {
      answer(fail("invoke needs a command name"));
      return;
    }
    json cmd_args = args.contains("args") ? args["args"] : json::object();
    std::string name = cmd->get<std::string>();
    try {
      commands_(label, name, cmd_args, answer);
    } catch (...) {
      log_panic(panic_description(std::current_exception()));
      answer(fail(fmt::format("command {} failed inside the program", name)));
    }
    return;
  }
  Result<json> done = run_window_operation(WindowCall{op, args, window, *this, context_.identity});
  answer(done ? Result<CommandAnswer>(std::move(*done)) : Result<CommandAnswer>(fail(done.error())));
}

}  // namespace quorix
