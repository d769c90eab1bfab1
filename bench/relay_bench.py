#!/usr/bin/env python3
"""Relay benchmark on loopback: the job API reached through the test relay
beside the same API on its own port, in one run:

1. upload a 1 GiB file in 32 MiB chunks and complete it, relayed and direct;
2. download a 1 GiB frames.zip in Range pieces of 32 MiB (a relayed answer
   holds at most 33 MiB), relayed and direct, and direct in one piece;
3. the median added time of a small relayed request (GET /v1/status).
Each transfer runs relayed, direct, direct, relayed, so that the disk's and
the machine's drift during the run falls on both paths alike.

Usage: python3 bench/relay_bench.py [build folder]   (default: build-bench,
a Release tree it configures and builds itself, like the other benchmarks;
BENCH_JOBS sets the build's parallelism, 6 by default). Prints each figure,
its ratio and its aim, and for the relayed transfers how busy the worker's
link thread and the test relay's thread were, saying so when the test relay's
was the busier (it reads bodies in place and passes answers on piece by piece
without copies, but it still receives, unmasks and resends every byte on one
thread). Ranged downloads read into one reused buffer on both paths, so that
the client's own allocations do not bound them. Never part of CI.
"""
import hashlib, http.client, json, os, shutil, statistics, subprocess, sys, tempfile, time, urllib.parse

GIB = 1 << 30
PIECE = 32 << 20
AIM = 0.8  # relayed transfers against direct ones
TICKS = os.sysconf("SC_CLK_TCK")
WORKER_LINK = "worker's relay link"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build-bench"))


def timed(action):
    start = time.perf_counter()
    result = action()
    return time.perf_counter() - start, result


class Api:
    """One keep-alive connection to the API, directly or under the relay's prefix."""

    def __init__(self, port, prefix, key):
        self.connection = http.client.HTTPConnection("127.0.0.1", port)
        self.prefix = prefix
        self.headers = {"Authorization": "Bearer " + key}

    def call(self, method, path, body=None, headers=None, want=300):
        self.connection.request(method, self.prefix + path, body=body, headers={**self.headers, **(headers or {})})
        answer = self.connection.getresponse()
        data = answer.read()
        if answer.status >= want:
            raise RuntimeError(f"{method} {path}: {answer.status} {data[:200]!r}")
        return json.loads(data) if answer.getheader("Content-Type") == "application/json" else data

    def download_whole(self, path):
        self.connection.request("GET", self.prefix + path, headers=self.headers)
        answer = self.connection.getresponse()
        total = 0
        while block := answer.read(1 << 20):
            total += len(block)
        return total

    def download_ranged(self, path, size):
        """Reads each range into one reused buffer: a fresh 32 MiB object per range would make the
        client's own page faults, not the server, the limit of both paths."""
        total, buffer = 0, memoryview(bytearray(PIECE))
        for offset in range(0, size, PIECE):
            end = min(size, offset + PIECE) - 1
            self.connection.request("GET", self.prefix + path, headers={**self.headers, "Range": f"bytes={offset}-{end}"})
            answer = self.connection.getresponse()
            if answer.status != 206:
                raise RuntimeError(f"GET {path}: {answer.status} {answer.read()[:200]!r}")
            got = 0
            while got < end + 1 - offset and (n := answer.readinto(buffer[got:end + 1 - offset])):
                got += n
            total += got
        return total


def write_random_file(path, size):
    with open(path, "wb") as out:
        out.write(b"BLENDER-v300")
        left = size - 12
        while left > 0:
            piece = os.urandom(min(left, 1 << 24))
            out.write(piece)
            left -= len(piece)
        # On the disk before any clock starts: its write-back would slow the first transfer.
        out.flush()
        os.fsync(out.fileno())


def upload(api, source, digest):
    """Seconds to upload the file as a new job and complete it."""
    size = os.path.getsize(source)
    job = api.call("POST", "/v1/submit", json.dumps({
        "filename": "bench.blend", "size": size, "sha256": digest, "frame_start": 1, "frame_end": 1,
        "resolution_x": 64, "resolution_y": 64, "samples": 1}))
    job_id, chunk = job["job_id"], job["chunk_bytes"]
    assert chunk == PIECE, job

    def send():
        with open(source, "rb") as f:
            for offset in range(0, size, chunk):
                api.call("PUT", f"/v1/submit/{job_id}/chunk?offset={offset}", os.pread(f.fileno(), chunk, offset))
        return api.call("POST", f"/v1/submit/{job_id}/complete")

    seconds, done = timed(send)
    assert done["state"] == "validating", done
    return seconds


class Busy:
    """How much of one core each of the bench server's threads used while the measured blocks ran."""

    def __init__(self, pid, threads):
        self.pid, self.threads = pid, threads
        self.cpu, self.seconds = dict.fromkeys(threads, 0.0), 0.0

    def cpu_seconds(self, tid):
        with open(f"/proc/{self.pid}/task/{tid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime

    def measure(self, action):
        before = {name: self.cpu_seconds(tid) for name, tid in self.threads.items()}
        seconds = action()
        for name, tid in self.threads.items():
            self.cpu[name] += self.cpu_seconds(tid) - before[name]
        self.seconds += seconds
        return seconds

    def shares(self):
        text = ", ".join(f"{name} {100 * cpu / self.seconds:.0f}%" for name, cpu in self.cpu.items())
        busiest = max(self.cpu, key=self.cpu.get)
        if busiest != WORKER_LINK:
            text += f"; the {busiest} was the busier, so it, not the worker, bounds the relayed rate"
        self.cpu, self.seconds = dict.fromkeys(self.threads, 0.0), 0.0
        return text


def compare(label, size, transfer, relayed, direct, busy):
    """Runs transfer(api) -> seconds relayed, direct, direct, relayed and prints the rates."""
    seconds = {"relayed": 0.0, "direct": 0.0}
    for name in ("relayed", "direct", "direct", "relayed"):
        if name == "relayed":
            seconds[name] += busy.measure(lambda: transfer(relayed))
        else:
            seconds[name] += transfer(direct)
    rate_relayed, rate_direct = (2 * size / seconds[name] / 1e6 for name in ("relayed", "direct"))
    print(f"{label}: relayed {rate_relayed:.0f} MB/s, direct {rate_direct:.0f} MB/s, "
          f"ratio {rate_relayed / rate_direct:.2f} (aim >= {AIM})")
    print(f"  busy while relayed (of one core): {busy.shares()}")


def build_server():
    """Configures and builds the bench server in BUILD without sanitizers; its path."""
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DVELMOR_SANITIZE=OFF", "-DVELMOR_WERROR=OFF", "-DVELMOR_TESTS=ON"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "-j", os.environ.get("BENCH_JOBS", "6"),
                    "--target", "relay_bench_server"], check=True, stdout=subprocess.DEVNULL)
    return os.path.join(BUILD, "fixtures", "relay_bench_server")


def main():
    server_program = build_server()
    work = tempfile.mkdtemp(prefix="velmor-relay-bench-", dir=os.environ.get("BENCH_DIR"))
    server = subprocess.Popen([server_program, os.path.join(work, "root")], stdout=subprocess.PIPE, text=True)
    try:
        port, public, key, link_thread, relay_thread = server.stdout.readline().split()
        busy = Busy(server.pid, {WORKER_LINK: link_thread, "test relay": relay_thread})
        front = urllib.parse.urlsplit(public)
        direct = Api(int(port), "", key)
        relayed = Api(front.port, front.path, key)
        jobs_folder = os.path.join(work, "root", "data", "jobs")

        source = os.path.join(work, "upload.blend")
        write_random_file(source, GIB)
        digest = hashlib.sha256()
        with open(source, "rb") as f:
            for block in iter(lambda: f.read(1 << 24), b""):
                digest.update(block)

        def upload_once(api):
            seconds = upload(api, source, digest.hexdigest())
            shutil.rmtree(jobs_folder)  # one job's gigabyte at a time on the disk
            os.makedirs(jobs_folder)
            return seconds

        compare(f"upload 1 GiB in {PIECE >> 20} MiB chunks + complete", GIB, upload_once, relayed, direct, busy)
        os.remove(source)

        job_id = "00000000000000dd"
        frames = os.path.join(jobs_folder, job_id, "frames")
        os.makedirs(frames)
        with open(os.path.join(jobs_folder, job_id, "job.json"), "w") as f:
            json.dump({"id": job_id, "state": "done", "created": 1}, f)
        for i in range(4):
            write_random_file(os.path.join(frames, f"f_{i + 1:06d}.png"), GIB // 4)
        path = f"/v1/download/{job_id}"
        size = direct.download_whole(path)  # builds frames.zip
        whole_seconds, _ = timed(lambda: direct.download_whole(path))

        def download(api):
            seconds, got = timed(lambda: api.download_ranged(path, size))
            assert got == size
            return seconds

        compare(f"download {size / GIB:.2f} GiB frames.zip in {PIECE >> 20} MiB ranges", size, download,
                relayed, direct, busy)
        print(f"  direct in one piece: {size / whole_seconds / 1e6:.0f} MB/s")
        shutil.rmtree(jobs_folder)
        os.makedirs(jobs_folder)

        def median_ms(api):
            for _ in range(20):
                api.call("GET", "/v1/status")
            return statistics.median(timed(lambda: api.call("GET", "/v1/status"))[0] for _ in range(500)) * 1000

        direct_ms, relayed_ms = median_ms(direct), median_ms(relayed)
        print(f"GET /v1/status: direct {direct_ms:.2f} ms, relayed {relayed_ms:.2f} ms, "
              f"added {relayed_ms - direct_ms:.2f} ms (aim < 2 ms)")
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
