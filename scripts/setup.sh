#!/bin/sh
# Installs everything xrb-ras needs to build, run and test on Debian 12, and
# creates the panel's system account. Safe to run again.
set -eu

if [ "$(id -u)" -ne 0 ]; then
    echo "setup.sh must run as root" >&2
    exit 1
fi

export DEBIAN_FRONTEND=noninteractive

PACKAGES="
g++ cmake make pkg-config
libboost-dev libboost-program-options-dev libboost-regex-dev
libboost-filesystem-dev libboost-system-dev libboost-iostreams-dev
libboost-date-time-dev
libxml2-dev libxslt1-dev libssl-dev libcurl4-openssl-dev liblog4cpp5-dev
zlib1g-dev libjson-c-dev libidn-dev
libgtest-dev libxml2-utils
tar gzip perl openssl curl
python3 python3-pyftpdlib python3-openssl
vsftpd cron iproute2 util-linux passwd
libhiredis0.14 libmemcached11 libmemcachedutil2 libsodium23 libcap2 libacl1
libpcre2-8-0 libpcre2-posix3 libidn2-0 libncursesw6 libcrypt1
"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing="$missing $p"
    fi
done

if [ -n "$missing" ]; then
    # Never let a package start its own service (vsftpd would take port 21).
    # A policy file made here goes again however the installation ends.
    policy=/usr/sbin/policy-rc.d
    created_policy=0
    if [ ! -e "$policy" ]; then
        trap 'if [ "$created_policy" -eq 1 ]; then rm -f "$policy"; fi' EXIT
        trap 'exit 129' HUP
        trap 'exit 130' INT
        trap 'exit 143' TERM
        created_policy=1
        printf '#!/bin/sh\nexit 101\n' > "$policy"
        chmod 755 "$policy"
    fi
    apt-get update -q
    # shellcheck disable=SC2086
    apt-get install -y -q --no-install-recommends $missing
    if [ "$created_policy" -eq 1 ]; then
        rm -f "$policy"
        created_policy=0
    fi
fi

# proftpd and pure-ftpd, the tests' further production-grade FTP servers,
# conflict with the vsftpd package (and pure-ftpd with proftpd): their
# packages are unpacked, not installed, each into a directory the tests look
# in (their libraries above are ordinary packages).  unpack DIR "PACKAGES"
# FILE... unpacks when DIR holds another version than the candidate of the
# first package, and checks that each FILE (relative to DIR) is there.
unpack() {
    dir=$1
    packages=$2
    shift 2
    first=${packages%% *}
    version=$(apt-cache policy "$first" | sed -n 's/^ *Candidate: //p')
    if [ -z "$version" ] || [ "$version" = "(none)" ]; then
        apt-get update -q
        version=$(apt-cache policy "$first" | sed -n 's/^ *Candidate: //p')
    fi
    if [ "$(cat "$dir/.version" 2>/dev/null || true)" = "$version" ]; then
        return 0
    fi
    staging=$(mktemp -d /opt/xrb-test-unpack.XXXXXX 2>/dev/null || { mkdir -p /opt && mktemp -d /opt/xrb-test-unpack.XXXXXX; })
    trap 'rm -rf "$staging"' EXIT
    trap 'exit 129' HUP
    trap 'exit 130' INT
    trap 'exit 143' TERM
    chmod 755 "$staging"
    mkdir "$staging/debs" "$staging/tree"
    chown _apt "$staging/debs" 2>/dev/null || true
    # shellcheck disable=SC2086
    (cd "$staging/debs" && apt-get download -q $packages)
    for deb in "$staging"/debs/*.deb; do
        dpkg -x "$deb" "$staging/tree"
    done
    for file in "$@"; do
        test -e "$staging/tree/$file"
    done
    printf '%s\n' "$version" > "$staging/tree/.version"
    mkdir -p "$(dirname "$dir")"
    rm -rf "$dir"
    mv "$staging/tree" "$dir"
    rm -rf "$staging"
    trap - EXIT
}
unpack /opt/xrb-test/proftpd "proftpd-core proftpd-mod-crypto" usr/sbin/proftpd usr/lib/proftpd/mod_tls.so
unpack /opt/xrb-test/pure-ftpd "pure-ftpd" usr/sbin/pure-ftpd

# The panel's system user and group.
getent group orxadm >/dev/null || groupadd --system orxadm
getent passwd orxadm >/dev/null || useradd --system -g orxadm -d /nonexistent -s /usr/sbin/nologin orxadm
# Groups of hosted accounts used by the system user management.
getent group orxcln >/dev/null || groupadd --system orxcln
getent group orxserv >/dev/null || groupadd --system orxserv

exit 0
