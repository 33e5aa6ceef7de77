#!/usr/bin/env python3
"""Checks that every #include "..." under src/ points down the layers.

    include_directions_test.py <src dir>

A file's layer is its folder under src/ (src/desktop/qt/ is a layer of its
own); an include's layer is the folder its path starts with. Each layer may
include itself and the layers ALLOWED lists for it, nothing else; an include
that names no file under src/ (or a generated header) fails too. The link
graph of the libraries enforces most of this, but not for headers that are
never compiled on their own. Before the check of src/ the script checks
itself on a small tree with one wrong include planted, which must fail.
"""
import os
import re
import sys
import tempfile

# Bottom up; config is the compiled-in identity and configuration, which
# every layer above the text rules may read.
ALLOWED = {
    "base": set(),
    "config": {"base"},
    "os": {"base", "config"},
    "core": {"base", "config", "os"},
    "updater": {"base", "config", "os", "core"},
    "desktop": {"base", "config", "os", "core"},
    "desktop/qt": {"base", "config", "os", "core", "desktop"},
    "api": {"base", "config", "os", "core", "desktop"},
    "shell": {"base", "config", "os", "core", "desktop", "updater", "api"},
}
# Headers the build writes (from <name>.in under src/).
GENERATED = {"config/identity.hpp", "core/debug_escapes.inc"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
SOURCE = (".hpp", ".cpp", ".h", ".inc", ".in")


def layer_of(path):
    """The layer of a path relative to src/ ("desktop/qt/web/module.hpp" -> "desktop/qt")."""
    parts = path.split("/")
    if parts[:2] == ["desktop", "qt"] and len(parts) > 2:
        return "desktop/qt"
    return parts[0] if len(parts) > 1 else None


def check(src):
    """The faults found under `src`, one text each."""
    faults = []
    for folder, _, names in os.walk(src):
        for name in sorted(names):
            if not name.endswith(SOURCE):
                continue
            full = os.path.join(folder, name)
            rel = os.path.relpath(full, src).replace(os.sep, "/")
            own = layer_of(rel)
            if own not in ALLOWED:
                faults.append(f"{rel}: the folder {own or '.'} is no layer")
                continue
            with open(full, encoding="utf-8") as f:
                text = f.read()
            for m in INCLUDE.finditer(text):
                target = m.group(1)
                line = text.count("\n", 0, m.start()) + 1
                where = f"{rel}:{line}: #include \"{target}\""
                if target not in GENERATED and not os.path.isfile(os.path.join(src, target)):
                    faults.append(f"{where} names no file under src/")
                    continue
                to = layer_of(target)
                if to != own and to not in ALLOWED[own]:
                    faults.append(f"{where}: {own} may not include {to}")
    return faults


def self_test():
    """A planted include of the API from core must fail, a good tree must pass."""
    files = {
        "base/text.hpp": "",
        "core/jobs.hpp": '#include "base/text.hpp"\n#include "core/jobs.hpp"\n',
        "desktop/app.hpp": '#include "core/jobs.hpp"\n',
        "desktop/qt/core.hpp": '#include "desktop/app.hpp"\n',
        "api/server.hpp": '#include "desktop/app.hpp"\n#include "config/identity.hpp"\n',
    }
    planted = {
        "core/broadcast.hpp": '#include "api/server.hpp"\n',
        "desktop/rules.hpp": '#include "desktop/qt/core.hpp"\n',
        "core/url.cpp": '#include "core/missing.hpp"\n',
    }
    with tempfile.TemporaryDirectory() as good, tempfile.TemporaryDirectory() as bad:
        for root, tree in ((good, files), (bad, {**files, **planted})):
            for rel, text in tree.items():
                os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
                with open(os.path.join(root, rel), "w", encoding="utf-8") as f:
                    f.write(text)
        assert check(good) == [], check(good)
        found = check(bad)
        expected = [
            'core/broadcast.hpp:1: #include "api/server.hpp": core may not include api',
            'core/url.cpp:1: #include "core/missing.hpp" names no file under src/',
            'desktop/rules.hpp:1: #include "desktop/qt/core.hpp": desktop may not include desktop/qt',
        ]
        assert sorted(found) == expected, found


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    self_test()
    faults = check(sys.argv[1])
    for fault in faults:
        print(fault)
    if faults:
        sys.exit(f"{len(faults)} include(s) against the layers")
    print("includes point down the layers")


if __name__ == "__main__":
    main()
