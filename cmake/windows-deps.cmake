# The Windows build's libraries: static archives from the prefix that
# scripts/build-windows-deps fills, under the same target names the Linux
# build gets from pkg-config.
set(DUSKHOLLOW_WIN_PREFIX "$ENV{DUSKHOLLOW_WIN_PREFIX}" CACHE PATH
    "Prefix of the cross-built Windows libraries")
if(NOT DUSKHOLLOW_WIN_PREFIX OR NOT EXISTS "${DUSKHOLLOW_WIN_PREFIX}/include")
    message(FATAL_ERROR "DUSKHOLLOW_WIN_PREFIX must name the prefix made by scripts/build-windows-deps")
endif()
set(p "${DUSKHOLLOW_WIN_PREFIX}")
list(APPEND CMAKE_FIND_ROOT_PATH "${p}")

function(dh_static_target name)
    cmake_parse_arguments(A "" "" "LIBS;SYSTEM;DEFINES" ${ARGN})
    add_library(${name} INTERFACE IMPORTED GLOBAL)
    set(files "")
    foreach(lib ${A_LIBS})
        find_library(lib_${lib} NAMES ${lib} PATHS "${p}/lib" "/usr/x86_64-w64-mingw32/lib"
                     NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
        list(APPEND files "${lib_${lib}}")
    endforeach()
    set_target_properties(${name} PROPERTIES
        INTERFACE_INCLUDE_DIRECTORIES "${p}/include"
        INTERFACE_LINK_LIBRARIES "${files};${A_SYSTEM}"
        INTERFACE_COMPILE_DEFINITIONS "${A_DEFINES}")
endfunction()

dh_static_target(PkgConfig::CURL LIBS curl
    SYSTEM ws2_32 crypt32 bcrypt secur32 advapi32 iphlpapi normaliz DEFINES CURL_STATICLIB)
dh_static_target(PkgConfig::BROTLIDEC LIBS brotlidec-static brotlicommon-static)
dh_static_target(PkgConfig::BROTLIENC LIBS brotlienc-static brotlicommon-static)
dh_static_target(PkgConfig::SODIUM LIBS sodium DEFINES SODIUM_STATIC)
dh_static_target(PkgConfig::LIBZIP LIBS zip z SYSTEM bcrypt advapi32)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${p}/include")

# The WebView2 SDK's headers. They include "EventToken.h", which mingw-w64
# spells in lower case; a one-line header bridges the two.
if(NOT EXISTS "${p}/include/webview2/WebView2.h")
    message(FATAL_ERROR "The WebView2 SDK is missing from ${p}: run scripts/build-windows-deps")
endif()
file(WRITE "${PROJECT_BINARY_DIR}/webview2-compat/EventToken.h" "#include <eventtoken.h>\n")
add_library(dh_webview2 INTERFACE IMPORTED GLOBAL)
set_target_properties(dh_webview2 PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${p}/include/webview2;${PROJECT_BINARY_DIR}/webview2-compat")
