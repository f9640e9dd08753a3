#!/usr/bin/env python3
"""Prints the build outputs that a configured build's selected tests run.

    tools/test-targets.py BUILD_DIR [CTEST_ARGS...]

CTEST_ARGS select tests as ctest does (-L tsan, -R x, ...). Every file of the
build tree that a selected test names in its command (the program, the
emulator's program, a module or tool given as an argument, -DFILE=...) and
that the build makes is printed, one a line, relative to BUILD_DIR; building
them (`cmake --build BUILD_DIR --target ...` with Ninja) builds what those
tests need, with the targets they depend on. Nothing selected prints nothing;
a test that names no build output (a script on the sources) adds nothing.
"""
import json
import os
import re
import subprocess
import sys


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = sys.argv[1]
    # The build tree as CMake wrote it into the test files (the path it was
    # configured with, which may differ from this one by a symbolic link).
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as cache:
        for line in cache:
            if line.startswith("CMAKE_CACHEFILE_DIR:"):
                build = line.split("=", 1)[1].strip()
    shown = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1", *sys.argv[2:]],
                           check=True, capture_output=True, text=True).stdout
    names = {test["name"] for test in json.loads(shown).get("tests", [])}
    # The commands as CMake wrote them (ctest leaves out the command of a
    # program not built yet).
    commands = {}
    added = re.compile(r'^add_test\(\[=\[(.*?)\]=\] (.*)\)$')
    for folder, _, files in os.walk(build):
        if "CTestTestfile.cmake" in files:
            with open(os.path.join(folder, "CTestTestfile.cmake"), encoding="utf-8") as f:
                for line in f:
                    m = added.match(line.rstrip("\n"))
                    if m:
                        commands[m.group(1)] = re.findall(r'"((?:[^"\\]|\\.)*)"', m.group(2))
    outputs = set()
    listed = subprocess.run(["ninja", "-C", build, "-t", "targets", "all"],
                            check=True, capture_output=True, text=True).stdout
    for line in listed.splitlines():
        path = line.rsplit(": ", 1)[0]
        outputs.add(path)
    inside = re.compile(re.escape(build + "/") + r"[^\s;|\"'=,]+")
    wanted = []
    for name in sorted(names):
        for word in commands.get(name, []):
            for found in inside.findall(word):
                rel = os.path.relpath(found, build)
                if rel in outputs and rel not in wanted:
                    wanted.append(rel)
    print("\n".join(wanted))


if __name__ == "__main__":
    main()
