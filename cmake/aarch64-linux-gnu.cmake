# Cross build for 64-bit ARM (Debian's arm64: Raspberry Pi 3, 4 and 5 with a 64-bit system):
#     cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(TEMPLOG_TRIPLET aarch64-linux-gnu)
set(TEMPLOG_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)
