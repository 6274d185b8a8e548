// The operating system's random source (getrandom), used for job ids and
// for the hash tables' seeds. Stateless; any thread, no locks.
#pragma once

#include <cstddef>

namespace brisklet {

// Fills `len` bytes at `out`. Returns 0, or the errno of the failure.
int os_random_bytes(void* out, size_t len);

}  // namespace brisklet
