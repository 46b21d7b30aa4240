# Cross build for the unit: 32-bit little-endian MIPS with Debian's cross
# toolchain; the target's libraries come from the sysroot that
# tools/install-deps.sh unpacks. Tests run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE mipsel-linux-gnu)

set(TAMZU_MIPSEL_SYSROOT /opt/tamzu-mipsel-sysroot CACHE PATH "mipsel libraries unpacked by install-deps.sh")
# The same environment variable as install-deps.sh's moves it (the cache
# entry is not seen everywhere a toolchain file is read).
if(DEFINED ENV{TAMZU_MIPSEL_SYSROOT})
  set(TAMZU_MIPSEL_SYSROOT $ENV{TAMZU_MIPSEL_SYSROOT})
endif()
set(CMAKE_FIND_ROOT_PATH ${TAMZU_MIPSEL_SYSROOT} /usr/mipsel-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} ${TAMZU_MIPSEL_SYSROOT}/usr/lib/mipsel-linux-gnu/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${TAMZU_MIPSEL_SYSROOT})

set(_libdir ${TAMZU_MIPSEL_SYSROOT}/usr/lib/mipsel-linux-gnu)
# Some of the libraries' own dependencies still install under /lib.
set(_rootlibdir ${TAMZU_MIPSEL_SYSROOT}/lib/mipsel-linux-gnu)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${_libdir}:${_rootlibdir}")
# The cross toolchain's own C library comes first: a multiarch libc6:mipsel
# elsewhere on the machine is a different build that must not be mixed in.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mipsel;-L;/usr/mipsel-linux-gnu;-E;LD_LIBRARY_PATH=/usr/mipsel-linux-gnu/lib:${_libdir}:${_rootlibdir})
