#!/usr/bin/env bash
# Installs every Debian package that Tarnwey Print and its tests need.
# Non-interactive and idempotent: packages already present are skipped.
# Used by the README's set-up command and by .ci/run.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config clang-14 libclang-rt-14-dev clang-tidy-14
  # libraries
  libboost1.81-dev libssl-dev libcurl4-openssl-dev libcups2-dev libsnmp-dev
  libldap-dev libsasl2-dev libgmime-3.0-dev libre2-dev zlib1g-dev
  libfmt-dev googletest libgtest-dev libgmock-dev libbenchmark-dev libsystemd-dev
  # qpdf's library: the page counting program reads PDFs with it; qpdf's
  # own program makes the tests' PDF fixtures
  libqpdf-dev qpdf
  # real peers used by the tests and the demo site
  cups cups-ipp-utils cups-client cups-bsd dbus ghostscript
  snmpd snmp wrk socat netcat-openbsd iproute2 procps curl ca-certificates slowhttptest
  python3 chromium fonts-dejavu-core media-types
  # the service: systemd-analyze checks the unit, tmux drives the set-up;
  # the Debian package is checked by lintian
  systemd tmux lintian
  # the queues' announcements: the system's mDNS responder and its client
  # library; the tests run it in a network namespace of their own, never on
  # this machine's interfaces (the package's service is not started here)
  libavahi-client-dev avahi-daemon avahi-utils cups-filters
  # previews of held documents: Poppler renders PDFs, libpng writes the
  # pictures; the phone release's QR code, and zbar reads it back in tests
  poppler-utils libpng-dev libqrencode-dev zbar-tools
  # scans: copiers and the mail relay
  swaks libnet-ssleay-perl libio-socket-ssl-perl python3-aiosmtpd openssl
  # the directory: Kerberos for domain binds, slapd and its tools as the test directory
  libkrb5-dev libsasl2-modules-gssapi-mit slapd ldap-utils
  # a domain controller for the domain tests (in a network namespace)
  samba samba-ad-dc samba-ad-provision winbind krb5-user attr acl
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
  as_root=()
  if [ "$(id -u)" -ne 0 ]; then as_root=(sudo -E); fi
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # slapd without a directory of its own: the tests start theirs.
  echo 'slapd slapd/no_configuration boolean true' | "${as_root[@]}" debconf-set-selections
  # The responder is installed for the tests, which run it in network
  # namespaces of their own: where systemd runs, its service is masked
  # before the package comes, so that it never starts on this machine's own
  # interfaces. A site that wants its queues announced unmasks it
  # (docs/dns-sd.md).
  if [[ " ${missing[*]} " == *" avahi-daemon "* ]] && [ -d /run/systemd/system ]; then
    "${as_root[@]}" systemctl mask avahi-daemon.socket avahi-daemon.service >/dev/null 2>&1 || true
    echo "install-deps: avahi-daemon is installed for the tests and masked here (systemctl unmask avahi-daemon.socket avahi-daemon.service, then start it, to announce this computer's queues)"
  fi
  "${as_root[@]}" apt-get update -qq
  "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "install-deps: everything is installed"
fi

# promtool, Prometheus's own checker of the metrics text, without the
# Prometheus server and its service: taken out of Debian's prometheus
# package, which is downloaded, not installed.
if ! command -v promtool >/dev/null 2>&1; then
  as_root=()
  if [ "$(id -u)" -ne 0 ]; then as_root=(sudo -E); fi
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  (cd "$tmp" && { apt-get download -qq prometheus 2>/dev/null || { "${as_root[@]}" apt-get update -qq && apt-get download -qq prometheus; }; })
  dpkg-deb -x "$tmp"/prometheus_*.deb "$tmp/x"
  "${as_root[@]}" install -m 0755 "$tmp/x/usr/bin/promtool" /usr/local/bin/promtool
  echo "install-deps: promtool installed in /usr/local/bin"
fi
