// borvanek-cli normalize TEXT and bytes N: what the exclusions editor keeps of a typed site, and
// how the program writes a byte count.
#include <cstdio>

#include "base/text.h"
#include "bypass/bypass.h"
#include "cli/commands.h"
#include "rufmt/rufmt.h"

namespace borvanek::cli {

int Normalize(const Args& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: borvanek-cli normalize TEXT\n");
    return 2;
  }
  auto entry = bypass::Normalize(args[0]);
  if (!entry) return 1;
  std::printf("%s\n", entry->c_str());
  return 0;
}

int Bytes(const Args& args) {
  std::optional<std::int64_t> n;
  if (args.size() == 1) n = base::ParseInt(args[0]);
  if (!n) {
    std::fprintf(stderr, "usage: borvanek-cli bytes N (a whole number of bytes)\n");
    return 2;
  }
  std::printf("%s\n", rufmt::Bytes(*n).c_str());
  return 0;
}

}  // namespace borvanek::cli
