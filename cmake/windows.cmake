# The libraries of a Windows cross-build (see cmake/mingw-w64.cmake), under the
# same target names the Linux build gets from its packages.

# Boost is used for its headers only: Debian's headers, through a folder that
# holds nothing but them, so that no glibc header can leak into the build.
set(pellio_boost_include ${PROJECT_BINARY_DIR}/boost-include)
if(NOT EXISTS ${pellio_boost_include}/boost)
  file(MAKE_DIRECTORY ${pellio_boost_include})
  file(CREATE_LINK /usr/include/boost ${pellio_boost_include}/boost SYMBOLIC)
endif()
add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE ${pellio_boost_include})
# Asio's Windows parts need Winsock (and the system's random source for its
# pipes); every program here talks to the network.
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock bcrypt)

set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3.0 REQUIRED)
# OpenSSL's static libraries call into Winsock and the certificate store.
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt)

find_library(PELLIO_QRCODEGEN_LIB qrcodegen REQUIRED)
find_path(PELLIO_QRCODEGEN_INCLUDE qrcodegen.h REQUIRED)
add_library(PkgConfig::QRCODEGEN STATIC IMPORTED)
set_target_properties(PkgConfig::QRCODEGEN PROPERTIES IMPORTED_LOCATION ${PELLIO_QRCODEGEN_LIB}
                      INTERFACE_INCLUDE_DIRECTORIES ${PELLIO_QRCODEGEN_INCLUDE})

# expat and libzip are static libraries here: without these switches their
# headers declare every function as imported from a DLL.
find_package(EXPAT REQUIRED)
set_property(TARGET EXPAT::EXPAT APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS XML_STATIC)
find_library(PELLIO_LIBZIP_LIB zip REQUIRED)
find_path(PELLIO_LIBZIP_INCLUDE zip.h REQUIRED)
find_library(PELLIO_ZLIB_LIB NAMES libz.a REQUIRED)
add_library(PkgConfig::LIBZIP STATIC IMPORTED)
set_target_properties(PkgConfig::LIBZIP PROPERTIES IMPORTED_LOCATION ${PELLIO_LIBZIP_LIB}
                      INTERFACE_INCLUDE_DIRECTORIES ${PELLIO_LIBZIP_INCLUDE}
                      INTERFACE_COMPILE_DEFINITIONS ZIP_STATIC
                      INTERFACE_LINK_LIBRARIES "${PELLIO_ZLIB_LIB};advapi32;bcrypt")

# stb_image is one header; Debian's shared library of it has no MinGW build,
# so its implementation is compiled here, from the same header, through a
# folder that holds only it (no glibc header may leak in).
if(NOT EXISTS ${pellio_boost_include}/stb)
  file(CREATE_LINK /usr/include/stb ${pellio_boost_include}/stb SYMBOLIC)
endif()
# The project is C++ only; the header compiles as C++ as well.
file(WRITE ${PROJECT_BINARY_DIR}/stb_image_impl.cpp
     "#define STB_IMAGE_IMPLEMENTATION\n#include <stb/stb_image.h>\n")
add_library(pellio_stb_image STATIC ${PROJECT_BINARY_DIR}/stb_image_impl.cpp)
target_include_directories(pellio_stb_image SYSTEM PUBLIC ${pellio_boost_include})
target_compile_options(pellio_stb_image PRIVATE -w)  # not our code
add_library(PkgConfig::STB ALIAS pellio_stb_image)

# GoogleTest from Debian's sources of it, built with this compiler.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
if(NOT TARGET GTest::gtest)
  add_library(GTest::gtest ALIAS gtest)
  add_library(GTest::gmock ALIAS gmock)
endif()

# Windows 10 and later; no min/max macros to break std::min.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN UNICODE
                        _UNICODE)
# One self-contained .exe: the C++ runtime, libgcc and winpthreads linked in.
add_link_options(-static -static-libgcc -static-libstdc++)

# Programs carry a manifest (see cmake/windows-program.rc).
enable_language(RC)

# Test files that need what Wine cannot give: the POSIX system itself, the
# real Codex CLI, or children that are Linux programs (Python fakes, shells).
set(PELLIO_WINDOWS_SKIPPED_TESTS
    platform/platform_test.cpp
    codex/channel_fake_test.cpp codex/channel_process_test.cpp codex/channel_real_test.cpp
    codex/client_grants_test.cpp codex/client_real_test.cpp codex/client_handle_test.cpp
    codex/channel_records_test.cpp
    # Linux children (a crashing connector), a tmpfs for the full disk, and
    # the real Codex.
    codex/attachment_test.cpp codex/attachment_real_test.cpp codex/approvals_real_test.cpp
    codex/lookup_real_test.cpp codex/turns_real_test.cpp
    # Fixtures that write POSIX paths and make symbolic links (a stub under
    # Wine); the Windows path rules and a real project folder are tested by
    # codex/path_forms_test.cpp.
    codex/turns_test.cpp codex/approvals_test.cpp codex/approvals_fake_test.cpp
    codex/history_read_test.cpp codex/trust_test.cpp codex/attachment_turn_test.cpp
    companion/foundation_console_test.cpp companion/foundation_process_test.cpp
    companion/foundation_rules_test.cpp companion/foundation_state_test.cpp
    companion/wsclient_test.cpp companion/session_ready_hook_test.cpp
    companion/session_dispatch_test.cpp companion/session_test.cpp companion/session_fakehub.cpp
    companion/direct_test.cpp
    relay/hub_test.cpp relay/front_test.cpp relay/harness.cpp
    # The relay is a Linux server: its registry's modes and address rules
    # are checked there.
    relay/store_test.cpp relay/api_test.cpp)
