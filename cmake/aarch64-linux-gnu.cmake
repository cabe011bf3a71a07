# Building for 64-bit ARM (a Raspberry Pi 4 or 5 under the 64-bit Raspberry Pi
# OS, which is Debian 12 for arm64) on a Debian 12 amd64 machine, from
# Debian's own packages: the cross compiler of crossbuild-essential-arm64, the
# arm64 -dev packages beside the amd64 ones (multiarch), Qt's build tools
# (moc, rcc) from the machine's own Qt, and qemu-user-static to run what was
# built. tools/build-arm64 installs all of it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Libraries, CMake packages and pkg-config files of the arm64 architecture.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "pkg-config for arm64")
set(QT_HOST_PATH /usr CACHE PATH "Qt's build tools, of this machine")
set(Qt6_DIR /usr/lib/aarch64-linux-gnu/cmake/Qt6 CACHE PATH "Qt for arm64")
# Tests and build steps run the arm64 programs through the emulator, with the
# arm64 libraries of this machine's own tree.
find_program(QEMU_AARCH64 qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_AARCH64} -L /)
