# Cross build for Debian armhf: 32-bit ARMv7 systems with hardware floating
# point (Raspberry Pi 2 and later on a 32-bit system). Not for ARMv6 boards
# (Pi 1, Zero, Zero W), which need a build on the board.
# Needs Debian's crossbuild-essential-armhf and the target's libraries
# (libmpdclient-dev:armhf and the like, after dpkg --add-architecture armhf).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(TELVO_CROSS_TRIPLET arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
