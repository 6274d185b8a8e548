// Capturing a job's failure: the text stored as the job's last_error, and
// the report through logging (logger "brisklet.job") with its traceback.
// Requires the interpreter lock; no brisklet mutex held.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

#include "registry/callback.h"

namespace brisklet {

// Failure texts longer than this many characters are cut (with a marker)
// before they are stored as the job's last_error; the traceback reported
// through logging keeps the whole message.
inline constexpr Py_ssize_t kMaxFailureTextChars = 2000;

// Right after a call of `callable` (the job `name`) failed: takes the
// pending exception, reports it (with its traceback) through logging as the
// given attempt's failure, and returns the failure text "<type qualname>:
// <str(exception)>", cut at kMaxFailureTextChars. Leaves no exception
// pending, whatever the exception or the logging configuration.
std::string capture_failure(PyObject* callable, std::string_view name,
                            const Attempt& attempt);

}  // namespace brisklet
