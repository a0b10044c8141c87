#!/usr/bin/env bash
# Builds quaylon and runs it in the foreground on a demo configuration kept
# in run/ (git-ignored): FTP on 127.0.0.1:2121, the time server on port 3737,
# one user "demo" with a fresh password, root folder run/demo-root.
# Ctrl-C stops the service.
set -euo pipefail
cd "$(dirname "$0")"
source ./scripts/deps.sh
install_missing_packages

build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" -j"$(nproc)" --target quaylon

run_dir="$PWD/run"
export QUAYLON_PLATFORM_DIR="$run_dir/platform"
umask 077
mkdir -p "$QUAYLON_PLATFORM_DIR" "$run_dir/demo-root"
[ -e "$run_dir/demo-root/welcome.txt" ] || echo "Bienvenue sur quaylon." >"$run_dir/demo-root/welcome.txt"

password=$(head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | cut -c1-16)
ini="$run_dir/quaylon.ini"
cat >"$ini" <<INI
[FTP]
ACTIF=Y
PORT=2121
TIMEOUT=180
LOG=Y
ALLOWANONYMOUS=N
DEFAULTDATAPORT=2120
PASSWORDATTEMPTS=3
PERMITCCC=N
REQUIREPASVFROMESAMEIP=Y
REQUIREPORTFROMESAMEIP=Y
MAXCONNECTIONS=5
PASVBOUNDPORTMIN=0
PASVBOUNDPORTMAX=0
[TIMER]
ACTIF=Y
PORT=3737
[USERNAMES]
demo=
[demo]
PASSWORD=$password
ROOTPATH=$run_dir/demo-root
[BINDINGS]
127.0.0.1=2121
INI

# The service finds its parameter file through the registry value
# HKLM\Software\quaylon "inifilename".
registry="$QUAYLON_PLATFORM_DIR/registry.reg"
value_line="\"inifilename\"=\"$ini\""
[ -e "$registry" ] || printf 'REGEDIT4\r\n' >"$registry"
if ! grep -qF "$value_line" "$registry"; then
  printf '\r\n[HKEY_LOCAL_MACHINE\\Software\\quaylon]\r\n%s\r\n' "$value_line" >>"$registry"
fi

cat <<INFO
quaylon demo
  FTP          ftp://127.0.0.1:2121/   user: demo   password: $password
  time server  port 3737 (RFC 868)
  root folder  $run_dir/demo-root
  event log    $QUAYLON_PLATFORM_DIR/eventlog/Application.jsonl
Try: curl -u demo:$password ftp://127.0.0.1:2121/welcome.txt
Ctrl-C stops the service.
INFO
exec "$build_dir/bin/quaylon"
