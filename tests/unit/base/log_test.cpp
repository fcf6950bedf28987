/*
 * Exercises the logging front end: record() formats a message and hands a Record to the sink
 * installed with set_sink, or does nothing when none is installed. The fixture clears the sink
 * after each test, because most sinks here capture test locals by reference. The tests cover field
 * fidelity, lazy formatting through both record() and KAVUNO_LOG, logging and replacing the sink
 * from inside a sink, and concurrent logging while the sink is being swapped.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {
// Counts how often a record's arguments are formatted.
struct Counted {
  // Points at a counter owned by the test; the formatter below bumps it on each formatting, so a
  // test can tell whether formatting happened at all.
  std::atomic<int>* formatted;
};
}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  // Increments the test's counter, then prints a fixed word so the resulting message stays
  // predictable.
  auto format(const Counted& c, fmt::format_context& ctx) const {
    c.formatted->fetch_add(1);
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace kavuno::base::log {
namespace {

class Log : public ::testing::Test {
 protected:
  // Without this, a sink capturing a finished test's locals by reference would stay installed for
  // the next test's record() calls.
  void TearDown() override { set_sink(nullptr); }
};

TEST_F(Log, RecordsReachTheInstalledSinkAndAreDroppedWithoutOne) {
  // Logged before any sink exists, so the single expected record below can only be the Warn one.
  record(Level::Info, "t", "m", "src/lib", 1, "dropped {}", 1);
  std::vector<Record> seen;
  set_sink([&](const Record& r) { seen.push_back(r); });
  record(Level::Warn, "kavuno_desktop_lib", "kavuno_desktop_lib", "src/lib", 483,
         "업데이트 설치 실패: {}", "boom");
  set_sink(nullptr);
  // Dropped again after set_sink(nullptr), which keeps seen at exactly one entry.
  record(Level::Info, "t", "m", "src/lib", 2, "dropped");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].level, Level::Warn);
  EXPECT_EQ(seen[0].target, "kavuno_desktop_lib");
  EXPECT_EQ(seen[0].module_path, "kavuno_desktop_lib");
  EXPECT_EQ(seen[0].file, "src/lib");
  EXPECT_EQ(seen[0].line, 483u);
  EXPECT_EQ(seen[0].message, "업데이트 설치 실패: boom");
}

TEST_F(Log, EveryFieldAndLevelSurvivesTheTripThroughSpdlog) {
  std::vector<Record> seen;
  set_sink([&](const Record& r) { seen.push_back(r); });
  const Level levels[] = {Level::Error, Level::Warn, Level::Info, Level::Debug};
  for (Level l : levels) {
    // 4294967295 is the largest 32-bit unsigned value, so the line must not be narrowed;
    // positional {1} and {0} plus doubled braces must yield "second then first, {braces} and 3".
    record(l, "updater", "kavuno::plugins::updater::check", "src/plugins/updater/check.cpp",
           4294967295u, "{1} then {0}, {{braces}} and {2}", "first", "second", 3);
  }
  ASSERT_EQ(seen.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(seen[i].level, levels[i]);
    EXPECT_EQ(seen[i].target, "updater");
    EXPECT_EQ(seen[i].module_path, "kavuno::plugins::updater::check");
    EXPECT_EQ(seen[i].file, "src/plugins/updater/check.cpp");
    EXPECT_EQ(seen[i].line, 4294967295u);
    EXPECT_EQ(seen[i].message, "second then first, {braces} and 3");
  }
  // Targets, paths and messages are taken whole, not as C strings.
  seen.clear();
  // Holds an embedded NUL; copying it as a C string would stop after "a" and no longer equal this
  // three-byte view.
  std::string_view target("a\0b", 3);
  record(Level::Info, target, "", "", 0, "x{}y", std::string_view("\0", 1));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, target);
  EXPECT_EQ(seen[0].module_path, "");
  EXPECT_EQ(seen[0].message, std::string("x\0y", 3));
}

TEST_F(Log, WithoutASinkNothingIsFormatted) {
  std::atomic<int> formatted{0};
  // No sink yet, so the argument's formatter must not run and formatted stays 0.
  record(Level::Error, "t", "m", "f", 1, "{}", Counted{&formatted});
  EXPECT_EQ(formatted.load(), 0);
  set_sink([](const Record&) {});
  record(Level::Error, "t", "m", "f", 1, "{}", Counted{&formatted});
  EXPECT_EQ(formatted.load(), 1);
}

TEST_F(Log, TheMacroEvaluatesNoArgumentWithoutASink) {
  int evaluated = 0;
  auto costly = [&] {
    ++evaluated;
    return std::string("built");
  };
  // No sink is installed, so the macro must skip evaluating its arguments and costly() is never
  // called.
  KAVUNO_LOG(Level::Debug, "t", "m", "f", 1, "{}", costly());
  EXPECT_EQ(evaluated, 0);
  std::vector<std::string> seen;
  set_sink([&](const Record& r) { seen.push_back(r.message); });
  KAVUNO_LOG(Level::Debug, "t", "m", "f", 1, "{}", costly());
  EXPECT_EQ(evaluated, 1);
  EXPECT_EQ(seen, std::vector<std::string>{"built"});
}

TEST_F(Log, ASinkMayLogAndReplaceItselfWhileRunning) {
  std::vector<std::string> seen;
  set_sink([&](const Record& r) {
    seen.push_back(r.message);
    if (r.message == "outer") {
      // Logging from inside the sink is delivered straight to the same sink, so "inner" follows
      // "outer"; the replacement installed next takes effect from the following record, hence
      // "replaced after".
      record(Level::Debug, "t", "m", "f", 1, "inner");
      set_sink([&](const Record& r2) { seen.push_back("replaced " + r2.message); });
    }
  });
  record(Level::Info, "t", "m", "f", 1, "outer");
  record(Level::Info, "t", "m", "f", 1, "after");
  EXPECT_EQ(seen, (std::vector<std::string>{"outer", "inner", "replaced after"}));
}

TEST_F(Log, RecordsFromManyThreadsAllArriveWhileTheSinkIsSwapped) {
  std::atomic<int> count{0};
  auto counting = [&](const Record&) { count.fetch_add(1); };
  set_sink(counting);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 2000; ++i) record(Level::Debug, "t", "m", "f", 1, "n {}", i);
    });
  }
  // Reinstalls the sink 100 times while four threads each log 2000 records; the count check below
  // requires all 8000 to reach a sink exactly once across the swaps.
  for (int i = 0; i < 100; ++i) set_sink(counting);
  for (auto& th : threads) th.join();
  EXPECT_EQ(count.load(), 4 * 2000);
}

}  // namespace
}  // namespace kavuno::base::log
