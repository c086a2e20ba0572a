#!/usr/bin/env python3
"""Checks that every flat export is a single call of the export guard.

A flat export is a function with C linkage: declared inside an extern "C"
block or after extern "C" (also through a macro that expands to it) in a
header or source file of a library. Its definition in a source file must
hold one statement, a call of the guard of Native/Platform/ExportGuard.h
(`plat::GuardExport`, `plat::GuardCode` or `plat::GuardVoid`), optionally
returned, around the code that does the work: so no exception leaves a
library and every escape is logged once and turned into the export's code.

Usage: check_export_shells.py ROOT [FOLDER...]
With FOLDERs (relative to ROOT) only the source files below them are checked;
the C names are always gathered from the whole tree.
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_exports import report  # noqa: E402

FOLDERS = ("Native", "Cloud")
SKIPPED = ("/tests/", "/testing/", "/fuzz/", "/bench/")
GUARD = re.compile(r"^(?:return\s+)?plat::Guard(?:Export|Code|Void)\s*(?:<[^;{}]*?>)?\s*\(")
IDENT = re.compile(r"[A-Za-z_][A-Za-z_0-9]*")


def blank(text):
    """The text with comments, strings and character literals blanked (same length)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == 'R' and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^()\\ ]{0,16})\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""' + re.sub(r"[^\n]", " ", text[i + 2:j]))
            i = j
        elif c in "\"'":
            # A digit separator (1'000) is no character literal.
            if c == "'" and i > 0 and text[i - 1].isalnum() and i + 1 < n and text[i + 1].isalnum() \
                    and re.match(r"[0-9A-Fa-fxXbB']", text[i - 1]):
                out.append(" ")
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * (j - i - 2) + c if j - i >= 2 else c)
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def sources(root, files=None):
    for folder in FOLDERS:
        for base, dirs, names in os.walk(os.path.join(root, folder)):
            dirs[:] = sorted(d for d in dirs if not d.startswith("build"))
            for name in sorted(names):
                path = os.path.join(base, name)
                rel = os.path.relpath(path, root).replace(os.sep, "/")
                if not name.endswith((".cpp", ".h")) or any(s in "/" + rel for s in SKIPPED):
                    continue
                yield rel, path


def c_prefixes(texts):
    """extern "C" and the macros that expand to it."""
    prefixes = {"extern_C__"}
    for code in texts:
        for m in re.finditer(r"#\s*define\s+([A-Za-z_][A-Za-z_0-9]*)\s+extern_C__\b", code):
            prefixes.add(m.group(1))
    return prefixes


def declared_names(code, prefixes):
    """Names of the functions given C linkage in one file."""
    names = set()
    for prefix in prefixes:
        for m in re.finditer(r"\b" + re.escape(prefix) + r"\b\s*(\{)?", code):
            if m.group(1):
                depth, i = 1, m.end()
                while i < len(code) and depth:
                    depth += {"{": 1, "}": -1}.get(code[i], 0)
                    i += 1
                block = code[m.end():i - 1]
                # Only the declarations and definitions at the block's own level.
                flat, depth = [], 0
                for ch in block:
                    if ch == "{":
                        depth += 1
                        if depth == 1:
                            flat.append(";")
                    elif ch == "}":
                        depth -= 1
                    elif depth == 0:
                        flat.append(ch)
                parts = "".join(flat).split(";")
            else:
                rest = code[m.end():]
                cut = re.search(r"[;{]", rest)
                parts = [rest[:cut.start()] if cut else rest]
            for part in parts:
                f = re.search(r"([A-Za-z_][A-Za-z_0-9]*)\s*\(", part)
                if f and f.group(1) not in ("decltype", "__attribute__", "alignas", "noexcept"):
                    # The declarator's name is the last identifier before the parameter list.
                    head = part[:part.find("(", f.start())] if "(" in part else part
                    if "typedef" in head or "using" in head.split() or "(*" in part.replace(" ", "")[:len(head) + 3]:
                        continue
                    names.add(IDENT.findall(head)[-1])
    return names


def closing(code, i, open_ch, close_ch):
    depth = 0
    while i < len(code):
        if code[i] == open_ch:
            depth += 1
        elif code[i] == close_ch:
            depth -= 1
            if depth == 0:
                return i
        i += 1
    return -1


def namespaces(code):
    """(start, end) of every namespace block, named or not."""
    spans = []
    for m in re.finditer(r"\bnamespace\b\s*(?:[A-Za-z_][A-Za-z_0-9:]*)?\s*\{", code):
        end = closing(code, m.end() - 1, "{", "}")
        if end > 0:
            spans.append((m.start(), end))
    return spans


def definitions(code, names):
    """(name, line, body, name at, body's opening and closing brace) of each free
    function definition of a C name in code."""
    found = []
    spans = namespaces(code)
    for m in re.finditer(r"\b([A-Za-z_][A-Za-z_0-9]*)\s*\(", code):
        name = m.group(1)
        if name not in names:
            continue
        # Functions of a namespace are no flat exports.
        if any(a < m.start() < b for a, b in spans):
            continue
        before = code[:m.start()].rstrip()
        if before.endswith(("::", ".", "->")) or re.search(r"\b(?:return|new|throw|sizeof|decltype)$", before):
            continue
        close = closing(code, m.end() - 1, "(", ")")
        if close < 0:
            continue
        after = re.match(r"\s*(?:noexcept\b\s*(?:\([^)]*\))?\s*)?(?:__attribute__\s*\(\([^)]*\)\)\s*)?\{", code[close + 1:])
        if not after:
            continue
        # A call inside a body has an operator or an opening before it, a
        # definition a type: the text before the name must end in a word, a
        # pointer or a reference.
        if not re.search(r"[A-Za-z_0-9*&>\]]$", before) or re.search(r"\b(?:if|while|for|switch|else|case)$", before):
            continue
        brace = close + 1 + after.end() - 1
        end = closing(code, brace, "{", "}")
        if end < 0:
            continue
        found.append((name, code.count("\n", 0, m.start()) + 1, code[brace + 1:end], m.start(), brace, end))
    return found


def shell_problem(body):
    text = body.strip()
    # A variadic export opens and closes its argument list around the guard,
    # and returns what the guard gave.
    m = re.match(r"va_list\s+(\w+)\s*;\s*va_start\s*\(\s*\1\s*,\s*\w+\s*\)\s*;(.*)va_end\s*\(\s*\1\s*\)\s*;"
                 r"\s*(?:return\s+(\w+)\s*;)?$", text, re.S)
    if m:
        text = m.group(2).strip()
        if m.group(3):
            kept = re.match(r"(?:const\s+)?[\w:]+\s+" + m.group(3) + r"\s*=\s*(.*)$", text, re.S)
            if not kept:
                return "its body does not return what its guard gave"
            text = kept.group(1)
    m = GUARD.match(text)
    if not m:
        return "its body is not a single call of plat::GuardExport, plat::GuardCode or plat::GuardVoid"
    end = closing(text, m.end() - 1, "(", ")")
    if end < 0 or text[end + 1:].strip() != ";":
        return "its body holds more than the one guard call"
    return None


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    only = [f.rstrip("/") + "/" for f in sys.argv[2:]]
    files = {}
    for rel, path in sources(root):
        with open(path, encoding="utf-8", errors="replace") as f:
            files[rel] = blank(re.sub(r'extern\s+"C"', 'extern_C__', f.read())).replace("\\\n", " \n")
    prefixes = c_prefixes(files.values())
    names = set()
    for code in files.values():
        names |= declared_names(code, prefixes)
    problems, count = [], 0
    for rel, code in sorted(files.items()):
        if not rel.endswith(".cpp") or (only and not any(rel.startswith(f) for f in only)):
            continue
        for name, line, body, *_ in definitions(code, names):
            count += 1
            problem = shell_problem(body)
            if problem:
                problems.append(f"{rel}:{line}: export {name}: {problem}")
    return report(f"check_export_shells: {count} exports", problems)


if __name__ == "__main__":
    sys.exit(main())
