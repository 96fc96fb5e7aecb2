#!/usr/bin/env bash
# The PostgreSQL fleet across "machines": network namespaces on one host, joined by a Linux
# bridge, with a delay on the database's link. Measures, through HAProxy (deploy/haproxy.cfg
# with the namespaces' addresses, its timeouts and retries as shipped):
#   - reads: wrk --latency, CONNECTIONS (256) connections, half /api/stocks and half
#     /api/kline/SYM over the ten seeded symbols, at each one-way delay in DELAYS: reads/s,
#     p50 and p99, the rate over the rate at delay 0, and the server's CPU µs per read;
#   - refresh: sequential refreshes on one kept-alive connection, mean and p50, at each delay,
#     and the database round trips a refresh and a read take (strace, see count_round_trips);
#   - a silent partition (PARTITION seconds of dropped packets, no reset) between one service
#     process and the database while reads run: the longest single wait, seconds with no
#     2xx answer at all, and how long after it ends that process's /readyz is 200 again;
#   - with REFRESHES set (100000 for the full figure): that many refreshes, then PostgreSQL's
#     CPU per read again, to see whether a grown history costs the reads anything.
#
#   bench/fleet-net.sh                    # about 4 minutes
#   REFRESHES=100000 bench/fleet-net.sh   # and the grown-history figure (several minutes more)
#
# Environment: BUILD_DIR (<repo>/build-bench), DURATION (seconds per wrk run, 10), DELAYS
# ("0 1 2 10", ms one way), CONNECTIONS (256), REFRESH_SAMPLES (sequential refreshes per
# delay, 40), TRACED (requests of each kind under strace, 50), PARTITION (20 s),
# PARTITION_AFTER (seconds of load after it, 40), REFRESHES (0), KEEP_TMP (set: keep the
# folder with every log).
#
# Layout: namespaces db (PostgreSQL 15, a cluster made here with initdb, password login over
# TCP), s1 s2 s3 (stock-dashboard on 2 cores each; psql times the database's round trip and
# strace counts them from s1's), lb (HAProxy), load (wrk, curl), and net, which holds the
# bridges. The database's veth ends on a bridge of its own with tap A;
# vde_switch (a hub on A) and wirefilter (A's switch to tap B, delaying both directions) carry
# its frames to tap B on the main bridge. ARP entries are static. Everything lives in
# 10.231.0.0/24, blackholed in the root namespace while the script runs, and nothing is
# addressed outside it; every client runs inside a namespace. Namespaces, devices, processes,
# the route and the folder are removed on exit, also on failure or Ctrl-C.
#
# Needs root, about 12 cores (3×2 service, 2 HAProxy, 2 PostgreSQL, the rest wrk and the vde
# pair), and: apt-get install -y iproute2 nftables vde2 wrk haproxy curl strace postgresql-15
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build-bench}
DURATION=${DURATION:-10}
DELAYS=${DELAYS:-"0 1 2 10"}
CONNECTIONS=${CONNECTIONS:-256}
REFRESH_SAMPLES=${REFRESH_SAMPLES:-40}
TRACED=${TRACED:-50}
PARTITION=${PARTITION:-20}
REFRESHES=${REFRESHES:-0}
SYMBOLS=(AAPL MSFT GOOGL AMZN NVDA TSLA META JPM V JNJ)
PGBIN=/usr/lib/postgresql/15/bin
NET=10.231.0
DB_IP=$NET.10
LB_IP=$NET.20
declare -A IP=([db]=$NET.10 [s1]=$NET.11 [s2]=$NET.12 [s3]=$NET.13 [lb]=$NET.20 [load]=$NET.30)
HOSTS=(db s1 s2 s3 lb load)
PORT=8080 ADMIN=9090 PG_PORT=5432

die() { echo "bench: $*" >&2; exit 1; }
result() { echo "RESULT $*"; }

# --- what the machine must have ---------------------------------------------------------------
[[ $(id -u) -eq 0 ]] || die "needs root (network namespaces, taps, nftables)"
missing=()
for tool in ip:iproute2 nft:nftables vde_switch:vde2 wirefilter:vde2 wrk:wrk haproxy:haproxy \
  curl:curl strace:strace taskset:util-linux runuser:util-linux psql:postgresql-client-15 cmake:cmake; do
  command -v "${tool%%:*}" >/dev/null || missing+=("${tool#*:}")
done
[[ -x $PGBIN/initdb ]] || missing+=(postgresql-15)
if [[ ${#missing[@]} -gt 0 ]]; then
  die "missing tools; on Debian: apt-get install -y $(printf '%s\n' "${missing[@]}" | sort -u | tr '\n' ' ')"
fi
for d in $DELAYS; do [[ $d =~ ^[0-9]+$ ]] || die "DELAYS holds '$d': whole milliseconds only"; done

source "$(dirname "${BASH_SOURCE[0]}")/cpus.sh"
if [[ ${#CPUS[@]} -lt 12 ]]; then
  die "needs 12 cores (3×2 for the services, 2 HAProxy, 2 PostgreSQL, 2 or more for wrk); ${#CPUS[@]} usable here"
fi
declare -A CORES=([s1]="${CPUS[0]},${CPUS[1]}" [s2]="${CPUS[2]},${CPUS[3]}" [s3]="${CPUS[4]},${CPUS[5]}"
  [lb]="${CPUS[6]},${CPUS[7]}" [db]="${CPUS[8]},${CPUS[9]}")
# vde_switch and wirefilter copy every database packet in user space: given cores of their
# own when there are some to spare, so that they are not what the zero-delay rate measures.
if [[ ${#CPUS[@]} -ge 14 ]]; then
  CORES[net]="${CPUS[10]},${CPUS[11]}"
  CORES[load]=$(IFS=,; echo "${CPUS[*]:12}")
elif [[ ${#CPUS[@]} -ge 13 ]]; then
  CORES[net]=${CPUS[10]}
  CORES[load]=$(IFS=,; echo "${CPUS[*]:11}")
else
  CORES[load]=$(IFS=,; echo "${CPUS[*]:10}")
  CORES[net]=${CORES[load]}
fi
LOAD_THREADS=$(($(tr ',' '\n' <<<"${CORES[load]}" | wc -l)))
echo "== cores: s1 ${CORES[s1]}, s2 ${CORES[s2]}, s3 ${CORES[s3]}, HAProxy ${CORES[lb]}," \
  "PostgreSQL ${CORES[db]}, vde ${CORES[net]}, wrk and clients ${CORES[load]}"
load=$(cut -d' ' -f1 /proc/loadavg)
if awk "BEGIN { exit !($load > 1) }"; then
  echo "bench: the machine is busy (load average $load): other work shares these cores and the figures will vary" >&2
fi

# The range must be ours alone: no route or address of the root namespace may touch it.
if [[ -n $(ip route show "$NET.0/24") || -n $(ip -4 addr show | grep -F " $NET.") ]]; then
  die "$NET.0/24 is already routed or addressed here (another run of this script?)"
fi

echo "== build (Release) in $BUILD"
if [[ ! -f $BUILD/CMakeCache.txt ]]; then
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
fi
cmake --build "$BUILD" --target stock-dashboard -j 8 >/dev/null
SERVICE=$BUILD/stock-dashboard

# --- everything made here, gone on exit ---------------------------------------------------------
TAG=fn$$
TMP=$(mktemp -d /tmp/stock-fleetnet.XXXXXX)
PIDS=()
NAMESPACES=()
BLACKHOLE=
cleanup() {
  local pid ns
  set +e
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null; done
  if [[ -f $TMP/pg/postmaster.pid ]]; then
    runuser -u postgres -- "$PGBIN/pg_ctl" -D "$TMP/pg" -m immediate stop >/dev/null 2>&1
  fi
  for pid in "$TMP"/*.pid; do [[ -f $pid ]] && kill "$(cat "$pid")" 2>/dev/null; done
  for ns in "${NAMESPACES[@]}"; do ip netns del "$ns" 2>/dev/null; done
  [[ -n $BLACKHOLE ]] && ip route del blackhole "$NET.0/24" 2>/dev/null
  if [[ -n ${KEEP_TMP:-} ]]; then echo "== kept $TMP" >&2; else rm -rf "$TMP"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM
chown postgres "$TMP"

# (A process to be stopped by its pid is started with ip netns exec itself, not through
# these functions, so that $! is that process and not a subshell.)
in_ns() { local ns=$1; shift; ip netns exec "$TAG-$ns" "$@"; }
client() { in_ns load taskset -c "${CORES[load]}" "$@"; }  # a client, on the load's cores

# --- the network --------------------------------------------------------------------------------
ip route add blackhole "$NET.0/24"
BLACKHOLE=1
mac() { printf '02:00:0a:e7:00:%02x' "${IP[$1]##*.}"; }
for ns in net "${HOSTS[@]}"; do
  ip netns add "$TAG-$ns"
  NAMESPACES+=("$TAG-$ns")
  in_ns "$ns" ip link set lo up
done
# No IPv6 on the links (lo keeps ::1, the service listens on both families): nothing but the
# benchmark's own IPv4 frames crosses the bridges.
in_ns net sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
in_ns net ip link add br0 type bridge
in_ns net ip link add brdb type bridge
for ns in "${HOSTS[@]}"; do
  ip link add name eth0 address "$(mac "$ns")" netns "$TAG-$ns" type veth peer name "p-$ns" netns "$TAG-net"
  in_ns "$ns" sysctl -qw net.ipv6.conf.eth0.disable_ipv6=1
  in_ns "$ns" ip addr add "${IP[$ns]}/24" dev eth0
  in_ns "$ns" ip link set eth0 up
  if [[ $ns == db ]]; then in_ns net ip link set p-db master brdb; else in_ns net ip link set "p-$ns" master br0; fi
  in_ns net ip link set "p-$ns" up
done
for ns in "${HOSTS[@]}"; do
  for peer in "${HOSTS[@]}"; do
    [[ $peer == "$ns" ]] || in_ns "$ns" ip neigh replace "${IP[$peer]}" lladdr "$(mac "$peer")" dev eth0 nud permanent
  done
done
# Persistent taps, so that wirefilter can be restarted with another delay and find its end
# still on the bridge.
in_ns net ip tuntap add dev tapdb-a mode tap
in_ns net ip tuntap add dev tapdb-b mode tap
in_ns net ip link set tapdb-a master brdb
in_ns net ip link set tapdb-b master br0
for dev in br0 brdb tapdb-a tapdb-b; do in_ns net ip link set "$dev" up; done
in_ns net taskset -c "${CORES[net]}" vde_switch --daemon --hub --tap tapdb-a --sock "$TMP/vde" \
  --pidfile "$TMP/vde_switch.pid" </dev/null >"$TMP/vde_switch.log" 2>&1
for _ in $(seq 50); do [[ -S $TMP/vde/ctl ]] && break; sleep 0.1; done
[[ -S $TMP/vde/ctl ]] || die "vde_switch did not start: $(cat "$TMP/vde_switch.log")"

# wirefilter reads commands from its standard input and stops at its end: a fifo held open by
# a sleep of ours.
mkfifo "$TMP/wirefilter.in"
sleep 86400 >"$TMP/wirefilter.in" &
PIDS+=($!)
set_delay() {  # ms, one way (wirefilter delays each direction by it)
  if [[ -f $TMP/wirefilter.pid ]]; then
    kill "$(cat "$TMP/wirefilter.pid")" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$(cat "$TMP/wirefilter.pid" 2>/dev/null)" 2>/dev/null || break; sleep 0.1; done
    rm -f "$TMP/wirefilter.pid"
  fi
  in_ns net taskset -c "${CORES[net]}" setsid wirefilter -v "$TMP/vde:tap://tapdb-b" -d "$1" \
    --pidfile "$TMP/wirefilter.pid" <"$TMP/wirefilter.in" >>"$TMP/wirefilter.log" 2>&1 &
  for _ in $(seq 50); do [[ -s $TMP/wirefilter.pid ]] && break; sleep 0.1; done
  [[ -s $TMP/wirefilter.pid ]] || die "wirefilter did not start: $(cat "$TMP/wirefilter.log")"
  sleep 0.5
}
set_delay 0

# --- PostgreSQL 15 in its namespace ---------------------------------------------------------------
PASSWORD=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
echo "$PASSWORD" >"$TMP/pwfile"
chown postgres "$TMP/pwfile"
runuser -u postgres -- "$PGBIN/initdb" -D "$TMP/pg" --locale=C --encoding=UTF8 -U stock \
  --auth-local=trust --auth-host=scram-sha-256 --pwfile="$TMP/pwfile" >"$TMP/initdb.log"
echo "host stock stock $NET.0/24 scram-sha-256" >>"$TMP/pg/pg_hba.conf"
# The settings of bench/pg.sh (a commit waits for its log on the disk, as SQLite's does), on TCP
# at the namespace's address.
cat >>"$TMP/pg/postgresql.conf" <<EOF
listen_addresses = '$DB_IP'
port = $PG_PORT
unix_socket_directories = '$TMP'
fsync = on
synchronous_commit = on
shared_buffers = 128MB
max_connections = 200
EOF
in_ns db taskset -c "${CORES[db]}" runuser -u postgres -- "$PGBIN/pg_ctl" -D "$TMP/pg" \
  -l "$TMP/postgres.log" -w start >/dev/null
POSTMASTER=$(head -1 "$TMP/pg/postmaster.pid")
psql_local() { in_ns db "$PGBIN/psql" -h "$TMP" -p "$PG_PORT" -U stock -d "$1" -X -q -A -t -v ON_ERROR_STOP=1 -c "$2"; }
psql_local postgres "CREATE DATABASE stock" >/dev/null
DATABASE_URL="postgresql://stock:$PASSWORD@$DB_IP:$PG_PORT/stock"
echo "== PostgreSQL $(psql_local stock 'SHOW server_version') at $DB_IP:$PG_PORT on cores ${CORES[db]}"

# CPU seconds of the cluster: the postmaster and its children now, and those it has reaped.
pg_cpu() {
  local pid ticks
  ticks=$(sed 's/.*) //' "/proc/$POSTMASTER/stat" | awk '{ print $12 + $13 + $14 + $15 }')
  for pid in $(ps -o pid= --ppid "$POSTMASTER"); do
    [[ -r /proc/$pid/stat ]] && ticks=$((ticks + $(sed 's/.*) //' "/proc/$pid/stat" | awk '{ print $12 + $13 }')))
  done
  awk "BEGIN { printf \"%.3f\", $ticks / $(getconf CLK_TCK) }"
}

# --- the services and HAProxy -----------------------------------------------------------------
# The services and HAProxy run in sessions of their own: a Ctrl-C to the script's process group
# reaches the script alone, and its exit trap stops them once, not twice (a second signal is
# the service's "exit now").
# HAProxy and the load's curl reach each admin port from other namespaces: it listens on the
# namespace's address (loopback by default). Every read arrives from HAProxy's address, past
# the cap per client address unless exempt, as deploy/haproxy.cfg says.
declare -A SPID
for s in s1 s2 s3; do
  mkdir -p "$TMP/$s"
  cp -r "$ROOT/templates" "$TMP/$s/"
  (cd "$TMP/$s" && exec ip netns exec "$TAG-$s" setsid env PORT=$PORT ADMIN_PORT=$ADMIN \
    ADMIN_ADDR="${IP[$s]}" CONN_LIMIT_EXEMPT="$LB_IP" SHUTDOWN_DELAY=2 \
    DATABASE_URL="$DATABASE_URL" taskset -c "${CORES[$s]}" "$SERVICE") >/dev/null 2>>"$TMP/$s.log" &
  SPID[$s]=$!
  PIDS+=($!)
done
wait_ready() {  # host, seconds: until its /readyz answers 200
  local i
  for i in $(seq $(($2 * 10))); do
    [[ $(client curl -s -o /dev/null -m 1 -w '%{http_code}' "http://${IP[$1]}:$ADMIN/readyz") == 200 ]] && return 0
    sleep 0.1
  done
  return 1
}
for s in s1 s2 s3; do wait_ready "$s" 20 || die "$s is not ready: $(tail -3 "$TMP/$s.log")"; done

# The shipped file with each server's loopback address replaced by its namespace's; nothing
# else may differ, so that the timeouts and retries measured are the ones deployed.
sed -E "s/^( *server s([123]) )127\.0\.0\.1:/\1$NET.1\2:/" "$ROOT/deploy/haproxy.cfg" >"$TMP/haproxy.cfg"
changed=$(diff "$ROOT/deploy/haproxy.cfg" "$TMP/haproxy.cfg" | grep -c '^>' || true)
[[ $changed -eq 3 ]] || die "deploy/haproxy.cfg: expected 3 server lines on 127.0.0.1, replaced $changed"
# REFRESH_LIMIT out of the way: every refresh here comes from the one load address.
(exec ip netns exec "$TAG-lb" setsid env FRONT_PORT=$PORT S1_PORT=$PORT S1_ADMIN=$ADMIN S2_PORT=$PORT \
  S2_ADMIN=$ADMIN S3_PORT=$PORT S3_ADMIN=$ADMIN REFRESH_LIMIT=1000000000 \
  taskset -c "${CORES[lb]}" haproxy -db -f "$TMP/haproxy.cfg") >/dev/null 2>>"$TMP/haproxy.log" &
PIDS+=($!)
FRONT=http://$LB_IP:$PORT
for _ in $(seq 100); do client curl -s -o /dev/null -m 1 "$FRONT/api/stocks" && break; sleep 0.1; done
sleep 1.5  # rise 2 × inter 500 ms: every server in the rotation
for sym in "${SYMBOLS[@]}"; do
  client curl -sf -o /dev/null -m 30 "$FRONT/api/refresh/$sym" || die "refresh of $sym through HAProxy failed"
done
# The tables as autovacuum leaves them between bursts: the history's index-only scan reads
# table pages only for rows no vacuum has seen yet, and when autovacuum's next round came
# would otherwise decide which read run gets them.
psql_local stock "VACUUM (ANALYZE) stocks, klines, indicators" >/dev/null
echo "== three services behind HAProxy at $FRONT; ${#SYMBOLS[@]} symbols seeded and vacuumed"

# --- measuring helpers --------------------------------------------------------------------
# The read mix: /api/stocks every other request, the history of each symbol in turn between.
cat >"$TMP/reads.lua" <<EOF
local paths = {}
for _, s in ipairs({"$(IFS=,; echo "${SYMBOLS[*]}" | sed 's/,/","/g')"}) do
  paths[#paths + 1] = "/api/stocks"
  paths[#paths + 1] = "/api/kline/" .. s
end
local i = 0
request = function()
  i = i % #paths + 1
  return wrk.format("GET", paths[i])
end
EOF

wrk_figures() {  # wrk's output on stdin -> "rps p50_ms p99_ms non2xx socket_errors requests"
  awk '
    function ms(v,   u) {
      u = v; sub(/^[0-9.]+/, "", u); sub(/[a-z]+$/, "", v)
      return u == "us" ? v / 1000 : u == "ms" ? v : u == "s" ? v * 1000 : u == "m" ? v * 60000 : v * 3600000
    }
    /Requests\/sec:/ { rps = $2 }
    / requests in / { requests = $1 }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    /Non-2xx/ { bad = $NF }
    /Socket errors:/ { for (i = 3; i <= NF; i++) if ($i ~ /^[0-9]+,?$/) err += $i }
    END { printf "%.0f %.2f %.2f %d %d %d\n", rps, p50, p99, bad, err, requests }'
}
reads() {  # label seconds: a read run through HAProxy; sets RPS P50 P99 CPU_US
  local out c0 c1 bad err requests
  c0=$(pg_cpu)
  out=$(client wrk -t"$LOAD_THREADS" -c"$CONNECTIONS" -d"$2"s --timeout 10s --latency -s "$TMP/reads.lua" "$FRONT")
  c1=$(pg_cpu)
  echo "$out" >>"$TMP/wrk-$1.log"
  read -r RPS P50 P99 bad err requests <<<"$(wrk_figures <<<"$out")"
  ((bad == 0)) || echo "bench: $1: $bad answers other than 2xx or 3xx" >&2
  ((err == 0)) || echo "bench: $1: $err socket errors ($(grep 'Socket errors' <<<"$out" | sed 's/^ *//'))" >&2
  CPU_US=$(awk "BEGIN { printf \"%.1f\", ($c1 - $c0) * 1e6 / $requests }")
}
median() { sort -g | awk '{ v[NR] = $1 } END { printf "%.3f\n", NR ? v[int((NR + 1) / 2)] : 0 }'; }
db_rtt() {  # host count: median ms of SELECT 1 from that namespace, psql's own timing
  local args=(-c '\timing on') i
  for i in $(seq "$2"); do args+=(-c 'SELECT 1'); done
  in_ns "$1" taskset -c "${CORES[load]}" "$PGBIN/psql" "$DATABASE_URL" -X -q -A -t "${args[@]}" |
    awk '/^Time:/ { print $2 }' | median
}
sequential() {  # base_url count refresh|read: one request after another on one connection,
  # the symbols in turn (reads: the list and a history alternately) -> "mean_ms p50_ms"
  local args=() i sym
  for i in $(seq 0 $(($2 - 1))); do
    sym=${SYMBOLS[i % ${#SYMBOLS[@]}]}
    if [[ $3 == refresh ]]; then args+=(-o /dev/null "$1/api/refresh/$sym")
    elif ((i % 2)); then args+=(-o /dev/null "$1/api/kline/$sym")
    else args+=(-o /dev/null "$1/api/stocks"); fi
  done
  client curl -s -m 600 -w '%{http_code} %{time_total}\n' "${args[@]}" >"$TMP/sequential.out" || true
  awk -v want="$2" '
    $1 != 200 { bad++ }
    { n++ }
    END { if (n != want || bad) { printf "bench: %d of %d answered, %d not 200\n", n, want, bad > "/dev/stderr"; exit 1 } }
  ' "$TMP/sequential.out" || die "sequential ${3}s through $1 failed"
  echo "$(awk '{ sum += $2 * 1000 } END { printf "%.2f", sum / NR }' "$TMP/sequential.out")" \
    "$(awk '{ print $2 * 1000 }' "$TMP/sequential.out" | median)"
}

# Round trips to the database, from the client's side: strace -ff -ttt -yy shows every send and
# receive on each TCP connection to the database's port, with time stamps. Each run of sends
# on a connection that follows a receive on it (or starts the window) is one round trip: the
# client asked and then had to hear back before it asked again, however many statements it
# put in the run. Taken on all the process's connections to the database, in time order.
count_round_trips() {  # trace_dir from to: round trips on database sockets between two times
  cat "$1"/t.* 2>/dev/null | sort -s -n -k1,1 | awk -v db="->$DB_IP:$PG_PORT]" -v from="$2" -v to="$3" '
    $1 < from || $1 > to || index($0, db) == 0 || $0 !~ / = [1-9][0-9]*$/ { next }
    {
      call = $2; sub(/\(.*/, "", call)
      match($0, /<TCP[v6]*:\[[^]]*\]>/); conn = substr($0, RSTART, RLENGTH)
      if (call ~ /^(sendto|sendmsg|write|writev)$/) { if (last[conn] != "send") trips++; last[conn] = "send" }
      else if (call ~ /^(recvfrom|recvmsg|read|readv)$/) last[conn] = "recv"
    }
    END { print trips + 0 }'
}
round_trips_per() {  # refresh|read: on s1, such requests sent to it directly; prints the figure
  local dir=$TMP/trace strace_pid idle0 idle1 r0 r1 idle busy
  mkdir -p "$dir"
  ip netns exec "$TAG-s1" strace -ff -ttt -yy -s 0 -e trace=sendto,sendmsg,write,writev,recvfrom,recvmsg,read,readv \
    -o "$dir/t" -p "${SPID[s1]}" 2>"$TMP/strace.log" &
  strace_pid=$!
  PIDS+=("$strace_pid")
  sleep 1
  # What the process does between refreshes (HAProxy's /readyz checks): subtracted.
  idle0=$(date +%s.%N); sleep 3; idle1=$(date +%s.%N)
  r0=$(date +%s.%N)
  sequential "http://${IP[s1]}:$PORT" "$TRACED" "$1" >/dev/null
  r1=$(date +%s.%N)
  sleep 0.5
  kill -INT "$strace_pid" 2>/dev/null || true
  wait "$strace_pid" 2>/dev/null || true
  idle=$(count_round_trips "$dir" "$idle0" "$idle1")
  busy=$(count_round_trips "$dir" "$r0" "$r1")
  echo "== strace: $busy round trips during $TRACED $([[ $1 == refresh ]] && echo refreshes || echo reads) ($(awk "BEGIN { printf \"%.2f\", $r1 - $r0 }") s)," \
    "$idle in 3 s without" >&2
  awk "BEGIN { printf \"%.2f\n\", ($busy - $idle * ($r1 - $r0) / ($idle1 - $idle0)) / $TRACED }"
  rm -rf "$dir"
}

# --- delays ---------------------------------------------------------------------------------
echo
echo "== reads through HAProxy: wrk ${DURATION} s, $CONNECTIONS connections, half /api/stocks," \
  "half /api/kline/SYM over ${#SYMBOLS[@]} symbols; refreshes: $REFRESH_SAMPLES sequential on one connection"
printf '%-8s %9s %9s %9s %7s %9s %9s %9s\n' delay_ms reads/s p50_ms p99_ms ratio pg_cpu_us \
  rtt_idle rtt_load
# Every read run first, then the refreshes: each refresh adds rows that no vacuum has seen yet,
# which the history's index-only scan must look up in the table, so refreshes between the read
# runs made the later ones dearer on the server for a reason that is not the delay.
ZERO_RPS=
for d in $DELAYS; do
  set_delay "$d"
  rtt_idle=$(db_rtt s1 20)
  reads "warm-$d" 2 >/dev/null
  # The database's round trip as a service process sees it while the fleet is loaded.
  (sleep $((DURATION / 2)); db_rtt s1 20 >"$TMP/rtt-load") &
  rtt_job=$!
  reads "delay-$d" "$DURATION"
  wait "$rtt_job" || true
  rtt_load=$(cat "$TMP/rtt-load")
  [[ -n $ZERO_RPS ]] || { ZERO_RPS=$RPS; [[ $d -eq 0 ]] || echo "bench: ratios are to the first delay, $d ms" >&2; }
  [[ $d -eq 0 ]] && ZERO_RPS=$RPS
  ratio=$(awk "BEGIN { printf \"%.3f\", $RPS / $ZERO_RPS }")
  printf '%-8s %9s %9s %9s %7s %9s %9s %9s\n' "$d" "$RPS" "$P50" "$P99" "$ratio" "$CPU_US" \
    "$rtt_idle" "$rtt_load"
  result "reads_per_s_delay_${d}ms $RPS"
  result "read_p50_ms_delay_${d}ms $P50"
  result "read_p99_ms_delay_${d}ms $P99"
  result "reads_ratio_to_zero_delay_${d}ms $ratio"
  result "pg_cpu_us_per_read_delay_${d}ms $CPU_US"
  result "db_rtt_ms_idle_delay_${d}ms $rtt_idle"
  result "db_rtt_ms_under_load_delay_${d}ms $rtt_load"
done
echo
printf '%-8s %10s %10s\n' delay_ms refr_mean refr_p50
for d in $DELAYS; do
  set_delay "$d"
  read -r rmean rp50 <<<"$(sequential "$FRONT" "$REFRESH_SAMPLES" refresh)"
  printf '%-8s %10s %10s\n' "$d" "$rmean" "$rp50"
  result "refresh_mean_ms_delay_${d}ms $rmean"
  result "refresh_p50_ms_delay_${d}ms $rp50"
  if [[ -z ${TRIPS:-} ]]; then
    TRIPS=$(round_trips_per refresh)
    result "refresh_round_trips $TRIPS"
    # The same count for the read mix, which says how many round trips the collapse is made of.
    result "read_round_trips $(round_trips_per read)"
  fi
done

# --- a silent partition between s1 and the database, under load -----------------------------
set_delay 0
PRE=5 POST=${PARTITION_AFTER:-40}  # past HAProxy's 30 s server timeout and its retry
echo
echo "== partition: ${PARTITION} s of dropped packets between s1 and the database, $((PRE + PARTITION + POST)) s" \
  "of reads through HAProxy (64 connections, wrk --timeout 60 s), the cut from ${PRE} s in"
# Every answer counted in the second it came (os.time()), 2xx apart from the rest.
cat "$TMP/reads.lua" >"$TMP/partition.lua"
cat >>"$TMP/partition.lua" <<'EOF'
ok, other = {}, {}
response = function(status, headers, body)
  local t = os.time()
  if status >= 200 and status < 300 then ok[t] = (ok[t] or 0) + 1 else other[t] = (other[t] or 0) + 1 end
end
local threads = {}
setup = function(thread) table.insert(threads, thread) end
done = function(summary, latency, requests)
  local oks, others = {}, {}
  for _, thread in ipairs(threads) do
    for t, n in pairs(thread:get("ok")) do oks[t] = (oks[t] or 0) + n end
    for t, n in pairs(thread:get("other")) do others[t] = (others[t] or 0) + n end
  end
  for t, n in pairs(oks) do io.write(string.format("SECOND %d ok %d\n", t, n)) end
  for t, n in pairs(others) do io.write(string.format("SECOND %d other %d\n", t, n)) end
  io.write(string.format("MAX_US %d\n", latency.max))
end
EOF
w0=$(date +%s)
ip netns exec "$TAG-load" taskset -c "${CORES[load]}" wrk -t"$LOAD_THREADS" -c64 -d$((PRE + PARTITION + POST))s \
  --timeout 60s -s "$TMP/partition.lua" "$FRONT" >"$TMP/wrk-partition.log" 2>&1 &
wrk_pid=$!
PIDS+=("$wrk_pid")
sleep "$PRE"
in_ns db nft -f - <<EOF
table inet cut {
  chain in { type filter hook input priority 0; policy accept; ip saddr ${IP[s1]} drop; }
  chain out { type filter hook output priority 0; policy accept; ip daddr ${IP[s1]} drop; }
}
EOF
sleep "$PARTITION"
in_ns db nft delete table inet cut
healed=$(date +%s.%N)
recovered=
while awk "BEGIN { exit !($(date +%s.%N) < $healed + 120) }"; do
  if [[ $(client curl -s -o /dev/null -m 1 -w '%{http_code}' "http://${IP[s1]}:$ADMIN/readyz") == 200 ]]; then
    recovered=$(date +%s.%N)
    break
  fi
  sleep 0.1
done
wait "$wrk_pid" || true
w1=$((w0 + PRE + PARTITION + POST))
longest=$(awk '/^MAX_US/ { printf "%.0f", $2 / 1000 }' "$TMP/wrk-partition.log")
# Whole seconds only: the first and last of the run were partly outside it.
read -r silent others answered <<<"$(awk -v from=$((w0 + 1)) -v to=$((w1 - 2)) '
  $1 == "SECOND" && $3 == "ok" { ok[$2] += $4; all += $4 }
  $1 == "SECOND" && $3 == "other" { bad += $4 }
  END { for (t = from; t <= to; t++) if (!(t in ok)) silent++; printf "%d %d %d\n", silent, bad, all }' "$TMP/wrk-partition.log")"
echo "== $answered 2xx answers, $others others; longest wait $longest ms; $silent whole seconds without a 2xx answer"
result "partition_longest_wait_ms $longest"
result "partition_seconds_without_answer $silent"
result "partition_non_2xx_answers $others"
if [[ -n $recovered ]]; then
  result "partition_recovery_s $(awk "BEGIN { printf \"%.2f\", $recovered - $healed }")"
else
  result "partition_recovery_s none_within_120"
fi

# --- PostgreSQL's CPU per read, after the history has grown --------------------------------------
if [[ $REFRESHES -gt 0 ]]; then
  echo
  echo "== $REFRESHES refreshes through HAProxy (30 connections, the ${#SYMBOLS[@]} symbols in turn), then reads again"
  reads "rows-before" "$DURATION"
  before_cpu=$CPU_US before_rps=$RPS
  rows0=$(psql_local stock "SELECT count(*) FROM klines")
  # Each wrk thread stops after its share of answers; the few already sent beyond it are
  # counted from the table afterwards. wrk itself waits out its whole duration even when
  # every thread has stopped: each thread leaves a file when it has its share, and an
  # interrupt then has wrk print its summary and exit.
  cat >"$TMP/refresh.lua" <<EOF
local symbols = {"$(IFS=,; echo "${SYMBOLS[*]}" | sed 's/,/","/g')"}
local i, answers, quota = 0, 0, 0
failed = 0
local threads, next_id = {}, 0
setup = function(thread)
  next_id = next_id + 1
  thread:set("share", math.floor($REFRESHES / $LOAD_THREADS) + ((next_id <= $REFRESHES % $LOAD_THREADS) and 1 or 0))
  thread:set("offset", next_id)
  table.insert(threads, thread)
end
init = function(args) quota = share; i = offset end
request = function()
  i = i % #symbols + 1
  return wrk.format("GET", "/api/refresh/" .. symbols[i])
end
response = function(status, headers, body)
  answers = answers + 1
  if status ~= 200 then failed = failed + 1 end
  if answers == quota then
    io.open("$TMP/refresh-done." .. offset, "w"):close()
    wrk.thread:stop()
  end
end
done = function(summary, latency, requests)
  local f = 0
  for _, thread in ipairs(threads) do f = f + thread:get("failed") end
  io.write(string.format("FAILED %d\n", f))
end
EOF
  t0=$(date +%s.%N)
  ip netns exec "$TAG-load" taskset -c "${CORES[load]}" wrk -t"$LOAD_THREADS" -c30 -d7200s --timeout 60s \
    -s "$TMP/refresh.lua" "$FRONT" >"$TMP/wrk-refresh.log" 2>&1 &
  wrk_pid=$!
  PIDS+=("$wrk_pid")
  while kill -0 "$wrk_pid" 2>/dev/null; do
    if [[ $(find "$TMP" -maxdepth 1 -name 'refresh-done.*' | wc -l) -ge $LOAD_THREADS ]]; then
      kill -INT "$wrk_pid"
      break
    fi
    sleep 0.5
  done
  wait "$wrk_pid" || true
  t1=$(date +%s.%N)
  rows1=$(psql_local stock "SELECT count(*) FROM klines")
  stored=$(((rows1 - rows0) / 100))
  failed=$(awk '/^FAILED/ { print $2 }' "$TMP/wrk-refresh.log")
  echo "== $stored refreshes stored (klines $rows0 -> $rows1 rows) in $(awk "BEGIN { printf \"%.0f\", $t1 - $t0 }") s," \
    "$failed answered other than 200"
  psql_local stock "VACUUM ANALYZE" >/dev/null
  reads "rows-warm" 2 >/dev/null
  reads "rows-after" "$DURATION"
  result "refreshes_stored $stored"
  result "refreshes_per_s $(awk "BEGIN { printf \"%.0f\", $stored / ($t1 - $t0) }")"
  result "pg_cpu_us_per_read_before_refreshes $before_cpu"
  result "pg_cpu_us_per_read_after_${stored}_refreshes $CPU_US"
  result "reads_per_s_before_refreshes $before_rps"
  result "reads_per_s_after_${stored}_refreshes $RPS"
fi
