# The release wheels are built with zig's clang (PyPI's ziglang), which
# links against the glibc version named in its target from any Linux host:
# manylinux2014 (glibc 2.17) for x86_64 and aarch64 alike. The Makefile sets
# the environment this reads, which also reaches the try_compile projects:
#   BRISKLET_ZIG         the zig program
#   BRISKLET_ZIG_TARGET  e.g. x86_64-linux-gnu.2.17
set(CMAKE_SYSTEM_NAME Linux)
string(REGEX MATCH "^[^-]+" CMAKE_SYSTEM_PROCESSOR "$ENV{BRISKLET_ZIG_TARGET}")
set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/zig-c++)
set(CMAKE_AR ${CMAKE_CURRENT_LIST_DIR}/zig-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${CMAKE_CURRENT_LIST_DIR}/zig-ranlib CACHE FILEPATH "")
