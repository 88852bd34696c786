// A temporary folder of this test process's own, made on first use under
// the system's temporary folder (or TEST_TMPDIR's): two test programs that
// run at once, from two builds or as two workers of the mutation tool, never
// write the same file. It is removed when the process ends, once the tests
// have removed what they wrote there.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vxtesting {

inline const std::string& TempDir() {
  static std::string made;
  static const std::string folder = [] {
    std::string pattern = ::testing::TempDir() + "vorlix-test-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    made = pattern;
    std::atexit([] { rmdir(made.c_str()); });
    return pattern + "/";
  }();
  return folder;
}

}  // namespace vxtesting
