#include "platform/error_text.h"

#include <cstring>

namespace brisklet {

std::string os_error_text(int error) {
  char buf[256];
  // GNU strerror_r: returns a pointer that may or may not be `buf`.
  return std::string(strerror_r(error, buf, sizeof buf));
}

std::string os_error_with_code(int error) {
  return os_error_text(error) + " (os error " + std::to_string(error) + ")";
}

}  // namespace brisklet
