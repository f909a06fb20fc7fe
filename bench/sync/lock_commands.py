#!/usr/bin/python3
"""Times each command on the hub lock (take, renew, release, break) as the
sync runs it, from the start of its `sh` or `ssh` to its end, on a local hub
and on an SSH hub through an sshd started here on 127.0.0.1 (as
many_devices.py starts it): the figures that choose how long an interrupt
waits for a lock command (core::lock_bounds().run_wait). Each hub kind gets
RUNS plain syncs, a break of a stale lock, and the release's longest honest
runs: after a take cut between making `lock/` and writing its line (the
release waits two seconds for the empty folder), and after a renewal cut
once it marked its `.breaking` (the release waits for it, three seconds).
Prints, per hub kind and command, the count, median and largest wall time.

    lock_commands.py CLI [RUNS]     (RUNS: 10 unless given)
"""

import importlib.util
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

LOCK_FUNCTIONS = ("hub_take", "hub_renew", "hub_release", "hub_break")

# A wrapper for `sh` and `ssh`: runs the real program and, for a lock
# command (its call is the last line of the command text), logs its name and
# wall time. Python starts before the clock does.
WRAPPER = """#!/usr/bin/python3
import subprocess, sys, time
real, log = {real!r}, {log!r}
text = sys.argv[-1] if len(sys.argv) > 1 else ''
name = next((line.split()[0] for line in reversed(text.splitlines())
             if line.split() and line.split()[0] in {functions!r}), None)
start = time.perf_counter()
rc = subprocess.run([real] + sys.argv[1:]).returncode
if name:
    with open(log, 'a') as f:
        f.write(f'{{name}} {{time.perf_counter() - start:.4f}}\\n')
sys.exit(rc if rc >= 0 else 128 - rc)
"""

# A step hook that kills the command's shell at one step, once per run.
CUT_HOOK = """#!/bin/sh
if [ "$1 $2" = "$TAVELARK_BENCH_CUT" ] && mkdir "$TAVELARK_BENCH_CUT_FIRED" 2>/dev/null; then
    kill -KILL "$PPID"
fi
"""


def load_many_devices():
    here = os.path.dirname(os.path.abspath(__file__))
    spec = importlib.util.spec_from_file_location("many_devices",
                                                  os.path.join(here, "many_devices.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def wrap(folder, program, real, log):
    path = os.path.join(folder, program)
    with open(path, "w") as f:
        f.write(WRAPPER.format(real=real, log=log, functions=LOCK_FUNCTIONS))
    os.chmod(path, 0o755)


def main():
    cli = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    work = tempfile.mkdtemp()
    server = load_many_devices().start_sshd(work)
    # The cut's hook and its settings reach the hub's shell over SSH too.
    with open(f"{work}/sshd_config", "a") as f:
        f.write("AcceptEnv TAVELARK_*\n")
    with open(f"{work}/ssh_config", "a") as f:
        f.write("  SendEnv TAVELARK_*\n")
    server.send_signal(signal.SIGHUP)
    for _ in range(300):
        if open(f"{work}/sshd.log").read().count("Server listening") >= 2:
            break
        time.sleep(0.1)
    # start_sshd put an `ssh` reaching "hubhost" in work/bin: it is the
    # real program the wrapper runs.
    shutil.move(f"{work}/bin/ssh", f"{work}/ssh-hubhost")
    wrapped = f"{work}/wrapped"
    os.makedirs(wrapped)
    try:
        for kind in ("local", "ssh"):
            log = f"{work}/{kind}.log"
            for program, real in (("sh", "/bin/sh"), ("ssh", f"{work}/ssh-hubhost")):
                wrap(wrapped, program, real, log)
            hook = f"{work}/cut-hook"
            with open(hook, "w") as f:
                f.write(CUT_HOOK)
            os.chmod(hook, 0o755)
            hub = f"{work}/hub-{kind}"
            data = f"{work}/data-{kind}"
            os.makedirs(f"{data}/sync")
            with open(f"{data}/sync/device.json", "w") as f:
                f.write('{"device": "bench", "hub": null}')
            hub_text = hub if kind == "local" else f"hubhost:{hub}"
            command = [cli, "sync", f"--data={data}", f"--hub={hub_text}"]
            env = dict(os.environ, PATH=f"{wrapped}:" + os.environ["PATH"])

            def sync(extra_env=None):
                subprocess.run(command, env=dict(env, **(extra_env or {})),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

            for _ in range(runs):
                sync()
            os.makedirs(f"{hub}/lock", exist_ok=True)
            with open(f"{hub}/lock/owner", "w") as f:
                f.write("x 0\n")
            sync()
            for cut in ("take lock-made", "renew breaking-marked"):
                fired = f"{work}/fired-{kind}-{cut.replace(' ', '-')}"
                sync({"TAVELARK_HUB_STEP_HOOK": hook, "TAVELARK_BENCH_CUT": cut,
                      "TAVELARK_BENCH_CUT_FIRED": fired})
                shutil.rmtree(f"{hub}/lock", ignore_errors=True)
            times = {}
            for line in open(log):
                name, seconds = line.split()
                times.setdefault(name, []).append(float(seconds))
            for name in LOCK_FUNCTIONS:
                if name in times:
                    t = times[name]
                    print(f"{kind:<5} {name:<12} {len(t):3} runs  median {statistics.median(t):.3f} s"
                          f"  largest {max(t):.3f} s")
    finally:
        server.kill()
        server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
