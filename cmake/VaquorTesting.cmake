# vq_add_gtest(<name> SOURCES <files...> LIBS <targets...> [LABELS <one label>] [TIMEOUT <s>]
#              [SERIAL])
# One GoogleTest executable whose tests CTest runs one by one; SERIAL tests run alone (they
# load the whole machine, which would upset the timing of tests running beside them).
function(vq_add_gtest name)
    cmake_parse_arguments(T "SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE vq_options ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 120)
    endif()
    # An empty LABELS value would swallow the next property name, so it is only given
    # when there are labels.
    # One label only: the discovery script splits lists at ";", so a second label would
    # shift every property after it.
    list(LENGTH T_LABELS vq_label_count)
    if(vq_label_count GREATER 1)
        message(FATAL_ERROR "vq_add_gtest(${name}): give one label, not ${T_LABELS}")
    endif()
    if(T_LABELS)
        set(vq_labels LABELS "${T_LABELS}")
    else()
        set(vq_labels)
    endif()
    if(T_SERIAL)
        set(vq_serial RUN_SERIAL TRUE)
    else()
        set(vq_serial)
    endif()
    gtest_discover_tests(${name}
        PROPERTIES ${vq_labels} ${vq_serial} TIMEOUT ${T_TIMEOUT}
                   # One value each: the discovery script splits lists at ";".
                   ENVIRONMENT "QT_QPA_PLATFORM=offscreen"
                   ENVIRONMENT_MODIFICATION "VAQUOR_BIN_DIR=set:${CMAKE_BINARY_DIR}/bin"
        DISCOVERY_TIMEOUT 60)
endfunction()
