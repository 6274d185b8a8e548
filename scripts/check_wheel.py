"""Checks that a built brisklet wheel is the portable one its tag claims.

Usage: check_wheel.py WHEEL

auditwheel decides the manylinux tag from the glibc symbol versions; this
checks what that leaves open:
- the file name carries cp310-abi3 and a manylinux tag for x86_64;
- the wheel holds exactly one extension module, brisklet/__init__.abi3.so;
- the module needs no libstdc++ (it carries its own) and only shared
  libraries that every glibc system has;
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

ALLOWED_NEEDED = {"libc.so.6", "libm.so.6", "libgcc_s.so.1", "ld-linux-x86-64.so.2"}
EXPORTS = {"PyInit_brisklet"}
TAG = re.compile(r"^brisklet-[^-]+-cp310-abi3-(manylinux_(\d+)_(\d+)_x86_64)\.whl$")


def version_key(name):
    return tuple(int(p) for p in name.split("_", 1)[1].split("."))


def inspect(so_path):
    with open(so_path, "rb") as f:
        elf = ELFFile(f)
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

        exported, imports = set(), defaultdict(set)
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
    return needed, exported, imports


def main(wheel):
    failures = []
    match = TAG.match(Path(wheel).name)
    if not match:
        failures.append(f"{Path(wheel).name}: not a cp310-abi3 manylinux x86_64 wheel")
        tag_glibc = None
    else:
        tag_glibc = (int(match.group(2)), int(match.group(3)))

    with zipfile.ZipFile(wheel) as zf, tempfile.TemporaryDirectory() as tmp:
        modules = [n for n in zf.namelist() if n.endswith(".so")]
        if modules != ["brisklet/__init__.abi3.so"]:
            failures.append(f"extension modules in the wheel: {modules}")
        if not modules:
            return report(failures)
        needed, exported, imports = inspect(zf.extract(modules[0], tmp))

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
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
