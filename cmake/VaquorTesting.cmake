# vq_add_gtest(<name> SOURCES <files...> LIBS <targets...> [LABELS <one label>] [TIMEOUT <s>])
# One GoogleTest executable whose tests CTest runs one by one.
function(vq_add_gtest name)
    cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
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
    gtest_discover_tests(${name}
        PROPERTIES ${vq_labels} TIMEOUT ${T_TIMEOUT}
                   # One value each: the discovery script splits lists at ";".
                   ENVIRONMENT "QT_QPA_PLATFORM=offscreen"
                   ENVIRONMENT_MODIFICATION "VAQUOR_BIN_DIR=set:${CMAKE_BINARY_DIR}/bin"
        DISCOVERY_TIMEOUT 60)
endfunction()
