# Cross build for the device: ARM EABI (soft float), Debian's
# g++-arm-linux-gnueabi. Stripped, and static by default, so the binary needs
# nothing on the device. With OVEK_ARM_STATIC off it is linked against the
# device's C library and loads the device's libcrypto at its first key
# agreement; the C++ runtime and the small libraries stay inside it. The
# libraries the agent links (libcrypto, libcrypt, iniparser, zlib) come from
# Debian's armel packages unpacked into OVEK_ARM_SYSROOT (see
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
if(NOT DEFINED OVEK_ARM_STATIC)
  if(DEFINED ENV{OVEK_ARM_STATIC})
    set(OVEK_ARM_STATIC $ENV{OVEK_ARM_STATIC})
  else()
    set(OVEK_ARM_STATIC ON)
  endif()
endif()
set(ENV{OVEK_ARM_STATIC} ${OVEK_ARM_STATIC})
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
if(OVEK_ARM_STATIC)
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -s -Wl,--gc-sections")
  # What the static libcrypto needs on this target (64-bit atomics, dlopen), at
  # the end of every link line.
  set(CMAKE_CXX_STANDARD_LIBRARIES "-latomic -ldl -lpthread")
  set(CMAKE_C_STANDARD_LIBRARIES "-latomic -ldl -lpthread")
else()
  # The device has its C library; the C++ runtime is not assumed.
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-s -Wl,--gc-sections -Wl,--as-needed -static-libstdc++ -static-libgcc")
  set(CMAKE_CXX_STANDARD_LIBRARIES "-ldl")
  set(CMAKE_C_STANDARD_LIBRARIES "-ldl")
endif()
