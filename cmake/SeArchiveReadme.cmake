# Run by CPack before it packs an archive: a README.md at the archive's top
# that points to the SDK's own docs inside.
file(WRITE "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/README.md"
  "# ${CPACK_PACKAGE_FILE_NAME}\n\n"
  "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}. The SDK's README is\n"
  "[share/doc/SeSdk/README.md](share/doc/SeSdk/README.md): what this directory holds, what\n"
  "`SE_SDK_LINUX` and `SE_SDK_WINDOWS` are, and where the guide to writing a module is.\n\n"
  "Licence: MIT, in [share/doc/SeSdk/LICENSE](share/doc/SeSdk/LICENSE).\n")
