#include "platform/random.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace brisklet {

int os_random_bytes(void* out, size_t len) {
  auto* p = static_cast<unsigned char*>(out);
  while (len > 0) {
    // Through syscall(): the getrandom() wrapper is glibc 2.25, and the
    // wheels are built for glibc 2.17 (the system call is Linux 3.17).
    long n = syscall(SYS_getrandom, p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;  // a signal arrived before any byte
      return errno;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace brisklet
