#!/usr/bin/python3
"""The test agent's values: an snmpd `pass_persist` handler serving OIDs
from a text file that the test rewrites while the agent runs.

usage (snmpd.conf):
    pass_persist PREFIX /usr/bin/python3 snmp_values.py VALUES_FILE PREFIX

VALUES_FILE has one "OID TYPE VALUE" per line (blank lines and # comments
ignored); TYPE is integer, unsigned, gauge, counter, timeticks, ipaddress,
objectid, string or octet (VALUE = hex bytes separated by spaces). The file
is read again whenever it changes (mtime, size or inode), so a test replaces
it (temporary file + rename) to change the answers. SETs are refused.
Standard library only; run with Debian's /usr/bin/python3.
"""
import os
import sys

VALUES = sys.argv[1]
PREFIX = tuple(int(x) for x in sys.argv[2].strip(".").split(".")) if len(sys.argv) > 2 else ()
state = {"sig": None, "rows": {}, "order": []}


def parse_oid(text):
    return tuple(int(x) for x in text.strip(".").split(".") if x)


def reload():
    try:
        st = os.stat(VALUES)
        sig = (st.st_mtime_ns, st.st_size, st.st_ino)
    except OSError:
        sig = None
    if sig == state["sig"]:
        return
    rows = {}
    if sig is not None:
        with open(VALUES, encoding="utf-8") as f:
            for line in f:
                line = line.strip()
                if not line or line.startswith("#"):
                    continue
                parts = line.split(None, 2)
                if len(parts) < 2:
                    continue
                key = parse_oid(parts[0])
                if key[:len(PREFIX)] == PREFIX:
                    rows[key] = (parts[1].lower(), parts[2] if len(parts) > 2 else "")
    state.update(sig=sig, rows=rows, order=sorted(rows))


def answer(out, key):
    typ, val = state["rows"][key]
    out.write("." + ".".join(map(str, key)) + "\n" + typ + "\n" + val.replace("\n", " ") + "\n")


def main():
    inp, out = sys.stdin, sys.stdout
    while True:
        cmd = inp.readline()
        if not cmd:
            return
        cmd = cmd.strip().lower()
        if cmd == "ping":
            out.write("PONG\n")
        elif cmd in ("get", "getnext"):
            key = parse_oid(inp.readline().strip())
            reload()
            if cmd == "get":
                if key in state["rows"]:
                    answer(out, key)
                else:
                    out.write("NONE\n")
            else:
                following = next((k for k in state["order"] if k > key), None)
                if following is None:
                    out.write("NONE\n")
                else:
                    answer(out, following)
        elif cmd == "set":
            inp.readline()
            inp.readline()
            out.write("not-writable\n")
        elif cmd == "":
            continue
        else:
            out.write("NONE\n")
        out.flush()


if __name__ == "__main__":
    main()
