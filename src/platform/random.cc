#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

namespace brisklet {

int os_random_bytes(void* out, size_t len) {
  auto* p = static_cast<unsigned char*>(out);
  while (len > 0) {
    ssize_t n = getrandom(p, len, 0);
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
