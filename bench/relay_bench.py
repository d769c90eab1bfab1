#!/usr/bin/env python3
"""Relay benchmark on loopback: the job API reached through the test relay
beside the same API on its own port, in one run:

1. upload a 1 GiB file in 32 MiB chunks and complete it, relayed and direct;
2. download a 1 GiB frames.zip in Range pieces of 32 MiB (a relayed answer
   holds at most 33 MiB), relayed and direct, and direct in one piece;
3. the median added time of a small relayed request (GET /v1/status).

Usage: python3 bench/relay_bench.py [build folder]   (default: build-bench,
a Release tree it configures and builds itself, like the other benchmarks;
BENCH_JOBS sets the build's parallelism, 6 by default). Prints each figure
and ratio. Never part of CI.
"""
import hashlib, http.client, json, os, shutil, statistics, subprocess, sys, tempfile, time, urllib.parse

GIB = 1 << 30
PIECE = 32 << 20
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
        total = 0
        for offset in range(0, size, PIECE):
            end = min(size, offset + PIECE) - 1
            total += len(self.call("GET", path, headers={"Range": f"bytes={offset}-{end}"}))
        return total


def write_random_file(path, size):
    with open(path, "wb") as out:
        out.write(b"BLENDER-v300")
        left = size - 12
        while left > 0:
            piece = os.urandom(min(left, 1 << 24))
            out.write(piece)
            left -= len(piece)


def upload(api, source, digest):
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
    return size / seconds / 1e6


def rate(label, relayed, direct, aim):
    print(f"{label}: relayed {relayed:.0f} MB/s, direct {direct:.0f} MB/s, ratio {relayed / direct:.2f} (aim >= {aim})")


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
        port, public, key = server.stdout.readline().split()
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
        relayed_up = upload(relayed, source, digest.hexdigest())
        direct_up = upload(direct, source, digest.hexdigest())
        rate(f"upload 1 GiB in {PIECE >> 20} MiB chunks + complete", relayed_up, direct_up, 0.5)
        os.remove(source)
        shutil.rmtree(jobs_folder)
        os.makedirs(jobs_folder)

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
        direct_seconds, got = timed(lambda: direct.download_ranged(path, size))
        assert got == size
        relayed_seconds, got = timed(lambda: relayed.download_ranged(path, size))
        assert got == size
        rate(f"download {size / GIB:.2f} GiB frames.zip in {PIECE >> 20} MiB ranges", size / relayed_seconds / 1e6,
             size / direct_seconds / 1e6, 0.5)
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
