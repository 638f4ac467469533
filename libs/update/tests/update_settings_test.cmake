# The update host and key checks that configuring runs, given the forms a publisher may write: each
# case runs the check in a cmake of its own and compares whether it stops and with what message.
# Run: cmake -DCHECK=<path of GalvonyUpdateSettings.cmake> -P update_settings_test.cmake
cmake_minimum_required(VERSION 3.25)

set(x "3e370a87ba78398ff050977941612faf6688935c1a828ed3c92f2cff4c1f3588")
set(y "1d7b307e2f2d0c775fcf074ffaa15de665e1e685c3eeacfdfc00c1ea800895a2")
set(good "4543533120000000${x}${y}")
string(TOUPPER "${good}" upper)
string(SUBSTRING "${good}" 0 142 short)
string(REPEAT "a" 64 long_label)

# setting | name | value | expected message after the setting's name, empty when the value is taken;
# the format the setting must have is named in every refusal
set(cases
    "PUBLIC_KEY|hex blob|${good}|"
    "PUBLIC_KEY|upper-case hex blob|${upper}|"
    "PUBLIC_KEY|base64 of the same blob|RUNTMSAAAAA+NwqHung5j/BQl3lBYS+vZoiTXBqCjtPJLyz/TB81iB17MH4vLQx3X88HT/qhXeZl4eaFw+6s/fwAweqACJWi|is not a hex key blob"
    "PUBLIC_KEY|hex with blanks|4543533120000000 ${x} ${y}|is not a hex key blob"
    "PUBLIC_KEY|empty|-|has 0 hex digits"
    "PUBLIC_KEY|one byte short|${short}|has 142 hex digits"
    "PUBLIC_KEY|bare point without the header|04${x}${y}ffffffffffffff|does not start with 4543533120000000"
    "PUBLIC_KEY|private key blob header|4543533220000000${x}${y}|does not start with 4543533120000000"
    "PUBLIC_KEY|P-384 public key header|4543533330000000${x}${y}|does not start with 4543533120000000"
    "HOST|host name|galvony.app|"
    "HOST|host with a port|updates.example.com:8443|"
    "HOST|address|127.0.0.1|"
    "HOST|address with a port|127.0.0.1:39999|"
    "HOST|a whole address|https://updates.example.com/|\"https://updates.example.com/\" is not a host name"
    "HOST|trailing slash|updates.example.com/|\"updates.example.com/\" is not a host name"
    "HOST|trailing dot|updates.example.com.|\"updates.example.com.\" is not a host name"
    "HOST|path|updates.example.com/update|\"updates.example.com/update\" is not a host name"
    "HOST|user and host|me@updates.example.com|\"me@updates.example.com\" is not a host name"
    "HOST|blank inside|updates .example.com|\"updates .example.com\" is not a host name"
    "HOST|hyphen at a label's end|updates-.example.com|\"updates-.example.com\" is not a host name"
    "HOST|empty|-|\"\" is not a host name"
    "HOST|label over 63|${long_label}.example.com|\"${long_label}.example.com\" has a label longer than 63"
    "HOST|port zero|example.com:0|\"example.com:0\" has no valid port"
    "HOST|port too large|example.com:65536|\"example.com:65536\" has no valid port")

set(failures 0)
foreach(entry IN LISTS cases)
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 0 setting)
    list(GET fields 1 name)
    list(GET fields 2 value)
    list(LENGTH fields count)
    set(expected "")
    if(count GREATER 3)
        list(GET fields 3 expected)
    endif()
    if(value STREQUAL "-")
        set(value "")
    endif()
    if(setting STREQUAL "HOST")
        set(format "such as updates.example.com")
    else()
        set(format "144 hex digits")
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} "-DGALVONY_UPDATE_${setting}=${value}" -P "${CHECK}"
                    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(expected STREQUAL "")
        if(NOT result EQUAL 0)
            message(SEND_ERROR "${setting} ${name}: refused: ${err}")
            math(EXPR failures "${failures} + 1")
        endif()
    else()
        # The message is wrapped by cmake's error output; compare it with the line breaks removed.
        string(REGEX REPLACE "\n *" " " err "${err}")
        string(FIND "${err}" "GALVONY_UPDATE_${setting} ${expected}" at)
        string(FIND "${err}" "${format}" format_at)
        if(result EQUAL 0 OR at EQUAL -1 OR format_at EQUAL -1)
            message(SEND_ERROR "${setting} ${name}: expected a stop with \"${expected}\" and the format, got ${result}: ${err}")
            math(EXPR failures "${failures} + 1")
        endif()
    endif()
endforeach()
if(failures GREATER 0)
    message(FATAL_ERROR "${failures} update setting case(s) failed")
endif()
