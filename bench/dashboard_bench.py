#!/usr/bin/env python3
"""Dashboard state benchmark on loopback: GET /api/state on the local
dashboard port with 1,000 jobs on disk and a full 300 KB server-log tail,
median and worst of 50 calls, beside GET /v1/status on the same data, the
two measured in turn, call by call, so that both see the same load.

The worker keeps the views of jobs whose files have been still for two
seconds; the bench waits that long after making the jobs, times the first
call (which builds every view) on its own, then the 50.

Usage: bench/dashboard_bench.py   (builds a Release tree in build-bench/ with
the fixture server tests/fixtures/dashboard_bench_server.cpp first; set
VELMOR_BENCH_BUILD for another folder). Prints each figure, the aim and the
ratio to /v1/status.
"""
import http.client, json, os, shutil, statistics, subprocess, sys, tempfile, time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, os.environ.get("VELMOR_BENCH_BUILD", "build-bench"))
CALLS = 50
AIM_MS = 25
AIM_RATIO = 1.5
# How long the worker waits before it keeps a view of files that changed.
SETTLE_SECONDS = 2.5


def build():
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DVELMOR_SANITIZE=OFF", "-DVELMOR_TESTS=ON"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "--parallel", "6", "--target", "dashboard_bench_server"],
                   check=True, stdout=subprocess.DEVNULL)


def make_jobs(jobs_folder, now):
    """900 finished jobs with 10 frames and a render log each, 100 waiting or running."""
    states = ["done"] * 850 + ["failed"] * 50 + ["queued"] * 60 + ["awaiting_approval"] * 39 + ["rendering"]
    render_log = "".join(f"Fra:{f} Mem:120M | Rendering 1/1 Tiles\nFRAME_DONE {f} 2.{f:02d}s\n" for f in range(1, 11))
    render_log = render_log * 8  # about 4 KB, as Blender's output of a short render
    for i, state in enumerate(states):
        job_id = f"{i:016x}"
        folder = os.path.join(jobs_folder, job_id)
        os.makedirs(folder)
        job = {"id": job_id, "state": state, "created": now - 3600 * (1000 - i), "updated": now,
               "received": 1000, "requester": "key:render-box" if i % 2 else "dashboard:PC",
               "settings": {"filename": "scene.blend", "size": 1000, "sha256": "0" * 64, "frame_start": 1,
                            "frame_end": 10, "resolution_x": 1920, "resolution_y": 1080, "samples": 64}}
        if state in ("done", "failed", "rendering"):
            job["started"] = job["created"] + 10
            frames = os.path.join(folder, "frames")
            os.makedirs(frames)
            for f in range(1, 11 if state != "rendering" else 5):
                with open(os.path.join(frames, f"f_{f:06d}.png"), "wb") as out:
                    out.write(b"\x89PNG" + b"x" * 2000)
            with open(os.path.join(folder, "render.log"), "w") as out:
                out.write(render_log)
            with open(os.path.join(folder, "progress.json"), "w") as out:
                json.dump({"device": "CPU", "last_frame_seconds": 2.1}, out)
        if state in ("done", "failed"):
            job["finished"] = job["started"] + 30
        with open(os.path.join(folder, "job.json"), "w") as out:
            json.dump(job, out, indent=2)


def make_log(logs_folder, now):
    """300 KB of server log, mostly request lines, with a job line every 200
    lines: fewer than 60 items, so the feed walks the whole tail."""
    lines = []
    stamp = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(now - 86400))
    size, n = 0, 0
    while size < 310_000:
        if n % 200 == 0:
            line = f"{stamp} job {n:016x} -> done"
        else:
            line = f'{stamp} http "GET /v1/status/{n:016x}" 404'
        lines.append(line)
        size += len(line) + 1
        n += 1
    with open(os.path.join(logs_folder, "server.log"), "w") as out:
        out.write("\n".join(lines) + "\n")


class TimedRoute:
    """One kept-alive connection to one route, and the time of each call."""

    def __init__(self, port, path, headers):
        self.connection = http.client.HTTPConnection("127.0.0.1", port)
        self.path, self.headers, self.times = path, headers, []

    def call(self):
        start = time.perf_counter()
        self.connection.request("GET", self.path, headers=self.headers)
        answer = self.connection.getresponse()
        body = answer.read()
        self.times.append(time.perf_counter() - start)
        if answer.status != 200:
            raise RuntimeError(f"GET {self.path}: {answer.status} {body[:200]!r}")
        return body


def main():
    build()
    work = tempfile.mkdtemp(prefix="velmor-dashboard-bench-", dir=os.environ.get("BENCH_DIR"))
    server = subprocess.Popen([os.path.join(BUILD, "fixtures", "dashboard_bench_server"), os.path.join(work, "root")],
                              stdout=subprocess.PIPE, text=True)
    try:
        api_port, dashboard_port, key = server.stdout.readline().split()
        data = os.path.join(work, "root", "data")
        now = time.time()
        make_jobs(os.path.join(data, "jobs"), now)
        make_log(os.path.join(data, "logs"), now)
        time.sleep(SETTLE_SECONDS)
        state_route = TimedRoute(int(dashboard_port), "/api/state", {"Host": f"127.0.0.1:{dashboard_port}"})
        status_route = TimedRoute(int(api_port), "/v1/status", {"Authorization": "Bearer " + key})
        state_route.call()
        cold = state_route.times.pop()
        for _ in range(CALLS):
            body = state_route.call()
            status_route.call()
        state = json.loads(body)
        assert len(state["jobs"]) == 1000 and state["stats"]["total"] == 1000, state["stats"]
        state_median = statistics.median(state_route.times) * 1000
        status_median = statistics.median(status_route.times) * 1000
        ratio = state_median / status_median
        met = state_median < AIM_MS and ratio <= AIM_RATIO
        print(f"GET /api/state, 1,000 jobs, 300 KB log tail ({len(body) // 1024} KB answer, "
              f"{len(state['activity'])} activity items): median {state_median:.1f} ms, "
              f"worst {max(state_route.times) * 1000:.1f} ms; first call (builds every view) {cold * 1000:.1f} ms")
        print(f"GET /v1/status on the same data: median {status_median:.1f} ms, "
              f"worst {max(status_route.times) * 1000:.1f} ms")
        print(f"ratio {ratio:.2f}x /v1/status; aim < {AIM_MS} ms median and <= {AIM_RATIO}x: "
              f"{'met' if met else 'not met'}")
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
