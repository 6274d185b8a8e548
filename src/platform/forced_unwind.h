// The forced unwind with which the C library ends a thread (pthread_exit,
// and CPython ending a thread that takes the interpreter lock while the
// interpreter finalises). It must never be swallowed: every catch-all in a
// thread body catches it first and rethrows it, and it must not cross a
// noexcept frame. Header-only.
#pragma once

#include <cxxabi.h>

namespace brisklet {

using ForcedUnwind = abi::__forced_unwind;

}  // namespace brisklet

// Marks a function whose handler catches ForcedUnwind. The forced unwind of
// pthread_exit carries no C++ object, so the sanitizer's check of the
// handler's reference binding would report a null reference there.
#define BRISKLET_CATCHES_FORCED_UNWIND __attribute__((no_sanitize("null")))
