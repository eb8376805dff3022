// A fresh directory under the test temp directory, removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace orrimund::test_support {

// Owns a uniquely named path and clears any leftover there, but does not create the directory.
class TempDir {
 public:
  TempDir() {
    static int counter = 0;
    // Process id plus a per-process counter keeps names apart across parallel test processes and
    // instances.
    path_ = std::filesystem::path(::testing::TempDir()) /
            ("orrimund-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
  }
  // Copying is deleted so no two owners remove one directory.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace orrimund::test_support
