# The API reference of the frame and of the test host (SeSdk::host), HTML
# made by Doxygen (Debian's doxygen; scripts/setup.sh installs it) from the
# SDK's headers, into the build tree and into the SDK's docs
# (share/doc/SeSdk/api/). Rebuilt when a header changes.
find_program(SE_DOXYGEN doxygen)
if(NOT SE_DOXYGEN)
  message(WARNING "doxygen is missing (Debian: doxygen; scripts/setup.sh installs it): "
                  "the SDK is built without its API reference")
  return()
endif()
set(SE_API_DIR ${CMAKE_BINARY_DIR}/api)
set(SE_API_MAIN ${CMAKE_CURRENT_LIST_DIR}/api-main.md)
configure_file(${CMAKE_CURRENT_LIST_DIR}/Doxyfile.in ${SE_API_DIR}/Doxyfile @ONLY)
set(se_api_inputs ${SE_API_MAIN} ${PROJECT_SOURCE_DIR}/se_sdk/SEModule_base.h
    ${PROJECT_SOURCE_DIR}/se_sdk/se_abi.h ${PROJECT_SOURCE_DIR}/se_sdk/se_entry.h
    ${PROJECT_SOURCE_DIR}/se_sdk/se_assertions.h ${PROJECT_SOURCE_DIR}/host/test_host.h
    ${PROJECT_SOURCE_DIR}/host/se_host.h)
add_custom_command(OUTPUT ${SE_API_DIR}/html/index.html
  COMMAND ${CMAKE_COMMAND} -E remove_directory ${SE_API_DIR}/html
  COMMAND ${SE_DOXYGEN} ${SE_API_DIR}/Doxyfile
  DEPENDS ${se_api_inputs} ${SE_API_DIR}/Doxyfile
  COMMENT "API reference of the frame (doxygen)" VERBATIM)
add_custom_target(se_api_docs ALL DEPENDS ${SE_API_DIR}/html/index.html)
install(DIRECTORY ${SE_API_DIR}/html/ DESTINATION share/doc/SeSdk/api)
