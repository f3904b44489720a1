# What both mingw-w64 toolchain files share; they set CMAKE_SYSTEM_PROCESSOR
# and PRISMORA_MINGW_TRIPLE first.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${PRISMORA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PRISMORA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${PRISMORA_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${PRISMORA_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config looks only in the cross sysroot: the build machine's .pc files
# (hidapi, libusb) describe Linux libraries.
set(ENV{PKG_CONFIG_LIBDIR} /usr/${PRISMORA_MINGW_TRIPLE}/lib/pkgconfig)
unset(ENV{PKG_CONFIG_PATH})

# Test programs run under Wine (tests and test discovery).
find_program(PRISMORA_WINE NAMES wine)
if(PRISMORA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PRISMORA_WINE})
endif()
