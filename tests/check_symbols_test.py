#!/usr/bin/env python3
"""Checks that cmake/check_symbols.sh rejects the binaries it exists to reject.

The clean-room checks are what show that no binary of ours reaches the C
library's regex and that each library exports exactly the posre_ link
names; a check that passed everything would show nothing.  This script
runs each symbol mode of check_symbols.sh (library, shared-library,
executables, shared-executables, objects, link-guard) on a table of
symbol tables, a sound one and ones with one fault each, and requires the
sound ones to pass and every faulty one to fail.  No binary is built: the
"files" are JSON descriptions of symbol tables, and NM and READELF point
at small stand-ins that print them as nm and readelf -d would (the
options check_symbols.sh passes: -D, -g, -A, --defined-only).  The real
tools are exercised on the real build by the clean_room_* tests.

Environment: POSRE_SOURCE_DIR (default: the parent of tests/).  Exit
status 0 when every case behaves.
"""

import json
import os
import subprocess
import sys
import tempfile

FAKE_NM = r'''#!/usr/bin/env python3
import json, sys
args = sys.argv[1:]
path = args[-1]
dynamic = "-D" in args
defined_only = "--defined-only" in args
external_only = "-g" in args or dynamic
with open(path) as f:
    desc = json.load(f)
rows = desc["dynamic"] if dynamic else desc["symbols"]
for row in rows:
    member, kind, name = (row if len(row) == 3 else [None] + row)
    if defined_only and kind in "Uwv":
        continue
    if external_only and kind.islower() and kind not in "wv":
        continue
    addr = " " * 16 if kind in "Uwv" else "0" * 16
    line = "%s %s %s" % (addr, kind, name)
    if "-A" in args:
        line = "%s:%s:%s" % (path, member or "", line)
    print(line)
'''

FAKE_READELF = r'''#!/usr/bin/env python3
import json, sys
with open(sys.argv[-1]) as f:
    desc = json.load(f)
print("Dynamic section at offset 0x1000 contains %d entries:" % len(desc.get("dynsec", [])))
for tag, value in desc.get("dynsec", []):
    what = {"NEEDED": "Shared library", "SONAME": "Library soname"}[tag]
    print(" 0x0000000000000001 (%s)%s%s: [%s]" % (tag, " " * 13, what, value))
'''

STANDARD = ["regcomp", "regexec", "regerror", "regfree", "re_set_syntax",
            "re_compile_pattern", "re_compile_fastmap", "re_search", "re_match",
            "re_search_2", "re_match_2", "re_set_registers"]
FUNCTIONS = ["posre_" + f for f in STANDARD]
SOLIB = "libposre.so.1"


def link_names(source_dir):
    with open(os.path.join(source_dir, "cmake", "posre_symbols.txt")) as f:
        return [l.strip() for l in f if l.strip() and not l.lstrip().startswith("#")]


def kind_of(name):
    if name == "posre_re_syntax_options":
        return "B"
    if name.startswith("posre_re_error_msgid"):
        return "R"
    return "T"


def archive(names, extra=(), member="unity.o"):
    """A static library whose one member defines names."""
    rows = [[member, kind_of(n), n] for n in names]
    rows += [[member, "t", "_ZN5posre6detail4stepEv"], [member, "r", "_ZN5posreL5tableE"],
             [member, "U", "malloc"]]
    return {"symbols": rows + [list(r) for r in extra]}


def shared(names, extra_dynamic=(), soname=SOLIB):
    dyn = [[kind_of(n), n] for n in names]
    dyn += [["U", "malloc@GLIBC_2.2.5"], ["w", "__gmon_start__"], ["w", "__cxa_finalize@GLIBC_2.2.5"]]
    return {"symbols": [], "dynamic": dyn + [list(r) for r in extra_dynamic],
            "dynsec": [["NEEDED", "libc.so.6"]] + ([["SONAME", soname]] if soname else [])}


def static_exe(extra=(), drop=()):
    rows = [[kind_of(n), n] for n in FUNCTIONS + ["posre_re_syntax_options"] if n not in drop]
    rows += [["T", "main"], ["U", "printf@GLIBC_2.2.5"]]
    return {"symbols": rows + [list(r) for r in extra], "dynamic": []}


def shared_exe(extra=(), needed=SOLIB):
    rows = [["U", "posre_regcomp"], ["U", "posre_regexec"], ["T", "main"]]
    return {"symbols": rows + [list(r) for r in extra], "dynamic": [],
            "dynsec": [["NEEDED", needed], ["NEEDED", "libc.so.6"]]}


def cases(names):
    without = lambda n: [x for x in names if x != n]
    lib = ("lib", shared(names))
    return [
        # (mode, description, files (name, description), extra args, should pass)
        ("library", "the link names in one member", [("a", archive(names))], ["LIST"], True),
        ("library", "a standard name defined too", [("a", archive(names, [["unity.o", "T", "regcomp"]]))], ["LIST"], False),
        ("library", "a link name missing", [("a", archive(without("posre_regexec")))], ["LIST"], False),
        ("library", "the old unprefixed syntax word", [("a", archive(without("posre_re_syntax_options") + ["re_syntax_options"]))], ["LIST"], False),
        ("library", "writable data besides the syntax word", [("a", archive(names, [["unity.o", "d", "scratch"]]))], ["LIST"], False),
        ("library", "entry points in two members",
         [("a", {"symbols": archive(names[:5])["symbols"] + archive(names[5:], member="other.o")["symbols"]})],
         ["LIST"], False),
        ("shared-library", "exactly the link names", [lib], ["LIST"], True),
        ("shared-library", "a C++ name exported", [("lib", shared(names, [["T", "_ZN5posre6detail4stepEv"]]))], ["LIST"], False),
        ("shared-library", "a standard name exported", [("lib", shared(names, [["T", "regexec"]]))], ["LIST"], False),
        ("shared-library", "a standard name referenced", [("lib", shared(names, [["U", "regcomp@GLIBC_2.2.5"]]))], ["LIST"], False),
        ("shared-library", "a link name missing", [("lib", shared(without("posre_regfree")))], ["LIST"], False),
        ("shared-library", "no soname", [("lib", shared(names, soname=None))], ["LIST"], False),
        ("shared-library", "the static library's name as soname", [("lib", shared(names, soname="libposre_regex.so"))], ["LIST"], False),
        ("executables", "every entry point defined", [("exe", static_exe())], [], True),
        ("executables", "a standard name undefined", [("exe", static_exe([["U", "regexec@GLIBC_2.2.5"]]))], [], False),
        ("executables", "a link name left undefined", [("exe", static_exe([["U", "posre_regfree"]], drop=["posre_regfree"]))], [], False),
        ("executables", "the syntax word missing", [("exe", static_exe(drop=["posre_re_syntax_options"]))], [], False),
        ("shared-executables", "entry points from libposre.so.1", [lib, ("exe", shared_exe())], [], True),
        ("shared-executables", "the syntax word copied in", [lib, ("exe", shared_exe([["B", "posre_re_syntax_options"]]))], [], True),
        ("shared-executables", "libposre.so.1 not needed", [lib, ("exe", shared_exe(needed="libfoo.so.1"))], [], False),
        ("shared-executables", "an entry point defined in the program", [lib, ("exe", shared_exe([["T", "posre_regfree"]]))], [], False),
        ("shared-executables", "a standard name undefined", [lib, ("exe", shared_exe([["U", "regfree"]]))], [], False),
        ("shared-executables", "a link name the library lacks", [("lib", shared(without("posre_regexec"))), ("exe", shared_exe())], [], False),
        ("objects", "calls through the link names", [("obj", {"symbols": [["U", "posre_regcomp"], ["T", "main"]]})], [], True),
        ("objects", "a standard name called", [("obj", {"symbols": [["U", "posre_regcomp"], ["U", "regexec"]]})], [], False),
        ("objects", "no entry point at all", [("obj", {"symbols": [["T", "main"]]})], [], False),
        ("link-guard", "nothing undefined", [("exe", static_exe())], [], True),
        ("link-guard", "a standard name undefined", [("exe", static_exe([["U", "regcomp"]]))], [], False),
    ]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    source_dir = os.environ.get("POSRE_SOURCE_DIR") or os.path.dirname(here)
    check = os.path.join(source_dir, "cmake", "check_symbols.sh")
    list_file = os.path.join(source_dir, "cmake", "posre_symbols.txt")
    names = link_names(source_dir)

    passed = failed = 0
    with tempfile.TemporaryDirectory() as work:
        tools = {}
        for tool, text in (("nm", FAKE_NM), ("readelf", FAKE_READELF)):
            tools[tool] = os.path.join(work, tool)
            with open(tools[tool], "w") as f:
                f.write(text)
            os.chmod(tools[tool], 0o755)
        env = dict(os.environ, NM=tools["nm"], READELF=tools["readelf"])

        for n, (mode, what, files, extra, should_pass) in enumerate(cases(names)):
            paths = []
            for name, desc in files:
                path = os.path.join(work, "%d-%s" % (n, name))
                with open(path, "w") as f:
                    json.dump(desc, f)
                paths.append(path)
            args = paths + [list_file if a == "LIST" else a for a in extra]
            r = subprocess.run(["bash", check, mode] + args, capture_output=True, text=True, env=env)
            ok = (r.returncode == 0) == should_pass
            # The guard deletes what it rejects, and only that.
            if mode == "link-guard" and os.path.exists(paths[-1]) != should_pass:
                ok = False
            label = "%s: %s (%s)" % (mode, what, "passes" if should_pass else "fails")
            if ok:
                passed += 1
                print("ok    " + label)
            else:
                failed += 1
                print("FAIL  %s: exit status %d\n%s%s" % (label, r.returncode, r.stdout, r.stderr))

    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
