// The Windows platform layer against the real system (run under Wine on Linux): the registry,
// the per-user folder, the instance lock between two processes, and the message box.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/windows/declarations.h"
#include "platform/windows/internal.h"
#include "platform/windows/windows.h"
#include "store/store.h"

namespace borvanek::platform::windows {
namespace {

namespace fs = std::filesystem;

std::wstring readValue(const std::wstring& key, const wchar_t* name) {
  wchar_t buf[1024];
  DWORD size = sizeof buf;
  if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_REG_SZ, nullptr, buf, &size) !=
      ERROR_SUCCESS)
    return L"<missing>";
  return buf;
}

fs::path helper() { return ExecutablePath().value().parent_path() / BORVANEK_HELPER; }

// Runs the helper with the arguments and returns its exit code.
DWORD runHelper(const std::vector<std::wstring>& args) {
  std::wstring command = L"\"" + helper().wstring() + L"\"";
  for (const auto& a : args) command += L" \"" + a + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi))
    return 1000 + GetLastError();
  WaitForSingleObject(pi.hProcess, 60000);
  DWORD code = 999;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return code;
}

TEST(Scheme, ValuesQuoteThePathOrRefuseIt) {
  struct Case {
    const wchar_t* path;
    const wchar_t* icon;
    const wchar_t* command;
  } cases[] = {
      {L"C:\\Program Files\\Борванек\\borvanek.exe",
       L"\"C:\\Program Files\\Борванек\\borvanek.exe\",0",
       L"\"C:\\Program Files\\Борванек\\borvanek.exe\" \"%1\""},
      {L"C:\\a b\\c&d^e.exe", L"\"C:\\a b\\c&d^e.exe\",0", L"\"C:\\a b\\c&d^e.exe\" \"%1\""},
      // "%1" inside the path would let the link choose the program that runs.
      {L"C:\\x%1\\borvanek.exe", L"", L""},
      {L"C:\\x\"\\borvanek.exe", L"", L""},
      {L"", L"", L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.path));
    EXPECT_EQ(iconValue(c.path), c.icon);
    EXPECT_EQ(commandValue(c.path), c.command);
  }
}

TEST(Scheme, RegistrationIsWrittenAndFollowsTheExecutable) {
  std::wstring key(kSchemeKey);
  RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
  for (const wchar_t* exe : {L"C:\\old place\\borvanek.exe", L"D:\\Новая папка\\borvanek.exe"}) {
    ASSERT_TRUE(registerURLScheme(HKEY_CURRENT_USER, exe));
    EXPECT_EQ(readValue(key, nullptr), L"URL:Борванек");
    EXPECT_EQ(readValue(key, L"URL Protocol"), L"");
    EXPECT_EQ(readValue(key + L"\\DefaultIcon", nullptr), std::wstring(L"\"") + exe + L"\",0");
    EXPECT_EQ(readValue(key + L"\\shell\\open\\command", nullptr),
              std::wstring(L"\"") + exe + L"\" \"%1\"");
  }
  // A path that cannot be quoted leaves the last good registration in place.
  EXPECT_FALSE(registerURLScheme(HKEY_CURRENT_USER, L"C:\\%1\\borvanek.exe"));
  EXPECT_EQ(readValue(key + L"\\shell\\open\\command", nullptr),
            L"\"D:\\Новая папка\\borvanek.exe\" \"%1\"");
  // The program's own entry point registers the running executable.
  RegisterURLScheme({});
  EXPECT_EQ(readValue(key + L"\\shell\\open\\command", nullptr),
            L"\"" + ExecutablePath().value().wstring() + L"\" \"%1\"");
  RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
}

TEST(Folders, StateFolderIsInTheRoamingApplicationData) {
  wchar_t appdata[MAX_PATH];
  ASSERT_GT(GetEnvironmentVariableW(L"APPDATA", appdata, MAX_PATH), 0u);
  fs::path dir = store::Dir();
  EXPECT_EQ(dir, fs::path(appdata) / "Borvanek");
  EXPECT_TRUE(fs::is_directory(dir));
}

TEST(HandOver, MessageRoundTripsAndStrangeBodiesAreRefused) {
  SecondStart start{{"borvanek://add/ключ", "--x", ""}, "C:\\Users\\Пользователь"};
  auto back = decodeSecondStart(encodeSecondStart(start));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->args, start.args);
  EXPECT_EQ(back->dir, start.dir);
  for (const char* body : {"", "[]", "{}", R"({"args":[],"dir":1})", R"({"args":[1],"dir":""})",
                           R"({"args":[],"dir":"","x":1})", R"({"args":"a","dir":""})", "{"}) {
    EXPECT_FALSE(decodeSecondStart(body)) << body;
  }
}

TEST(Instance, SecondProcessHandsItsArgumentsOver) {
  std::string id = "borvanek.test." + std::to_string(GetCurrentProcessId());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<SecondStart> got;
  auto outcome = LockInstance(id, {}, [&](SecondStart s) {
    std::lock_guard lock(mu);
    got.push_back(std::move(s));
    cv.notify_all();
  });
  ASSERT_TRUE(outcome.lock);
  EXPECT_FALSE(outcome.handedOver);

  EXPECT_EQ(runHelper({L"lock", Widen(id), L"BORVANEK://Add/ключ", L"два слова"}), 0u);
  EXPECT_EQ(runHelper({L"lock", Widen(id)}), 0u);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() == 2; }));
  }
  EXPECT_EQ(got[0].args, (std::vector<std::string>{"BORVANEK://Add/ключ", "два слова"}));
  EXPECT_FALSE(got[0].dir.empty());
  EXPECT_TRUE(got[1].args.empty());

  // Once the first instance lets go, the next start becomes the instance itself.
  outcome.lock.reset();
  EXPECT_EQ(runHelper({L"lock", Widen(id)}), 2u);
}

// Finds the message box with caption "Борванек", returns its text and closes it with OK.
std::wstring closeMessageBox() {
  for (int i = 0; i < 300; ++i) {
    HWND box = FindWindowW(L"#32770", L"Борванек");
    if (box) {
      wchar_t text[1024] = {};
      GetDlgItemTextW(box, 0xFFFF, text, 1024);  // the text's static control
      PostMessageW(box, WM_COMMAND, IDOK, 0);
      return text;
    }
    Sleep(100);
  }
  return L"<no message box>";
}

TEST(Message, ErrorBoxShowsTheTextAndReturnsWhenClosed) {
  std::wstring seen;
  std::thread watcher([&] { seen = closeMessageBox(); });
  ShowError("Не удалось запустить «Борванек»: проверка");
  watcher.join();
  EXPECT_EQ(seen, L"Не удалось запустить «Борванек»: проверка");
}

TEST(Message, FatalShowsTheBoxInAnotherProcessAndExitsWithOne) {
  std::wstring seen;
  std::thread watcher([&] { seen = closeMessageBox(); });
  DWORD code = runHelper({L"fatal", L"Нет прав администратора."});
  watcher.join();
  EXPECT_EQ(seen, L"Нет прав администратора.");
  EXPECT_EQ(code, 1u);
}

TEST(Declarations, LayoutAndRunTimeLookUp) {
  // The members the IP Helper reads, where the documented x64 layout puts them.
  EXPECT_EQ(offsetof(sdk::DNS_INTERFACE_SETTINGS, Flags), 8u);
  EXPECT_EQ(offsetof(sdk::DNS_INTERFACE_SETTINGS, NameServer), 24u);
  EXPECT_EQ(offsetof(sdk::DNS_INTERFACE_SETTINGS, RegistrationEnabled), 40u);
  EXPECT_EQ(offsetof(sdk::DNS_INTERFACE_SETTINGS, ProfileNameServer), 56u);
  // Looked up, never imported: where the system lacks it (Wine does), the answer is null and
  // this executable still started.
  auto set = sdk::LoadSetInterfaceDnsSettings();
  if (!set) GTEST_SKIP() << "this system has no SetInterfaceDnsSettings";
  sdk::DNS_INTERFACE_SETTINGS none{};
  none.Version = sdk::DNS_INTERFACE_SETTINGS_VERSION1;
  EXPECT_NE(set(GUID{}, &none), DWORD(NO_ERROR));  // no interface has the zero GUID
}

}  // namespace
}  // namespace borvanek::platform::windows
