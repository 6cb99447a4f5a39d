# dh_soname(<var> <prefix>): the SONAME of the shared library that
# pkg_check_modules(<prefix> ...) found, read from its dynamic section, so
# that opening it at run time asks for the same library the build saw.
function(dh_soname var prefix)
    set(found "")
    foreach(lib IN LISTS ${prefix}_LINK_LIBRARIES)
        if(lib MATCHES "\\.so$")
            set(found "${lib}")
            break()
        endif()
    endforeach()
    if(NOT found)
        message(FATAL_ERROR "dh_soname: no shared library for ${prefix} (${${prefix}_LINK_LIBRARIES})")
    endif()
    find_program(DH_READELF NAMES readelf REQUIRED)
    execute_process(COMMAND ${DH_READELF} -d "${found}" OUTPUT_VARIABLE dynamic
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0 OR NOT dynamic MATCHES "Library soname: \\[([^]]+)\\]")
        message(FATAL_ERROR "dh_soname: no SONAME in ${found}")
    endif()
    set(${var} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

# dh_headers_of(<target> <imported>...): the include folders of libraries
# that <target> uses without linking them.
function(dh_headers_of target)
    foreach(lib IN LISTS ARGN)
        target_include_directories(${target} PRIVATE
            $<TARGET_PROPERTY:${lib},INTERFACE_INCLUDE_DIRECTORIES>)
    endforeach()
endfunction()
