/*
 * Exposes one scheduler's ClaimBook to Python as a capsule plus six module functions. The capsule
 * owns a heap-allocated shared_ptr, so the book lives as long as any capsule for it does. Every
 * function first recovers the book from its capsule argument and fails with the capsule's
 * exception if the argument is not one. _claims_take waits for work with the interpreter lock
 * released, and the answer functions are matched by position to the claims and leases of the last
 * take.
 */
#include "python/claim_feed.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace brisklet {
namespace {

// The capsule's name. For a non-capsule or a capsule with any other name, PyCapsule_GetPointer
// returns null with an exception set, and that is how book_of rejects a wrong argument.
constexpr const char kCapsuleName[] = "brisklet.ClaimBook";

// Capsule destructor: frees the shared_ptr that claim_feed_capsule allocated, which drops this
// capsule's hold on the book.
void destroy_capsule(PyObject* capsule) {
  delete static_cast<std::shared_ptr<ClaimBook>*>(
      PyCapsule_GetPointer(capsule, kCapsuleName));
}

// Borrowed pointer to the book, valid while the capsule argument is alive; null with the capsule's
// exception pending.
ClaimBook* book_of(PyObject* capsule) {
  auto* held =
      static_cast<std::shared_ptr<ClaimBook>*>(PyCapsule_GetPointer(capsule, kCapsuleName));
  return held != nullptr ? held->get() : nullptr;
}

// A new str decoded from the key's UTF-8 bytes; null with UnicodeDecodeError pending if the bytes
// are not valid UTF-8.
PyRef text(const std::string& value) {
  return PyRef::steal(
      PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
}

// A list of tuples made by `item`, or null with an exception set.
template <class T, class Make>
PyRef list_of(const std::vector<T>& values, Make item) {
  // Items start out null. On any failure the half-filled list is released by its PyRef, which is
  // harmless because the list never escaped.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return {};
  for (size_t i = 0; i < values.size(); ++i) {
    PyRef tuple = item(values[i]);
    if (!tuple) return {};
    // PyList_SetItem steals the tuple's reference, hence release() rather than get().
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), tuple.release());
  }
  return list;
}

// brisklet._claims_take(feed, timeout): waits up to `timeout` seconds for
// work; (claims, leases, releases) as lists of (key, tick, limit),
// (key, limit) and (key, slot), or None once the book is closed and empty.
PyObject* claims_take(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_SetString(PyExc_TypeError, "_claims_take(feed, timeout)");
    return nullptr;
  }
  ClaimBook* book = book_of(args[0]);
  if (book == nullptr) return nullptr;
  const double timeout = PyFloat_AsDouble(args[1]);
  if (timeout == -1.0 && PyErr_Occurred()) return nullptr;
  const Clock& clock = system_clock();
  // Negative timeouts become 0 and large ones 3600 seconds; NaN and infinities also become 0, so
  // they poll without waiting. Example: 2.5 gives 2,500,000,000 ns, which the next line splits
  // into Duration{2, 500000000}.
  const double bounded = std::isfinite(timeout) ? std::clamp(timeout, 0.0, 3600.0) : 0.0;
  const auto nanos = static_cast<uint64_t>(bounded * 1e9);
  // If the deadline would overflow the clock, it falls back to now, which again means no wait.
  const Instant until =
      checked_add(clock.monotonic_now(),
                  Duration{nanos / kNanosPerSecond, static_cast<uint32_t>(nanos % kNanosPerSecond)})
          .value_or(clock.monotonic_now());
  std::optional<ClaimWork> work;
  // The wait runs without the interpreter lock so other Python threads keep running; nothing
  // Python is touched until the lock is retaken.
  Py_BEGIN_ALLOW_THREADS
  work = book->take_work(until, clock);
  Py_END_ALLOW_THREADS
  if (!work) return Py_NewRef(Py_None);
  // Py_BuildValue's O adds its own reference to the key, so the key's PyRef still drops its one. A
  // key that fails to convert yields a null tuple, and so a null list.
  PyRef claims = list_of(work->claims, [](const TickClaim& c) {
    PyRef key = text(c.key);
    return key ? PyRef::steal(Py_BuildValue("(OLI)", key.get(), static_cast<long long>(c.tick),
                                            static_cast<unsigned>(c.limit)))
               : PyRef();
  });
  if (!claims) return nullptr;
  PyRef leases = list_of(work->leases, [](const LeaseRequest& r) {
    PyRef key = text(r.key);
    return key ? PyRef::steal(Py_BuildValue("(OI)", key.get(), static_cast<unsigned>(r.limit)))
               : PyRef();
  });
  if (!leases) return nullptr;
  PyRef releases = list_of(work->releases, [](const RunningLease& l) {
    PyRef key = text(l.key);
    return key ? PyRef::steal(Py_BuildValue("(OI)", key.get(), static_cast<unsigned>(l.slot)))
               : PyRef();
  });
  if (!releases) return nullptr;
  // PyTuple_Pack adds its own references to the three lists; the PyRefs then drop theirs.
  return PyTuple_Pack(3, claims.get(), leases.get(), releases.get());
}

// A slot: None, or an int in 0..2**32-1.
bool read_slot(PyObject* value, std::optional<uint32_t>& slot) {
  if (value == Py_None) {
    slot.reset();
    return true;
  }
  // bool is an int subclass, so True and False are rejected explicitly rather than read as slots 1
  // and 0.
  if (!PyLong_Check(value) || PyBool_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "a lease slot must be an int or None");
    return false;
  }
  // Negative ints raise OverflowError here, which the PyErr_Occurred check catches. Values from
  // 2**32 up to 2**64-1 pass this call and are caught by the range check.
  const unsigned long long number = PyLong_AsUnsignedLongLong(value);
  if (PyErr_Occurred()) return false;
  if (number > UINT32_MAX) {
    PyErr_SetString(PyExc_ValueError, "lease slot out of range");
    return false;
  }
  slot = static_cast<uint32_t>(number);
  return true;
}

// Accepts any iterable and copies it into a fresh list that only this call holds, so the loops
// below can index it directly.
PyRef as_list(PyObject* value) {
  return PyRef::steal(PySequence_List(value));
}

// brisklet._claims_answer(feed, answers): (won, slot) for each claim of
// the last take, in order.
PyObject* claims_answer(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_SetString(PyExc_TypeError, "_claims_answer(feed, answers)");
    return nullptr;
  }
  ClaimBook* book = book_of(args[0]);
  if (book == nullptr) return nullptr;
  PyRef list = as_list(args[1]);
  if (!list) return nullptr;
  // All answers are parsed before the book sees any, so a malformed item leaves the book
  // untouched.
  std::vector<ClaimAnswer> answers;
  const Py_ssize_t n = PyList_Size(list.get());
  answers.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Borrowed item; the list keeps it alive for this iteration.
    PyObject* item = PyList_GetItem(list.get(), i);
    if (!PyTuple_Check(item) || PyTuple_Size(item) != 2) {
      PyErr_SetString(PyExc_TypeError, "a claim answer is a (won, slot) tuple");
      return nullptr;
    }
    ClaimAnswer answer;
    // Any truthy object counts as won; an exception raised by its __bool__ aborts the call.
    const int won = PyObject_IsTrue(PyTuple_GetItem(item, 0));
    if (won < 0) return nullptr;
    answer.won = won == 1;
    if (!read_slot(PyTuple_GetItem(item, 1), answer.slot)) return nullptr;
    answers.push_back(answer);
  }
  // A false result from the book is reported as a count mismatch with the last take.
  if (!book->answer_claims(answers)) {
    PyErr_SetString(PyExc_ValueError, "one answer is needed for each claim taken");
    return nullptr;
  }
  return Py_NewRef(Py_None);
}

// brisklet._leases_answer(feed, slots): a slot or None for each lease of
// the last take, in order.
PyObject* leases_answer(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_SetString(PyExc_TypeError, "_leases_answer(feed, slots)");
    return nullptr;
  }
  ClaimBook* book = book_of(args[0]);
  if (book == nullptr) return nullptr;
  PyRef list = as_list(args[1]);
  if (!list) return nullptr;
  std::vector<std::optional<uint32_t>> slots;
  const Py_ssize_t n = PyList_Size(list.get());
  slots.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    std::optional<uint32_t> slot;
    if (!read_slot(PyList_GetItem(list.get(), i), slot)) return nullptr;
    slots.push_back(slot);
  }
  if (!book->answer_leases(slots)) {
    PyErr_SetString(PyExc_ValueError, "one answer is needed for each lease taken");
    return nullptr;
  }
  return Py_NewRef(Py_None);
}

// METH_O: `feed` is the single argument.
PyObject* claims_failed(PyObject*, PyObject* feed) {
  ClaimBook* book = book_of(feed);
  if (book == nullptr) return nullptr;
  book->claims_failed();
  return Py_NewRef(Py_None);
}

PyObject* leases_failed(PyObject*, PyObject* feed) {
  ClaimBook* book = book_of(feed);
  if (book == nullptr) return nullptr;
  book->leases_failed();
  return Py_NewRef(Py_None);
}

PyObject* claims_unclaimed(PyObject*, PyObject* feed) {
  ClaimBook* book = book_of(feed);
  if (book == nullptr) return nullptr;
  // The book's unclaimed_total() as a Python int.
  return PyLong_FromUnsignedLongLong(book->unclaimed_total());
}

// METH_FASTCALL functions have a different signature from PyCFunction. Casting through void(*)()
// moves between the two pointer types without a direct function-pointer cast, and the
// METH_FASTCALL flag in the table tells the interpreter which signature to call with.
template <auto F>
PyCFunction fast() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

}  // namespace

PyRef claim_feed_capsule(std::shared_ptr<ClaimBook> book) {
  // Heap-allocates a shared_ptr holding the book, so the capsule owns one reference to it. If
  // PyCapsule_New fails, no capsule destructor will ever run, so the copy is deleted here instead.
  auto* held = new std::shared_ptr<ClaimBook>(std::move(book));
  PyRef capsule = PyRef::steal(PyCapsule_New(held, kCapsuleName, destroy_capsule));
  if (!capsule) delete held;
  return capsule;
}

// Null-terminated method table. The take and the two answer entries go through fast<> with
// METH_FASTCALL; the three one-argument entries use METH_O.
PyMethodDef kClaimFeedMethods[] = {
    {"_claims_take", fast<claims_take>(), METH_FASTCALL, nullptr},
    {"_claims_answer", fast<claims_answer>(), METH_FASTCALL, nullptr},
    {"_leases_answer", fast<leases_answer>(), METH_FASTCALL, nullptr},
    {"_claims_failed", claims_failed, METH_O, nullptr},
    {"_leases_failed", leases_failed, METH_O, nullptr},
    {"_claims_unclaimed", claims_unclaimed, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace brisklet
