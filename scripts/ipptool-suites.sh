#!/bin/sh
# Runs ipptool's own conformance suites (ipp-1.1, ipp-2.0, ipp-everywhere by
# default) against one queue and prints every test with its outcome.
#
#   scripts/ipptool-suites.sh [-I] [-s SECONDS] URI [SUITE.test ...]
#
#   -I          go on after a failing test (ipptool -tI); without it each
#               section of a suite stops at its first failure (ipptool -t)
#   -s SECONDS  time limit per suite (default 120): a held job never
#               completes, so a wait for completion must not run forever
#   -o DIR      work in DIR and keep it (ipptool's logs: DIR/<suite>.log)
#
# Debian ships the suites (/usr/share/cups/ipptool) without the documents
# they print; ipptool gives up on the rest of a file when one is missing,
# even for a test it would skip. They are
# made here (with ghostscript) in a scratch folder, and the suites' wait for
# a job to complete is cut to one try: a job on a hold queue is held until
# its owner signs in at a copier. Output lines: "PASS|FAIL|SKIP suite: test",
# then "suite: N passed, N failed, N skipped". Exit status 0 when nothing
# failed.
set -eu
keep=""
limit=120
out=""
while getopts "Is:o:" o; do
  case "$o" in
    I) keep="-I" ;;
    s) limit="$OPTARG" ;;
    o) out="$OPTARG" ;;
    *) sed -n '2,18p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
uri="${1:?usage: $0 [-I] [-s SECONDS] URI [SUITE.test ...]}"
shift
[ $# -gt 0 ] || set -- ipp-1.1.test ipp-2.0.test ipp-everywhere.test

if [ -n "$out" ]; then
  d="$out"
  mkdir -p "$d"
else
  d="$(mktemp -d)"
  trap 'rm -rf "$d"' EXIT
fi
for f in /usr/share/cups/ipptool/*.test; do
  sed 's/WITH-VALUE >6 REPEAT-NO-MATCH REPEAT-LIMIT 30/WITH-VALUE >6 REPEAT-NO-MATCH REPEAT-LIMIT 1/' "$f" >"$d/${f##*/}"
done
for n in a4 letter; do
  printf '%%!PS-Adobe-3.0\n/Helvetica findfont 24 scalefont setfont\n72 720 moveto (%s test) show showpage\n72 720 moveto (page 2) show showpage\n' "$n" >"$d/document-$n.ps"
  gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -o "$d/document-$n.pdf" "$d/document-$n.ps"
done
cp "$d/document-a4.pdf" "$d/testfile.pdf"
printf '%%!PS\n1 0 0 setrgbcolor 0 0 moveto 16 0 lineto 16 16 lineto closepath fill showpage\n' >"$d/img.ps"
gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=jpeg -r72 -g16x16 -o "$d/color.jpg" "$d/img.ps"
gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=jpeggray -r72 -g16x16 -o "$d/gray.jpg" "$d/img.ps"

# The raster samples that ipp-everywhere prints are not shipped either; a
# test only prints one to a queue that offers that resolution and raster
# type. Each is an empty stand-in, so that the file runs to its end.
grep -ho 'pwg-raster-samples-[^ "]*' "$d"/*.test | sort -u | while read -r f; do
  mkdir -p "$d/${f%/*}"
  : >"$d/$f"
done

failed=0
for suite in "$@"; do
  plist="$d/${suite%.test}.plist"
  # The exit status of ipptool says little (included files); the property
  # list has every test's name and outcome.
  timeout -k 5 "$limit" ipptool $keep -t -T 10 -f "$d/testfile.pdf" -P "$plist" "$uri" "$d/$suite" \
    >"$d/${suite%.test}.log" 2>&1 || true
  [ -s "$plist" ] || { echo "$suite: no results (timed out after ${limit}s?)"; failed=1; continue; }
  # Each test's dict has Name, then Successful, and Skipped when skipped;
  # the file's own Successful comes after its last test.
  awk -v suite="$suite" '
    /<key>/ { key = $0; sub(/.*<key>/, "", key); sub(/<\/key>.*/, "", key); next }
    key == "Name" && /<string>/ {
      if (name != "") report()
      name = $0; sub(/.*<string>/, "", name); sub(/<\/string>.*/, "", name); ok = ""; skip = 0; key = ""; next }
    key == "Successful" && name != "" && ok == "" { ok = ($0 ~ /<true/) ? "PASS" : "FAIL"; key = ""; next }
    key == "Skipped" && name != "" && /<true/ { skip = 1 }
    { key = "" }
    function report() {
      o = skip ? "SKIP" : ok; gsub(/&amp;/, "\\&", name); gsub(/&lt;/, "<", name); gsub(/&gt;/, ">", name)
      print o " " suite ": " name; n[o]++; name = "" }
    END { if (name != "") report()
          printf "%s: %d passed, %d failed, %d skipped\n", suite, n["PASS"], n["FAIL"], n["SKIP"]
          exit n["FAIL"] > 0 }' "$plist" || failed=1
done
exit $failed
