#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Every relative link of the docs names a file that exists, and its #anchor a
heading of that file (as GitHub makes anchors of headings)."""

import os
import re
import sys

LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
HEADING = re.compile(r"^#{1,6} +(.*?) *#*$")


def prose_lines(path):
    """(line number, text) of a Markdown file, fenced blocks and inline code left out."""
    fenced = False
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if line.startswith("```"):
                fenced = not fenced
                continue
            if not fenced:
                yield number, re.sub(r"`[^`]*`", "", line.rstrip("\n"))


def anchor(heading):
    """GitHub's anchor of a heading: lower case, no punctuation but '-' and '_',
    spaces as '-'."""
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", heading).replace("`", "").lower()
    return re.sub(r"[^\w\- ]", "", text).replace(" ", "-")


def anchors_of(path):
    seen = {}
    anchors = set()
    fenced = False
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("```"):
                fenced = not fenced
            m = HEADING.match(line.rstrip("\n"))
            if fenced or not m:
                continue
            base = anchor(m.group(1))
            n = seen.get(base, 0)
            seen[base] = n + 1
            anchors.add(base if n == 0 else f"{base}-{n}")
    return anchors


def broken_links(doc):
    for number, text in prose_lines(doc):
        for target in LINK.findall(text):
            if re.match(r"^[a-z][a-z0-9+.-]*:", target):  # https:, mailto:
                continue
            path, _, fragment = target.partition("#")
            path = os.path.normpath(os.path.join(os.path.dirname(doc), path)) if path else doc
            if not os.path.exists(path):
                yield f"{doc}:{number}: {target}: no file {path}"
            elif fragment and path.endswith(".md") and fragment not in anchors_of(path):
                yield f"{doc}:{number}: {target}: no heading '#{fragment}' in {path}"


def main():
    docs = sys.argv[1:]
    if not docs:
        print("usage: check_doc_links.py DOC.md...", file=sys.stderr)
        return 2
    broken = [problem for doc in docs for problem in broken_links(doc)]
    for problem in broken:
        print(problem)
    print(f"{len(docs)} documents, {len(broken)} broken links")
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
