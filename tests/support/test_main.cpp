// Every test process (ctest runs one per test case) lives in a network namespace of its own.
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "netns.hpp"

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing |= std::strcmp(argv[i], "--gtest_list_tests") == 0;
  if (!listing && !ondavel::testing::EnterOwnNetworkNamespace()) {
    std::fprintf(stderr, "tests need root to create a network namespace of their own\n");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
