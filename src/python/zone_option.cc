#include "python/zone_option.h"

#include <optional>
#include <string_view>

#include "platform/zone_files.h"
#include "python/binding.h"
#include "python/convert.h"
#include "python/worker_thread.h"

namespace brisklet {
namespace {

// Compiled zone files are a few kilobytes; anything this large is not one.
constexpr size_t kMaxZoneFileBytes = 1 << 20;

// A name the zone directories may be asked for: no path of its own and
// nothing that climbs out of them.
bool plain_zone_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) {
    return false;
  }
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// The zone file's bytes from the tzdata package, or nothing (no exception
// left) when it is not installed or has no such zone.
std::optional<std::string> tzdata_bytes(std::string_view name) {
  PyRef text = PyRef::steal(
      PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
  PyRef args = text ? PyRef::steal(PyTuple_Pack(1, text.get())) : PyRef();
  PyRef bytes = args ? call_helper("_zones", "tzdata_bytes", args.get()) : PyRef();
  std::optional<std::string> out;
  if (bytes && PyBytes_Check(bytes.get())) {
    out = std::string(PyBytes_AsString(bytes.get()),
                      static_cast<size_t>(PyBytes_Size(bytes.get())));
  }
  PyErr_Clear();
  return out;
}

}  // namespace

std::shared_ptr<const TimeZone> load_named_zone(PyObject* tz, std::string& name) {
  std::optional<std::string_view> text = convert_text(tz, "tz");
  if (!text) return nullptr;
  if (!plain_zone_name(*text)) {
    PyRef shown = PyRef::steal(PyObject_Repr(tz));
    PyErr_Format(PyExc_ValueError,
                 "tz must be an IANA time zone name such as 'Europe/Paris', not %S",
                 shown ? shown.get() : tz);
    return nullptr;
  }
  std::optional<TimeZone> zone;
  if (std::optional<std::string> bytes = read_zone_file(*text, kMaxZoneFileBytes)) {
    zone = TimeZone::from_tzif(*bytes);
  }
  if (!zone) {
    if (std::optional<std::string> bytes = tzdata_bytes(*text)) {
      zone = TimeZone::from_tzif(*bytes);
    }
  }
  if (!zone) {
    PyErr_Format(PyExc_ValueError,
                 "unknown time zone %R: no such zone in the system's zone files or the "
                 "tzdata package",
                 tz);
    return nullptr;
  }
  name = std::string(*text);
  return std::make_shared<const TimeZone>(*std::move(zone));
}

}  // namespace brisklet
