#include "python/listing.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

#include "python/binding.h"
#include "python/text.h"

namespace brisklet {
namespace {

// The keys in the order every dict shows them.
enum Field : size_t {
  kId,
  kName,
  kSchedule,
  kEnabled,
  kRunCount,
  kErrorCount,
  kLastRunAt,
  kNextRunAt,
  kMaxRetries,
  kLastError,
  kRetryBackoff,
  kTimeout,
  kMaxInstances,
  kRunning,
  kCoalescedCount,
  kTimeoutCount,
  kPlainFieldCount,
  // cluster mode only:
  kKey = kPlainFieldCount,
  kClaimedElsewhereCount,
  kUnclaimedCount,
  kFieldCount,
};

constexpr const char* kFieldNames[] = {
    "id", "name", "schedule", "enabled", "run_count", "error_count", "last_run_at",
    "next_run_at", "max_retries", "last_error", "retry_backoff", "timeout",
    "max_instances", "running", "coalesced_count", "timeout_count", "key",
    "claimed_elsewhere_count", "unclaimed_count"};
static_assert(std::size(kFieldNames) == kFieldCount);

struct Templates {
  PyObject* keys[kFieldCount];  // interned
  PyObject* plain;
  PyObject* cluster;
};

PyRef seconds_float(Duration d) {
  return PyRef::steal(PyFloat_FromDouble(
      static_cast<double>(d.secs) + static_cast<double>(d.nanos) / kNanosPerSecond));
}

// Made on first use and kept for the life of the process (the module is
// never loaded in a second interpreter); null with an exception set on
// failure.
const Templates* templates() {
  static Templates made{};
  static bool ready = false;
  if (ready) return &made;
  PyRef keys[kFieldCount];
  for (size_t i = 0; i < kFieldCount; ++i) {
    keys[i] = PyRef::steal(PyUnicode_InternFromString(kFieldNames[i]));
    if (!keys[i]) return nullptr;
  }
  // Each key's most common value: None for the id, name and schedule too,
  // which every dict sets.
  const JobOptions defaults;
  PyRef values[kFieldCount];
  for (PyRef& value : values) value = PyRef::borrow(Py_None);
  values[kEnabled] = PyRef::borrow(Py_True);  // every job not paused
  PyRef zero = PyRef::steal(PyLong_FromLong(0));
  for (Field count : {kRunCount, kErrorCount, kRunning, kCoalescedCount, kTimeoutCount,
                      kClaimedElsewhereCount, kUnclaimedCount}) {
    values[count] = PyRef::borrow(zero.get());
  }
  values[kMaxRetries] = PyRef::steal(PyLong_FromUnsignedLong(defaults.max_retries));
  values[kRetryBackoff] = seconds_float(defaults.retry_backoff);
  values[kMaxInstances] = PyRef::steal(PyLong_FromUnsignedLong(defaults.max_instances));
  // Filled by insertion, so that copies take the fast path of a dict
  // without deleted entries.
  PyRef plain = PyRef::steal(PyDict_New());
  if (!plain) return nullptr;
  for (size_t i = 0; i < kPlainFieldCount; ++i) {
    if (!values[i] || PyDict_SetItem(plain.get(), keys[i].get(), values[i].get()) != 0)
      return nullptr;
  }
  PyRef cluster = PyRef::steal(PyDict_Copy(plain.get()));
  if (!cluster) return nullptr;
  for (size_t i = kPlainFieldCount; i < kFieldCount; ++i) {
    if (!values[i] || PyDict_SetItem(cluster.get(), keys[i].get(), values[i].get()) != 0)
      return nullptr;
  }
  for (size_t i = 0; i < kFieldCount; ++i) made.keys[i] = keys[i].release();
  made.plain = plain.release();
  made.cluster = cluster.release();
  ready = true;
  return &made;
}

// The first 8 bytes of `id`, zero-padded, as a number that orders as the
// bytes do (std::string_view compares bytes as unsigned char).
uint64_t id_prefix(std::string_view id) {
  uint64_t prefix = 0;
  for (size_t i = 0; i < 8; ++i) {
    const uint64_t byte = i < id.size() ? static_cast<unsigned char>(id[i]) : 0;
    prefix = prefix << 8 | byte;
  }
  return prefix;
}

}  // namespace

std::optional<FixedValues> make_fixed_values(const JobRegistration& registration) {
  const JobOptions defaults;
  const JobOptions& options = registration.options;
  FixedValues fixed;
  fixed.id = new_str(registration.id);
  fixed.name = new_str(registration.name);
  fixed.schedule = new_str(registration.schedule);
  if (!fixed.id || !fixed.name || !fixed.schedule) return std::nullopt;
  // Each is made only where it differs from the template's, and then must be.
  const auto made = [](PyRef& slot, PyRef value) {
    slot = std::move(value);
    return static_cast<bool>(slot);
  };
  if ((options.max_retries != defaults.max_retries &&
       !made(fixed.max_retries,
             PyRef::steal(PyLong_FromUnsignedLong(options.max_retries)))) ||
      (options.retry_backoff != defaults.retry_backoff &&
       !made(fixed.retry_backoff, seconds_float(options.retry_backoff))) ||
      (options.timeout && !made(fixed.timeout, seconds_float(*options.timeout))) ||
      (options.max_instances != defaults.max_instances &&
       !made(fixed.max_instances,
             PyRef::steal(PyLong_FromUnsignedLong(options.max_instances)))) ||
      (registration.key && !made(fixed.key, new_str(*registration.key)))) {
    return std::nullopt;
  }
  return fixed;
}

PyRef job_dict(const FixedValues& fixed, const JobProgress& progress) {
  const Templates* t = templates();
  if (t == nullptr) return {};
  PyRef dict = PyRef::steal(PyDict_Copy(fixed.key ? t->cluster : t->plain));
  if (!dict) return {};
  // Each is true, or false with an exception set.
  const auto put = [&](Field field, PyObject* value) {
    return value != nullptr && PyDict_SetItem(dict.get(), t->keys[field], value) == 0;
  };
  const auto fixed_value = [&](Field field, const PyRef& value) {
    return !value || put(field, value.get());
  };
  const auto count = [&](Field field, uint64_t n) {
    if (n == 0) return true;
    PyRef value = PyRef::steal(PyLong_FromUnsignedLongLong(n));
    return put(field, value.get());
  };
  const auto text = [&](Field field, const std::optional<std::string>& shown) {
    if (!shown) return true;
    PyRef value = new_str(*shown);
    return put(field, value.get());
  };
  const bool ok =
      put(kId, fixed.id.get()) && put(kName, fixed.name.get()) &&
      put(kSchedule, fixed.schedule.get()) &&
      (progress.enabled || put(kEnabled, Py_False)) &&
      count(kRunCount, progress.run_count) &&
      count(kErrorCount, progress.error_count) &&
      text(kLastRunAt, progress.last_run_at) &&
      text(kNextRunAt, progress.next_run_at) &&
      fixed_value(kMaxRetries, fixed.max_retries) &&
      text(kLastError, progress.last_error) &&
      fixed_value(kRetryBackoff, fixed.retry_backoff) &&
      fixed_value(kTimeout, fixed.timeout) &&
      fixed_value(kMaxInstances, fixed.max_instances) &&
      count(kRunning, progress.running) &&
      count(kCoalescedCount, progress.coalesced_count) &&
      count(kTimeoutCount, progress.timeout_count) &&
      (!fixed.key || (put(kKey, fixed.key.get()) &&
                      count(kClaimedElsewhereCount, progress.claimed_elsewhere_count) &&
                      count(kUnclaimedCount, progress.unclaimed_count)));
  if (!ok) return {};
  return dict;
}

PyRef ListingCache::list(const JobRegistry& registry) {
  if (busy_) {
    // Called again while this listing makes its dicts: by a finaliser that a
    // collection ran, or by another thread while a finaliser let go of the
    // interpreter lock. That listing makes everything afresh and leaves this
    // cache to the one using it.
    ListingCache fresh;
    return fresh.list(registry);
  }
  busy_ = true;
  struct Done {
    bool& busy;
    ~Done() { busy = false; }
  } done{busy_};

  const uint64_t listing = ++listings_;
  JobListing snapshot = registry.snapshot_since(next_entry_);
  jobs_.reserve(jobs_.size() + snapshot.unseen.size());
  for (const JobListing::Unseen& unseen : snapshot.unseen) {
    std::optional<FixedValues> fixed = make_fixed_values(unseen.registration);
    if (!fixed) return {};
    std::optional<std::string_view> id = utf8_view(fixed->id.get());
    if (!id) return {};
    // Already there when a failed listing made it before.
    CachedJob& job = jobs_[unseen.entry];
    order_stale_ = true;
    job.fixed = *std::move(fixed);
    job.id = *id;
    job.progress = &unseen.progress;
    job.seen_in = listing;
  }
  for (const JobListing::Seen& seen : snapshot.seen) {
    auto it = jobs_.find(seen.entry);
    if (it == jobs_.end()) {
      // Every entry numbered below next_entry_ was made on an earlier listing.
      raise_error(internal_error("list_jobs: no listing ever saw registry entry " +
                                 std::to_string(seen.entry)));
      return {};
    }
    it->second.progress = &seen.progress;
    it->second.seen_in = listing;
  }
  next_entry_ = snapshot.next_entry;

  const size_t count = snapshot.seen.size() + snapshot.unseen.size();
  if (jobs_.size() != count) {
    // The jobs removed since the last listing.
    std::erase_if(jobs_, [&](const auto& item) { return item.second.seen_in != listing; });
    order_stale_ = true;
  }
  if (order_stale_) {
    // Sorted on the ids' first bytes, held in place, so that most
    // comparisons read no job.
    struct Keyed {
      uint64_t prefix;
      CachedJob* job;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(jobs_.size());
    for (auto& [entry, job] : jobs_) keyed.push_back({id_prefix(job.id), &job});
    std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
      if (a.prefix != b.prefix) return a.prefix < b.prefix;
      return a.job->id < b.job->id;
    });
    std::vector<CachedJob*> order;
    order.reserve(keyed.size());
    for (const Keyed& k : keyed) order.push_back(k.job);
    by_id_ = std::move(order);
    order_stale_ = false;
  }

  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(by_id_.size())));
  if (!list) return {};
  for (size_t i = 0; i < by_id_.size(); ++i) {
    CachedJob& job = *by_id_[i];
    PyRef dict = job_dict(job.fixed, *job.progress);
    if (!dict) return {};
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), dict.release());  // steals
  }
  return list;
}

}  // namespace brisklet
