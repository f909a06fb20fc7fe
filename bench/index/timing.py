#!/usr/bin/python3
"""Times commands side by side: each run first does its untimed setup, then
the timed command; the commands take turns, the order alternating from run
to run. Prints the median wall time and CPU time (user + system, children
included) of each, and the ratios of the first command to each other one.

    timing.py RUNS NAME SETUP COMMAND [NAME SETUP COMMAND]...

Commands run through /bin/sh with standard output thrown away; an empty
setup does nothing; a failing command stops the comparison.
"""

import resource
import statistics
import subprocess
import sys
import time


def timed(command):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    subprocess.run(command, shell=True, check=True, stdout=subprocess.DEVNULL)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


runs = int(sys.argv[1])
rest = sys.argv[2:]
sides = [rest[i:i + 3] for i in range(0, len(rest), 3)]
walls = [[] for _ in sides]
cpus = [[] for _ in sides]
for run in range(runs):
    order = list(range(len(sides)))
    if run % 2 == 1:
        order.reverse()
    for s in order:
        _, setup, command = sides[s]
        if setup:
            subprocess.run(setup, shell=True, check=True, stdout=subprocess.DEVNULL)
        wall, cpu = timed(command)
        walls[s].append(wall)
        cpus[s].append(cpu)
medians = [(statistics.median(w), statistics.median(c)) for w, c in zip(walls, cpus)]
for (name, _, _), (wall, cpu), w in zip(sides, medians, walls):
    runs_text = " ".join(f"{x:.2f}" for x in w)
    print(f"{name:<24} median {wall:8.3f} s wall {cpu:8.3f} s CPU  (wall runs: {runs_text})")
for (name, _, _), (wall, cpu) in zip(sides[1:], medians[1:]):
    print(f"ratio {sides[0][0]} / {name} = {medians[0][0] / wall:.3f} wall, "
          f"{medians[0][1] / cpu:.3f} CPU")
