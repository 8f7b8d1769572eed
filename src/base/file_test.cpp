#include "base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/embed.h"

BORVANEK_EMBED(borvanek_test_blob, BORVANEK_TEST_BLOB);

namespace borvanek::base {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "borvanek-file-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string read(const fs::path& p) {
    auto text = ReadFile(p);
    EXPECT_TRUE(text) << p;
    return text.value_or("");
  }
  fs::path dir;
};

TEST_F(FileTest, WritesAllBytesWithTheModeAndNoTemporaryFileLeft) {
  fs::path path = dir / "state.json";
  std::string bytes("a\0b", 3);
  for (unsigned mode : {0600u, 0644u}) {
    ::umask(022);
    ASSERT_TRUE(WriteFileAtomically(path, bytes, mode));
    EXPECT_EQ(read(path), bytes);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_FALSE(fs::exists(dir / "state.json.tmp"));
    bytes += "more";
  }
}

// Another local user who can plant links must not make the program write or read elsewhere.
TEST_F(FileTest, NeverFollowsAPlantedLink) {
  fs::path target = dir / "victim";
  ASSERT_TRUE(WriteFileAtomically(target, "precious"));

  // A link in place of the temporary file: removed, not written through.
  fs::create_symlink(target, dir / "a.tmp");
  ASSERT_TRUE(WriteFileAtomically(dir / "a", "new"));
  EXPECT_EQ(read(dir / "a"), "new");
  EXPECT_EQ(read(target), "precious");

  // A link in place of the file itself: reading refuses it, writing replaces the link.
  fs::create_symlink(target, dir / "b");
  auto refused = ReadFile(dir / "b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ELOOP);
  EXPECT_NE(refused.error().Message().find("ссылка"), std::string::npos);
  ASSERT_TRUE(WriteFileIfChanged(dir / "b", "precious"));
  EXPECT_FALSE(fs::is_symlink(dir / "b"));
  EXPECT_EQ(read(dir / "b"), "precious");
  ASSERT_TRUE(WriteFileAtomically(dir / "b", "other"));
  EXPECT_EQ(read(target), "precious");
}

TEST_F(FileTest, FailuresNameTheFileAndLeaveTheOldBytes) {
  auto missing = ReadFile(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsMissing(missing.error()));

  auto noFolder = WriteFileAtomically(dir / "no" / "file", "x");
  ASSERT_FALSE(noFolder);
  EXPECT_EQ(noFolder.error().Message(),
            "папка не найдена (" + (dir / "no/file.tmp").string() + ")");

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
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  fs::create_directory(dir / "geoip.dat.tmp");  // any write would fail now
  EXPECT_TRUE(WriteFileIfChanged(path, "1234"));
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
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
