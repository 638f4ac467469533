# The build settings as the README gives them. Each cmake command of the README is run as written,
# in the project folder, with example values for its placeholders and a scratch folder in place of
# build/. Afterwards the folder must be one that scripts/build (and so ./galvony run and
# ./galvony test) builds without configuring it again: made by the same generator, of the same
# build type, and holding every value given, also those of the command before.
# Run: cmake -DROOT=<project folder> -DSCRATCH=<scratch build folder> -P readme_build_settings_test.cmake
cmake_minimum_required(VERSION 3.25)

set(x "3e370a87ba78398ff050977941612faf6688935c1a828ed3c92f2cff4c1f3588")
set(y "1d7b307e2f2d0c775fcf074ffaa15de665e1e685c3eeacfdfc00c1ea800895a2")
# setting|example value
set(examples
    "GALVONY_UPDATE_HOST|updates.example.com:8443"
    "GALVONY_UPDATE_PUBLIC_KEY|4543533120000000${x}${y}"
    "GALVONY_DISCORD_CLIENT_ID|123456789012345678")

file(READ "${ROOT}/scripts/build" build_script)
if(NOT build_script MATCHES "-G ([A-Za-z]+) -DCMAKE_BUILD_TYPE=([A-Za-z]+)")
    message(FATAL_ERROR "scripts/build configures no generator and build type that this test knows to read")
endif()
set(generator "${CMAKE_MATCH_1}")
set(build_type "${CMAKE_MATCH_2}")

# Inline (`cmake ...`) and in code blocks (four spaces, then cmake ...).
file(READ "${ROOT}/README.md" readme)
string(REGEX MATCHALL "`cmake [^`]*`|\n    cmake [^\n]*" found "${readme}")
set(commands "")
foreach(command IN LISTS found)
    string(REGEX REPLACE "^[`\n ]+|`$" "" command "${command}")
    if(command MATCHES "-DGALVONY_")
        list(APPEND commands "${command}")
    endif()
endforeach()
list(LENGTH commands count)
if(count LESS 2)
    message(FATAL_ERROR "the README gives ${count} cmake command(s) for the build settings; expected those of the "
                        "update site and of Discord")
endif()

file(REMOVE_RECURSE "${SCRATCH}")
set(in_source_before FALSE)
if(EXISTS "${ROOT}/CMakeCache.txt")
    set(in_source_before TRUE)
endif()
set(expected "")
foreach(command IN LISTS commands)
    # Typed anywhere else than into a build folder of its own, cmake configures the folder it is
    # typed in; that is not run here.
    if(NOT command MATCHES "(^| )-B build( |$)")
        message(FATAL_ERROR "\"${command}\" does not name build/ as its build folder, as scripts/build does")
    endif()
    set(runnable "${command}")
    string(REGEX MATCHALL "-D[A-Z_]+=<[^>]*>" placeholders "${runnable}")
    foreach(placeholder IN LISTS placeholders)
        string(REGEX REPLACE "^-D([A-Z_]+)=.*" "\\1" name "${placeholder}")
        set(value "")
        foreach(example IN LISTS examples)
            if(example MATCHES "^${name}\\|(.*)$")
                set(value "${CMAKE_MATCH_1}")
            endif()
        endforeach()
        if(value STREQUAL "")
            message(FATAL_ERROR "no example value for ${name} in \"${command}\"")
        endif()
        string(REPLACE "${placeholder}" "-D${name}=${value}" runnable "${runnable}")
        list(APPEND expected "${name}:STRING=${value}")
    endforeach()
    separate_arguments(arguments UNIX_COMMAND "${runnable}")
    # The scratch folder takes the place of build/ once the words are apart, whatever its name holds.
    list(FIND arguments "-B" at)
    math(EXPR at "${at} + 1")
    list(REMOVE_AT arguments ${at})
    list(INSERT arguments ${at} "${SCRATCH}")
    list(POP_FRONT arguments program)
    if(NOT program STREQUAL "cmake")
        message(FATAL_ERROR "\"${command}\" does not start with cmake")
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} ${arguments} WORKING_DIRECTORY "${ROOT}"
                    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "\"${command}\" failed (${result}):\n${err}")
    endif()
endforeach()

if(NOT in_source_before AND EXISTS "${ROOT}/CMakeCache.txt")
    message(FATAL_ERROR "the README's commands configured the project folder itself")
endif()
set(failures 0)
if(NOT EXISTS "${SCRATCH}/build.ninja")
    message(SEND_ERROR "no build.ninja: scripts/build would configure the folder again")
    math(EXPR failures "${failures} + 1")
endif()
file(STRINGS "${SCRATCH}/CMakeCache.txt" cache)
list(APPEND expected "CMAKE_GENERATOR:INTERNAL=${generator}" "CMAKE_BUILD_TYPE:STRING=${build_type}")
foreach(line IN LISTS expected)
    list(FIND cache "${line}" at)
    if(at EQUAL -1)
        message(SEND_ERROR "the configured folder lacks ${line}")
        math(EXPR failures "${failures} + 1")
    endif()
endforeach()
file(REMOVE_RECURSE "${SCRATCH}")
if(failures GREATER 0)
    message(FATAL_ERROR "${failures} check(s) of the configured folder failed")
endif()
