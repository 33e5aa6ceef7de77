# Cross build for 64-bit Windows with Debian's mingw-w64 (posix thread model,
# which std::thread needs). Test programs run under Wine.
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(DEDU_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${DEDU_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DEDU_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${DEDU_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${DEDU_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs carry the C++ runtime and winpthread, so they run without DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

find_program(DEDU_WINE wine)
if(DEDU_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${DEDU_WINE})
endif()
