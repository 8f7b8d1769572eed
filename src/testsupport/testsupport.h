// Test helpers that behave the same on Linux and on Windows (and under Wine), so that a test
// written once runs on both: no mkdtemp, no fork, no POSIX environment calls in the tests.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace borvanek::testsupport {

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
// `prefix` may hold any UTF-8 text (Cyrillic included): it starts the folder's name.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "borvanek-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets or clears environment variables for one test and restores them afterwards.
class Env {
 public:
  Env() = default;
  ~Env();
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  // value nullptr clears the variable.
  void Set(const char* name, const char* value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// True when this Windows executable runs under Wine rather than on Windows itself: for the few
// cases where Wine is known to act differently from Windows.
bool UnderWine();

// One environment variable of this process as UTF-8; nothing when it is not set.
std::optional<std::string> GetVariable(const char* name);
// Sets (value non-null) or clears one environment variable of this process.
void SetVariable(const char* name, const char* value);

// The whole file, or empty when it cannot be read.
std::string ReadAll(const std::filesystem::path& path);
// Replaces the file with these bytes (no atomicity: test fixtures only).
void WriteAll(const std::filesystem::path& path, std::string_view bytes);

// This test executable started once more, running only the test `test` ("Suite.Name"), in
// which Child::Argument() returns `argument`. The test checks that first and plays its
// helper's part (saving in a loop, say) instead of its own. Its output is discarded.
class Child {
 public:
  // Empty when the process could not be started.
  static std::optional<Child> Start(std::string_view test, std::string_view argument);
  // The argument given to Start in the process started by it; nothing in a normal run.
  static std::optional<std::string> Argument();

  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  ~Child();

  // Ends the process at once, as a crash or a power cut would (SIGKILL, TerminateProcess),
  // and waits for it. False when it had already ended on its own.
  bool Kill();

 private:
  Child() = default;
#ifdef _WIN32
  void* process_ = nullptr;
#else
  int pid_ = -1;
#endif
};

}  // namespace borvanek::testsupport
