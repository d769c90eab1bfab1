#!/usr/bin/env python3
"""Desktop app benchmark under Xvfb with a running worker: the time from
`velmor app` to the dashboard's first drawn state (the greeting that the
page's module writes, as the window reports it), and the app's resident
memory 60 s later, its own and with the browser's processes. Median of 5
starts; aims: under 2 s and under 150 MB.

Usage: bench/desktop_app_bench.py   (builds the Release program in
build-bench/ first; set VELMOR_BENCH_BUILD for another folder,
VELMOR_BENCH_PROGRAM to time a program already built instead,
BENCH_SETTLE_SECONDS for another wait than 60). Prints each figure.
"""
import json, os, re, shutil, socket, statistics, subprocess, sys, tempfile, time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, os.environ.get("VELMOR_BENCH_BUILD", "build-bench"))
SETTLE = float(os.environ.get("BENCH_SETTLE_SECONDS", "60"))
RUNS = 5


def build():
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DVELMOR_SANITIZE=OFF", "-DVELMOR_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "--parallel", "6", "--target", "velmor"],
                   check=True, stdout=subprocess.DEVNULL)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            sys.exit(f"timed out waiting for {what}")
        time.sleep(0.005)


def answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def resident_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def private_kb(pid):
    """Memory the process alone holds; resident pages of shared libraries come and go with the page cache."""
    total = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as rollup:
            for line in rollup:
                if line.startswith(("Private_Clean:", "Private_Dirty:")):
                    total += int(line.split()[1])
    except OSError:
        pass
    return total


def descendants(pid):
    children = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                parent = int(stat.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        if parent == pid:
            children.append(int(entry))
            children.extend(descendants(int(entry)))
    return children


def greeted(probe):
    try:
        with open(probe) as lines:
            return any(json.loads(line).get("greet", "").endswith(", render farm") for line in lines if line.strip())
    except (OSError, ValueError):
        return False


def main():
    program = os.environ.get("VELMOR_BENCH_PROGRAM")
    if not program:
        build()
        program = os.path.join(BUILD, "velmor")
    folder = tempfile.mkdtemp(prefix="velmor-desktop-bench-")
    started = []
    try:
        display = subprocess.Popen(["Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1400x900x24"],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        started.append(display)
        number = display.stdout.readline().decode().strip()
        bus_socket = os.path.join(folder, "bus")
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", f"--address=unix:path={bus_socket}"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        started.append(bus)
        wait_for(lambda: os.path.exists(bus_socket), 10, "the session bus")
        run = os.path.join(folder, "run")
        os.makedirs(run, mode=0o700)
        env = dict(os.environ, DISPLAY=f":{number}", DBUS_SESSION_BUS_ADDRESS=f"unix:path={bus_socket}",
                   XDG_RUNTIME_DIR=run, NO_AT_BRIDGE="1")
        env.pop("XDG_DATA_HOME", None)
        env.pop("XDG_CONFIG_HOME", None)

        port = free_port()
        config = os.path.join(folder, "config.json")
        with open(config, "w") as out:
            json.dump({"root": os.path.join(folder, "root"), "bind_host": "127.0.0.1", "bind_port": free_port(),
                       "dashboard_port": port, "limits": {}}, out)
        worker = subprocess.Popen([program, "worker", "--config", config], env=env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        started.append(worker)
        wait_for(lambda: answers(port), 30, "the worker")

        startup, own, private, total = [], [], [], []
        for i in range(RUNS):
            home = os.path.join(folder, f"home{i}")
            os.makedirs(home)
            probe = os.path.join(folder, f"probe{i}.jsonl")
            begin = time.monotonic()
            app = subprocess.Popen([program, "app", "--config", config], env=dict(env, HOME=home, VELMOR_APP_PROBE=probe),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
            wait_for(lambda: greeted(probe), 60, "the dashboard")
            startup.append(time.monotonic() - begin)
            time.sleep(SETTLE)
            own.append(resident_kb(app.pid) / 1024)
            private.append(private_kb(app.pid) / 1024)
            total.append(sum(resident_kb(p) for p in [app.pid] + descendants(app.pid)) / 1024)
            os.killpg(app.pid, 15)
            app.wait()
            print(f"run {i + 1}: dashboard after {startup[-1]:.2f} s, resident {own[-1]:.0f} MB "
                  f"({private[-1]:.0f} MB private; {total[-1]:.0f} MB with the browser's processes)", flush=True)

        print(f"start to dashboard: median {statistics.median(startup):.2f} s (aim < 2 s)")
        print(f"resident after {SETTLE:.0f} s: app {statistics.median(own):.0f} MB (aim < 150 MB), "
              f"of it private {statistics.median(private):.0f} MB, "
              f"with the browser's processes {statistics.median(total):.0f} MB")
    finally:
        for child in reversed(started):
            child.terminate()
            child.wait()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
