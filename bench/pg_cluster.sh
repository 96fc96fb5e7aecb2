# A throwaway PostgreSQL 15 cluster for the benchmark scripts, sourced after common.sh: made
# with initdb in a folder of the script's own, a unix socket there and no TCP, on the server's
# cores. Never touches another cluster.
#
#   pg_cluster_start DIR   # the cluster in DIR/pg; sets POSTMASTER and PG_SOCKET_PORT
#   pg_cluster_stop        # immediate stop, when one was started (call it before DIR goes)
PGBIN=/usr/lib/postgresql/15/bin
PG_CLUSTER_DIR=""
AS=()  # initdb refuses to run as root: the cluster then belongs to the postgres user

pg_cluster_start() {
  PG_CLUSTER_DIR=$1
  if [[ $(id -u) -eq 0 ]]; then
    chown postgres "$PG_CLUSTER_DIR"
    AS=(runuser -u postgres --)
  fi
  PG_SOCKET_PORT=$(free_port)  # names the socket file only; nothing listens on TCP
  # fsync and synchronous_commit on: a refresh's commit waits for its log to reach the disk, as
  # SQLite's does (synchronous FULL). The rest are PostgreSQL 15's defaults.
  local settings="-c listen_addresses='' -c fsync=on -c synchronous_commit=on -c shared_buffers=128MB"
  "${AS[@]}" "$PGBIN/initdb" -D "$PG_CLUSTER_DIR/pg" --locale=C --encoding=UTF8 -A trust -U stock \
    >"$PG_CLUSTER_DIR/initdb.log"
  # The server's processes inherit the cores of the one pg_ctl starts: the service's.
  taskset -c "$SERVER_CPUS" "${AS[@]}" "$PGBIN/pg_ctl" -D "$PG_CLUSTER_DIR/pg" -l "$PG_CLUSTER_DIR/postgres.log" -w \
    -o "-k $PG_CLUSTER_DIR -p $PG_SOCKET_PORT $settings" start >/dev/null
  POSTMASTER=$(head -1 "$PG_CLUSTER_DIR/pg/postmaster.pid")
}

pg_cluster_stop() {
  [[ -n $PG_CLUSTER_DIR && -f $PG_CLUSTER_DIR/pg/postmaster.pid ]] || return 0
  "${AS[@]}" "$PGBIN/pg_ctl" -D "$PG_CLUSTER_DIR/pg" -m immediate stop >/dev/null 2>&1 || true
}

psql_run() {  # database SQL: prints the rows unaligned
  "$PGBIN/psql" -h "$PG_CLUSTER_DIR" -p "$PG_SOCKET_PORT" -U stock -d "$1" -X -q -A -t -v ON_ERROR_STOP=1 -c "$2"
}
pg_url() { echo "host=$PG_CLUSTER_DIR port=$PG_SOCKET_PORT user=stock dbname=$1"; }
cluster_pids() { echo "$POSTMASTER" $(ps -o pid= --ppid "$POSTMASTER"); }
# The settings the cluster runs with, on one line.
pg_cluster_line() {
  echo "PostgreSQL $(psql_run postgres 'SHOW server_version') on cores $(taskset -cp "$POSTMASTER" | sed 's/.*: //');" \
    "fsync=$(psql_run postgres 'SHOW fsync') synchronous_commit=$(psql_run postgres 'SHOW synchronous_commit')" \
    "wal_sync_method=$(psql_run postgres 'SHOW wal_sync_method') shared_buffers=$(psql_run postgres 'SHOW shared_buffers')"
}
