# Cross build of the Windows DLL with Debian's mingw-w64 GCC, posix thread
# model (std::thread and std::timed_mutex on winpthreads).
#   cmake -S . -B build/windows-x86_64 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(PRISMORA_MINGW_TRIPLE x86_64-w64-mingw32)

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
