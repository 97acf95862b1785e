#!/usr/bin/env bash
# Pictures of the manager's forms for the documentation: each form is shown by aerdrvmgr under
# Xvfb on a throw-away root that holds a few ports, and written to docs/screens/<form>.png.
#
#   scripts/screenshots.sh            every form
#   scripts/screenshots.sh main about only these
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
bin="$build/bin"
out=docs/screens
forms=("$@")
[[ ${#forms[@]} -gt 0 ]] || forms=(main expert addds comset about reverse askfile load)

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
export AERLO_ROOT="$root"
"$bin/aersys" install >/dev/null
# A device with two ports on the LAN, one reached over the WAN, a Reverse Pipelink device, and
# settings that differ from the defaults, so that every column has something to show.
"$bin/aerdrvmgr" add --lan 192.168.1.20 --ports 2 >/dev/null
"$bin/aerdrvmgr" add --wan gw.example.net --data-port 982 --cmd-port 998 >/dev/null
"$bin/aerdrvmgr" add --reverse 00A0B1C2D3E4 >/dev/null
"$bin/aerdrvmgr" set COM2 --serial 115200,e,7,1 --flow rts-cts --tx-mode classical >/dev/null
"$bin/aerdrvmgr" set COM3 --secure on --keep-connection on >/dev/null

mkdir -p "$out"
for form in "${forms[@]}"; do
  xvfb-run -a -s "-screen 0 1280x1024x24" \
    "$bin/aerdrvmgr" --platform xcb --form "$form" --screenshot "$out/$form.png"
  echo "$out/$form.png"
done
