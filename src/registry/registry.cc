#include "registry/registry.h"

#include <exception>
#include <functional>
#include <limits>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/mutex.h"
#include "cron/next_run.h"
#include "platform/adaptive_mutex.h"
#include "platform/random.h"
#include "registry/seeded_hash.h"

namespace brisklet {
namespace {

using u128 = unsigned __int128;

constexpr Instant kLatestInstant{std::numeric_limits<uint64_t>::max(),
                                 kNanosPerSecond - 1};

u128 to_nanos(Instant at) { return u128{at.secs} * kNanosPerSecond + at.nanos; }

std::optional<Instant> from_nanos(u128 ns) {
  const u128 secs = ns / kNanosPerSecond;
  if (secs > std::numeric_limits<uint64_t>::max()) return std::nullopt;
  return Instant{static_cast<uint64_t>(secs),
                 static_cast<uint32_t>(ns % kNanosPerSecond)};
}

std::string decimal(u128 v) {
  char buf[40];
  char* end = buf + sizeof buf;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  return std::string(p, end);
}

// The whole Unix seconds of `wall` + `ahead`, nanoseconds included before
// the cut, so the text names the tick's own second, never the one before it
// (a clock set before 1970 reads 0). In 128 bits, so no period is too long
// to be written out.
std::string unix_seconds_text(WallTime wall, Duration ahead) {
  const u128 base =
      wall.secs < 0 ? 0 : static_cast<u128>(wall.secs) * kNanosPerSecond + wall.nanos;
  return decimal((base + u128{ahead.secs} * kNanosPerSecond + ahead.nanos) /
                 kNanosPerSecond);
}

Error overflow_error() { return internal_error(kOverflowMessage); }

// The first instant of the grid due + m * period (m >= 1) strictly after
// now, so missed ticks are skipped and the phase is kept. Where that point
// cannot be represented (or lies more than 2^64 - 1 ns past the previous
// grid point), the grid is abandoned for now + period.
Result<Instant> advance_interval(Instant due, Instant now, uint64_t period_secs) {
  const Duration period = Duration::seconds(period_secs);
  auto restart = [&]() -> Result<Instant> {
    std::optional<Instant> next = checked_add(now, period);
    if (!next) return overflow_error();
    return *next;
  };
  std::optional<Instant> next = checked_add(due, period);
  if (!next) return restart();
  if (*next > now) return *next;

  const u128 period_ns = u128{period_secs} * kNanosPerSecond;
  const u128 behind = to_nanos(now) - to_nanos(*next);
  const u128 periods = behind / period_ns + 1;
  u128 step = 0;
  if (__builtin_mul_overflow(period_ns, periods, &step)) {
    step = std::numeric_limits<u128>::max();
  }
  step = std::min<u128>(step, std::numeric_limits<uint64_t>::max());
  std::optional<Instant> target = from_nanos(to_nanos(*next) + step);
  // A capped step may fall short of now; a due time in the past would make
  // every following pass fire the job again, so restart the grid instead.
  if (!target || *target <= now) return restart();
  return *target;
}

// A keyed (cluster) interval job's next tick: the first multiple of the
// period, in Unix seconds, after both the wall clock's now and the tick just
// taken, so that every replica, whenever it started, ticks on the same
// seconds.
Result<NextTick> next_epoch_tick(uint64_t period, std::optional<int64_t> previous_tick,
                                 const Clock& clock) {
  const Instant now = clock.monotonic_now();
  const WallTime wall = clock.wall_now();
  using i128 = __int128;
  const i128 p = period;
  i128 k = wall.secs / p;
  if (wall.secs < 0 && k * p != wall.secs) --k;  // floor
  ++k;
  if (previous_tick) k = std::max(k, *previous_tick / p + 1);
  const i128 tick = k * p;
  if (tick > std::numeric_limits<int64_t>::max()) return overflow_error();
  const i128 ahead_ns = (tick - wall.secs) * kNanosPerSecond - wall.nanos;
  const Duration ahead{static_cast<uint64_t>(ahead_ns / kNanosPerSecond),
                       static_cast<uint32_t>(ahead_ns % kNanosPerSecond)};
  const std::optional<Instant> due = checked_add(now, ahead);
  if (!due) return overflow_error();
  const auto unix = static_cast<int64_t>(tick);
  return NextTick{*due, std::to_string(unix), unix};
}

// The job's next tick: with no previous due instant the first one (an
// interval job one period from now), otherwise the one after `previous`
// (whose own tick, on a wall-clock grid, is `previous_tick`). A cron job is
// ticked in `zone`; a keyed interval job on the epoch's grid.
Result<NextTick> next_tick(const Job& job, std::optional<Instant> previous,
                           std::optional<int64_t> previous_tick, const Clock& clock,
                           const TimeZone& zone) {
  const Schedule& schedule = job.schedule;
  const Instant now = clock.monotonic_now();
  if (const auto* once = std::get_if<OneOff>(&schedule)) {
    // Due at its time, or at once when that has passed. A keyed one names
    // its whole second to the replicas.
    const WallTime wall = clock.wall_now();
    Duration ahead;
    if (once->when > wall) {
      const __int128 ns =
          (static_cast<__int128>(once->when.secs) - wall.secs) * kNanosPerSecond +
          once->when.nanos - wall.nanos;
      const __int128 cap = static_cast<__int128>(UINT64_MAX) * kNanosPerSecond;
      const __int128 bounded = ns < cap ? ns : cap;
      ahead = Duration{static_cast<uint64_t>(bounded / kNanosPerSecond),
                       static_cast<uint32_t>(bounded % kNanosPerSecond)};
    }
    std::optional<Instant> due = checked_add(now, ahead);
    if (!due) return overflow_error();
    std::optional<int64_t> tick;
    if (job.key) tick = once->when.secs;
    return NextTick{*due, unix_seconds_text(wall, ahead), tick};
  }
  if (const auto* interval = std::get_if<Interval>(&schedule)) {
    if (job.key) return next_epoch_tick(interval->period_secs, previous_tick, clock);
    Result<Instant> next = overflow_error();
    if (previous) {
      next = advance_interval(*previous, now, interval->period_secs);
    } else if (auto due = checked_add(now, Duration::seconds(interval->period_secs))) {
      next = *due;
    }
    if (!next) return std::move(next).take_error();
    const Duration ahead = saturating_sub(next.value(), now);
    return NextTick{next.value(), unix_seconds_text(clock.wall_now(), ahead),
                    std::nullopt};
  }
  // Cron always searches from the present, never from the old due time, so
  // missed occurrences are not made up.
  const auto& cron = std::get<CronSchedule>(schedule);
  return next_cron_tick(cron, cron.zone ? *cron.zone : zone, clock.wall_now(), now,
                        previous_tick);
}

std::string timeout_message(const std::optional<Duration>& timeout) {
  // Only a job replaced under the same id while an execution was in flight
  // can lack a timeout here; it is still booked so that its slot is freed.
  std::string limit = timeout ? " of " + format_duration(*timeout) : "";
  return "execution exceeded its timeout" + limit +
         "; the scheduler stopped waiting on it (the callback may still be running)";
}

// The planned start of a tick in Unix seconds: its grid second when it has
// one, else its due instant read on the wall clock.
double planned_unix(std::optional<int64_t> tick, Instant due, const Clock& clock) {
  if (tick) return static_cast<double>(*tick);
  const WallTime wall = clock.wall_now();
  const Instant now = clock.monotonic_now();
  const Duration behind = saturating_sub(now, due);
  const Duration ahead = saturating_sub(due, now);
  return static_cast<double>(wall.secs) + wall.nanos / 1e9 -
         (static_cast<double>(behind.secs) + behind.nanos / 1e9) +
         (static_cast<double>(ahead.secs) + ahead.nanos / 1e9);
}

double seconds_of(WallTime wall) {
  return static_cast<double>(wall.secs) + wall.nanos / 1e9;
}

}  // namespace

const char* event_name(OutcomeEvent::Kind kind) {
  switch (kind) {
    case OutcomeEvent::Kind::kExecuted:
      return "executed";
    case OutcomeEvent::Kind::kFailed:
      return "failed";
    case OutcomeEvent::Kind::kTimedOut:
      return "timed_out";
    case OutcomeEvent::Kind::kCoalesced:
      return "coalesced";
    case OutcomeEvent::Kind::kClaimedElsewhere:
      return "claimed_elsewhere";
    case OutcomeEvent::Kind::kUnclaimed:
      return "unclaimed";
  }
  return "executed";
}

struct JobRegistry::State {
  struct Entry {
    Job job;
    // When the next tick is due: its planned instant plus the jitter drawn
    // for it (the same without jitter). The index orders by next_due; the
    // schedule advances from planned_due.
    Instant next_due;
    Instant planned_due;
    // In the due index: not paused, and not a one-off that was taken.
    bool indexed = false;
    // A one-off whose tick was taken: removed once nothing of it runs.
    bool spent = false;
    // The Unix seconds of the tick next_due stands for, when it lies on a
    // wall-clock grid (cron, keyed interval); absent for a plain interval
    // and for a cron job's no-match fallback.
    std::optional<int64_t> tick;
    std::shared_ptr<Callback> callback;
    // The entry's number (JobListing), unique per entry: also the
    // tie-breaker in the due index.
    uint64_t seq = 0;
  };

  // Entries ordered by next due instant; the entry pointer is stable because
  // unordered_map nodes never move.
  struct DueKey {
    Instant due;
    uint64_t seq;
    Entry* entry;
    bool operator<(const DueKey& other) const {
      return std::tie(due, seq) < std::tie(other.due, other.seq);
    }
  };

  using Map = std::unordered_map<std::string, Entry, SeededHash, std::equal_to<>>;

  // Lock order: may be taken with the interpreter lock held; the in-flight
  // table's mutex may be taken inside it, never the reverse.
  mutable AdaptiveMutex mutex;
  Map jobs GUARDED_BY(mutex);
  std::set<DueKey> due_index GUARDED_BY(mutex);  // one key per entry
  // The keys of the keyed jobs, unique within the registry.
  std::unordered_set<std::string, SeededHash, std::equal_to<>> keys GUARDED_BY(mutex);
  uint64_t next_seq GUARDED_BY(mutex) = 0;
  // Jitter draws (splitmix64), seeded from the OS random source.
  uint64_t rng GUARDED_BY(mutex) = 0;
  std::vector<std::string> run_requests GUARDED_BY(mutex);
  // Outcome events not yet handed to the sink.
  std::vector<OutcomeEvent> events GUARDED_BY(mutex);
  std::shared_ptr<OutcomeSink> sink GUARDED_BY(mutex);

  void index_insert(Entry& entry) REQUIRES(mutex) {
    due_index.insert(DueKey{entry.next_due, entry.seq, &entry});
    entry.indexed = true;
  }

  void index_erase(Entry& entry) REQUIRES(mutex) {
    if (!entry.indexed) return;
    due_index.erase(DueKey{entry.next_due, entry.seq, nullptr});
    entry.indexed = false;
  }

  // `planned` delayed by a draw in [0, jitter) for a job with jitter.
  Instant jittered(const Job& job, Instant planned) REQUIRES(mutex) {
    if (!job.jitter || job.jitter->is_zero()) return planned;
    u128 span = u128{job.jitter->secs} * kNanosPerSecond + job.jitter->nanos;
    span = std::min<u128>(span, std::numeric_limits<uint64_t>::max());
    uint64_t z = (rng += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    const u128 offset = (u128{z} * span) >> 64;  // < span
    const auto ns = static_cast<uint64_t>(offset);
    return checked_add(planned, Duration{ns / kNanosPerSecond,
                                         static_cast<uint32_t>(ns % kNanosPerSecond)})
        .value_or(planned);
  }

  // Sets the entry's next tick (jittered) and indexes it.
  void set_next(Entry& entry, const NextTick& next) REQUIRES(mutex) {
    index_erase(entry);
    entry.planned_due = next.next_due;
    entry.next_due = jittered(entry.job, next.next_due);
    entry.tick = next.tick;
    entry.job.next_run_at = next.next_run_at;
    index_insert(entry);
  }

  void event(OutcomeEvent::Kind kind, const Job& job, double tick,
             std::optional<uint32_t> attempts, std::optional<Duration> duration,
             std::optional<std::string> error) REQUIRES(mutex) {
    events.push_back(OutcomeEvent{kind, job.id, job.name, tick, attempts, duration,
                                  std::move(error)});
  }

  // Moves the entry within the index without a new allocation.
  void reschedule(Entry& entry, Instant next_due) REQUIRES(mutex) {
    auto node = due_index.extract(DueKey{entry.next_due, entry.seq, nullptr});
    node.value().due = next_due;
    due_index.insert(std::move(node));
    entry.next_due = next_due;
  }

  // Starts an execution of the entry's job, or coalesces it at
  // max_instances. `on_started` runs with the deadline while the mutex is
  // held.
  TickResult start(Entry& entry, Instant pass_start,
                   const std::function<void(const std::optional<Instant>&)>& on_started,
                   bool listening, double planned) REQUIRES(mutex) {
    Job& job = entry.job;
    if (job.running >= job.max_instances) {
      ++job.coalesced_count;
      if (listening) {
        event(OutcomeEvent::Kind::kCoalesced, job, planned, 0, std::nullopt,
              std::nullopt);
      }
      TickResult coalesced;
      coalesced.kind = TickKind::kCoalesced;
      coalesced.planned = planned;
      coalesced.key = job.key;
      return coalesced;
    }
    ++job.running;
    std::optional<Instant> deadline;
    if (job.timeout) {
      // Saturates: a timeout too long to add is as good as none, and must
      // not stop the loop.
      deadline = checked_add(pass_start, *job.timeout).value_or(kLatestInstant);
    }
    if (on_started) {
      try {
        on_started(deadline);
      } catch (const std::exception&) {
        --job.running;  // the execution was never recorded, so it never ends
        throw;
      }
    }
    TickResult result;
    result.kind = TickKind::kStarted;
    result.deadline = deadline;
    result.planned = planned;
    if (job.key) {
      result.key = *job.key;
      result.patience = claim_patience(job.schedule);
      result.max_instances = job.max_instances;
    }
    return result;
  }

  // A one-off whose run is over leaves the table: its node goes to
  // `dropped`, destroyed by the caller after the mutex.
  void drop_spent(std::string_view id, std::vector<Map::node_type>& dropped)
      REQUIRES(mutex) {
    auto it = jobs.find(id);
    if (it == jobs.end()) return;
    index_erase(it->second);
    if (it->second.job.key) keys.erase(*it->second.job.key);
    dropped.push_back(jobs.extract(it));
  }

  Entry* find(std::string_view id) REQUIRES(mutex) {
    auto it = jobs.find(id);
    return it == jobs.end() ? nullptr : &it->second;
  }
  const Entry* find(std::string_view id) const REQUIRES(mutex) {
    auto it = jobs.find(id);
    return it == jobs.end() ? nullptr : &it->second;
  }
};

using RegistryLock = LockGuard<AdaptiveMutex>;

JobRegistry::JobRegistry(const Clock& clock, ZoneSource zone_source)
    : clock_(clock), zone_source_(zone_source), state_(std::make_unique<State>()) {
  uint64_t seed = 0;
  if (os_random_bytes(&seed, sizeof seed) != 0) {
    seed = clock.monotonic_now().nanos ^ static_cast<uint64_t>(clock.wall_now().secs);
  }
  RegistryLock lock(state_->mutex);
  state_->rng = seed;
}

JobRegistry::~JobRegistry() = default;

Result<std::string> JobRegistry::insert(Job job, std::shared_ptr<Callback> callback) {
  // The first tick (possibly a long cron search, after reading the zone) is
  // computed before the mutex is taken.
  Result<NextTick> tick =
      next_tick(job, std::nullopt, std::nullopt, clock_, local_zone());
  if (!tick) return std::move(tick).take_error();
  if (job.max_instances == 0) job.max_instances = 1;
  std::string id = job.id;

  // Both destroyed after the mutex is released.
  State::Entry dropped;  // an entry this insert replaces
  State::Entry failed;   // this insert's own entry, if indexing throws
  {
    RegistryLock lock(state_->mutex);
    if (job.key && state_->keys.contains(*job.key)) {
      const State::Entry* same = state_->find(id);
      if (same == nullptr || same->job.key != job.key) {
        return Error{ErrorKind::kInvalidValue,
                     "a job with key '" + *job.key +
                         "' is already registered; give each job of a cluster its "
                         "own key= (the replicas run each key's ticks once)"};
      }
    }
    auto [it, fresh] = state_->jobs.try_emplace(id);
    State::Entry& entry = it->second;
    if (!fresh) {
      state_->index_erase(entry);
      if (entry.job.key) state_->keys.erase(*entry.job.key);
      dropped = std::move(entry);
    }
    entry.job = std::move(job);
    entry.callback = std::move(callback);
    entry.seq = state_->next_seq++;
    entry.indexed = false;
    entry.spent = false;
    try {
      state_->set_next(entry, tick.value());
      if (entry.job.key) state_->keys.insert(*entry.job.key);
    } catch (const std::exception&) {
      // An entry missing from the index would never run and would break
      // reschedule(); drop it (its callback after the mutex) and fail.
      state_->index_erase(entry);
      failed = std::move(entry);
      state_->jobs.erase(it);
      throw;
    }
  }
  return id;
}

bool JobRegistry::remove(std::string_view id) {
  State::Map::node_type dropped;  // destroyed after the mutex is released
  {
    RegistryLock lock(state_->mutex);
    auto it = state_->jobs.find(id);
    if (it == state_->jobs.end()) return false;
    state_->index_erase(it->second);
    if (it->second.job.key) state_->keys.erase(*it->second.job.key);
    dropped = state_->jobs.extract(it);
  }
  return true;
}

std::vector<Job> JobRegistry::snapshot_all() const {
  std::vector<Job> jobs;
  RegistryLock lock(state_->mutex);
  jobs.reserve(state_->jobs.size());
  for (const auto& [id, entry] : state_->jobs) jobs.push_back(entry.job);
  return jobs;
}

JobRegistration registration_of(const Job& job) {
  return JobRegistration{
      job.id, job.name, describe(job.schedule),
      JobOptions{job.max_retries, job.retry_backoff, job.timeout, job.max_instances,
                 job.jitter},
      job.key};
}

JobProgress progress_of(const Job& job) {
  return JobProgress{job.enabled,         job.run_count,       job.error_count,   job.last_run_at,
                     job.next_run_at,     job.last_error,    job.running,
                     job.coalesced_count, job.timeout_count, job.claimed_elsewhere_count,
                     job.unclaimed_count};
}

JobListing JobRegistry::snapshot_since(uint64_t since) const {
  JobListing listing;
  RegistryLock lock(state_->mutex);
  listing.next_entry = state_->next_seq;
  // Sized for the common cases: a first listing, and one after which no job
  // was added.
  if (since == 0) {
    listing.unseen.reserve(state_->jobs.size());
  } else {
    listing.seen.reserve(state_->jobs.size());
  }
  for (const auto& [id, entry] : state_->jobs) {
    if (entry.seq < since) {
      listing.seen.push_back({entry.seq, progress_of(entry.job)});
    } else {
      listing.unseen.push_back(
          {entry.seq, registration_of(entry.job), progress_of(entry.job)});
    }
  }
  return listing;
}

Duration claim_patience(const Schedule& schedule) {
  // Periods are whole seconds: only a one-second interval has less than two.
  const auto* interval = std::get_if<Interval>(&schedule);
  if (interval != nullptr && interval->period_secs < 2) return Duration::millis(500);
  return Duration::seconds(1);
}

std::vector<UpcomingTick> JobRegistry::upcoming_keyed_ticks(Instant after,
                                                            Instant until) const {
  std::vector<UpcomingTick> ticks;
  RegistryLock lock(state_->mutex);
  auto it = state_->due_index.upper_bound(State::DueKey{after, UINT64_MAX, nullptr});
  for (; it != state_->due_index.end(); ++it) {
    const State::DueKey& key = *it;
    if (key.due > until) break;
    const Job& job = key.entry->job;
    if (!job.key || !key.entry->tick) continue;
    ticks.push_back(UpcomingTick{*job.key, *key.entry->tick, job.max_instances, key.due,
                                 claim_patience(job.schedule)});
  }
  return ticks;
}

std::vector<std::string> JobRegistry::due_job_ids(Instant pass_start) const {
  std::vector<std::string> ids;
  RegistryLock lock(state_->mutex);
  for (const State::DueKey& key : state_->due_index) {
    if (key.due > pass_start) break;
    ids.push_back(key.entry->job.id);
  }
  return ids;
}

Result<TickResult> JobRegistry::take_due_tick(
    std::string_view id, Instant pass_start, const TimeZone& zone,
    const std::function<void(const std::optional<Instant>&)>& on_started) {
  RegistryLock lock(state_->mutex);
  State::Entry* entry = state_->find(id);
  // Paused (or a one-off taken) since the pass collected it.
  if (entry == nullptr || !entry->indexed) return TickResult{};

  const std::optional<int64_t> taken = entry->tick;
  const double planned =
      listening() ? planned_unix(taken, entry->planned_due, clock_) : 0;
  if (std::holds_alternative<OneOff>(entry->job.schedule)) {
    state_->index_erase(*entry);
    entry->spent = true;
    entry->job.next_run_at.reset();
  } else {
    Result<NextTick> next =
        next_tick(entry->job, entry->planned_due, taken, clock_, zone);
    if (!next) return std::move(next).take_error();
    entry->planned_due = next.value().next_due;
    state_->reschedule(*entry, state_->jittered(entry->job, next.value().next_due));
    entry->job.next_run_at = std::move(next.value().next_run_at);
    entry->tick = next.value().tick;
    // A cron job that was due only because its search found nothing (the
    // 365-day look again) is looked at again, not run: no minute matched.
    if (!taken && std::holds_alternative<CronSchedule>(entry->job.schedule)) {
      return TickResult{};
    }
  }
  TickResult result = state_->start(*entry, pass_start, on_started, listening(), planned);
  result.tick = taken;
  return result;
}

TickResult JobRegistry::take_requested_run(
    std::string_view id, Instant pass_start,
    const std::function<void(const std::optional<Instant>&)>& on_started) {
  const double planned = listening() ? seconds_of(clock_.wall_now()) : 0;
  RegistryLock lock(state_->mutex);
  State::Entry* entry = state_->find(id);
  if (entry == nullptr) return TickResult{};
  return state_->start(*entry, pass_start, on_started, listening(), planned);
}

bool JobRegistry::request_run(std::string_view id) {
  RegistryLock lock(state_->mutex);
  if (state_->find(id) == nullptr) return false;
  state_->run_requests.emplace_back(id);
  run_requested_.store(true, std::memory_order_relaxed);
  return true;
}

std::vector<std::string> JobRegistry::take_run_requests() {
  std::vector<std::string> ids;
  RegistryLock lock(state_->mutex);
  ids.swap(state_->run_requests);
  run_requested_.store(false, std::memory_order_relaxed);
  return ids;
}

bool JobRegistry::pause(std::string_view id) {
  RegistryLock lock(state_->mutex);
  State::Entry* entry = state_->find(id);
  if (entry == nullptr) return false;
  state_->index_erase(*entry);
  entry->job.enabled = false;
  entry->job.next_run_at.reset();
  return true;
}

Result<bool> JobRegistry::resume(std::string_view id) {
  // The first tick is computed before the mutex (a cron search may be long,
  // the zone may be read), from a copy of the schedule and key.
  Job probe;
  {
    RegistryLock lock(state_->mutex);
    State::Entry* entry = state_->find(id);
    if (entry == nullptr) return false;
    if (entry->job.enabled) return true;
    probe.schedule = entry->job.schedule;
    probe.key = entry->job.key;
  }
  Result<NextTick> tick = next_tick(probe, std::nullopt, std::nullopt, clock_, local_zone());
  if (!tick) return std::move(tick).take_error();
  RegistryLock lock(state_->mutex);
  State::Entry* entry = state_->find(id);
  if (entry == nullptr) return false;
  if (entry->job.enabled) return true;  // resumed meanwhile
  entry->job.enabled = true;
  // A one-off that already ran (and still runs) is not due again.
  if (!entry->spent) state_->set_next(*entry, tick.value());
  return true;
}

Result<bool> JobRegistry::replace_schedule(std::string_view id, Schedule schedule) {
  Job probe;
  {
    RegistryLock lock(state_->mutex);
    const State::Entry* entry = state_->find(id);
    if (entry == nullptr) return false;
    probe.key = entry->job.key;
    // A cron job keeps its own zone when it gets a new expression.
    const auto* old_cron = std::get_if<CronSchedule>(&entry->job.schedule);
    auto* new_cron = std::get_if<CronSchedule>(&schedule);
    if (old_cron != nullptr && new_cron != nullptr && old_cron->zone && !new_cron->zone) {
      new_cron->zone = old_cron->zone;
      new_cron->zone_name = old_cron->zone_name;
    }
  }
  probe.schedule = std::move(schedule);
  Result<NextTick> tick = next_tick(probe, std::nullopt, std::nullopt, clock_, local_zone());
  if (!tick) return std::move(tick).take_error();
  RegistryLock lock(state_->mutex);
  State::Entry* entry = state_->find(id);
  if (entry == nullptr) return false;
  state_->index_erase(*entry);
  entry->job.schedule = std::move(probe.schedule);
  entry->spent = false;
  // A listing made the entry's registration into objects: a new number
  // makes the next listing read it again.
  entry->seq = state_->next_seq++;
  if (entry->job.enabled) {
    state_->set_next(*entry, tick.value());
  } else {
    entry->planned_due = entry->next_due = tick.value().next_due;
    entry->tick = tick.value().tick;
  }
  return true;
}

std::optional<std::pair<JobRegistration, JobProgress>> JobRegistry::snapshot_one(
    std::string_view id) const {
  RegistryLock lock(state_->mutex);
  const State::Entry* entry = state_->find(id);
  if (entry == nullptr) return std::nullopt;
  return std::make_pair(registration_of(entry->job), progress_of(entry->job));
}

void JobRegistry::set_outcome_sink(std::shared_ptr<OutcomeSink> sink) {
  std::shared_ptr<OutcomeSink> old;  // released after the mutex
  RegistryLock lock(state_->mutex);
  old = std::exchange(state_->sink, std::move(sink));
}

void JobRegistry::deliver_events() {
  if (!listening()) return;
  std::vector<OutcomeEvent> events;
  std::shared_ptr<OutcomeSink> sink;
  {
    RegistryLock lock(state_->mutex);
    if (state_->events.empty() || !state_->sink) return;
    events.swap(state_->events);
    sink = state_->sink;
  }
  sink->deliver(std::move(events));
}

std::optional<Instant> JobRegistry::earliest_next_due() const {
  RegistryLock lock(state_->mutex);
  if (state_->due_index.empty()) return std::nullopt;
  return state_->due_index.begin()->due;
}

std::optional<RunParameters> JobRegistry::run_parameters(std::string_view id) const {
  RegistryLock lock(state_->mutex);
  const State::Entry* entry = state_->find(id);
  if (entry == nullptr) return std::nullopt;
  return RunParameters{entry->callback, entry->job.max_retries,
                       entry->job.retry_backoff, entry->job.max_instances};
}

namespace {

// The bookings below, on one entry, with the registry mutex held.
void book_ran(Job& job, const std::optional<std::string>& error,
              const std::string& stamp) {
  if (job.running > 0) --job.running;
  if (error) {
    ++job.error_count;
  } else {
    ++job.run_count;
  }
  job.last_error = error;
  job.last_run_at = stamp;
}

void book_skip(Job& job, SkipReason reason) {
  if (job.running > 0) --job.running;
  switch (reason) {
    case SkipReason::kClaimedElsewhere:
      ++job.claimed_elsewhere_count;
      break;
    case SkipReason::kCoalesced:
      ++job.coalesced_count;
      break;
    case SkipReason::kUnclaimed:
      ++job.unclaimed_count;
      break;
  }
}

FinishedExecution::Kind finished_kind(SkipReason reason) {
  switch (reason) {
    case SkipReason::kClaimedElsewhere:
      return FinishedExecution::Kind::kClaimedElsewhere;
    case SkipReason::kUnclaimed:
      return FinishedExecution::Kind::kUnclaimed;
    case SkipReason::kCoalesced:
      break;
  }
  return FinishedExecution::Kind::kCoalesced;
}

TimeoutBooking book_timeout(Job& job) {
  if (job.running > 0) --job.running;
  ++job.timeout_count;
  ++job.error_count;
  job.last_error = timeout_message(job.timeout);
  return TimeoutBooking{job.id, job.name, job.timeout.value_or(Duration{})};
}

}  // namespace

void JobRegistry::book_outcome(std::string_view id,
                               const std::optional<std::string>& error) {
  book_finished({FinishedExecution{std::string(id), FinishedExecution::Kind::kRan, error}});
}

void JobRegistry::book_skipped(std::string_view id, SkipReason reason) {
  book_finished({FinishedExecution{std::string(id), finished_kind(reason), std::nullopt}});
}

namespace {

Duration since(Instant handed_out, Instant now) { return saturating_sub(now, handed_out); }

}  // namespace

std::vector<TimeoutBooking> JobRegistry::book_timeouts(
    const std::vector<std::string>& ids,
    const std::vector<std::pair<double, Instant>>* timing) {
  std::vector<TimeoutBooking> booked;
  std::vector<State::Map::node_type> dropped;  // destroyed after the mutex
  const bool listen = listening() && timing != nullptr && timing->size() == ids.size();
  const Instant now = listen ? clock_.monotonic_now() : Instant{};
  {
    RegistryLock lock(state_->mutex);
    for (size_t i = 0; i < ids.size(); ++i) {
      State::Entry* entry = state_->find(ids[i]);
      if (entry == nullptr) continue;
      booked.push_back(book_timeout(entry->job));
      if (listen) {
        state_->event(OutcomeEvent::Kind::kTimedOut, entry->job, (*timing)[i].first,
                      std::nullopt, since((*timing)[i].second, now),
                      entry->job.last_error);
      }
      if (entry->spent && entry->job.running == 0) state_->drop_spent(ids[i], dropped);
    }
  }
  deliver_events();
  return booked;
}

std::vector<TimeoutBooking> JobRegistry::book_finished(
    const std::vector<FinishedExecution>& done) {
  using Kind = FinishedExecution::Kind;
  using Event = OutcomeEvent::Kind;
  std::vector<TimeoutBooking> booked;
  std::vector<State::Map::node_type> dropped;  // destroyed after the mutex
  const std::string stamp = unix_seconds_text(clock_.wall_now(), Duration{});
  const bool listen = listening();
  const Instant now = listen ? clock_.monotonic_now() : Instant{};
  {
    RegistryLock lock(state_->mutex);
    for (const FinishedExecution& f : done) {
      State::Entry* entry = state_->find(f.job_id);
      if (entry == nullptr) continue;
      Job& job = entry->job;
      switch (f.kind) {
        case Kind::kRan:
          book_ran(job, f.error, stamp);
          if (listen) {
            state_->event(f.error ? Event::kFailed : Event::kExecuted, job, f.planned,
                          f.attempts, since(f.handed_out, now), f.error);
          }
          break;
        case Kind::kClaimedElsewhere:
          book_skip(job, SkipReason::kClaimedElsewhere);
          if (listen) {
            state_->event(Event::kClaimedElsewhere, job, f.planned, 0, std::nullopt,
                          std::nullopt);
          }
          break;
        case Kind::kCoalesced:
          book_skip(job, SkipReason::kCoalesced);
          if (listen) {
            state_->event(Event::kCoalesced, job, f.planned, 0, std::nullopt,
                          std::nullopt);
          }
          break;
        case Kind::kUnclaimed:
          book_skip(job, SkipReason::kUnclaimed);
          if (listen) {
            state_->event(Event::kUnclaimed, job, f.planned, 0, std::nullopt, std::nullopt);
          }
          break;
        case Kind::kTimedOut:
          booked.push_back(book_timeout(job));
          if (listen) {
            state_->event(Event::kTimedOut, job, f.planned,
                          f.attempts == 0 ? std::nullopt : std::optional(f.attempts),
                          since(f.handed_out, now), job.last_error);
          }
          break;
      }
      if (entry->spent && job.running == 0) state_->drop_spent(f.job_id, dropped);
    }
  }
  deliver_events();
  return booked;
}

void JobRegistry::visit_callbacks(const std::function<void(Callback&)>& visit) const {
  RegistryLock lock(state_->mutex);
  for (const auto& [id, entry] : state_->jobs) {
    if (entry.callback) visit(*entry.callback);
  }
}

std::vector<std::shared_ptr<Callback>> JobRegistry::remove_all() {
  std::vector<std::shared_ptr<Callback>> callbacks;
  State::Map dropped;  // destroyed after the mutex is released
  {
    RegistryLock lock(state_->mutex);
    callbacks.reserve(state_->jobs.size());
    for (auto& [id, entry] : state_->jobs)
      callbacks.push_back(std::move(entry.callback));
    state_->due_index.clear();
    state_->keys.clear();
    dropped.swap(state_->jobs);
  }
  return callbacks;
}

void JobRegistry::lock_for_fork() { state_->mutex.lock(); }

void JobRegistry::unlock_after_fork() { state_->mutex.unlock(); }

void JobRegistry::reset_in_forked_child() {
  state_->mutex.reset_in_forked_child();
  for (auto& [id, entry] : state_->jobs) entry.job.running = 0;
}

size_t JobRegistry::size() const {
  RegistryLock lock(state_->mutex);
  return state_->jobs.size();
}

}  // namespace brisklet
