# Cross build for Debian arm64: 64-bit Raspberry Pi OS and most boards.
# Needs Debian's crossbuild-essential-arm64 and the target's libraries
# (libmpdclient-dev:arm64 and the like, after dpkg --add-architecture arm64).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(TELVO_CROSS_TRIPLET aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
