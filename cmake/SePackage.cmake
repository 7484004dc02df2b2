# The SDK as an installed CMake package and as an archive per platform:
#   include/se_sdk/          the frame's headers
#   include/host/            the test host's headers (SeSdk::host, host/CMakeLists.txt)
#   lib/                     the frame, revisions 1 and 2, and the test host
#   lib/cmake/SeSdk/         package files, se_add_module, toolchain files
#   bin/                     sehost; on linux-x86 also the plugin bridge
#   lib/se-modules/          the two shipped module libraries
#   share/doc/SeSdk/         the SDK's README, the guide, the patch reference, example
#                            module projects and patch, LICENSE, api/ (SeApiDocs.cmake)
#   README.md                the archives only: a pointer to share/doc/SeSdk/README.md
# The frame's own rules are in se_sdk/CMakeLists.txt.
include(CMakePackageConfigHelpers)
set(se_package_dir lib/cmake/SeSdk)
set(se_doc_dir share/doc/SeSdk)

install(EXPORT SeSdkTargets NAMESPACE SeSdk:: DESTINATION ${se_package_dir})
configure_package_config_file(cmake/SeSdkConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/SeSdkConfig.cmake INSTALL_DESTINATION ${se_package_dir})
# The platform check is the config file's, with a clearer message than the
# version file's pointer-size check.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/SeSdkConfigVersion.cmake
  COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/SeSdkConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/SeSdkConfigVersion.cmake
  cmake/SeModule.cmake
  cmake/toolchain-linux-x86.cmake
  cmake/toolchain-windows-x86.cmake
  DESTINATION ${se_package_dir})

if(TARGET sehost)
  install(TARGETS sehost RUNTIME DESTINATION bin)
endif()
# The plugin bridge beside sehost, where `sehost lv2` and `sehost ladspa` look
# for it: the 32-bit plugin, and the 64-bit plugin with its 32-bit helper.
if(TARGET se_bridge)
  install(TARGETS se_bridge LIBRARY DESTINATION bin)
endif()
if(TARGET se-bridge-helper)
  install(TARGETS se-bridge-helper RUNTIME DESTINATION bin)
endif()
if(TARGET se_bridge64)
  install(PROGRAMS ${SE_BIN_DIR}/se_bridge64.so DESTINATION bin)
endif()
foreach(deliverable se_echoline Module)
  if(TARGET ${deliverable})
    install(FILES $<TARGET_FILE:${deliverable}> DESTINATION lib/se-modules)
  endif()
endforeach()
# The SDK's own docs and the example projects they teach from; the two
# shipped modules' sources build on their own against the SDK.
install(FILES docs/sdk.md DESTINATION ${se_doc_dir} RENAME README.md)
install(FILES docs/writing-a-module.md docs/patch.md LICENSE DESTINATION ${se_doc_dir})
install(DIRECTORY examples/ DESTINATION ${se_doc_dir}/examples PATTERN patches EXCLUDE)
# The example patches name the modules where the repository's build puts
# them (dist/linux-x86/); the SDK's copies name them where the SDK holds
# them, lib/se-modules/, five levels above share/doc/SeSdk/examples/patches/.
file(GLOB se_patches CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/examples/patches/*.json)
foreach(patch ${se_patches})
  get_filename_component(patch_name ${patch} NAME)
  file(READ ${patch} patch_text)
  string(REPLACE "\"../../dist/{platform}/" "\"../../../../../lib/se-modules/" patch_text
         "${patch_text}")
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/sdk-patches/${patch_name} CONTENT "${patch_text}")
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/sdk-patches/${patch_name}
          DESTINATION ${se_doc_dir}/examples/patches)
endforeach()
install(DIRECTORY modules/delay/ DESTINATION ${se_doc_dir}/examples/delay)
install(DIRECTORY modules/waveshaper/ DESTINATION ${se_doc_dir}/examples/waveshaper)

set(CPACK_PACKAGE_NAME se-sdk)
set(CPACK_PACKAGE_VENDOR "se modules")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Module frame, CMake package and offline host for se modules")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME se-sdk-${PROJECT_VERSION}-${SE_PLATFORM})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR TGZ)
endif()
set(CPACK_SOURCE_GENERATOR "")
# An archive's top directory holds a README.md that points to the SDK's docs;
# an install into a prefix has only share/doc/SeSdk/.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/SeArchiveReadme.cmake)
include(CPack)
