#include "shell/page_conversation.h"

#include <algorithm>

namespace quorix {

bool PageConversation::is_document_name(std::string_view document) {
  return document.size() == 32 && std::all_of(document.begin(), document.end(),
                                              [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

PageConversation::Arrival PageConversation::arrive(std::string_view document) {
  if (is_current(document)) return Arrival::Current;
  if (std::find(ended_.begin(), ended_.end(), document) != ended_.end()) return Arrival::Ended;
  if (!current_.empty()) {
    ended_.push_back(current_);
    if (ended_.size() > kEndedRemembered) ended_.pop_front();
  }
  current_ = std::string(document);
  listened_.clear();
  return Arrival::Started;
}

bool PageConversation::listens(const std::string& event) const {
  auto it = listened_.find(event);
  return it != listened_.end() && it->second > 0;
}

void PageConversation::count_listener(const std::string& event, bool listen) {
  int& count = listened_[event];
  count += listen ? 1 : (count > 0 ? -1 : 0);
}

}  // namespace quorix
