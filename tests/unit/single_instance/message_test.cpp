// The instance socket's path and the launch message, both ways.
#include <gtest/gtest.h>

#include "plugins/single_instance/message.hpp"

namespace kavuno::plugins::single_instance {
namespace {

using namespace std::string_literals;

TEST(SocketPath, IdentifierWithDashesAndDotsAsUnderscores) {
  EXPECT_EQ(socket_path("com.kavuno.desktop"), "/tmp/com_kavuno_desktop_si.sock");
  EXPECT_EQ(socket_path("a-b.c", "/run/x/"), "/run/x/a_b_c_si.sock");
}

TEST(LaunchMessage, DirectoryTwoZerosArgumentsJoinedByOneZero) {
  EXPECT_EQ(launch_message("/home/u", {"/bin/app", "", "x y"}), "/home/u\0\0/bin/app\0\0x y"s);
  EXPECT_EQ(launch_message("", {}), "\0\0"s);
  // Ill-formed bytes become U+FFFD, one per maximal subpart.
  EXPECT_EQ(launch_message("/d\xff", {"\xe2\x82"}), "/d\xef\xbf\xbd\0\0\xef\xbf\xbd"s);
}

TEST(LaunchMessage, SplitsAtTheFirstPairOfZeros) {
  struct Case {
    std::string message;
    Launch launch;
  };
  const Case cases[] = {
      {"/home/u\0\0/bin/app\0\0x y"s, {"/home/u", {"/bin/app", "", "x y"}}},
      {"/d\0\0"s, {"/d", {""}}},                    // no argument text: one empty argument
      {"/d\0\0\0"s, {"/d", {"", ""}}},              // the directory never holds a zero
      {"no zeros"s, {"", {""}}},                    // no pair: both empty
      {"a\0b"s, {"", {""}}},                        // a single zero is no pair
      {""s, {"", {""}}},                            // a connection that sent nothing
      {"\0\0a\0\0b\0"s, {"", {"a", "", "b", ""}}},  // empty directory, trailing empty argument
  };
  for (const auto& c : cases) EXPECT_EQ(split_launch_message(c.message), c.launch) << c.message;
}

TEST(LaunchMessage, WhatIsBuiltSplitsBackToItsParts) {
  const std::vector<std::vector<std::string>> argument_lists = {
      {"/bin/app"}, {"/bin/app", ""}, {"/bin/app", "", ""}, {"/bin/app", "한글", "--x=1"}};
  for (const auto& args : argument_lists)
    EXPECT_EQ(split_launch_message(launch_message("/w d", args)), (Launch{"/w d", args}));
}

}  // namespace
}  // namespace kavuno::plugins::single_instance
