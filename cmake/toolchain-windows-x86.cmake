# 32-bit Windows with mingw-w64 (Debian: g++-mingw-w64-i686). The posix
# threading variant, because GoogleTest needs std::mutex; -static keeps
# libwinpthread out of the DLLs' imports. Tests run under wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR wine)

# Installed with the SDK, beside SeSdkConfig.cmake: find_package(SeSdk) finds
# the SDK this file came with.
if(EXISTS "${CMAKE_CURRENT_LIST_DIR}/SeSdkConfig.cmake")
  set(SeSdk_DIR "${CMAKE_CURRENT_LIST_DIR}")
endif()
