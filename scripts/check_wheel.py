"""Checks that a built brisklet wheel is the portable one its tag claims.

Usage: check_wheel.py WHEEL...

auditwheel decides the manylinux tag from the glibc symbol versions; this
checks what that leaves open:
- the file name carries cp310-abi3 and manylinux tags for one architecture
  (x86_64 or aarch64), the one the module is built for;
- the wheel holds exactly one extension module, brisklet/__init__.abi3.so;
- the module needs no libstdc++ (it carries its own C++ runtime) and only
  shared libraries that every glibc system has;
- every symbol the module takes from outside is either the interpreter's
  (Py*, _Py*) or carries the version of a system library: an unversioned
  one (a glibc function newer than the toolchain's glibc knows) would make
  the import fail where that function is missing;
- the module unwinds with libgcc_s, as glibc does when it ends a thread in
  pthread_exit, not with an unwinder of its own;
- the module exports nothing but PyInit_brisklet, so the C++ runtime inside
  it cannot take the place of, or be taken over by, another extension's;
- no symbol needs a glibc newer than the tag's.
It prints the glibc versions the module needs and the symbols that need the
newest, which is what sets the tag.
"""

import re
import sys
import tempfile
import zipfile
from collections import defaultdict
from pathlib import Path

from elftools.elf.elffile import ELFFile
from elftools.elf.dynamic import DynamicSection
from elftools.elf.gnuversions import GNUVerNeedSection, GNUVerSymSection

# Before glibc 2.34 the pthread functions live in libpthread.
ALLOWED_NEEDED = {"libc.so.6", "libm.so.6", "libpthread.so.0", "libgcc_s.so.1",
                  "ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1"}
EXPORTS = {"PyInit_brisklet"}
FILE_NAME = re.compile(r"^brisklet-[^-]+-cp310-abi3-([^-]+)\.whl$")
PLATFORM = re.compile(r"^manylinux_(\d+)_(\d+)_(x86_64|aarch64)$")
LEGACY = {"manylinux2014": (2, 17)}
ELF_MACHINE = {"x86_64": "EM_X86_64", "aarch64": "EM_AARCH64"}


def version_key(name):
    return tuple(int(p) for p in name.split("_", 1)[1].split("."))


def inspect(so_path):
    with open(so_path, "rb") as f:
        elf = ELFFile(f)
        machine = elf["e_machine"]
        dynamic = next(s for s in elf.iter_sections() if isinstance(s, DynamicSection))
        needed = {t.needed for t in dynamic.iter_tags() if t.entry.d_tag == "DT_NEEDED"}

        # Version index -> (library, version name) for what the module imports.
        wanted = {}
        for section in elf.iter_sections():
            if isinstance(section, GNUVerNeedSection):
                for verneed, auxes in section.iter_versions():
                    for aux in auxes:
                        wanted[aux.entry.vna_other] = (verneed.name, aux.name)
        versym = next(s for s in elf.iter_sections() if isinstance(s, GNUVerSymSection))
        dynsym = elf.get_section_by_name(".dynsym")

        exported, imports, unversioned = set(), defaultdict(set), set()
        for i, sym in enumerate(dynsym.iter_symbols()):
            if not sym.name:
                continue
            defined = sym.entry.st_shndx != "SHN_UNDEF"
            if defined and sym.entry.st_info.bind != "STB_LOCAL":
                exported.add(sym.name)
            elif not defined:
                index = versym.get_symbol(i).entry.ndx
                if index in wanted:
                    imports[wanted[index]].add(sym.name)
                elif not sym.name.startswith(("Py", "_Py")) and \
                        sym.entry.st_info.bind != "STB_WEAK":
                    unversioned.add(sym.name)
    return machine, needed, exported, imports, unversioned


def tag_platforms(name):
    """{(glibc major, minor, arch)} of the manylinux tags in a file name."""
    match = FILE_NAME.match(name)
    if not match:
        return set()
    found = set()
    for plat in match.group(1).split("."):
        for legacy, glibc in LEGACY.items():
            if plat.startswith(legacy + "_"):
                plat = "manylinux_%d_%d_%s" % (*glibc, plat[len(legacy) + 1:])
        m = PLATFORM.match(plat)
        if not m:
            return set()
        found.add((int(m.group(1)), int(m.group(2)), m.group(3)))
    return found


def main(wheel):
    print(Path(wheel).name)
    failures = []
    platforms = tag_platforms(Path(wheel).name)
    if len({(major, minor) for major, minor, _ in platforms}) != 1 or \
            len({arch for _, _, arch in platforms}) != 1:
        failures.append(f"{Path(wheel).name}: not a cp310-abi3 manylinux wheel with one "
                        "glibc and one architecture (x86_64 or aarch64)")
        tag_glibc = arch = None
    else:
        major, minor, arch = next(iter(platforms))
        tag_glibc = (major, minor)

    with zipfile.ZipFile(wheel) as zf, tempfile.TemporaryDirectory() as tmp:
        modules = [n for n in zf.namelist() if n.endswith(".so")]
        if modules != ["brisklet/__init__.abi3.so"]:
            failures.append(f"extension modules in the wheel: {modules}")
        if not modules:
            return report(failures)
        machine, needed, exported, imports, unversioned = inspect(zf.extract(modules[0], tmp))

    if unversioned:
        failures.append(f"takes symbols neither Python's nor versioned: {sorted(unversioned)}")

    if arch and machine != ELF_MACHINE[arch]:
        failures.append(f"tagged {arch}, but the module is built for {machine}")
    unwinder = {lib for (lib, _), names in imports.items() if "_Unwind_RaiseException" in names}
    if unwinder != {"libgcc_s.so.1"}:
        failures.append("_Unwind_RaiseException does not come from libgcc_s.so.1 "
                        f"({sorted(unwinder) or 'linked into the module'})")

    if needed - ALLOWED_NEEDED:
        failures.append(f"needs shared libraries outside glibc/libgcc_s: {sorted(needed - ALLOWED_NEEDED)}")
    if exported != EXPORTS:
        extra = sorted(exported - EXPORTS)
        failures.append(f"exports {len(extra)} symbols besides PyInit_brisklet, e.g. {extra[:5]}"
                        if extra else "does not export PyInit_brisklet")
    cxx = sorted({v for (_, v) in imports if v.startswith(("GLIBCXX_", "CXXABI_"))})
    if cxx:
        failures.append(f"imports libstdc++ symbol versions {cxx}")

    glibc = defaultdict(set)
    for (lib, version), names in imports.items():
        if version.startswith("GLIBC_") and version != "GLIBC_PRIVATE":
            glibc[version] |= names
        else:
            print(f"  {lib} {version}: {' '.join(sorted(names))}")
    ordered = sorted(glibc, key=version_key)
    print(f"  glibc versions needed: {' '.join(ordered)}")
    if ordered:
        newest = ordered[-1]
        print(f"  needing {newest}: {' '.join(sorted(glibc[newest]))}")
        if tag_glibc and version_key(newest) > tag_glibc:
            failures.append(f"{newest} is newer than the tag's glibc {tag_glibc}")
    return report(failures)


def report(failures):
    for failure in failures:
        print(f"FAIL: {failure}")
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    sys.exit(max(main(wheel) for wheel in sys.argv[1:]))
