# Cross build for the board (aarch64) with Debian's multiarch :arm64 packages.
# Unit tests run under qemu-aarch64 through CTest.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# The multiarch arm64 runtime (libc6:arm64, libstdc++6:arm64) serves the
# emulator; the cross toolchain's own copy under /usr/aarch64-linux-gnu hangs
# threaded programs under qemu-user.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
# Only the arm64 libraries: never link the build machine's.
set(CMAKE_IGNORE_PREFIX_PATH /usr/lib/x86_64-linux-gnu)
set(CMAKE_SYSTEM_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
