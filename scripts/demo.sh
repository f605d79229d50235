#!/usr/bin/env bash
# Installs what is missing, builds, and runs Tarnwey Print in the foreground
# on a demo site: a hold queue "office", a demo person (PIN 1234) and a demo
# printer (ippeveprinter on 127.0.0.1:8640) that keeps what it prints in
# out/demo/printed/. Ctrl+C stops the server and the demo printer.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTP_TESTS=OFF -DTP_BENCH=OFF >/dev/null
ninja -C build tarnwey-print

demo=$root/out/demo
mkdir -p "$demo/printed" "$demo/printer/spool" "$demo/printer/dbus"
[ -f "$demo/tarnwey-print.json" ] || cp examples/demo/tarnwey-print.json "$demo/tarnwey-print.json"

pids=()
cleanup() {
  # The printer goes before its bus: it exits when the bus disappears.
  for ((i=${#pids[@]}-1; i>=0; i--)); do kill "${pids[$i]}" 2>/dev/null || true; wait "${pids[$i]}" 2>/dev/null || true; done
}
trap cleanup EXIT INT TERM

# The demo printer needs a D-Bus system bus of its own.
bus="unix:path=$demo/printer/dbus/bus"
rm -f "$demo/printer/dbus/bus"
dbus-daemon --session --address="$bus" --nofork --nopidfile >"$demo/printer/dbus.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -S "$demo/printer/dbus/bus" ] && break; sleep 0.1; done
DBUS_SYSTEM_BUS_ADDRESS="$bus" DEMO_PRINTED_DIR="$demo/printed" \
  ippeveprinter -r off -n localhost -p 8640 -d "$demo/printer/spool" -K "$demo/printer" \
    -c "$root/scripts/demo-printer-command.sh" -f application/pdf \
    -M Demo -m "Demo printer" -l "Next to the kitchen" demo >"$demo/printer/ippeveprinter.log" 2>&1 &
pids+=($!)
echo "demo printer: ipp://127.0.0.1:8640/ipp/print (printed documents go to $demo/printed)"
echo "print to the demo queue:  CUPS_USER=demo ipptool -tv -f examples/demo/sample.pdf ipp://127.0.0.1:8631/ipp/print/office print-job.test"
echo "release screen:            http://localhost:8631/panel/?printer=demo-printer  (PIN 1234)"

"$root/build/tarnwey-print" -config "$demo/tarnwey-print.json" &
pids+=($!)
wait "${pids[-1]}"
