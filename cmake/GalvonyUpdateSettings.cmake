# The update key build setting is a 72-byte P-256 public key blob written as 144 hex digits, nothing
# between them: "ECS1" (45 43 53 31), the little-endian length 32 (20 00 00 00), then the point's X and
# Y, 32 bytes each. Anything else (base64, PEM, a key of another curve) would build a program that
# refuses every update, so configuring stops instead.
function(galvony_check_update_key key)
    set(format "144 hex digits and nothing else: 4543533120000000 (\"ECS1\" and the length 32), then the P-256 "
               "public key's X and Y, 64 hex digits each")
    string(CONCAT format ${format})
    string(LENGTH "${key}" length)
    if(NOT key MATCHES "^[0-9A-Fa-f]*$")
        message(FATAL_ERROR "GALVONY_UPDATE_PUBLIC_KEY is not a hex key blob; it must be ${format}.")
    endif()
    if(NOT length EQUAL 144)
        message(FATAL_ERROR "GALVONY_UPDATE_PUBLIC_KEY has ${length} hex digits; it must be ${format}.")
    endif()
    string(TOLOWER "${key}" lower)
    if(NOT lower MATCHES "^4543533120000000")
        message(FATAL_ERROR "GALVONY_UPDATE_PUBLIC_KEY does not start with 4543533120000000; it must be ${format}.")
    endif()
endfunction()

# The update host build setting is the bare host name of the update site, with an optional port:
# the program builds "https://<host>/update/..." from it. A scheme, a path or a trailing slash would
# build a program whose every check fails, so configuring stops instead.
function(galvony_check_update_host host)
    set(format "a host name and nothing else, such as updates.example.com: letters, digits and hyphens in labels "
               "of at most 63 characters joined by dots, optionally followed by a port as :443")
    string(CONCAT format ${format})
    set(label "[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?")
    if(NOT host MATCHES "^${label}(\\.${label})*(:[0-9]+)?$")
        message(FATAL_ERROR "GALVONY_UPDATE_HOST \"${host}\" is not a host name; it must be ${format}.")
    endif()
    string(REGEX REPLACE ":[0-9]+$" "" name "${host}")
    string(LENGTH "${name}" length)
    if(length GREATER 253)
        message(FATAL_ERROR "GALVONY_UPDATE_HOST \"${host}\" is too long a host name; it must be ${format}.")
    endif()
    string(REPLACE "." ";" labels "${name}")
    foreach(part IN LISTS labels)
        string(LENGTH "${part}" part_length)
        if(part_length GREATER 63)
            message(FATAL_ERROR "GALVONY_UPDATE_HOST \"${host}\" has a label longer than 63; it must be ${format}.")
        endif()
    endforeach()
    if(host MATCHES ":([0-9]+)$")
        if(CMAKE_MATCH_1 LESS 1 OR CMAKE_MATCH_1 GREATER 65535)
            message(FATAL_ERROR "GALVONY_UPDATE_HOST \"${host}\" has no valid port; it must be ${format}.")
        endif()
    endif()
endfunction()

# Run as a script (cmake -DGALVONY_UPDATE_PUBLIC_KEY=... or -DGALVONY_UPDATE_HOST=... -P
# GalvonyUpdateSettings.cmake), it checks the value given.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    cmake_minimum_required(VERSION 3.25)
    if(DEFINED GALVONY_UPDATE_PUBLIC_KEY)
        galvony_check_update_key("${GALVONY_UPDATE_PUBLIC_KEY}")
    endif()
    if(DEFINED GALVONY_UPDATE_HOST)
        galvony_check_update_host("${GALVONY_UPDATE_HOST}")
    endif()
endif()
