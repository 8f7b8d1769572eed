// Opening folders and addresses with the desktop's own choice of program (xdg-open). The
// address goes to the program as one argument, never through a shell, and nobody waits for it.
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <thread>

#include "platform/platform.h"

extern char** environ;

namespace borvanek::platform {

namespace {

void start(std::string argument) {
  std::string program = "xdg-open";
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid;
  if (::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return;
  // Reaped in the background, so no zombie stays behind.
  std::thread([pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

void OpenFolder(const std::filesystem::path& folder) { start(folder.string()); }

void OpenURL(std::string_view url) { start(std::string(url)); }

}  // namespace borvanek::platform
