"""Turns the calls that record.sh collected into the table of cases.

    python3 to_cases.py [--add] RECORDS_DIR OUT_DIR

RECORDS_DIR holds one folder per call (argv, execfn, uid, stdin, meta.json);
OUT_DIR receives cases.json and one ID.eml per call: the input exactly as the
program wrote it. The table states what each call shows of sendmail's
command line and of the input, so that it reads without the inputs. With
--add (record-cron.sh), the calls join the cases already in OUT_DIR, taking
the place of a case of the same ID, instead of replacing them all.
"""

import json
import pathlib
import re
import sys

FIELD = re.compile(rb"^[!-9;-~]+:")  # a header field's name, then its colon


def header_names(data):
    """The field names of the header block, or None when the input does not
    begin with one (its first line is neither a field nor empty)."""
    names = []
    for line in data.split(b"\n"):
        line = line.rstrip(b"\r")
        if line == b"":
            return names
        if line[:1] in (b" ", b"\t") and names:
            continue
        match = FIELD.match(line)
        if not match:
            return names if names else None
        names.append(match.group(0)[:-1].decode())
    return names


def header_value(data, name):
    """The first value of header field NAME (any letter case), its folded
    lines joined with one space, or None when the header has no such field."""
    value = None
    found = False
    for line in data.split(b"\n"):
        line = line.rstrip(b"\r")
        if line == b"":
            break
        if line[:1] in (b" ", b"\t"):
            if value is not None and found:
                value += " " + line.strip().decode(errors="replace")
            continue
        found = False
        field, colon, rest = line.partition(b":")
        if colon and value is None and field.decode(errors="replace").lower() == name.lower():
            value = rest.strip().decode(errors="replace")
            found = True
    return value


def mime_fields(data):
    """What the mail says of its body's form, as the front end reads it."""
    return {
        "content_type": header_value(data, "Content-Type"),
        "content_transfer_encoding": header_value(data, "Content-Transfer-Encoding"),
    }


def main(records, out, add=False):
    cases = []
    if add:
        cases = json.loads((pathlib.Path(out) / "cases.json").read_text())["cases"]
        added = {folder.name for folder in pathlib.Path(records).iterdir()}
        cases = [case for case in cases if case["id"] not in added]
    else:
        for old in pathlib.Path(out).glob("*.eml"):
            old.unlink()
    for folder in sorted(pathlib.Path(records).iterdir()):
        argv = (folder / "argv").read_bytes().split(b"\0")[:-1]
        data = (folder / "stdin").read_bytes()
        meta = json.loads((folder / "meta.json").read_text())
        args = [a.decode() for a in argv[1:]]
        lines = data.split(b"\n")
        names = header_names(data)
        (pathlib.Path(out) / f"{folder.name}.eml").write_bytes(data)
        cases.append({
            "id": folder.name,
            "package": meta["package"],
            "version": meta["version"],
            "suite": meta["suite"],
            "how": meta["how"],
            "execfn": (folder / "execfn").read_text(),
            "argv": [a.decode() for a in argv],
            "uid": int((folder / "uid").read_text()),
            "input": f"{folder.name}.eml",
            "uses_t": "-t" in args,
            "ignores_dots": "-i" in args or "-oi" in args,
            "header_fields": names,
            "has_lone_dot_line": any(l.rstrip(b"\r") == b"." for l in lines),
            "line_ends": "CR LF" if b"\r\n" in data else "LF",
        })
    for case in cases:
        case.update(mime_fields((pathlib.Path(out) / case["input"]).read_bytes()))
    cases.sort(key=lambda case: case["id"])
    table = {
        "about": "How Debian's programs call /usr/sbin/sendmail, recorded by record.sh "
                 "(see README.md). argv includes argv[0] as the program set it; execfn is "
                 "the path it executed.",
        "cases": cases,
    }
    (pathlib.Path(out) / "cases.json").write_text(json.dumps(table, indent=1, ensure_ascii=False) + "\n")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--add"]:
        main(*sys.argv[2:], add=True)
    else:
        main(*sys.argv[1:])
