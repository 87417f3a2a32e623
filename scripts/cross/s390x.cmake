# Cross build for a big-endian target (s390x), tests run under qemu-user.
# OVEK_SYSROOT names the folder that holds the target's libraries (unpacked
# -dev packages, see scripts/test-bigendian.sh); the compiler's own libc
# comes from the cross toolchain. Everything links statically so qemu needs
# no target loader.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(triplet s390x-linux-gnu)
set(CMAKE_C_COMPILER ${triplet}-gcc)
set(CMAKE_CXX_COMPILER ${triplet}-g++)

if(NOT DEFINED ENV{OVEK_SYSROOT})
  message(FATAL_ERROR "set OVEK_SYSROOT to the unpacked target libraries")
endif()
set(sysroot $ENV{OVEK_SYSROOT})

set(CMAKE_FIND_ROOT_PATH ${sysroot} /usr/${triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_LIBRARY_ARCHITECTURE ${triplet})
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

set(ENV{PKG_CONFIG_LIBDIR} ${sysroot}/usr/lib/${triplet}/pkgconfig:${sysroot}/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${sysroot})

set(flags "-isystem ${sysroot}/usr/include/${triplet} -isystem ${sysroot}/usr/include")
set(CMAKE_C_FLAGS_INIT "${flags}")
set(CMAKE_CXX_FLAGS_INIT "${flags}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -L${sysroot}/usr/lib/${triplet}")

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x)
