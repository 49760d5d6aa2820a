#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks the test set of a build tree as CTest sees it.

Every --label must select at least one test, and every test that carries the
label named in a --property LABEL:NAME=VALUE must have that property with that
value (for a list property: among its items). With --only-these-labels, no test
may carry a label that is not given. Lists handed to CTest the wrong
way come apart silently: a label that selects nothing, a test without its
timeout or environment. This catches that.
"""
import argparse
import json
import subprocess
import sys


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--ctest", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--label", action="append", default=[])
    parser.add_argument("--only-these-labels", action="store_true")
    parser.add_argument("--property", action="append", default=[])
    args = parser.parse_args()

    shown = subprocess.run(
        [args.ctest, "--test-dir", args.build_dir, "--show-only=json-v1"],
        check=True, capture_output=True, text=True)
    tests = json.loads(shown.stdout)["tests"]

    def properties(test):
        return {p["name"]: p["value"] for p in test.get("properties", [])}

    def labels(test):
        return properties(test).get("LABELS", [])

    faults = []
    for label in args.label:
        n = sum(label in labels(t) for t in tests)
        print(f"label {label}: {n} tests")
        if n == 0:
            faults.append(f"label {label} selects no test")
    if args.only_these_labels:
        others = {x for t in tests for x in labels(t)} - set(args.label)
        for label in sorted(others):
            faults.append(f"label {label} is not among the labels given")
    for entry in args.property:
        label, _, rest = entry.partition(":")
        name, _, want = rest.partition("=")
        for t in tests:
            if label not in labels(t):
                continue
            have = properties(t).get(name)
            if isinstance(have, list):
                ok = want in have
            elif isinstance(have, float):
                ok = have == float(want)
            else:
                ok = have is not None and str(have) == want
            if not ok:
                faults.append(f"{t['name']} ({label}): {name} is {have!r}, expected {want!r}")
    for fault in faults[:40]:
        print(fault, file=sys.stderr)
    if len(faults) > 40:
        print(f"... and {len(faults) - 40} more", file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
