#!/usr/bin/env bash
# `make demo`: the system end to end in ./demo-root. aersys runs in the background with the port
# driver and the relay service, a simulated two-port Aerlo device listens on 127.0.0.2, COM5 and
# COM6 are provisioned as the manager would, aermode gives COM5 7E1 as its defaults, and COM5 is
# used as an ordinary tty: a line goes to the device and comes back. Then the device's view of
# the serial settings and the event log, and everything stops again.
#
#   scripts/demo.sh           the demo, stopping everything at the end
#   scripts/demo.sh --keep    leave the system and the simulator running (to try picocom)
#   scripts/demo.sh --stop    stop what a --keep run left running
#
# A step that fails stops the demo with the log of the failing piece and a non-zero exit.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
build=${BUILD:-build}
[[ "$build" == /* ]] || build="$top/$build"
bin="$build/bin"
root="$top/demo-root"
export AERLO_ROOT="$root"
device=127.0.0.2

usage() { echo "usage: scripts/demo.sh [--keep | --stop]" >&2; exit 2; }
mode=run
case "${1:-}" in
  "") ;;
  --keep) mode=keep ;;
  --stop) mode=stop ;;
  *) usage ;;
esac
[[ $# -le 1 ]] || usage

step() { printf '\n== %s\n' "$*"; }
say() { printf '   %s\n' "$*"; }
show() {
  local shown arg
  shown="\$ $(basename "$1")"
  for arg in "${@:2}"; do
    if [[ "$arg" =~ ^[A-Za-z0-9_./:=,{}-]+$ ]]; then shown+=" $arg"; else shown+=" '$arg'"; fi
  done
  echo "$shown"
}

# The pieces whose logs explain a failure, newest first.
failed_piece=""
fail() {
  echo "demo: $*" >&2
  case "$failed_piece" in
    simulator) [[ -f "$root/log/aerlosim.out" ]] && { echo "--- aerlosim output" >&2; tail -n 30 "$root/log/aerlosim.out" >&2; } ;;
    system)
      [[ -f "$root/log/aersys.log" ]] && { echo "--- log/aersys.log" >&2; tail -n 30 "$root/log/aersys.log" >&2; }
      [[ -f "$root/log/system.log" ]] && { echo "--- log/system.log (event log)" >&2; tail -n 30 "$root/log/system.log" >&2; } ;;
    port)
      [[ -f "$root/log/system.log" ]] && { echo "--- log/system.log (event log)" >&2; tail -n 30 "$root/log/system.log" >&2; }
      [[ -f "$root/log/aerlosim.log" ]] && { echo "--- log/aerlosim.log (device command log)" >&2; tail -n 30 "$root/log/aerlosim.log" >&2; } ;;
  esac
  stop_all quiet
  exit 1
}

# Runs a command shown as a user would type it; a failure ends the demo.
run() {
  show "$@"
  "$@" || fail "this step failed: $(basename "$1") ${*:2}"
}
# The same without showing it.
run_quietly() {
  "$@" >/dev/null || fail "this step failed: $(basename "$1") ${*:2}"
}

sim_pid_file="$root/run/aerlosim.pid"

# Stops a system running on the demo root and the demo's simulator, whatever state they are in.
stop_all() {
  local quiet=${1:-}
  if [[ -x "$bin/aersys" && -d "$root" ]] && "$bin/aersys" status >/dev/null 2>&1; then
    [[ -n "$quiet" ]] || show "$bin/aersys" stop
    "$bin/aersys" stop >/dev/null || echo "demo: aersys stop failed" >&2
  fi
  if [[ -f "$sim_pid_file" ]]; then
    local pid
    pid=$(cat "$sim_pid_file")
    # Only our simulator: a pid may have been reused since.
    if [[ "$pid" =~ ^[0-9]+$ ]] && tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q aerlosim; then
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -9 "$pid" 2>/dev/null || true
    fi
    rm -f "$sim_pid_file"
  fi
}

if [[ $mode == stop ]]; then
  stop_all
  echo "demo: stopped (the root stays in $root)"
  exit 0
fi

for program in aersys aerreg aersc aermode aerlosim; do
  [[ -x "$bin/$program" ]] || { echo "demo: $bin/$program is missing; run \`make demo\`" >&2; exit 1; }
done

step "A fresh system root: $root"
stop_all
rm -rf "$root"
run "$bin/aersys" install

step "A simulated Aerlo device with two serial ports on $device (echo: a loopback plug on each port)"
mkdir -p "$root/run" "$root/log"
failed_piece=simulator
show "$bin/aerlosim" --address "$device" --ports 2 --data-port 0 --cmd-port 0 \
  --log "$root/log/aerlosim.log" --control "$root/run/aerlosim.sock" --ready-file "$root/run/aerlosim.ready"
"$bin/aerlosim" --address "$device" --ports 2 --data-port 0 --cmd-port 0 \
  --log "$root/log/aerlosim.log" --control "$root/run/aerlosim.sock" \
  --ready-file "$root/run/aerlosim.ready" </dev/null >"$root/log/aerlosim.out" 2>&1 &
echo $! >"$sim_pid_file"
for _ in $(seq 150); do
  [[ -f "$root/run/aerlosim.ready" ]] && break
  kill -0 "$(cat "$sim_pid_file")" 2>/dev/null || fail "the simulator ended"
  sleep 0.1
done
[[ -f "$root/run/aerlosim.ready" ]] || fail "the simulator did not get ready within 15 s"
sed 's/^/   /' "$root/run/aerlosim.ready"
# "ready port=I data=A:P cmd=A:P": the listeners of serial port I.
listener() { sed -n "s/^ready port=$1 .*$2=[^ ]*:\([0-9]*\).*/\1/p" "$root/run/aerlosim.ready"; }

step "The system in the background: port driver, Plug and Play manager, relay service, ttys"
failed_piece=system
run "$bin/aersys" start
run "$bin/aersc" query aerdrvsvc

step "COM5 and COM6, mapped to the device's two serial ports, written as the manager writes them"
failed_piece=port
# IPAddress is the address as a number, first octet in the most significant byte.
IFS=. read -r a b c d <<<"$device"
address=$(printf '0x%02X%02X%02X%02X' "$a" "$b" "$c" "$d")
provision() {  # INSTANCE COM SERIAL-PORT [run_quietly]
  local key="HKLM\\System\\CurrentControlSet\\Enum\\Root\\PORTS\\$1" com=$2 run=${4:-run}
  local params="$key\\Device Parameters"
  $run "$bin/aerreg" add "$key" --value HardwareID --type REG_MULTI_SZ --data "$(printf 'AERDRVPort%03d' $((10#$1 + 1)))"
  $run "$bin/aerreg" add "$key" --value ClassGUID --data '{4D36E978-E325-11CE-BFC1-08002BE10318}'
  $run "$bin/aerreg" add "$key" --value Class --data Ports
  $run "$bin/aerreg" add "$key" --value FriendlyName --data "Aerlo Communication Port(COM$com)"
  $run "$bin/aerreg" add "$params" --value IPAddress --type REG_DWORD --data "$address"
  $run "$bin/aerreg" add "$params" --value IPAddress1 --data "$device"
  $run "$bin/aerreg" add "$params" --value DataPort --type REG_DWORD --data "$(listener "$3" data)"
  $run "$bin/aerreg" add "$params" --value CmdPort --type REG_DWORD --data "$(listener "$3" cmd)"
  $run "$bin/aerreg" add "$params" --value COMNO --type REG_DWORD --data "$com"
  $run "$bin/aerreg" add "$params" --value PortName --data "COM$com"
  $run "$bin/aerreg" add "$params" --value EnableRedundant --type REG_DWORD --data 1
  $run "$bin/aerreg" add "$params" --value NetTimeOut --type REG_DWORD --data 5000
  # Bound to the driver last: from here on the device may start.
  $run "$bin/aerreg" add "$key" --value Service --data aerdrv
}
provision 0000 5 0
say "(COM6 the same way: instance 0001, AERDRVPort002, COMNO 6, the device's second serial port)"
provision 0001 6 1 run_quietly

step "The new devices start; the service rereads its ports (control code 129, as the manager sends)"
run "$bin/aersys" rescan
run "$bin/aersc" control aerdrvsvc 129
run "$bin/aersys" devices
for _ in $(seq 100); do
  [[ -e "$root/dev/COM5" ]] && break
  sleep 0.1
done
[[ -e "$root/dev/COM5" ]] || fail "$root/dev/COM5 did not appear within 10 s"
say "$root/dev/COM5 -> $(readlink "$root/dev/COM5")"

step "COM5 through the user-mode API: aermode sets 7E1 and saves it as the port's defaults"
say "(a tty carries the baud rate but neither data bits nor parity: the tty takes those from here)"
show "$bin/aermode" COM5 BAUD=9600 PARITY=E DATA=7 STOP=1 --save
"$bin/aermode" COM5 BAUD=9600 PARITY=E DATA=7 STOP=1 --save >"$root/log/aermode.out" 2>&1 ||
  { cat "$root/log/aermode.out" >&2; fail "aermode could not set COM5"; }
grep -E '^ +(Baud|Parity|Data Bits|Stop Bits|CTS|DSR|DCD):|^Saved' "$root/log/aermode.out" | sed 's/^ */   /'

step "COM5 as an ordinary tty (pyserial at 115200 baud): a line goes to the device and comes back"
show python3 pyserial "$root/dev/COM5"
/usr/bin/python3 - "$root/dev/COM5" <<'EOF' || fail "the line did not come back through COM5"
import sys
import serial

line = b"Hello from COM5, through aerdrv, aerdrvsvc and the device on 127.0.0.2\n"
with serial.Serial(sys.argv[1], 115200, timeout=10) as port:
    port.write(line)
    back = port.readline()
print("   sent:     %r" % line)
print("   received: %r" % back)
sys.exit(0 if back == line else 1)
EOF

step "What the device saw: its command log, one session per open (aermode's, then the tty's)"
say "(0x2C port initialisation, 0x10 baud index and line format, 0x11 flow, 0x12 DTR/RTS, 0x18 XON/XOFF)"
grep -E 'port=0 (data-open|cmd-open|0x2C|0x10|0x11|0x12|0x17|0x18)' "$root/log/aerlosim.log" | sed 's/^/   /' | head -n 40
status=$(printf 'status 0\n' | socat - "UNIX-CONNECT:$root/run/aerlosim.sock" 2>/dev/null || true)
[[ -n "$status" ]] && say "now: $(grep -o 'baud=[0-9]* .*stop=[^ ]*' <<<"$status")"

step "The event log"
run "$bin/aersys" events

if [[ $mode == keep ]]; then
  step "Left running"
  say "attach a terminal:  picocom -b 115200 $root/dev/COM5     (Ctrl-A Ctrl-X leaves picocom)"
  say "what you type goes to the simulated device and comes back (echo)"
  say "stop everything:    scripts/demo.sh --stop"
  exit 0
fi

step "Stopping"
stop_all
say "aersys stopped, simulator ended; the root stays in $root for a look (logs in $root/log)"
