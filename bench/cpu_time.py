#!/usr/bin/python3
"""Compares the CPU time (user + system, children included) of two commands
run alternately on the same input, and prints the medians and their ratio.
CPU time rather than wall time: the machine is shared, and wall time wanders
with its load.

    cpu_time.py RUNS NAME_A 'COMMAND A' NAME_B 'COMMAND B'

Each command runs through /bin/sh; a failing run stops the comparison.
"""

import resource
import statistics
import subprocess
import sys


def cpu_seconds(command):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(command, shell=True, check=True, stdout=subprocess.DEVNULL)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


runs = int(sys.argv[1])
names = [sys.argv[2], sys.argv[4]]
commands = [sys.argv[3], sys.argv[5]]
times = [[], []]
for run in range(runs):
    # Alternate which side goes first, so that neither always meets a warm
    # or a cold cache.
    order = [0, 1] if run % 2 == 0 else [1, 0]
    for side in order:
        times[side].append(cpu_seconds(commands[side]))
medians = [statistics.median(t) for t in times]
for name, median, t in zip(names, medians, times):
    print(f"{name:<10} median {median:.3f} s CPU  (runs: {' '.join(f'{x:.3f}' for x in t)})")
print(f"ratio {names[0]} / {names[1]} = {medians[0] / medians[1]:.3f}")
