// The claim book (executor/claims.h) as brisklet.cluster's coordinator
// thread sees it: a capsule for one scheduler's book, and the module
// functions that take its work and give its answers. brisklet._claims_take
// waits with the interpreter lock released; the others are quick.
//
// Threads and locks: any Python thread holding the interpreter lock; the
// book's mutex is taken inside these calls, never held across Python.
#pragma once

#include <Python.h>

#include <memory>

#include "executor/claims.h"
#include "python/py_ref.h"

namespace brisklet {

// A new capsule that holds a reference to `book`, or null with an
// exception set.
PyRef claim_feed_capsule(std::shared_ptr<ClaimBook> book);

// brisklet._claims_take, _claims_answer, _leases_answer, _claims_failed,
// _leases_failed, _claims_unclaimed, for the module's method table.
extern PyMethodDef kClaimFeedMethods[];

}  // namespace brisklet
