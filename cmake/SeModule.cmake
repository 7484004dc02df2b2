# se_add_module(<target> REVISION <1|2> [OUTPUT_NAME <name>] [DIST] SOURCES <files>...)
#
# A module library on the frame of the given revision, exporting only `main`.
# DIST puts it into dist/<platform>/ as a deliverable; otherwise it lands in
# the build's bin/ beside the tests.
function(se_add_module target)
  cmake_parse_arguments(ARG "DIST" "REVISION;OUTPUT_NAME" "SOURCES" ${ARGN})
  add_library(${target} SHARED ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE se_sdk_r${ARG_REVISION})
  if(NOT ARG_OUTPUT_NAME)
    set(ARG_OUTPUT_NAME ${target})
  endif()
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    OUTPUT_NAME ${ARG_OUTPUT_NAME}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  if(ARG_DIST)
    set_target_properties(${target} PROPERTIES
      LIBRARY_OUTPUT_DIRECTORY ${SE_DIST_DIR}
      RUNTIME_OUTPUT_DIRECTORY ${SE_DIST_DIR})
  endif()
  if(WIN32)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/se_sdk/se_module.def)
    if(NOT MSVC)
      # Shipped without the debug sections of the static runtime.
      target_link_options(${target} PRIVATE -s)
    endif()
    set_target_properties(${target} PROPERTIES SUFFIX ".dll")
  else()
    target_link_options(${target} PRIVATE
      -Wl,--version-script=${PROJECT_SOURCE_DIR}/se_sdk/se_module.map -Wl,-z,defs -Wl,-z,text)
    set_target_properties(${target} PROPERTIES SUFFIX ".so")
  endif()
  if(NOT MSVC)
    target_compile_options(${target} PRIVATE -fno-exceptions)
  endif()
endfunction()

# se_add_module_code(<target> REVISION <1|2> SOURCES <files>...)
#
# A module's class as a static library, without the `main` export, so that the
# module library, benchmarks and fuzzers link the same code.
function(se_add_module_code target)
  cmake_parse_arguments(ARG "" "REVISION" "SOURCES" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC se_sdk_r${ARG_REVISION})
  set_target_properties(${target} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  if(NOT MSVC)
    target_compile_options(${target} PRIVATE -fno-exceptions)
  endif()
endfunction()
