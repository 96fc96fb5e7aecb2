#!/usr/bin/env bash
# Builds the Debian package from a build tree and checks it the way an operator meets it:
# its control fields and file modes, installed by dpkg into a scratch root (nothing goes
# onto this machine), the executable's --version, the page, the unit under
# systemd-analyze verify and security (its exposure at 3.0 or less), its stop timeout against
# the settings file's delay, a start replayed as the unit would make it, and a purge.
# Needs no root: dpkg runs with --force-not-root and the replay in a user namespace.
#
#   tests/package/check.sh BUILD_DIR SOURCE_DIR VERSION
set -euo pipefail
build=$1 source=$2 version=$3

scratch=$(mktemp -d)
service_pid=
cleanup() {
  if [ -n "$service_pid" ]; then kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
step() { echo "-- $*"; }

# The files the package must hold, with the mode and owner each is unpacked with. The
# environment file may hold DATABASE_URL's password, so only root reads it.
expected_files=(
  "-rwxr-xr-x root/root ./usr/bin/stock-dashboard"
  "-rw-r--r-- root/root ./usr/share/stock-dashboard/templates/index.html"
  "-rw-r--r-- root/root ./lib/systemd/system/stock-dashboard.service"
  "-rw-r----- root/root ./etc/default/stock-dashboard"
)
unit=/lib/systemd/system/stock-dashboard.service

step "cpack -G DEB"
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log" >&2
  echo "FAIL: cpack" >&2
  exit 1
fi
deb=("$scratch"/out/stock-dashboard_"$version"_*.deb)
[ -f "${deb[0]}" ] || { ls "$scratch/out" >&2; echo "FAIL: no stock-dashboard_${version}_*.deb" >&2; exit 1; }
deb=${deb[0]}

step "control fields"
[ "$(dpkg-deb -f "$deb" Package)" = stock-dashboard ] || fail "Package is '$(dpkg-deb -f "$deb" Package)'"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "Version is '$(dpkg-deb -f "$deb" Version)'"
[ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "no Maintainer"
# Computed by dpkg-shlibdeps from the executable, so the libraries it links must be there.
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libstdc++6 libsqlite3-0 libboost-url1.81.0; do
  [[ ", $depends," == *", $lib "* ]] || fail "Depends lacks $lib: $depends"
done
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles >"$scratch/conffiles" 2>/dev/null || true
[ "$(cat "$scratch/conffiles")" = /etc/default/stock-dashboard ] ||
  fail "conffiles is '$(cat "$scratch/conffiles")', not /etc/default/stock-dashboard"

step "files, modes and owners"
# Only the expected files: a stray install() rule (a test binary, say) shows here.
actual=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort)
wanted=$(printf '%s\n' "${expected_files[@]}" | sort)
[ "$actual" = "$wanted" ] || fail "package files differ:"$'\n'"$(diff <(echo "$wanted") <(echo "$actual"))"

step "dpkg -i into a scratch root"
root=$scratch/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
# The libraries are this machine's, not the scratch root's, hence --force-depends; the
# maintainer scripts run outside the root with DPKG_ROOT set, which keeps them off systemctl.
dpkg_root() {
  dpkg --root="$root" --log="$scratch/dpkg.log" --force-not-root --force-script-chrootless \
    --force-depends "$@" >>"$scratch/dpkg.out" 2>&1 || { cat "$scratch/dpkg.out" >&2; return 1; }
}
dpkg_root -i "$deb" || { echo "FAIL: dpkg -i" >&2; exit 1; }
for entry in "${expected_files[@]}"; do
  read -r mode _ path <<<"$entry"
  [ "$(stat -c %A "$root/$path")" = "$mode" ] || fail "$path installed as $(stat -c %A "$root/$path"), not $mode"
done
cmp -s "$root/usr/share/stock-dashboard/templates/index.html" "$source/templates/index.html" ||
  fail "the installed page differs from templates/index.html"

step "--version"
exe=$root/usr/bin/stock-dashboard
empty=$scratch/version-cwd
mkdir "$empty"
# Bounded: an executable that ignores the flag starts serving instead of exiting.
out=$(cd "$empty" && PORT=0 timeout 10 "$exe" --version 2>&1) && rc=0 || rc=$?
[ "$rc" -eq 0 ] || fail "--version exited $rc"
[ "$out" = "stock-dashboard $version" ] || fail "--version printed '$out'"
[ -z "$(ls -A "$empty")" ] || fail "--version left files: $(ls -A "$empty")"
if (cd "$empty" && timeout 10 "$exe" --version >/dev/full 2>/dev/null); then
  fail "--version into a full disk exited 0"
fi

step "systemd-analyze verify"
# verify loads the unit's default dependency sysinit.target and checks that every command
# exists, all inside the root: give it those two from this machine.
mkdir -p "$root/bin"
cp /bin/ln "$root/bin/ln"
cp /lib/systemd/system/sysinit.target "$root/lib/systemd/system/"
# It exits 0 on unknown keys and unparsable values, which it only reports: any report fails.
if ! report=$(systemd-analyze verify --root="$root" "$unit" 2>&1) || [ -n "$report" ]; then
  fail "systemd-analyze verify: $report"
fi

unit_value() { sed -n "s/^$1=//p" "$root$unit"; }

step "systemd-analyze security"
# Offline, from the unit file alone: how exposed systemd rates the service, from 0.0 (fully
# confined) to 10.0. The unit's comments say why each setting is safe for the service.
security=$(systemd-analyze security --offline=yes --root="$root" "$unit" 2>&1) || true
exposure=$(sed -n 's/^→ Overall exposure level for stock-dashboard.service: \([0-9.]*\) .*/\1/p' <<<"$security")
if [ -z "$exposure" ]; then
  fail "systemd-analyze security rated nothing: $security"
elif ! awk -v e="$exposure" 'BEGIN { exit !(e <= 3.0) }'; then
  fail "exposure $exposure, above 3.0:"$'\n'"$(grep '✗' <<<"$security")"
fi

step "the stop within TimeoutStopSec"
# The stop takes SHUTDOWN_DELAY and up to 10.25 s more; systemd's SIGKILL must come later,
# for the delay the settings file shows and for the largest it tells operators to keep to.
defaults=$root/etc/default/stock-dashboard
timeout_stop=$(unit_value TimeoutStopSec)
shown_delay=$(sed -n 's/^#\?SHUTDOWN_DELAY=//p' "$defaults")
largest_delay=$(sed -n 's/^# *//p' "$defaults" | tr '\n' ' ' | sed -n 's/.*keep it at \([0-9]*\) or less.*/\1/p')
if ! [[ "$timeout_stop" =~ ^[0-9]+s$ && "$shown_delay" =~ ^[0-9]+$ && "$largest_delay" =~ ^[0-9]+$ ]]; then
  fail "TimeoutStopSec '$timeout_stop', SHUTDOWN_DELAY shown '$shown_delay', largest '$largest_delay'"
elif [ $((largest_delay < shown_delay ? shown_delay : largest_delay)) -gt $((${timeout_stop%s} - 11)) ]; then
  fail "TimeoutStopSec=$timeout_stop leaves no room for SHUTDOWN_DELAY $shown_delay (up to $largest_delay) and 10.25 s"
fi

step "a start as the unit makes it"
# systemd does not run here, so the start is replayed by hand from the unit's own lines: the
# state directory as DynamicUser lays it out (private/NAME and a link NAME to it), everything
# else read-only as ProtectSystem=strict leaves /usr and /etc, the pre-start command and the
# executable run in the working directory with the root as /, under the unit's UMask= and
# LimitNOFILE=. This is what shows that the page is found and stock.db lands in the state
# directory, readable by the service alone.
workdir=$(unit_value WorkingDirectory)
read -ra pre <<<"$(unit_value ExecStartPre)"
read -ra start <<<"$(unit_value ExecStart)"
state=/var/lib/$(unit_value StateDirectory)
umask_value=$(unit_value UMask)
nofile=$(unit_value LimitNOFILE)
mkdir -p "$root/var/lib/private/${state##*/}"
ln -s "private/${state##*/}" "$root$state"
for dir in /dev /proc /lib64 /lib/x86_64-linux-gnu; do mkdir -p "$root$dir"; done
# The mounts live in the namespace alone and end with it; the host never sees them.
replay_start() {  # port: starts the service as the unit would, sets service_pid
  # Above the hard limit only root may go: then the service keeps the limit it was given.
  (
    if [ -n "$nofile" ] && ! ulimit -n "$nofile" 2>/dev/null; then
      echo "LimitNOFILE=$nofile not replayed: the hard limit is $(ulimit -Hn)"
    fi
    [ -z "$umask_value" ] || umask "$umask_value"
    exec unshare --map-root-user --mount bash -c '
      set -e
      root=$1 state=$2 workdir=$3 port=$4; shift 4
      # The root first: a plain bind would hide the mounts made under it before.
      mount --bind "$root" "$root"
      for dir in /dev /proc /lib64 /lib/x86_64-linux-gnu; do mount --rbind "$dir" "$root$dir"; done
      mount --bind "$root/var/lib/private/${state##*/}" "$root/var/lib/private/${state##*/}"
      mount -o remount,bind,ro "$root"
      pre=(); while [ "$1" != -- ]; do pre+=("$1"); shift; done; shift
      unshare --root="$root" --wd="$workdir" "${pre[@]}"
      exec env -i PORT="$port" unshare --root="$root" --wd="$workdir" "$@"
    ' replay "$root" "$state" "$workdir" "$1" "${pre[@]}" -- "${start[@]}"
  ) >"$scratch/service.log" 2>&1 &
  service_pid=$!
}
# On a port the kernel picks, which the start line names once the service listens.
replay_start 0
port=
for _ in $(seq 100); do
  port=$(sed -n 's|.*🚀 服务器启动: http://localhost:\([0-9]*\)$|\1|p' "$scratch/service.log")
  [ -z "$port" ] || break
  kill -0 "$service_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -n "$port" ] && curl -sf --max-time 10 "http://127.0.0.1:$port/" -o "$scratch/page.html"; then
  cmp -s "$scratch/page.html" "$source/templates/index.html" || fail "the served page differs from templates/index.html"
  curl -sf --max-time 30 "http://127.0.0.1:$port/api/refresh/PKG" -o /dev/null || fail "refresh failed"
  [ -s "$root$state/stock.db" ] || fail "no stock.db in $state"
  [ "$(stat -c %A "$root$state/stock.db")" = -rw------- ] ||
    fail "stock.db is $(stat -c %A "$root$state/stock.db") under UMask=$umask_value, not -rw-------"
  [ "$(readlink "$root$state/templates")" = /usr/share/stock-dashboard/templates ] ||
    fail "$state/templates is not a link to the packaged page folder"
else
  fail "the replayed start served no page; its log:"$'\n'"$(cat "$scratch/service.log")"
fi
kill "$service_pid" 2>/dev/null || true
wait "$service_pid" 2>/dev/null || true
service_pid=

step "dpkg --purge"
# As `systemctl enable` leaves it; the purge takes it away with the package's files.
wants=$root/etc/systemd/system/multi-user.target.wants
mkdir -p "$wants"
ln -s "$unit" "$wants/stock-dashboard.service"
dpkg_root --purge stock-dashboard || fail "dpkg --purge"
for entry in "${expected_files[@]}"; do
  path=${entry##* }
  [ ! -e "$root/$path" ] || fail "$path is still there after the purge"
done
[ ! -L "$wants/stock-dashboard.service" ] || fail "the enablement link is still there after the purge"
[ -s "$root$state/stock.db" ] || fail "the purge removed stock.db"

[ "$failures" -eq 0 ] || { echo "package check: $failures failures" >&2; exit 1; }
echo "package check passed"
