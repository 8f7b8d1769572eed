# Writes THIRD-PARTY-NOTICES.txt for the Windows program: the licence text of every library
# built into borvanek.exe and of the two libraries written beside it. Run by the build as
#   cmake -DOUT=<file> -DREDIST=<redistributables folder> -P notices.cmake
# The texts of the statically linked libraries are Debian's copyright files of the very source
# packages they were built from (the mingw builds in scripts/windows/libs take Debian's sources).
set(text "Борванек VPN: сторонние компоненты / third-party components\n")
string(APPEND text "==========================================================\n\n")
string(APPEND text "The program contains or writes beside itself the components below. Each one's\n")
string(APPEND text "licence text follows its name.\n")

function(section title)
  cmake_parse_arguments(S "" "NOTE" "FILES" ${ARGN})
  set(out "\n\n======================================================================\n${title}\n")
  string(APPEND out "======================================================================\n")
  if(S_NOTE)
    string(APPEND out "${S_NOTE}\n\n")
  endif()
  foreach(f ${S_FILES})
    if(NOT EXISTS ${f})
      message(FATAL_ERROR "notices: ${f} is missing")
    endif()
    file(READ ${f} body)
    string(APPEND out "${body}\n")
  endforeach()
  set(text "${text}${out}" PARENT_SCOPE)
endfunction()

section("wintun.dll 0.14.1 (WireGuard LLC)"
  NOTE "Written beside borvanek.exe. The signed release as published by WireGuard LLC."
  FILES ${REDIST}/wintun-LICENSE.txt)
section("WebView2Loader.dll (Microsoft Corporation)"
  NOTE "Written beside borvanek.exe. Copyright (C) Microsoft Corporation. The Microsoft Edge WebView2 SDK's loader, redistributed unmodified under the licence terms of the Microsoft Edge WebView2 SDK (the NuGet package Microsoft.Web.WebView2, its LICENSE.txt).")
section("OpenSSL 3 (Apache License 2.0)"
  FILES /usr/share/doc/libssl3/copyright /usr/share/common-licenses/Apache-2.0)
section("RE2" FILES /usr/share/doc/libre2-9/copyright)
section("Brotli (decoder)" FILES /usr/share/doc/libbrotli1/copyright)
section("nghttp2" FILES /usr/share/doc/libnghttp2-14/copyright)
section("Zstandard (decoder)" FILES /usr/share/doc/libzstd1/copyright)
section("zlib" FILES /usr/share/doc/libz-mingw-w64-dev/copyright)
section("JSON for Modern C++ (nlohmann/json)" FILES /usr/share/doc/nlohmann-json3-dev/copyright)
section("Asio" FILES /usr/share/doc/libasio-dev/copyright)
section("mingw-w64 runtime (headers, CRT start-up, winpthreads)"
  FILES /usr/share/doc/mingw-w64-x86-64-dev/copyright)
section("GCC runtime libraries (libstdc++, libgcc; GCC Runtime Library Exception)"
  FILES /usr/share/doc/gcc-mingw-w64-base/copyright)
file(WRITE ${OUT} "${text}")
