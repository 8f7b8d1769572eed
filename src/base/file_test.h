// The file tests' shared fixture: a fresh folder per test, and a file's identity on the disk
// (to tell a file left alone from one replaced by a new one).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/file.h"
#include "testsupport/testsupport.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace borvanek::base {

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp.emplace("borvanek-file");
    dir = temp->path();
  }
  void TearDown() override { temp.reset(); }

  std::string read(const std::filesystem::path& p) {
    auto text = ReadFile(p);
    EXPECT_TRUE(text) << p;
    return text.value_or("");
  }
  std::optional<testsupport::TempDir> temp;
  std::filesystem::path dir;
};

// The file's number on its volume (inode, file index); 0 when it cannot be read.
inline std::uint64_t FileIdentity(const std::filesystem::path& path) {
#ifdef _WIN32
  HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 0;
  BY_HANDLE_FILE_INFORMATION info{};
  bool ok = GetFileInformationByHandle(h, &info);
  CloseHandle(h);
  return ok ? (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow : 0;
#else
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
#endif
}

}  // namespace borvanek::base
