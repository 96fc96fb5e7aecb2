#!/usr/bin/env bash
# The service's benchmark: builds in Release, starts the service on fresh databases in a
# temporary directory and measures, printing a table per section and one RESULT line per figure.
#
#   bench/run.sh [http] [refresh] [growth] [memory] [work] [gzip] [stream]   (none named: all seven)
#   bench/run.sh market    # the market model against the classic draws, on SQLite and PostgreSQL:
#                          # bench/market.sh (its settings there), run after any other section named
#
# Environment: BUILD_DIR (default <repo>/build-bench), DURATION (seconds per wrk run,
# default 5), REPEAT (interleaved rounds, or wrk runs per figure, the median kept, default 3),
# REFRESHES (default 300), IDLE_CONNECTIONS (default 10000), STREAM_COUNTS (open streams per
# latency figure, default "1 100 1000"), STREAM_REFRESHES (measured refreshes per figure,
# default 50), FANOUT_STREAMS (streams read under the refresh load, default 1000), FANOUT_IDLE
# (streams open under sequential refreshes, default 9000), STREAM_SPAN (seconds the pages' bytes are counted, default 60), COMPARE ("name=binary ...":
# other builds of the service measured in the same HTTP rounds, and on the plain history beside
# the dated one in the work section), KEEP_TMP (set: keep the
# temporary directory, its logs and databases). Only loopback traffic; everything it starts is stopped on exit.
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
[[ ${#SECTIONS[@]} -eq 0 ]] && SECTIONS=(http refresh growth memory work gzip stream)
for section in "${SECTIONS[@]}"; do
  case $section in
    http | refresh | growth | memory | work | gzip | stream | market) ;;
    *) echo "unknown section '$section' (http, refresh, growth, memory, work, gzip, stream, market)" >&2; exit 2 ;;
  esac
done
wants() { [[ " ${SECTIONS[*]} " == *" $1 "* ]]; }

# --- tools -------------------------------------------------------------------------------
NGINX=$(command -v nginx || true)
[[ -z $NGINX && -x /usr/sbin/nginx ]] && NGINX=/usr/sbin/nginx
missing=()
command -v wrk >/dev/null || missing+=(wrk)
# nginx only serves the HTTP section's ceiling.
wants http && [[ -z $NGINX ]] && missing+=(nginx-light)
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
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DBUILD_BENCH=ON >/dev/null
else
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DBUILD_BENCH=ON >/dev/null
fi
cmake --build "$BUILD" --target stock-dashboard bench-tools -j"$(nproc)" >/dev/null
SERVICE=$BUILD/stock-dashboard
TOOLS=$BUILD/bench

# --- cores, and the helpers both scripts use ------------------------------------------
source "$ROOT/bench/common.sh"

# --- processes we start, stopped by pid on exit --------------------------------------------
scratch_dir stock-bench

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# raise_files WANT: the script's open-files limit (and so that of everything it starts) raised
# to WANT, or as far as the hard limit allows; sets FILES_LIMIT to the limit reached. (Not to
# be called in $(...): the limit would be raised in the subshell alone.)
raise_files() {
  ulimit -n "$1" 2>/dev/null || ulimit -n "$(ulimit -Hn)"
  FILES_LIMIT=$(ulimit -n)
}

# cpu_ticks PID: CPU time of the process and its children processes (nginx's and node's
# workers), in clock ticks.
TICKS_PER_SECOND=$(getconf CLK_TCK)
cpu_ticks() {
  local pid sum=0
  for pid in "$1" $(pgrep -P "$1" || true); do
    sum=$((sum + $(awk '{ print $14 + $15 }' "/proc/$pid/stat" 2>/dev/null || echo 0)))
  done
  echo "$sum"
}

# --- figures over rounds: medians, ranges and per-round ratios -------------------------------
# stats LIST: "median min max" of the numbers in LIST.
stats() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ v[NR] = $1 } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print m, v[1], v[NR] }'; }
# ratios A B [C]: per round A/B, or A over the ceiling of B (nginx) and C (SQLite alone).
ratios() {
  local a=($1) b=($2) c=(${3:-}) i out=""
  for i in "${!a[@]}"; do
    if [[ -n ${3:-} ]]; then
      out+=$(awk "BEGIN { printf \"%.4f \", ${a[$i]} * (1 / ${b[$i]} + 1 / ${c[$i]}) }")
    else
      out+=$(awk "BEGIN { printf \"%.4f \", ${a[$i]} / ${b[$i]} }")
    fi
  done
  echo "$out"
}
fmt() { awk -v m="$1" -v lo="$2" -v hi="$3" 'BEGIN { printf "%.2f (%.2f-%.2f)", m, lo, hi }'; }
med() { stats "$1" | cut -d' ' -f1; }
short() { awk -v v="$1" 'BEGIN { printf "%.2f", v }'; }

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
  # The read paths measured: the list, and the history of one symbol in both its tables.
  HTTP_PATHS=(/api/stocks /api/kline/AAPL /api/indicators/AAPL)
  mkdir -p "$NG/root/api/kline" "$NG/root/api/indicators" "$NG/temp"
  # Started as root, nginx's workers drop to an unprivileged user that must reach the files.
  chmod 755 "$TMP" "$NG"
  for path in "${HTTP_PATHS[@]}"; do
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
  for path in "${HTTP_PATHS[@]}"; do
    curl -s -o "$NG/check" "http://127.0.0.1:$NGINX_PORT$path"
    cmp -s "$NG/check" "$NG/root$path" || die "nginx serves other bytes for $path (see $NG/error.log)"
    type=$(curl -s -o /dev/null -w '%{content_type}' "http://127.0.0.1:$NGINX_PORT$path")
    [[ $type == application/json ]] || die "nginx answers $path as $type"
  done

  # The Node.js peer (bench/peers): node:http and better-sqlite3, one worker per server core,
  # on the service's database file, for the list and the candles (PEER_PATHS). Left out, with
  # a warning, when node or npm is missing.
  PEER_PATHS=" /api/stocks /api/kline/AAPL "
  PEER_PORT=""
  PEER_DIR=$ROOT/bench/peers
  if command -v node >/dev/null && { [[ -d $PEER_DIR/node_modules/better-sqlite3 ]] ||
       (cd "$PEER_DIR" && npm install --no-audit --no-fund >"$TMP/npm.log" 2>&1); }; then
    PEER_PORT=$(free_port)
    (PORT=$PEER_PORT DB=$TMP/main/stock.db WORKERS=$SERVER_CORES exec taskset -c "$SERVER_CPUS" \
      node "$PEER_DIR/node_peer.js") 2>"$TMP/peer.log" &
    PEER_PID=$!
    PIDS+=("$PEER_PID")
    wait_http "$PEER_PORT" /api/stocks
    for path in $PEER_PATHS; do
      curl -s -o "$NG/check" "http://127.0.0.1:$PEER_PORT$path"
      # JSON.stringify writes <, > and & as they are where the service escapes them for
      # pages (\u003c, \u003e, \u0026); this data holds no U+2028/9, -0 or invalid UTF-8,
      # its other differences. With those three put back, the bytes must be the same.
      sed 's/\\u003c/</g; s/\\u003e/>/g; s/\\u0026/\&/g' "$NG/root$path" >"$NG/unescaped"
      cmp -s "$NG/check" "$NG/unescaped" || die "the Node.js peer answers other bytes for $path"
      if ! cmp -s "$NG/check" "$NG/root$path"; then
        echo "   the Node.js peer answers $path as the service does but for JSON.stringify's unescaped <, >, & ($(($(wc -c <"$NG/root$path") - $(wc -c <"$NG/check"))) bytes fewer)"
      fi
    done
  else
    echo "bench: no node or no better-sqlite3 (npm install in bench/peers failed): the Node.js line is left out" >&2
  fi
  # Other builds of the service to set beside this one (COMPARE="name=binary ..."), each on
  # a copy of the same database, in the same rounds.
  COMPARED=() COMPARE_PIDS=()
  declare -A COMPARE_PORT
  for item in ${COMPARE:-}; do
    name=${item%%=*}
    dir=$TMP/compare-$name
    mkdir -p "$dir"
    "$TOOLS/bench-sql" "$TMP/main/stock.db" "VACUUM INTO '$dir/stock.db'"
    port=$(free_port)
    mkdir -p "$dir" && cp -r "$ROOT/templates" "$dir/"
    # Exempt from the cap per client address as start_service's are: wrk's 512 connections all
    # come from 127.0.0.1, and the cap would reset most of them.
    (cd "$dir" && PORT=$port CONN_LIMIT_EXEMPT=127.0.0.1 exec taskset -c "$SERVER_CPUS" "${item#*=}") \
      2>"$dir/stderr.log" &
    COMPARE_PIDS+=($!)
    PIDS+=($!)
    wait_http "$port" /api/stocks
    for path in "${HTTP_PATHS[@]}"; do
      curl -s -o "$NG/check" "http://127.0.0.1:$port$path"
      cmp -s "$NG/check" "$NG/root$path" || die "build $name answers other bytes for $path"
    done
    COMPARED+=("$name")
    COMPARE_PORT[$name]=$port:${COMPARE_PIDS[-1]}
  done

  # Rounds: in each, every server in turn on each path and connection count, and SQLite
  # alone, so all see the same background load; the ratios are taken within a round and
  # their median (and range) reported.
  declare -A RPS P99 CPU
  add() { RPS[$1]+="$2 "; P99[$1]+="$3 "; CPU[$1]+="$4 "; }
  for round in $(seq 1 "$REPEAT"); do
    echo "   round $round of $REPEAT" >&2
    # One line per path, in HTTP_PATHS' order: queries per second, CPU µs per query.
    i=0
    while read -r q_rate q_cpu; do
      RPS[sqlite|${HTTP_PATHS[$i]}]+="$q_rate "
      CPU[sqlite|${HTTP_PATHS[$i]}]+="$q_cpu "
      i=$((i + 1))
    done < <(taskset -c "$SERVER_CPUS" "$TOOLS/bench-read-floor" "$TMP/main/stock.db" "$SERVER_CORES" "$DURATION")
    ((i == ${#HTTP_PATHS[@]})) || die "bench-read-floor gave $i lines"
    for path in "${HTTP_PATHS[@]}"; do
      for conns in 64 512; do
        servers="service:$MAIN_PORT:$MAIN_PID nginx:$NGINX_PORT:$NGINX_PID"
        [[ -n $PEER_PORT && $PEER_PATHS == *" $path "* ]] && servers+=" node:$PEER_PORT:$PEER_PID"
        for name in "${COMPARED[@]}"; do servers+=" $name:${COMPARE_PORT[$name]}"; done
        for server in $servers; do
          IFS=: read -r name port pid <<<"$server"
          wrk_run "http://127.0.0.1:$port$path" "$conns" 1 >/dev/null
          t0=$(cpu_ticks "$pid")
          read -r rps p99 <<<"$(wrk_run "http://127.0.0.1:$port$path" "$conns" "$DURATION")"
          t1=$(cpu_ticks "$pid")
          cpu=$(awk "BEGIN { printf \"%.1f\", ($t1 - $t0) / $TICKS_PER_SECOND * 1e6 / ($rps * $DURATION) }")
          add "$name|$path|$conns" "$rps" "$p99" "$cpu"
        done
      done
    done
  done

  # costs A B C: per round (B + C) / A, the ceiling's CPU per request over the service's.
  costs() {
    local a=($1) b=($2) c=($3) i out=""
    for i in "${!a[@]}"; do out+=$(awk "BEGIN { printf \"%.4f \", (${b[$i]} + ${c[$i]}) / ${a[$i]} }"); done
    echo "$out"
  }

  # Each line gives the throughput figures and, beside them, CPU time per request, which
  # other work on this machine moves far less than throughput: the targets are judged by the
  # CPU share, (nginx µs + SQLite alone µs) / service µs, the ceiling's cost over the service's.
  echo
  echo "== HTTP against the ceiling: $REPEAT interleaved rounds of ${DURATION} s per figure (each after 1 s of warm-up); medians, ratios per round"
  echo "   ceiling = 1 / (1/nginx + 1/SQLite alone): nginx's cost for the bytes plus the bare query's, same cores, same round"
  echo "   µs: CPU per request of the server's processes over a run (SQLite alone: per query); CPU share = (nginx µs + sqlite µs) / service µs"
  printf '%-20s %5s %8s %7s %8s %8s %8s %8s %17s %8s %17s %7s %6s %6s %6s %17s %17s\n' path conns service p99_ms nginx \
    sqlite ceiling node "to ceiling" "to_nginx" "over node" svc_us ngx_us sql_us node_us "CPU share" "node/svc CPU"
  for path in "${HTTP_PATHS[@]}"; do
    for conns in 64 512; do
      k="$path|$conns"
      s_rps=$(med "${RPS[service|$k]}")
      s_p99=$(med "${P99[service|$k]}")
      n_rps=$(med "${RPS[nginx|$k]}")
      q_rps=$(med "${RPS[sqlite|$path]}")
      read -r c_med c_lo c_hi <<<"$(stats "$(ratios "${RPS[service|$k]}" "${RPS[nginx|$k]}" "${RPS[sqlite|$path]}")")"
      read -r x_med x_lo x_hi <<<"$(stats "$(ratios "${RPS[service|$k]}" "${RPS[nginx|$k]}")")"
      ceiling=$(awk "BEGIN { printf \"%.0f\", 1 / (1 / $n_rps + 1 / $q_rps) }")
      s_cpu=$(med "${CPU[service|$k]}")
      n_cpu=$(med "${CPU[nginx|$k]}")
      q_cpu=$(med "${CPU[sqlite|$path]}")
      read -r u_med u_lo u_hi <<<"$(stats "$(costs "${CPU[service|$k]}" "${CPU[nginx|$k]}" "${CPU[sqlite|$path]}")")"
      node_rps=- node_ratio=- node_cpu=- node_cpu_ratio=-
      if [[ -n ${RPS[node|$k]:-} ]]; then
        node_rps=$(med "${RPS[node|$k]}")
        read -r p_med p_lo p_hi <<<"$(stats "$(ratios "${RPS[service|$k]}" "${RPS[node|$k]}")")"
        node_ratio=$(fmt "$p_med" "$p_lo" "$p_hi")
        node_cpu=$(med "${CPU[node|$k]}")
        read -r v_med v_lo v_hi <<<"$(stats "$(ratios "${CPU[node|$k]}" "${CPU[service|$k]}")")"
        node_cpu_ratio=$(fmt "$v_med" "$v_lo" "$v_hi")
      fi
      printf '%-20s %5s %8s %7s %8s %8s %8s %8s %17s %8s %17s %7s %6s %6s %6s %17s %17s\n' "$path" "$conns" "$s_rps" \
        "$s_p99" "$n_rps" "$q_rps" "$ceiling" "$node_rps" "$(fmt "$c_med" "$c_lo" "$c_hi")" "$(short "$x_med")" \
        "$node_ratio" "$s_cpu" "$n_cpu" "$q_cpu" "$node_cpu" "$(fmt "$u_med" "$u_lo" "$u_hi")" "$node_cpu_ratio"
      target=-
      [[ $path == /api/stocks ]] && target=0.9
      [[ $path != /api/stocks && $conns == 512 ]] && target=0.8
      line="http $path conns=$conns service=${s_rps}rps p99=${s_p99}ms ceiling=${ceiling}rps to_ceiling=$(fmt "$c_med" "$c_lo" "$c_hi") to_nginx=$(short "$x_med") cpu service=${s_cpu}us nginx=${n_cpu}us sqlite=${q_cpu}us cpu_share=$(fmt "$u_med" "$u_lo" "$u_hi")"
      if [[ $target == - ]]; then
        RESULTS+=("$line (no target)")
      else
        RESULTS+=("$line target cpu_share>=$target $(verdict "$u_med >= $target")")
      fi
      if [[ $node_rps != - ]]; then
        RESULTS+=("http $path conns=$conns node=${node_rps}rps service/node=$node_ratio node=${node_cpu}us cpu node/service=$node_cpu_ratio target>=3 $(verdict "$v_med >= 3")")
      fi
      for name in "${COMPARED[@]}"; do
        o_rps=$(med "${RPS[$name|$k]}")
        o_p99=$(med "${P99[$name|$k]}")
        o_cpu=$(med "${CPU[$name|$k]}")
        read -r o_med o_lo o_hi <<<"$(stats "$(ratios "${RPS[service|$k]}" "${RPS[$name|$k]}")")"
        read -r w_med w_lo w_hi <<<"$(stats "$(ratios "${CPU[service|$k]}" "${CPU[$name|$k]}")")"
        read -r y_med y_lo y_hi <<<"$(stats "$(costs "${CPU[$name|$k]}" "${CPU[nginx|$k]}" "${CPU[sqlite|$path]}")")"
        printf '%-20s %5s %8s %7s   %s µs; its CPU share %s; this build over it: rps %s, CPU per request %s\n' "  $name" \
          "$conns" "$o_rps" "$o_p99" "$o_cpu" "$(fmt "$y_med" "$y_lo" "$y_hi")" "$(fmt "$o_med" "$o_lo" "$o_hi")" \
          "$(fmt "$w_med" "$w_lo" "$w_hi")"
        RESULTS+=("http $path conns=$conns $name=${o_rps}rps p99=${o_p99}ms $name=${o_cpu}us cpu_share=$(fmt "$y_med" "$y_lo" "$y_hi") service/$name=$(fmt "$o_med" "$o_lo" "$o_hi") cpu service/$name=$(fmt "$w_med" "$w_lo" "$w_hi") (no target)")
      done
    done
  done
  # The same server on a route that does no database or JSON work: the shell's own ceiling.
  for conns in 64 512; do
    runs=""
    for _ in $(seq 1 "$REPEAT"); do
      wrk_run "http://127.0.0.1:$MAIN_PORT/api/stock" "$conns" 1 >/dev/null
      runs+=$(wrk_run "http://127.0.0.1:$MAIN_PORT/api/stock" "$conns" "$DURATION")$'\n'
    done
    read -r b_rps b_p99 <<<"$(median_run "$runs")"
    printf '%-20s %5s %8s %7s\n' "/api/stock (301)" "$conns" "$b_rps" "$b_p99"
    RESULTS+=("http /api/stock (redirect, no database) conns=$conns service=${b_rps}rps (no target)")
  done
  stop "$NGINX_PID"
  [[ -n $PEER_PORT ]] && stop "$PEER_PID"
  for pid in "${COMPARE_PIDS[@]}"; do stop "$pid"; done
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
# rows_sql table from to symbol date: an INSERT of the rows numbered from to - 1 (i), each under
# the symbol and the date the two expressions of i give, ids in the order of i, with figures in
# the ranges a refresh writes.
rows_sql() {
  local series="WITH RECURSIVE n(i) AS (SELECT $2 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < $3)"
  local r="abs(random()) / 9223372036854775807.0"
  if [[ $1 == klines ]]; then
    echo "INSERT INTO klines (symbol, date, open, high, low, close, volume) $series
          SELECT $4, $5, 300 + $r * 10, 305 + $r * 5, 295 - $r * 5, 300 + $r * 5,
                 abs(random()) % 1000000 FROM n"
  else
    echo "INSERT INTO indicators (symbol, date, rsi, macd, macd_signal, ma5, ma10, ma20, update_time) $series
          SELECT $4, $5, 30 + $r * 40, $r * 10 - 5, $r * 2 - 1, 300 + $r * 5, 300 + $r * 8,
                 300 + $r * 12, '2026-12-20 10:00:00' FROM n"
  fi
}
# symbol_case N SYMBOL...: an expression of N naming the Nth of the symbols, round them.
symbol_case() {
  local n=$1 k=0 s expr
  shift
  expr="CASE $n % $#"
  for s in "$@"; do expr+=" WHEN $k THEN '$s'"; k=$((k + 1)); done
  echo "$expr END"
}
# Rows go round the ten symbols, one day further back every ten rows, so AAPL holds a tenth
# of each table and every answer is 100 rows.
fill_sql() {  # table from to
  rows_sql "$1" "$2" "$3" "$(symbol_case i "${SYMBOLS[@]}")" "date(2461000.5 - i / 10)"
}
# Refreshes as the service stores them: each 100 rows of one symbol dated today back 99 days
# (local time), newest first, every refresh on the same dates; refresh k is of the kth symbol,
# round the list.
fill_refreshes_sql() {  # table from to symbol...: refreshes from to - 1
  local table=$1 from=$2 to=$3
  shift 3
  rows_sql "$table" $((from * 100)) $((to * 100)) "$(symbol_case "i / 100" "$@")" \
    "date('now', 'localtime', '-' || (i % 100) || ' days')"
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

# --- work: list answers as the stocks table grows, refreshes as the history grows -------------
# Filled from outside like the growth section: stocks with full-precision figures, every name
# holding an 'a' so the search answers the whole table; candles round the ten symbols.
fill_stocks_sql() {  # from to
  local r="abs(random()) / 9223372036854775807.0"
  echo "INSERT INTO stocks (symbol, name, current_price, change, change_percent, market_cap, pe_ratio, roe, debt_ratio, update_time)
        WITH RECURSIVE n(i) AS (SELECT $1 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < $2)
        SELECT 'S' || i, 'Company ' || i || ' Holdings', 50 + $r * 400, $r * 10 - 5, $r * 6 - 3,
               '\$' || (i % 900 + 1) || 'B', 5 + $r * 40, $r * 30, $r * 80,
               datetime('2026-12-20 09:00:00', '-' || i || ' seconds') FROM n"
}

if wants work; then
  WORK_PORT=$(free_port)
  start_service "$TMP/work" "$WORK_PORT"
  WORK_PID=$SERVICE_PID
  DB=$TMP/work/stock.db
  refresh_all "$WORK_PORT"
  echo
  echo "== work: sequential requests as the stocks table grows (median of the count shown, after 5 unmeasured)"
  printf '%-10s %8s %14s %14s %14s %14s\n' stocks requests stocks_med_ms us_per_stock search_med_ms us_per_stock
  have=${#SYMBOLS[@]}
  declare -A PER_STOCK PER_HIT
  for stocks in 10 1000 100000; do
    ((stocks > have)) && "$TOOLS/bench-sql" "$DB" "$(fill_stocks_sql "$have" "$stocks")"
    have=$stocks
    [[ $("$TOOLS/bench-sql" "$DB" "SELECT count(*) FROM stocks") == "$stocks" ]] || die "stocks holds the wrong count"
    count=$((stocks >= 100000 ? 30 : 200))
    read -r s_med _ _ _ <<<"$(taskset -c "$LOAD_CPUS" "$TOOLS/bench-latency" "$WORK_PORT" /api/stocks "$count" 5 120)"
    read -r q_med _ _ _ <<<"$(taskset -c "$LOAD_CPUS" "$TOOLS/bench-latency" "$WORK_PORT" '/api/search?q=a' "$count" 5 120)"
    PER_STOCK[$stocks]=$(awk "BEGIN { printf \"%.3f\", $s_med * 1000 / $stocks }")
    PER_HIT[$stocks]=$(awk "BEGIN { printf \"%.3f\", $q_med * 1000 / $stocks }")
    printf '%-10s %8s %14s %14s %14s %14s\n' "$stocks" "$count" "$s_med" "${PER_STOCK[$stocks]}" "$q_med" "${PER_HIT[$stocks]}"
  done
  for what in stocks search; do
    if [[ $what == stocks ]]; then small=${PER_STOCK[1000]}; big=${PER_STOCK[100000]}; else small=${PER_HIT[1000]}; big=${PER_HIT[100000]}; fi
    ratio=$(awk "BEGIN { printf \"%.2f\", $big / $small }")
    RESULTS+=("work $what per stock 1k=${small}us 100k=${big}us ratio=$ratio target<=1.5 $(verdict "$ratio <= 1.5")")
  done

  # AAPL's history by date beside its plain history as refreshes of it pile up: each stores its
  # rows under the same 100 dates, so days=100 walks past ever more rows of a date. 1 thousand
  # rows are 10 refreshes of AAPL, 100 thousand 1,000; 1 million adds 1,000 refreshes of each
  # of the nine other symbols, round them, after AAPL's. COMPARE builds answer the plain query
  # (they need not know days=) on a copy of the database taken at each size; this build on a copy
  # of the 1 thousand rows answers days=100 in the same rounds at every size, so the flatness is
  # a ratio within a round too. A run is a fraction of a second, so short rounds and many: the
  # queries of a round see the same load.
  rounds=$((REPEAT * 3))
  # serve_copy NAME BINARY: BINARY on a copy of the database as the service reads it (the file
  # and its write-ahead log, copied while idle); sets SERVICE_PID and COPY_PORT.
  serve_copy() {
    local dir=$TMP/work-$1
    rm -rf "$dir" && mkdir -p "$dir"
    cp "$DB" "$dir/stock.db"
    [[ ! -f $DB-wal ]] || cp "$DB-wal" "$dir/stock.db-wal"
    COPY_PORT=$(free_port)
    SERVICE=$2 start_service "$dir" "$COPY_PORT"
  }
  echo
  echo "== work: AAPL's history, days=100 beside the plain query, as refreshes pile up ($rounds rounds of 200 sequential requests after 20 unmeasured; medians, ratios per round)"
  printf '%-26s %-10s %9s %8s %9s %8s %18s %18s %8s\n' rows route plain_ms p99_ms days_ms p99_ms "days / plain" \
    "days / 1k's" fill_s
  "$TOOLS/bench-sql" "$DB" "DELETE FROM klines; DELETE FROM indicators"
  OTHERS=("${SYMBOLS[@]:1}")
  aapl=0 others=0
  declare -A DATED_MED DATED_RATIO PLAIN_MED FLAT_RATIO
  COMPARE_PIDS=()
  for rows in 1000 100000 1000000; do
    t0=$(date +%s.%N)
    want_aapl=$((rows < 100000 ? rows : 100000))
    want_others=$((rows - want_aapl))
    for table in klines indicators; do
      ((want_aapl > aapl)) && "$TOOLS/bench-sql" "$DB" "$(fill_refreshes_sql "$table" $((aapl / 100)) $((want_aapl / 100)) AAPL)"
      ((want_others > others)) &&
        "$TOOLS/bench-sql" "$DB" "$(fill_refreshes_sql "$table" $((others / 100)) $((want_others / 100)) "${OTHERS[@]}")"
      [[ $("$TOOLS/bench-sql" "$DB" "SELECT count(*) FROM $table") == "$rows" ]] || die "$table holds the wrong count"
    done
    t1=$(date +%s.%N)
    aapl=$want_aapl others=$want_others
    for route in kline indicators; do
      n=$(curl -sf "http://127.0.0.1:$WORK_PORT/api/$route/AAPL?days=100" | grep -o '"date"' | wc -l)
      ((n == 100)) || die "/api/$route/AAPL?days=100 answered $n rows at $rows rows"
    done
    if ((rows == 1000)); then
      serve_copy 1k "$SERVICE"
      SMALL_PID=$SERVICE_PID SMALL_PORT=$COPY_PORT
    fi
    for pid in "${COMPARE_PIDS[@]}"; do stop "$pid"; done
    COMPARED=() COMPARE_PIDS=()
    declare -A COMPARE_PORT=()
    for item in ${COMPARE:-}; do
      name=${item%%=*}
      serve_copy "$name" "${item#*=}"
      COMPARED+=("$name")
      COMPARE_PIDS+=("$SERVICE_PID")
      COMPARE_PORT[$name]=$COPY_PORT
    done
    declare -A PLAIN=() PLAIN99=() DATED=() DATED99=() SMALL=() OTHER=() OTHER99=()
    for round in $(seq 1 "$rounds"); do
      for route in kline indicators; do
        read -r m p99 _ _ <<<"$(taskset -c "$LOAD_CPUS" "$TOOLS/bench-latency" "$WORK_PORT" "/api/$route/AAPL" 200 20 60)"
        PLAIN[$route]+="$m " PLAIN99[$route]+="$p99 "
        read -r m p99 _ _ <<<"$(taskset -c "$LOAD_CPUS" "$TOOLS/bench-latency" "$WORK_PORT" "/api/$route/AAPL?days=100" 200 20 60)"
        DATED[$route]+="$m " DATED99[$route]+="$p99 "
        read -r m _ _ _ <<<"$(taskset -c "$LOAD_CPUS" "$TOOLS/bench-latency" "$SMALL_PORT" "/api/$route/AAPL?days=100" 200 20 60)"
        SMALL[$route]+="$m "
        for name in "${COMPARED[@]}"; do
          read -r m p99 _ _ <<<"$(taskset -c "$LOAD_CPUS" "$TOOLS/bench-latency" "${COMPARE_PORT[$name]}" "/api/$route/AAPL" 200 20 60)"
          OTHER[$name|$route]+="$m " OTHER99[$name|$route]+="$p99 "
        done
      done
    done
    label="$rows (AAPL $aapl)"
    fill=$(awk "BEGIN { printf \"%.1f\", $t1 - $t0 }")
    for route in kline indicators; do
      read -r r_med r_lo r_hi <<<"$(stats "$(ratios "${DATED[$route]}" "${PLAIN[$route]}")")"
      DATED_MED[$route|$rows]=$(med "${DATED[$route]}")
      PLAIN_MED[$route|$rows]=$(med "${PLAIN[$route]}")
      DATED_RATIO[$route|$rows]=$r_med
      read -r f_med f_lo f_hi <<<"$(stats "$(ratios "${DATED[$route]}" "${SMALL[$route]}")")"
      FLAT_RATIO[$route|$rows]=$f_med
      printf '%-26s %-10s %9s %8s %9s %8s %18s %18s %8s\n' "$label" "$route" "${PLAIN_MED[$route|$rows]}" \
        "$(med "${PLAIN99[$route]}")" "${DATED_MED[$route|$rows]}" "$(med "${DATED99[$route]}")" \
        "$(fmt "$r_med" "$r_lo" "$r_hi")" "$(fmt "$f_med" "$f_lo" "$f_hi")" "$fill"
      fill=-
      for name in "${COMPARED[@]}"; do
        read -r o_med o_lo o_hi <<<"$(stats "$(ratios "${PLAIN[$route]}" "${OTHER[$name|$route]}")")"
        printf '%-26s %-10s %9s %8s   this build'"'"'s plain over %s'"'"'s: %s\n' "  $name" "$route" \
          "$(med "${OTHER[$name|$route]}")" "$(med "${OTHER99[$name|$route]}")" "$name" "$(fmt "$o_med" "$o_lo" "$o_hi")"
        RESULTS+=("work history plain $route rows=$rows service=$(med "${PLAIN[$route]}")ms $name=$(med "${OTHER[$name|$route]}")ms service/$name=$(fmt "$o_med" "$o_lo" "$o_hi") (no target)")
      done
    done
  done
  for pid in "${COMPARE_PIDS[@]}" "$SMALL_PID"; do stop "$pid"; done
  for route in kline indicators; do
    r=${DATED_RATIO[$route|100000]}
    RESULTS+=("work history $route days=100 over plain at 100k rows of AAPL=$r target<=2 $(verdict "$r <= 2")")
    small=${DATED_MED[$route|1000]} big=${DATED_MED[$route|1000000]}
    ratio=$(awk "BEGIN { printf \"%.2f\", $big / $small }")
    plain=$(awk "BEGIN { printf \"%.2f\", ${PLAIN_MED[$route|1000000]} / ${PLAIN_MED[$route|1000]} }")
    flat=$(short "${FLAT_RATIO[$route|1000000]}")
    RESULTS+=("work history $route days=100 1k=${small}ms 1M=${big}ms ratio=$ratio (plain's $plain), in the same rounds 1M/1k=$flat target<=1.5 $(verdict "$flat <= 1.5")")
  done

  # Refreshes of AAPL as klines fills up to 10 million rows (its index grows with it).
  echo
  echo "== work: refreshes of AAPL as klines grows (100 sequential, then 8 concurrent clients for ${DURATION} s)"
  printf '%-12s %10s %10s %10s %12s %10s\n' klines_rows median_ms p99_ms fill_s 8_clients/s p99_ms
  "$TOOLS/bench-sql" "$DB" "DELETE FROM klines; DELETE FROM indicators"
  have=0
  declare -A REFRESH_MED
  for rows in 0 1000000 10000000; do
    t0=$(date +%s.%N)
    ((rows > have)) && "$TOOLS/bench-sql" "$DB" "$(fill_sql klines "$have" "$rows")"
    t1=$(date +%s.%N)
    have=$rows
    read -r r_med r_p99 _ _ <<<"$(taskset -c "$LOAD_CPUS" "$TOOLS/bench-latency" "$WORK_PORT" /api/refresh/AAPL 100 5 120)"
    read -r c_rps c_p99 <<<"$(wrk_run "http://127.0.0.1:$WORK_PORT/api/refresh/AAPL" 8 "$DURATION")"
    REFRESH_MED[$rows]=$r_med
    printf '%-12s %10s %10s %10.1f %12s %10s\n' "$rows" "$r_med" "$r_p99" "$(awk "BEGIN { print $t1 - $t0 }")" "$c_rps" "$c_p99"
  done
  ratio=$(awk "BEGIN { printf \"%.2f\", ${REFRESH_MED[10000000]} / ${REFRESH_MED[0]} }")
  RESULTS+=("work refresh median 0=${REFRESH_MED[0]}ms 10M=${REFRESH_MED[10000000]}ms ratio=$ratio target<=2 $(verdict "$ratio <= 2")")
  stop "$WORK_PID"
fi

# --- gzip: the CPU cost of compressing an answer ------------------------------------------------
# The page and a 5,000-stock list as the service sends them uncompressed, compressed whole by
# each library at two levels, on one core; what the service uses is in bench/README.md.
if wants gzip; then
  GZ_PORT=$(free_port)
  start_service "$TMP/gzip" "$GZ_PORT"
  GZ_PID=$SERVICE_PID
  refresh_all "$GZ_PORT"
  "$TOOLS/bench-sql" "$TMP/gzip/stock.db" "$(fill_stocks_sql ${#SYMBOLS[@]} 5000)"
  curl -sf -o "$TMP/gzip/page.html" "http://127.0.0.1:$GZ_PORT/" || die "the page failed"
  curl -sf -o "$TMP/gzip/stocks-5000.json" "http://127.0.0.1:$GZ_PORT/api/stocks" || die "the list failed"
  # The same answers from the service itself, asked with and without gzip: its CPU per request
  # (its process over a wrk run, as in the HTTP section) in interleaved rounds; the difference
  # is what compressing costs it per answer, beside the library's own figure below.
  GZ_HEADER=(-H 'Accept-Encoding: gzip')
  for path in / /api/stocks; do
    coding=$(curl -s -o /dev/null -w '%header{content-encoding}' "${GZ_HEADER[@]}" "http://127.0.0.1:$GZ_PORT$path")
    [[ $coding == gzip ]] || die "$path asked with gzip answered Content-Encoding '$coding'"
  done
  # One connection, and eight: compressions running on every core at once share the caches.
  declare -A GZ_CPU GZ_RPS
  for round in $(seq 1 "$REPEAT"); do
    for path in / /api/stocks; do
      for conns in 1 8; do
        for coding in identity gzip; do
          args=()
          [[ $coding == gzip ]] && args=("${GZ_HEADER[@]}")
          k="$path|$conns|$coding"
          wrk_run "http://127.0.0.1:$GZ_PORT$path" "$conns" 1 "${args[@]}" >/dev/null
          t0=$(cpu_ticks "$GZ_PID")
          read -r rps _ <<<"$(wrk_run "http://127.0.0.1:$GZ_PORT$path" "$conns" "$DURATION" "${args[@]}")"
          t1=$(cpu_ticks "$GZ_PID")
          GZ_RPS[$k]+="$rps "
          GZ_CPU[$k]+="$(awk "BEGIN { printf \"%.1f\", ($t1 - $t0) / $TICKS_PER_SECOND * 1e6 / ($rps * $DURATION) }") "
        done
      done
    done
  done
  stop "$GZ_PID"
  echo
  echo "== gzip: the service's CPU per request with Accept-Encoding: gzip and without (wrk, $REPEAT rounds of ${DURATION} s; medians, the difference per round)"
  printf '%-12s %5s %12s %12s %12s %12s %22s\n' answer conns identity_rps gzip_rps identity_us gzip_us "gzip - identity (µs)"
  for path in / /api/stocks; do
    for conns in 1 8; do
      k="$path|$conns"
      i_cpu=(${GZ_CPU[$k|identity]}) g_cpu=(${GZ_CPU[$k|gzip]}) diffs=""
      for r in "${!i_cpu[@]}"; do diffs+="$(awk "BEGIN { print ${g_cpu[$r]} - ${i_cpu[$r]} }") "; done
      read -r d_med d_lo d_hi <<<"$(stats "$diffs")"
      name=$([[ $path == / ]] && echo page || echo 5000-stocks)
      printf '%-12s %5s %12s %12s %12s %12s %22s\n' "$name" "$conns" "$(med "${GZ_RPS[$k|identity]}")" \
        "$(med "${GZ_RPS[$k|gzip]}")" "$(med "${GZ_CPU[$k|identity]}")" "$(med "${GZ_CPU[$k|gzip]}")" "$(fmt "$d_med" "$d_lo" "$d_hi")"
      RESULTS+=("gzip service $name conns=$conns cpu identity=$(med "${GZ_CPU[$k|identity]}")us gzip=$(med "${GZ_CPU[$k|gzip]}")us gzip-identity=$(fmt "$d_med" "$d_lo" "$d_hi")us (no target)")
    done
  done
  echo
  echo "== gzip: CPU per answer, compressed whole (median)"
  taskset -c "$LOAD_CPUS" "$TOOLS/bench-gzip" "$TMP/gzip/page.html" "$TMP/gzip/stocks-5000.json" | tee "$TMP/gzip/cost"
  while read -r answer library level _ _ ratio us; do
    RESULTS+=("gzip $answer $library level=$level ratio=$ratio cpu=${us}us")
  done < <(tail -n +2 "$TMP/gzip/cost")
fi

# --- stream: a refresh's event on many open streams; a page's bytes on it against polling -------
if wants stream; then
  STREAM_COUNTS=${STREAM_COUNTS:-"1 100 1000"}
  STREAM_REFRESHES=${STREAM_REFRESHES:-50}
  STREAM_SPAN=${STREAM_SPAN:-60}
  FANOUT_STREAMS=${FANOUT_STREAMS:-1000}
  FANOUT_IDLE=${FANOUT_IDLE:-9000}
  most=$(printf '%s\n' $STREAM_COUNTS "$FANOUT_STREAMS" "$FANOUT_IDLE" | sort -n | tail -1)
  # The client holds every stream's end and a process the other; the service keeps the top 256
  # descriptors below its limit from its main port and gives streams half of the rest
  # (shell/server/descriptor_reserve.h), and has its own files and database connections
  # besides. Once lowered the limit stays so: set for the most streams of the section.
  raise_files $((2 * most + 1024))
  ((FILES_LIMIT >= 2 * most + 1024)) || die "open files limited to $FILES_LIMIT: $most streams need $((2 * most + 1024))"
  symbols=$(IFS=,; echo "${SYMBOLS[*]}")
  # stream_rows PROCESSES REFRESH_PORT STREAM_PORT...: a row per stream count and group.
  stream_rows() {
    local processes=$1 n out group p50 p99 max got expected all_got all_expected worst r_p50 r_p99 resyncs closed verdict_text
    shift
    for n in $STREAM_COUNTS; do
      out=$(taskset -c "$LOAD_CPUS" "$TOOLS/bench-stream-latency" "$n" "$STREAM_REFRESHES" 2000 "$symbols" "$@") ||
        die "the stream clients failed at $n streams on $processes process(es)"
      read -r _ r_p50 r_p99 _ <<<"$(grep '^refresh ' <<<"$out")"
      read -r _ resyncs _ closed <<<"$(grep '^resyncs ' <<<"$out")"
      # The target: every stream's event within 1 s of the answer, at every refresh.
      read -r _ _ _ _ all_got all_expected <<<"$(awk '$1 == "local" || $1 == "remote" { g += $5; e += $6 }
        END { print "all - - -", g + 0, e + 0 }' <<<"$out")"
      worst=$(awk '($1 == "local" || $1 == "remote") && $4 != "-" && $4 > m { m = $4 } END { print m + 0 }' <<<"$out")
      verdict_text=$(verdict "$all_got == $all_expected && $worst <= 1000")
      while read -r group p50 p99 max got expected; do
        ((expected > 0)) || continue
        printf '%-9s %7s %-7s %9s %9s %9s %15s %11s %11s %8s %7s\n' "$processes" "$n" "$group" "$p50" "$p99" "$max" \
          "$got/$expected" "$r_p50" "$r_p99" "$resyncs" "$closed"
        if [[ $p50 == - ]]; then
          RESULTS+=("stream processes=$processes streams=$n $group no event received=0/$expected refresh_p50=${r_p50}ms")
        else
          RESULTS+=("stream processes=$processes streams=$n $group p50=${p50}ms p99=${p99}ms max=${max}ms received=$got/$expected refresh_p50=${r_p50}ms")
        fi
      done < <(grep -E '^(local|remote) ' <<<"$out")
      RESULTS+=("stream processes=$processes streams=$n every event within 1000ms of the answer: worst=${worst}ms received=$all_got/$all_expected target: all, <=1000ms $verdict_text")
    done
  }
  echo
  echo "== stream: from a refresh's answer to its event on each open stream ($STREAM_REFRESHES sequential refreshes after one unmeasured, the ten symbols in turn; ms, negative when the event came first)"
  echo "   local: streams on the process that stored the refresh; remote: on the others, sharing its SQLite file"
  printf '%-9s %7s %-7s %9s %9s %9s %15s %11s %11s %8s %7s\n' processes streams group p50_ms p99_ms max_ms received \
    refresh_p50 refresh_p99 resyncs closed
  ST_PORT=$(free_port)
  start_service "$TMP/stream1" "$ST_PORT"
  ST_PID=$SERVICE_PID
  refresh_all "$ST_PORT"
  stream_rows 1 "$ST_PORT" "$ST_PORT"
  stop "$ST_PID"

  # Refreshes under many streams: what the streams' events cost the refreshes. 8 concurrent
  # refresh clients for DURATION s with no stream and with FANOUT_STREAMS streams read all
  # along, REPEAT interleaved rounds, the ratio per round; then sequential refreshes with no
  # stream and with FANOUT_IDLE streams open (each refresh's event on all of them before the
  # next).
  FO_PORT=$(free_port)
  start_service "$TMP/fanout" "$FO_PORT"
  FO_PID=$SERVICE_PID
  refresh_all "$FO_PORT"
  fo_url=http://127.0.0.1:$FO_PORT/api/refresh/AAPL
  fo_none="" fo_with=""
  for _ in $(seq 1 "$REPEAT"); do
    wrk_run "$fo_url" 8 1 >/dev/null
    fo_none+="$(wrk_run "$fo_url" 8 "$DURATION" | cut -d' ' -f1) "
    # Run by the stream client (sh, not this shell): wrk itself, its lines read here.
    BEFORE_EACH="taskset -c $LOAD_CPUS wrk -t$((LOAD_CORES < 8 ? LOAD_CORES : 8)) -c8 -d${DURATION}s $fo_url >$TMP/fanout-wrk" \
      taskset -c "$LOAD_CPUS" "$TOOLS/bench-stream-latency" "$FANOUT_STREAMS" 1 5000 MSFT "$FO_PORT" "$FO_PORT" \
      >/dev/null || die "the stream clients failed at $FANOUT_STREAMS streams under refresh load"
    ! grep -q Non-2xx "$TMP/fanout-wrk" || die "$fo_url answered other than 2xx under the streams: $(cat "$TMP/fanout-wrk")"
    fo_with+="$(awk '/Requests\/sec:/ { printf "%.0f", $2 }' "$TMP/fanout-wrk") "
  done
  read -r fo_ratio fo_lo fo_hi <<<"$(stats "$(ratios "$fo_with" "$fo_none")")"
  read -r q_med q_p99 _ <<<"$(taskset -c "$LOAD_CPUS" "$TOOLS/bench-latency" "$FO_PORT" /api/refresh/AAPL 100 10 120)"
  out=$(taskset -c "$LOAD_CPUS" "$TOOLS/bench-stream-latency" "$FANOUT_IDLE" 50 5000 "$symbols" "$FO_PORT" "$FO_PORT") ||
    die "the stream clients failed at $FANOUT_IDLE streams"
  read -r _ i_med i_p99 _ <<<"$(grep '^refresh ' <<<"$out")"
  read -r _ _ i_events_p99 i_events_max _ <<<"$(grep '^local ' <<<"$out")"
  stop "$FO_PID"
  echo
  echo "== stream: refreshes under open streams (one process)"
  printf '%-44s %14s %14s\n' "" none with
  printf '%-44s %14s %14s\n' "8 refresh clients, per second ($FANOUT_STREAMS read)" "$(med "$fo_none")" "$(med "$fo_with")"
  printf '%-44s %14s %14s\n' "sequential refresh median_ms ($FANOUT_IDLE open)" "$q_med" "$i_med"
  printf '%-44s %14s %14s\n' "sequential refresh p99_ms" "$q_p99" "$i_p99"
  RESULTS+=("stream refreshes 8 clients none=$(med "$fo_none")/s with $FANOUT_STREAMS streams=$(med "$fo_with")/s ratio=$(fmt "$fo_ratio" "$fo_lo" "$fo_hi") target>=0.8 $(verdict "$fo_ratio >= 0.8")")
  RESULTS+=("stream sequential refresh none median=${q_med}ms with $FANOUT_IDLE streams median=${i_med}ms p99=${i_p99}ms (events p99=${i_events_p99}ms max=${i_events_max}ms) (no target)")
  # Three processes on one file, in one folder; the streams go round the other two first, so
  # that a single stream is on another process than the refresh's.
  ST_PORTS=() ST_PIDS=()
  for _ in 1 2 3; do
    port=$(free_port)
    start_service "$TMP/stream3" "$port"
    ST_PORTS+=("$port") ST_PIDS+=("$SERVICE_PID")
  done
  refresh_all "${ST_PORTS[0]}"
  stream_rows 3 "${ST_PORTS[0]}" "${ST_PORTS[1]}" "${ST_PORTS[2]}" "${ST_PORTS[0]}"
  for pid in "${ST_PIDS[@]}"; do stop "$pid"; done

  # A page's bytes: the 5,000-stock market of the gzip section, one refresh a second round the
  # ten symbols, AAPL selected; every page at once over the same span and the same refreshes.
  PB_PORT=$(free_port)
  start_service "$TMP/pages" "$PB_PORT"
  PB_PID=$SERVICE_PID
  refresh_all "$PB_PORT"
  "$TOOLS/bench-sql" "$TMP/pages/stock.db" "$(fill_stocks_sql ${#SYMBOLS[@]} 5000)"
  out=$(taskset -c "$LOAD_CPUS" "$TOOLS/bench-page-bytes" "$PB_PORT" "$STREAM_SPAN" 1000 AAPL "$symbols") ||
    die "the page clients failed: $out"
  stop "$PB_PID"
  refreshed=$(awk '$1 == "refreshes" { print $2 }' <<<"$out")
  echo
  echo "== stream: what a page takes in a minute, on the stream against polling every 5 s (5,000 stocks, AAPL selected," \
    "$refreshed refreshes in ${STREAM_SPAN} s round the ten symbols; counted over ${STREAM_SPAN} s, scaled to 60)"
  printf '%-22s %14s %10s %10s %8s\n' page bytes_per_min requests 304s events
  declare -A PER_MIN
  while read -r page bytes requests not_modified events; do
    PER_MIN[$page]=$(awk "BEGIN { printf \"%.0f\", $bytes * 60 / $STREAM_SPAN }")
    printf '%-22s %14s %10s %10s %8s\n' "$page" "${PER_MIN[$page]}" "$requests" "$not_modified" "$events"
  done < <(grep -v '^refreshes ' <<<"$out")
  on_stream=$((PER_MIN[stream] + PER_MIN[stream_charts]))
  printf '%-22s %14s\n' "stream + its charts" "$on_stream"
  for page in poll poll_gzip poll_gzip_revalidate; do
    RESULTS+=("stream bytes per page per minute $page=${PER_MIN[$page]} stream=${PER_MIN[stream]} stream+charts=$on_stream $page/(stream+charts)=$(awk "BEGIN { printf \"%.1f\", ${PER_MIN[$page]} / $on_stream }") (no target)")
  done
fi

# --- memory: resident size idle and with many idle keep-alive connections ----------------------
if wants memory; then
  want=$((IDLE_CONNECTIONS + 200))
  raise_files "$want"
  limit=$FILES_LIMIT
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

# --- market: the market model's refresh and reads against the classic ones ---------------------
# bench/market.sh on this build folder; its RESULT lines join this script's at the end.
if wants market; then
  BUILD_DIR=$BUILD "$ROOT/bench/market.sh" | tee "$TMP/market.out" | grep -v '^RESULT '
  while read -r line; do RESULTS+=("${line#RESULT }"); done < <(grep '^RESULT ' "$TMP/market.out")
fi

echo
for line in "${RESULTS[@]}"; do result "$line"; done
