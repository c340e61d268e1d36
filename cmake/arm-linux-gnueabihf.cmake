# Cross build for 32-bit ARM with hardware floating point (Debian's armhf: Raspberry Pi OS
# 32-bit, Raspberry Pi 2 and later):
#     cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_PROCESSOR arm)
set(TEMPLOG_TRIPLET arm-linux-gnueabihf)
set(TEMPLOG_QEMU qemu-arm-static)
# Debian 12's armhf has a 32-bit time_t and 32-bit file offsets unless a program asks for 64
# bits: templog writes Unix seconds, which overflow a 32-bit time_t on 2038-01-19, and its logs
# may pass 2 GiB. The top CMakeLists.txt checks that time_t has 64 bits.
set(CMAKE_C_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)
