# dh_add_flavour(<name> [SITE_URL url] [UPDATE_ENDPOINT url] [UPDATE_PUBKEY key]
#                [UPDATE_NEXT_PUBKEY key] [UPDATER_CONFIG json] [FRONTEND_DIST dir] [BUNDLE_TYPE code]
#                [UPDATE_CA pem-file] [INSTALL_SCOPE perUser|perMachine]
#                [REQUIRE_SIGNED_MANIFEST ON|OFF])
#
# Makes the static library dh_flavour_<name>: the build-time constants, the
# embedded front end and the window icon that one build of the program carries.
# Arguments left out take the DUSKHOLLOW_* cache values. Tests use this to build
# flavours pointed at their own servers and pages.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_program(BROTLI_TOOL brotli REQUIRED)

function(dh_add_flavour name)
    # UPDATE_CA is never a cache setting: only a flavour made for a host of
    # its own (the loopback demo) trusts anything but the system's roots.
    cmake_parse_arguments(F "" "SITE_URL;UPDATE_ENDPOINT;UPDATE_PUBKEY;UPDATE_NEXT_PUBKEY;UPDATER_CONFIG;FRONTEND_DIST;BUNDLE_TYPE;UPDATE_CA;INSTALL_SCOPE;REQUIRE_SIGNED_MANIFEST" "" ${ARGN})
    foreach(var SITE_URL UPDATE_ENDPOINT UPDATE_PUBKEY UPDATE_NEXT_PUBKEY FRONTEND_DIST BUNDLE_TYPE
                INSTALL_SCOPE REQUIRE_SIGNED_MANIFEST)
        if(NOT DEFINED F_${var})
            set(F_${var} "${DUSKHOLLOW_${var}}")
        endif()
    endforeach()
    if(NOT DEFINED F_UPDATER_CONFIG)
        set(F_UPDATER_CONFIG "${DUSKHOLLOW_UPDATER_CONFIG}")
    endif()

    if(NOT F_BUNDLE_TYPE MATCHES "^[A-Z][A-Z][A-Z]$")
        message(FATAL_ERROR "flavour ${name}: BUNDLE_TYPE must be three capital letters, not '${F_BUNDLE_TYPE}'")
    endif()
    if(NOT F_INSTALL_SCOPE MATCHES "^(perUser|perMachine)$")
        message(FATAL_ERROR "flavour ${name}: INSTALL_SCOPE must be perUser or perMachine, not '${F_INSTALL_SCOPE}'")
    endif()
    if(NOT "${F_UPDATER_CONFIG}" STREQUAL "")
        string(JSON _type ERROR_VARIABLE _err TYPE "${F_UPDATER_CONFIG}")
        if(_err OR NOT _type STREQUAL "OBJECT")
            message(FATAL_ERROR "flavour ${name}: UPDATER_CONFIG must be a JSON object: ${_err}")
        endif()
    endif()
    foreach(var SITE_URL UPDATE_ENDPOINT UPDATE_PUBKEY UPDATE_NEXT_PUBKEY UPDATER_CONFIG)
        if(F_${var} MATCHES "\n")
            message(FATAL_ERROR "flavour ${name}: ${var} must be one line")
        endif()
    endforeach()

    set(dir "${CMAKE_BINARY_DIR}/flavours/${name}")
    set(settings "${dir}/settings.txt")
    # Rewritten only when a value changes, so a changed setting rebuilds
    # exactly this flavour.
    file(CONFIGURE OUTPUT "${settings}" CONTENT
"SITE_URL=${F_SITE_URL}
UPDATE_ENDPOINT=${F_UPDATE_ENDPOINT}
UPDATE_PUBKEY=${F_UPDATE_PUBKEY}
UPDATE_NEXT_PUBKEY=${F_UPDATE_NEXT_PUBKEY}
UPDATER_CONFIG=${F_UPDATER_CONFIG}
BUNDLE_TYPE=${F_BUNDLE_TYPE}
UPDATE_CA=${F_UPDATE_CA}
INSTALL_SCOPE=${F_INSTALL_SCOPE}
REQUIRE_SIGNED_MANIFEST=${F_REQUIRE_SIGNED_MANIFEST}
" @ONLY)

    file(GLOB_RECURSE dist_files CONFIGURE_DEPENDS "${F_FRONTEND_DIST}/*")
    set(icon "${PROJECT_SOURCE_DIR}/resources/icons/32x32.png")
    set(out "${dir}/flavour.cpp")
    add_custom_command(
        OUTPUT "${out}"
        COMMAND Python3::Interpreter "${PROJECT_SOURCE_DIR}/cmake/gen_flavour.py"
                "${settings}" "${F_FRONTEND_DIST}" "${icon}" "${out}"
        DEPENDS "${PROJECT_SOURCE_DIR}/cmake/gen_flavour.py" "${PROJECT_SOURCE_DIR}/cmake/genutil.py" "${settings}" "${icon}" ${dist_files} ${F_UPDATE_CA}
        COMMENT "Generating flavour ${name}"
        VERBATIM)
    add_library(dh_flavour_${name} STATIC "${out}")
    target_link_libraries(dh_flavour_${name} PRIVATE dh_warnings)
    target_link_libraries(dh_flavour_${name} PUBLIC dh_context)
endfunction()

# dh_test_key(<dir> <var>): a minisign key pair without a password in <dir>,
# made once per build folder; <var> gets the public key file as Base64, the
# form a flavour's updater settings take.
function(dh_test_key dir var)
    if(NOT EXISTS ${dir}/key.pub)
        file(MAKE_DIRECTORY ${dir})
        execute_process(COMMAND minisign -G -W -p ${dir}/key.pub -s ${dir}/key.sec
                        INPUT_FILE /dev/null OUTPUT_QUIET ERROR_QUIET RESULT_VARIABLE rc)
        if(NOT rc EQUAL 0)
            message(FATAL_ERROR "minisign could not make a test key in ${dir}")
        endif()
    endif()
    dh_file_base64(${dir}/key.pub key)
    set(${var} "${key}" PARENT_SCOPE)
endfunction()

# dh_file_base64(<file> <var>): the file's bytes as Base64, in <var>.
function(dh_file_base64 file var)
    execute_process(COMMAND ${Python3_EXECUTABLE} -c
        "import base64,sys; print(base64.b64encode(open(sys.argv[1],'rb').read()).decode())"
        ${file} OUTPUT_VARIABLE text OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(${var} "${text}" PARENT_SCOPE)
endfunction()
