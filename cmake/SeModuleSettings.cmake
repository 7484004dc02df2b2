# What every module, and the frame it links, is compiled and linked with.
# The frame target se_sdk_settings carries these as usage requirements, so a
# module built outside this tree gets them by linking the frame; the root
# applies them to everything it builds.
#
# Plain IEEE single and double steps whatever x87 precision the host runs
# with: SSE2 arithmetic, no contraction into FMA, no fast-math.
if(MSVC)
  set(SE_MODULE_COMPILE_OPTIONS /arch:SSE2 /fp:precise)
  set(SE_MODULE_LINK_OPTIONS)
else()
  set(SE_MODULE_COMPILE_OPTIONS -msse2 -mfpmath=sse -ffp-contract=off -fno-fast-math)
  set(SE_MODULE_LINK_OPTIONS)
  if(WIN32)
    # A 32-bit Windows host guarantees only 4-byte stack alignment at the entries.
    list(APPEND SE_MODULE_COMPILE_OPTIONS -mstackrealign)
    # No libgcc, libstdc++ or libwinpthread DLLs beside the module.
    list(APPEND SE_MODULE_LINK_OPTIONS -static)
  endif()
endif()
