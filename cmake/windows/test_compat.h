// Forced into the test executables of the Windows build: the two POSIX environment calls that
// tests use to set a time zone, over the C runtime's _putenv_s (which understands TZ values of
// the POSIX offset form, such as "MSK-3").
#pragma once

#include <stdlib.h>

inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && getenv(name)) return 0;
  return _putenv_s(name, value);
}
inline int unsetenv(const char* name) { return _putenv_s(name, ""); }
