// The job's callable as the registry and the workers see it: an opaque,
// shared handle. The registry entry holds one reference; a worker holds
// another for the duration of an execution. The Python implementation lives
// in the extension; C++ tests substitute doubles.
#pragma once

#include <optional>
#include <string>

namespace brisklet {

class Callback {
 public:
  virtual ~Callback() = default;

  // One attempt: call the callable with no arguments. Returns nothing on
  // success, the failure text otherwise. Runs on a worker, without any
  // brisklet mutex held and without the interpreter lock (the
  // implementation takes it itself).
  virtual std::optional<std::string> call_once() = 0;
};

}  // namespace brisklet
