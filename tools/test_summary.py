#!/usr/bin/env python3
"""Lists every case that CTest's last run in a build folder skipped, with its reason, and says how
noisy the machine was while it ran.

    python3 tools/test_summary.py BUILD_DIR

It reads BUILD_DIR/Testing/Temporary/LastTest.log, which holds each case's output. A skip's reason
says what kind it is:
    "permanent: ..."   this configuration or server never runs the case (listed apart)
    anything else      a component that cannot run here
The stalls come from BUILD_DIR/Testing/stalls.log, where every tone player of the run appended what
its watcher counted ("stalls N worst_ms M underflows U"; tools/test.sh empties it first). Recorded
audio is judged against a witness whatever they were: they are a figure, not an excuse.
"""

import argparse
import os
import re
import sys

# unittest -v: "test_x (module.Class.test_x) ... skipped 'reason'", also after a subtest's name, or
# on a line of its own after what the case printed.
UNITTEST_SKIP = re.compile(r"(?:^| \.\.\. )skipped (['\"])(.*)\1$")
GTEST_SKIP = re.compile(r"^.*:\d+: Skipped$")
STALLS = re.compile(r"^stalls (\d+) worst_ms (\d+) underflows (\d+)$")


def cases(log):
    """(name, output lines, whether CTest counted it skipped) for each case of the log."""
    name, output, inside = None, [], False
    for line in log.splitlines():
        match = re.match(r"^\d+/\d+ Testing: (.*)$", line)
        if match:
            name, output, inside = match.group(1).split("  # ")[0], [], False
        elif line == "Output:":
            inside = True
        elif line == "<end of output>":
            inside = False
        elif inside:
            output.append(line)
        elif name and line.startswith("Skip regular expression found in output"):
            yield name, output, True
            name = None
        elif name and line.startswith('"') and " end time: " in line:
            yield name, output, False
            name = None


def reasons(output):
    found = []
    for index, line in enumerate(output):
        match = UNITTEST_SKIP.search(line)
        if match:
            found.append(match.group(2))
        elif GTEST_SKIP.match(line):
            text = []
            for following in output[index + 1:]:
                if following.startswith("[  SKIPPED ]"):
                    break
                text.append(following)
            found.append(" ".join(text).strip())
    return list(dict.fromkeys(found)) or ["(no reason given)"]


def stalls(build):
    """(players, stalls, worst ms, underflows) that the run's stall log holds, or None without one."""
    try:
        with open(os.path.join(build, "Testing", "stalls.log"), encoding="ascii", errors="replace") as file:
            lines = file.read().splitlines()
    except OSError:
        return None
    players = count = worst = underflows = 0
    for line in lines:
        match = STALLS.match(line.strip())
        if match:
            players += 1
            count += int(match.group(1))
            worst = max(worst, int(match.group(2)))
            underflows += int(match.group(3))
    return players, count, worst, underflows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    options = parser.parse_args()
    path = os.path.join(options.build, "Testing", "Temporary", "LastTest.log")
    try:
        with open(path, encoding="utf-8", errors="replace") as file:
            log = file.read()
    except OSError as error:
        print("no test log in %s: %s" % (options.build, error))
        return 1

    kinds = {"permanent": [], "other": []}
    for name, output, skipped in cases(log):
        if not skipped:
            continue
        for reason in reasons(output):
            kinds["permanent" if reason.startswith("permanent:") else "other"].append((name, reason))

    titles = {"permanent": "permanent skips (never run in this configuration)",
              "other": "skipped because a component cannot run here"}
    print("== skipped cases in %s" % options.build)
    for kind in ("permanent", "other"):
        print("%s: %d" % (titles[kind], len(kinds[kind])))
        for name, reason in kinds[kind]:
            print("    %s: %s" % (name, reason))
    counted = stalls(options.build)
    if counted is None:
        print("stalls: no stall log (no tone player of this run appended to it)")
    else:
        players, count, worst, underflows = counted
        print("stalls the players' watchers counted: %d (worst %d ms), underflows %d, from %d players"
              % (count, worst, underflows, players))
    return 0


if __name__ == "__main__":
    sys.exit(main())
