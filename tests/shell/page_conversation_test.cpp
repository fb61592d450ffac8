// Which of a window's documents the program answers: the one that spoke last,
// never again one it replaced, with nothing of what the one before listened to.
#include "shell/page_conversation.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using quorix::PageConversation;
using Arrival = PageConversation::Arrival;

TEST(PageConversation, AReloadStartsANewConversationAndTheOldDocumentNeverTakesItBack) {
  PageConversation talk;
  EXPECT_EQ(talk.document(), "");
  EXPECT_FALSE(talk.is_current(""));
  EXPECT_EQ(talk.arrive("first"), Arrival::Started);
  EXPECT_EQ(talk.arrive("first"), Arrival::Current);
  talk.count_listener("quorix://state", true);
  talk.count_listener("quorix://state", true);
  talk.count_listener("quorix://update", true);

  // The reload: the new document's first call.
  EXPECT_EQ(talk.arrive("second"), Arrival::Started);
  EXPECT_TRUE(talk.is_current("second"));
  EXPECT_FALSE(talk.is_current("first"));
  EXPECT_FALSE(talk.listens("quorix://state")) << "the old document's listens came along";
  EXPECT_FALSE(talk.listens("quorix://update"));
  talk.count_listener("quorix://state", true);

  // A late call of the old document: dropped, and the new one is still talked to, its listens kept.
  EXPECT_EQ(talk.arrive("first"), Arrival::Ended);
  EXPECT_TRUE(talk.is_current("second"));
  EXPECT_TRUE(talk.listens("quorix://state"));
  talk.count_listener("quorix://state", false);
  talk.count_listener("quorix://state", false);
  EXPECT_FALSE(talk.listens("quorix://state"));
  talk.count_listener("quorix://state", true);
  EXPECT_TRUE(talk.listens("quorix://state")) << "an unlisten took the count below none";
}

TEST(PageConversation, EveryRecentlyReplacedDocumentStaysEnded) {
  PageConversation talk;
  const int reloads = static_cast<int>(PageConversation::kEndedRemembered) + 10;
  for (int i = 0; i <= reloads; ++i) EXPECT_EQ(talk.arrive("doc" + std::to_string(i)), Arrival::Started);
  const std::string current = "doc" + std::to_string(reloads);
  for (int back = 1; back <= static_cast<int>(PageConversation::kEndedRemembered); ++back) {
    EXPECT_EQ(talk.arrive("doc" + std::to_string(reloads - back)), Arrival::Ended) << back << " reloads back";
    EXPECT_TRUE(talk.is_current(current));
  }
}

// The page interface names a document with 128 random bits in 32 lowercase
// hex digits; a call under any other name is none of its documents'.
TEST(PageConversation, OnlyThePageInterfacesShapeOfNameIsADocumentName) {
  const std::string ok = "0123456789abcdef0123456789abcdef";
  struct Case {
    const char* label;
    std::string name;
    bool document;
  } cases[] = {
      {"32 lowercase hex digits", ok, true},
      {"all zero", std::string(32, '0'), true},
      {"one short", ok.substr(1), false},
      {"one long", ok + "0", false},
      {"in capitals", "0123456789ABCDEF0123456789ABCDEF", false},
      {"not hex", std::string(31, 'a') + "g", false},
      {"with a NUL", std::string(31, 'a') + std::string(1, '\0'), false},
      {"a word", "probe", false},
      {"empty", "", false},
      {"8 MiB", std::string(8u << 20, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(PageConversation::is_document_name(c.name), c.document) << c.label;
}

}  // namespace
