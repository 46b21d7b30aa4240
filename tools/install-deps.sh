#!/bin/sh
# Installs every Debian package that building, testing, fuzzing, cross-building
# and benchmarking this tree needs. Safe to run again.
set -eu

if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: run as root (or through sudo)" >&2
    exit 1
fi

export DEBIAN_FRONTEND=noninteractive
APT="apt-get -y -q -o Dpkg::Use-Pty=0"

if ! dpkg --print-foreign-architectures | grep -qx mipsel; then
    dpkg --add-architecture mipsel
fi
$APT update

# Host build, tests, sanitizers, fuzzers and benchmarks.
$APT install --no-install-recommends \
    build-essential cmake pkg-config git \
    clang libclang-rt-14-dev llvm \
    libgtest-dev libgmock-dev libbenchmark-dev \
    libtinyxml-dev libcjson-dev \
    libx264-dev libjpeg62-turbo-dev libzbar-dev zbar-tools \
    iproute2 util-linux procps psmisc \
    ffmpeg qrencode lighttpd curl socat sox hyperfine time \
    python3

# Cross build for the unit (32-bit little-endian MIPS): Debian's cross
# toolchain and qemu-user, and the target's libraries unpacked into a sysroot
# of their own. (Installing the :mipsel -dev packages through dpkg ties them to
# the host's exact package versions, which the mipsel archive often lags.)
$APT install --no-install-recommends g++-mipsel-linux-gnu qemu-user
SYSROOT=/opt/tamzu-mipsel-sysroot
# zbar: its static library, whose scanner also calls D-Bus; libdbus-1-3 and
# the libraries under it are what a linked program then loads.
MIPSEL_DEBS="libtinyxml-dev libtinyxml2.6.2v5 libcjson-dev libcjson1 libgtest-dev libgmock-dev
    libx264-dev libx264-164 libjpeg62-turbo-dev libjpeg62-turbo
    libzbar-dev libdbus-1-3 libsystemd0 libcap2 libgcrypt20 libgpg-error0 liblz4-1 liblzma5 libzstd1"
stamp="$SYSROOT/.packages"
want=$(for p in $MIPSEL_DEBS; do apt-cache policy "$p:mipsel" | awk -v p="$p" '/Candidate:/ {print p "=" $2}'; done)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    work=$(mktemp -d)
    (cd "$work" && for p in $MIPSEL_DEBS; do apt-get download -q "$p:mipsel"; done)
    rm -rf "$SYSROOT"
    mkdir -p "$SYSROOT"
    for deb in "$work"/*.deb; do dpkg-deb -x "$deb" "$SYSROOT"; done
    # Libraries that a package keeps in /lib go beside the others too, where
    # the linker and qemu look (as on a merged-/usr system).
    if [ -d "$SYSROOT/lib/mipsel-linux-gnu" ]; then
        cp -a "$SYSROOT/lib/mipsel-linux-gnu/." "$SYSROOT/usr/lib/mipsel-linux-gnu/"
    fi
    rm -rf "$work"
    echo "$want" > "$stamp"
fi

echo "install-deps: done"
