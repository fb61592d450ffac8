// Which of a window's documents the program is talking to. The window keeps one
// channel while its page reloads, and a reload does not wait for the answers
// of the document it replaces; so a page names its document in every call (a
// random name of its own), and answers and events go out stamped with the name
// of the document they are for. A reload starts a new conversation: the
// document that spoke last is the one answered, and what the one before it
// listened to is forgotten. No Qt, so this is tested without a display.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <string_view>

namespace quorix {

class PageConversation {
 public:
  enum class Arrival {
    Current,  // the document the program is talking to
    Started,  // a new document: from now on the one talked to
    Ended,    // a document the window has replaced: nothing it asks is done
  };
  // The page interface names each document with 128 random bits, written as
  // 32 lowercase hex digits. A call under any other name is none of its
  // documents' and is dropped before anything of it is kept: so no document
  // name the program remembers is longer than that.
  static bool is_document_name(std::string_view document);

  // A call arrived from `document`, a document name.
  Arrival arrive(std::string_view document);
  // Empty until a document has spoken.
  const std::string& document() const { return current_; }
  bool is_current(std::string_view document) const { return !current_.empty() && document == current_; }

  // Events the current document listens to, by name with a count of listens:
  // an unlisten never takes it below none.
  bool listens(const std::string& event) const;
  void count_listener(const std::string& event, bool listen);

  // Ended documents remembered, so a late call of one never starts its
  // conversation again. Calls arrive in the order the page sent them, so only
  // the newest can still be on the way; a few more cost nothing.
  static constexpr std::size_t kEndedRemembered = 32;

 private:
  std::string current_;
  std::deque<std::string> ended_;
  std::map<std::string, int, std::less<>> listened_;
};

}  // namespace quorix
