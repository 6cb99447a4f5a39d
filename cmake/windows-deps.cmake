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
