#!/usr/bin/env python3
"""Job API benchmark on loopback, in one run:

1. upload a 1 GiB file in chunks and complete it, beside the raw cost of the
   same work (writing the bytes to disk with fsync, then sha256sum of them);
2. download a 1 GiB frames.zip, beside nginx serving the same file;
3. GET /v1/status with 1,000 jobs on disk.

Usage: python3 bench/job_api_bench.py [build folder]   (default: build-bench,
a Release tree it configures and builds itself, like the other benchmarks;
BENCH_JOBS sets the build's parallelism, 6 by default). Installs nginx if
needed (tools/install-deps.sh --bench). Prints each figure and ratio.
"""
import hashlib, http.client, json, os, shutil, socket, statistics, subprocess, sys, tempfile, time

GIB = 1 << 30
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build-bench"))


def timed(action):
    start = time.perf_counter()
    result = action()
    return time.perf_counter() - start, result


class Api:
    def __init__(self, port, key):
        self.connection = http.client.HTTPConnection("127.0.0.1", port)
        self.headers = {"Authorization": "Bearer " + key}

    def call(self, method, path, body=None):
        self.connection.request(method, path, body=body, headers=self.headers)
        answer = self.connection.getresponse()
        data = answer.read()
        if answer.status >= 300:
            raise RuntimeError(f"{method} {path}: {answer.status} {data[:200]!r}")
        return json.loads(data) if answer.getheader("Content-Type") == "application/json" else data


def download(port, path, headers=None):
    connection = http.client.HTTPConnection("127.0.0.1", port)
    connection.request("GET", path, headers=headers or {})
    answer = connection.getresponse()
    total = 0
    while True:
        block = answer.read(1 << 20)
        if not block:
            break
        total += len(block)
    connection.close()
    return total


def write_random_file(path, size):
    with open(path, "wb") as out:
        out.write(b"BLENDER-v300")
        left = size - 12
        while left > 0:
            piece = os.urandom(min(left, 1 << 24))
            out.write(piece)
            left -= len(piece)


def bench_upload(api, work, source):
    size = os.path.getsize(source)
    digest = hashlib.sha256()
    with open(source, "rb") as f:
        for block in iter(lambda: f.read(1 << 24), b""):
            digest.update(block)

    def raw():
        copy = os.path.join(work, "raw.bin")
        subprocess.run(["dd", f"if={source}", f"of={copy}", "bs=8M", "conv=fsync", "status=none"], check=True)
        subprocess.run(["sha256sum", copy], check=True, stdout=subprocess.DEVNULL)
        os.remove(copy)

    raw_seconds, _ = timed(raw)
    job = api.call("POST", "/v1/submit", json.dumps({
        "filename": "bench.blend", "size": size, "sha256": digest.hexdigest(), "frame_start": 1, "frame_end": 1,
        "resolution_x": 64, "resolution_y": 64, "samples": 1}))
    job_id, chunk = job["job_id"], job["chunk_bytes"]

    def upload():
        with open(source, "rb") as f:
            for offset in range(0, size, chunk):
                api.call("PUT", f"/v1/submit/{job_id}/chunk?offset={offset}", os.pread(f.fileno(), chunk, offset))
        return api.call("POST", f"/v1/submit/{job_id}/complete")

    upload_seconds, done = timed(upload)
    assert done["state"] == "validating", done
    print(f"upload 1 GiB in {chunk >> 20} MiB chunks + complete: {upload_seconds:.2f} s; "
          f"raw write+fsync+sha256sum: {raw_seconds:.2f} s; ratio {upload_seconds / raw_seconds:.2f} (aim <= 1.3)")


def bench_download(port, key, work, jobs_folder):
    job_id = "00000000000000dd"
    frames = os.path.join(jobs_folder, job_id, "frames")
    os.makedirs(frames)
    with open(os.path.join(jobs_folder, job_id, "job.json"), "w") as f:
        json.dump({"id": job_id, "state": "done", "created": 1}, f)
    for i in range(4):
        write_random_file(os.path.join(frames, f"f_{i + 1:06d}.png"), GIB // 4)
    headers = {"Authorization": "Bearer " + key}
    build_seconds, _ = timed(lambda: download(port, f"/v1/download/{job_id}", headers))
    ours_seconds, size = timed(lambda: download(port, f"/v1/download/{job_id}", headers))

    nginx_root = os.path.join(work, "nginx")
    os.makedirs(nginx_root)
    os.link(os.path.join(jobs_folder, job_id, "frames.zip"), os.path.join(nginx_root, "frames.zip"))
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    nginx_port = s.getsockname()[1]
    s.close()
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""daemon off; master_process off; worker_processes 1; pid {work}/nginx.pid;
error_log {work}/nginx.err;
events {{}}
http {{ access_log off; sendfile on; client_body_temp_path {work}/t1; proxy_temp_path {work}/t2;
  fastcgi_temp_path {work}/t3; uwsgi_temp_path {work}/t4; scgi_temp_path {work}/t5;
  server {{ listen 127.0.0.1:{nginx_port}; root {nginx_root}; }} }}
""")
    nginx = subprocess.Popen(["nginx", "-c", conf, "-p", work])
    try:
        for _ in range(100):
            try:
                download(nginx_port, "/missing")
                break
            except OSError:
                time.sleep(0.05)
        nginx_seconds, nginx_size = timed(lambda: download(nginx_port, "/frames.zip"))
    finally:
        nginx.terminate()
        nginx.wait()
    assert nginx_size == size
    ours, theirs = size / ours_seconds / 1e6, size / nginx_seconds / 1e6
    print(f"download {size / GIB:.2f} GiB frames.zip: build + send {build_seconds:.2f} s, "
          f"reused {ours:.0f} MB/s; nginx {theirs:.0f} MB/s; ratio {ours / theirs:.2f} (aim >= 0.8)")


def bench_status(api, jobs_folder):
    for i in range(1000):
        job_id = f"{i:016x}"
        os.makedirs(os.path.join(jobs_folder, job_id), exist_ok=True)
        with open(os.path.join(jobs_folder, job_id, "job.json"), "w") as f:
            json.dump({"id": job_id, "state": "done", "created": i, "updated": i, "received": 0,
                       "settings": {"filename": "a.blend", "size": 1, "frame_start": 1, "frame_end": 1}}, f, indent=2)
    times = [timed(lambda: api.call("GET", "/v1/status"))[0] for _ in range(20)]
    print(f"GET /v1/status with 1,000 jobs: median {statistics.median(times) * 1000:.1f} ms, "
          f"worst {max(times) * 1000:.1f} ms (aim < 50 ms)")


def build_server():
    """Configures and builds the bench server in BUILD without sanitizers; its path."""
    subprocess.run(["bash", os.path.join(ROOT, "tools", "install-deps.sh"), "--bench"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DVELMOR_SANITIZE=OFF", "-DVELMOR_WERROR=OFF", "-DVELMOR_TESTS=ON"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "-j", os.environ.get("BENCH_JOBS", "6"),
                    "--target", "job_api_bench_server"], check=True, stdout=subprocess.DEVNULL)
    return os.path.join(BUILD, "fixtures", "job_api_bench_server")


def main():
    server_program = build_server()
    work = tempfile.mkdtemp(prefix="velmor-bench-", dir=os.environ.get("BENCH_DIR"))
    server = subprocess.Popen([server_program, os.path.join(work, "root")], stdout=subprocess.PIPE, text=True)
    try:
        port, key = server.stdout.readline().split()
        api = Api(int(port), key)
        jobs_folder = os.path.join(work, "root", "data", "jobs")
        source = os.path.join(work, "upload.blend")
        write_random_file(source, GIB)
        bench_upload(api, work, source)
        os.remove(source)
        shutil.rmtree(jobs_folder)
        os.makedirs(jobs_folder)
        bench_download(int(port), key, work, jobs_folder)
        shutil.rmtree(jobs_folder)
        os.makedirs(jobs_folder)
        bench_status(api, jobs_folder)
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
