#include <gtest/gtest.h>

#include <string>

#include "base/path.h"
#include "engine/transport/log.h"
#include "testsupport/testsupport.h"

namespace borvanek::engine::transport {
namespace {

// The log's path arrives as UTF-8 text from the configuration; the user's folder may have a
// Cyrillic name (on Windows a narrow open would look for a garbled name and fail). Cyrillic
// literals become paths through PathFromUTF8 here too: `path / "текст"` is read in the ANSI code
// page on Windows.
TEST(Log, WritesToAFileInACyrillicFolder) {
  testsupport::TempDir dir("borvanek-журнал");
  std::filesystem::path file = dir.path() / base::PathFromUTF8("Журнал подключения.log");
  {
    Log log;
    ASSERT_EQ(Log::Open(log, base::PathToUTF8(file), Log::Level::kInfo), "");
    log.Info("to пример.рф:443");
  }
  EXPECT_NE(testsupport::ReadAll(file).find("[Info] to пример.рф:443"), std::string::npos);

  Log missing;
  std::string error =
      Log::Open(missing, base::PathToUTF8(dir.path() / base::PathFromUTF8("нет папки") / "x.log"),
                Log::Level::kInfo);
  EXPECT_NE(error.find("нет папки"), std::string::npos) << error;
}

}  // namespace
}  // namespace borvanek::engine::transport
