# 32-bit x86 Linux with the system g++ (Debian: g++-multilib) and the :i386 packages.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
# -m32 is part of the compiler command, on every compile and link line and in
# the compiler checks, so that a project's own CMAKE_CXX_FLAGS or linker flags
# (which replace the _INIT values) cannot drop it.
set(CMAKE_C_COMPILER gcc -m32)
set(CMAKE_CXX_COMPILER g++ -m32)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# Installed with the SDK, beside SeSdkConfig.cmake: find_package(SeSdk) finds
# the SDK this file came with.
if(EXISTS "${CMAKE_CURRENT_LIST_DIR}/SeSdkConfig.cmake")
  set(SeSdk_DIR "${CMAKE_CURRENT_LIST_DIR}")
endif()
