#!/usr/bin/python3
"""Times a sync of one device against an SSH hub whose `devices/` holds many
device folders that published nothing, through an sshd started here on
127.0.0.1 with key authentication (as the tests start theirs). Each binary
gets a hub of its own, so that neither pulls what the other published; each
syncs once untimed first (its first sync publishes), then the binaries run
alternately and the medians of wall time and of CPU time (user + system of
the sync and its children: ssh, rsync, sh; not the server's) are printed.

    many_devices.py DEVICES RUNS NAME=CLI [NAME=CLI ...]

e.g. many_devices.py 1000 5 before=/tmp/main-cli after=build/tavelark-cli
"""

import os
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_sshd(work):
    port = free_port()
    for key in ("host_key", "client_key"):
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                        f"{work}/{key}"], check=True)
    shutil.copy(f"{work}/client_key.pub", f"{work}/authorized_keys")
    with open(f"{work}/sshd_config", "w") as f:
        f.write(f"ListenAddress 127.0.0.1\nPort {port}\nHostKey {work}/host_key\n"
                "PermitRootLogin prohibit-password\nPasswordAuthentication no\n"
                "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\n"
                # bash reads ~/.bashrc for a command over ssh unless it is
                # a nested shell: this machine's own start-up files are no
                # part of what is timed.
                "SetEnv SHLVL=1\n"
                f"AuthorizedKeysFile {work}/authorized_keys\nPidFile none\n")
    host_key = open(f"{work}/host_key.pub").read().rsplit(" ", 1)[0]
    with open(f"{work}/known_hosts", "w") as f:
        f.write(f"hubhost {host_key}\n")
    with open(f"{work}/ssh_config", "w") as f:
        f.write(f"Host hubhost\n  HostName 127.0.0.1\n  Port {port}\n"
                f"  IdentityFile {work}/client_key\n  IdentitiesOnly yes\n"
                f"  HostKeyAlias hubhost\n  UserKnownHostsFile {work}/known_hosts\n"
                "  GlobalKnownHostsFile /dev/null\n  StrictHostKeyChecking yes\n")
    os.makedirs("/run/sshd", exist_ok=True)
    log = open(f"{work}/sshd.log", "w")
    server = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", f"{work}/sshd_config"],
                              stderr=log)
    # The sync's `ssh`, and rsync's, reach the server as "hubhost".
    os.makedirs(f"{work}/bin")
    with open(f"{work}/bin/ssh", "w") as f:
        f.write(f'#!/bin/sh\nexec /usr/bin/ssh -F {work}/ssh_config "$@"\n')
    os.chmod(f"{work}/bin/ssh", 0o755)
    for _ in range(300):
        if "Server listening" in open(f"{work}/sshd.log").read():
            return server
        time.sleep(0.1)
    server.kill()
    sys.exit("many_devices: sshd did not start: " + open(f"{work}/sshd.log").read())


def main():
    devices, runs = int(sys.argv[1]), int(sys.argv[2])
    sides = [arg.split("=", 1) for arg in sys.argv[3:]]
    work = tempfile.mkdtemp()
    server = start_sshd(work)
    env = dict(os.environ, PATH=f"{work}/bin:" + os.environ["PATH"])
    try:
        commands = []
        for name, cli in sides:
            hub = f"{work}/hub-{name}"
            for i in range(devices):
                os.makedirs(f"{hub}/devices/idle-{i:05}")
            data = f"{work}/data-{name}"
            os.makedirs(f"{data}/sync")
            with open(f"{data}/sync/device.json", "w") as f:
                f.write(f'{{"device": "bench-{name}", "hub": null}}')
            command = [os.path.abspath(cli), "sync", f"--data={data}", f"--hub=hubhost:{hub}"]
            subprocess.run(command, env=env, check=True, stdout=subprocess.DEVNULL)
            commands.append(command)
        walls = [[] for _ in sides]
        cpus = [[] for _ in sides]
        for run in range(runs):
            # Alternate which side goes first.
            order = list(range(len(sides)))
            if run % 2:
                order.reverse()
            for side in order:
                before = resource.getrusage(resource.RUSAGE_CHILDREN)
                start = time.perf_counter()
                subprocess.run(commands[side], env=env, check=True, stdout=subprocess.DEVNULL)
                walls[side].append(time.perf_counter() - start)
                after = resource.getrusage(resource.RUSAGE_CHILDREN)
                cpus[side].append(after.ru_utime - before.ru_utime +
                                  after.ru_stime - before.ru_stime)
        print(f"{devices} device folders without a snapshot, {runs} runs each")
        for side, (name, _) in enumerate(sides):
            print(f"{name:<10} median wall {statistics.median(walls[side]):.3f} s, "
                  f"CPU {statistics.median(cpus[side]):.3f} s  "
                  f"(wall runs: {' '.join(f'{x:.3f}' for x in walls[side])})")
    finally:
        server.kill()
        server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
