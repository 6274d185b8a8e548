// One attempt of a job registered from Python, as a worker runs it inside
// its batch: the call, the capture of its failure, and the hand-over of a
// coroutine it returned to its event loop.
#include <utility>

#include "python/callback.h"
#include "python/handoff.h"
#include "python/lifetime.h"
#include "python/loop_context.h"
#include "python/worker_thread.h"

namespace brisklet {

AttemptResult PyCallback::call_once(const Attempt& attempt) {
  // The worker's batch holds the interpreter lock, unless the interpreter is
  // exiting and no longer lets jobs in; a batch that began before the exit
  // calls nothing more once it began (retries without a backoff included).
  if (!worker_holds_interpreter() || interpreter_exiting()) {
    return AttemptResult::failed(kInterpreterExitingMessage);
  }
  // The coroutines queued so far must not wait for a call that may block.
  if (!coroutine_function_ && handoffs_pending()) {
    if (LoopContext* context = current_loop_context()) flush_handoffs(*context);
  }
  PyRef value = PyRef::steal(call());
  if (!value) return AttemptResult::failed(capture_failure(*this, attempt));
  if (!is_awaitable(value.get())) return AttemptResult::success();  // not looked at
  // Awaited on its event loop, which books the execution when it ends.
  return hand_off(*this, attempt, std::move(value));
}

}  // namespace brisklet
