/*
 * Turns registration inputs into Job records and jobs into display text. make_job draws a fresh id
 * through new_job_id, then copies the options across, so an id failure leaves no partial job.
 * describe and format_duration render schedules and timeouts through the shared with_fraction
 * helper.
 */
#include "registry/job.h"

#include <string>
#include <utility>

#include "platform/error_text.h"
#include "platform/random.h"

namespace brisklet {
namespace {

// whole[.frac]unit, where frac has `width` digits before trailing zeros are
// dropped.
std::string with_fraction(uint64_t whole, uint32_t frac, int width, const char* unit) {
  std::string out = std::to_string(whole);
  if (frac != 0) {
    const std::string digits = std::to_string(frac);
    out += '.';
    // Zero-pads the fraction to `width` digits, then drops trailing zeros: width 9, frac 500000000
    // gives "1.5"; width 6, frac 5000 gives "1.005".
    out.append(static_cast<size_t>(width) - digits.size(), '0');
    out.append(digits, 0, digits.find_last_not_of('0') + 1);
  }
  out += unit;
  return out;
}

}  // namespace

std::string describe(const OneOff& once) {
  // Before 1970 (a datetime far in the past) is shown as it is.
  const bool negative = once.when.secs < 0;
  // Negates secs + 1 rather than secs, so INT64_MIN cannot overflow before the cast.
  uint64_t whole = negative ? static_cast<uint64_t>(-(once.when.secs + 1)) + 1
                            : static_cast<uint64_t>(once.when.secs);
  uint32_t frac = once.when.nanos;
  // Borrows a second so the fraction counts away from zero: secs -2, nanos 250000000 (-1.75s)
  // gives whole 1, frac 750000000, "at -1.75".
  if (negative && frac != 0) {
    --whole;
    frac = kNanosPerSecond - frac;
  }
  return std::string("at ") + (negative ? "-" : "") + with_fraction(whole, frac, 9, "");
}

std::string describe(const Schedule& schedule) {
  // Each schedule kind owns its display form.
  return std::visit([](const auto& s) { return describe(s); }, schedule);
}

std::string format_duration(Duration d) {
  // Picks the largest unit with a nonzero whole part: 1s 5ns gives "1.000000005s", 2'500'000ns
  // gives "2.5ms", and zero gives "0ns".
  if (d.secs > 0) return with_fraction(d.secs, d.nanos, 9, "s");
  if (d.nanos >= 1'000'000)
    return with_fraction(d.nanos / 1'000'000, d.nanos % 1'000'000, 6, "ms");
  if (d.nanos >= 1'000)
    return with_fraction(d.nanos / 1'000, d.nanos % 1'000, 3, "\u00b5s");
  return std::to_string(d.nanos) + "ns";
}

Result<std::string> new_job_id(RandomSource source) {
  unsigned char b[16];
  if (int error = source(b, sizeof b); error != 0) {
    return internal_error("could not retrieve random bytes for uuid: " +
                          os_error_text(error));
  }
  // Overwrites the version nibble and the top two variant bits; the other 122 bits stay random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // variant 10xx
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 hex-digit groups.
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += kHex[b[i] >> 4];
    id += kHex[b[i] & 0x0f];
  }
  return id;
}

Result<std::string> new_job_id() { return new_job_id(&os_random_bytes); }

Result<Job> make_job(std::string name, Schedule schedule, const JobOptions& options,
                     RandomSource source) {
  Result<std::string> id = new_job_id(source);
  if (!id) return std::move(id).take_error();
  Job job;
  job.id = std::move(id).value();
  job.name = std::move(name);
  job.schedule = std::move(schedule);
  job.max_retries = options.max_retries;
  job.retry_backoff = options.retry_backoff;
  job.timeout = options.timeout;
  // Stores a max_instances of 0 as 1.
  job.max_instances = options.max_instances == 0 ? 1 : options.max_instances;
  job.jitter = options.jitter;
  return job;
}

Result<Job> make_job(std::string name, Schedule schedule, const JobOptions& options) {
  return make_job(std::move(name), std::move(schedule), options, &os_random_bytes);
}

}  // namespace brisklet
