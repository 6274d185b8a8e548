// Handing coroutines to their event loops. A worker that called a job and
// got an awaitable back queues it here (hand_off) instead of awaiting it; when
// the worker closes its batch, flush_handoffs gives everything it queued to
// the loop's Dispatcher (brisklet._aio) in one call, which sends each event
// loop its share in one thread-safe call. From then on the execution lives
// in a capsule the loop holds: the loop reports how each attempt ended
// through brisklet._settle (which books the execution, or answers the
// backoff before the next attempt) and calls the job again through
// brisklet._call_again.
//
// Threads and locks: everything here requires the interpreter lock and no
// brisklet mutex held. hand_off and flush_handoffs run on a worker inside its
// batch; _settle and _call_again on the loop's thread (or on the thread that
// closes the dispatcher, for a loop that stopped). Booking takes the
// in-flight mutex, then the registry mutex, each alone.
#pragma once

#include <Python.h>

#include "python/callback.h"
#include "python/py_ref.h"
#include "registry/callback.h"

namespace brisklet {

class LoopContext;

// Queues `awaitable` (what one attempt of `callback` returned) for its loop
// and answers AttemptResult::taken_over(); a failure to queue it is the
// attempt's failure (reported and answered as such).
AttemptResult hand_off(const PyCallback& callback, const Attempt& attempt,
                       PyRef awaitable);

// Whether the calling worker queued awaitables not yet flushed.
bool handoffs_pending() noexcept;

// Gives the calling worker's queued awaitables to the dispatcher of
// `context`. Never fails: an execution that cannot be handed over is booked
// as failed.
void flush_handoffs(LoopContext& context) noexcept;

// On a worker as it ends, with the interpreter lock: frees its (empty) queue.
void release_handoff_queue() noexcept;

// brisklet._settle and brisklet._call_again, for the module's method table.
extern PyMethodDef kHandoffMethods[];

}  // namespace brisklet
