/*
 * Writes the engine's log: Open (re)points a Log at an appended file at a given level, and Write
 * stamps each enabled line with local time and its level name, then flushes it. The mutex guards
 * both the file pointer and each write, so Open may be called again on a live Log while other
 * threads log. On POSIX the file is opened without following a final symbolic link and forced to
 * mode 0600; on Windows the UTF-8 path is widened so non-ASCII folder names open correctly.
 */
#include "engine/transport/log.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "base/path.h"

namespace borvanek::engine::transport {

Log::~Log() {
  if (file_) std::fclose(file_);
}

std::string Log::Open(Log& log, const std::string& path, Level level) {
  std::lock_guard lock(log.mu_);
  // Closing and clearing first lets Open be called again on the same Log; if the new open fails,
  // the old file is already gone and Enabled turns false.
  if (log.file_) std::fclose(log.file_);
  log.file_ = nullptr;
  log.level_ = level;
  // Leaving file_ null here makes Enabled false for every level, so nothing is written.
  if (path.empty() || level == Level::kNone) return {};
#ifdef _WIN32
  log.file_ = _wfopen(base::PathFromUTF8(path).c_str(), L"a");
#else
  // The log names every destination: the user's alone (0600, also for a file an older version
  // made), and never written through a link planted in its place.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ::fchmod(fd, 0600);
    log.file_ = ::fdopen(fd, "a");
    // When fdopen fails the descriptor would otherwise leak, and file_ stays null so the error
    // branch below reports it.
    if (!log.file_) ::close(fd);
  }
#endif
  // errno still holds the failing open's or fdopen's reason, since nothing in between resets it.
  if (!log.file_) return "open log " + path + ": " + std::strerror(errno);
  return {};
}

void Log::Write(Level l, std::string_view text) {
  if (!Enabled(l)) return;
  // Indexed by the Level's numeric value, in enum order from kDebug to kNone.
  static const char* const kNames[] = {"Debug", "Info", "Warning", "Error", ""};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &now);
#else
  localtime_r(&now, &tm);
#endif
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  // The timestamp is built before taking the lock, so the lock covers only the write and the
  // flush.
  std::lock_guard lock(mu_);
  std::fprintf(file_, "%s [%s] %.*s\n", stamp, kNames[static_cast<int>(l)],
               static_cast<int>(text.size()), text.data());
  // Flushing each line keeps the file current even if the process ends without closing the Log.
  std::fflush(file_);
}

}  // namespace borvanek::engine::transport
