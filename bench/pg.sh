#!/usr/bin/env bash
# The PostgreSQL backend beside the SQLite one, in one run: read rates of both on the same
# data and cores, refresh latency against a bare libpq floor of the same statements, and
# the history lookup at 1 thousand and 1 million rows, the list while klines is locked, and how
# late the change stream's events are after a flood of outside notifications or a refresh
# storm. Starts a PostgreSQL 15 cluster of its
# own in a fresh folder under /tmp (a unix socket there, no TCP), never another one.
#
#   bench/pg.sh                   # all six sections, about eleven minutes
#   bench/pg.sh history           # only the sections named: reads, refresh, history, covering, locked, stream
#
# Environment: BUILD_DIR (default <repo>/build-bench), DURATION (seconds per wrk run, 5),
# ROUNDS (interleaved read rounds, 5), REFRESHES (sequential refreshes per round, 300),
# REFRESH_ROUNDS (3), PG_STREAMS (open streams in the stream section, 1000), KEEP_TMP (set: keep the folder and its logs). Only loopback traffic;
# everything it starts, the cluster included, is stopped and removed on exit.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build-bench}
DURATION=${DURATION:-5}
ROUNDS=${ROUNDS:-5}
REFRESHES=${REFRESHES:-300}
REFRESH_ROUNDS=${REFRESH_ROUNDS:-3}
SYMBOLS=(AAPL MSFT GOOGL AMZN NVDA TSLA META JPM V JNJ)
RESULTS=()

SECTIONS=("$@")
[[ ${#SECTIONS[@]} -eq 0 ]] && SECTIONS=(reads refresh history covering locked stream)
for section in "${SECTIONS[@]}"; do
  case $section in
    reads | refresh | history | covering | locked | stream) ;;
    *) echo "unknown section '$section' (reads, refresh, history, covering, locked, stream)" >&2; exit 2 ;;
  esac
done
wants() { [[ " ${SECTIONS[*]} " == *" $1 "* ]]; }

missing=()
for tool in wrk curl cmake taskset; do command -v "$tool" >/dev/null || missing+=("$tool"); done
[[ -x /usr/lib/postgresql/15/bin/initdb ]] || missing+=(postgresql-15)
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "bench: missing ${missing[*]}; on Debian: apt-get install -y ${missing[*]/taskset/util-linux}" >&2
  exit 1
fi

source "$ROOT/bench/common.sh"
build_bench

# --- the cluster, and every process we start, gone on exit ------------------------------------
source "$ROOT/bench/pg_cluster.sh"
TMP=$(mktemp -d /tmp/stock-pgbench.XXXXXX)
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  pg_cluster_stop
  [[ -n ${KEEP_TMP:-} ]] || rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
echo "== temporary directory $TMP"

pg_cluster_start "$TMP"
psql_run postgres "CREATE DATABASE stock" >/dev/null
psql_run postgres "CREATE DATABASE growth" >/dev/null
echo "== $(pg_cluster_line)"

# CPU seconds used so far by the service (every thread) and by the cluster's processes.
cpu_seconds() {  # pid...
  local pid ticks=0
  for pid in "$@"; do
    [[ -r /proc/$pid/stat ]] && ticks=$((ticks + $(sed 's/.*) //' "/proc/$pid/stat" | awk '{ print $12 + $13 }')))
  done
  awk "BEGIN { printf \"%.2f\", $ticks / $(getconf CLK_TCK) }"
}

# median VALUES...: of numbers; spread VALUES...: "lowest to highest".
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { printf "%.3f\n", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
spread() { printf '%s\n' "$@" | sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%s to %s", lo, hi }'; }
ratio() { awk "BEGIN { printf \"%.2f\", $1 / $2 }"; }

# --- the two services on the same data: the ten symbols refreshed through each ----------------
start_pair() {
  SQ_PORT=$(free_port)
  start_service "$TMP/sqlite" "$SQ_PORT"
  SQ_PID=$SERVICE_PID
  PG_PORT=$(free_port)
  start_service "$TMP/postgres" "$PG_PORT" DATABASE_URL="$(pg_url stock)"
  PG_PID=$SERVICE_PID
  echo "== the service on SQLite on port $SQ_PORT, on PostgreSQL on port $PG_PORT"
  refresh_all "$SQ_PORT"
  refresh_all "$PG_PORT"
  local path a b
  for path in "${READ_PATHS[@]}"; do
    a=$(curl -s "http://127.0.0.1:$SQ_PORT$path" | wc -c)
    b=$(curl -s "http://127.0.0.1:$PG_PORT$path" | wc -c)
    echo "== $path answers $a bytes on SQLite, $b on PostgreSQL"
  done
}

# --- reads --------------------------------------------------------------------------------
READ_PATHS=(/api/stocks /api/kline/AAPL /api/indicators/AAPL)
section_reads() {
  echo
  echo "== reads: requests per second, $ROUNDS interleaved rounds (SQLite, then PostgreSQL) of ${DURATION} s after 1 s of warm-up;"
  echo "   CPU µs per request: the service's, and on PostgreSQL the cluster's beside it"
  printf '%-20s %5s %11s %11s %7s %15s %9s %9s %9s %9s\n' path conns sqlite_rps pg_rps ratio ratio_range sq_cpu_us \
    pg_svc_us pg_srv_us pg_all_us
  local path conns sq pg ratios sq_cpu pg_cpu srv_cpu s p c0 c1 c2 c3 d2 d3 pids r q_cpu v_cpu w_cpu
  for path in "${READ_PATHS[@]}"; do
    for conns in 64 512; do
      sq=() pg=() ratios=() sq_cpu=() pg_cpu=() srv_cpu=()
      for _ in $(seq 1 "$ROUNDS"); do
        wrk_run "http://127.0.0.1:$SQ_PORT$path" "$conns" 1 >/dev/null
        c0=$(cpu_seconds "$SQ_PID")
        read -r s _ <<<"$(wrk_run "http://127.0.0.1:$SQ_PORT$path" "$conns" "$DURATION")"
        c1=$(cpu_seconds "$SQ_PID")
        wrk_run "http://127.0.0.1:$PG_PORT$path" "$conns" 1 >/dev/null
        pids=$(cluster_pids)
        c2=$(cpu_seconds "$PG_PID") d2=$(cpu_seconds $pids)
        read -r p _ <<<"$(wrk_run "http://127.0.0.1:$PG_PORT$path" "$conns" "$DURATION")"
        c3=$(cpu_seconds "$PG_PID") d3=$(cpu_seconds $pids)
        sq+=("$s") pg+=("$p") ratios+=("$(ratio "$p" "$s")")
        sq_cpu+=("$(awk "BEGIN { printf \"%.0f\", ($c1 - $c0) * 1e6 / ($s * $DURATION) }")")
        pg_cpu+=("$(awk "BEGIN { printf \"%.0f\", ($c3 - $c2) * 1e6 / ($p * $DURATION) }")")
        srv_cpu+=("$(awk "BEGIN { printf \"%.0f\", ($d3 - $d2) * 1e6 / ($p * $DURATION) }")")
      done
      r=$(median "${ratios[@]}")
      q_cpu=$(median "${sq_cpu[@]}") v_cpu=$(median "${pg_cpu[@]}") w_cpu=$(median "${srv_cpu[@]}")
      printf '%-20s %5s %11.0f %11.0f %7.2f %15s %9.0f %9.0f %9.0f %9.0f\n' "$path" "$conns" "$(median "${sq[@]}")" \
        "$(median "${pg[@]}")" "$r" "$(spread "${ratios[@]}")" "$q_cpu" "$v_cpu" "$w_cpu" \
        "$(awk "BEGIN { print $v_cpu + $w_cpu }")"
      RESULTS+=("read $path conns=$conns pg/sqlite=$r ($(spread "${ratios[@]}")) target>=0.5 $(verdict "$r >= 0.5")")
      RESULTS+=("read cpu $path conns=$conns sqlite_service=${q_cpu}us pg_service=${v_cpu}us pg_server=${w_cpu}us (no target)")
    done
  done
}

# --- refresh against the libpq floor ----------------------------------------------------------
refresh_row() { printf '%-6s %-34s %10s %10s %10s\n' "$@"; }
# refresh_rounds LABEL PORT CONNINFO [SQLITE_PORT]: REFRESH_ROUNDS rounds of sequential
# refreshes through the service on PORT, then as many of the floor on CONNINFO (then, for
# comparison, through the SQLite service); the median of each figure over the rounds and the
# median of the per-round ratios of the medians. Sets REFRESH_RATIO and its range.
refresh_rounds() {
  local label=$1 port=$2 conninfo=$3 sqlite=${4:-} round m p90 p99 f f90 f99 s s90 s99
  local pg_med=() pg_p90=() pg_p99=() fl_med=() fl_p90=() fl_p99=() sq_med=() sq_p90=() sq_p99=() ratios=()
  for round in $(seq 1 "$REFRESH_ROUNDS"); do
    read -r m p99 _ _ p90 <<<"$(taskset -c "$LOAD_CPUS" "$TOOLS/bench-latency" "$port" /api/refresh/AAPL "$REFRESHES" 10 120)"
    pg_med+=("$m") pg_p90+=("$p90") pg_p99+=("$p99")
    refresh_row "$round" "service on PostgreSQL$label" "$m" "$p90" "$p99"
    read -r f f90 f99 _ <<<"$(taskset -c "$SERVER_CPUS" "$TOOLS/bench-pg-floor" "$conninfo" AAPL "$REFRESHES")"
    fl_med+=("$f") fl_p90+=("$f90") fl_p99+=("$f99") ratios+=("$(ratio "$m" "$f")")
    refresh_row "" "libpq floor$label" "$f" "$f90" "$f99"
    [[ -n $sqlite ]] || continue
    read -r s s99 _ _ s90 <<<"$(taskset -c "$LOAD_CPUS" "$TOOLS/bench-latency" "$sqlite" /api/refresh/AAPL "$REFRESHES" 10 120)"
    sq_med+=("$s") sq_p90+=("$s90") sq_p99+=("$s99")
    refresh_row "" "service on SQLite" "$s" "$s90" "$s99"
  done
  refresh_row median "service on PostgreSQL$label" "$(median "${pg_med[@]}")" "$(median "${pg_p90[@]}")" "$(median "${pg_p99[@]}")"
  refresh_row "" "libpq floor$label" "$(median "${fl_med[@]}")" "$(median "${fl_p90[@]}")" "$(median "${fl_p99[@]}")"
  if [[ -n $sqlite ]]; then
    refresh_row "" "service on SQLite" "$(median "${sq_med[@]}")" "$(median "${sq_p90[@]}")" "$(median "${sq_p99[@]}")"
  fi
  REFRESH_RATIO=$(median "${ratios[@]}")
  REFRESH_RANGE=$(spread "${ratios[@]}")
}
section_refresh() {
  echo
  echo "== refresh of AAPL: $REFRESH_ROUNDS rounds of $REFRESHES sequential refreshes through HTTP (after 10 unmeasured),"
  echo "   then the floor: the backend's statements for one refresh in one transaction on one connection, as often"
  refresh_row round "" median_ms p90_ms p99_ms
  refresh_rounds "" "$PG_PORT" "$(pg_url stock)" "$SQ_PORT"
  RESULTS+=("refresh median service/floor=$REFRESH_RATIO ($REFRESH_RANGE) target<=2 $(verdict "$REFRESH_RATIO <= 2")")
  # The disk's sync is most of a refresh and the same on both sides: without the wait for it
  # the service's own part shows.
  local nowait="$(pg_url stock) options='-c synchronous_commit=off'" port
  port=$(free_port)
  start_service "$TMP/postgres-nowait" "$port" DATABASE_URL="$nowait"
  echo "   the same without waiting for the log to reach the disk (synchronous_commit=off on both sides):"
  refresh_rounds ", no wait" "$port" "$nowait"
  stop "$SERVICE_PID"
  RESULTS+=("refresh without the commit's wait: median service/floor=$REFRESH_RATIO ($REFRESH_RANGE) (no target)")
}

# --- history lookup as klines grows -------------------------------------------------------------
# Rows go round the ten symbols, one day further back every ten rows, as bench/run.sh fills
# SQLite: AAPL holds a tenth of the table and every answer is its 100 newest rows.
fill_klines() {  # from to
  local symbols
  symbols=$(printf "'%s'," "${SYMBOLS[@]}")
  psql_run growth "INSERT INTO klines (symbol, date, open, high, low, close, volume)
    SELECT (ARRAY[${symbols%,}])[i % 10 + 1], to_char(DATE '2026-12-20' - i / 10, 'YYYY-MM-DD'),
           300 + random() * 10, 305 + random() * 5, 295 - random() * 5, 300 + random() * 5,
           (random() * 1000000)::bigint
    FROM generate_series($1, $2 - 1) AS i; ANALYZE klines"
}
section_history() {
  local port pid rows have=0 t0 t1 m p90 p99 q r
  local -A med
  port=$(free_port)
  start_service "$TMP/growth" "$port" DATABASE_URL="$(pg_url growth)"
  pid=$SERVICE_PID
  echo
  echo "== history lookup: /api/kline/AAPL, 200 sequential requests after 20 unmeasured; the query alone from EXPLAIN ANALYZE"
  printf '%-10s %8s %12s %10s %10s %14s\n' rows fill_s median_ms p90_ms p99_ms query_ms
  # The backend's history query, for its plan.
  local query="SELECT date, open, high, low, close, volume FROM klines WHERE symbol COLLATE \"C\" = 'AAPL'
    ORDER BY date COLLATE \"C\" DESC NULLS LAST, id DESC LIMIT 100"
  for rows in 1000 1000000; do
    t0=$(date +%s.%N)
    fill_klines "$have" "$rows"
    t1=$(date +%s.%N)
    have=$rows
    [[ $(psql_run growth "SELECT count(*) FROM klines") == "$rows" ]] || die "klines holds the wrong count"
    read -r m p99 _ _ p90 <<<"$(taskset -c "$LOAD_CPUS" "$TOOLS/bench-latency" "$port" /api/kline/AAPL 200 20 60)"
    med[$rows]=$m
    psql_run growth "EXPLAIN (ANALYZE, BUFFERS) $query" >"$TMP/plan-$rows.txt"
    q=$(awk '/Execution Time/ { print $3 }' "$TMP/plan-$rows.txt")
    printf '%-10s %8.1f %12s %10s %10s %14s\n' "$rows" "$(awk "BEGIN { print $t1 - $t0 }")" "$m" "$p90" "$p99" "$q"
  done
  echo "   plan at 1000000 rows:"
  sed 's/^/     /' "$TMP/plan-1000000.txt"
  r=$(ratio "${med[1000000]}" "${med[1000]}")
  RESULTS+=("history 1k=${med[1000]}ms 1M=${med[1000000]}ms ratio=$r target<=3 $(verdict "$r <= 3")")
  stop "$pid"
}

# --- the history's index with the answer's columns, against the one before it ----------------
# Two databases with the same rows, as refreshes of 50 symbols write them (100 klines and
# 100 indicator days each, dated today back 99 days, every refresh on the same dates): "cover"
# has the schema the service makes; "plain" the earlier one (the index on the key alone, no
# storage settings). The history query's plan at 2,000 and 5,000 refreshes, each after
# ANALYZE alone (rows no vacuum has seen yet) and after VACUUM; then the floor's refresh on
# each, interleaved, and the stocks row's updates that stayed on their page.
COVER_SYMBOLS=50
fill_refreshes() {  # database from to: refreshes from..to-1, round the symbols
  psql_run "$1" "SELECT setseed(0.25);
    INSERT INTO klines (symbol, date, open, high, low, close, volume)
    SELECT 'S' || lpad((r % $COVER_SYMBOLS)::text, 2, '0'), to_char(current_date - d, 'YYYY-MM-DD'),
           300 + random() * 10, 305 + random() * 5, 295 - random() * 5, 300 + random() * 5,
           (random() * 1000000)::bigint
    FROM generate_series($2, $3 - 1) AS r, generate_series(0, 99) AS d ORDER BY r, d;
    INSERT INTO indicators (symbol, date, rsi, macd, macd_signal, ma5, ma10, ma20, update_time)
    SELECT 'S' || lpad((r % $COVER_SYMBOLS)::text, 2, '0'), to_char(current_date - d, 'YYYY-MM-DD'),
           random() * 100, random(), random(), 300 + random(), 300 + random(), 300 + random(),
           to_char(now(), 'YYYY-MM-DD HH24:MI:SS')
    FROM generate_series($2, $3 - 1) AS r, generate_series(0, 99) AS d ORDER BY r, d;
    INSERT INTO stocks (symbol, name, current_price, update_time)
    SELECT 'S' || lpad(s::text, 2, '0'), 'Stock ' || s, 100, '2026-12-20 10:00:00'
    FROM generate_series(0, $COVER_SYMBOLS - 1) AS s ON CONFLICT (symbol) DO NOTHING" >/dev/null
}
# plan_figures database table columns: "buffers heap_fetches median_ms scan" of the history
# query for S07 over 5 runs (the plan's top node's shared buffers, hit and read).
plan_figures() {
  local query="EXPLAIN (ANALYZE, BUFFERS) SELECT $3 FROM $2 WHERE symbol COLLATE \"C\" = 'S07'
    ORDER BY date COLLATE \"C\" DESC NULLS LAST, id DESC LIMIT 100" times=() plan
  for _ in 1 2 3 4 5; do
    plan=$(psql_run "$1" "$query")
    times+=("$(awk '/Execution Time/ { print $3 }' <<<"$plan")")
  done
  awk -v ms="$(median "${times[@]}")" '
    /Buffers:/ && !buffers { hit = 0; read = 0
      if (match($0, /hit=[0-9]+/)) hit = substr($0, RSTART + 4, RLENGTH - 4)
      if (match($0, /read=[0-9]+/)) read = substr($0, RSTART + 5, RLENGTH - 5)
      buffers = hit + read }
    /Heap Fetches:/ { fetches = $3 }
    /Scan/ && !scan { scan = $0; sub(/^[ ->]*/, "", scan); sub(/ on .*/, "", scan); sub(/  .*/, "", scan) }
    END { printf "%s %s %s %s\n", buffers, (fetches == "" ? "-" : fetches), ms, scan }' <<<"$plan"
}
section_covering() {
  local db port have=0 refreshes state table columns b h m sc f r k i ratios=()
  local -A floor
  echo
  echo "== the history's index: $COVER_SYMBOLS symbols, refreshes' rows made by generate_series; the query for one"
  echo "   symbol (S07) by EXPLAIN (ANALYZE, BUFFERS), buffers of its top node, median of 5 runs"
  for db in cover plain; do
    psql_run postgres "CREATE DATABASE $db" >/dev/null
    port=$(free_port)
    start_service "$TMP/$db" "$port" DATABASE_URL="$(pg_url "$db")"
    stop "$SERVICE_PID"
  done
  psql_run plain "DROP INDEX idx_klines_history, idx_indicators_history;
    CREATE INDEX idx_klines_symbol_date ON klines(symbol, date NULLS FIRST, id);
    CREATE INDEX idx_indicators_symbol_date ON indicators(symbol, date NULLS FIRST, id);
    ALTER TABLE stocks RESET (fillfactor);
    ALTER TABLE klines RESET (autovacuum_vacuum_insert_scale_factor, autovacuum_vacuum_insert_threshold);
    ALTER TABLE indicators RESET (autovacuum_vacuum_insert_scale_factor, autovacuum_vacuum_insert_threshold)"
  printf '%-11s %-9s %-11s %-6s %8s %8s %9s  %s\n' refreshes state table index buffers fetches median_ms scan
  for refreshes in 2000 5000; do
    for db in plain cover; do fill_refreshes "$db" "$have" "$refreshes"; done
    have=$refreshes
    for state in analyzed vacuumed; do
      for db in plain cover; do
        if [[ $state == analyzed ]]; then psql_run "$db" "ANALYZE" >/dev/null; else psql_run "$db" "VACUUM (ANALYZE)" >/dev/null; fi
      done
      for table in klines indicators; do
        columns="date, open, high, low, close, volume"
        [[ $table == indicators ]] && columns="date, rsi, macd, macd_signal, ma5, ma10, ma20"
        for db in plain cover; do
          read -r b h m sc <<<"$(plan_figures "$db" "$table" "$columns")"
          printf '%-11s %-9s %-11s %-6s %8s %8s %9s  %s\n' "$refreshes" "$state" "$table" "$db" "$b" "$h" "$m" "$sc"
          RESULTS+=("covering $refreshes $state $table $db buffers=$b heap_fetches=$h median_ms=$m ($sc)")
        done
      done
    done
  done
  for db in plain cover; do
    echo "   $db: history indexes $(psql_run "$db" "SELECT pg_size_pretty(sum(pg_relation_size(indexrelid))) FROM pg_index
      WHERE indrelid IN ('klines'::regclass, 'indicators'::regclass) AND NOT indisprimary")," \
      "tables $(psql_run "$db" "SELECT pg_size_pretty(pg_relation_size('klines') + pg_relation_size('indicators'))")"
  done
  # The refresh's statements on each layout, without the commit's wait on the disk (the same
  # on both, and most of a refresh): what the wider index adds shows.
  echo "   refresh (the floor's statements, synchronous_commit=off), $REFRESH_ROUNDS interleaved rounds of 500 on S07, ms:"
  printf '   %-6s %-6s %10s %10s %10s\n' round index median_ms p90_ms p99_ms
  for r in $(seq 1 "$REFRESH_ROUNDS"); do
    for db in plain cover; do
      read -r k i f _ <<<"$(taskset -c "$SERVER_CPUS" "$TOOLS/bench-pg-floor" "$(pg_url "$db") options='-c synchronous_commit=off'" S07 500)"
      floor[$db]=$k
      printf '   %-6s %-6s %10s %10s %10s\n' "$r" "$db" "$k" "$i" "$f"
    done
    ratios+=("$(ratio "${floor[cover]}" "${floor[plain]}")")
  done
  r=$(median "${ratios[@]}")
  echo "   cover/plain per round: ${ratios[*]}"
  RESULTS+=("covering refresh median cover/plain=$r ($(spread "${ratios[@]}")) target<=1.2 $(verdict "$r <= 1.2")")
  for db in plain cover; do
    echo "   $db: stocks updates $(psql_run "$db" "SELECT n_tup_upd || ', of them HOT ' || n_tup_hot_upd FROM pg_stat_user_tables WHERE relname = 'stocks'")," \
      "stocks $(psql_run "$db" "SELECT pg_size_pretty(pg_total_relation_size('stocks'))") with its indexes"
  done
}

# --- locked: one route's table locked from outside under load, the others' reads --------------
# /api/stocks on one keep-alive connection (bench-latency), alone, then while an outside
# session holds klines in ACCESS EXCLUSIVE mode and 50 clients loop on /api/kline/AAPL (each
# read waits out DATABASE_TIMEOUT, 2 s, and answers 503); and the service's connections then.
# The service on two of the server's cores: 25 waiting reads a thread, as on a small machine.
section_locked() {
  local port m p99 n p90 m0 p990 lock conns i
  local loaders=()
  local SERVER_CPUS
  SERVER_CPUS=$(cut -d, -f1-2 <<<"${CPUS[0]},${CPUS[1]:-${CPUS[0]}}")
  echo
  echo "== /api/stocks while klines is locked from outside and 50 clients read /api/kline/AAPL"
  psql_run postgres "CREATE DATABASE locked" >/dev/null
  port=$(free_port)
  start_service "$TMP/locked" "$port" DATABASE_URL="$(pg_url locked)"
  curl -sf -o /dev/null "http://127.0.0.1:$port/api/refresh/AAPL" || die "the refresh failed"
  read -r m0 p990 _ _ _ <<<"$(taskset -c "$LOAD_CPUS" "$TOOLS/bench-latency" "$port" /api/stocks 500 10 60)"
  "$PGBIN/psql" -h "$TMP" -p "$PG_SOCKET_PORT" -U stock -d locked -X -q \
    -c "BEGIN; LOCK TABLE klines IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(600)" >/dev/null 2>&1 &
  lock=$!
  PIDS+=("$lock")
  for i in $(seq 1 100); do
    [[ $(psql_run locked "SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation
      WHERE c.relname = 'klines' AND l.mode = 'AccessExclusiveLock' AND l.granted") == 1 ]] && break
    sleep 0.1
  done
  for i in $(seq 1 50); do
    taskset -c "$LOAD_CPUS" bash -c "while :; do curl -s -o /dev/null --max-time 10 http://127.0.0.1:$port/api/kline/AAPL; done" &
    loaders+=($!)
    PIDS+=($!)
  done
  for i in $(seq 1 100); do
    (($(psql_run locked "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'") > 0)) && break
    sleep 0.1
  done
  read -r m p99 _ n p90 <<<"$(taskset -c "$LOAD_CPUS" "$TOOLS/bench-latency" "$port" /api/stocks 500 10 60 \
    2>"$TMP/locked.err")"
  [[ -n $m ]] || { m="failed:"; p99="$(cat "$TMP/locked.err")"; }
  # The service's: all but the lock's session and this query's.
  conns=$(psql_run locked "SELECT count(*) - 2 FROM pg_stat_activity WHERE datname = 'locked'")
  for i in "${loaders[@]}"; do stop "$i"; done
  stop "$lock"
  stop "$SERVICE_PID"
  printf '   %-28s %10s %10s\n' "" median_ms p99_ms
  printf '   %-28s %10s %10s\n' "alone" "$m0" "$p990"
  printf '   %-28s %10s %10s\n' "klines locked, 50 readers" "$m" "$p99"
  echo "   the service's connections to the database meanwhile: $conns"
  RESULTS+=("locked /api/stocks median_ms=$m p99_ms=$p99 (alone $m0, $p990) connections=$conns")
}

# --- stream: how late events are after a flood of outside notifications and a refresh storm ---
# PG_STREAMS streams read all along on one process; before each measured refresh, either
# 200,000 junk notifications on the change channel (what anyone who can connect may send), or
# 8 s of 32 clients refreshing another symbol; the figure is from the measured refresh's answer
# to its event on every stream.
section_stream() {
  local streams=${PG_STREAMS:-1000} port pid out kind label cmd p50 p99 max got expected
  # The service gives streams half of what its main port may use (shell/server/descriptor_reserve.h).
  ulimit -n $((2 * streams + 1024)) 2>/dev/null || ulimit -n "$(ulimit -Hn)"
  psql_run postgres "CREATE DATABASE streams" >/dev/null
  port=$(free_port)
  start_service "$TMP/streams" "$port" DATABASE_URL="$(pg_url streams)"
  pid=$SERVICE_PID
  refresh_all "$port"
  echo
  echo "== stream on PostgreSQL: $streams streams; from a refresh's answer to its event on each, right after"
  printf '%-44s %9s %9s %9s %15s\n' "" p50_ms p99_ms max_ms received
  for kind in flood storm; do
    if [[ $kind == flood ]]; then
      label="200,000 outside NOTIFYs (5 times)"
      cmd="$PGBIN/psql -h $TMP -p $PG_SOCKET_PORT -U stock -d streams -X -q -c \"SELECT count(pg_notify('stock_changes', 'junk' || g)) FROM generate_series(1, 200000) g\" >/dev/null"
      out=$(BEFORE_EACH=$cmd taskset -c "$LOAD_CPUS" "$TOOLS/bench-stream-latency" "$streams" 5 60000 AAPL,MSFT "$port" "$port") ||
        die "the stream clients failed after the flood"
    else
      label="8 s of 32 refresh clients (3 times)"
      cmd="taskset -c $LOAD_CPUS wrk -t$LOAD_CORES -c32 -d8s http://127.0.0.1:$port/api/refresh/JNJ >/dev/null"
      out=$(BEFORE_EACH=$cmd taskset -c "$LOAD_CPUS" "$TOOLS/bench-stream-latency" "$streams" 3 60000 AAPL,MSFT "$port" "$port") ||
        die "the stream clients failed after the storm"
    fi
    read -r _ p50 p99 max got expected <<<"$(grep '^local ' <<<"$out")"
    printf '%-44s %9s %9s %9s %15s\n' "$label" "$p50" "$p99" "$max" "$got/$expected"
    RESULTS+=("stream pg $streams streams after $label: p50=${p50}ms p99=${p99}ms max=${max}ms received=$got/$expected target: all, <1000ms $(verdict "$got == $expected && $max < 1000")")
  done
  stop "$pid"
}

if wants reads || wants refresh; then start_pair; fi
wants reads && section_reads
wants refresh && section_refresh
wants history && section_history
wants covering && section_covering
wants locked && section_locked
wants stream && section_stream

echo
for line in "${RESULTS[@]}"; do result "$line"; done
