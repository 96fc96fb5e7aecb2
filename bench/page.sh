#!/usr/bin/env bash
# The dashboard page's benchmark in the browser: Lighthouse on its mobile default and its
# desktop preset with 18 and with 5,000 stocks, then, with 5,000, long tasks during live
# reloads, frames per second while dragging the chart and wheeling through the list (also on a
# 4x slowed CPU) and the tab's memory after a long stay. Prints each figure beside its target;
# a missed target is reported, never a failure (these machines are noisy). Not run by CI.
#
#   bench/page.sh [lighthouse] [live]        (no section named: both)
#
# Environment: SERVICE (a built stock-dashboard: no build), BUILD_DIR (else built here, default
# <repo>/build-bench), TEMPLATES_DIR (the page to serve, default <repo>/templates), RUNS
# (Lighthouse runs per preset, the median of each figure kept, default 3), SOAK_SECONDS (time on the page
# before its memory is read, 300), RELOAD_SECONDS (the long-task window, 30), FPS_SECONDS (each
# drag or scroll, 10), KEEP_TMP (set: keep the temporary directory with the Lighthouse reports
# and the services' logs). Only loopback traffic; everything it starts is stopped on exit.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PAGE=$ROOT/bench/page
TEMPLATES=${TEMPLATES_DIR:-$ROOT/templates}
export RUNS=${RUNS:-3} SOAK_SECONDS=${SOAK_SECONDS:-300} RELOAD_SECONDS=${RELOAD_SECONDS:-30} FPS_SECONDS=${FPS_SECONDS:-10}

SECTIONS=("$@")
[[ ${#SECTIONS[@]} -eq 0 ]] && SECTIONS=(lighthouse live)
for section in "${SECTIONS[@]}"; do
  case $section in
    lighthouse | live) ;;
    *) echo "unknown section '$section' (lighthouse, live)" >&2; exit 2 ;;
  esac
done
wants() { [[ " ${SECTIONS[*]} " == *" $1 "* ]]; }

# --- what it needs: Debian packages, then the npm modules beside this script --------------
source "$ROOT/scripts/packages.sh"
needs=(chromium sqlite3 curl fonts-wqy-microhei)
# Debian's node comes without npm; a node installed some other way brings its own.
command -v node >/dev/null || needs+=(nodejs)
command -v npm >/dev/null || needs+=(npm)
[[ -z ${SERVICE:-} ]] && needs+=("${BUILD_PACKAGES[@]}")
"$ROOT/scripts/install-deps" "${needs[@]}"
CHROMIUM=${CHROMIUM:-$(command -v chromium)}
if [[ ! -d $PAGE/node_modules/lighthouse || ! -d $PAGE/node_modules/puppeteer-core ]]; then
  echo "== npm ci in $PAGE"
  (cd "$PAGE" && npm ci --no-audit --no-fund >/dev/null)
fi

# --- build -------------------------------------------------------------------------------
if [[ -z ${SERVICE:-} ]]; then
  BUILD=${BUILD_DIR:-$ROOT/build-bench}
  echo "== build (Release) in $BUILD"
  if [[ ! -f $BUILD/CMakeCache.txt ]]; then
    cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  fi
  cmake --build "$BUILD" --target stock-dashboard -j"${JOBS:-6}" >/dev/null
  SERVICE=$BUILD/stock-dashboard
fi
[[ -x $SERVICE ]] || { echo "bench: no executable at $SERVICE" >&2; exit 1; }

# --- cores (the service on the first half, the browser on the rest), loopback ports -------
source "$ROOT/bench/common.sh"

scratch_dir page-bench
echo "== temporary directory $TMP; page from $TEMPLATES"

# serve DIR: the service in DIR on its database there, on a free port; sets SERVICE_PID and
# PORT. Another process may bind the probed port first (on another address the probe does not
# see), so a service that exits before it answers is started again on a new port.
serve() {
  local attempt i
  for attempt in 1 2 3; do
    PORT=$(free_port)
    (cd "$1" && PORT=$PORT CONN_LIMIT_EXEMPT=127.0.0.1 exec taskset -c "$SERVER_CPUS" "$SERVICE") \
      >>"$1/service.log" 2>&1 &
    SERVICE_PID=$!
    PIDS+=("$SERVICE_PID")
    for i in $(seq 1 300); do
      curl -s -o /dev/null "http://127.0.0.1:$PORT/api/stocks" && return 0
      kill -0 "$SERVICE_PID" 2>/dev/null || break
      sleep 0.1
    done
    stop "$SERVICE_PID"
  done
  die "the service did not start (see $1/service.log)"
}

# market DIR COUNT: a service on a database of COUNT stocks with their history; sets PORT.
# A first start makes the schema; the fill runs with the service stopped, so it starts on
# the full database as it would in use.
market() {
  local dir=$1 count=$2 have
  mkdir -p "$dir"
  cp -r "$TEMPLATES" "$dir/templates"
  serve "$dir"
  stop "$SERVICE_PID"
  sqlite3 -batch "$dir/stock.db" ".parameter set :stocks $count" ".read $PAGE/fill.sql" >/dev/null
  have=$(sqlite3 -batch "$dir/stock.db" "SELECT count(*) FROM stocks")
  [[ $have == "$count" ]] || die "the database holds $have stocks, not $count"
  serve "$dir"
}

ROWS=$TMP/rows
NOTES=$TMP/notes
: >"$ROWS"
: >"$NOTES"
# collect: the ROW and NOTE lines of a helper's output into the table and the notes.
collect() {
  local line
  while IFS= read -r line; do
    case $line in
      ROW$'\t'*) echo "${line#ROW$'\t'}" >>"$ROWS"; echo "   ${line#ROW$'\t'}" | tr '\t' ' ' ;;
      NOTE\ *) echo "${line#NOTE }" >>"$NOTES"; echo "   ${line#NOTE }" ;;
      *) echo "   $line" ;;
    esac
  done
}

for count in 18 5000; do
  if ! wants lighthouse && { [[ $count == 18 ]] || ! wants live; }; then continue; fi
  echo "== $count stocks, each with 100 days of candles and indicators"
  market "$TMP/market-$count" "$count"
  url=http://127.0.0.1:$PORT/
  if wants lighthouse; then
    label=$([[ $count == 18 ]] && echo "18 stocks" || echo "5,000 stocks")
    target=$([[ $count == 18 ]] && echo 90 || echo 80)
    echo "== Lighthouse on $url ($RUNS run(s) per preset)"
    taskset -c "$LOAD_CPUS" node "$PAGE/lighthouse.mjs" --url "$url" --chromium "$CHROMIUM" \
      --label "$label" --mobile-target "$target" --out "$TMP" 2>&1 | collect ||
      echo "bench: Lighthouse stopped early with $count stocks (above)" | tee -a "$NOTES"
  fi
  if wants live && [[ $count == 5000 ]]; then
    echo "== DevTools, 1440x900: ${RELOAD_SECONDS} s of live reloads, ${FPS_SECONDS} s per drag or scroll, memory after ${SOAK_SECONDS} s"
    taskset -c "$LOAD_CPUS" node "$PAGE/live.mjs" --url "$url" --chromium "$CHROMIUM" 2>&1 | collect ||
      echo "bench: the DevTools run stopped early (above)" | tee -a "$NOTES"
  fi
  stop "$SERVICE_PID"
done

echo
echo "== the page's figures (page $TEMPLATES/index.html, $(sha256sum "$TEMPLATES/index.html" | cut -c1-12))"
awk -F'\t' '{ printf "%-62s %10s %8s  %s\n", $1, $2, $3, $4 }' \
  <(printf 'figure\tvalue\ttarget\t\n'; cat "$ROWS")
if [[ -s $NOTES ]]; then
  echo
  echo "== seen along the way"
  sed 's/^/   /' "$NOTES"
fi
