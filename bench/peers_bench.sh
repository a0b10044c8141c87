#!/usr/bin/env bash
# Side-by-side benchmark of quaylon against Debian's FTP servers (vsftpd,
# pure-ftpd, proftpd, pyftpdlib), all on 127.0.0.1, one after the other.
#
# Run as root (it adds the system user "ftpbench" and starts the peers, which
# switch to that user on login):
#     bench/peers_bench.sh [build-dir]          # default build dir: build-bench
# Needs about 8 GiB of free disk and a million free inodes in the build dir,
# and takes 30 to 50 minutes (the first run makes the folder of a million
# empty files too; later runs reuse it).
# Writes bench/RESULTS.md and prints the same table.
#
# The peers are fetched with `apt-get download` and unpacked with
# `dpkg-deb -x` into <build-dir>/peers/root: nothing is installed as a
# service or enabled. python3-pyftpdlib (a library, no service) is installed
# with apt-get when missing. "ftpbench" has no shell and gets a fresh random
# password at each run, which is locked again when the run ends.
# Every server started here is stopped on exit, also after a failure.
#
# Knobs (environment): BENCH_SERVERS (default "quaylon vsftpd pure-ftpd
# proftpd pyftpdlib", quaylon first), BENCH_BIG_MIB (1024), BENCH_SMALL_MIB
# (10), BENCH_CLIENTS (200), BENCH_DIRS ("10000 100000"), BENCH_REPEAT (2),
# BENCH_PHASE_LIMIT (600 seconds per phase), BENCH_ROUNDS (2 passes over
# all servers, every second one in reverse order; each cell keeps a
# server's best round), BENCH_RESULTS (where
# the table goes, default bench/RESULTS.md), BENCH_BURST_PROCS (4: the
# processes of the C client that share the 200-client transfers), BENCH_USER (the system user,
# default "ftpbench": runs at the same time need users of their own, as
# each run sets its user's password), BENCH_PHASES (the workloads to
# run, default "single logins concurrent listings biglistings"; the table
# leaves out the rows of the others), BENCH_BIG_DIR (1000000: the empty
# files of the folder that "biglistings" lists, alone and 4 at once, with
# the server's peak resident size; 20000 makes a quick run).
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(realpath -m "${1:-$source_dir/build-bench}")
servers=${BENCH_SERVERS:-"quaylon vsftpd pure-ftpd proftpd pyftpdlib"}
python=/usr/bin/python3
driver="$source_dir/bench/peers_bench.py"
peers="$build_dir/peers"
root="$peers/ftproot"
run="$peers/run"
results="$run/results"
user=${BENCH_USER:-ftpbench}
export BENCH_USER=$user

[ "$(id -u)" -eq 0 ] || { echo "peers_bench.sh must run as root" >&2; exit 1; }

# ------------------------------------------------------------------ clean-up

started_groups=()
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  for group in "${started_groups[@]}"; do
    stop_group "$group"
  done
  if id "$user" >/dev/null 2>&1; then
    usermod -L "$user" >/dev/null 2>&1 || true
  fi
  # The run's password lives on only in these files: remove them.
  rm -f "$run/quaylon/quaylon.ini" "$run/pure-ftpd/pureftpd.passwd" \
        "$run/pure-ftpd/pureftpd.pdb"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Each server runs in a process group of its own (setsid), so its session
# processes go with it.
stop_group() {
  local group=$1
  kill -0 -- "-$group" 2>/dev/null || return 0
  kill -TERM -- "-$group" 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 -- "-$group" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL -- "-$group" 2>/dev/null || true
}

free_port() {
  "$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_listening() {  # port pid
  local port=$1 pid=$2
  for _ in $(seq 200); do
    kill -0 "$pid" 2>/dev/null || return 1
    if "$python" -c 'import socket,sys; s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1); s.settimeout(2); sys.exit(0 if s.recv(3) == b"220" else 1)' "$port" 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# ------------------------------------------------------------------ fetch

mkdir -p "$peers/debs" "$peers/root"
# The peers and the libraries they need that a bare Debian 12 lacks.
packages=(vsftpd pure-ftpd proftpd-core libwrap0 libmemcached11 libmemcachedutil2
          libhashkit2 libhiredis0.14 libpcre2-posix3)
need_update=1
for package in "${packages[@]}"; do
  if ! ls "$peers/debs/${package}"_*.deb >/dev/null 2>&1; then
    if [ "$need_update" = 1 ]; then
      apt-get update -qq
      need_update=0
    fi
    (cd "$peers/debs" && apt-get download -q "$package" 2>&1 | grep -v '^W: Download is performed unsandboxed' || true)
  fi
done
if [ ! -x "$peers/root/usr/sbin/proftpd" ]; then
  for deb in "$peers"/debs/*.deb; do
    dpkg-deb -x "$deb" "$peers/root"
  done
fi
export LD_LIBRARY_PATH="$peers/root/usr/lib/x86_64-linux-gnu:$peers/root/lib/x86_64-linux-gnu"
for program in vsftpd pure-ftpd proftpd; do
  if ldd "$peers/root/usr/sbin/$program" | grep -q 'not found'; then
    echo "$program lacks libraries:" >&2
    ldd "$peers/root/usr/sbin/$program" | grep 'not found' >&2
    exit 1
  fi
done
if ! "$python" -c 'import pyftpdlib' 2>/dev/null; then
  [ "$need_update" = 0 ] || apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq python3-pyftpdlib >/dev/null
fi

quaylon="$build_dir/bin/quaylon"
# Built at every run (a no-op when nothing changed): the table names the
# commit of the working tree, so the program measured must be built from it.
# ftp_burst (bench/ftp_burst.c) is the C client of the burst rows.
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  cmake -S "$source_dir" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build_dir" -j3 --target quaylon ftp_burst >/dev/null
export BENCH_BURST="$build_dir/bench/ftp_burst"

# ------------------------------------------------------------------ user and data

if ! id "$user" >/dev/null 2>&1; then
  useradd --system --user-group --no-create-home --home-dir "$root" \
          --shell /usr/sbin/nologin "$user"
fi
usermod -d "$root" "$user" >/dev/null 2>&1 || true
BENCH_PASSWORD=$(head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | cut -c1-20)
export BENCH_PASSWORD
echo "$user:$BENCH_PASSWORD" | chpasswd -c SHA512
usermod -U "$user" >/dev/null 2>&1 || true

echo "preparing $root"
"$python" "$driver" prepare --root "$root" --owner "$user"
rm -rf "$run"
mkdir -p "$run" "$results"
chmod 755 "$peers" "$build_dir"
umask 077

versions="$run/versions.txt"
{
  build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build_dir/CMakeCache.txt" 2>/dev/null || true)
  printf -- "- quaylon: working tree on commit %s, build type %s\n" \
    "$(git -C "$source_dir" rev-parse --short HEAD 2>/dev/null || echo unknown)" \
    "${build_type:-RelWithDebInfo (the project default)}"
  for deb in vsftpd pure-ftpd proftpd-core; do
    printf -- '- %s\n' "$(basename "$peers"/debs/${deb}_*.deb .deb | tr _ ' ')"
  done
  printf -- '- python3-pyftpdlib %s (Python %s)\n' \
    "$(dpkg-query -W -f='${Version}' python3-pyftpdlib)" "$("$python" -c 'import platform; print(platform.python_version())')"
} >"$versions"

# ------------------------------------------------------------------ servers

# Each start_* writes the server's configuration under $run/<name>, starts it
# in a new process group and sets $server_pid; the port is $port.
start_quaylon() {
  local dir="$run/quaylon"
  mkdir -p "$dir/platform"
  local data_port
  data_port=$(free_port)
  cat >"$dir/quaylon.ini" <<INI
[FTP]
ACTIF=Y
PORT=$port
TIMEOUT=180
LOG=Y
ALLOWANONYMOUS=N
DEFAULTDATAPORT=$data_port
PASSWORDATTEMPTS=3
PERMITCCC=N
REQUIREPASVFROMESAMEIP=Y
REQUIREPORTFROMESAMEIP=Y
MAXCONNECTIONS=2147483647
PASVBOUNDPORTMIN=0
PASVBOUNDPORTMAX=0
[TIMER]
ACTIF=N
PORT=37
[USERNAMES]
$user=
[$user]
PASSWORD=$BENCH_PASSWORD
ROOTPATH=$root
[BINDINGS]
127.0.0.1=$port
INI
  printf 'REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\quaylon]\r\n"inifilename"="%s"\r\n' \
    "$dir/quaylon.ini" >"$dir/platform/registry.reg"
  QUAYLON_PLATFORM_DIR="$dir/platform" setsid "$quaylon" >"$dir/out.log" 2>&1 &
  server_pid=$!
}

start_vsftpd() {
  local dir="$run/vsftpd"
  mkdir -p "$dir/empty"
  chmod 755 "$dir" "$dir/empty"
  cat >"$dir/vsftpd.conf" <<CONF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$port
background=NO
anonymous_enable=NO
local_enable=YES
write_enable=YES
local_umask=022
chroot_local_user=YES
allow_writeable_chroot=YES
local_root=$root
secure_chroot_dir=$dir/empty
pam_service_name=ftp
max_clients=0
max_per_ip=0
connect_from_port_20=NO
xferlog_enable=NO
dirmessage_enable=NO
ssl_enable=NO
seccomp_sandbox=NO
CONF
  setsid "$peers/root/usr/sbin/vsftpd" "$dir/vsftpd.conf" >"$dir/out.log" 2>&1 &
  server_pid=$!
}

start_pure-ftpd() {
  local dir="$run/pure-ftpd"
  mkdir -p "$dir"
  # Its system-user login refuses a shell not listed in /etc/shells, so
  # "ftpbench" is served as a virtual user mapped onto the system user,
  # with the same password hash as /etc/shadow holds.
  local hash
  hash=$(getent shadow "$user" | cut -d: -f2)
  printf '%s:%s:%s:%s::%s/./::::::::::::\n' "$user" "$hash" "$(id -u "$user")" \
    "$(id -g "$user")" "$root" >"$dir/pureftpd.passwd"
  "$peers/root/usr/bin/pure-pw" mkdb "$dir/pureftpd.pdb" -f "$dir/pureftpd.passwd" >/dev/null
  # -L: list up to 2,000,000 entries, above the biggest folder (the default
  # stops at 10,000), as users who list large folders start it.
  setsid "$peers/root/usr/sbin/pure-ftpd" -S "127.0.0.1,$port" -l "puredb:$dir/pureftpd.pdb" \
    -E -H -4 -c 1000 -C 1000 -L 2000000:8 -f none -g "$dir/pure-ftpd.pid" \
    >"$dir/out.log" 2>&1 &
  server_pid=$!
}

start_proftpd() {
  local dir="$run/proftpd"
  mkdir -p "$dir"
  cat >"$dir/proftpd.conf" <<CONF
ServerType standalone
ServerName "bench"
DefaultServer on
UseIPv6 off
DefaultAddress 127.0.0.1
SocketBindTight on
Port $port
User nobody
Group nogroup
PidFile $dir/proftpd.pid
ScoreboardFile $dir/proftpd.scoreboard
DelayTable none
DelayEngine off
WtmpLog off
UseReverseDNS off
AuthPAM off
AuthOrder mod_auth_unix.c
RequireValidShell off
DefaultRoot $root
MaxInstances 2000
Umask 022
UseSendfile on
TransferLog none
SystemLog $dir/proftpd.log
<Directory />
  AllowOverwrite on
</Directory>
CONF
  setsid "$peers/root/usr/sbin/proftpd" --nodaemon --config "$dir/proftpd.conf" \
    >"$dir/out.log" 2>&1 &
  server_pid=$!
}

start_pyftpdlib() {
  local dir="$run/pyftpdlib"
  mkdir -p "$dir"
  cat >"$dir/server.py" <<'PY'
import os, sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
# Its own default logging (every connection and login, to standard error).
authorizer = DummyAuthorizer()
authorizer.add_user(sys.argv[3], os.environ["BENCH_PASSWORD"], sys.argv[2], perm="elradfmwMT")
FTPHandler.authorizer = authorizer
# A listen queue for the bursts of clients it is set up for (the default
# holds 100).
server = FTPServer(("127.0.0.1", int(sys.argv[1])), FTPHandler, backlog=1024)
server.max_cons = 1000
server.max_cons_per_ip = 0
server.serve_forever()
PY
  chmod 755 "$dir"
  chmod 644 "$dir/server.py"
  setsid setpriv --reuid "$user" --regid "$user" --init-groups \
    "$python" "$dir/server.py" "$port" "$root" "$user" >"$dir/out.log" 2>&1 &
  server_pid=$!
}

rounds=${BENCH_ROUNDS:-2}
printf 'Load average (1, 5, 15 min) at the start: %s' "$(cut -d' ' -f1-3 /proc/loadavg)" \
  >"$run/conditions.txt"
# Rounds go over every server in turn, so that a busy spell of the machine
# does not fall on one server only; each cell keeps its best round. Every
# second round goes the other way, so that no server always comes first
# after the preparation or a pause, nor always after the same neighbour.
forward=($servers)
backward=()
for ((i = ${#forward[@]} - 1; i >= 0; i--)); do
  backward+=("${forward[$i]}")
done
for round in $(seq "$rounds"); do
  order=("${forward[@]}")
  if [ $((round % 2)) = 0 ]; then
    order=("${backward[@]}")
  fi
  for name in "${order[@]}"; do
    port=$(free_port)
    echo "== round $round/$rounds: $name on 127.0.0.1:$port"
    "start_$name"
    started_groups+=("$server_pid")
    if ! wait_listening "$port" "$server_pid"; then
      echo "$name did not start; its output:" >&2
      cat "$run/$name/out.log" >&2 || true
      stop_group "$server_pid"
      continue
    fi
    timeout --kill-after=30 3600 "$python" "$driver" run --name "$name" --port "$port" \
      --pid "$server_pid" --root "$root" --out "$results/$name.$round.json" ||
      echo "$name: driver failed" >&2
    stop_group "$server_pid"
  done
done

"$python" "$driver" report --results "$results" --servers "$servers" --versions "$versions" \
  --conditions "$run/conditions.txt" --out "${BENCH_RESULTS:-$source_dir/bench/RESULTS.md}"
