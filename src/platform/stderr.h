// Writing a line straight to the process's standard error (file descriptor
// 2), for failures noticed on threads that must not call into Python. Any
// thread, no locks; never fails loudly.
#pragma once

#include <string_view>

namespace brisklet {

void write_stderr_line(std::string_view text) noexcept;

}  // namespace brisklet
