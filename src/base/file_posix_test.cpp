// What the files do on POSIX systems alone: permission bits and symbolic links.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/file.h"
#include "base/file_test.h"

namespace borvanek::base {
namespace {

namespace fs = std::filesystem;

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

}  // namespace
}  // namespace borvanek::base
