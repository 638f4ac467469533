# Warnings as errors on our own code only; third-party headers come in as system includes.
# The fuzz build keeps them as warnings: clang's set differs from g++'s, and g++ is the gate.
function(galvony_warnings target)
    if(GALVONY_FUZZ)
        target_compile_options(${target} PRIVATE -Wall -Wextra)
    else()
        target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
    endif()
endfunction()

# galvony_library(<name> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
function(galvony_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
    add_library(${name} STATIC ${ARG_SOURCES})
    galvony_warnings(${name})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()

# galvony_test(<name> SOURCES ... LABELS <unit|x11|audio|keyring|network-fake>... [LIBS ...] [TIMEOUT s]
#              [QT_MAIN gui|widgets])
# One test executable is one CTest entry; labels let a developer run a subset (ctest -L unit).
# QT_MAIN runs the tests inside an offscreen QGuiApplication (gui) or QApplication (widgets).
function(galvony_test name)
    cmake_parse_arguments(ARG "" "TIMEOUT;QT_MAIN" "SOURCES;LABELS;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    galvony_warnings(${name})
    if(ARG_QT_MAIN)
        set(main galvony-qt-test-main-${ARG_QT_MAIN})
    else()
        set(main GTest::gtest_main)
    endif()
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} ${main} GTest::gtest GTest::gmock)
    add_test(NAME ${name} COMMAND ${name})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
        ENVIRONMENT "GALVONY_TEST_DATA=${CMAKE_CURRENT_SOURCE_DIR}/data")
endfunction()
