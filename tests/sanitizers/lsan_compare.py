"""LeakSanitizer over the leak loop, a short run against a long one.

The interpreter itself leaves memory unreachable at exit, so LeakSanitizer
always reports something and no suppression can tell its leaks from ours
(every stack of ours runs through the interpreter's frames). What the
interpreter leaves does not depend on how many rounds ran; a leak in a
round does. So the loop runs twice, --short and --long rounds, and the
leaked bytes may not grow: neither in total, nor in the leaks whose
allocation stack passes through the extension. Objects the collector tracks
(lists, dicts, instances) stay reachable through its lists even when lost;
the resident-set check of leak_loop.py covers those. Run with the AddressSanitizer
build of the package first on PYTHONPATH and libasan preloaded
(scripts/check-sanitizers leaks).
"""

from __future__ import annotations

import argparse
import os
import re
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

LOOP = Path(__file__).with_name("leak_loop.py")
HEADER = re.compile(r"^(Direct|Indirect) leak of (\d+) byte\(s\) in (\d+) object\(s\)")


@dataclass
class Leaks:
    total: int
    ours: int
    our_reports: list[str]


def parse(report: str) -> Leaks:
    """The leaked bytes of a LeakSanitizer report, all of them and those
    allocated with a frame of the extension on the stack."""
    total = ours = 0
    our_reports: list[str] = []
    blocks = re.split(r"\n(?=(?:Direct|Indirect) leak of )", report)
    for block in blocks:
        match = HEADER.match(block.lstrip())
        if not match:
            continue
        size = int(match.group(2))
        total += size
        stack = block.split("\n\n", 1)[0]
        if "_native.cpython" in stack or "orrimund" in stack:
            ours += size
            our_reports.append(stack)
    return Leaks(total, ours, our_reports)


def run(rounds: int) -> Leaks:
    environment = dict(os.environ)
    environment["PYTHONMALLOC"] = "malloc"
    environment["ASAN_OPTIONS"] = "detect_leaks=1"
    # The report is what is compared; the leaks it lists do not fail the run.
    environment["LSAN_OPTIONS"] = "exitcode=0"
    completed = subprocess.run(
        [sys.executable, str(LOOP), "--rounds", str(rounds), "--rounds-only"],
        env=environment, capture_output=True, text=True, check=False)
    if completed.returncode != 0:
        sys.stderr.write(completed.stdout + completed.stderr)
        raise SystemExit(f"lsan: the leak loop of {rounds} rounds failed")
    sys.stdout.write(completed.stdout)
    return parse(completed.stderr)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--short", type=int, default=2)
    parser.add_argument("--long", type=int, default=12)
    parser.add_argument("--tolerance", type=int, default=512,
                        help="bytes the leaks may differ by between the runs")
    options = parser.parse_args()

    short, long = run(options.short), run(options.long)
    print(f"lsan: {options.short} rounds leave {short.total} bytes unreachable at exit "
          f"({short.ours} with the extension on the stack); {options.long} rounds leave "
          f"{long.total} ({long.ours})")
    growth = long.total - short.total
    our_growth = long.ours - short.ours
    if growth > options.tolerance or our_growth > options.tolerance:
        for stack in long.our_reports[:10]:
            print(stack, file=sys.stderr)
        print(f"lsan: leaks grow with the rounds: {growth:+} bytes in total, "
              f"{our_growth:+} with the extension on the stack", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
