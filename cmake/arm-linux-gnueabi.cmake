# Cross build for the device: ARM EABI (soft float), Debian's
# g++-arm-linux-gnueabi. Static and stripped, so the binary needs nothing on
# the device. The libraries the agent links (libcrypto, libcrypt, iniparser)
# come from Debian's armel packages unpacked into OVEK_ARM_SYSROOT (see
# scripts/build-arm.sh), never installed on this machine.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)

# The compiler checks read this file again without the cache: the
# environment carries the sysroot to them.
if(NOT OVEK_ARM_SYSROOT)
  set(OVEK_ARM_SYSROOT $ENV{OVEK_ARM_SYSROOT})
endif()
set(ENV{OVEK_ARM_SYSROOT} ${OVEK_ARM_SYSROOT})
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabi ${OVEK_ARM_SYSROOT} ${OVEK_ARM_SYSROOT}/usr)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabi)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The architecture's own headers (openssl/configuration.h); the sysroot holds
# static archives only.
include_directories(SYSTEM ${OVEK_ARM_SYSROOT}/usr/include ${OVEK_ARM_SYSROOT}/usr/include/arm-linux-gnueabi)
set(ENV{PKG_CONFIG_LIBDIR} ${OVEK_ARM_SYSROOT}/usr/lib/arm-linux-gnueabi/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${OVEK_ARM_SYSROOT})

set(CMAKE_C_FLAGS_INIT "-Os -ffunction-sections -fdata-sections")
set(CMAKE_CXX_FLAGS_INIT "-Os -ffunction-sections -fdata-sections")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -s -Wl,--gc-sections")
# What the static libcrypto needs on this target (64-bit atomics, dlopen), at
# the end of every link line.
set(CMAKE_CXX_STANDARD_LIBRARIES "-latomic -ldl -lpthread")
set(CMAKE_C_STANDARD_LIBRARIES "-latomic -ldl -lpthread")
