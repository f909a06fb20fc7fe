#!/usr/bin/python3
"""Times a sync of one device against an SSH hub whose `devices/` holds many
devices that published (each a copy of one seed device's snapshot, track
list and telemetry copy of about 1 MB), through an sshd started here on
127.0.0.1 (as many_devices.py starts it), and counts the SSH connections
each sync makes from the server's log (one "Accepted publickey" line per
connection). Each binary gets a hub of its own. The first sync of a fresh
data folder pulls and merges every device; the second finds them all
unchanged. Prints, for each binary and each of the two syncs, the wall
time, the CPU time (user + system of the sync and its children: ssh,
rsync, sh; not the server's) and the connections.

    published_devices.py DEVICES NAME=CLI [NAME=CLI ...]

e.g. published_devices.py 300 before=/tmp/old-cli after=build/tavelark-cli
The seed's telemetry store is made by build/bench/merge_bench (or
$MERGE_BENCH); SYNCS=1 times the first sync alone.
"""

import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from many_devices import start_sshd  # noqa: E402


def connections(work):
    with open(f"{work}/sshd.log", errors="replace") as log:
        return sum("Accepted publickey" in line for line in log)


def seed(work, cli, filler):
    """A device folder as a sync publishes it: devices/seed on a local hub."""
    data = f"{work}/seed"
    os.makedirs(f"{data}/sync")
    subprocess.run([filler, "fill", f"{data}/telemetry.db", "1"], check=True,
                   stdout=subprocess.DEVNULL)
    with open(f"{data}/players.json", "w") as f:
        f.write('{"players": [{"id": 1, "name": "Ann", "created_ms": 1, "colour": 0}], '
                '"next_id": 2}')
    with open(f"{data}/history.jsonl", "w") as f:
        for i in range(20):
            f.write(f'{{"started_ms":{1700000000000 + i * 1000},"title":"song {i}",'
                    f'"artist":"Band","difficulty":"hard","player":1,"score":{i}}}\n')
    with open(f"{data}/sync/device.json", "w") as f:
        f.write('{"device": "seed", "hub": null}')
    subprocess.run([cli, "sync", f"--data={data}", f"--hub={work}/seed-hub", "--no-models"],
                   check=True, stdout=subprocess.DEVNULL)
    return f"{work}/seed-hub/devices/seed"


def timed(command, env, work):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    connected = connections(work)
    start = time.perf_counter()
    ran = subprocess.run(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                         text=True)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if ran.returncode != 0:
        sys.exit(f"published_devices: {' '.join(command)} ended with {ran.returncode}: "
                 f"{ran.stderr[-2000:]}")
    cpu = after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime
    return wall, cpu, connections(work) - connected


def main():
    devices = int(sys.argv[1])
    sides = [arg.split("=", 1) for arg in sys.argv[2:]]
    filler = os.environ.get("MERGE_BENCH", "build/bench/merge_bench")
    syncs = int(os.environ.get("SYNCS", "2"))
    work = tempfile.mkdtemp()
    server = start_sshd(work)
    env = dict(os.environ, PATH=f"{work}/bin:" + os.environ["PATH"])
    try:
        published = seed(work, os.path.abspath(sides[0][1]), filler)
        print(f"{devices} published devices, each: "
              + ", ".join(f"{name} {os.path.getsize(f'{published}/{name}')} B"
                          for name in sorted(os.listdir(published))))
        for name, cli in sides:
            hub = f"{work}/hub-{name}"
            for i in range(devices):
                shutil.copytree(published, f"{hub}/devices/dev-{i:05}")
            data = f"{work}/data-{name}"
            os.makedirs(f"{data}/sync")
            with open(f"{data}/sync/device.json", "w") as f:
                f.write(f'{{"device": "bench-{name}", "hub": null}}')
            command = [os.path.abspath(cli), "sync", f"--data={data}",
                       f"--hub=hubhost:{hub}", "--no-models"]
            for run in ("first", "second")[:syncs]:
                wall, cpu, made = timed(command, env, work)
                print(f"{name:<10} {run:<6} sync: wall {wall:8.2f} s, CPU {cpu:7.2f} s, "
                      f"{made} SSH connections", flush=True)
    finally:
        server.kill()
        server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
