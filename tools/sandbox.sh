#!/bin/sh
# Runs a command in private mount and network namespaces: tmpfs over /tamzu,
# /var, /tmp and /run, loopback up, /var/run pointing at /run. The programs
# keep their fixed paths and ports; nothing they write reaches the host.
#
#   tools/sandbox.sh [--lan] [--root DIR] -- command [args...]
#
# --lan     adds veth interfaces eth0 (192.168.1.23/24) and wlan0 (10.0.0.23/24)
#           whose peers lan0 (192.168.1.100) and lan1 (10.0.0.100) sit in the
#           network namespace "lan" (reach it with: ip netns exec lan ...).
# --root    copies the tree DIR over / once the tmpfs mounts are in place
#           (DIR/tamzu/data/sys.xml becomes /tamzu/data/sys.xml, ...).
# Directories under /tmp, /var or /run that the caller needs (the current
# directory, this tree, and TAMZU_SANDBOX_KEEP, colon-separated) stay visible.
# Needs root (CAP_SYS_ADMIN and CAP_NET_ADMIN).
set -eu

lan=0
root=""
while [ $# -gt 0 ]; do
    case "$1" in
        --lan) lan=1; shift ;;
        --root) root="$2"; shift 2 ;;
        --) shift; break ;;
        *) break ;;
    esac
done
[ $# -gt 0 ] || { echo "usage: $0 [--lan] [--root DIR] -- command..." >&2; exit 2; }

here=$(cd "$(dirname "$0")/.." && pwd -P)

if [ -z "${TAMZU_SANDBOX_INNER:-}" ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "sandbox: must run as root (private namespaces and tmpfs mounts)" >&2
        exit 77
    fi
    [ -d /tamzu ] || mkdir -p /tamzu
    [ -n "$root" ] && root=$(cd "$root" && pwd -P)
    set -- --_inner "$lan" "$root" "$(pwd -P)" "$@"
    exec env TAMZU_SANDBOX_INNER=1 unshare --mount --net --fork --propagation private "$here/tools/sandbox.sh" "$@"
fi

if [ "${1:-}" != "--_inner" ]; then
    # Already inside a sandbox: run the command there.
    exec "$@"
fi
lan=$2; root=$3; cwd=$4; shift 4

masked() {
    case "$1" in
        /tmp|/tmp/*|/var|/var/*|/run|/run/*|/tamzu|/tamzu/*) return 0 ;;
    esac
    return 1
}

# Hold every kept directory that a tmpfs would hide on a scratch tmpfs at
# /tamzu, then move it back into place over the new tmpfs.
mount -t tmpfs tmpfs /tamzu
keep_list=$(printf '%s\n%s\n%s\n' "$cwd" "$here" "$(echo "${TAMZU_SANDBOX_KEEP:-}" | tr ':' '\n')" | sort -u)
n=0
for d in $keep_list; do
    [ -d "$d" ] && masked "$d" || continue
    n=$((n + 1))
    mkdir -p "/tamzu/.hold/$n"
    mount --bind "$d" "/tamzu/.hold/$n"
done

for d in /var /tmp /run; do
    mount -t tmpfs -o mode=755 tmpfs "$d"
done
chmod 1777 /tmp
ln -s /run /var/run

n=0
for d in $keep_list; do
    [ -d "/tamzu/.hold/$((n + 1))" ] && masked "$d" || continue
    n=$((n + 1))
    mkdir -p "$d"
    mount --move "/tamzu/.hold/$n" "$d"
done
umount /tamzu
mount -t tmpfs -o mode=755 tmpfs /tamzu
mkdir -p /var/etc /var/log /var/tmp /tamzu/data /tamzu/etc /tamzu/config /tamzu/httpd /run/netns

# sysfs of this network namespace, so /sys/class/net shows its own interfaces.
mount -t sysfs sysfs /sys 2>/dev/null || true
ip link set lo up

if [ "$lan" = 1 ]; then
    ip netns add lan
    ip -n lan link set lo up
    ip link add eth0 type veth peer name lan0
    ip link set lan0 netns lan
    ip link add wlan0 type veth peer name lan1
    ip link set lan1 netns lan
    ip addr add 192.168.1.23/24 dev eth0
    ip addr add 10.0.0.23/24 dev wlan0
    ip link set eth0 up
    ip link set wlan0 up
    ip -n lan addr add 192.168.1.100/24 dev lan0
    ip -n lan addr add 10.0.0.100/24 dev lan1
    ip -n lan link set lan0 up
    ip -n lan link set lan1 up
    ip route add 224.0.0.0/4 dev eth0
    ip -n lan route add 224.0.0.0/4 dev lan0
fi

if [ -n "$root" ]; then
    cp -a "$root"/. /
fi

cd "$cwd"
export TAMZU_SANDBOX=1
exec "$@"
