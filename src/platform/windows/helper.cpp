// A second process for the platform tests.
//   helper lock ID ARGS...   exit 0: handed over; 2: became the instance; 1: neither
//   helper fatal TEXT        the last-resort message (exit 1 when it is closed)
#include <windows.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/windows/windows.h"

using namespace borvanek;

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(platform::windows::Narrow(argv[i]));
  if (args.size() >= 2 && args[0] == "lock") {
    std::vector<std::string> rest(args.begin() + 2, args.end());
    auto outcome = platform::LockInstance(args[1], rest, [](platform::SecondStart) {});
    if (outcome.handedOver) return 0;
    return outcome.lock ? 2 : 1;
  }
  if (args.size() == 2 && args[0] == "fatal") platform::Fatal(args[1]);
  return 3;
}
