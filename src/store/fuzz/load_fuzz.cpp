// Load over arbitrary state-file contents: never crashes, and whatever it loads saves and loads
// back to a fixed point.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "store/internal.h"
#include "store/store.h"

namespace fs = std::filesystem;
using namespace borvanek;

namespace {

// One folder for the whole run, removed when the fuzzer exits.
struct Scratch {
  fs::path dir;
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "borvanek-load-fuzz-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const fs::path& Folder() {
  static const Scratch scratch;
  return scratch.dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out(store::statePath(Folder()), std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  model::AppState loaded = store::Load(Folder());

  // Saving may replace invalid UTF-8 once; after that the text is stable.
  auto first = store::encode(loaded);
  if (!first) std::abort();
  auto again = store::decode(*first);
  if (!again) std::abort();
  auto second = store::encode(*again);
  if (!second) std::abort();
  auto third = store::decode(*second);
  if (!third || !(*third == *again) || *store::encode(*third) != *second) std::abort();
  return 0;
}
