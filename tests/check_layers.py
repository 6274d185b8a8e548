"""Checks that the C++ tree keeps its layers.

Each directory of src/ may include only itself and the layers below it:

    python -> executor -> registry -> {interval, cron} -> platform -> common

Only src/python may include Python.h, and only src/platform may include the
operating system's headers or call it directly. Prints every violation and
exits non-zero when there is one.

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
        for bracket, name in INCLUDE.findall(text):
            if bracket == '"':
                target = name.split("/")[0]
                if target != layer and target not in BELOW[layer]:
                    yield f"{where}: {layer} may not include {name}"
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
