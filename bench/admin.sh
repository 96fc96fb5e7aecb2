#!/usr/bin/env bash
# The admin port's probes while slow clients hold it: /readyz on a new connection every 50 ms
# (as HAProxy checks), with no slow client, 64 and 500, each sending a header line every 2 s
# and connecting again at once when cut (bench-admin-probe). SQLite; one process.
#
#   bench/admin.sh           # DURATION seconds per figure (default 10)
#   SERVICE=path/to/stock-dashboard bench/admin.sh   # another build's service instead
#
# Needs curl and taskset; only loopback traffic; everything it starts is stopped on exit.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build-bench}
DURATION=${DURATION:-10}
for tool in curl taskset cmake; do
  command -v "$tool" >/dev/null || { echo "bench: missing $tool" >&2; exit 1; }
done
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DBUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" --target stock-dashboard bench-admin-probe -j"$(nproc)" >/dev/null
SERVICE=${SERVICE:-$BUILD/stock-dashboard}
TOOLS=$BUILD/bench

source "$ROOT/bench/common.sh"
scratch_dir stock-admin

port=$(free_port)
admin=$(free_port)
start_service "$TMP/svc" "$port" ADMIN_PORT="$admin"
echo "== /readyz every 50 ms for ${DURATION} s, latency from connect to answer (ms)"
printf '%-14s %8s %8s %8s %8s %8s %18s\n' "slow clients" probes failed median p99 max "slow connections"
for slow in 0 64 500; do
  out=$(taskset -c "$LOAD_CPUS" "$TOOLS/bench-admin-probe" "$admin" "$slow" "$DURATION")
  read -r _ n _ probes _ failed rest <<<"$out"
  median=- p99=- max=- conns=-
  [[ $rest =~ median\ ([0-9.]+)\ p99\ ([0-9.]+)\ max\ ([0-9.]+) ]] &&
    median=${BASH_REMATCH[1]} p99=${BASH_REMATCH[2]} max=${BASH_REMATCH[3]}
  [[ $rest =~ slow_connections\ ([0-9]+) ]] && conns=${BASH_REMATCH[1]}
  printf '%-14s %8s %8s %8s %8s %8s %18s\n' "$n" "$probes" "$failed" "$median" "$p99" "$max" "$conns"
done
