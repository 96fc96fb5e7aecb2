#!/usr/bin/env bash
# The market model (SIMULATION=market) against the classic draws: what a refresh costs in each
# of its cases, and what the reads cost after each kind of refresh, on SQLite and on
# PostgreSQL (a throwaway cluster of its own, as bench/pg.sh makes). Prints a table per engine
# and one RESULT line per figure.
#
#   bench/market.sh               # both engines, about four minutes
#   bench/market.sh sqlite        # only the engines named: sqlite, postgres
#   bench/run.sh market           # the same, both engines
#
# Environment: BUILD_DIR (default <repo>/build-bench), ROUNDS (interleaved refresh rounds, 5),
# COUNT (measured refreshes per case and round, 60), WARMUP (unmeasured ones before them, 5),
# READ_ROUNDS (interleaved read rounds, 3), READS (sequential reads per figure, 200),
# DURATION (seconds per wrk run, 2), KEEP_TMP (set: keep the folder, its logs and databases).
# Only loopback traffic; everything it starts, the cluster included, is stopped on exit.
# See bench/README.md, "The market model's refresh and reads", for how to read the figures.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build-bench}
ROUNDS=${ROUNDS:-5}
COUNT=${COUNT:-60}
WARMUP=${WARMUP:-5}
READ_ROUNDS=${READ_ROUNDS:-3}
READS=${READS:-200}
DURATION=${DURATION:-2}
RESULTS=()

ENGINES=("$@")
[[ ${#ENGINES[@]} -eq 0 ]] && ENGINES=(sqlite postgres)
for engine in "${ENGINES[@]}"; do
  case $engine in
    sqlite | postgres) ;;
    *) echo "unknown engine '$engine' (sqlite, postgres)" >&2; exit 2 ;;
  esac
done

missing=()
for tool in wrk curl cmake taskset; do command -v "$tool" >/dev/null || missing+=("$tool"); done
[[ " ${ENGINES[*]} " == *" postgres "* && ! -x /usr/lib/postgresql/15/bin/initdb ]] && missing+=(postgresql-15)
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "bench: missing ${missing[*]}; on Debian: apt-get install -y ${missing[*]/taskset/util-linux}" >&2
  exit 1
fi

source "$ROOT/bench/common.sh"
BUILD_JOBS=6 build_bench
source "$ROOT/bench/pg_cluster.sh"
scratch_dir stock-market
echo "== temporary directory $TMP"

# The simulator's clock: a Wednesday half an hour into the default morning session in the
# default zone (Asia/Shanghai), so that today's candle is partial and every later refresh the
# same day writes it again; the next day's processes start a trading day later.
DAY1=2026-12-16T10:00:00+08:00
DAY2=2026-12-17T10:00:00+08:00
MARKET=(SIMULATION=market MARKET_SEED=20261216)

# --- CPU time: the scheduler's nanoseconds per thread (/proc's ticks are 10 ms, a few refreshes) --
# cpu_snapshot PID...: "pid ns" per process, its threads summed.
cpu_snapshot() {
  local pid task ns total
  for pid in "$@"; do
    total=0
    for task in /proc/"$pid"/task/*/schedstat; do
      read -r ns _ 2>/dev/null <"$task" && total=$((total + ns))
    done
    echo "$pid $total"
  done
}
# cpu_used BEFORE AFTER: nanoseconds between two snapshots; a process new in AFTER counts whole
# (a backend opened meanwhile), one gone from it not at all.
cpu_used() {
  awk 'NR == FNR { before[$1] = $2; next } { sum += $2 - (($1 in before) ? before[$1] : 0) } END { print sum + 0 }' \
    <(echo "$1") <(echo "$2")
}

# --- figures over rounds -------------------------------------------------------------------
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { printf "%.3f\n", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk "BEGIN { printf \"%.4f\", $1 / $2 }"; }
# summary LIST: "median (lowest-highest)" of the numbers in LIST, two decimals.
summary() {
  tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ v[NR] = $1 } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.2f (%.2f-%.2f)", m, v[1], v[NR] }'
}
med() { local values=($1); median "${values[@]}"; }

# --- the services: each mode on one database, the day-2 process beside the day-1 one ------------
declare -A PORT PID
# start_engine ENGINE: classic1/classic2 on one database, market1/market2 on another (day 1
# and day 2 of the clock), always1 (MARKET_SESSIONS=always) on a third.
start_engine() {
  local engine=$1 name mode day db url settings
  for name in classic1 classic2 market1 market2 always1; do
    mode=${name%?} day=${name: -1}
    db=$engine-$mode
    settings=(TZ=UTC STOCK_TEST_CLOCK=$([[ $day == 1 ]] && echo "$DAY1" || echo "$DAY2"))
    [[ $mode != classic ]] && settings+=("${MARKET[@]}")
    [[ $mode == always ]] && settings+=(MARKET_SESSIONS=always)
    if [[ $engine == postgres ]]; then
      [[ $day == 1 ]] && psql_run postgres "CREATE DATABASE \"$db\"" >/dev/null
      settings+=(DATABASE_URL="$(pg_url "$db")")
    fi
    PORT[$name]=$(free_port)
    start_service "$TMP/$db" "${PORT[$name]}" "${settings[@]}"
    PID[$name]=$SERVICE_PID
  done
}
stop_engine() {
  local name
  for name in classic1 classic2 market1 market2 always1; do stop "${PID[$name]}"; done
}

# cpu_begin ENGINE NAME, then cpu_end REQUESTS: sets CPU_SVC and CPU_DB, the CPU µs per request
# of the service NAME and (on PostgreSQL, else 0) of the cluster's processes in between.
cpu_begin() {
  CPU_ENGINE=$1 CPU_PID=${PID[$2]} CPU_S0=$(cpu_snapshot "${PID[$2]}") CPU_D0=""
  if [[ $1 == postgres ]]; then CPU_D0=$(cpu_snapshot $(cluster_pids)); fi
}
cpu_end() {
  local s1 db=0
  s1=$(cpu_snapshot "$CPU_PID")
  [[ $CPU_ENGINE == postgres ]] && db=$(cpu_used "$CPU_D0" "$(cpu_snapshot $(cluster_pids))")
  CPU_SVC=$(awk "BEGIN { printf \"%.1f\", $(cpu_used "$CPU_S0" "$s1") / 1000 / $1 }")
  CPU_DB=$(awk "BEGIN { printf \"%.1f\", $db / 1000 / $1 }")
}

# measure ENGINE NAME PATH COUNT WARMUP: bench-latency on the service NAME; sets M_MED, M_P90
# (ms), and CPU_SVC and CPU_DB over every request of the run, the unmeasured ones included.
measure() {
  local engine=$1 name=$2 path=$3 count=$4 warmup=$5 out
  cpu_begin "$engine" "$name"
  out=$(taskset -c "$LOAD_CPUS" "$TOOLS/bench-latency" "${PORT[$name]}" "$path" "$count" "$warmup" 120) ||
    die "$path on $name failed (see $TMP/*/stderr-${PORT[$name]}.log)"
  cpu_end $((count + warmup))
  read -r M_MED _ _ _ M_P90 <<<"$out"
}

# turn_order ROUND: classic then market, the other way round in even rounds, so that a drift of
# the machine's load favours neither.
turn_order() { if (($1 % 2)); then echo classic market; else echo market classic; fi; }

# dates_of PORT SYMBOL: how many dates the symbol's history holds.
dates_of() { curl -sf "http://127.0.0.1:$1/api/kline/$2?days=1000" | grep -o '"date"' | wc -l; }

# --- refresh: four cases, classic and market in turn in each round ----------------------------
CASES=(first same next always)
declare -A CASE_LABEL=(
  [first]="first refresh of a symbol"
  [same]="later refresh, same day"
  [next]="later refresh, next trading day"
  [always]="first refresh, MARKET_SESSIONS=always"
)
section_refresh() {
  local engine=$1 round mode case name path k
  local -A MED P90 SVC DB RATIO CPU_RATIO ROUND_MED ROUND_CPU FIRST_MED FIRST_CPU
  for round in $(seq 1 "$ROUNDS"); do
    echo "   refresh round $round of $ROUNDS" >&2
    for case in "${CASES[@]}"; do
      for mode in $(turn_order "$round"); do
        # Each round refreshes symbols of its own: R1S0, R1S1, ... in the first three cases
        # (first refreshed on day 1, again on day 1, then on day 2), R1W0, ... in the fourth,
        # against the classic first refreshes of its round.
        path=/api/refresh/R${round}S{n}
        case $case in
          first | same) name=${mode}1 ;;
          next) name=${mode}2 ;;
          always)
            [[ $mode == classic ]] && continue
            name=always1 path=/api/refresh/R${round}W{n} ;;
        esac
        measure "$engine" "$name" "$path" "$COUNT" "$WARMUP"
        k="$case|$mode"
        [[ $case == always ]] && k="always|market"
        MED[$k]+="$M_MED " P90[$k]+="$M_P90 " SVC[$k]+="$CPU_SVC " DB[$k]+="$CPU_DB "
        ROUND_MED[$mode]=$M_MED ROUND_CPU[$mode]=$(awk "BEGIN { print $CPU_SVC + $CPU_DB }")
      done
      # MARKET_SESSIONS=always against the classic first refreshes of the round.
      [[ $case == always ]] && ROUND_MED[classic]=${FIRST_MED[classic]} ROUND_CPU[classic]=${FIRST_CPU[classic]}
      RATIO[$case]+="$(ratio "${ROUND_MED[market]}" "${ROUND_MED[classic]}") "
      CPU_RATIO[$case]+="$(ratio "${ROUND_CPU[market]}" "${ROUND_CPU[classic]}") "
      [[ $case == first ]] && FIRST_MED[classic]=${ROUND_MED[classic]} FIRST_CPU[classic]=${ROUND_CPU[classic]}
    done
  done

  local sym=R1S$WARMUP classic_dates market_dates
  classic_dates=$(dates_of "${PORT[classic2]}" "$sym")
  market_dates=$(dates_of "${PORT[market2]}" "$sym")
  # 260 on day 1, the day-2 refresh keeping them and adding its day: 261. A refresh that failed
  # to match what it stored would have replaced the year whole (260).
  [[ $market_dates == 261 ]] || die "$sym holds $market_dates dates in market mode after its day-2 refresh, not 261"

  echo
  echo "== refresh on $ENGINE_LABEL: $ROUNDS rounds of $COUNT sequential refreshes per case (after $WARMUP unmeasured), one keep-alive"
  echo "   connection, classic and market in turn; medians over the rounds; market/classic per round: median (range)."
  echo "   CPU µs per refresh: the service's$([[ $engine == postgres ]] && echo ", and the cluster's (db_us)") over every refresh of the run"
  echo "   ($sym holds $classic_dates dates in classic mode after its three refreshes, $market_dates in market mode)"
  printf '%-38s %8s %8s %8s %8s %18s %8s %8s %8s %8s %18s\n' case classic_ms p90 market_ms p90 "market/classic" \
    cl_svc_us cl_db_us mk_svc_us mk_db_us "CPU market/classic"
  local c_med c_p90 c_svc c_db m_med m_p90 m_svc m_db base
  for case in "${CASES[@]}"; do
    base=$case
    [[ $case == always ]] && base=first
    c_med=$(med "${MED[$base|classic]}") c_p90=$(med "${P90[$base|classic]}")
    c_svc=$(med "${SVC[$base|classic]}") c_db=$(med "${DB[$base|classic]}")
    k="$case|market"
    m_med=$(med "${MED[$k]}") m_p90=$(med "${P90[$k]}") m_svc=$(med "${SVC[$k]}") m_db=$(med "${DB[$k]}")
    printf '%-38s %8s %8s %8s %8s %18s %8.0f %8.0f %8.0f %8.0f %18s\n' "${CASE_LABEL[$case]}" "$c_med" "$c_p90" \
      "$m_med" "$m_p90" "$(summary "${RATIO[$case]}")" "$c_svc" "$c_db" "$m_svc" "$m_db" "$(summary "${CPU_RATIO[$case]}")"
    RESULTS+=("market $engine refresh $case classic=${c_med}ms p90=${c_p90}ms market=${m_med}ms p90=${m_p90}ms market/classic=$(summary "${RATIO[$case]}") cpu classic=$(awk "BEGIN { print $c_svc + $c_db }")us market=$(awk "BEGIN { print $m_svc + $m_db }")us market/classic=$(summary "${CPU_RATIO[$case]}") (no target)")
  done
}

# --- reads after each kind of refresh ----------------------------------------------------------
READ_PATHS=("/api/kline/AAPL?days=100" "/api/indicators/AAPL?days=100" /api/kline/AAPL /api/stock/AAPL)
section_reads() {
  local engine=$1 round mode path k conns=16 rps cpu
  local -A LAT CPU RATIO CPU_RATIO BYTES RPS ROUND_LAT ROUND_CPU
  # AAPL as a dashboard leaves it: a first refresh, then one later the same day.
  for mode in classic market; do
    for _ in 1 2; do curl -sf -o /dev/null "http://127.0.0.1:${PORT[${mode}1]}/api/refresh/AAPL" || die "refresh of AAPL failed"; done
    for path in "${READ_PATHS[@]}"; do
      BYTES[$path|$mode]=$(curl -sf "http://127.0.0.1:${PORT[${mode}1]}$path" | wc -c)
    done
  done
  for round in $(seq 1 "$READ_ROUNDS"); do
    echo "   read round $round of $READ_ROUNDS" >&2
    for path in "${READ_PATHS[@]}"; do
      for mode in $(turn_order "$round"); do
        k="$path|$mode"
        measure "$engine" "${mode}1" "$path" "$READS" 20
        LAT[$k]+="$M_MED "
        ROUND_LAT[$mode]=$M_MED
        # CPU per request under load, as bench/run.sh measures it: the processes' time over a
        # wrk run, over the requests answered.
        wrk_run "http://127.0.0.1:${PORT[${mode}1]}$path" "$conns" 1 >/dev/null
        cpu_begin "$engine" "${mode}1"
        read -r rps _ <<<"$(wrk_run "http://127.0.0.1:${PORT[${mode}1]}$path" "$conns" "$DURATION")"
        cpu_end $((rps * DURATION))
        cpu=$(awk "BEGIN { print $CPU_SVC + $CPU_DB }")
        CPU[$k]+="$cpu " RPS[$k]+="$rps "
        ROUND_CPU[$mode]=$cpu
      done
      RATIO[$path]+="$(ratio "${ROUND_LAT[market]}" "${ROUND_LAT[classic]}") "
      CPU_RATIO[$path]+="$(ratio "${ROUND_CPU[market]}" "${ROUND_CPU[classic]}") "
    done
  done
  echo
  echo "== reads on $ENGINE_LABEL after classic and after market refreshes (AAPL refreshed twice the same day in each mode):"
  echo "   $READ_ROUNDS rounds of $READS sequential reads on one keep-alive connection (after 20 unmeasured), median; then CPU µs per"
  echo "   request, the service's$([[ $engine == postgres ]] && echo " and the cluster's together"), over a wrk run of ${DURATION} s at $conns connections; market/classic per round: median (range)"
  printf '%-30s %9s %9s %9s %9s %18s %8s %8s %18s %9s %9s\n' path cl_bytes mk_bytes classic_ms market_ms \
    "market/classic" cl_us mk_us "CPU market/classic" cl_rps mk_rps
  local c m
  for path in "${READ_PATHS[@]}"; do
    c=$(med "${LAT[$path|classic]}") m=$(med "${LAT[$path|market]}")
    printf '%-30s %9s %9s %9s %9s %18s %8.1f %8.1f %18s %9.0f %9.0f\n' "$path" "${BYTES[$path|classic]}" \
      "${BYTES[$path|market]}" "$c" "$m" "$(summary "${RATIO[$path]}")" "$(med "${CPU[$path|classic]}")" \
      "$(med "${CPU[$path|market]}")" "$(summary "${CPU_RATIO[$path]}")" "$(med "${RPS[$path|classic]}")" \
      "$(med "${RPS[$path|market]}")"
    RESULTS+=("market $engine read $path classic=${c}ms market=${m}ms market/classic=$(summary "${RATIO[$path]}") cpu classic=$(printf %.1f "$(med "${CPU[$path|classic]}")")us market=$(printf %.1f "$(med "${CPU[$path|market]}")")us market/classic=$(summary "${CPU_RATIO[$path]}") (no target)")
  done
}

# --- the model alone: its part of a refresh, by the days it makes, on one of the server's cores --
section_model() {
  local sessions days series refresh
  echo
  echo "== the model alone (bench-market-model, no store, no HTTP): CPU µs per call, median of 41, at the day-1 clock;"
  echo "   series: marketSeries (the closes from 2000-01-03 on, and a day path for each day's candle);"
  echo "   refresh: fetchMarketRefresh (the series, the indicators of every close, the quote and the rows)"
  printf '%-9s %6s %10s %11s\n' sessions days series_us refresh_us
  while read -r sessions days series refresh; do
    printf '%-9s %6s %10s %11s\n' "$sessions" "$days" "$series" "$refresh"
    [[ $refresh == - ]] || refresh+=us
    RESULTS+=("market model sessions=$sessions days=$days series=${series}us refresh=$refresh (no target)")
  done < <(taskset -c "${SERVER_CPUS%%,*}" "$TOOLS/bench-market-model" "${MARKET[1]#*=}" "$(date -d "$DAY1" +%s)" 41 | tail -n +2)
}
section_model

for engine in "${ENGINES[@]}"; do
  if [[ $engine == postgres ]]; then
    pg_cluster_start "$TMP"
    ENGINE_LABEL=PostgreSQL
    echo "== $(pg_cluster_line)"
  else
    ENGINE_LABEL=SQLite
  fi
  start_engine "$engine"
  echo "== $ENGINE_LABEL: classic on ports ${PORT[classic1]} (day 1) and ${PORT[classic2]} (day 2), market on" \
    "${PORT[market1]} and ${PORT[market2]}, MARKET_SESSIONS=always on ${PORT[always1]}"
  section_refresh "$engine"
  section_reads "$engine"
  stop_engine
  if [[ $engine == postgres ]]; then pg_cluster_stop; fi
done

echo
for line in "${RESULTS[@]}"; do result "$line"; done
