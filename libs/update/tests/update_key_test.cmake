# The update key check that configuring runs, given the forms a publisher may write: each case runs
# the check in a cmake of its own and compares whether it stops and with what message.
# Run: cmake -DCHECK=<path of GalvonyUpdateKey.cmake> -P update_key_test.cmake
cmake_minimum_required(VERSION 3.25)

set(x "3e370a87ba78398ff050977941612faf6688935c1a828ed3c92f2cff4c1f3588")
set(y "1d7b307e2f2d0c775fcf074ffaa15de665e1e685c3eeacfdfc00c1ea800895a2")
set(good "4543533120000000${x}${y}")
string(TOUPPER "${good}" upper)
string(SUBSTRING "${good}" 0 142 short)

# name | value | expected message, empty when the key is taken
set(cases
    "hex blob|${good}|"
    "upper-case hex blob|${upper}|"
    "base64 of the same blob|RUNTMSAAAAA+NwqHung5j/BQl3lBYS+vZoiTXBqCjtPJLyz/TB81iB17MH4vLQx3X88HT/qhXeZl4eaFw+6s/fwAweqACJWi|is not a hex key blob"
    "hex with blanks|4543533120000000 ${x} ${y}|is not a hex key blob"
    "empty|-|has 0 hex digits"
    "one byte short|${short}|has 142 hex digits"
    "bare point without the header|04${x}${y}ffffffffffffff|does not start with 4543533120000000"
    "private key blob header|4543533220000000${x}${y}|does not start with 4543533120000000"
    "P-384 public key header|4543533330000000${x}${y}|does not start with 4543533120000000")

set(failures 0)
foreach(entry IN LISTS cases)
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 0 name)
    list(GET fields 1 value)
    list(LENGTH fields count)
    set(expected "")
    if(count GREATER 2)
        list(GET fields 2 expected)
    endif()
    if(value STREQUAL "-")
        set(value "")
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} "-DGALVONY_UPDATE_PUBLIC_KEY=${value}" -P "${CHECK}"
                    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(expected STREQUAL "")
        if(NOT result EQUAL 0)
            message(SEND_ERROR "${name}: refused: ${err}")
            math(EXPR failures "${failures} + 1")
        endif()
    else()
        string(FIND "${err}" "GALVONY_UPDATE_PUBLIC_KEY ${expected}" at)
        string(FIND "${err}" "144 hex digits" format_at)
        if(result EQUAL 0 OR at EQUAL -1 OR format_at EQUAL -1)
            message(SEND_ERROR "${name}: expected a stop with \"${expected}\" and the format, got ${result}: ${err}")
            math(EXPR failures "${failures} + 1")
        endif()
    endif()
endforeach()
if(failures GREATER 0)
    message(FATAL_ERROR "${failures} update key case(s) failed")
endif()
