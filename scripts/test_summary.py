#!/usr/bin/env python3
"""Prints, after a ctest run, which tests failed (with the paths of the logs and
screenshots they named) and which were skipped and why, from ctest's JUnit file."""
import os
import re
import sys
import xml.etree.ElementTree as ET

# A failing test names its own logs and screenshots; these are the paths worth a look.
KEPT = re.compile(r"(/[^\s'\"]+\.(?:log|png|txt)|/[^\s'\"]*logs?/?[^\s'\"]*)")
# A suite of many cases in one test (vitest) names the failing ones on lines like these.
FAILED_CASE = re.compile(r"^\s*FAIL\s+(\S.*)$", re.M)


def kept_paths(out: str) -> list:
    # Only what is there to look at: a fragment of a source path is no log.
    return sorted({p for p in KEPT.findall(out) if os.path.exists(p)})


def skip_reason(out: str) -> str:
    lines = [l.strip() for l in out.splitlines() if l.strip()]
    for i, line in enumerate(lines):
        # GoogleTest: "file.cpp:97: Skipped" followed by the message
        if line.endswith(": Skipped") and i + 1 < len(lines):
            return lines[i + 1]
        m = re.match(r"(?i)skipped:\s*(.+)", line)
        if m:
            return m.group(1)
    return lines[-1] if lines else "no reason given"


def main() -> int:
    junit, full_log = sys.argv[1], sys.argv[2]
    try:
        cases = ET.parse(junit).getroot().iter("testcase")
    except (OSError, ET.ParseError) as e:
        print(f"test summary: cannot read {junit}: {e}")
        return 0
    failed, skipped = [], []
    for case in cases:
        out = case.findtext("system-out") or ""
        status = case.get("status")
        if status == "fail":
            cases_failed = sorted(set(m.strip() for m in FAILED_CASE.findall(out)))
            failed.append((case.get("name"), cases_failed + kept_paths(out)))
        elif status == "notrun" and case.find("skipped") is not None:
            skipped.append((case.get("name"), skip_reason(out)))
    if skipped:
        print(f"\n{len(skipped)} test(s) skipped:")
        for name, why in skipped:
            print(f"  {name} — skipped: {why}")
    if failed:
        print(f"\n{len(failed)} test(s) FAILED (full output: {full_log}):")
        for name, paths in failed:
            print(f"  {name}")
            for p in paths:
                print(f"      {p}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
