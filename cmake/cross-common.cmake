# What the two ARM toolchain files share: Debian's cross compilers (crossbuild-essential-*), the
# target's libraries from Debian's multiarch packages under /usr/lib/<triplet>, and the built
# programs run under qemu-user. The including file sets TEMPLOG_TRIPLET, CMAKE_SYSTEM_PROCESSOR
# and TEMPLOG_QEMU before including this one.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${TEMPLOG_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TEMPLOG_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${TEMPLOG_TRIPLET})

# pkg-config reads the target's .pc files only, never the build machine's. yaml-cpp's -dev
# package cannot be installed beside the build machine's (it is not multiarch), so
# scripts/cross-deps.sh unpacks it into the build folder; its .pc comes first.
# The compiler checks read this file again in folders of their own, in the same process: the
# environment is the main project's to set.
get_property(in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT in_try_compile)
  set(ENV{PKG_CONFIG_LIBDIR} "${CMAKE_BINARY_DIR}/cross-deps/lib/pkgconfig:\
/usr/lib/${TEMPLOG_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
endif()

# Test binaries (and gtest's discovery of their cases) run under qemu-user. The target's
# dynamic loader and libraries are the multiarch ones in /lib and /usr/lib/<triplet>, so qemu
# needs no -L.
find_program(TEMPLOG_QEMU_PATH ${TEMPLOG_QEMU} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${TEMPLOG_QEMU_PATH})

# Libraries and headers of the target only; programs (promtool, python3, bash) of the build
# machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
