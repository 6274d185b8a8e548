// The dicts of Scheduler.list_jobs(). Each is a copy of one of two templates
// (the keys in their order, each with its most common value; the cluster one
// has key and claimed_elsewhere_count too) with the job's own values set over
// it: a dict is never resized, and a value equal to the template's costs
// nothing. What never changes for a job (id, name, schedule text, options,
// key) is made into Python objects once, when a listing first sees the job,
// and kept in the scheduler's ListingCache while the job stays registered.
//
// Everything here requires the interpreter lock and is called with no
// brisklet mutex held.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "python/py_ref.h"
#include "registry/registry.h"

namespace brisklet {

// A job's values that never change, as Python objects.
struct FixedValues {
  PyRef id;
  PyRef name;
  PyRef schedule;
  // Null where the job's value is the template's.
  PyRef max_retries;
  PyRef retry_backoff;
  PyRef timeout;
  PyRef max_instances;
  // Cluster mode only; a job without a key is listed without the cluster keys.
  PyRef key;
};

// Nothing, with an exception set, on failure.
std::optional<FixedValues> make_fixed_values(const JobRegistration& registration);

// One job's dict; null with an exception set on failure.
PyRef job_dict(const FixedValues& fixed, const JobProgress& progress);

// A scheduler's list_jobs(): its jobs' fixed values, by registry entry, and
// their order by id, kept from one listing to the next.
class ListingCache {
 public:
  // Every job of `registry`, as a list of dicts sorted by id; null with an
  // exception set on failure.
  PyRef list(const JobRegistry& registry);

 private:
  struct CachedJob {
    FixedValues fixed;
    std::string_view id;  // the UTF-8 of fixed.id, owned by that str
    uint64_t seen_in = 0;  // the number of the last listing that saw it
    // The listing's copy; valid only while list() runs.
    const JobProgress* progress = nullptr;
  };

  std::unordered_map<uint64_t, CachedJob> jobs_;  // by registry entry
  std::vector<CachedJob*> by_id_;                 // every job of jobs_, by id
  bool order_stale_ = false;                      // jobs_ changed since by_id_
  uint64_t next_entry_ = 0;  // the entries numbered below it are in jobs_
  uint64_t listings_ = 0;
  bool busy_ = false;  // list() is running
};

}  // namespace brisklet
