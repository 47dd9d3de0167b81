#!/usr/bin/env python3
"""Checks that every module includes only headers of the modules below it.

The layers, bottom to top:

    base                                   depends on nothing of ours
    diag, config, mail, journal, delivery  on base
    reporting                              on delivery, diag (stack frames) and base
    cmd/quillpost                          on all of the above
    cmd/quillpost-notify                   on all of the above and cmd/quillpost (its
                                           delivery steps and version)

config, mail, journal and reporting never include each other. Tests, fuzz
targets and benchmarks may include what the module they exercise may, plus
that module itself. Prints each offending include with its file and line and
exits with status 1; exits 0 when the tree keeps to the layers.

    python3 scripts/check-layering.py [ROOT]
"""

import pathlib
import re
import sys

ALLOWED = {
    "base": set(),
    "diag": {"base"},
    "config": {"base"},
    "mail": {"base"},
    "journal": {"base"},
    "delivery": {"base"},
    "reporting": {"base", "diag", "delivery"},
    "cmd/quillpost": {"base", "diag", "config", "mail", "journal", "delivery", "reporting"},
    "cmd/quillpost-notify": {"base", "diag", "config", "mail", "journal", "delivery", "reporting",
                             "cmd/quillpost"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def module_of(header):
    """The module a quoted include names, or None for a header of the same folder."""
    for module in sorted(ALLOWED, key=len, reverse=True):
        if header.startswith(module + "/"):
            return module
    return None


def owner_of(path):
    """The module whose rules apply to a source file, or None when none do."""
    parts = path.parts
    if parts[0] in ("tests", "fuzz", "bench") and len(parts) > 2:
        rest = "/".join(parts[1:-1])
        for module in sorted(ALLOWED, key=len, reverse=True):
            if rest == module or rest.startswith(module + "/"):
                return module
        return None
    folder = "/".join(parts[:-1])
    return folder if folder in ALLOWED else None


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    problems = []
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".cpp", ".hpp") or not path.is_file():
            continue
        relative = path.relative_to(root)
        if relative.parts[0].startswith("build") or relative.parts[0].startswith("."):
            continue
        owner = owner_of(relative)
        if owner is None:
            continue
        allowed = ALLOWED[owner] | {owner}
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            used = module_of(match.group(1))
            if used is not None and used not in allowed:
                problems.append(f"{relative}:{number}: {owner} includes {match.group(1)}"
                                f" ({used} is not below {owner})")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
