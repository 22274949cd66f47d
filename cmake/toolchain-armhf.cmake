# SPDX-License-Identifier: GPL-2.0-only
# Cross build for the terminal's CPU: 32-bit ARM, hard-float ABI, with
# Debian's crossbuild-essential-armhf and the armhf multiarch libraries
# (libgtest-dev:armhf, libgmock-dev:armhf, libpng-dev:armhf; scripts/arm-test.sh
# installs them). Programs built here run on the PC under qemu-arm: CTest and
# gtest_discover_tests start them through CMAKE_CROSSCOMPILING_EMULATOR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(UISVR_ARM_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${UISVR_ARM_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${UISVR_ARM_TRIPLE}-g++)
set(CMAKE_STRIP ${UISVR_ARM_TRIPLE}-strip)

# Debian multiarch: the armhf libraries and their CMake and pkg-config files
# live in /usr/lib/arm-linux-gnueabihf beside the host's, under the same root.
set(CMAKE_LIBRARY_ARCHITECTURE ${UISVR_ARM_TRIPLE})
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${UISVR_ARM_TRIPLE}/pkgconfig:/usr/share/pkgconfig)

# The cross toolchain's C library under the prefix goes with the loader taken
# from there. The multiarch C library that libgtest-dev:armhf brings along is
# another build, listed in the host's ld.so.cache, which the loader would read
# for want of one under the prefix: the library path keeps the pair together
# and still finds libpng and zlib in the multiarch directory.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /usr/${UISVR_ARM_TRIPLE} -E
                                  LD_LIBRARY_PATH=/usr/${UISVR_ARM_TRIPLE}/lib:/usr/lib/${UISVR_ARM_TRIPLE})
