#!/usr/bin/env bash
# Measures velmor's HTTP listener against nginx on loopback with wrk:
# requests/s and p99 latency of a small JSON answer over 64 kept-alive
# connections, and MB/s of a 1 GiB file answer. Both servers serve the same
# bytes. Needs wrk and nginx-light (tools/install-deps.sh --bench).
#   bench/http_bench.sh            (BENCH_SECONDS=10 per run by default)
set -euo pipefail

cd "$(dirname "$0")/.."
seconds=${BENCH_SECONDS:-10}
build=build-bench
small_body='{"ok":true,"service":"velmor"}'

bash tools/install-deps.sh --bench >/dev/null
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMOR_SANITIZE=OFF -DVELMOR_WERROR=OFF >/dev/null
cmake --build "$build" -j "${BENCH_JOBS:-6}" --target http_bench_server >/dev/null

work=$(realpath "$build")/bench-run
rm -rf "$work"
mkdir -p "$work"
chmod 755 "$work"
big="$work/big.bin"
fallocate -l 1G "$big" 2>/dev/null || dd if=/dev/zero of="$big" bs=1M count=1024 status=none
chmod 644 "$big"
printf '%s' "$small_body" >"$work/small.json"
chmod 644 "$work/small.json"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
nginx_port=$(free_port)

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

user_line=""
[[ $(id -u) -eq 0 ]] && user_line="user root;"
cat >"$work/nginx.conf" <<CONF
$user_line
daemon off;
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_requests 100000000;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /small {
      default_type application/json;
      add_header Cache-Control no-store;
      alias $work/small.json;
    }
    location = /file {
      default_type application/octet-stream;
      alias $big;
    }
  }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" -e "$work/nginx-error.log" &
pids+=($!)

"$build/fixtures/http_bench_server" "$big" >"$work/velmor.port" &
pids+=($!)

wait_for() {  # url
  for _ in $(seq 100); do
    curl -fs -o /dev/null "$1" && return 0
    sleep 0.1
  done
  echo "no answer from $1" >&2
  exit 1
}
for _ in $(seq 100); do [[ -s "$work/velmor.port" ]] && break; sleep 0.1; done
velmor_port=$(cat "$work/velmor.port")
wait_for "http://127.0.0.1:$velmor_port/small"
wait_for "http://127.0.0.1:$nginx_port/small"
[[ "$(curl -fs "http://127.0.0.1:$velmor_port/small")" == "$(curl -fs "http://127.0.0.1:$nginx_port/small")" ]] ||
  { echo "the two servers answer different bytes" >&2; exit 1; }

# wrk's figures as plain numbers: requests/s, p99 in ms, transfer in MB/s.
requests_per_second() { awk '/^Requests\/sec:/ {print $2}'; }
p99_ms() {
  awk '$1 == "99%" { v = $2; if (v ~ /us$/) { sub(/us$/, "", v); v /= 1000 }
                     else if (v ~ /ms$/) { sub(/ms$/, "", v) }
                     else if (v ~ /s$/) { sub(/s$/, "", v); v *= 1000 } print v }'
}
mb_per_second() {
  awk '/^Transfer\/sec:/ { v = $2; f = 1
         if (v ~ /GB$/) f = 1024; else if (v ~ /KB$/) f = 1 / 1024; else if (v ~ /B$/ && v !~ /MB$/) f = 1 / 1048576
         sub(/[KMG]?B$/, "", v); print v * f }'
}

run_small() { wrk -t4 -c64 -d"${seconds}s" --latency "http://127.0.0.1:$1/small"; }
run_file() { wrk -t2 -c4 -d"${seconds}s" "http://127.0.0.1:$1/file"; }

echo "warming up..." >&2
wrk -t2 -c16 -d2s "http://127.0.0.1:$velmor_port/small" >/dev/null
wrk -t2 -c16 -d2s "http://127.0.0.1:$nginx_port/small" >/dev/null

echo "small answer, 64 connections, ${seconds}s each..." >&2
velmor_small=$(run_small "$velmor_port")
nginx_small=$(run_small "$nginx_port")
echo "1 GiB file, 4 connections, ${seconds}s each..." >&2
velmor_file=$(run_file "$velmor_port")
nginx_file=$(run_file "$nginx_port")

v_rps=$(requests_per_second <<<"$velmor_small"); n_rps=$(requests_per_second <<<"$nginx_small")
v_p99=$(p99_ms <<<"$velmor_small"); n_p99=$(p99_ms <<<"$nginx_small")
v_mbs=$(mb_per_second <<<"$velmor_file"); n_mbs=$(mb_per_second <<<"$nginx_file")

printf '\n%-28s %14s %14s %10s\n' "" "velmor" "nginx" "ratio"
awk -v v="$v_rps" -v n="$n_rps" 'BEGIN { printf "%-28s %14.0f %14.0f %9.2fx\n", "small: requests/s", v, n, v / n }'
awk -v v="$v_p99" -v n="$n_p99" 'BEGIN { printf "%-28s %14.2f %14.2f %9.2fx\n", "small: p99 latency (ms)", v, n, v / n }'
awk -v v="$v_mbs" -v n="$n_mbs" 'BEGIN { printf "%-28s %14.0f %14.0f %9.2fx\n", "1 GiB file: MB/s", v, n, v / n }'
