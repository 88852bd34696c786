# The Windows module: a PE DLL named exactly vorlix.tvz, exporting the two
# entry points by the ordinals of the module-definition file, with a
# VERSIONINFO resource and no run-time DLL of the compiler's own.
enable_language(RC)

configure_file(${PROJECT_SOURCE_DIR}/cmake/vorlix_version.h.in ${PROJECT_BINARY_DIR}/generated/vorlix_version.h @ONLY)

target_sources(vorlix PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/module/vorlix.def ${CMAKE_CURRENT_SOURCE_DIR}/module/version.rc)
target_include_directories(vorlix PRIVATE ${PROJECT_BINARY_DIR}/generated)
set_target_properties(vorlix PROPERTIES
  PREFIX ""
  SUFFIX ".tvz"
  OUTPUT_NAME vorlix
  # The import library is of no use to the host, which loads by path.
  ARCHIVE_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib
  LINK_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/module/vorlix.def)
# Static run times, also when the toolchain file is not ours (MSYS2): the host
# machine has only the system's DLLs.
target_link_options(vorlix PRIVATE -static -static-libgcc -static-libstdc++ -Wl,--no-undefined)
target_link_libraries(vorlix_core PUBLIC ole32 user32 advapi32 uuid)
