# se_add_module(<target> REVISION <1|2> [OUTPUT_NAME <name>] [DIST] SOURCES <files>...)
#
# A module library on the frame of the given revision, exporting only `main`
# (a module-definition file on Windows, a version script on ELF). Works the
# same inside this tree, from an add_subdirectory of a checkout and from the
# installed package (find_package(SeSdk)). DIST puts the library into this
# tree's dist/<platform>/ as a deliverable; elsewhere it has no effect.
#
# The link requires the marker that SE_MODULE_ENTRY defines, so a library
# whose sources lack the macro fails to link with a message that names it.

# Single-configuration builds of a module are Release unless chosen otherwise.
if(NOT CMAKE_CONFIGURATION_TYPES AND NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Release CACHE STRING "Build type (Release, Debug, RelWithDebInfo)" FORCE)
endif()

function(se_add_module target)
  cmake_parse_arguments(ARG "DIST" "REVISION;OUTPUT_NAME" "SOURCES" ${ARGN})
  if(NOT ARG_REVISION MATCHES "^[12]$")
    message(FATAL_ERROR "se_add_module(${target}): give REVISION 1 or REVISION 2 "
                        "(got \"${ARG_REVISION}\")")
  endif()
  if(NOT ARG_SOURCES OR ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "se_add_module(${target}): usage: se_add_module(<target> REVISION <1|2> "
                        "[OUTPUT_NAME <name>] [DIST] SOURCES <files>...)")
  endif()
  # Defined by SE_MODULE_ENTRY (se_entry.h).
  set(SE_MODULE_ENTRY_MARKER se_module_entry_missing__add_SE_MODULE_ENTRY)
  # Installed, the link files lie beside this file; in a checkout, in se_sdk/.
  set(link_files ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  if(NOT EXISTS ${link_files}/se_module.def)
    get_filename_component(link_files ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../se_sdk ABSOLUTE)
  endif()

  add_library(${target} SHARED ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE SeSdk::se_sdk_r${ARG_REVISION})
  if(NOT ARG_OUTPUT_NAME)
    set(ARG_OUTPUT_NAME ${target})
  endif()
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    OUTPUT_NAME ${ARG_OUTPUT_NAME}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  if(ARG_DIST AND SE_DIST_DIR)
    set_target_properties(${target} PROPERTIES
      LIBRARY_OUTPUT_DIRECTORY ${SE_DIST_DIR}
      RUNTIME_OUTPUT_DIRECTORY ${SE_DIST_DIR})
  endif()
  if(MSVC)
    target_sources(${target} PRIVATE ${link_files}/se_module.def)
    target_link_options(${target} PRIVATE /INCLUDE:_${SE_MODULE_ENTRY_MARKER})
    set_target_properties(${target} PROPERTIES SUFFIX ".dll")
  elseif(WIN32)
    target_sources(${target} PRIVATE ${link_files}/se_module.def)
    # Shipped without the debug sections of the static runtime. C names on
    # 32-bit Windows carry a leading underscore.
    target_link_options(${target} PRIVATE -s -Wl,--require-defined=_${SE_MODULE_ENTRY_MARKER})
    set_target_properties(${target} PROPERTIES SUFFIX ".dll")
  else()
    target_link_options(${target} PRIVATE
      -Wl,--version-script=${link_files}/se_module.map -Wl,-z,defs -Wl,-z,text
      -Wl,--require-defined=${SE_MODULE_ENTRY_MARKER})
    set_target_properties(${target} PROPERTIES SUFFIX ".so"
                                               LINK_DEPENDS ${link_files}/se_module.map)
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
  target_link_libraries(${target} PUBLIC SeSdk::se_sdk_r${ARG_REVISION})
  set_target_properties(${target} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  if(NOT MSVC)
    target_compile_options(${target} PRIVATE -fno-exceptions)
  endif()
endfunction()
