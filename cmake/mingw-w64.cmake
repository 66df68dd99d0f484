# Cross-builds the Windows programs on Debian with MinGW-w64 (posix threads,
# for std::thread and std::mutex) and runs what the build and the tests run
# under Wine. The libraries Debian does not package for MinGW (OpenSSL, the
# QR code library, expat, libzip) are built by scripts/windows-deps.sh under
# .tools/.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(PELLIO_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PELLIO_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PELLIO_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${PELLIO_MINGW}-windres)
set(CMAKE_AR ${PELLIO_MINGW}-ar)
set(CMAKE_RANLIB ${PELLIO_MINGW}-ranlib)

get_filename_component(PELLIO_WINDOWS_TOOLS "${CMAKE_CURRENT_LIST_DIR}/../.tools" ABSOLUTE)
set(CMAKE_FIND_ROOT_PATH /usr/${PELLIO_MINGW} ${PELLIO_WINDOWS_TOOLS}/mingw-openssl
    ${PELLIO_WINDOWS_TOOLS}/mingw-qrcodegen ${PELLIO_WINDOWS_TOOLS}/mingw-expat
    ${PELLIO_WINDOWS_TOOLS}/mingw-libzip)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test discovery and ctest start the test programs through Wine.
find_program(PELLIO_WINE wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PELLIO_WINE})
