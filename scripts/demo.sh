#!/usr/bin/env bash
# `make demo`: shows, in a fresh temporary system root, what this build can do today, and says
# plainly what is still to come. Every step runs the real programs; a step that fails stops the
# demo with its error and a non-zero exit.
set -euo pipefail
cd "$(dirname "$0")/.."
bin="$(pwd)/${BUILD:-build}/bin"

root=$(mktemp -d "${TMPDIR:-/tmp}/aerlo-demo-XXXXXX")
trap 'rm -rf "$root"' EXIT
export AERLO_ROOT="$root"

step() { printf '\n== %s\n' "$*"; }
run() {
  local shown arg
  shown="\$ $(basename "$1")"
  for arg in "${@:2}"; do
    if [[ "$arg" =~ ^[A-Za-z0-9_./:=,{}-]+$ ]]; then shown+=" $arg"; else shown+=" '$arg'"; fi
  done
  echo "$shown"
  if ! "$@"; then
    echo "demo: this step failed: $(basename "$1") ${*:2}" >&2
    exit 1
  fi
}

step "A fresh system root (AERLO_ROOT=$root), laid out for this build"
run "$bin/aersys" install --windows 6.1
run "$bin/aerreg" query 'HKLM\System\CurrentControlSet\Services\aerdrv'

step "A Plug and Play COM port as the device installer will write it (by hand here)"
port='HKLM\System\CurrentControlSet\Enum\Root\PORTS\0000'
run "$bin/aerreg" add "$port" --value HardwareID --type REG_MULTI_SZ --data AERDRVPort001
run "$bin/aerreg" add "$port" --value ClassGUID --data '{4D36E978-E325-11CE-BFC1-08002BE10318}'
run "$bin/aerreg" add "$port" --value Class --data Ports
run "$bin/aerreg" add "$port" --value FriendlyName --data 'Aerlo Communication Port(COM5)'
run "$bin/aerreg" add "$port\\Device Parameters" --value IPAddress --type REG_DWORD --data 0x7F000002
run "$bin/aerreg" add "$port\\Device Parameters" --value DataPort --type REG_DWORD --data 950
run "$bin/aerreg" add "$port\\Device Parameters" --value CmdPort --type REG_DWORD --data 966
run "$bin/aerreg" add "$port\\Device Parameters" --value COMNO --type REG_DWORD --data 5
run "$bin/aerreg" export "$port"

step "The event log"
run "$bin/aersys" events

step "What this build has and what is still to come"
have() { [[ -x "$bin/$1" ]]; }
if "$bin/aersys" --help 2>/dev/null | grep -qE '^ +run'; then
  echo "  aersys run/start/stop:   built (not yet part of this demo)"
else
  echo "  aersys run/start/stop:   still to come (the running system: drivers, Plug and Play, COM ports as ttys)"
fi
for program in aerdrvsvc aerlosim aersc aermode aerdrvmgr vtpnpupg aerloid; do
  if have "$program"; then
    printf '  %-24s built (not yet part of this demo)\n' "$program:"
  else
    printf '  %-24s still to come\n' "$program:"
  fi
done
for image in aerdrv.sys aercom.sys; do
  if [[ -e "$root/Windows/System32/drivers/$image" ]]; then
    printf '  %-24s built and installed into the root\n' "$image:"
  else
    printf '  %-24s still to come\n' "$image:"
  fi
done
echo
echo "The end-to-end demo (an application talking to a simulated device through COM5) comes with"
echo "the running system; until then this demo shows the platform pieces above."
