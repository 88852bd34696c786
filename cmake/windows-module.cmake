# The Windows module: a PE DLL named exactly vorlix.tvz, exporting the two
# entry points by the ordinals of the module-definition file, with a
# VERSIONINFO resource and no run-time DLL of the compiler's own.
enable_language(RC)

configure_file(${PROJECT_SOURCE_DIR}/cmake/vorlix_version.h.in ${PROJECT_BINARY_DIR}/generated/vorlix_version.h @ONLY)

# vorlix_lean_code(target) and vorlix_lean_module(target): a module that
# carries only the code it calls and imports only what Windows 2000 has. The
# toolchain's C++ compiler may be a -posix one (the test programs need
# std::thread), and its default libraries would bring libstdc++ (operator new,
# the exception run time, the demangler) and libwinpthread (with imports such
# as GetTickCount64, which Windows XP lacks) into whatever it links. So the
# module's code is compiled without exceptions, type information and
# thread-safe static guards, which leaves no reference into libstdc++, and
# the module is linked with -nodefaultlibs against exactly the C run time's
# start-up code, libgcc's helpers, msvcrt and the system's import libraries.
# A map of the link (with cross references: which object needs which import)
# is kept beside the module for the contract check, which fails on any member
# of libstdc++, libsupc++, libgcc_eh or a thread library.
function(vorlix_lean_code target)
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti -fno-threadsafe-statics -ffunction-sections
                         -fdata-sections)
endfunction()
function(vorlix_lean_module target)
  vorlix_lean_code(${target})
  target_link_options(${target} PRIVATE -static -nodefaultlibs -s -Wl,--gc-sections -Wl,--no-undefined
                      # No link time in the headers: the same source gives the same module,
                      # so a package's checksum means its contents.
                      -Wl,--no-insert-timestamp
                      -Wl,-Map,$<TARGET_FILE:${target}>.map -Wl,--cref)
  # One group: the start-up code, mingwex and msvcrt refer to each other.
  target_link_libraries(${target} PRIVATE -Wl,--start-group mingw32 gcc mingwex msvcrt kernel32 user32 advapi32
                        ole32 winmm uuid -Wl,--end-group)
endfunction()

vorlix_lean_code(vorlix_core)
vorlix_lean_module(vorlix)

target_sources(vorlix PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/module/vorlix.def ${CMAKE_CURRENT_SOURCE_DIR}/module/version.rc)
target_include_directories(vorlix PRIVATE ${PROJECT_BINARY_DIR}/generated)
set_target_properties(vorlix PROPERTIES
  PREFIX ""
  SUFFIX ".tvz"
  OUTPUT_NAME vorlix
  # The import library is of no use to the host, which loads by path.
  ARCHIVE_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib
  LINK_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/module/vorlix.def)
