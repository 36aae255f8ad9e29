#include "tarnwick/memory/sqlite/sqlite_chat_history.hpp"

#include <gtest/gtest.h>

#include "support/trace_recorder.hpp"

namespace tarnwick::memory::sqlite {
namespace {

core::Message history_user(std::string text) { return core::Message::from_text(core::Role::kUser, std::move(text)); }

// Each successful append says so, naming its session; the batch, the reads
// and a failed append say nothing.
TEST(SqliteChatHistory, AnAppendEmitsOneDebugEventWithItsSession) {
  testing::TraceRecorder recorder;
  const SqliteChatHistory history = SqliteChatHistory::in_memory("user-42");
  history.append(history_user("hi"));
  history.session("other").append(history_user("there"));
  const core::Message batch[] = {history_user("a"), history_user("b")};
  history.append_all(batch);
  EXPECT_EQ(history.messages().size(), 3u);
  EXPECT_EQ(recorder.lines_of("tarnwick_memory_sqlite"),
            (std::vector<std::string>{"DEBUG tarnwick_memory_sqlite sqlite_chat append session=user-42",
                                      "DEBUG tarnwick_memory_sqlite sqlite_chat append session=other"}));
}

}  // namespace
}  // namespace tarnwick::memory::sqlite
