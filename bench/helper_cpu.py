#!/usr/bin/python3
"""Runs a command of the tool RUNS times and prints the median CPU time (user +
system) of the whole run, children included, and of the song's helper process
alone, read from /proc while it lives (it outlives its song until the program
ends). The helper's share is what its budget bounds.

    helper_cpu.py RUNS COMMAND [ARG...]

A run that fails stops the measurement and prints its error.
"""

import os
import resource
import statistics
import subprocess
import sys
import time

TICK = os.sysconf('SC_CLK_TCK')


def helper_seconds(pid):
    """The CPU time of the song helpers among `pid`'s children, by pid."""
    found = {}
    try:
        children = open(f'/proc/{pid}/task/{pid}/children').read().split()
    except OSError:
        return found
    for child in children:
        try:
            if b'__song-worker' not in open(f'/proc/{child}/cmdline', 'rb').read():
                continue
            fields = open(f'/proc/{child}/stat').read().rsplit(')', 1)[1].split()
            found[child] = (int(fields[11]) + int(fields[12])) / TICK
        except OSError:
            pass
    return found


def run(command):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    helpers = {}
    while process.poll() is None:
        helpers.update(helper_seconds(process.pid))
        time.sleep(0.02)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if process.returncode != 0:
        sys.exit(f'{" ".join(command)}: status {process.returncode}: '
                 f'{process.stderr.read().decode().strip()}')
    total = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return total, sum(helpers.values())


runs = int(sys.argv[1])
results = [run(sys.argv[2:]) for _ in range(runs)]
totals = [r[0] for r in results]
helpers = [r[1] for r in results]
print(f'total {statistics.median(totals):.2f} helper {statistics.median(helpers):.2f} '
      f'(runs: {" ".join(f"{t:.2f}/{h:.2f}" for t, h in results)})')
