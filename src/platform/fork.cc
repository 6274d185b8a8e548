/*
 * Registers fork handlers with pthread_atfork, and reports success only when it returns zero.
 */
#include "platform/fork.h"

#include <pthread.h>

namespace brisklet {

bool on_fork(void (*prepare)(), void (*parent)(), void (*child)()) {
  return pthread_atfork(prepare, parent, child) == 0;
}

}  // namespace brisklet
