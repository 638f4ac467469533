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

# Run as a script (cmake -DGALVONY_UPDATE_PUBLIC_KEY=... -P GalvonyUpdateKey.cmake), it checks that value.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    cmake_minimum_required(VERSION 3.25)
    galvony_check_update_key("${GALVONY_UPDATE_PUBLIC_KEY}")
endif()
