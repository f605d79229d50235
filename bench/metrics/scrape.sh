#!/usr/bin/env bash
# What a Prometheus scraper costs the print server: Print-Job intake (a
# one-page PDF, 8 connections, wrk) for 15 s with nobody reading /metrics,
# then with a scraper reading it every second; repeated, alternating, each
# run on a fresh spool. Prints jobs per second of every run, the medians
# and their ratio. Everything listens on 127.0.0.1 only.
#   bash bench/metrics/scrape.sh <tarnwey-print binary (a Release build)> [rounds]
set -euo pipefail
binary=$(realpath "$1")
rounds=${2:-3}
here=$(cd "$(dirname "$0")" && pwd)
pdf="$here/../../examples/demo/sample.pdf"
work=$(mktemp -d)
server=""
scraper=""
cleanup() {
  if [ -n "$scraper" ]; then kill "$scraper" 2>/dev/null || true; fi
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port=$(freeport)
tls=$(freeport)

# One Print-Job request: IPP 2.0, the attributes a computer sends, the PDF.
python3 - "$pdf" "$port" > "$work/print-job.bin" <<'PY'
import struct, sys
pdf = open(sys.argv[1], "rb").read()
def attr(tag, name, value):
    v = value.encode()
    return struct.pack(">bH", tag, len(name)) + name.encode() + struct.pack(">H", len(v)) + v
body = struct.pack(">bbhi", 2, 0, 0x0002, 1) + b"\x01"
body += attr(0x47, "attributes-charset", "utf-8")
body += attr(0x48, "attributes-natural-language", "en")
body += attr(0x45, "printer-uri", "ipp://127.0.0.1:%s/ipp/print/office" % sys.argv[2])
body += attr(0x42, "requesting-user-name", "bench")
body += attr(0x42, "job-name", "bench")
body += attr(0x49, "document-format", "application/pdf")
body += b"\x03" + pdf
sys.stdout.buffer.write(body)
PY
printf '%s\n' \
  "local f = io.open(\"$work/print-job.bin\", \"rb\")" \
  'wrk.method = "POST"' \
  'wrk.body = f:read("*a")' \
  'f:close()' \
  'wrk.headers["Content-Type"] = "application/ipp"' > "$work/post.lua"

run() {  # $1: with or without; prints jobs per second
  rm -rf "$work/site"
  mkdir -p "$work/site"
  printf '{"site": "Bench", "listen": "127.0.0.1:%s", "tls_listen": "127.0.0.1:%s", "hold_hours": 1, "printers": [{"id": "p1", "uri": "ipp://127.0.0.1:1/ipp/print"}], "queues": [{"name": "office"}]}\n' \
    "$port" "$tls" > "$work/site/tarnwey-print.json"
  "$binary" -config "$work/site/tarnwey-print.json" 2>"$work/site/log" &
  server=$!
  for _ in $(seq 1 100); do
    curl -sf "http://127.0.0.1:$port/healthz" >/dev/null 2>&1 && break
    sleep 0.1
  done
  if [ "$1" = with ]; then
    (for _ in $(seq 1 60); do curl -sf -o /dev/null "http://127.0.0.1:$port/metrics"; sleep 1; done) &
    scraper=$!
  fi
  local out
  out=$(wrk -t2 -c8 -d15s -s "$work/post.lua" "http://127.0.0.1:$port/ipp/print/office")
  if [ -n "$scraper" ]; then kill "$scraper" 2>/dev/null || true; wait "$scraper" 2>/dev/null || true; scraper=""; fi
  kill "$server"
  wait "$server" 2>/dev/null || true
  server=""
  awk '/Requests\/sec/ {print $2}' <<<"$out"
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
without=()
with=()
for r in $(seq 1 "$rounds"); do
  a=$(run without)
  b=$(run with)
  echo "round $r: without scraper $a jobs/s, with scraper $b jobs/s"
  without+=("$a")
  with+=("$b")
done
m1=$(printf '%s\n' "${without[@]}" | median)
m2=$(printf '%s\n' "${with[@]}" | median)
echo "median: without $m1 jobs/s, with $m2 jobs/s, ratio with/without $(awk -v a="$m2" -v b="$m1" 'BEGIN {printf "%.3f", a/b}')"
