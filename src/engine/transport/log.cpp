#include "engine/transport/log.h"

#include <cerrno>
#include <cstring>
#include <ctime>

namespace borvanek::engine::transport {

Log::~Log() {
  if (file_) std::fclose(file_);
}

std::string Log::Open(Log& log, const std::string& path, Level level) {
  std::lock_guard lock(log.mu_);
  if (log.file_) std::fclose(log.file_);
  log.file_ = nullptr;
  log.level_ = level;
  if (path.empty() || level == Level::kNone) return {};
  log.file_ = std::fopen(path.c_str(), "ae");
  if (!log.file_) return "open log " + path + ": " + std::strerror(errno);
  return {};
}

void Log::Write(Level l, std::string_view text) {
  if (!Enabled(l)) return;
  static const char* const kNames[] = {"Debug", "Info", "Warning", "Error", ""};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::lock_guard lock(mu_);
  std::fprintf(file_, "%s [%s] %.*s\n", stamp, kNames[static_cast<int>(l)],
               static_cast<int>(text.size()), text.data());
  std::fflush(file_);
}

}  // namespace borvanek::engine::transport
