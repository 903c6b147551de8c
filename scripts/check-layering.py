#!/usr/bin/env python3
"""Checks that every file under src/ includes only the folders its folder may use.

Each src/ folder is one library; a folder nested in another (network/backend) is a library of its own. The
table below is the layering: a folder may include its own headers and those of the folders in its row.
A new arrow is a design decision, so it is made here, on purpose, together with the CMake link.

Usage: scripts/check-layering.py [root]   (root defaults to the repository)
Prints one line per offending include (file:line: ...) and exits 1 when there is any.
"""

import pathlib
import re
import sys

LAYERS = {
    "core": [],
    "crypto": ["core"],
    "platform": ["core"],
    "codec": ["core"],
    "capture": ["core", "platform"],
    "network/backend": ["core"],
    "network/transport": ["core"],
    "core/account": ["core", "network/backend"],
    "shm": ["core"],
    "session": ["core", "crypto", "platform", "network/backend", "network/transport", "codec", "shm"],
    "ipc": ["core", "capture", "codec", "ipc/protocol", "shm"],
    "ipc/protocol": ["core"],
    "ipc/server": ["core", "core/account", "session", "codec", "network/backend", "ipc/protocol", "shm"],
    "service": ["core", "core/account", "crypto", "platform", "codec", "capture", "network/backend",
                "network/transport", "session", "ipc", "ipc/protocol", "ipc/server", "shm"],
    "ui": ["core", "ipc", "ipc/protocol", "capture", "codec", "platform"],
    "ui/filetransfer": ["core", "ui", "session"],
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc", ".in"}


def folder_of(path):
    """The longest folder of the table that path (relative to src/, with '/') lies in, or None."""
    parts = path.split("/")
    for length in range(len(parts) - 1, 0, -1):
        candidate = "/".join(parts[:length])
        if candidate in LAYERS:
            return candidate
    return None


def check(root):
    src = root / "src"
    problems = []
    for file in sorted(src.rglob("*")):
        if not file.is_file() or file.suffix not in SOURCE_SUFFIXES:
            continue
        relative = file.relative_to(src).as_posix()
        shown = file.relative_to(root).as_posix()
        own = folder_of(relative)
        if own is None:
            problems.append(f"{shown}:1: folder has no row in the layering table")
            continue
        allowed = set(LAYERS[own]) | {own}
        for number, line in enumerate(file.read_text(errors="replace").splitlines(), start=1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = match.group(1)
            if target.endswith(".moc") or target.startswith("moc_"):
                continue
            used = folder_of(target)
            if used is None:
                problems.append(f'{shown}:{number}: "{target}" is not a path under a src/ folder')
            elif used not in allowed:
                problems.append(f'{shown}:{number}: {own} may not include "{target}" ({used}); '
                                f"{own} may use: {', '.join(sorted(allowed))}")
    return problems


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    problems = check(root)
    for problem in problems:
        print(problem)
    if problems:
        print(f"check-layering: {len(problems)} include(s) outside the layering", file=sys.stderr)
        return 1
    print("check-layering: every include is within its folder's row")
    return 0


if __name__ == "__main__":
    sys.exit(main())
