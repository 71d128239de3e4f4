#!/usr/bin/env python3
"""tools/ci/slowest_tests.py <build-dir> <junit-file> [N]: the N (default 10) slowest tests of the
ctest run that wrote <junit-file> (ctest --output-junit), slowest first, each with its time, its time
limit as ctest holds it in <build-dir> and the margin between them, then one key figure line for CI.
A test without a limit is said to have none."""

import json
import subprocess
import sys
import xml.etree.ElementTree as ET


def limits(build):
    shown = subprocess.run(["ctest", "--show-only=json-v1"], cwd=build, check=True, capture_output=True, text=True)
    found = {}
    for test in json.loads(shown.stdout)["tests"]:
        for prop in test.get("properties", []):
            if prop["name"] == "TIMEOUT":
                found[test["name"]] = float(prop["value"])
    return found


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit("usage: slowest_tests.py <build-dir> <junit-file> [N]")
    count = int(sys.argv[3]) if len(sys.argv) == 4 else 10
    times = [(float(case.get("time", 0)), case.get("name")) for case in ET.parse(sys.argv[2]).getroot().iter("testcase")]
    times.sort(key=lambda t: (-t[0], t[1]))
    limit_of = limits(sys.argv[1])
    print(f"the {min(count, len(times))} slowest tests: time, time limit, margin (limit / time)")
    for seconds, name in times[:count]:
        limit = limit_of.get(name)
        if limit is None:
            print(f"  {seconds:8.1f} s  no limit          {name}")
        else:
            margin = f"{limit / seconds:.1f}x" if seconds > 0 else "-"
            print(f"  {seconds:8.1f} s  of {limit:6.0f} s  {margin:>6}  {name}")
    if times:
        seconds, name = times[0]
        limit = limit_of.get(name)
        print(f"figure: slowest test {seconds:.0f} s of " + (f"{limit:.0f} s" if limit else "no limit"))


if __name__ == "__main__":
    main()
