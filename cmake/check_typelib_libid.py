#!/usr/bin/env python3
"""Fails (exit 1) unless the type library holds the given library id."""
import sys
import uuid

path, libid = sys.argv[1], sys.argv[2]
data = open(path, "rb").read()
if uuid.UUID(libid).bytes_le not in data:
    sys.stderr.write(f"{path}: library id {libid} is missing from the type library\n")
    sys.exit(1)
