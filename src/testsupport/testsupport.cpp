#include "testsupport/testsupport.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "base/path.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace borvanek::testsupport {

namespace fs = std::filesystem;

namespace {

// Names the role of a process started by Child::Start.
constexpr const char* kChildVariable = "BORVANEK_TEST_CHILD";

}  // namespace

TempDir::TempDir(std::string_view prefix) {
  std::random_device seed;
  std::mt19937_64 rng((std::uint64_t{seed()} << 32) ^ seed());
  fs::path root = fs::temp_directory_path();
  // create_directory reports whether it made the folder: a name taken by someone else is
  // never reused, so two runs at once never share a folder.
  for (;;) {
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(rng()));
    fs::path candidate = root / base::PathFromUTF8(std::string(prefix) + "-" + suffix);
    if (fs::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

bool UnderWine() {
#ifdef _WIN32
  // Wine's ntdll exports its version; Windows' does not.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

std::optional<std::string> GetVariable(const char* name) {
#ifdef _WIN32
  // The narrow getenv answers in the ANSI code page: Cyrillic values would come back garbled.
  const wchar_t* value = _wgetenv(base::PathFromUTF8(name).c_str());
  if (!value) return std::nullopt;
  return base::PathToUTF8(std::filesystem::path(value));
#else
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
#endif
}

void SetVariable(const char* name, const char* value) {
#ifdef _WIN32
  // The wide environment is what child processes and the wide getters see; _wputenv_s keeps
  // the C runtime's narrow copy (getenv) in step with it.
  std::wstring wname = base::PathFromUTF8(name).wstring();
  std::wstring wvalue = value ? base::PathFromUTF8(value).wstring() : std::wstring();
  _wputenv_s(wname.c_str(), wvalue.c_str());
  SetEnvironmentVariableW(wname.c_str(), value ? wvalue.c_str() : nullptr);
#else
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
#endif
}

Env::~Env() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    SetVariable(it->first.c_str(), it->second ? it->second->c_str() : nullptr);
  }
}

void Env::Set(const char* name, const char* value) {
  saved_.emplace_back(name, GetVariable(name));
  SetVariable(name, value);
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteAll(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::optional<std::string> Child::Argument() {
  std::optional<std::string> value = GetVariable(kChildVariable);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

Child::Child(Child&& other) noexcept {
#ifdef _WIN32
  process_ = std::exchange(other.process_, nullptr);
#else
  pid_ = std::exchange(other.pid_, -1);
#endif
}

Child::~Child() { Kill(); }

#ifdef _WIN32

std::optional<Child> Child::Start(std::string_view test, std::string_view argument) {
  std::wstring exe(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
    if (n == 0) return std::nullopt;
    if (n < exe.size()) {
      exe.resize(n);
      break;
    }
    exe.resize(exe.size() * 2);
  }
  // Neither the path nor the filter holds a quote, so plain quoting is exact here.
  std::wstring line =
      L"\"" + exe + L"\" \"--gtest_filter=" + base::PathFromUTF8(test).wstring() + L"\"";
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE null = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = null;
  startup.hStdError = null;
  PROCESS_INFORMATION info{};
  // The child inherits this process's environment: the role is set just around the start.
  SetVariable(kChildVariable, std::string(argument).c_str());
  BOOL ok = CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                           &startup, &info);
  SetVariable(kChildVariable, nullptr);
  if (null != INVALID_HANDLE_VALUE) CloseHandle(null);
  if (!ok) return std::nullopt;
  CloseHandle(info.hThread);
  Child child;
  child.process_ = info.hProcess;
  return child;
}

bool Child::Kill() {
  if (!process_) return false;
  bool running = WaitForSingleObject(process_, 0) == WAIT_TIMEOUT;
  if (running) TerminateProcess(process_, 137);
  WaitForSingleObject(process_, INFINITE);
  CloseHandle(process_);
  process_ = nullptr;
  return running;
}

#else

std::optional<Child> Child::Start(std::string_view test, std::string_view argument) {
  // The executable's own name, read here: in the new process /proc/self is the new process.
  std::error_code ec;
  std::string exe = fs::read_symlink("/proc/self/exe", ec).string();
  if (ec) return std::nullopt;
  std::string filter = "--gtest_filter=" + std::string(test);
  std::string role = std::string(kChildVariable) + "=" + std::string(argument);
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) {
    if (std::string_view(*e).starts_with(std::string(kChildVariable) + "=")) continue;
    env.push_back(*e);
  }
  env.push_back(role.data());
  env.push_back(nullptr);
  char* argv[] = {exe.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  Child child;
  child.pid_ = pid;
  return child;
}

bool Child::Kill() {
  if (pid_ < 0) return false;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

#endif

}  // namespace borvanek::testsupport
