# Each library sees only the folders of src/ that it links: its own include root holds a
# link to its folder and nothing else, and linking a library passes its root on. A file
# that includes a header of a layer its library does not link fails to build, so CMake
# keeps the layers, not the reader's care.
#
# vq_include_root(<target> <folder> [FILES <file>...])
#   FILES: only these files of the folder are linked (for a library that may see one
#   header of a layer it does not link).
function(vq_include_root target folder)
    cmake_parse_arguments(R "" "" "FILES" ${ARGN})
    set(root ${CMAKE_BINARY_DIR}/include/${target})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
        set(scope INTERFACE)
    elseif(type STREQUAL "EXECUTABLE" OR type STREQUAL "SHARED_LIBRARY")
        set(scope PRIVATE)
    else()
        set(scope PUBLIC)
    endif()
    if(R_FILES)
        file(MAKE_DIRECTORY ${root}/${folder})
        foreach(name ${R_FILES})
            file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${folder}/${name} ${root}/${folder}/${name}
                 SYMBOLIC)
        endforeach()
    else()
        file(MAKE_DIRECTORY ${root})
        file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${folder} ${root}/${folder} SYMBOLIC)
    endif()
    target_include_directories(${target} ${scope} ${root})
endfunction()
