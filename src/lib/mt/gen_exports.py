#!/usr/bin/env python3
"""Turn the library's export list into the linker's version script.

usage: gen_exports.py exports.list out.map

Every name or pattern of the list is global; everything else is local.
"""
import os
import sys


def read_list(path):
    names = []
    for line in open(path):
        line = line.split("#", 1)[0].strip()
        if line:
            names.append(line)
    return names


def main():
    src, out = sys.argv[1], sys.argv[2]
    lines = ["/* Generated from exports.list: do not edit. */", "{", "  global:"]
    lines += ["    %s;" % n for n in read_list(src)]
    lines += ["  local:", "    *;", "};", ""]
    text = "\n".join(lines)
    if os.path.exists(out) and open(out).read() == text:
        return
    open(out, "w").write(text)


if __name__ == "__main__":
    main()
