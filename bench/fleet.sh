#!/usr/bin/env bash
# The fleet's throughput on one machine, and the access log's cost: /api/stocks through
# 1 process on N cores straight, and through 3 processes on N/3 cores each behind HAProxy
# (deploy/haproxy.cfg, on cores of its own); then 1 process with and without ACCESS_LOG=1
# (its log to a file). Rounds interleave the two sides of each comparison and the median of
# the per-round ratios is printed, since the machine is shared and noisy.
#
#   bench/fleet.sh            # ROUNDS (default 3), DURATION per wrk run (default 5 s)
#
# Needs wrk, haproxy, curl; only loopback traffic; everything it starts is stopped on exit.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build-bench}
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-5}
for tool in wrk haproxy curl; do
  command -v "$tool" >/dev/null || { echo "bench: missing $tool (apt-get install $tool)" >&2; exit 1; }
done
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" --target stock-dashboard -j"$(nproc)" >/dev/null
SERVICE=$BUILD/stock-dashboard

CPUS=($(taskset -cp $$ | sed 's/.*: //' | tr ',' '\n' | while read -r r; do
  if [[ $r == *-* ]]; then seq "${r%-*}" "${r#*-}"; else echo "$r"; fi; done))
[[ ${#CPUS[@]} -ge 8 ]] || { echo "bench: needs 8 cores or more" >&2; exit 1; }
# Six for the service (three pairs in the fleet), two for HAProxy, the rest for wrk.
SERVICE_CPUS=$(IFS=,; echo "${CPUS[*]:0:6}")
PAIRS=("${CPUS[0]},${CPUS[1]}" "${CPUS[2]},${CPUS[3]}" "${CPUS[4]},${CPUS[5]}")
LB_CPUS="${CPUS[6]},${CPUS[7]}"
LOAD_CPUS=$(IFS=,; echo "${CPUS[*]:8}")
[[ -n $LOAD_CPUS ]] || LOAD_CPUS=$LB_CPUS
WRK_THREADS=$(( $(echo "$LOAD_CPUS" | tr ',' '\n' | wc -l) ))

TMP=$(mktemp -d "${TMPDIR:-/tmp}/stock-fleet.XXXXXX")
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT
mkdir -p "$TMP/work" && cp -r "$ROOT/templates" "$TMP/work/"

port() { echo $((20000 + RANDOM % 20000)); }
wait_http() { for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$1/" && return; sleep 0.1; done; echo "bench: nothing on $1" >&2; exit 1; }
start() {  # cpus port admin [env...]: sets STARTED to the pid (not printed: a command
  # substitution would wait for the service, which holds its output open)
  local cpus=$1 p=$2 a=$3; shift 3
  # HAProxy and wrk connect from 127.0.0.1, hundreds at once: exempt from the cap per address.
  (cd "$TMP/work" && exec env PORT="$p" ADMIN_PORT="$a" CONN_LIMIT_EXEMPT=127.0.0.1 "$@" \
    taskset -c "$cpus" "$SERVICE") >/dev/null 2>>"$TMP/service.log" &
  STARTED=$!
  PIDS+=("$STARTED")
}
rps() {  # port connections
  taskset -c "$LOAD_CPUS" wrk -t"$WRK_THREADS" -c"$2" -d"${DURATION}s" "http://127.0.0.1:$1/api/stocks" |
    awk '/Requests\/sec/ {print $2}'
}
restart_one() {  # [env...]: the single process again on $p1, with these settings
  kill "$pid"; wait "$pid" 2>/dev/null || true
  start "$SERVICE_CPUS" "$p1" "$(port)" "$@"; pid=$STARTED; wait_http "$p1"
}
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

p1=$(port); start "$SERVICE_CPUS" "$p1" "$(port)"; pid=$STARTED; wait_http "$p1"
for s in AAPL MSFT GOOGL AMZN NVDA TSLA META JPM V JNJ; do curl -s -o /dev/null "http://127.0.0.1:$p1/api/refresh/$s"; done

echo "== 1 process on $SERVICE_CPUS straight vs 3 on ${PAIRS[*]} behind HAProxy on $LB_CPUS; wrk on $LOAD_CPUS"
ratios=()
for round in $(seq "$ROUNDS"); do
  one=$(rps "$p1" 256)
  kill "$pid"; wait "$pid" 2>/dev/null || true
  fleet=(); envs=()
  for i in 0 1 2; do
    sp=$(port); ap=$(port)
    start "${PAIRS[$i]}" "$sp" "$ap"; fleet+=("$STARTED"); wait_http "$sp"
    envs+=("S$((i + 1))_PORT=$sp" "S$((i + 1))_ADMIN=$ap")
  done
  front=$(port)
  env FRONT_PORT="$front" "${envs[@]}" taskset -c "$LB_CPUS" haproxy -db -f "$ROOT/deploy/haproxy.cfg" 2>>"$TMP/haproxy.log" &
  lb=$!
  PIDS+=("$lb")
  wait_http "$front"; sleep 1.5
  three=$(rps "$front" 256)
  kill -9 "$lb" "${fleet[@]}" 2>/dev/null || true; wait "$lb" "${fleet[@]}" 2>/dev/null || true
  start "$SERVICE_CPUS" "$p1" "$(port)"; pid=$STARTED; wait_http "$p1"
  ratio=$(awk "BEGIN {printf \"%.3f\", $three / $one}")
  ratios+=("$ratio")
  echo "round $round: 1 process $one/s, 3 behind HAProxy $three/s, ratio $ratio"
done
echo "RESULT fleet_3_over_1 $(printf '%s\n' "${ratios[@]}" | median)"

echo "== ACCESS_LOG=1 (to a file) vs off, 1 process on $SERVICE_CPUS"
ratios=()
for round in $(seq "$ROUNDS"); do
  off=$(rps "$p1" 256)
  restart_one ACCESS_LOG=1
  on=$(rps "$p1" 256)
  restart_one
  ratio=$(awk "BEGIN {printf \"%.3f\", $on / $off}")
  ratios+=("$ratio")
  echo "round $round: off $off/s, on $on/s, ratio $ratio"
done
echo "RESULT access_log_on_over_off $(printf '%s\n' "${ratios[@]}" | median)"
