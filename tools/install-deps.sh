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
    build-essential cmake ninja-build pkg-config git \
    clang libclang-rt-14-dev llvm \
    libgtest-dev libgmock-dev libbenchmark-dev \
    libtinyxml-dev libcjson-dev \
    libx264-dev libjpeg62-turbo-dev libzbar-dev zbar-tools \
    iproute2 util-linux procps psmisc \
    ffmpeg qrencode lighttpd curl socat sox hyperfine time valgrind \
    python3 \
    libavformat-dev libavcodec-dev libavutil-dev \
    python3-gi gir1.2-gst-rtsp-server-1.0 gstreamer1.0-tools \
    gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad

# Cross build for the unit (32-bit little-endian MIPS): Debian's cross
# toolchain and qemu-user, and the target's libraries unpacked into a sysroot
# of their own. (Installing the :mipsel -dev packages through dpkg ties them to
# the host's exact package versions, which the mipsel archive often lags.)
$APT install --no-install-recommends g++-mipsel-linux-gnu qemu-user
SYSROOT=${TAMZU_MIPSEL_SYSROOT:-/opt/tamzu-mipsel-sysroot}
# zbar: its static library, whose scanner also calls D-Bus; libdbus-1-3 and
# the libraries under it are what a linked program then loads.
MIPSEL_DEBS="libtinyxml-dev libtinyxml2.6.2v5 libcjson-dev libcjson1 libgtest-dev libgmock-dev
    libx264-dev libx264-164 libjpeg62-turbo-dev libjpeg62-turbo
    libavformat-dev libavcodec-dev libavutil-dev libswresample-dev
    libzbar-dev libdbus-1-3 libsystemd0 libcap2 libgcrypt20 libgpg-error0 liblz4-1 liblzma5 libzstd1"
# Target libraries whose whole run-time library closure is unpacked too (the
# RTSP client feed's libavformat pulls in every codec library of libavcodec).
# The cross toolchain brings its own C and C++ run-time libraries.
MIPSEL_CLOSURE="libavformat59"
MIPSEL_TOOLCHAIN_LIBS="libc6 libgcc-s1 libstdc++6 libatomic1 libgomp1"
for p in $(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
        --no-replaces --no-enhances $(for c in $MIPSEL_CLOSURE; do echo "$c:mipsel"; done) |
        sed -n 's/^\([^ <]*\):mipsel$/\1/p' | sort -u); do
    case " $MIPSEL_TOOLCHAIN_LIBS " in *" $p "*) continue ;; esac
    MIPSEL_DEBS="$MIPSEL_DEBS $p"
done
MIPSEL_DEBS=$(echo $MIPSEL_DEBS | tr ' ' '\n' | sort -u | tr '\n' ' ')
stamp="$SYSROOT/.packages"
# One apt-cache call for all of them: asking per package costs seconds each.
want=$(apt-cache policy $(for p in $MIPSEL_DEBS; do echo "$p:mipsel"; done) |
    awk '/^[^ ].*:$/ {p = $0; sub(/:$/, "", p); sub(/:mipsel$/, "", p)}
         /^  Candidate:/ {print p "=" $2}' | sort)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    work=$(mktemp -d)
    (cd "$work" && apt-get download -q $(for p in $MIPSEL_DEBS; do echo "$p:mipsel"; done))
    # Unpacked beside the old one and swapped in, so that a build running
    # meanwhile never sees half a sysroot.
    rm -rf "$SYSROOT.new" "$SYSROOT.old"
    mkdir -p "$SYSROOT.new"
    for deb in "$work"/*.deb; do dpkg-deb -x "$deb" "$SYSROOT.new"; done
    # Libraries that a package keeps in /lib go beside the others too, where
    # the linker and qemu look (as on a merged-/usr system).
    if [ -d "$SYSROOT.new/lib/mipsel-linux-gnu" ]; then
        cp -a "$SYSROOT.new/lib/mipsel-linux-gnu/." "$SYSROOT.new/usr/lib/mipsel-linux-gnu/"
    fi
    rm -rf "$work"
    echo "$want" > "$SYSROOT.new/.packages"
    if [ -d "$SYSROOT" ]; then mv "$SYSROOT" "$SYSROOT.old"; fi
    mv "$SYSROOT.new" "$SYSROOT"
    rm -rf "$SYSROOT.old"
fi

echo "install-deps: done"
