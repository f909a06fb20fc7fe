#!/usr/bin/python3
"""Times two commands run alternately, each after a preparation of its own
that is not timed, and prints the medians of their wall-clock and CPU time
(user + system, children included) with their ratios. Both times: the merge
and the snapshot wait on the disk as much as they compute.

    time_pair.py RUNS NAME_A 'PREPARE A' 'COMMAND A' NAME_B 'PREPARE B' 'COMMAND B'

Every command runs through /bin/sh; a failing one stops the comparison.
"""

import resource
import statistics
import subprocess
import sys
import time


def timed(command):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run(command, shell=True, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


runs = int(sys.argv[1])
sides = [sys.argv[2:5], sys.argv[5:8]]
walls = [[], []]
cpus = [[], []]
for run in range(runs):
    # Alternate which side goes first, so that neither always meets a warm
    # or a cold cache.
    for side in ([0, 1] if run % 2 == 0 else [1, 0]):
        name, prepare, command = sides[side]
        subprocess.run(prepare, shell=True, check=True)
        wall, cpu = timed(command)
        walls[side].append(wall)
        cpus[side].append(cpu)
for side in (0, 1):
    print(f"{sides[side][0]:<12} median wall {statistics.median(walls[side]):.3f} s, "
          f"CPU {statistics.median(cpus[side]):.3f} s  "
          f"(wall runs: {' '.join(f'{x:.3f}' for x in walls[side])})")
ratio_wall = statistics.median(walls[0]) / statistics.median(walls[1])
ratio_cpu = statistics.median(cpus[0]) / statistics.median(cpus[1])
print(f"ratio {sides[0][0]} / {sides[1][0]}: wall {ratio_wall:.3f}, CPU {ratio_cpu:.3f}")
