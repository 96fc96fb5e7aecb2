# Shell helpers of the benchmark scripts, sourced by them: the cores split between the
# server under test and the load, loopback ports, waiting for a server, wrk runs.

die() { echo "bench: $*" >&2; exit 1; }

# --- cores: the first half for the server under test, the rest for the load --------------
source "$(dirname "${BASH_SOURCE[0]}")/cpus.sh"
if [[ ${#CPUS[@]} -ge 2 ]]; then
  half=$((${#CPUS[@]} / 2))
  SERVER_CPUS=$(IFS=,; echo "${CPUS[*]:0:half}")
  LOAD_CPUS=$(IFS=,; echo "${CPUS[*]:half}")
  SERVER_CORES=$half
  LOAD_CORES=$((${#CPUS[@]} - half))
else
  SERVER_CPUS=${CPUS[0]}; LOAD_CPUS=${CPUS[0]}; SERVER_CORES=1; LOAD_CORES=1
fi
echo "== cores: ${#CPUS[@]} usable; server under test on $SERVER_CPUS, wrk and clients on $LOAD_CPUS"
load=$(cut -d' ' -f1 /proc/loadavg)
if awk "BEGIN { exit !($load > 1) }"; then
  echo "bench: the machine is busy (load average $load): other work shares these cores and the figures will vary" >&2
fi

# build_bench: the service and the helper programs built in Release in BUILD (configured with
# BUILD_BENCH=ON, and without the tests when the folder is new); sets SERVICE and TOOLS.
build_bench() {
  echo "== build (Release) in $BUILD"
  if [[ ! -f $BUILD/CMakeCache.txt ]]; then
    cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DBUILD_BENCH=ON >/dev/null
  else
    cmake -S "$ROOT" -B "$BUILD" -DBUILD_BENCH=ON >/dev/null
  fi
  cmake --build "$BUILD" --target stock-dashboard bench-tools -j "${BUILD_JOBS:-8}" >/dev/null
  SERVICE=$BUILD/stock-dashboard
  TOOLS=$BUILD/bench
}

# A port below the kernel's range for outgoing connections (32768 up on Debian): one picked
# inside it may be the local end of a connection in TIME-WAIT, and the service's bind fails.
free_port() {
  local i port low
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range
  for i in $(seq 1 50); do
    port=$((20000 + RANDOM % (low > 21000 ? low - 20000 : 1000)))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then echo "$port"; return; fi
  done
  die "no free loopback port found"
}

wait_http() {  # port path [log]: until it answers, at most 10 s; the log's end shown if not
  local i
  for i in $(seq 1 100); do
    curl -s -o /dev/null "http://127.0.0.1:$1$2" && return 0
    sleep 0.1
  done
  [[ -n ${3:-} && -f $3 ]] && tail -5 "$3" >&2
  die "nothing answers on port $1"
}

# start_service DIR PORT [NAME=VALUE...]: the service in DIR (a fresh ./stock.db unless the
# settings name another database) on the server's cores; sets SERVICE_PID. Services started
# in one DIR share its stock.db; each writes its own stderr-PORT.log there.
start_service() {
  local dir=$1 port=$2
  shift 2
  mkdir -p "$dir"
  cp -r "$ROOT/templates" "$dir/"
  # wrk and the idle clients connect from 127.0.0.1, up to thousands at once: exempt from the
  # cap per client address.
  (cd "$dir" && PORT=$port exec env CONN_LIMIT_EXEMPT=127.0.0.1 "$@" taskset -c "$SERVER_CPUS" "$SERVICE") \
    2>"$dir/stderr-$port.log" &
  SERVICE_PID=$!
  PIDS+=("$SERVICE_PID")
  wait_http "$port" /api/stocks "$dir/stderr-$port.log"
}

stop() {  # pid
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

refresh_all() {  # port
  local s
  for s in "${SYMBOLS[@]}"; do
    curl -sf -o /dev/null "http://127.0.0.1:$1/api/refresh/$s" || die "refresh of $s failed"
  done
}

# wrk_run URL CONNECTIONS SECONDS [WRK_ARGS...]: prints "rps p99_ms". An answer other than
# 2xx or 3xx fails the bench; socket errors (time-outs) are reported.
wrk_run() {
  local threads=$LOAD_CORES out
  ((threads > $2)) && threads=$2
  out=$(taskset -c "$LOAD_CPUS" wrk -t"$threads" -c"$2" -d"$3"s --latency "${@:4}" "$1")
  if grep -q 'Non-2xx' <<<"$out"; then
    echo "$out" >&2
    die "$1 answered other than 2xx or 3xx"
  fi
  grep 'Socket errors' <<<"$out" | sed "s|^ *|bench: $1 with $2 connections: |" >&2 || true
  awk '
    /Requests\/sec:/ { rps = $2 }
    $1 == "99%" {
      v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v)
      p99 = (unit == "us") ? v / 1000 : (unit == "s") ? v * 1000 : v
    }
    END { printf "%.0f %.2f\n", rps, p99 }' <<<"$out"
}

# median_run LINES: of lines "rps p99", the one with the median rps.
median_run() { grep . <<<"$1" | sort -n | awk '{ line[NR] = $0 } END { print line[int((NR + 1) / 2)] }'; }

result() { echo "RESULT $*"; }
verdict() { if awk "BEGIN { exit !($1) }"; then echo PASS; else echo FAIL; fi; }

# scratch_dir NAME: TMP, a fresh folder, removed on exit (kept with KEEP_TMP set) after every
# process whose pid is in PIDS is stopped, and a cluster of bench/pg_cluster.sh with them.
scratch_dir() {
  TMP=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  PIDS=()
  trap cleanup EXIT
  trap 'exit 130' INT TERM
}
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  if declare -F pg_cluster_stop >/dev/null; then pg_cluster_stop; fi
  [[ -n ${KEEP_TMP:-} ]] || rm -rf "$TMP"
}
