# The Windows build's own setup (included by the top-level list when cross-building): Windows 10
# API level, the header-only libraries from Debian's Linux packages made visible without the
# rest of /usr/include, GoogleTest built from Debian's sources, and pkg-config answered from
# the cross-built libraries only.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NTDDI_VERSION=0x0A000000 UNICODE _UNICODE
                        NOMINMAX)
# This target has no futex, and GCC 12's libstdc++ then waits on atomics (std::latch,
# std::atomic::wait, and std::binary_semaphore by default) through a condition variable that can
# miss its wake-up for good. The stop tokens behind every std::jthread wait on such a semaphore
# when a stop callback ends while another thread still runs it, so stopping a thread could hang
# forever (seen in the application's tests under Wine). POSIX semaphores (winpthreads') do not
# lose wake-ups. The whole build must agree on this: it changes the semaphores' layout.
# std::latch, std::barrier and std::atomic::wait stay unsafe here: use a mutex and a condition
# variable instead.
add_compile_definitions(_GLIBCXX_USE_POSIX_SEMAPHORE=1)
set(BORVANEK_BENCH OFF CACHE BOOL "" FORCE)
# GCC 12 reports impossible overlaps inside std::string copies at high optimisation on this
# target (a known false alarm); the Linux build keeps the warning.
add_compile_options(-Wno-restrict)
set(BORVANEK_FUZZ OFF CACHE BOOL "" FORCE)

# Header-only libraries: only their own folders, never glibc's headers beside them.
set(header_only ${PROJECT_BINARY_DIR}/header-only)
file(MAKE_DIRECTORY ${header_only})
foreach(entry nlohmann asio asio.hpp)
  if(NOT EXISTS ${header_only}/${entry})
    file(CREATE_LINK /usr/include/${entry} ${header_only}/${entry} SYMBOLIC)
  endif()
endforeach()
include_directories(SYSTEM ${header_only})
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)

# pkg-config finds only what scripts/windows/libs built.
set(pc_dir ${PROJECT_BINARY_DIR}/pkgconfig)
file(MAKE_DIRECTORY ${pc_dir})
foreach(prefix ${BORVANEK_WINDOWS_PREFIXES})
  if(EXISTS ${prefix}/lib/libre2.a)
    file(WRITE ${pc_dir}/re2.pc "prefix=${prefix}\nName: re2\nDescription: RE2\nVersion: 0\n"
      "Cflags: -I\${prefix}/include\nLibs: -L\${prefix}/lib -lre2\n")
  endif()
  if(EXISTS ${prefix}/lib/libnghttp2.a)
    file(WRITE ${pc_dir}/libnghttp2.pc "prefix=${prefix}\nName: libnghttp2\nDescription: HTTP/2\n"
      "Version: 0\nCflags: -DNGHTTP2_STATICLIB -I\${prefix}/include\n"
      "Libs: -L\${prefix}/lib -lnghttp2\n")
  endif()
endforeach()
set(ENV{PKG_CONFIG_LIBDIR} ${pc_dir})
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# zlib from Debian's mingw package, linked statically like everything else.
set(ZLIB_USE_STATIC_LIBS ON)

# OpenSSL's static libraries need the system's sockets, certificate store and random source.
find_package(OpenSSL 3 REQUIRED)
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES
  ws2_32 crypt32 bcrypt advapi32 user32)

if(BORVANEK_TESTS)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(t gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${t})
      add_library(GTest::${t} ALIAS ${t})
    endif()
    target_compile_options(${t} PRIVATE -w)
  endforeach()
  # Listing a test executable's cases means starting Wine: done when ctest runs, not at build.
  set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
endif()

# The packages (folders under src/, engine/ sub-packages and its facade, tools) that build for
# Windows; the rest of the tree (the Linux helper, the GTK and web shells) is left out.
set(BORVANEK_WINDOWS_PACKAGES
  base model links country rufmt bypass engineconf store platform subscription
  engine engine/config engine/router engine/geodata engine/dns engine/sniff engine/netstack
  engine/tun engine/tls engine/vision engine/transport engine/outbound engine/observatory
  engine/session engine/facade tunnel app shell tray program testsupport tools/cli)
# Tests of those packages that cannot run as Windows executables, and why. Where only some of a
# test's cases need Linux, the package's own list leaves those files or sections out instead.
set(BORVANEK_WINDOWS_SKIP_TESTS
  # Against reference servers (xray, sing-box, trojan: Linux programs started by the test) with
  # certificates made by the openssl program.
  engine_reality_test engine_outbound_interop_test)

# Runs a test executable beside the scripted HTTPS peer (a Linux process, since the tests' own
# server is Linux code): the plain entry that borvanek_test made gives way to `<name>_peer`.
function(borvanek_windows_test_with_peer name)
  if(NOT TARGET ${name})
    return()
  endif()
  set_tests_properties(${name} PROPERTIES DISABLED TRUE)
  add_test(NAME ${name}_peer
    COMMAND bash ${PROJECT_SOURCE_DIR}/src/testsupport/with_https_peer.sh
            ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${name}>)
  set_tests_properties(${name}_peer PROPERTIES TIMEOUT 300
    ENVIRONMENT "BORVANEK_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
