#!/usr/bin/env python3
"""Checks that a shared library exports only what its Public headers declare.

Every strong symbol that the library defines in its dynamic symbol table must
be a function or variable named in one of the Public headers, or a member of
a class or struct that they declare. Weak symbols (inline functions and
template instances of the standard library, vtables and type information)
come from the compiler's vague linkage and are not counted. Every name
declared inside an extern "C" block of the Public headers must be exported.

Usage: check_exports.py LIBRARY.so PUBLIC_FOLDER [PATH...]

Each further PATH (a folder or one header) holds more of what the library
declares: the interface a caller declares for a module it loads by name.
"""
import os
import re
import subprocess
import sys


# A class or struct by name, also "class EXPORT_MACRO Name" and
# "class __attribute__((...)) Name", up to what follows the name.
CLASS_HEAD = (r"\b(?:class|struct)\s+(?:__attribute__\(\(.*?\)\)\s*|[A-Z][A-Z0-9_]*_API\s+)?"
              r"([A-Za-z_][A-Za-z_0-9]*)\s*(?:final\s*)?")


def header_code(folder):
    """The text of each header of folder (by name), or of the one header that
    folder names, without its // comments."""
    if os.path.isfile(folder):
        paths = [folder]
    else:
        paths = [os.path.join(folder, name) for name in sorted(os.listdir(folder)) if name.endswith(".h")]
    out = []
    for path in paths:
        with open(path, encoding="utf-8") as f:
            out.append(re.sub(r"//[^\n]*", "", f.read()))
    return out


def class_names(code, defined_only=False):
    """The classes and structs code names: with defined_only those it defines
    (a class declared ahead keeps its members to itself), else also those it
    only declares ahead."""
    return set(re.findall(CLASS_HEAD + (r"[:{]" if defined_only else r"[:{;]"), code))


def namespace_scopes(code):
    """The scopes of the namespaces code opens ("a", "a::b")."""
    return re.findall(r"\bnamespace\s+([A-Za-z_][A-Za-z_0-9:]*)\s*\{", code)


def public_names(folder):
    """(C names declared in extern "C" blocks, class, struct and namespace names, all identifiers)."""
    c_names, classes, words = set(), set(), set()
    for code in header_code(folder):
        words |= set(re.findall(r"[A-Za-z_][A-Za-z_0-9]*", code))
        classes |= class_names(code)
        # A namespace's own functions and variables (the platform layer's are in plat::).
        for scope in namespace_scopes(code):
            classes |= set(scope.split("::"))
        for block in re.findall(r'extern "C" \{(.*?)\n\}', code, re.S):
            for decl in block.split(";"):
                m = re.search(r"([A-Za-z_][A-Za-z_0-9]*)\s*\([^()]*(?:\([^()]*\)[^()]*)*\)\s*$", decl.strip())
                if m:
                    c_names.add(m.group(1))
    return c_names, classes, words


def exported(library):
    """[(type letter, demangled name)] of the strong symbols the library defines."""
    out = subprocess.run(["nm", "-D", "--defined-only", "-C", library], check=True, capture_output=True,
                         text=True).stdout
    symbols = []
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3 and parts[1] in "TDBR":
            symbols.append((parts[1], parts[2]))
    return symbols


def report(summary, problems):
    """Prints each problem, then the summary with their count; the exit code (1 when there are any)."""
    for p in problems:
        print(p)
    print(f"{summary}, {len(problems)} problems")
    return 1 if problems else 0


def main():
    library = sys.argv[1]
    c_names, classes, words = set(), set(), set()
    for folder in sys.argv[2:]:
        c, k, w = public_names(folder)
        c_names, classes, words = c_names | c, classes | k, words | w
    problems = []
    seen = set()
    for kind, name in exported(library):
        # The ABI tag of a name that holds a std::string is not part of the name.
        base = re.sub(r"\[abi:[^\]]*\]", "", name.split("(")[0])
        # AddressSanitizer's one-definition indicators of exported variables.
        if base.startswith("__odr_asan."):
            continue
        # A program's copies of data it uses from shared libraries (copy
        # relocations: stdout@GLIBC_2.2.5, the sanitizer runtime's flags).
        if "@" in base or base.startswith(("__asan_", "__ubsan_")):
            continue
        seen.add(base)
        # A conversion operator names a type of its own after "operator".
        if "::operator " in base:
            base = base[:base.index("::operator ") + len("::operator")]
        scopes = base.split("::")[:-1]
        # A member of a class or namespace declared there.
        member = base.split("::")[-1].lstrip("~")
        if scopes and any(scope in classes for scope in scopes) and (member in words or member.startswith("operator")):
            continue
        if "::" not in base and base in words:
            continue
        problems.append(f"{os.path.basename(library)} exports {name}, which its Public headers do not declare")
    for name in sorted(c_names - seen):
        problems.append(f"{os.path.basename(library)} does not export {name}, declared in its Public headers")
    return report(f"check_exports: {os.path.basename(library)}: {len(seen)} exports", problems)


if __name__ == "__main__":
    sys.exit(main())
