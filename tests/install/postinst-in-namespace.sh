#!/bin/sh
# Run by MaintainerScriptsTest inside a private mount namespace: an overlay over /etc (its
# changes land in WORK/u) and a /run of its own that says systemd runs, so that the postinst
# starts the service through WORK/bin/systemctl (which answers "is-active" with the status
# in WORK/active and the start with the one in WORK/start) and works on /etc/ld.so.preload
# by its real name; the machine's own is never touched. The list is set up from WORK/before;
# its bytes after the postinst go to WORK/after ("missing" to WORK/stat when it went).
#
#   postinst-in-namespace.sh WORK POSTINST ARGS...
set -eu
w=$1 postinst=$2
shift 2
mkdir -p "$w/u" "$w/w" "$w/bin"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$w/u,workdir=$w/w" /etc
[ "$(stat -f -c %T /etc)" = overlayfs ] || { echo "/etc is not the overlay" >&2; exit 90; }
mount -t tmpfs none /run
mkdir -p /run/systemd/system
cat >"$w/bin/systemctl" <<SYSTEMCTL
#!/bin/sh
echo "\$*" >>"$w/log"
case "\$1" in
is-active) exit \$(cat "$w/active") ;;
start | try-restart) exit \$(cat "$w/start") ;;
esac
exit 0
SYSTEMCTL
chmod +x "$w/bin/systemctl"
rm -rf /etc/ld.so.preload /etc/vaquor
cp "$w/before" /etc/ld.so.preload
PATH="$w/bin:$PATH" sh "$postinst" "$@"
if [ -e /etc/ld.so.preload ]; then
    cp /etc/ld.so.preload "$w/after"
else
    echo missing >"$w/stat"
fi
