/*
 * Writes one line to file descriptor 2, retrying partial writes and interrupted calls.
 */
#include "platform/stderr.h"

#include <unistd.h>

#include <cerrno>

namespace brisklet {

void write_stderr_line(std::string_view text) noexcept {
  auto put = [](const char* p, size_t n) {
    while (n > 0) {
      const ssize_t written = ::write(2, p, n);
      if (written < 0) {
        // A signal interrupted the call before any byte was written, so the same span is tried
        // again.
        if (errno == EINTR) continue;
        return;  // nowhere left to report to
      }
      p += written;
      n -= static_cast<size_t>(written);
    }
  };
  put(text.data(), text.size());
  put("\n", 1);
}

}  // namespace brisklet
