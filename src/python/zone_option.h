// cron(..., tz=...): an IANA zone name made into the zone a cron job is
// read in. Interpreter lock held; reads a zone file, so call it before any
// brisklet mutex is taken.
#pragma once

#include <Python.h>

#include <memory>
#include <string>

#include "cron/time_zone.h"

namespace brisklet {

// The zone named `tz` (a str): from the system's zone files, else from the
// tzdata package when it is installed. Null with ValueError set for an
// empty name, one holding NUL, a path (a leading '/', '.' or '..' among its
// parts) or a name no zone has; with TypeError for a value that is not a
// str.
std::shared_ptr<const TimeZone> load_named_zone(PyObject* tz, std::string& name);

}  // namespace brisklet
