#!/usr/bin/env bash
# Runs a test program inside a network namespace of its own that holds a
# Samba domain controller (realm EXAMPLE.TEST, dc1.example.test on the
# namespace's loopback) and a Linux computer joined to it (default realm
# and machine keytab), then stops everything it started.
#   with-samba-domain.sh <test program> [its arguments]
# Nothing leaves the namespace: it has only its loopback, and its own
# /etc/hosts and resolv.conf point every name at 127.0.0.1.
# Exits 77 (skipped) when namespaces or Samba are not available here.
set -euo pipefail
prog=${1:?test program}
shift

skip() { echo "SKIPPED: $*"; exit 77; }
for p in ip samba samba-tool ldapadd ldapmodify; do
  command -v "$p" >/dev/null 2>&1 || skip "$p is not installed (scripts/install-deps.sh installs it)"
done
[ "$(id -u)" = 0 ] || skip "network namespaces need root"

ns="tpdc-$$"
dir=$(mktemp -d /tmp/tp-samba-XXXXXX)
samba_pid=""
cleanup() {
  if [ -n "$samba_pid" ]; then
    kill "$samba_pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$samba_pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$samba_pid" 2>/dev/null || true
  fi
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "/etc/netns/$ns"
  [ -n "${TP_KEEP_TEMP:-}" ] || rm -rf "$dir"
}
trap cleanup EXIT
ip netns add "$ns" 2>/dev/null || skip "cannot make a network namespace here"
ip -n "$ns" link set lo up
mkdir -p "/etc/netns/$ns"
# This computer's own name too: libraries look it up at every bind, and
# the controller's DNS would forward the question to nowhere and answer
# only after its time-out (a second each time, longer under load).
printf '127.0.0.1 dc1.example.test dc1 localhost %s\n::1 localhost\n' "$(uname -n)" >"/etc/netns/$ns/hosts"
# The controller's own DNS answers slowly on a loaded machine: be patient.
printf 'nameserver 127.0.0.1\nsearch example.test\noptions timeout:15 attempts:4\n' >"/etc/netns/$ns/resolv.conf"
NS=(ip netns exec "$ns")

cat >"$dir/krb5.conf" <<'K'
[libdefaults]
	default_realm = EXAMPLE.TEST
	dns_lookup_realm = false
	dns_lookup_kdc = false
	rdns = false
	dns_canonicalize_hostname = false
[realms]
	EXAMPLE.TEST = {
		kdc = 127.0.0.1
	}
[domain_realm]
	.example.test = EXAMPLE.TEST
	example.test = EXAMPLE.TEST
K

t0=$(date +%s)
mkdir -p "$dir/run" "$dir/log"
: >"$dir/empty.conf"
"${NS[@]}" samba-tool domain provision -s "$dir/empty.conf" --targetdir="$dir" \
  --realm=EXAMPLE.TEST --domain=EXAMPLE --server-role=dc \
  --dns-backend=SAMBA_INTERNAL --adminpass='Adm1n-Passw0rd!' \
  --host-name=dc1 --host-ip=127.0.0.1 \
  --option="interfaces=lo" --option="bind interfaces only=yes" \
  --option="dns forwarder=127.0.0.1" \
  --option="pid directory=$dir/run" --option="ncalrpc dir=$dir/run/ncalrpc" \
  --option="winbindd socket directory=$dir/run/winbindd" \
  --option="log file=$dir/log/log.%m" \
  --option="load printers=no" --option="printing=bsd" \
  --option="printcap name=/dev/null" --option="disable spoolss=yes" \
  >"$dir/provision.log" 2>&1 || { tail -20 "$dir/provision.log" >&2; exit 1; }
t1=$(date +%s)

conf="$dir/etc/smb.conf"
"${NS[@]}" samba -i -s "$conf" >"$dir/samba.out" 2>&1 &
samba_pid=$!
export LDAPTLS_CACERT="$dir/private/tls/ca.pem"
admin=(-x -ZZ -H ldap://dc1.example.test -D 'Administrator@example.test' -w 'Adm1n-Passw0rd!')
ready=0
for _ in $(seq 300); do
  if "${NS[@]}" ldapsearch "${admin[@]}" -s base -b DC=example,DC=test dn >/dev/null 2>&1; then ready=1; break; fi
  kill -0 "$samba_pid" 2>/dev/null || { tail -20 "$dir/samba.out" >&2; exit 1; }
  sleep 0.2
done
[ "$ready" = 1 ] || { echo "samba did not answer within 60 s" >&2; exit 1; }
t2=$(date +%s)

C=(-s "$conf")
"${NS[@]}" samba-tool ou create OU=People,DC=example,DC=test "${C[@]}" >/dev/null
for u in alice:Alice:Archer:Finance bob:Bob:Baker:IT carol:Carol:Clark:Finance dave:Dave:Dunn:Sales erin:Erin:Evans:Sales; do
  IFS=: read -r id gn sn dep <<<"$u"
  "${NS[@]}" samba-tool user create "$id" 'Passw0rd!' "${C[@]}" --given-name="$gn" --surname="$sn" \
    --mail-address="$id@example.test" --department="$dep" --userou=OU=People >/dev/null
done
"${NS[@]}" samba-tool user disable carol "${C[@]}" >/dev/null
for g in sales finance it-admins print-users; do "${NS[@]}" samba-tool group add "$g" "${C[@]}" >/dev/null; done
"${NS[@]}" samba-tool group addmembers sales dave,erin "${C[@]}" >/dev/null
"${NS[@]}" samba-tool group addmembers finance alice,carol "${C[@]}" >/dev/null
"${NS[@]}" samba-tool group addmembers it-admins bob "${C[@]}" >/dev/null
"${NS[@]}" samba-tool group addmembers print-users alice,bob,sales "${C[@]}" >/dev/null
# More people than one page holds, in one LDAP add (accounts without a
# password, so disabled: the tests read them with a filter of their own).
for i in $(seq -w 1 600); do
  printf 'dn: CN=bulk%s,OU=People,DC=example,DC=test\nobjectClass: user\nsAMAccountName: bulk%s\nuserPrincipalName: bulk%s@example.test\ndisplayName: Bulk %s\n\n' "$i" "$i" "$i" "$i"
done >"$dir/bulk.ldif"
"${NS[@]}" ldapadd "${admin[@]}" -f "$dir/bulk.ldif" >/dev/null
# This Linux computer's account in the domain and its machine keytab.
# (An enabled account with a password: one made without is disabled and
# has no keys to export.)
"${NS[@]}" samba-tool computer create tphost --prepare-oldjoin "${C[@]}" >/dev/null
"${NS[@]}" samba-tool domain exportkeytab "$dir/machine.keytab" --principal='TPHOST$@EXAMPLE.TEST' "${C[@]}" >/dev/null
t3=$(date +%s)
echo "samba domain: provisioned in $((t1 - t0)) s, ready in $((t2 - t1)) s, populated in $((t3 - t2)) s"

set +e
"${NS[@]}" env KRB5_CONFIG="$dir/krb5.conf" KRB5_KTNAME="FILE:$dir/machine.keytab" \
  KRB5CCNAME="MEMORY:tp-test" LDAPTLS_CACERT="$dir/private/tls/ca.pem" "$prog" "$@"
rc=$?
set -e
echo "samba domain: tests took $(($(date +%s) - t3)) s"
exit $rc
