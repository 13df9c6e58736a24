/*
 * Events go from log() to the installed sink, or to standard error as one formatted line when no
 * sink is installed. The tests check that text form, the handover between sinks, and logging that
 * happens inside a sink or on several threads at once. The sink is shared by all threads, so a
 * test that installs one holds a guard that puts the default back for the next test.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zetrel::core {
namespace {

// Restores the default sink however a test ends.
struct SinkReset {
  ~SinkReset() { set_log_sink(nullptr); }
};

TEST(Log, FormatsLevelTargetMessageAndFields) {
  struct Case {
    LogEvent event;
    std::string line;
  };
  // A plain value such as ab12 is printed bare. A value that is empty or holds spaces, quotes,
  // backslashes or control characters is put in quotes, and byte 1 comes out as the four
  // characters \x01.
  const std::vector<Case> cases = {
      {{LogLevel::Warning, "zetrel.segment_cache", "segment cache admission failed",
        {{"segment_id", "ab12"}, {"error", "No space left on device"}}},
       "zetrel warning zetrel.segment_cache: segment cache admission failed segment_id=ab12 "
       "error=\"No space left on device\""},
      {{LogLevel::Info, "t", "m", {}}, "zetrel info t: m"},
      {{LogLevel::Debug, "t", "m", {{"empty", ""}}}, "zetrel debug t: m empty=\"\""},
      {{LogLevel::Error, "t", "m", {{"v", "a\"b\\c\nd\x01"}}}, "zetrel error t: m v=\"a\\\"b\\\\c\\nd\\x01\""},
  };
  for (const Case& c : cases) EXPECT_EQ(format_log_event(c.event), c.line);
}

TEST(Log, InstalledSinkReceivesEventsAndEmptySinkRestoresStderr) {
  SinkReset reset;
  std::vector<LogEvent> seen;
  set_log_sink([&](const LogEvent& e) { seen.push_back(e); });
  log(LogLevel::Warning, "zetrel.segment_cache", "segment cache could not make admission space",
      {{"segment_id", "00ff"}, {"error", "all cache eviction candidates are being read"}});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].level, LogLevel::Warning);
  EXPECT_EQ(seen[0].target, "zetrel.segment_cache");
  EXPECT_EQ(seen[0].message, "segment cache could not make admission space");
  // field() returns a pointer that is null for an absent key, so presence is asserted before the
  // dereference.
  ASSERT_NE(seen[0].field("segment_id"), nullptr);
  EXPECT_EQ(*seen[0].field("segment_id"), "00ff");
  EXPECT_EQ(*seen[0].field("error"), "all cache eviction candidates are being read");
  EXPECT_EQ(seen[0].field("missing"), nullptr);

  // Back on the default sink, the event goes to file descriptor 2 as one line
  // and no longer reaches the removed sink.
  std::FILE* capture = std::tmpfile();
  ASSERT_NE(capture, nullptr);
  // The duplicate keeps the real standard error open while descriptor 2 points at the temporary
  // file.
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  set_log_sink(nullptr);
  ::dup2(::fileno(capture), STDERR_FILENO);
  log(LogLevel::Warning, "x", "hello", {{"error", "boom"}});
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  // The duplicated descriptor shares its file offset with capture, so the offset stands after the
  // written line and reading must start over from byte 0.
  std::rewind(capture);
  char buf[256] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, capture);
  std::fclose(capture);
  EXPECT_EQ(std::string(buf, n), "zetrel warning x: hello error=boom\n");
  EXPECT_EQ(seen.size(), 1u);
}

TEST(Log, SinkMayLogAndBeReplacedWhileOtherThreadsLog) {
  SinkReset reset;
  // A sink that logs from inside itself must not deadlock the facility.
  std::vector<std::string> nested;
  set_log_sink([&](const LogEvent& e) {
    nested.push_back(e.message);
    // Only "outer" logs again, so the recursion ends after one level.
    if (e.message == "outer") log(LogLevel::Info, "t", "inner");
  });
  log(LogLevel::Info, "t", "outer");
  EXPECT_EQ(nested, (std::vector<std::string>{"outer", "inner"}));

  // Swapping sinks while events are in flight delivers every event to
  // exactly one of the sinks.
  std::atomic<int> first{0}, second{0};
  set_log_sink([&](const LogEvent&) { first.fetch_add(1); });
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kEach; ++i) log(LogLevel::Debug, "t", "tick");
    });
  }
  set_log_sink([&](const LogEvent&) { second.fetch_add(1); });
  for (auto& t : threads) t.join();
  // How the events split between the two sinks depends on timing, so only the sum is fixed: 4 *
  // 2000 = 8000. The joins above make both counts final.
  EXPECT_EQ(first.load() + second.load(), kThreads * kEach);
}

}  // namespace
}  // namespace zetrel::core
