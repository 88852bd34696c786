# Release package of a Windows build: one zip per architecture,
#   vorlix-<version>-windows-<x86|x64>.zip
# with one top folder of the same name holding the module, the host stand-in,
# the integrator's guide and header, the license and a short read-me. Only the "runtime"
# component goes into the package, so nothing a test builds (the test SAPI
# server, the modules that break the contract) can slip in.
#
#   cpack --config <build>/CPackConfig.cmake -B <output folder>

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(VORLIX_PACKAGE_ARCH x64)
else()
  set(VORLIX_PACKAGE_ARCH x86)
endif()
set(VORLIX_PACKAGE_NAME vorlix-${PROJECT_VERSION}-windows-${VORLIX_PACKAGE_ARCH})

# The read-me names the version and the architecture it came with.
configure_file(${PROJECT_SOURCE_DIR}/docs/package-readme.txt ${PROJECT_BINARY_DIR}/package/README.txt @ONLY NEWLINE_STYLE CRLF)

# The built files as they are (no strip, no relink), so the packaged module is
# byte for byte the one the tests ran.
install(PROGRAMS $<TARGET_FILE:vorlix> $<TARGET_FILE:vorlix-host> DESTINATION . COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/docs/integrating.md ${PROJECT_SOURCE_DIR}/include/vorlix.h
              ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_BINARY_DIR}/package/README.txt
        DESTINATION . COMPONENT runtime)

# The integrator's header, include/vorlix.h, is written for its readers and
# checked against the driver at build time rather than generated from it: a
# generated one would read as a copy of the driver's class, and the driver's
# declarations could not carry the host's side (the object as the first
# argument, the x86 convention, the status codes, the bookmark message). The
# check compiles header_check.cpp against tts_interface.h (the positions in
# their declared order, and each one's type), table_slots.h (the positions by
# name) and the driver's constants; any difference stops the build of the
# module, and so also the package script's.
set(header_check ${PROJECT_BINARY_DIR}/header-check)
add_custom_command(OUTPUT ${header_check}/header_slots.inc
  COMMAND ${CMAKE_COMMAND} -DINTERFACE=${PROJECT_SOURCE_DIR}/src/interface/tts_interface.h
          -DOUT=${header_check}/header_slots.inc -P ${PROJECT_SOURCE_DIR}/tests/windows/package/header_slots.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/src/interface/tts_interface.h ${PROJECT_SOURCE_DIR}/tests/windows/package/header_slots.cmake
  COMMENT "The table positions of tts_interface.h, for the check of include/vorlix.h")
add_library(vorlix-header-check OBJECT ${PROJECT_SOURCE_DIR}/tests/windows/package/header_check.cpp
                                       ${header_check}/header_slots.inc)
target_include_directories(vorlix-header-check PRIVATE ${header_check} ${PROJECT_SOURCE_DIR}/include
                           ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/platform ${PROJECT_SOURCE_DIR}/tools/host)
add_dependencies(vorlix vorlix-header-check)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME vorlix)
set(CPACK_PACKAGE_VENDOR "the Vorlix developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "vorlix.tvz, a SAPI 5 text-to-speech driver module for the host")
set(CPACK_PACKAGE_FILE_NAME ${VORLIX_PACKAGE_NAME})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
# Install only the runtime component of this build, as one archive.
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};vorlix;runtime;/")
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_STRIP_FILES OFF)
include(CPack)
