#!/bin/sh
# The demo printer's print command: keeps a copy of every document it
# "prints" and reports its pages, so the server sees the job completed.
f="$1"
pages=1
if [ "$CONTENT_TYPE" = application/pdf ] && command -v qpdf >/dev/null 2>&1; then
  pages=$(qpdf --show-npages "$f" 2>/dev/null || echo 1)
fi
if [ -n "$DEMO_PRINTED_DIR" ]; then
  cp "$f" "$DEMO_PRINTED_DIR/job-${IPP_JOB_ID:-$$}-$(date +%H%M%S).pdf"
fi
echo "ATTR: job-impressions=$pages" >&2
sleep 1
echo "ATTR: job-impressions-completed=$pages" >&2
exit 0
