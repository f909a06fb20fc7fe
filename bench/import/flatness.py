#!/usr/bin/python3
"""Imports FOLDER... one after another into one fresh store with
`tavelark-cli telemetry import`, RUNS times, and prints the median CPU time
(user + system) of each folder's import and the ratio of the last folder's
to the first's: an import whose cost grows with the store shows here.

    flatness.py RUNS CLI STORE FOLDER...
"""

import glob
import os
import resource
import statistics
import subprocess
import sys


def cpu_seconds(command):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


runs = int(sys.argv[1])
cli, store, folders = sys.argv[2], sys.argv[3], sys.argv[4:]
times = [[] for _ in folders]
for _ in range(runs):
    for path in glob.glob(glob.escape(store) + "*"):
        os.remove(path)
    for i, folder in enumerate(folders):
        times[i].append(cpu_seconds([cli, "telemetry", "import", "--store", store, "--dir", folder]))
medians = [statistics.median(t) for t in times]
print("folder medians (s CPU): " + " ".join(f"{m:.3f}" for m in medians))
print(f"flatness last / first = {medians[-1] / medians[0]:.3f}")
