// Which process image the executor's threads run in. fork() copies only the
// calling thread; a loop or worker that finds itself in the child (its own
// thread made the fork, from a job or a signal handler) must leave the
// copied loop alone. The count changes in the child, right after fork().
// Any thread, lock-free.
#pragma once

#include <cstdint>

namespace brisklet {

uint64_t fork_generation() noexcept;

// Called once in each child process, in the fork's child handler.
void note_forked_child() noexcept;

}  // namespace brisklet
