/*
 * Whole-file reads and crash-safe replacing writes, with one implementation per platform chosen at
 * compile time. A failure carries the system error code and the path, and Message and
 * FileErrorReason turn these into a short Russian reason. A write puts the bytes into path +
 * ".tmp", flushes it, then renames or moves it over the target, so the target holds either its old
 * bytes or all of the new ones; on POSIX the folder is flushed after the rename too.
 * WriteFileIfChanged reads the file first and writes only when the bytes differ.
 */
#include "base/file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace borvanek::base {

namespace fs = std::filesystem;

namespace {

// The temporary file sits in the target's own folder, so the final rename or move stays on one
// file system.
fs::path temporaryOf(const fs::path& path) {
  fs::path tmp = path;
  tmp += ".tmp";
  return tmp;
}

}  // namespace

// Copying through u8string gives UTF-8 path text on both platforms, including Windows, where the
// native path is wide.
std::string FileError::Message() const {
  std::u8string text = path.u8string();
  return FileErrorReason(code) + " (" + std::string(text.begin(), text.end()) + ")";
}

#ifdef _WIN32

// A missing file and a missing folder both read as "папка не найдена", and IsMissing below accepts
// either code.
std::string FileErrorReason(int code) {
  switch (code) {
    case ERROR_ACCESS_DENIED:
      return "нет доступа";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return "нет места на диске";
    case ERROR_PATH_NOT_FOUND:
    case ERROR_FILE_NOT_FOUND:
      return "папка не найдена";
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return "файл занят другой программой";
    case ERROR_WRITE_PROTECT:
      return "диск защищён от записи";
    default:
      return "системная ошибка " + std::to_string(code);
  }
}

bool IsMissing(const FileError& e) {
  return e.code == ERROR_FILE_NOT_FOUND || e.code == ERROR_PATH_NOT_FOUND;
}

std::expected<std::string, FileError> ReadFile(const fs::path& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  // The path in the error is the one the caller asked for, so Message names that file.
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(FileError{int(GetLastError()), path});
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    // Reads come in 64 KiB chunks until a read returns zero bytes, which marks the end of the
    // file.
    if (!::ReadFile(h, buf, sizeof buf, &got, nullptr)) {
      FileError e{int(GetLastError()), path};
      CloseHandle(h);
      return std::unexpected(e);
    }
    if (got == 0) break;
    out.append(buf, got);
  }
  CloseHandle(h);
  return out;
}

// The move is written through before it returns, which also makes it durable in the folder.
std::expected<void, FileError> WriteFileAtomically(const fs::path& path, std::string_view bytes,
                                                   unsigned) {
  fs::path tmp = temporaryOf(path);
  HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(FileError{int(GetLastError()), tmp});
  // GetLastError is captured before CloseHandle and DeleteFileW run, because either call may
  // overwrite it.
  auto abandon = [&] {
    FileError e{int(GetLastError()), tmp};
    CloseHandle(h);
    DeleteFileW(tmp.c_str());
    return std::unexpected(e);
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    // WriteFile takes a DWORD length, so the bytes go out in chunks of at most 1 MiB, and done
    // advances by what was actually written.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 20));
    DWORD wrote = 0;
    if (!WriteFile(h, bytes.data() + done, chunk, &wrote, nullptr)) return abandon();
    done += wrote;
  }
  if (!FlushFileBuffers(h)) return abandon();
  CloseHandle(h);
  if (!MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return std::unexpected(FileError{int(GetLastError()), path});
  return {};
}

#else

std::string FileErrorReason(int code) {
  switch (code) {
    case EACCES:
    case EPERM:
      return "нет доступа";
    case ENOSPC:
      return "нет места на диске";
    case EDQUOT:
      return "превышена дисковая квота";
    case EROFS:
      return "диск доступен только для чтения";
    case ENOENT:
    case ENOTDIR:
      return "папка не найдена";
    case EISDIR:
      return "на месте файла находится папка";
    case ELOOP:
      return "на месте файла находится ссылка";
    case EIO:
      return "ошибка ввода-вывода";
    default:
      return std::string("системная ошибка: ") + std::strerror(code);
  }
}

// Only ENOENT counts as missing here; ENOTDIR gets the same text from FileErrorReason but is not
// treated as missing.
bool IsMissing(const FileError& e) { return e.code == ENOENT; }

std::expected<std::string, FileError> ReadFile(const fs::path& path) {
  // With O_NOFOLLOW, a symbolic link at the path fails with ELOOP, which FileErrorReason reports
  // as "на месте файла находится ссылка".
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(FileError{errno, path});
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried rather than reported.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      FileError e{errno, path};
      ::close(fd);
      return std::unexpected(e);
    }
    if (got == 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return out;
}

namespace {

// Makes a completed rename in the folder durable. Some file systems cannot flush a folder
// (EINVAL); the rename itself has happened, so that is not an error.
std::expected<void, FileError> syncDir(const fs::path& dir) {
  // A bare file name has an empty parent path, which means the current folder.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(FileError{errno, dir});
  int rc = ::fsync(fd);
  // errno is saved before close, because close may change it.
  int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL && err != ENOTSUP) return std::unexpected(FileError{err, dir});
  return {};
}

}  // namespace

std::expected<void, FileError> WriteFileAtomically(const fs::path& path, std::string_view bytes,
                                                   unsigned mode) {
  fs::path tmp = temporaryOf(path);
  // A fresh file, so that a stale temporary file's mode, owner or links never carry over; the
  // exclusive create also refuses a link planted in its place.
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                  static_cast<mode_t>(mode));
  if (fd < 0) return std::unexpected(FileError{errno, tmp});
  // The error code is passed in, because close and unlink may overwrite errno before the error is
  // built.
  auto abandon = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(FileError{err, tmp});
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return abandon(errno);
    done += static_cast<std::size_t>(wrote);
  }
  if (::fsync(fd) != 0) return abandon(errno);
  // close can report a write error that surfaced late, so a failure here also drops the temporary
  // file.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(FileError{err, tmp});
  }
  // rename replaces a link at path itself rather than writing where it points. On failure the
  // complete temporary file stays; the next write starts afresh.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return std::unexpected(FileError{errno, path});
  // The rename has already happened, so a failure to flush the folder is reported even though the
  // file holds the new bytes.
  return syncDir(path.parent_path());
}

#endif

std::expected<void, FileError> WriteFileIfChanged(const fs::path& path, std::string_view bytes,
                                                  unsigned mode) {
  // Any read failure, a missing file included, falls through to a full write.
  if (auto old = ReadFile(path); old && *old == bytes) return {};
  return WriteFileAtomically(path, bytes, mode);
}

}  // namespace borvanek::base
