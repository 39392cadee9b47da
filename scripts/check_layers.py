#!/usr/bin/env python3
"""Fails when product code includes a folder above its own.

The layers, lowest first: util, json, common, then update, bridge and tray side by side
(none of them includes another), then the programs in apps/ (a program includes none of
the others). Product code never includes testing/. Tests, benchmarks and fixtures may
reach anywhere: they are not shipped.

usage: check_layers.py [SOURCE_ROOT]      check the tree (default: this script's project)
       check_layers.py --self-test         show that a forbidden include is caught
"""
import os
import re
import sys
import tempfile

RANK = {"util": 0, "json": 1, "common": 2, "update": 3, "bridge": 3, "tray": 3, "apps": 4}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
NOT_SHIPPED = re.compile(r"(_test|_bench|_fixture)\.(cpp|h)$")


def layer(path):
    """('apps/quillhost', 4) for apps/quillhost/x.cpp, ('bridge', 3) for bridge/y.h, or None."""
    parts = path.split("/")
    if parts[0] not in RANK:
        return None
    if parts[0] == "apps":
        return ("apps/" + parts[1], RANK["apps"]) if len(parts) > 2 else None
    return (parts[0], RANK[parts[0]])


def violations(root):
    found = []
    for folder in RANK:
        for base, _, names in os.walk(os.path.join(root, folder)):
            for name in names:
                if not name.endswith((".cpp", ".h", ".c", ".rc", ".idl")) or NOT_SHIPPED.search(name):
                    continue
                path = os.path.relpath(os.path.join(base, name), root).replace(os.sep, "/")
                own = layer(path)
                if own is None:
                    continue
                with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for included in INCLUDE.findall(text):
                    if included.startswith("testing/"):
                        found.append(f"{path}: includes test code {included}")
                        continue
                    other = layer(included)
                    if other is None or other[0] == own[0]:
                        continue
                    if other[1] >= own[1]:
                        found.append(f"{path}: includes {included}, a layer not below its own")
    return found


def self_test():
    with tempfile.TemporaryDirectory() as root:
        for path, text in {
            "common/context.h": '#include "util/handle.h"\n',
            "bridge/server.h": '#include "common/context.h"\n',
            "apps/quillhost/main.cpp": '#include "bridge/server.h"\n',
        }.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        if violations(root):
            print("self-test: a sound tree was refused")
            return 1
        for bad in ('#include "apps/quillhost/main.h"\n', '#include "tray/icon.h"\n',
                    '#include "testing/fake.h"\n'):
            with open(os.path.join(root, "common/context.h"), "w") as f:
                f.write(bad)
            if not violations(root):
                print(f"self-test: common/ including {bad.strip()} passed")
                return 1
        print("self-test: forbidden includes are caught")
        return 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    found = violations(root)
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
