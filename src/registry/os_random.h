// The operating system's random source (getrandom), used for job ids and for
// the registry's hash seed. Stateless; callable from any thread, no locks.
#pragma once

#include <cstddef>
#include <string>

namespace brisklet {

// Fills `len` bytes at `out`. Returns 0, or the errno of the failure.
int os_random_bytes(void* out, size_t len);

// The operating system's text for an errno value (thread-safe).
std::string os_error_text(int error);

}  // namespace brisklet
