#pragma once
// A fresh, empty folder for one test under the system's temporary folder, removed with the object.
// Its name carries the process id (CTest runs cases in parallel processes), the running test's
// name and a counter, so no two objects ever share a folder.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvax::test {

class ScratchDir {
 public:
  explicit ScratchDir(std::string_view prefix) {
    static std::atomic<unsigned> counter{0};
    std::string name(prefix);
    name += "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
      name += "_";
      name += info->name();
    }
    for (char& c : name) {
      if (c == '/') c = '_';  // parameterized tests' names hold a '/'
    }
    path_ = std::filesystem::temp_directory_path() / name;
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace corvax::test
