#!/usr/bin/env python3
"""Checks the layer order inside each library against the README.

The README's "Layers" list names, for each library folder, its sub-folders
from the lowest layer to the highest. A source file may include headers of
its own folder and of folders listed before it, never of a folder listed
after it; files directly in the library folder and the Public folder are
below every listed folder. A folder's tests/ belong to that folder; the
library's own tests/ folder sits above every listed folder. Besides:
- every sub-folder that holds sources must be listed;
- Public headers include no internal header of their library;
- no include climbs out of its library with "..";
- headers include no chain of headers that leads back to themselves.

Usage: check_layers.py [REPOSITORY]   (exit status 1 when a rule is broken)
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_exports import report  # noqa: E402

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
LAYERS_LINE = re.compile(r'^- `((?:Native|Cloud)/[^`]+)`: (.+)$')


def read_layers(readme):
    """{library folder: [sub-folder, ...]} from the README's Layers list."""
    layers = {}
    in_section = False
    with open(readme, encoding="utf-8") as f:
        for line in f:
            if line.startswith("#"):
                in_section = line.strip().lstrip("#").strip() == "Layers"
                continue
            m = LAYERS_LINE.match(line.strip()) if in_section else None
            if m:
                layers[m.group(1)] = re.findall(r"`([^`]+)`", m.group(2))
    return layers


def sources(library_dir):
    for folder, dirs, files in os.walk(library_dir):
        dirs.sort()
        for name in sorted(files):
            if name.endswith((".h", ".cpp")):
                yield os.path.join(folder, name)


def check_library(root, library, order):
    """The broken rules of one library, as text lines."""
    lib_dir = os.path.join(root, library)
    rank = {name: i for i, name in enumerate(order)}
    present = {d for d in os.listdir(lib_dir) if os.path.isdir(os.path.join(lib_dir, d))}
    problems = []
    for folder in sorted(present - set(order) - {"Public", "tests"}):
        if any(True for _ in sources(os.path.join(lib_dir, folder))):
            problems.append(f"{library}/{folder}: not listed in the README's Layers")

    headers = {}  # path -> resolved header paths it includes (inside the library)
    for path in sources(lib_dir):
        rel = os.path.relpath(path, lib_dir)
        top = rel.split(os.sep)[0] if os.sep in rel else "."
        # The library folder's own files and Public are the lowest layer, the
        # library's own tests/ the highest.
        own_rank = len(order) if top == "tests" else rank.get(top, -1)
        resolved = []
        with open(path, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                name = m.group(1)
                where = f"{library}/{rel}:{number}"
                beside = os.path.normpath(os.path.join(os.path.dirname(path), name))
                if ".." in name.split("/"):
                    if not beside.startswith(lib_dir + os.sep):
                        problems.append(f"{where}: includes \"{name}\" outside its library")
                        continue
                    target = beside
                elif os.path.exists(beside):
                    target = beside
                elif "/" in name and name.split("/")[0] in present:
                    target = os.path.join(lib_dir, name)
                else:
                    continue  # another library's public header, the platform, the system
                resolved.append(target)
                target_rel = os.path.relpath(target, lib_dir)
                target_top = target_rel.split(os.sep)[0] if os.sep in target_rel else "."
                if top == "Public" and target_top != "Public":
                    problems.append(f"{where}: a public header includes the internal \"{name}\"")
                elif target_top in rank and rank[target_top] > own_rank:
                    problems.append(f"{where}: {top} includes \"{name}\" of {target_top}, a higher layer")
        if path.endswith(".h"):
            headers[path] = resolved

    # Header cycles: a depth-first walk that meets a header still on its path.
    state = {}
    for start in headers:
        stack = [(start, iter(headers.get(start, [])))]
        state[start] = "open"
        while stack:
            node, children = stack[-1]
            child = next(children, None)
            if child is None:
                state[node] = "done"
                stack.pop()
            elif state.get(child) == "open":
                cycle = [n for n, _ in stack][[n for n, _ in stack].index(child):] + [child]
                problems.append("include cycle: " + " -> ".join(os.path.relpath(c, root) for c in cycle))
            elif child in headers and child not in state:
                state[child] = "open"
                stack.append((child, iter(headers[child])))
    return problems


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    layers = read_layers(os.path.join(root, "README.md"))
    if not layers:
        print("check_layers: the README lists no Layers")
        return 1
    problems = []
    for library, order in layers.items():
        problems += check_library(root, library, order)
    return report(f"check_layers: {len(layers)} libraries", problems)


if __name__ == "__main__":
    sys.exit(main())
