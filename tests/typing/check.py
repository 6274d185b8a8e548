"""The type-checking gate for brisklet's stub, run against the installed
package (`make typecheck` builds and installs it, with the checkers).

    python tests/typing/check.py [--python PATH]

PATH (default: this interpreter) must have brisklet, mypy and pyright
installed; nothing is installed here. The gate fails unless

- good.py checks clean under `mypy --strict` and pyright in strict mode;
- each file in bad/ gets at least one error from each checker, on the line
  marked `# expect-error` and on no other line, so a file that fails for a
  reason other than its planted mistake is caught too;
- the stub agrees with the module it describes: mypy's stubtest, and, as
  stubtest does not compare the defaults of overloaded methods, a comparison
  of every stub default with the runtime's.

Both checkers assume CPython 3.10, the oldest the package supports.
"""

import argparse
import ast
import json
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
GOOD = HERE / "good.py"
BAD = sorted((HERE / "bad").glob("*.py"))
MARK = "# expect-error"
MYPY_LINE = re.compile(r"^(?P<path>.+?):(?P<line>\d+): error: (?P<message>.*?)(?:  \[(?P<code>[\w-]+)\])?$")

# The runtime signatures, and where the installed stub is, from the
# interpreter under test.
RUNTIME = r"""
import importlib.util, inspect, json
import brisklet

def describe(fn):
    out = []
    for p in inspect.signature(fn).parameters.values():
        default = None if p.default is p.empty else repr(p.default)
        out.append([p.name, p.kind.name, default])
    return out

found = importlib.util.find_spec("brisklet")
(folder,) = found.submodule_search_locations
methods = {name: describe(getattr(brisklet.Scheduler, name))
           for name, value in vars(brisklet.Scheduler).items()
           if callable(value) and not name.startswith("_")}
methods["__new__"] = describe(brisklet.Scheduler)
print(json.dumps({"stub": folder + "/__init__.pyi", "methods": methods}))
"""


class Diagnostic:
    def __init__(self, checker, path, line, code, message):
        self.checker, self.path, self.line = checker, Path(path).resolve(), line
        self.code, self.message = code, " ".join(message.split())

    def __str__(self):
        return f"{self.checker} line {self.line} [{self.code}] {self.message}"


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, timeout=600, **kwargs)


def mypy(python, files):
    with tempfile.TemporaryDirectory() as cache:
        proc = run([python, "-m", "mypy", "--strict", "--config-file", "",
                    "--python-version", "3.10", "--cache-dir", cache,
                    "--show-absolute-path", "--no-error-summary", "--no-pretty",
                    *map(str, files)])  # fmt: skip
    if proc.returncode not in (0, 1):
        raise SystemExit(f"mypy did not run (status {proc.returncode}):\n{proc.stdout}{proc.stderr}")
    found = []
    for line in proc.stdout.splitlines():
        m = MYPY_LINE.match(line)
        if m:
            found.append(Diagnostic("mypy", m["path"], int(m["line"]), m["code"], m["message"]))
        elif ": error:" in line:
            raise SystemExit(f"mypy printed an error this script cannot read: {line}")
    return found


def pyright(python, files):
    env = dict(os.environ, PYRIGHT_PYTHON_IGNORE_WARNINGS="1")
    proc = run([python, "-m", "pyright", "--outputjson", "-p", str(HERE / "pyrightconfig.json"),
                "--pythonpath", python, *map(str, files)], env=env)  # fmt: skip
    try:
        report = json.loads(proc.stdout)
    except ValueError:
        report = None
    if proc.returncode not in (0, 1) or report is None:
        raise SystemExit(
            f"pyright did not run (status {proc.returncode}):\n{proc.stdout}{proc.stderr}"
        )
    return [
        Diagnostic("pyright", d["file"], d["range"]["start"]["line"] + 1, d.get("rule", "-"),
                   d["message"])
        for d in report["generalDiagnostics"]
        if d["severity"] == "error"
    ]


def planted_lines(path):
    lines = path.read_text(encoding="utf-8").splitlines()
    return {n for n, text in enumerate(lines, start=1) if text.rstrip().endswith(MARK)}


def judge_files(diagnostics):
    """Failure messages for good.py and the bad files; also prints what each
    checker said about each bad file."""
    failures = []
    by_file = {}
    for d in diagnostics:
        by_file.setdefault(d.path, []).append(d)

    for d in by_file.get(GOOD, []):
        failures.append(f"good.py: {d}")
    if not by_file.get(GOOD):
        print("good.py: clean under mypy and pyright")

    for path in BAD:
        name = f"bad/{path.name}"
        planted = planted_lines(path)
        if len(planted) != 1:
            failures.append(f"{name}: needs exactly one line marked {MARK!r}, has {len(planted)}")
            continue
        (line,) = planted
        for checker in ("mypy", "pyright"):
            mine = [d for d in by_file.get(path, []) if d.checker == checker]
            if not mine:
                failures.append(f"{name}: {checker} reported no error for line {line}")
            for d in mine:
                if d.line != line:
                    failures.append(f"{name}: {d} (the planted mistake is on line {line})")
            for d in mine:
                shown = str(d)
                print(f"{name}: {shown[:150]}{'...' if len(shown) > 150 else ''}")
    return failures


def judge_stub(python):
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        config = Path(tmp) / "mypy.ini"
        config.write_text("[mypy]\n")
        proc = run([python, "-m", "mypy.stubtest", "brisklet", "--mypy-config-file", str(config),
                    "--allowlist", str(HERE / "stubtest-allowlist.txt")], cwd=tmp)  # fmt: skip
    if proc.returncode != 0:
        failures.append(f"stubtest:\n{proc.stdout}{proc.stderr}")

    proc = run([python, "-c", RUNTIME], cwd=HERE.parent)
    if proc.returncode != 0:
        return failures + [f"cannot read the runtime signatures:\n{proc.stderr}"]
    found = json.loads(proc.stdout)
    stub = ast.parse(Path(found["stub"]).read_text(encoding="utf-8"))
    (scheduler,) = [n for n in stub.body if isinstance(n, ast.ClassDef) and n.name == "Scheduler"]
    compared = 0
    for fn in scheduler.body:
        if not isinstance(fn, ast.FunctionDef):
            continue
        runtime = found["methods"].get(fn.name)
        if runtime is None:
            failures.append(f"stub: Scheduler.{fn.name} does not exist at run time")
            continue
        positional = fn.args.args[1:]  # self or cls
        params = positional + fn.args.kwonlyargs
        defaults = ([None] * (len(positional) - len(fn.args.defaults)) + list(fn.args.defaults)
                    + list(fn.args.kw_defaults))
        if fn.name != "__new__":
            runtime = runtime[1:]
        if [p.arg for p in params] != [name for name, _, _ in runtime]:
            failures.append(f"stub: Scheduler.{fn.name} parameters {[p.arg for p in params]} "
                            f"!= runtime {[name for name, _, _ in runtime]}")
            continue
        for param, default, (_, _, shown) in zip(params, defaults, runtime):
            if default is None or shown in (None, "Ellipsis"):
                continue  # an overload may require what the runtime defaults
            if repr(ast.literal_eval(default)) != shown:
                failures.append(f"stub: Scheduler.{fn.name}({param.arg}=...) default "
                                f"{ast.unparse(default)} != runtime {shown}")
        compared += 1
    if not failures:
        print(f"stub: stubtest clean; parameters and defaults of {compared} Scheduler "
              "signatures agree with the runtime")
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--python", default=sys.executable,
                        help="interpreter with brisklet, mypy and pyright installed")
    python = parser.parse_args().python

    files = [GOOD, *BAD]
    diagnostics = mypy(python, files) + pyright(python, files)
    failures = judge_files(diagnostics) + judge_stub(python)
    if failures:
        print(f"\ntypecheck FAILED ({len(failures)}):", file=sys.stderr)
        for f in failures:
            print(f"  {f}", file=sys.stderr)
        return 1
    print(f"typecheck ok: good.py clean, all {len(BAD)} planted mistakes caught by both checkers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
