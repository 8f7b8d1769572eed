#include "engine/transport/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace borvanek::engine::transport {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The log names every destination the user visits: the user's alone, and never written through
// a link another user planted in its place.
TEST(Log, TheFileIsTheUsersAloneAndNoLinkIsFollowed) {
  std::string tmpl = (fs::temp_directory_path() / "borvanek-log-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  fs::path dir = tmpl;
  ::umask(022);

  Log log;
  ASSERT_EQ(Log::Open(log, (dir / "engine.log").string(), Log::Level::kInfo), "");
  log.Info("to example.com:443");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "engine.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(readAll(dir / "engine.log").find("[Info] to example.com:443"), std::string::npos);

  // A log an older version left readable by all is closed on the next start.
  ::chmod((dir / "engine.log").c_str(), 0644);
  ASSERT_EQ(Log::Open(log, (dir / "engine.log").string(), Log::Level::kInfo), "");
  ASSERT_EQ(::stat((dir / "engine.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::ofstream(dir / "victim") << "precious";
  fs::create_symlink(dir / "victim", dir / "linked.log");
  Log other;
  EXPECT_NE(Log::Open(other, (dir / "linked.log").string(), Log::Level::kInfo), "");
  other.Info("anything");
  EXPECT_EQ(readAll(dir / "victim"), "precious");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace borvanek::engine::transport
