// Handlers around every fork() of the process (pthread_atfork). `prepare`
// runs in the parent just before the fork, `parent` in the parent after it,
// `child` in the child after it, where the forking thread is the only
// thread and no Python code has run yet. Handlers registered later prepare
// earlier and finish later, so a layer registered above another wraps it.
// Call from any thread; the handlers run on the forking thread.
#pragma once

namespace brisklet {

// False when the C library could not record the handlers (out of memory).
bool on_fork(void (*prepare)(), void (*parent)(), void (*child)());

}  // namespace brisklet
