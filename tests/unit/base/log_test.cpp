#include "base/log.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kavuno::base::log {
namespace {

TEST(Log, RecordsReachTheInstalledSinkAndAreDroppedWithoutOne) {
  record(Level::Info, "t", "m", "src/lib", 1, "dropped {}", 1);
  std::vector<Record> seen;
  set_sink([&](const Record& r) { seen.push_back(r); });
  record(Level::Warn, "kavuno_desktop_lib", "kavuno_desktop_lib", "src/lib", 483,
         "업데이트 설치 실패: {}", "boom");
  set_sink(nullptr);
  record(Level::Info, "t", "m", "src/lib", 2, "dropped");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].level, Level::Warn);
  EXPECT_EQ(seen[0].target, "kavuno_desktop_lib");
  EXPECT_EQ(seen[0].file, "src/lib");
  EXPECT_EQ(seen[0].line, 483u);
  EXPECT_EQ(seen[0].message, "업데이트 설치 실패: boom");
}

}  // namespace
}  // namespace kavuno::base::log
