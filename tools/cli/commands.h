// Sub-commands of borvanek-cli. Each takes the arguments after its own name, writes its result
// to standard output (errors as "error: ..." on standard error) and returns the exit code.
#pragma once

#include <string>
#include <vector>

namespace borvanek::cli {

using Args = std::vector<std::string>;

int Link(const Args& args);
int EngineConfig(const Args& args);
int Normalize(const Args& args);
int Bytes(const Args& args);
int View(const Args& args);
int Country(const Args& args);
int EngineCheck(const Args& args);
int Connect(const Args& args);
int Route(const Args& args);
int Subscription(const Args& args);
int Fetch(const Args& args);

}  // namespace borvanek::cli
