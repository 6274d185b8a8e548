"""Checks that the C++ tree keeps its layers.

Each directory of src/ may include only itself and the layers below it:

    python -> executor -> registry -> {interval, cron} -> platform -> common

Only src/python may include Python.h, and only src/platform may include the
operating system's headers or call it directly.

Inside src/python, a unit (a .h and its .cc) may include only units of the
levels below its own (PYTHON_LEVELS): the interpreter's lifetime and
references at the bottom, the module at the top.

Prints every violation and exits non-zero when there is one.

Usage: check_layers.py SRC_DIR
"""

import pathlib
import re
import sys

BELOW = {
    "common": set(),
    "platform": {"common"},
    "interval": {"platform", "common"},
    "cron": {"platform", "common"},
    "registry": {"interval", "cron", "platform", "common"},
    "executor": {"registry", "interval", "cron", "platform", "common"},
    "python": {"executor", "registry", "interval", "cron", "platform", "common"},
}

# src/python's units, bottom first; a unit may include those of lower levels.
PYTHON_LEVELS = [
    {"lifetime"},                                       # the interpreter's lifetime
    {"py_ref"},                                         # references, the error state
    {"text", "interpreter", "heap_type"},               # texts; the exit gate; types
    {"binding", "options", "worker_thread", "listeners"},
    {"convert", "failure", "listing", "loop_context"},
    {"callback", "zone_option", "claim_feed"},          # a job's callable; claims
    {"handoff"},                                        # coroutines to their loops
    {"attempt", "job_table", "loop_hooks", "scheduler_object"},
    {"registration"},
    {"decorator", "running"},
    {"managing"},                                       # pause, resume, run, ...
    {"scheduler"},
    {"module"},
]
PYTHON_LEVEL = {unit: level for level, units in enumerate(PYTHON_LEVELS) for unit in units}

# What only the platform layer may touch.
OS_HEADERS = {"pthread.h", "sys/random.h", "cxxabi.h", "time.h", "unistd.h", "cstdio", "stdio.h"}
OS_CALLS = re.compile(
    r"\b(clock_gettime|getrandom|strerror_r|pthread_\w+|getenv|fopen|abi::__forced_unwind)\b"
)
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)


def violations(src):
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cc"):
            continue
        layer = path.relative_to(src).parts[0]
        where = path.relative_to(src.parent)
        if layer not in BELOW:
            yield f"{where}: directory {layer!r} is not a known layer"
            continue
        text = path.read_text()
        unit = path.stem
        if layer == "python" and unit not in PYTHON_LEVEL:
            yield f"{where}: unit {unit!r} has no level in src/python's order"
        for bracket, name in INCLUDE.findall(text):
            if bracket == '"':
                target = name.split("/")[0]
                if target != layer and target not in BELOW[layer]:
                    yield f"{where}: {layer} may not include {name}"
                elif layer == target == "python" and unit in PYTHON_LEVEL:
                    included = pathlib.PurePath(name).stem
                    if included != unit and (PYTHON_LEVEL.get(included, len(PYTHON_LEVELS))
                                             >= PYTHON_LEVEL[unit]):
                        yield f"{where}: {unit} may not include {name} (not below it)"
            elif name == "Python.h" and layer != "python":
                yield f"{where}: only src/python may include Python.h"
            elif name in OS_HEADERS and layer != "platform":
                yield f"{where}: only src/platform may include <{name}>"
        if layer != "platform":
            for call in sorted(set(OS_CALLS.findall(COMMENT.sub("", text)))):
                yield f"{where}: only src/platform may call {call}"


def main():
    found = list(violations(pathlib.Path(sys.argv[1])))
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
