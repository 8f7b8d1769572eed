// Whole-file reads and writes that survive a crash and never follow a planted link.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace borvanek::base {

// A failed file operation: the system's error code (errno, or GetLastError() on Windows) and
// the file it concerns.
struct FileError {
  int code = 0;
  std::filesystem::path path;

  // "нет доступа (/home/u/.config/Borvanek/state.json)": a short Russian reason and the file.
  std::string Message() const;
};

// The short Russian reason for a system error code ("нет места на диске").
std::string FileErrorReason(int code);

// True when the error says the file (or its folder) does not exist.
bool IsMissing(const FileError& e);

// The whole file. A symbolic link in place of the file itself is refused (ELOOP), so another
// user cannot make the program read what they point at.
std::expected<std::string, FileError> ReadFile(const std::filesystem::path& path);

// Replaces the file with bytes so that after a crash at any moment it holds either its old
// bytes or all of the new ones: a fresh path + ".tmp" (created exclusively, never through a
// link) gets the bytes and is flushed to the disk, renamed over path, and the folder is
// flushed too. mode is the new file's permission bits (POSIX; less the umask).
std::expected<void, FileError> WriteFileAtomically(const std::filesystem::path& path,
                                                   std::string_view bytes, unsigned mode = 0600);

// WriteFileAtomically unless the file already holds exactly these bytes (then nothing is
// written, so a file in use stays untouched).
std::expected<void, FileError> WriteFileIfChanged(const std::filesystem::path& path,
                                                  std::string_view bytes, unsigned mode = 0600);

}  // namespace borvanek::base
