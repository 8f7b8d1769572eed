// The WebView2 window where no WebView2 runtime is installed (Wine has none): the loader loads,
// the runtime is reported missing with the sentence that names what to install, and the window
// returns that error instead of crashing. A missing loader is reported too.
#include "shell/webview2/webview2.h"

#include <gtest/gtest.h>
#include <windows.h>

#include "platform/platform.h"

namespace borvanek::shell::webview2 {
namespace {

std::filesystem::path loader() {
  return platform::ExecutablePath().value().parent_path() / "WebView2Loader.dll";
}

TEST(WebView2, MissingRuntimeIsNamed) {
  ASSERT_TRUE(std::filesystem::exists(loader()));
  auto version = RuntimeVersion(loader());
  if (version) GTEST_SKIP() << "a WebView2 runtime is installed here: " << *version;
  EXPECT_EQ(version.error().message, kNoRuntime);
  EXPECT_NE(version.error().message.find("Microsoft Edge WebView2 Runtime"), std::string::npos);
}

TEST(WebView2, WindowReturnsTheMissingRuntimeWithoutAWindow) {
  if (RuntimeVersion(loader())) GTEST_SKIP() << "a WebView2 runtime is installed here";
  bool started = false;
  Options o;
  o.title = "Борванек";
  o.width = 393;
  o.height = 852;
  o.loader = loader();
  o.instanceID = "borvanek.webview2.test." + std::to_string(GetCurrentProcessId());
  o.hooks.startup = [&](Shell*) { started = true; };
  Window window(std::move(o));
  auto ran = window.Run();
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message, kNoRuntime);
  EXPECT_FALSE(started);
}

TEST(WebView2, MissingLoaderIsReported) {
  auto version = RuntimeVersion(loader().parent_path() / "нет" / "WebView2Loader.dll");
  ASSERT_FALSE(version);
  EXPECT_NE(version.error().message.find("не удалось загрузить"), std::string::npos);
}

}  // namespace
}  // namespace borvanek::shell::webview2
