#!/usr/bin/env python3
"""Writes the compile commands of a GCC build in a form clang-tidy can read.

The build's commands name GCC's precompiled headers (-include of CMake's
cmake_pch.hxx, beside which GCC's .gch lies: clang would take that file for
a precompiled header of its own and stop) and options clang does not know
(-Wshadow=local). This writes BUILD/tidy/compile_commands.json with each
source once, the precompiled header given as the headers it stands for
(parsed as text, so a source sees the same declarations as in the build),
each source of a program compiled as one (CMake's unity files) with a
command of its own, GCC-only options left out and warnings not taken for
errors.

Usage: tidy_commands.py BUILD
"""
import json
import os
import re
import shlex
import sys

# Options of GCC that clang does not take, by exact name or by prefix.
GCC_ONLY = {"-Winvalid-pch", "-Werror", "-fno-semantic-interposition", "-Wno-subobject-linkage"}
GCC_ONLY_PREFIXES = ("-Wshadow=", "-Wno-restrict", "-Werror=")


def quoted_includes(path):
    """The files that the file at path includes by quoted name; none when it cannot be read."""
    try:
        with open(path, encoding="utf-8") as f:
            return re.findall(r'^#include "([^"]+)"', f.read(), re.M)
    except OSError:
        return []


def pch_headers(hxx):
    """The headers that CMake's cmake_pch.hxx includes."""
    return quoted_includes(hxx)


def unity_sources(path):
    """The sources that a unity file of CMake includes; None for any other file."""
    if not re.search(r"/Unity/unity_[0-9]+_cxx\.cxx$", path):
        return None
    return quoted_includes(path)


def tidy_arguments(arguments):
    out = []
    i = 0
    while i < len(arguments):
        a = arguments[i]
        if a == "-include" and i + 1 < len(arguments) and arguments[i + 1].endswith("cmake_pch.hxx"):
            for header in pch_headers(arguments[i + 1]):
                out += ["-include", header]
            i += 2
            continue
        if a in GCC_ONLY or a.startswith(GCC_ONLY_PREFIXES):
            i += 1
            continue
        out.append(a)
        i += 1
    return out


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    build = sys.argv[1]
    source = os.path.join(build, "compile_commands.json")
    with open(source, encoding="utf-8") as f:
        entries = json.load(f)
    seen = set()
    out = []
    for e in entries:
        path = os.path.normpath(os.path.join(e["directory"], e["file"]))
        # The precompiled headers' own compiles, and a source built into two
        # targets (the deliverable and its test image) once.
        if path.endswith("cmake_pch.hxx.cxx") or path in seen:
            continue
        seen.add(path)
        arguments = tidy_arguments(e["arguments"] if "arguments" in e else shlex.split(e["command"]))
        sources = unity_sources(path)
        if sources is None:
            out.append({"directory": e["directory"], "file": path, "arguments": arguments})
            continue
        for s in sources:
            if s in seen:
                continue
            seen.add(s)
            own = [s if a in (e["file"], path) else a for a in arguments]
            out.append({"directory": e["directory"], "file": s, "arguments": own})
    folder = os.path.join(build, "tidy")
    os.makedirs(folder, exist_ok=True)
    target = os.path.join(folder, "compile_commands.json")
    with open(target + ".tmp", "w", encoding="utf-8") as f:
        json.dump(out, f, indent=1)
    os.replace(target + ".tmp", target)
    return 0


if __name__ == "__main__":
    sys.exit(main())
