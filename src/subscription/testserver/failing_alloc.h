// Allocation failures on demand, for tests: linked in, it replaces the global operator new.
#pragma once

#include <cstddef>

namespace borvanek::testserver {

// From now on an allocation of at least this many bytes on the calling thread throws
// std::bad_alloc, as on a machine out of memory; 0 ends it.
void FailAllocationsFrom(std::size_t bytes);

}  // namespace borvanek::testserver
