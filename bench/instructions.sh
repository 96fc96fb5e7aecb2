#!/usr/bin/env bash
# Instructions per request of service builds, counted by valgrind's cachegrind (user space
# only: the kernel's networking is not in it). Unlike throughput, the count does not move
# with other work on the machine, so it shows small changes the HTTP figures can't.
#
#   bench/instructions.sh DB name=binary [name=binary ...]
#
# Each build serves a copy of DB (one with the ten symbols refreshed) three times: idle, then
# COUNT (400) sequential /api/stocks, then COUNT /api/kline/AAPL, then COUNT
# /api/indicators/AAPL; the idle run's count is subtracted. Needs valgrind and the bench helpers (bench/run.sh builds them in build-bench).
# Loopback only; each service it starts is stopped before the next.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
TOOLS=${BUILD_DIR:-$ROOT/build-bench}/bench
COUNT=${COUNT:-400}
[[ $# -ge 2 ]] || { echo "usage: $0 DB name=binary ..." >&2; exit 2; }
command -v valgrind >/dev/null || { echo "instructions: needs valgrind (apt-get install -y valgrind)" >&2; exit 1; }
DB=$1
shift
TMP=$(mktemp -d "${TMPDIR:-/tmp}/stock-instructions.XXXXXX")
trap 'rm -rf "$TMP"' EXIT

# count BINARY PATH: the instructions of one run serving COUNT requests for PATH (none: idle).
count() {
  local dir=$TMP/run port pid
  rm -rf "$dir" && mkdir -p "$dir" && cp -r "$ROOT/templates" "$dir/"
  "$TOOLS/bench-sql" "$DB" "VACUUM INTO '$dir/stock.db'"
  port=$((20000 + RANDOM % 20000))
  (cd "$dir" && PORT=$port exec valgrind --tool=cachegrind --cache-sim=no \
    --cachegrind-out-file=/dev/null "$1") >"$dir/log" 2>&1 &
  pid=$!
  for _ in $(seq 1 300); do curl -s -o /dev/null "http://127.0.0.1:$port/api/stock" && break; sleep 0.1; done
  if [[ $2 != none ]] && ! "$TOOLS/bench-latency" "$port" "$2" "$COUNT" 0 300 >/dev/null; then
    echo "instructions: $1 on port $port failed on $2:" >&2
    tail -20 "$dir/log" >&2
    exit 1
  fi
  kill "$pid"
  wait "$pid" || true
  awk '/I +refs/ { gsub(",", "", $NF); print $NF }' "$dir/log"
}

printf '%-10s %16s %16s %16s\n' build stocks_per_req kline_per_req indicators_per_req
for item in "$@"; do
  binary=$(realpath "${item#*=}")
  idle=$(count "$binary" none)
  stocks=$(count "$binary" /api/stocks)
  kline=$(count "$binary" /api/kline/AAPL)
  indicators=$(count "$binary" /api/indicators/AAPL)
  printf '%-10s %16.0f %16.0f %16.0f\n' "${item%%=*}" "$(((stocks - idle) / COUNT))" "$(((kline - idle) / COUNT))" \
    "$(((indicators - idle) / COUNT))"
done
