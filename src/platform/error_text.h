// The operating system's text for an error number. Any thread, no locks.
#pragma once

#include <string>

namespace brisklet {

// "Resource temporarily unavailable".
std::string os_error_text(int error);

// "<description> (os error <n>)", e.g. "Resource temporarily unavailable
// (os error 11)".
std::string os_error_with_code(int error);

}  // namespace brisklet
