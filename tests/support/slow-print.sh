#!/bin/sh
# The print command of the test printer (ippeveprinter -c): a machine that
# needs a set time per page and reports its progress through the ATTR:,
# STATE: and ERROR: lines ippeveprinter reads from the command's stderr.
#
#   $1                  the spooled document (given by ippeveprinter)
#   CONTENT_TYPE, IPP_JOB_ID, IPP_JOB_PRINTER_URI   set by ippeveprinter
#   IPPEVE_PAGE_SECONDS seconds per page (default 2)
#   IPPEVE_CTL_DIR      control folder: "page_seconds" (first line) overrides
#                       the time per page for the next job; while "jam"
#                       exists a job stops after its current page with
#                       media-jam-error
#   IPPEVE_OUT_DIR      received documents are copied here as
#                       job-<id>.pdf or job-<id>.bin
#
# ippeveprinter does not stop its command on Cancel-Job; it marks the job
# processing-to-stop-point and waits. So the command asks the printer at
# every half-second tick whether its job is being cancelled, and ends early.
# It also ends when ippeveprinter itself has gone.
f="$1"
parent=$PPID
secs="${IPPEVE_PAGE_SECONDS:-2}"
if [ -n "$IPPEVE_CTL_DIR" ] && [ -r "$IPPEVE_CTL_DIR/page_seconds" ]; then
  secs=$(head -n1 "$IPPEVE_CTL_DIR/page_seconds")
fi
pages=1
if [ "$CONTENT_TYPE" = application/pdf ] && command -v qpdf >/dev/null 2>&1; then
  pages=$(qpdf --show-npages "$f" 2>/dev/null || echo 1)
fi
[ "$pages" -ge 1 ] 2>/dev/null || pages=1
if [ -n "$IPPEVE_OUT_DIR" ]; then
  ext=bin; [ "$CONTENT_TYPE" = application/pdf ] && ext=pdf
  cp "$f" "$IPPEVE_OUT_DIR/job-${IPP_JOB_ID:-$$}.$ext"
fi
echo "ATTR: job-impressions=$pages" >&2
# a jam left by an earlier job is cleared once the jam file is gone
[ -n "$IPPEVE_CTL_DIR" ] && [ ! -e "$IPPEVE_CTL_DIR/jam" ] && echo "STATE: -media-jam-error" >&2

query=$(mktemp /tmp/tp-slow-print.XXXXXX)
trap 'rm -f "$query"' EXIT
cat > "$query" <<'T'
{
	OPERATION Get-Job-Attributes
	GROUP operation-attributes-tag
	ATTR charset attributes-charset utf-8
	ATTR language attributes-natural-language en
	ATTR uri printer-uri $uri
	ATTR integer job-id $jobid
	ATTR keyword requested-attributes job-state-reasons
	STATUS successful-ok
	EXPECT job-state-reasons WITH-VALUE processing-to-stop-point
}
T
# Ask on 127.0.0.1: the host in the job's printer URI is what the client wrote.
port=$(printf '%s' "$IPP_JOB_PRINTER_URI" | sed -n 's#^ipps*://[^/]*:\([0-9][0-9]*\)/.*#\1#p')
self="ipp://127.0.0.1:${port:-631}/ipp/print"
cancelled() {
  [ -n "$IPP_JOB_ID" ] || return 1
  ipptool -q -T 2 -d jobid="$IPP_JOB_ID" "$self" "$query" >/dev/null 2>&1
}
ticks=$(awk -v s="$secs" 'BEGIN{n=int(s*2+0.5); if(n<1)n=1; print n}')
i=0
while [ "$i" -lt "$pages" ]; do
  k=0
  while [ "$k" -lt "$ticks" ]; do
    sleep 0.5; k=$((k + 1))
    kill -0 "$parent" 2>/dev/null || exit 1
    if cancelled; then echo "INFO: cancelled after $i page(s)" >&2; exit 0; fi
  done
  if [ -n "$IPPEVE_CTL_DIR" ] && [ -e "$IPPEVE_CTL_DIR/jam" ]; then
    echo "STATE: +media-jam-error" >&2
    echo "ERROR: simulated paper jam on page $((i + 1))" >&2
    exit 1
  fi
  i=$((i + 1))
  echo "ATTR: job-impressions-completed=$i" >&2
done
exit 0
