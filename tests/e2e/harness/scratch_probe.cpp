// Run by scratch_test: two tests that leave files in their folders as e2e tests do; the first
// fails when KAVUNO_E2E_PROBE_FAIL is set. Each prints "folder <path>".
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace kavuno::e2e {
namespace {

void leave_files() {
  Display display;
  display.screenshot().save_png(scratch_dir() + "shot.png");
  std::ofstream(scratch_dir() + "note") << "left by the probe";
  std::printf("folder %s\n", scratch_dir().c_str());
}

TEST(Probe, First) {
  leave_files();
  if (std::getenv("KAVUNO_E2E_PROBE_FAIL")) ADD_FAILURE() << "failing on purpose";
}

TEST(Probe, Second) { leave_files(); }

}  // namespace
}  // namespace kavuno::e2e
