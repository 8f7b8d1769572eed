// borvanek-cli: diagnostics over the program's own libraries, for a user or a provider asking
// why a key, a link or a server does not work.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "platform/windows/windows.h"
#endif

namespace {

struct Command {
  std::string_view name;
  std::string_view usage;
  std::string_view about;
  int (*run)(const borvanek::cli::Args&);
};

// One line per sub-command.
constexpr Command kCommands[] = {
    {"link", "LINK", "parse one share link and print the server record", borvanek::cli::Link},
    {"engine-config", "STATE_FILE [LOG_PATH]", "the engine configuration a connect would use",
     borvanek::cli::EngineConfig},
    {"normalize", "TEXT", "the site or address an exclusion keeps (exit 1: rejected)",
     borvanek::cli::Normalize},
    {"view", "STATE_FILE", "the view the page would draw for a state file, disconnected",
     borvanek::cli::View},
    {"bytes", "N", "a byte count as the program writes it", borvanek::cli::Bytes},
    {"country", "NAME", "entry, exit (or null) and title of a name", borvanek::cli::Country},
    {"engine-check", "CONFIG_FILE", "check an engine configuration", borvanek::cli::EngineCheck},
    {"connect", "CONFIG_FILE",
     "run the engine until SIGINT or SIGTERM (needs the adapter's rights)", borvanek::cli::Connect},
    {"route", "CONFIG_FILE [--domain NAME] [--ip ADDRESS] --port N --network tcp|udp",
     "the tag the router picks", borvanek::cli::Route},
    {"subscription", "FILE|-", "the servers and rejected lines of a body",
     borvanek::cli::Subscription},
    {"fetch", "TEXT [--ca FILE] [--key-server URL]...", "fetch a key or link",
     borvanek::cli::Fetch},
};

void Help(std::FILE* out) {
  std::fprintf(out, "usage: borvanek-cli COMMAND [ARGS]\n\ncommands:\n");
  for (const Command& c : kCommands) {
    std::string head = std::string(c.name) + " " + std::string(c.usage);
    std::fprintf(out, "  %-28s %.*s\n", head.c_str(), static_cast<int>(c.about.size()),
                 c.about.data());
  }
  std::fprintf(out, "  %-28s %s\n", "--help", "show this list");
}

}  // namespace

int main([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
#ifdef _WIN32
  // Names and addresses in UTF-8 as on Linux; the output byte for byte the same too (no CR added
  // before each line feed, which would also break JSON compared by a script), and a console told
  // that it receives UTF-8.
  std::vector<std::string> args = borvanek::platform::windows::Arguments();
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  SetConsoleOutputCP(CP_UTF8);
#else
  std::vector<std::string> args(argv + 1, argv + argc);
#endif
  if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    Help(args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  for (const Command& c : kCommands) {
    if (args[0] == c.name) return c.run({args.begin() + 1, args.end()});
  }
  std::fprintf(stderr, "error: unknown command \"%s\"\n\n", args[0].c_str());
  Help(stderr);
  return 2;
}
