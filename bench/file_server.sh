#!/usr/bin/env bash
# Benchmark of the local file server against nginx (sendfile on; sendfile off
# with 4 KiB output buffers, the same read size as our 4096-byte pieces) and
# python's http.server, all on 127.0.0.1, one run, bounded in time:
#   - whole-file throughput of a 1 GiB page-cached file (curl to /dev/null, best of 3)
#   - requests per second for a 4 KiB file and for a 64 KiB range of the
#     1 GiB file (wrk, 64 connections, keep-alive)
#   - the peak RSS of our server (VmHWM) before and after the load
# Every figure is also given as a ratio to nginx with sendfile.
# Installs nginx and wrk when missing; builds the Release build in build/bench.
#   bench/file_server.sh [seconds per wrk run]   (default 5)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
secs=${1:-5}
export PATH=$PATH:/usr/sbin

need=()
for p in nginx wrk curl python3 cmake ninja-build g++; do
  bin=$p; [[ $p == ninja-build ]] && bin=ninja
  command -v "$bin" >/dev/null || need+=("$p")
done
if ((${#need[@]})); then
  sudo_cmd=(); [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

build=$root/build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLOW_BUILD_SHELL=OFF >/dev/null
cmake --build "$build" -j4 --target quillow-file-server-host >/dev/null
host_bin=$build/app/tests/tools/quillow-file-server-host

tmp=$(mktemp -d /tmp/quillow-bench-XXXXXX)
pids=()
nginx_confs=()
cleanup() {
  for c in "${nginx_confs[@]}"; do nginx -c "$c" -s stop 2>/dev/null || true; done
  exec 3>&- 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
chmod 755 "$tmp"
mkdir "$tmp/www"
chmod 755 "$tmp/www"
dd if=/dev/urandom of="$tmp/www/big.bin" bs=1M count=1024 status=none
head -c 4096 /dev/urandom >"$tmp/www/small.bin"
chmod 644 "$tmp/www/"*
cat "$tmp/www/big.bin" >/dev/null # into the page cache

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0; sleep 0.05; done; return 1; }

# Our server, driven over a pipe.
mkfifo "$tmp/host.in"
"$host_bin" <"$tmp/host.in" >"$tmp/host.out" 2>"$tmp/host.err" &
host_pid=$!; pids+=("$host_pid")
exec 3>"$tmp/host.in"
echo "share big $tmp/www/big.bin" >&3
echo "share small $tmp/www/small.bin" >&3
echo "start" >&3
for _ in $(seq 100); do grep -q '^port ' "$tmp/host.out" && break; sleep 0.05; done
ours_port=$(awk '/^port /{print $2}' "$tmp/host.out")
rss_idle=$(awk '/VmHWM/{print $2}' /proc/$host_pid/status)

start_nginx() { # name port directives; nginx daemonises itself and is stopped by cleanup
  local name=$1 port=$2
  mkdir -p "$tmp/$name"
  cat >"$tmp/$name/nginx.conf" <<CONF
worker_processes 1;
pid $tmp/$name/nginx.pid;
error_log $tmp/$name/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $tmp/$name; proxy_temp_path $tmp/$name; fastcgi_temp_path $tmp/$name;
  uwsgi_temp_path $tmp/$name; scgi_temp_path $tmp/$name;
  keepalive_requests 1000000;
  $3
  server { listen 127.0.0.1:$port; root $tmp/www; }
}
CONF
  nginx -c "$tmp/$name/nginx.conf" </dev/null >/dev/null 2>&1
  nginx_confs+=("$tmp/$name/nginx.conf")
  wait_port "$port"
}
nginx_sf_port=$(free_port)
start_nginx nginx_sf "$nginx_sf_port" "sendfile on; tcp_nopush on;"
nginx_4k_port=$(free_port)
start_nginx nginx_4k "$nginx_4k_port" "sendfile off; output_buffers 1 4k;"
py_port=$(free_port)
python3 -m http.server --bind 127.0.0.1 --directory "$tmp/www" "$py_port" </dev/null >/dev/null 2>&1 &
pids+=($!)
wait_port "$py_port"

url() { # server file
  case $1 in
    ours) echo "http://127.0.0.1:$ours_port/files?id=$2" ;;
    nginx_sf) echo "http://127.0.0.1:$nginx_sf_port/$2.bin" ;;
    nginx_4k) echo "http://127.0.0.1:$nginx_4k_port/$2.bin" ;;
    python) echo "http://127.0.0.1:$py_port/$2.bin" ;;
  esac
}
whole() { # best of 3, GB/s
  local best=0 s
  for _ in 1 2 3; do
    s=$(curl -s -o /dev/null -w '%{speed_download}' "$(url "$1" big)")
    best=$(python3 -c "print(max($best, $s / 1e9))")
  done
  printf '%.2f' "$best"
}
rps() { # server file [range]
  local args=(-t4 -c64 -d"${secs}s" --latency)
  [[ -n ${3:-} ]] && args+=(-H "Range: $3")
  wrk "${args[@]}" "$(url "$1" "$2")" | awk '/Requests\/sec/{printf "%.0f", $2}'
}

declare -A W S R
for s in nginx_sf nginx_4k ours python; do
  W[$s]=$(whole "$s")
  S[$s]=$(rps "$s" small)
  if [[ $s == python ]]; then R[$s]=""; else R[$s]=$(rps "$s" big "bytes=1048576-1114111"); fi
done
rss_peak=$(awk '/VmHWM/{print $2}' /proc/$host_pid/status)
echo "counts" >&3

ratio() { [[ -z $1 ]] && { echo "n/a"; return; }; python3 -c "print(f'{$1 / $2:.2f}')"; }
printf '%-22s %14s %7s %14s %7s %16s %7s\n' server "1 GiB GB/s" ratio "4 KiB req/s" ratio "64 KiB range/s" ratio
for s in nginx_sf nginx_4k ours python; do
  printf '%-22s %14s %7s %14s %7s %16s %7s\n' "$s" "${W[$s]}" "$(ratio "${W[$s]}" "${W[nginx_sf]}")" \
    "${S[$s]}" "$(ratio "${S[$s]}" "${S[nginx_sf]}")" "${R[$s]:-n/a}" "$(ratio "${R[$s]}" "${R[nginx_sf]}")"
done
echo "python http.server has no Range support; its range column is left out."
echo "our peak RSS: ${rss_idle} KiB at start, ${rss_peak} KiB after the runs (VmHWM)"
cores=$(nproc)
echo "cores: $cores; nginx: 1 worker; our server, sized as the application:" \
  "$((cores > 2 ? cores : 2)) run-time threads, $((cores > 4 ? cores : 4)) blocking-pool threads"
