# What the two mingw-w64 toolchain files share; each sets
# CMAKE_SYSTEM_PROCESSOR and VORLIX_MINGW_TRIPLE first. The -posix compilers
# give test code std::thread and std::mutex, which the test SAPI, the speech
# model and GoogleTest (built for the Wine tests) need and the -win32 ones
# lack; every program is linked statically, so none needs a mingw run-time
# DLL (libgcc_s, libstdc++, libwinpthread) beside it. The module takes none
# of their default libraries at all (cmake/windows-module.cmake).
set(CMAKE_SYSTEM_NAME Windows)

find_program(CMAKE_C_COMPILER ${VORLIX_MINGW_TRIPLE}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER ${VORLIX_MINGW_TRIPLE}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER ${VORLIX_MINGW_TRIPLE}-windres REQUIRED)
find_program(VORLIX_OBJDUMP ${VORLIX_MINGW_TRIPLE}-objdump REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${VORLIX_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
