#!/usr/bin/env python3
"""Compiles and runs the C programs of the README's "Examples" section.

Every ```c block of that section is one complete program; the fenced
block that follows it (```text) is its exact standard output.  Each
program is compiled as strict C11 with warnings as errors against
lib/regex.h, linked with the C compiler against the built static library
(as posre.pc links it), checked with cmake/check_symbols.sh (its object
calls the posre_ link names that regex.h maps the standard ones to, and
names no standard one; the program defines every posre_ entry point
itself and leaves none to the C library), run, and its output compared
with the text block.  A program must exit 0
and write nothing to standard error (under ASan that includes leaks).

The compiler, nm and the sanitizer setting are those of the build tree
(CMakeCache.txt in POSRE_BINARY_DIR); CC overrides the compiler.  The
section must hold at least two programs, so that a renamed heading or a
broken fence cannot pass unnoticed.

Environment: POSRE_SOURCE_DIR (default: the parent of tests/),
POSRE_BINARY_DIR (default: SOURCE/build).  Programs and binaries are
written to BINARY/readme_examples/.  Exit status 0 when every example
compiles, links, passes the symbol check and prints its text.
"""

import os
import re
import shutil
import subprocess
import sys

SANITIZE_FLAGS = ["-fsanitize=address,undefined", "-fno-sanitize-recover=all",
                  "-fno-omit-frame-pointer"]
MIN_EXAMPLES = 2
RUN_TIMEOUT = 60


def examples_section(readme):
    """The text of the '## Examples' section, up to the next '## ' heading."""
    match = re.search(r"^## Examples[ \t]*\n(.*?)(?=^## |\Z)", readme,
                      re.MULTILINE | re.DOTALL)
    return match.group(1) if match else None


def fenced_blocks(text):
    """(info string, body) of every fenced block, in order."""
    blocks = []
    lines = text.splitlines(keepends=True)
    i = 0
    while i < len(lines):
        opening = re.match(r"^```(\S*)\s*$", lines[i])
        if not opening:
            i += 1
            continue
        body = []
        i += 1
        while i < len(lines) and not re.match(r"^```\s*$", lines[i]):
            body.append(lines[i])
            i += 1
        if i == len(lines):
            raise ValueError("unclosed ```%s block" % opening.group(1))
        blocks.append((opening.group(1), "".join(body)))
        i += 1
    return blocks


def examples(section):
    """(program, expected output) pairs: each c block and the text block
    right after it."""
    blocks = fenced_blocks(section)
    pairs = []
    for k, (info, body) in enumerate(blocks):
        if info != "c":
            continue
        if k + 1 >= len(blocks) or blocks[k + 1][0] != "text":
            raise ValueError("C example %d is not followed by a ```text block"
                             % (len(pairs) + 1))
        pairs.append((body, blocks[k + 1][1]))
    return pairs


def read_cache(binary_dir):
    values = {}
    path = os.path.join(binary_dir, "CMakeCache.txt")
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = re.match(r"^([A-Za-z_0-9]+):[A-Z]+=(.*)$", line.rstrip("\n"))
            if m:
                values[m.group(1)] = m.group(2)
    return values


def is_on(value):
    return value.upper() in ("1", "ON", "YES", "TRUE", "Y") if value else False


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    source_dir = os.environ.get("POSRE_SOURCE_DIR") or os.path.dirname(here)
    binary_dir = os.environ.get("POSRE_BINARY_DIR") or os.path.join(source_dir, "build")

    cache = read_cache(binary_dir)
    cc = os.environ.get("CC") or cache.get("CMAKE_C_COMPILER") or "cc"
    nm = cache.get("CMAKE_NM") or "nm"
    sanitize = is_on(cache.get("POSRE_SANITIZE"))
    library = os.path.join(binary_dir, "libposre_regex.a")
    if not os.path.isfile(library):
        print("FAIL: %s not found (build the regex target first)" % library)
        return 1

    with open(os.path.join(source_dir, "README.md"), encoding="utf-8") as f:
        section = examples_section(f.read())
    if section is None:
        print("FAIL: README.md has no '## Examples' section")
        return 1
    try:
        pairs = examples(section)
    except ValueError as e:
        print("FAIL: README.md Examples: %s" % e)
        return 1
    if len(pairs) < MIN_EXAMPLES:
        print("FAIL: README.md Examples holds %d C programs, expected at least %d"
              % (len(pairs), MIN_EXAMPLES))
        return 1

    work = os.path.join(binary_dir, "readme_examples")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)

    extra = SANITIZE_FLAGS if sanitize else []
    compile_flags = ["-std=c11", "-Wall", "-Wextra", "-Wpedantic", "-Werror",
                     "-I", os.path.join(source_dir, "lib")] + extra
    link_flags = [library] + extra
    check = os.path.join(source_dir, "cmake", "check_symbols.sh")
    env = dict(os.environ, NM=nm)

    passed = failed = 0
    for n, (program, expected) in enumerate(pairs, 1):
        name = "example%d" % n
        src = os.path.join(work, name + ".c")
        exe = os.path.join(work, name)
        with open(src, "w", encoding="utf-8") as f:
            f.write(program)

        steps = [
            ("compile", [cc] + compile_flags + ["-c", src, "-o", exe + ".o"]),
            ("link", [cc, exe + ".o", "-o", exe] + link_flags),
            ("object symbols", ["bash", check, "objects", exe + ".o"]),
            ("symbols", ["bash", check, "executables", exe]),
        ]
        problem = None
        for what, cmd in steps:
            r = subprocess.run(cmd, capture_output=True, text=True, env=env)
            if r.returncode != 0:
                problem = "%s failed: %s\n%s%s" % (what, " ".join(cmd), r.stdout, r.stderr)
                break
        if problem is None:
            try:
                r = subprocess.run([exe], capture_output=True, env=env, timeout=RUN_TIMEOUT)
            except subprocess.TimeoutExpired:
                problem = "did not finish in %d s" % RUN_TIMEOUT
            else:
                out = r.stdout.decode("utf-8", errors="replace")
                err = r.stderr.decode("utf-8", errors="replace")
                if r.returncode != 0:
                    problem = "exit status %d\n%s" % (r.returncode, err)
                elif err:
                    problem = "wrote to standard error:\n" + err
                elif out != expected:
                    problem = "output differs from the README\n--- expected\n%s--- actual\n%s" % (
                        expected, out)
        if problem is None:
            passed += 1
            print("ok    %s (%s)" % (name, src))
        else:
            failed += 1
            print("FAIL  %s (%s): %s" % (name, src, problem))

    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
