#!/bin/sh
# Run by MaintainerScriptsTest inside a private mount namespace: lays an overlay over /etc
# whose changes land in WORK/upper, so that the package's scripts work on
# /etc/ld.so.preload and /etc/vaquor by their real names and the machine's own are never
# touched; it goes no further unless /etc is that overlay. Sets up the list from WORK/before
# (MODE, OWNER; no file: no list), the catalog from WORK/catalog and the installed list from
# WORK/installed (keeping the list's mode and owner, as the catalog's install does), then
# removes and purges the package. Leaves the list's "mode uid gid" (or "missing") in
# WORK/stat and its bytes in WORK/after. With WORK/full the overlay's changes go to a small
# file system that is full when the prerm runs; the prerm's exit code goes to WORK/prerm and
# the names of temporary files it left to WORK/left.
#
#   purge-in-namespace.sh WORK PRERM POSTRM MODE OWNER
set -eu
w=$1 prerm=$2 postrm=$3 mode=$4 owner=$5
mkdir -p "$w/upper" "$w/work"
if [ -e "$w/full" ]; then
    mount -t tmpfs -o size=256k none "$w/upper"
    mkdir "$w/upper/u" "$w/upper/w"
    upper=$w/upper/u work=$w/upper/w
else
    upper=$w/upper work=$w/work
fi
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$upper,workdir=$work" /etc
[ "$(stat -f -c %T /etc)" = overlayfs ] || { echo "/etc is not the overlay" >&2; exit 90; }

rm -rf /etc/ld.so.preload /etc/vaquor
mkdir /etc/vaquor
cp "$w/catalog" /etc/vaquor/catalog
if [ -e "$w/before" ]; then
    cp "$w/before" /etc/ld.so.preload
    chmod "$mode" /etc/ld.so.preload
    chown "$owner" /etc/ld.so.preload
    chmod "$mode" "$w/installed"
    chown "$owner" "$w/installed"
fi
mv "$w/installed" /etc/ld.so.preload

if [ -e "$w/full" ]; then
    dd if=/dev/zero of="$upper/filler" bs=4k 2>/dev/null || true
    status=0
    sh "$prerm" remove || status=$?
    echo "$status" >"$w/prerm"
    find /etc -maxdepth 1 -name 'ld.so.preload.*' >"$w/left"
    rm -rf /etc/vaquor
else
    sh "$prerm" remove
    sh "$postrm" purge
fi

if [ -e /etc/ld.so.preload ]; then
    stat -c '%a %u %g' /etc/ld.so.preload >"$w/stat"
    cp /etc/ld.so.preload "$w/after"
else
    echo missing >"$w/stat"
fi
[ ! -e /etc/vaquor ] || { echo "/etc/vaquor is left" >&2; exit 91; }
