#!/usr/bin/env python3
"""Checks that every module includes only headers of the modules it may use.

The modules and what each may use are listed once, in cmake/modules.txt,
which the build reads too. Tests, fuzz targets and benchmarks may include
what the module they exercise may, plus that module itself. Prints each
offending include with its file and line and exits with status 1; exits 0
when the tree keeps to the list.

    python3 scripts/check-layering.py [ROOT]
"""

import pathlib
import re
import sys


def read_modules(path):
    """{folder: set of the folders it may use}, from cmake/modules.txt."""
    allowed = {}
    for line in path.read_text().splitlines():
        words = line.split("#", 1)[0].split()
        if words:
            allowed[words[0]] = set(words[1:])
    return allowed


INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def module_of(header, modules):
    """The module a quoted include names, or None for a header of the same folder."""
    for module in sorted(modules, key=len, reverse=True):
        if header.startswith(module + "/"):
            return module
    return None


def owner_of(path, modules):
    """The module whose rules apply to a source file, or None when none do."""
    parts = path.parts
    if parts[0] in ("tests", "fuzz", "bench") and len(parts) > 2:
        rest = "/".join(parts[1:-1])
        for module in sorted(modules, key=len, reverse=True):
            if rest == module or rest.startswith(module + "/"):
                return module
        return None
    folder = "/".join(parts[:-1])
    return folder if folder in modules else None


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    allowed_uses = read_modules(root / "cmake" / "modules.txt")
    problems = []
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".cpp", ".hpp") or not path.is_file():
            continue
        relative = path.relative_to(root)
        if relative.parts[0].startswith("build") or relative.parts[0].startswith("."):
            continue
        owner = owner_of(relative, allowed_uses)
        if owner is None:
            continue
        allowed = allowed_uses[owner] | {owner}
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            used = module_of(match.group(1), allowed_uses)
            if used is not None and used not in allowed:
                problems.append(f"{relative}:{number}: {owner} includes {match.group(1)}"
                                f" (cmake/modules.txt does not let {owner} use {used})")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
