#!/bin/sh
# Makes a throwaway tree that stands for a panel server: configuration, key
# file, the panel's tar, a product root with the stand-in tools, an empty
# dumps directory.  Run the program with XRB_SYSROOT=<the tree>.
#   make-sandbox.sh DIR
set -eu
[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
root=$(mkdir -p "$1" && cd "$1" && pwd)

product="$root/usr/local/orx"
dumps="$root/var/lib/orx/dumps"
tmp="$root/tmp"

mkdir -p "$root/etc/orx/private" "$root/usr/lib64/orlax-9.0" "$root/var/lock/files" \
         "$root/var/halvardyn" "$root/etc/ssl/certs" "$product" "$dumps" "$tmp"
chmod 1777 "$tmp"
cp -R "$here/product-root/." "$product/"
find "$product" -name .keep -delete

cat > "$root/etc/orx/orx.conf" <<CONF
# Sandbox configuration
PRODUCT_ROOT_D $product
DUMP_D $dumps
DUMP_TMP_D $tmp
CONF

# A fresh symmetric key for encrypted stored values; never a real one.
if [ ! -s "$root/etc/orx/private/secret_key" ]; then
    head -c 32 /dev/urandom > "$root/etc/orx/private/secret_key"
    chmod 600 "$root/etc/orx/private/secret_key"
fi

ln -sf "$(command -v tar)" "$root/usr/lib64/orlax-9.0/hv-tar"
echo "$root"
