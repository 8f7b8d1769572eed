/*
 * Tests of the Linux platform layer: splitting icon files into PNG images, the desktop entry and
 * mimeapps.list text, the scheme registration on disk, the single-instance lock over abstract
 * sockets and over the runtime folder, Fatal's message on standard error, and starting xdg-open.
 * readFile and readBytes load whole files, TempDir gives each test a throwaway folder, uniqueName
 * keeps lock names of separate runs apart, and Inbox gathers what the lock's own thread hands over
 * so a test can wait for it. Tests that change HOME, XDG or PATH variables set them back or unset
 * them at the end. Tests that need another user fork and drop to uid 65534, which works only as
 * root.
 */
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "platform/linux/internal.h"

namespace borvanek::platform::linux_ {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Binary mode, so bytes come back unchanged; a file that cannot be opened gives an empty string,
// because inserting a buffer that yields no characters leaves the output empty.
std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The same bytes as unsigned values, the form IconImages and registerURLScheme take.
std::vector<std::uint8_t> readBytes(const char* file) {
  std::string text = readFile(file);
  return {text.begin(), text.end()};
}

// A fresh folder under the temporary folder, removed with the fixture.
struct TempDir {
  // Set from mkdtemp, which replaces the trailing XXXXXX in the buffer itself, so the template
  // must be a writable string rather than a literal.
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "borvanek-platform-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  // The error_code overload keeps removal failures from throwing out of a destructor.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The process id plus a random number, so abstract socket names from parallel or earlier runs
// never meet.
std::string uniqueName() {
  std::random_device rd;
  return "borvanek-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd());
}

// A PNG holds an 8-byte signature, a 4-byte chunk length and the 4-byte "IHDR" tag, then the width
// big-endian at bytes 16 to 19; a width of 256 is 00 00 01 00. The span must hold at least 20
// bytes.
int pngWidth(std::span<const std::uint8_t> png) {
  return (png[16] << 24) | (png[17] << 16) | (png[18] << 8) | png[19];
}

// Both icon files are expected to yield every image, ordered from the widest down.
TEST(IconImages, ListsThePNGImagesLargestFirst) {
  std::vector<std::uint8_t> app = readBytes(BORVANEK_APP_ICON);
  std::vector<int> widths;
  for (auto image : IconImages(app)) widths.push_back(pngWidth(image));
  EXPECT_EQ(widths, (std::vector<int>{256, 128, 64, 48, 40, 32, 24, 20, 16}));

  std::vector<std::uint8_t> tray = readBytes(BORVANEK_TRAY_ICON);
  widths.clear();
  for (auto image : IconImages(tray)) widths.push_back(pngWidth(image));
  EXPECT_EQ(widths, (std::vector<int>{48, 40, 32, 24, 20, 16}));
}

TEST(IconImages, RefusesWhatIsNoIconFile) {
  std::vector<std::uint8_t> tray = readBytes(BORVANEK_TRAY_ICON);
  std::vector<std::uint8_t> badOffset = tray;
  // An ICO file starts with a 6-byte header followed by 16-byte entries whose image offset sits
  // little-endian at entry bytes 12 to 15; setting the lowest byte to ff and the highest to 7f
  // makes the offset far larger than the file.
  badOffset[6 + 12] = 0xff;  // the first entry points past the end
  badOffset[6 + 15] = 0x7f;
  // Forty bytes cannot hold the directory of the six entries the tray icon has (6 + 6 × 16 = 102
  // bytes), so the whole file is refused.
  std::vector<std::uint8_t> truncated(tray.begin(), tray.begin() + 40);
  std::vector<std::uint8_t> notPNG = tray;
  // Only the low two bytes of the offset are read, which suffices while the first image starts
  // within the first 64 KiB.
  std::uint32_t offset = tray[6 + 12] | (tray[6 + 13] << 8);
  // Byte 1 of a PNG signature is 'P', so this breaks only the first image.
  notPNG[offset + 1] = 'X';  // the first image is no PNG
  EXPECT_TRUE(IconImages({}).empty());
  EXPECT_TRUE(IconImages(std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7}).empty());
  EXPECT_TRUE(IconImages(truncated).empty());
  // One bad entry drops only that image: five of the six remain.
  EXPECT_EQ(IconImages(badOffset).size(), 5u);
  EXPECT_EQ(IconImages(notPNG).size(), 5u);
}

TEST(DesktopEntry, ExecArgumentIsQuotedThenEscaped) {
  // Quoting comes first, then the string-value escapes: a path holding a"b becomes "a\"b" and then
  // "a\\"b"; % becomes %%; a newline stays raw through the quoting and turns into \n in the second
  // pass; a bell character or bytes that are not UTF-8 give an empty result.
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/usr/bin/borvanek", R"("/usr/bin/borvanek")"},
      {"/opt/My Apps/borvanek", R"("/opt/My Apps/borvanek")"},
      {"/opt/Борванек/borvanek", R"("/opt/Борванек/borvanek")"},
      {R"(/opt/a"b/borvanek)", R"("/opt/a\\"b/borvanek")"},
      {"/opt/$HOME/`x`/borvanek", R"("/opt/\\$HOME/\\`x\\`/borvanek")"},
      {R"(/opt/back\slash/borvanek)", R"("/opt/back\\\\slash/borvanek")"},
      {"/opt/100%/borvanek", R"("/opt/100%%/borvanek")"},
      {"/opt/a;b|c&d'e/borvanek", R"("/opt/a;b|c&d'e/borvanek")"},
      {"/opt/line\nbreak/borvanek", R"("/opt/line\nbreak/borvanek")"},
      {"/opt/bell\a/borvanek", ""},
      {"/opt/\xff\xfe/borvanek", ""},
      {"", ""},
  };
  // Streaming the path names the failing case in the test output.
  for (const Case& c : cases) EXPECT_EQ(execArgument(c.path), c.want) << c.path;
}

// %u hands the link as one argument, and the path is quoted so its space does not split it.
TEST(DesktopEntry, HandlesTheSchemeWithTheLinkAsOneArgument) {
  std::string entry = desktopEntry("/opt/My Apps/borvanek");
  EXPECT_NE(entry.find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(entry.find("\nType=Application\n"), std::string::npos);
  EXPECT_NE(entry.find("\nExec=\"/opt/My Apps/borvanek\" %u\n"), std::string::npos);
  EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/borvanek;\n"), std::string::npos);
  EXPECT_NE(entry.find("\nNoDisplay=true\n"), std::string::npos);
  // A path that is not UTF-8 yields no entry at all rather than a broken one.
  EXPECT_EQ(desktopEntry("/opt/\xff/borvanek"), "");
}

TEST(MimeApps, DefaultHandlerLineIsSetAndEverythingElseKept) {
  const std::string line = "x-scheme-handler/borvanek=borvanek.desktop";
  // Each case names what it shows: the key is only set inside [Default Applications], a second
  // copy of it there is dropped, other groups and comments are kept, and a list lacking the group
  // gets one appended after a blank line.
  struct Case {
    std::string name, in, want;
  } cases[] = {
      {"empty", "", "[Default Applications]\n" + line + "\n"},
      {"other groups only", "[Added Associations]\ntext/plain=gedit.desktop;\n",
       "[Added Associations]\ntext/plain=gedit.desktop;\n\n[Default Applications]\n" + line + "\n"},
      {"appended to the group",
       "[Default Applications]\ntext/html=firefox.desktop\n\n[Added Associations]\na=b;\n",
       "[Default Applications]\ntext/html=firefox.desktop\n" + line +
           "\n\n[Added Associations]\na=b;\n"},
      {"another handler replaced",
       "# mine\n[Default Applications]\nx-scheme-handler/borvanek = old.desktop\nx=y\n",
       "# mine\n[Default Applications]\n" + line + "\nx=y\n"},
      {"duplicates dropped",
       "[Default Applications]\nx-scheme-handler/borvanek=a.desktop\n"
       "x-scheme-handler/borvanek=b.desktop\n",
       "[Default Applications]\n" + line + "\n"},
      {"same key elsewhere untouched",
       "[Added Associations]\nx-scheme-handler/borvanek=other.desktop;\n",
       "[Added Associations]\nx-scheme-handler/borvanek=other.desktop;\n\n"
       "[Default Applications]\n" +
           line + "\n"},
      {"no final line break", "[Default Applications]\na=b",
       "[Default Applications]\na=b\n" + line + "\n"},
      {"already there", "[Default Applications]\n" + line + "\n",
       "[Default Applications]\n" + line + "\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(withDefaultHandler(c.in), c.want) << c.name;
}

TEST(URLScheme, WritesEntryIconAndDefaultAndFollowsTheExecutable) {
  TempDir tmp;
  Folders folders{tmp.path / "data", tmp.path / "config"};
  // A list with another default that must survive the registration.
  fs::create_directories(folders.config);
  std::ofstream(folders.config / "mimeapps.list")
      << "[Default Applications]\ntext/html=x.desktop\n";
  std::vector<std::uint8_t> icon = readBytes(BORVANEK_APP_ICON);

  ASSERT_TRUE(registerURLScheme("/opt/first/borvanek", folders, icon));
  fs::path entry = folders.data / "applications" / "borvanek.desktop";
  EXPECT_EQ(readFile(entry), desktopEntry("/opt/first/borvanek"));
  EXPECT_EQ(readFile(folders.config / "mimeapps.list"),
            "[Default Applications]\ntext/html=x.desktop\n"
            "x-scheme-handler/borvanek=borvanek.desktop\n");
  // The icon goes to the 256x256 folder and is the first, thus widest, image of the app icon.
  std::string png = readFile(folders.data / "icons/hicolor/256x256/apps/borvanek.png");
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(pngWidth(std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size())),
            256);

  // A second run with a moved executable rewrites the entry with the new path.
  ASSERT_TRUE(registerURLScheme("/opt/moved here/borvanek", folders, icon));
  EXPECT_EQ(readFile(entry), desktopEntry("/opt/moved here/borvanek"));
  // The replacement goes through a ".tmp" file and a rename, so none may remain afterwards.
  EXPECT_FALSE(fs::exists(entry.string() + ".tmp"));
}

// A link planted where the entry or the list goes is replaced, never written through: another
// user must not be able to make the program overwrite a file of their choosing.
TEST(URLScheme, ReplacesPlantedLinksInsteadOfFollowingThem) {
  TempDir tmp;
  Folders folders{tmp.path / "data", tmp.path / "config"};
  fs::create_directories(folders.data / "applications");
  fs::create_directories(folders.config);
  std::ofstream(tmp.path / "victim") << "precious";
  fs::path entry = folders.data / "applications" / "borvanek.desktop";
  // Links at the entry, at its ".tmp" name and at the list all point to the same victim file.
  fs::create_symlink(tmp.path / "victim", entry);
  fs::create_symlink(tmp.path / "victim", entry.string() + ".tmp");
  fs::create_symlink(tmp.path / "victim", folders.config / "mimeapps.list");

  ASSERT_TRUE(registerURLScheme("/opt/b/borvanek", folders, readBytes(BORVANEK_APP_ICON)));
  EXPECT_EQ(readFile(tmp.path / "victim"), "precious");
  EXPECT_FALSE(fs::is_symlink(entry));
  EXPECT_EQ(readFile(entry), desktopEntry("/opt/b/borvanek"));
  EXPECT_FALSE(fs::is_symlink(folders.config / "mimeapps.list"));
  // The list is read through the link, so the new file holds "precious" followed by a blank line
  // and the new group, yet the link itself is replaced and the victim keeps its text.
  EXPECT_NE(readFile(folders.config / "mimeapps.list").find("borvanek.desktop"), std::string::npos);
}

TEST(URLScheme, FollowsTheXDGFoldersAndStaysSilentWithout) {
  TempDir tmp;
  const char* oldHome = ::getenv("HOME");
  // Kept as a copy, because the setenv calls below may make the pointer stale.
  std::string home = oldHome ? oldHome : "";
  ::setenv("XDG_DATA_HOME", (tmp.path / "d").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (tmp.path / "c").c_str(), 1);
  // Registers the test binary itself, found through /proc/self/exe.
  RegisterURLScheme(readBytes(BORVANEK_APP_ICON));
  std::string entry = readFile(tmp.path / "d/applications/borvanek.desktop");
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe);
  EXPECT_NE(entry.find("Exec=" + execArgument(exe->string()) + " %u"), std::string::npos);
  EXPECT_NE(readFile(tmp.path / "c/mimeapps.list").find("borvanek.desktop"), std::string::npos);

  // Relative folders are ignored and HOME is used; without HOME nothing is written.
  ::setenv("XDG_DATA_HOME", "relative", 1);
  ::setenv("HOME", (tmp.path / "home").c_str(), 1);
  auto folders = userFolders();
  ASSERT_TRUE(folders);
  // The relative XDG_DATA_HOME is ignored, so data falls back to HOME/.local/share, while config
  // still comes from the absolute XDG_CONFIG_HOME.
  EXPECT_EQ(folders->data, tmp.path / "home/.local/share");
  EXPECT_EQ(folders->config, tmp.path / "c");
  ::unsetenv("HOME");
  // Without HOME the data folder has no source, so no folders are returned.
  EXPECT_FALSE(userFolders());
  RegisterURLScheme(readBytes(BORVANEK_APP_ICON));  // no folder: nothing, no crash
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  // HOME is restored only when it was set before; the XDG variables are unset rather than
  // restored.
  if (oldHome) ::setenv("HOME", home.c_str(), 1);
}

// A raw connection to an instance lock, or -1.
int connectTo(const std::string& name) {
  // The failure branch below closes this descriptor, so nothing leaks when no one listens.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An abstract name: sun_path[0] stays zero from the value initialisation and the name follows
  // it.
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  // The length ends exactly at the name, with no terminating zero, since abstract names are
  // counted by length.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Collects what second starts hand over.
struct Inbox {
  // Guards starts; the handler runs on the lock's thread while the test reads from its own.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<SecondStart> starts;

  // Captures this, so the Inbox must outlive every lock that may still call the handler.
  std::function<void(SecondStart)> handler() {
    return [this](SecondStart s) {
      std::lock_guard lock(mu);
      starts.push_back(std::move(s));
      cv.notify_all();
    };
  }
  // True once at least n starts have arrived; false after 30 seconds.
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return starts.size() >= n; });
  }
};

TEST(InstanceLock, SecondStartsHandOverTheirArguments) {
  std::string name = uniqueName();
  Inbox inbox;
  LockOutcome first = lockInstance(name, {}, inbox.handler());
  ASSERT_TRUE(first.lock);
  EXPECT_FALSE(first.handedOver);

  std::vector<std::vector<std::string>> argLists = {
      {"borvanek://import?key=abc"},
      {},
      {"--x", "BORVANEK://IMPORT?key=Ключ", "borvanek://second", "с пробелом"},
  };
  for (const auto& args : argLists) {
    // A handover must never run the second start's own handler, so calling it fails the test.
    LockOutcome second = lockInstance(name, args, [](SecondStart) { FAIL(); });
    EXPECT_FALSE(second.lock);
    EXPECT_TRUE(second.handedOver);
  }
  // Handovers are served on the lock's thread, so the test waits before reading the inbox.
  ASSERT_TRUE(inbox.WaitFor(argLists.size()));
  char cwd[4096];
  ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
  // Comparing by index relies on the starts arriving in the order they were made.
  for (std::size_t i = 0; i < argLists.size(); ++i) {
    EXPECT_EQ(inbox.starts[i].args, argLists[i]);
    // The sender's working directory travels with the arguments; sender and receiver share it
    // here.
    EXPECT_EQ(inbox.starts[i].dir, cwd);
  }

  // Once the first instance is gone, the next start is the first again.
  first.lock.reset();
  LockOutcome again = lockInstance(name, {}, inbox.handler());
  EXPECT_TRUE(again.lock);
  EXPECT_FALSE(again.handedOver);
}

TEST(InstanceLock, BrokenMessagesAreDroppedAndServingGoesOn) {
  std::string name = uniqueName();
  Inbox inbox;
  LockOutcome first = lockInstance(name, {}, inbox.handler());
  ASSERT_TRUE(first.lock);

  // Each message is a 4-byte big-endian length, then that many bytes of JSON: 7f ff ff ff
  // announces about 2 GiB, [] is no object, and the last announces 0x15 = 21 bytes whose args hold
  // a number instead of text.
  std::vector<std::string> junk = {
      std::string("\x7f\xff\xff\xff", 4),   // announces far too much
      std::string("\0\0\0\x05{\"a\":", 9),  // body shorter than announced, then EOF
      std::string("\0\0\0\x02[]", 6),       // not an object
      std::string("\0\0\0\x15{\"args\":[1],\"dir\":\"\"}", 25),
  };
  for (const std::string& bytes : junk) {
    int fd = connectTo(name);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
    ::shutdown(fd, SHUT_WR);
    char c;
    // recv gives 0 or an error when the connection closes without the acknowledgement byte.
    EXPECT_LE(::recv(fd, &c, 1, 0), 0) << "no acknowledgement for a broken message";
    ::close(fd);
  }
  // A second start never calls its handler, so none is given.
  LockOutcome second = lockInstance(name, {"borvanek://ok"}, nullptr);
  EXPECT_TRUE(second.handedOver);
  ASSERT_TRUE(inbox.WaitFor(1));
  // Exactly one: none of the broken messages reached the handler.
  EXPECT_EQ(inbox.starts.size(), 1u);
  EXPECT_EQ(inbox.starts[0].args, std::vector<std::string>{"borvanek://ok"});
}

TEST(InstanceLock, AnotherUserNeitherReceivesNorSends) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  std::string name = uniqueName();
  Inbox inbox;
  LockOutcome first = lockInstance(name, {}, inbox.handler());
  ASSERT_TRUE(first.lock);

  // Another user's start finds the name taken by a stranger: it hands nothing over and runs
  // without the lock.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Exit codes tell the parent what went wrong: 3 dropping the user, 1 a handover or lock, 2 an
    // acknowledgement.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    LockOutcome other = lockInstance(name, {"borvanek://secret"}, nullptr);
    if (other.handedOver || other.lock) ::_exit(1);
    // A stranger that sends anyway is not heard.
    int fd = connectTo(name);
    // A well-formed message of 0x23 = 35 body bytes, so only the sender's user can be why it is
    // refused.
    std::string message("\0\0\0\x23{\"args\":[\"borvanek://x\"],\"dir\":\"/\"}", 39);
    ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    char ack;
    ::_exit(::recv(fd, &ack, 1, 0) > 0 ? 2 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Read without waiting: by now the child has already seen no acknowledgement.
  EXPECT_TRUE(inbox.starts.empty());

  // And a first instance of another user does not receive our arguments.
  std::string theirs = uniqueName();
  // ready tells the parent the child holds the lock; done tells the child it may let go.
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    bool got = false;
    LockOutcome lock = lockInstance(theirs, {}, [&](SecondStart) { got = true; });
    char c = lock.lock ? 'y' : 'n';
    if (::write(ready[1], &c, 1) != 1) ::_exit(4);
    // Ends once our start has tried; the lock's thread has served it by then.
    if (::read(done[0], &c, 1) != 1) ::_exit(5);
    lock.lock.reset();
    ::_exit(got ? 1 : 0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  // The name belongs to another user's instance: no handover, and no lock for this start either.
  LockOutcome mine = lockInstance(theirs, {"borvanek://secret"}, nullptr);
  EXPECT_FALSE(mine.handedOver);
  EXPECT_FALSE(mine.lock);
  ASSERT_EQ(::write(done[1], "x", 1), 1);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

// Any local user may bind any abstract socket name first. With the private runtime folder the
// lock and the socket are files nobody else can make, so a squatter changes nothing.
TEST(InstanceLock, TheRuntimeFolderKeepsOneInstanceWhenAStrangerTakesTheName) {
  TempDir tmp;
  ::chmod(tmp.path.c_str(), 0700);
  std::string name = uniqueName();
  pid_t squatter = -1;
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  // As root a child of another user binds the abstract name first; without root the test still
  // checks the runtime folder path.
  if (::geteuid() == 0) {
    squatter = ::fork();
    ASSERT_GE(squatter, 0);
    if (squatter == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      LockOutcome theirs = lockInstance(name, {}, [](SecondStart) {});
      char c = theirs.lock ? 'y' : 'n';
      if (::write(ready[1], &c, 1) != 1) ::_exit(4);
      if (::read(done[0], &c, 1) != 1) ::_exit(5);
      ::_exit(0);
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
  } else {
    std::printf("no squatter: starting a process as another user needs root\n");
  }

  Inbox inbox;
  // Still the first instance, because the lock now lives in files only this user can create.
  LockOutcome first = lockInstance(name, tmp.path.string(), {}, inbox.handler());
  ASSERT_TRUE(first.lock);
  EXPECT_FALSE(first.handedOver);
  LockOutcome second = lockInstance(name, tmp.path.string(), {"borvanek://a"}, nullptr);
  EXPECT_FALSE(second.lock);
  EXPECT_TRUE(second.handedOver);
  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_EQ(inbox.starts[0].args, std::vector<std::string>{"borvanek://a"});
  // The lock file is readable and writable by its owner alone.
  EXPECT_EQ(fs::status(tmp.path / (name + ".lock")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Once the first instance is gone, the next start is the first again.
  first.lock.reset();
  // Releasing the lock also removes the socket file, so a later start can bind it anew.
  EXPECT_FALSE(fs::exists(tmp.path / (name + ".sock")));
  LockOutcome again = lockInstance(name, tmp.path.string(), {}, inbox.handler());
  EXPECT_TRUE(again.lock);
  EXPECT_FALSE(again.handedOver);

  if (squatter > 0) {
    ASSERT_EQ(::write(done[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(squatter, &status, 0), squatter);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

TEST(Fatal, WithoutADisplaySaysItOnStandardErrorAndEndsWithOne) {
  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child sends standard error into the pipe and removes both display variables before calling
  // Fatal.
  if (pid == 0) {
    ::dup2(err[1], 2);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    Fatal("Не удалось запустить «Борванек»: нет экрана");
  }
  ::close(err[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(err[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(err[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // Fatal adds the program name and a line break to the message.
  EXPECT_EQ(text, "Борванек: Не удалось запустить «Борванек»: нет экрана\n");
}

TEST(Open, HandsTheAddressToXdgOpenAsOneArgument) {
  TempDir tmp;
  fs::path out = tmp.path / "argv";
  fs::path script = tmp.path / "xdg-open";
  // The fake xdg-open prints its argument count and each argument on a line, writing a ".tmp" file
  // and renaming it so a half-written result is never seen.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > " << out << ".tmp\nmv " << out
                        << ".tmp " << out << "\n";
  fs::permissions(script, fs::perms::owner_all);
  std::string path = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", (tmp.path.string() + ":" + path).c_str(), 1);

  struct Case {
    std::function<void()> open;
    std::string want;
  } cases[] = {
      {[] { OpenURL("https://example.com/a b;$(touch x)|&"); },
       "1\nhttps://example.com/a b;$(touch x)|&\n"},
      {[&] { OpenFolder(tmp.path / "My Folder"); },
       "1\n" + (tmp.path / "My Folder").string() + "\n"},
  };
  for (const Case& c : cases) {
    fs::remove(out);
    c.open();
    // Starting does not wait for the program, so the test polls for up to 30 seconds (3000 × 10
    // ms).
    for (int i = 0; i < 3000 && !fs::exists(out); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(readFile(out), c.want);
  }
  // No shell ran the address, so no file x was made.
  EXPECT_FALSE(fs::exists("x"));
  ::setenv("PATH", path.c_str(), 1);
}

}  // namespace
}  // namespace borvanek::platform::linux_
