// Managed state: one value per type, and the two fatal errors naming the type.
#include <gtest/gtest.h>

#include "shell/state.hpp"

namespace kavuno_desktop_lib {
// Declared in this namespace so that its qualified name appears in the fatal messages checked
// below.
struct PendingUpdate {
  int marker = 0;
};
}  // namespace kavuno_desktop_lib

namespace kavuno::shell {
namespace {

using kavuno_desktop_lib::PendingUpdate;

// try_get returns nullptr for a type that was never managed. try_manage refuses a second value of
// a type that is already managed, returns false and leaves the first value in place.
TEST(ManagedState, OneValuePerTypeFoundByType) {
  StateManager states;
  states.manage(PendingUpdate{7});
  states.manage(std::string("text"));
  EXPECT_EQ(states.get<PendingUpdate>().marker, 7);
  EXPECT_EQ(states.get<std::string>(), "text");
  EXPECT_EQ(states.try_get<int>(), nullptr);
  EXPECT_FALSE(states.try_manage(PendingUpdate{8}));
  EXPECT_EQ(states.get<PendingUpdate>().marker, 7);  // the first value stays
}

// A second manage() of the same type exits with code 101. The message gives the thread, the
// caller's file, line and column, and the full type name.
TEST(ManagedStateDeathTest, SecondValueOfATypeIsFatal) {
  StateManager states;
  states.manage(PendingUpdate{});
  EXPECT_EXIT(states.manage(PendingUpdate{}), ::testing::ExitedWithCode(101),
              "thread '.*' hit a fatal error at tests/unit/shell/state_test.cpp:[0-9]+:[0-9]+:\n"
              "state for type 'kavuno_desktop_lib::PendingUpdate' is already being managed\n");
}

// get() on a type that was never managed also exits with code 101, naming the type.
TEST(ManagedStateDeathTest, GettingAnUnmanagedTypeIsFatal) {
  StateManager states;
  EXPECT_EXIT(states.get<PendingUpdate>(), ::testing::ExitedWithCode(101),
              "state\\(\\) called before manage\\(\\) for kavuno_desktop_lib::PendingUpdate\n");
}

}  // namespace
}  // namespace kavuno::shell
