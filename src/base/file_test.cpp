/*
 * Checks the cross-platform file helpers and the embedded test blob. The tests expect
 * WriteFileAtomically to stage bytes under the target's name plus ".tmp", leave none of it behind
 * on success, and leave the target untouched when that name is blocked. WriteFileIfChanged is
 * expected to skip equal content. Each TEST_F runs in a fresh folder from FileTest.
 */
#include "base/file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/embed.h"
#include "base/file_test.h"
#include "base/path.h"
#include "testsupport/testsupport.h"

// Defines borvanek_test_blob from the file named by BORVANEK_TEST_BLOB. The Embed test compares it
// with the same file read at run time.
BORVANEK_EMBED(borvanek_test_blob, BORVANEK_TEST_BLOB);

namespace borvanek::base {
namespace {

namespace fs = std::filesystem;

TEST_F(FileTest, WritesAllBytesAndReplacesAStaleTemporaryFile) {
  fs::path path = dir / "state.json";
  // The NUL and the bytes added each round show that the whole buffer is written and that an
  // existing file is overwritten.
  std::string bytes("a\0b", 3);
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(WriteFileAtomically(path, bytes));
    EXPECT_EQ(read(path), bytes);
    EXPECT_FALSE(fs::exists(dir / "state.json.tmp"));
    bytes += "more";
  }
  // A temporary file left by a crash is replaced, whatever it held.
  testsupport::WriteAll(dir / "state.json.tmp", "half a fi");
  ASSERT_TRUE(WriteFileAtomically(path, "whole"));
  EXPECT_EQ(read(path), "whole");
  EXPECT_FALSE(fs::exists(dir / "state.json.tmp"));
}

TEST_F(FileTest, FailuresNameTheFileAndLeaveTheOldBytes) {
  auto missing = ReadFile(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsMissing(missing.error()));

  // The message is expected to name the temporary path, the first one the write touches, not the
  // target.
  auto noFolder = WriteFileAtomically(dir / "no" / "file", "x");
  ASSERT_FALSE(noFolder);
  EXPECT_EQ(noFolder.error().Message(),
            "папка не найдена (" + PathToUTF8(dir / "no" / "file.tmp") + ")");

  // A folder where the temporary file goes: the write fails, the file keeps its bytes.
  ASSERT_TRUE(WriteFileAtomically(dir / "c", "old"));
  fs::create_directory(dir / "c.tmp");
  auto blocked = WriteFileAtomically(dir / "c", "new");
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().Message().find("c.tmp"), std::string::npos);
  EXPECT_EQ(read(dir / "c"), "old");
}

TEST_F(FileTest, WriteIfChangedLeavesEqualFilesAlone) {
  fs::path path = dir / "geoip.dat";
  ASSERT_TRUE(WriteFileIfChanged(path, "1234"));
  std::uint64_t before = FileIdentity(path);
  ASSERT_NE(before, 0u);
  fs::create_directory(dir / "geoip.dat.tmp");  // any write would fail now
  // Success here can only mean the equal content was detected and no write was attempted. The
  // unchanged identity confirms the file was not replaced.
  EXPECT_TRUE(WriteFileIfChanged(path, "1234"));
  EXPECT_EQ(FileIdentity(path), before);
  EXPECT_FALSE(WriteFileIfChanged(path, "1235"));
}

TEST(Embed, HoldsExactlyTheBytesOfTheFile) {
  auto want = ReadFile(BORVANEK_TEST_BLOB);
  ASSERT_TRUE(want);
  std::span<const std::uint8_t> got = BORVANEK_EMBEDDED(borvanek_test_blob);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.data()), got.size()), *want);
  EXPECT_EQ(got.data()[got.size()], 0);  // the terminating zero past the end
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(got.data()) % 16, 0u);
}

}  // namespace
}  // namespace borvanek::base
