#!/usr/bin/env bash
# Benchmark of the local file server against nginx (one worker with sendfile;
# one worker with sendfile off and 4 KiB output buffers, the same read size as
# our 4096-byte pieces; `worker_processes auto` with sendfile) and python's
# http.server, all on 127.0.0.1, one run, bounded in time:
#   - whole-file throughput of a 1 GiB page-cached file (curl to /dev/null,
#     WHOLE_RUNS downloads one after the other, default 3, so that a run
#     lasts long enough for the CPU's clock ticks) and the server's CPU
#     seconds per GB
#   - requests per second for a 4 KiB file and for a 64 KiB range of the
#     1 GiB file (wrk, 64 connections, keep-alive), and the server's CPU
#     (utime + stime of every process of it, from /proc, before and after
#     each run) per request
#   - the peak RSS of our server (VmHWM) before and after the load
#   - our server again (row ours_disk2) for the same files shared from a
#     second disk: an ext4 file system in a file, loop-mounted below the
#     temporary folder (as root with a loop device; else the row is left
#     out), so that every path crosses a mount point, as a share on a
#     separate /home or a USB disk does
# The servers take turns, ROUNDS times (default 3); each figure is the median
# of its rounds, and is also given as a ratio to nginx with one worker and sendfile.
# The client is measured too (its CPU time over the run's wall time, in
# cores): a client near its thread count (wrk) or near one core (curl) is
# the limit, and then the figure is the client's, not the server's. wrk
# spends about as much CPU on a 64 KiB range as a server does (55-60 µs
# here: it reads 8 KiB a call), so two wrk threads cannot keep more than
# about two server cores busy: wrk gets half the cores, at least 2.
# One curl is a single TCP stream: curl and the server take turns on it, so
# the whole-file figure is as much the client's and the kernel's as ours.
# Installs nginx and wrk when missing; builds the Release build in build/bench.
#   bench/file_server.sh [seconds per wrk run]   (default 5)
#   WRK_THREADS=n picks wrk's threads (default: half the cores, at least 2).
#   BASELINE_HOST=path adds a row "before": the same test host of another build
#   (say, of the main branch before a change), measured in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
secs=${1:-5}
rounds=${ROUNDS:-3}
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
disk2=""
cleanup() {
  for c in "${nginx_confs[@]}"; do nginx -c "$c" -s stop 2>/dev/null || true; done
  exec 3>&- 4>&- 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [[ -n $disk2 ]] && umount -l "$disk2" 2>/dev/null || true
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

# The second disk (mount -o loop frees its loop device when unmounted).
mkdir "$tmp/disk2"
truncate -s 1200M "$tmp/disk2.img"
if [[ $(id -u) -eq 0 ]] && mkfs.ext4 -q -F "$tmp/disk2.img" &&
  mount -o loop -t ext4 "$tmp/disk2.img" "$tmp/disk2" 2>/dev/null; then
  disk2=$tmp/disk2
  cp "$tmp/www/big.bin" "$tmp/www/small.bin" "$disk2/"
  cat "$disk2/big.bin" >/dev/null
else
  echo "no second disk (needs root and a loop device): row ours_disk2 left out" >&2
fi

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0; sleep 0.05; done; return 1; }

# Our server, driven over a pipe.
mkfifo "$tmp/host.in"
"$host_bin" <"$tmp/host.in" >"$tmp/host.out" 2>"$tmp/host.err" &
host_pid=$!; pids+=("$host_pid")
exec 3>"$tmp/host.in"
echo "share big $tmp/www/big.bin" >&3
echo "share small $tmp/www/small.bin" >&3
if [[ -n $disk2 ]]; then
  echo "share big2 $disk2/big.bin" >&3
  echo "share small2 $disk2/small.bin" >&3
fi
echo "start" >&3
for _ in $(seq 100); do grep -q '^port ' "$tmp/host.out" && break; sleep 0.05; done
ours_port=$(awk '/^port /{print $2}' "$tmp/host.out")
rss_idle=$(awk '/VmHWM/{print $2}' /proc/$host_pid/status)

before_pid=""
if [[ -n ${BASELINE_HOST:-} ]]; then
  mkfifo "$tmp/before.in"
  "$BASELINE_HOST" <"$tmp/before.in" >"$tmp/before.out" 2>"$tmp/before.err" &
  before_pid=$!; pids+=("$before_pid")
  exec 4>"$tmp/before.in"
  echo "share big $tmp/www/big.bin" >&4
  echo "share small $tmp/www/small.bin" >&4
  echo "start" >&4
  for _ in $(seq 100); do grep -q '^port ' "$tmp/before.out" && break; sleep 0.05; done
  before_port=$(awk '/^port /{print $2}' "$tmp/before.out")
fi

start_nginx() { # name port workers directives; nginx daemonises itself and is stopped by cleanup
  local name=$1 port=$2
  mkdir -p "$tmp/$name"
  cat >"$tmp/$name/nginx.conf" <<CONF
worker_processes $3;
pid $tmp/$name/nginx.pid;
error_log $tmp/$name/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $tmp/$name; proxy_temp_path $tmp/$name; fastcgi_temp_path $tmp/$name;
  uwsgi_temp_path $tmp/$name; scgi_temp_path $tmp/$name;
  keepalive_requests 1000000;
  $4
  server { listen 127.0.0.1:$port; root $tmp/www; }
}
CONF
  nginx -c "$tmp/$name/nginx.conf" </dev/null >/dev/null 2>&1
  nginx_confs+=("$tmp/$name/nginx.conf")
  wait_port "$port"
}
nginx_sf_port=$(free_port)
start_nginx nginx_sf "$nginx_sf_port" 1 "sendfile on; tcp_nopush on;"
nginx_4k_port=$(free_port)
start_nginx nginx_4k "$nginx_4k_port" 1 "sendfile off; output_buffers 1 4k;"
nginx_auto_port=$(free_port)
start_nginx nginx_auto "$nginx_auto_port" auto "sendfile on; tcp_nopush on;"
py_port=$(free_port)
python3 -m http.server --bind 127.0.0.1 --directory "$tmp/www" "$py_port" </dev/null >/dev/null 2>&1 &
py_pid=$!; pids+=("$py_pid")
wait_port "$py_port"

url() { # server file
  case $1 in
    ours) echo "http://127.0.0.1:$ours_port/files?id=$2" ;;
    ours_disk2) echo "http://127.0.0.1:$ours_port/files?id=${2}2" ;;
    before) echo "http://127.0.0.1:$before_port/files?id=$2" ;;
    nginx_sf) echo "http://127.0.0.1:$nginx_sf_port/$2.bin" ;;
    nginx_4k) echo "http://127.0.0.1:$nginx_4k_port/$2.bin" ;;
    nginx_auto) echo "http://127.0.0.1:$nginx_auto_port/$2.bin" ;;
    python) echo "http://127.0.0.1:$py_port/$2.bin" ;;
  esac
}
server_pids() { # server -> every process that serves (nginx: master and workers)
  case $1 in
    ours | ours_disk2) echo "$host_pid" ;;
    before) echo "$before_pid" ;;
    python) echo "$py_pid" ;;
    *)
      local master
      master=$(cat "$tmp/$1/nginx.pid")
      echo "$master" $(cat /proc/"$master"/task/*/children)
      ;;
  esac
}
hz=$(getconf CLK_TCK)
cpu_seconds() { # server -> utime + stime of its processes, in seconds
  local total=0 p
  for p in $(server_pids "$1"); do
    # Fields after the command name, which ends in the last ")".
    total=$((total + $(sed 's/.*) //' /proc/"$p"/stat | awk '{print $12 + $13}')))
  done
  python3 -c "print($total / $hz)"
}
# `time` of bash: the user and system time of the command's children and its
# wall time, in seconds, on one line of "$tmp/time".
TIMEFORMAT='%U %S %R'
client_cores() { read -r u s r <"$tmp/time"; python3 -c "print(f'{($u + $s) / $r:.2f}')"; }
whole_runs=${WHOLE_RUNS:-3}
whole() { # server -> "GB/s", "CPU s per GB" and the client's cores of WHOLE_RUNS downloads
  local c0 c1 b=0 n
  c0=$(cpu_seconds "$1")
  { time for _ in $(seq "$whole_runs"); do
      curl -s -o /dev/null -w '%{size_download}\n' "$(url "$1" big)"
    done >"$tmp/sizes"; } 2>"$tmp/time"
  c1=$(cpu_seconds "$1")
  for n in $(cat "$tmp/sizes"); do b=$((b + n)); done
  read -r _ _ r <"$tmp/time"
  echo "$(python3 -c "print(f'{$b / $r / 1e9:.2f}', f'{($c1 - $c0) / ($b / 1e9):.3f}')")" "$(client_cores)"
}
cores=$(nproc)
wrk_threads=${WRK_THREADS:-$((cores / 2 > 2 ? cores / 2 : 2))}
rps() { # server file [range] -> "req/s", "µs CPU per request" and the client's cores
  local args=(-t"$wrk_threads" -c64 -d"${secs}s") c0 c1
  [[ -n ${3:-} ]] && args+=(-H "Range: $3")
  c0=$(cpu_seconds "$1")
  { time wrk "${args[@]}" "$(url "$1" "$2")" >"$tmp/wrk"; } 2>"$tmp/time"
  c1=$(cpu_seconds "$1")
  local n rate
  n=$(awk '/requests in/{print $1}' "$tmp/wrk")
  rate=$(awk '/Requests\/sec/{print $2}' "$tmp/wrk")
  echo "$(python3 -c "print(f'{$rate:.0f}', f'{($c1 - $c0) / $n * 1e6:.1f}')")" "$(client_cores)"
}
# The median of a round's figures: the servers take turns, round after
# round, so that a burst of other load on the machine hits one round of
# every server rather than every round of one.
median() {
  (($#)) || { echo ""; return 0; }
  printf '%s\n' "$@" | sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'
}

servers=(nginx_sf nginx_4k nginx_auto)
[[ -n $before_pid ]] && servers+=(before)
servers+=(ours)
[[ -n $disk2 ]] && servers+=(ours_disk2)
servers+=(python)
declare -A W WC WK S SC SK R RC RK
for _ in $(seq "$rounds"); do
  for s in "${servers[@]}"; do
    read -r w wc wk < <(whole "$s")
    W[$s]+=" $w"; WC[$s]+=" $wc"; WK[$s]+=" $wk"
    read -r r rc rk < <(rps "$s" small)
    S[$s]+=" $r"; SC[$s]+=" $rc"; SK[$s]+=" $rk"
    if [[ $s != python ]]; then
      read -r r rc rk < <(rps "$s" big "bytes=1048576-1114111")
      R[$s]+=" $r"; RC[$s]+=" $rc"; RK[$s]+=" $rk"
    fi
  done
done
for s in "${servers[@]}"; do
  W[$s]=$(median ${W[$s]}); WC[$s]=$(median ${WC[$s]}); WK[$s]=$(median ${WK[$s]})
  S[$s]=$(median ${S[$s]}); SC[$s]=$(median ${SC[$s]}); SK[$s]=$(median ${SK[$s]})
  R[$s]=$(median ${R[$s]:-}); RC[$s]=$(median ${RC[$s]:-}); RK[$s]=$(median ${RK[$s]:-})
done
rss_peak=$(awk '/VmHWM/{print $2}' /proc/$host_pid/status)
echo "counts" >&3

ratio() { [[ -z $1 ]] && { echo "n/a"; return; }; python3 -c "print(f'{$1 / $2:.2f}')"; }
row() { printf '%-11s %8s %7s %8s %7s | %8s %7s %7s %7s | %8s %7s %7s %7s\n' "$@"; }
echo "ratios (×) are to nginx_sf: nginx, 1 worker, sendfile on"
row "" "1 GiB" "" "CPU s" "" "4 KiB" "" "CPU µs" "" "64 KiB" "" "CPU µs" ""
row server "GB/s" "×" "per GB" "×" "req/s" "×" "per req" "×" "range/s" "×" "per req" "×"
for s in "${servers[@]}"; do
  b=nginx_sf
  row "$s" "${W[$s]}" "$(ratio "${W[$s]}" "${W[$b]}")" "${WC[$s]}" "$(ratio "${WC[$s]}" "${WC[$b]}")" \
    "${S[$s]}" "$(ratio "${S[$s]}" "${S[$b]}")" "${SC[$s]}" "$(ratio "${SC[$s]}" "${SC[$b]}")" \
    "${R[$s]:-n/a}" "$(ratio "${R[$s]}" "${R[$b]}")" "${RC[$s]:-n/a}" "$(ratio "${RC[$s]}" "${RC[$b]}")"
done
echo "ours against nginx_auto: 4 KiB req/s $(ratio "${S[ours]}" "${S[nginx_auto]}")×," \
  "CPU/req $(ratio "${SC[ours]}" "${SC[nginx_auto]}")×; range req/s $(ratio "${R[ours]}" "${R[nginx_auto]}")×," \
  "CPU/req $(ratio "${RC[ours]}" "${RC[nginx_auto]}")×"
echo "the client's cores (its CPU time over the run's time; curl: 1 stream, wrk: $wrk_threads threads):"
for s in "${servers[@]}"; do
  printf '  %-11s whole file %5s   4 KiB %5s   64 KiB range %5s\n' "$s" "${WK[$s]}" "${SK[$s]}" "${RK[$s]:-n/a}"
done
echo "python http.server has no Range support; its range column is left out."
echo "our peak RSS: ${rss_idle} KiB at start, ${rss_peak} KiB after the runs (VmHWM)"
lanes=$((cores / 2 > 1 ? cores / 2 : 1))
echo "cores: $cores; curl: $whole_runs downloads a run; wrk: $wrk_threads threads, 64 connections, ${secs}s a run, median of $rounds rounds;" \
  "nginx_auto: $(($(server_pids nginx_auto | wc -w) - 1)) workers; our server, sized as the application:" \
  "$lanes connection lanes, $((cores - lanes > 2 ? cores - lanes : 2)) run-time threads," \
  "$((cores > 4 ? cores : 4)) blocking-pool threads"
