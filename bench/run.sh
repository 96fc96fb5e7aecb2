#!/usr/bin/env bash
# The service's benchmark: builds in Release, starts the service on fresh databases in a
# temporary directory and measures, printing a table per section and one RESULT line per figure.
#
#   bench/run.sh [http] [refresh] [growth] [memory]     (no section named: all four)
#
# Environment: BUILD_DIR (default <repo>/build-bench), DURATION (seconds per wrk run,
# default 5), REPEAT (wrk runs per figure, the median kept, default 3), REFRESHES (default
# 300), IDLE_CONNECTIONS (default 10000), KEEP_TMP (set: keep the temporary directory, its
# logs and databases). Only loopback traffic; everything it starts is stopped on exit.
# See bench/README.md for how to read the figures.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build-bench}
DURATION=${DURATION:-5}
REPEAT=${REPEAT:-3}
IDLE_CONNECTIONS=${IDLE_CONNECTIONS:-10000}
SYMBOLS=(AAPL MSFT GOOGL AMZN NVDA TSLA META JPM V JNJ)
RESULTS=()

SECTIONS=("$@")
[[ ${#SECTIONS[@]} -eq 0 ]] && SECTIONS=(http refresh growth memory)
for section in "${SECTIONS[@]}"; do
  case $section in
    http | refresh | growth | memory) ;;
    *) echo "unknown section '$section' (http, refresh, growth, memory)" >&2; exit 2 ;;
  esac
done
wants() { [[ " ${SECTIONS[*]} " == *" $1 "* ]]; }

# --- tools -------------------------------------------------------------------------------
NGINX=$(command -v nginx || true)
[[ -z $NGINX && -x /usr/sbin/nginx ]] && NGINX=/usr/sbin/nginx
missing=()
command -v wrk >/dev/null || missing+=(wrk)
[[ -n $NGINX ]] || missing+=(nginx-light)
command -v curl >/dev/null || missing+=(curl)
command -v cmake >/dev/null || missing+=(cmake)
command -v taskset >/dev/null || missing+=(util-linux)
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "bench: missing ${missing[*]}; on Debian: apt-get install -y ${missing[*]}" >&2
  exit 1
fi

# --- build -------------------------------------------------------------------------------
echo "== build (Release) in $BUILD"
if [[ ! -f $BUILD/CMakeCache.txt ]]; then
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
else
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$BUILD" --target stock-dashboard -j"$(nproc)" >/dev/null
cmake -S "$ROOT/bench" -B "$BUILD/bench" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD/bench" -j"$(nproc)" >/dev/null
SERVICE=$BUILD/stock-dashboard
TOOLS=$BUILD/bench

# --- cores, and the helpers both scripts use ------------------------------------------
source "$ROOT/bench/common.sh"

# --- processes we start, stopped by pid on exit --------------------------------------------
TMP=$(mktemp -d "${TMPDIR:-/tmp}/stock-bench.XXXXXX")
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  [[ -n ${KEEP_TMP:-} ]] || rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

echo "== temporary directory $TMP"
MAIN_PORT=$(free_port)
if wants http || wants refresh; then
  start_service "$TMP/main" "$MAIN_PORT"
  MAIN_PID=$SERVICE_PID
  refresh_all "$MAIN_PORT"
fi

# --- HTTP ceiling --------------------------------------------------------------------------
if wants http; then
  NGINX_PORT=$(free_port)
  NG=$TMP/nginx
  mkdir -p "$NG/root/api/kline" "$NG/temp"
  # Started as root, nginx's workers drop to an unprivileged user that must reach the files.
  chmod 755 "$TMP" "$NG"
  for path in /api/stocks /api/kline/AAPL; do
    type=$(curl -s -o "$NG/root$path" -w '%{content_type}' "http://127.0.0.1:$MAIN_PORT$path")
    [[ $type == application/json ]] || die "$path answered $type"
  done
  temp_paths=""
  for module in client_body proxy fastcgi uwsgi scgi; do
    if [[ $module == client_body ]] || ! "$NGINX" -V 2>&1 | grep -q -- "--without-http_${module}_module"; then
      temp_paths+="  ${module}_temp_path $NG/temp/$module;"$'\n'
    fi
  done
  # Each worker on one core of its own, as the service pins its threads.
  affinity=""
  for cpu in ${SERVER_CPUS//,/ }; do
    mask=1
    for ((i = 0; i < cpu; i++)); do mask+=0; done
    affinity+=" $mask"
  done
  cat >"$NG/nginx.conf" <<EOF
daemon off;
master_process on;
worker_processes $SERVER_CORES;
worker_cpu_affinity$affinity;
pid $NG/nginx.pid;
error_log $NG/error.log warn;
events { worker_connections 4096; }
http {
$temp_paths
  access_log off;
  server_tokens off;
  keepalive_requests 100000000;
  types { }
  default_type application/json;
  etag off;
  server {
    listen 127.0.0.1:$NGINX_PORT reuseport;  # connections spread evenly over the workers
    root $NG/root;
  }
}
EOF
  taskset -c "$SERVER_CPUS" "$NGINX" -p "$NG" -e "$NG/error.log" -c "$NG/nginx.conf" &
  NGINX_PID=$!
  PIDS+=("$NGINX_PID")
  wait_http "$NGINX_PORT" /api/stocks
  for path in /api/stocks /api/kline/AAPL; do
    curl -s -o "$NG/check" "http://127.0.0.1:$NGINX_PORT$path"
    cmp -s "$NG/check" "$NG/root$path" || die "nginx serves other bytes for $path (see $NG/error.log)"
    type=$(curl -s -o /dev/null -w '%{content_type}' "http://127.0.0.1:$NGINX_PORT$path")
    [[ $type == application/json ]] || die "nginx answers $path as $type"
  done

  echo
  echo "== HTTP ceiling: the service against nginx serving the same bytes; median of $REPEAT runs of ${DURATION} s, each after 1 s of warm-up"
  printf '%-18s %6s %12s %9s %12s %9s %7s %8s\n' path conns service_rps p99_ms nginx_rps p99_ms ratio target
  for path in /api/stocks /api/kline/AAPL; do
    for conns in 64 512; do
      s_runs="" n_runs=""
      for _ in $(seq 1 "$REPEAT"); do  # alternating, so both see the same background load
        wrk_run "http://127.0.0.1:$MAIN_PORT$path" "$conns" 1 >/dev/null
        s_runs+=$(wrk_run "http://127.0.0.1:$MAIN_PORT$path" "$conns" "$DURATION")$'\n'
        wrk_run "http://127.0.0.1:$NGINX_PORT$path" "$conns" 1 >/dev/null
        n_runs+=$(wrk_run "http://127.0.0.1:$NGINX_PORT$path" "$conns" "$DURATION")$'\n'
      done
      read -r s_rps s_p99 <<<"$(median_run "$s_runs")"
      read -r n_rps n_p99 <<<"$(median_run "$n_runs")"
      ratio=$(awk "BEGIN { printf \"%.2f\", $s_rps / $n_rps }")
      target=-
      [[ $path == /api/stocks && $conns == 512 ]] && target=0.8
      [[ $path == /api/stocks && $conns == 64 ]] && target=0.5
      [[ $path == /api/kline/AAPL && $conns == 512 ]] && target=0.5
      printf '%-18s %6s %12s %9s %12s %9s %7s %8s\n' "$path" "$conns" "$s_rps" "$s_p99" "$n_rps" "$n_p99" "$ratio" ">=$target"
      line="http $path conns=$conns service=${s_rps}rps nginx=${n_rps}rps ratio=$ratio"
      if [[ $target == - ]]; then
        RESULTS+=("$line (no target)")
      else
        RESULTS+=("$line target>=$target $(verdict "$ratio >= $target")")
      fi
    done
  done
  # For reading the ratios: the engine alone running the two queries on the server's cores,
  # and the same server on a route that does no database or JSON work.
  out=$(taskset -c "$SERVER_CPUS" "$TOOLS/bench-read-floor" "$TMP/main/stock.db" "$SERVER_CORES" "$DURATION")
  read -r q_stocks q_kline <<<"$out"
  printf '%-18s %6s %12s %9s %12s %9s %7s %8s\n' "SQLite alone" - "$q_stocks" - - - - -
  printf '%-18s %6s %12s %9s %12s %9s %7s %8s\n' "  (kline query)" - "$q_kline" - - - - -
  RESULTS+=("http SQLite alone, $SERVER_CORES threads: list query ${q_stocks}/s, history query ${q_kline}/s (no target)")
  for conns in 64 512; do
    runs=""
    for _ in $(seq 1 "$REPEAT"); do
      wrk_run "http://127.0.0.1:$MAIN_PORT/api/stock" "$conns" 1 >/dev/null
      runs+=$(wrk_run "http://127.0.0.1:$MAIN_PORT/api/stock" "$conns" "$DURATION")$'\n'
    done
    read -r b_rps b_p99 <<<"$(median_run "$runs")"
    printf '%-18s %6s %12s %9s %12s %9s %7s %8s\n' "/api/stock (301)" "$conns" "$b_rps" "$b_p99" - - - -
    RESULTS+=("http /api/stock (redirect, no database) conns=$conns service=${b_rps}rps (no target)")
  done
  stop "$NGINX_PID"
fi

# --- refresh against the SQLite floor --------------------------------------------------------
if wants refresh; then
  REFRESHES=${REFRESHES:-300}
  # The floor starts from the same pages as the service's refreshes: a copy taken now,
  # while the service is idle, with its write-ahead log, which holds the pages not yet
  # written back.
  cp "$TMP/main/stock.db" "$TMP/floor.db"
  [[ ! -f $TMP/main/stock.db-wal ]] || cp "$TMP/main/stock.db-wal" "$TMP/floor.db-wal"
  out=$(taskset -c "$LOAD_CPUS" "$TOOLS/bench-latency" "$MAIN_PORT" /api/refresh/AAPL "$REFRESHES" 10 120)
  read -r r_med r_p99 r_mean r_n _ <<<"$out"
  out=$(wrk_run "http://127.0.0.1:$MAIN_PORT/api/refresh/AAPL" 8 "$DURATION")
  read -r c_rps c_p99 <<<"$out"
  out=$(taskset -c "$SERVER_CPUS" "$TOOLS/bench-floor" "$TMP/floor.db" AAPL "$REFRESHES")
  read -r f_med f_p99 f_rate f_n <<<"$out"
  ratio=$(awk "BEGIN { printf \"%.2f\", $r_med / $f_med }")
  echo
  echo "== refresh of AAPL: $r_n sequential, then 8 concurrent clients for ${DURATION} s; floor: the same 201 statements in one transaction, $f_n times, on a copy of the database taken before"
  printf '%-34s %10s %10s %12s\n' "" median_ms p99_ms per_second
  printf '%-34s %10s %10s %12s\n' "service, sequential" "$r_med" "$r_p99" "$(awk "BEGIN { printf \"%.0f\", 1000 / $r_mean }")"
  printf '%-34s %10s %10s %12s\n' "service, 8 concurrent clients" - "$c_p99" "$c_rps"
  printf '%-34s %10s %10s %12s\n' "SQLite floor" "$f_med" "$f_p99" "$f_rate"
  RESULTS+=("refresh median=${r_med}ms floor=${f_med}ms ratio=$ratio target<=2 $(verdict "$ratio <= 2")")
  RESULTS+=("refresh 8 clients=${c_rps}/s p99=${c_p99}ms floor=${f_rate}/s (no target)")
fi
[[ -n ${MAIN_PID:-} ]] && stop "$MAIN_PID"

# --- growth: history latency as the tables fill ------------------------------------------------
# Rows go round the ten symbols, one day further back every ten rows, so AAPL holds a tenth
# of each table and every answer is 100 rows.
fill_sql() {  # table from to
  local symbol="CASE i % 10"
  local k
  for k in "${!SYMBOLS[@]}"; do symbol+=" WHEN $k THEN '${SYMBOLS[$k]}'"; done
  symbol+=" END"
  local series="WITH RECURSIVE n(i) AS (SELECT $2 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < $3)"
  local r="abs(random()) / 9223372036854775807.0"
  local date="date(2461000.5 - i / 10)"
  if [[ $1 == klines ]]; then
    echo "INSERT INTO klines (symbol, date, open, high, low, close, volume) $series
          SELECT $symbol, $date, 300 + $r * 10, 305 + $r * 5, 295 - $r * 5, 300 + $r * 5,
                 abs(random()) % 1000000 FROM n"
  else
    echo "INSERT INTO indicators (symbol, date, rsi, macd, macd_signal, ma5, ma10, ma20, update_time) $series
          SELECT $symbol, $date, 30 + $r * 40, $r * 10 - 5, $r * 2 - 1, 300 + $r * 5, 300 + $r * 8,
                 300 + $r * 12, '2026-12-20 10:00:00' FROM n"
  fi
}

if wants growth; then
  GROWTH_PORT=$(free_port)
  start_service "$TMP/growth" "$GROWTH_PORT"
  GROWTH_PID=$SERVICE_PID
  DB=$TMP/growth/stock.db
  echo
  echo "== growth: sequential requests for AAPL's 100 newest rows (200 after 20 unmeasured)"
  printf '%-28s %12s %10s %10s %14s %10s %10s\n' "rows per table" kline_med_ms p99_ms fill_s indicator_med p99_ms fill_s
  have=0
  declare -A KMED IMED
  for rows in 1000 100000 1000000; do
    t0=$(date +%s.%N)
    "$TOOLS/bench-sql" "$DB" "$(fill_sql klines "$have" "$rows")"
    t1=$(date +%s.%N)
    "$TOOLS/bench-sql" "$DB" "$(fill_sql indicators "$have" "$rows")"
    t2=$(date +%s.%N)
    have=$rows
    [[ $("$TOOLS/bench-sql" "$DB" "SELECT count(*) FROM klines") == "$rows" ]] || die "klines holds the wrong count"
    out=$(taskset -c "$LOAD_CPUS" "$TOOLS/bench-latency" "$GROWTH_PORT" /api/kline/AAPL 200 20 60)
    read -r k_med k_p99 _ _ <<<"$out"
    out=$(taskset -c "$LOAD_CPUS" "$TOOLS/bench-latency" "$GROWTH_PORT" /api/indicators/AAPL 200 20 60)
    read -r i_med i_p99 _ _ <<<"$out"
    KMED[$rows]=$k_med
    IMED[$rows]=$i_med
    printf '%-28s %12s %10s %10.1f %14s %10s %10.1f\n' "$rows" "$k_med" "$k_p99" "$(awk "BEGIN { print $t1 - $t0 }")" \
      "$i_med" "$i_p99" "$(awk "BEGIN { print $t2 - $t1 }")"
  done
  # For reference: the same lookups with the two indexes dropped (a few requests: each scans).
  "$TOOLS/bench-sql" "$DB" "DROP INDEX IF EXISTS idx_klines_symbol_date; DROP INDEX IF EXISTS idx_indicators_symbol_date"
  out=$(taskset -c "$LOAD_CPUS" "$TOOLS/bench-latency" "$GROWTH_PORT" /api/kline/AAPL 20 2 60)
  read -r k_med k_p99 _ _ <<<"$out"
  out=$(taskset -c "$LOAD_CPUS" "$TOOLS/bench-latency" "$GROWTH_PORT" /api/indicators/AAPL 20 2 60)
  read -r i_med i_p99 _ _ <<<"$out"
  printf '%-28s %12s %10s %10s %14s %10s %10s\n' "1000000, indexes dropped" "$k_med" "$k_p99" - "$i_med" "$i_p99" -
  for what in kline indicator; do
    if [[ $what == kline ]]; then small=${KMED[1000]}; big=${KMED[1000000]}; else small=${IMED[1000]}; big=${IMED[1000000]}; fi
    ratio=$(awk "BEGIN { printf \"%.2f\", $big / $small }")
    RESULTS+=("growth $what 1k=${small}ms 1M=${big}ms ratio=$ratio target<=3 $(verdict "$ratio <= 3")")
  done
  stop "$GROWTH_PID"
fi

# --- memory: resident size idle and with many idle keep-alive connections ----------------------
if wants memory; then
  want=$((IDLE_CONNECTIONS + 200))
  ulimit -n "$want" 2>/dev/null || ulimit -n "$(ulimit -Hn)"
  limit=$(ulimit -n)
  if ((limit < want)); then
    IDLE_CONNECTIONS=$((limit - 200))
    echo "bench: file limit $limit; measuring $IDLE_CONNECTIONS connections" >&2
  fi
  MEM_PORT=$(free_port)
  start_service "$TMP/memory" "$MEM_PORT"
  MEM_PID=$SERVICE_PID
  refresh_all "$MEM_PORT"
  "$TOOLS/bench-latency" "$MEM_PORT" /api/stocks 100 0 10 >/dev/null
  sleep 0.5
  idle=$(rss_kib "$MEM_PID")
  taskset -c "$LOAD_CPUS" "$TOOLS/bench-idle" "$MEM_PORT" "$IDLE_CONNECTIONS" /api/stocks 120 >"$TMP/idle.out" &
  IDLE_PID=$!
  PIDS+=("$IDLE_PID")
  for i in $(seq 1 600); do
    grep -q ready "$TMP/idle.out" && break
    kill -0 "$IDLE_PID" 2>/dev/null || die "the idle clients failed"
    sleep 0.1
  done
  grep -q ready "$TMP/idle.out" || die "the idle connections did not open within 60 s"
  sleep 0.5
  busy=$(rss_kib "$MEM_PID")
  per=$(awk "BEGIN { printf \"%.1f\", ($busy - $idle) / $IDLE_CONNECTIONS }")
  stop "$IDLE_PID"
  stop "$MEM_PID"
  echo
  echo "== memory: resident size of the service"
  printf '%-40s %12s\n' "idle (after warm-up)" "${idle} KiB"
  printf '%-40s %12s\n' "with $IDLE_CONNECTIONS idle keep-alive connections" "${busy} KiB"
  printf '%-40s %12s\n' "per idle connection" "${per} KiB"
  RESULTS+=("memory idle=${idle}KiB with_${IDLE_CONNECTIONS}=${busy}KiB per_connection=${per}KiB target<16 $(verdict "$per < 16")")
fi

echo
for line in "${RESULTS[@]}"; do result "$line"; done
