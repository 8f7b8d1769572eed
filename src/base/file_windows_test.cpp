// What the files do on Windows alone: a state file held open by another program without
// sharing is neither read nor replaced; the failure carries its Russian reason and the old
// bytes stay.
#include <windows.h>
// After windows.h.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/file.h"
#include "base/file_test.h"

namespace borvanek::base {
namespace {

namespace fs = std::filesystem;

TEST_F(FileTest, AFileHeldOpenWithoutSharingIsNotReplaced) {
  fs::path path = dir / "state.json";
  ASSERT_TRUE(WriteFileAtomically(path, "old"));
  HANDLE held = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  auto refused = WriteFileAtomically(path, "new");
  ASSERT_FALSE(refused);
  auto reading = ReadFile(path);
  EXPECT_FALSE(reading);
  CloseHandle(held);
  EXPECT_TRUE(refused.error().code == ERROR_SHARING_VIOLATION ||
              refused.error().code == ERROR_ACCESS_DENIED)
      << refused.error().code;
  EXPECT_EQ(read(path), "old");
  if (!reading) {
    EXPECT_EQ(reading.error().Message().rfind("файл занят другой программой (", 0), 0u)
        << reading.error().Message();
  }
}

}  // namespace
}  // namespace borvanek::base
