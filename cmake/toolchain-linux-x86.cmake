# 32-bit x86 Linux with the system g++ (Debian: g++-multilib) and the :i386 packages.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# Installed with the SDK, beside SeSdkConfig.cmake: find_package(SeSdk) finds
# the SDK this file came with.
if(EXISTS "${CMAKE_CURRENT_LIST_DIR}/SeSdkConfig.cmake")
  set(SeSdk_DIR "${CMAKE_CURRENT_LIST_DIR}")
endif()
