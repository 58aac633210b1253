# Per-target build settings: warnings and the optional sanitizers.

set(BRIDGE_SANITIZE "" CACHE STRING "Sanitizers to build with: empty, 'address,undefined' or 'thread'")
option(BRIDGE_BUILD_FUZZERS "Build the libFuzzer targets (Clang only); instruments every target for coverage" OFF)

# For the Windows programs' size: MinGW's ld keeps every function of each object it takes from a
# static library, unreferenced ones too (-ffunction-sections changes nothing there), and each
# file's private copies of inline code (fmt's float formatting) stay apart. Optimising at link
# time keeps only what the program reaches, once.
function(bridge_link_time_optimisation target)
    set_property(TARGET ${target} PROPERTY INTERPROCEDURAL_OPTIMIZATION ON)
endfunction()

function(bridge_target_options target)
    target_compile_features(${target} PUBLIC cxx_std_20)
    if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
        target_compile_options(${target} PRIVATE -Wall -Wextra -Wconversion -pedantic)
    endif()
    if(MINGW)
        # The Windows programs link the C++ runtime statically: sections nothing refers to are
        # dropped, for the releases' size limit (the linker's script keeps the CRT and TLS ones).
        target_link_options(${target} PRIVATE -Wl,--gc-sections)
        bridge_link_time_optimisation(${target})
    endif()
    if(BRIDGE_SANITIZE)
        target_compile_options(${target} PRIVATE -fsanitize=${BRIDGE_SANITIZE} -fno-omit-frame-pointer
                                                 -fno-sanitize-recover=all)
        target_link_options(${target} PRIVATE -fsanitize=${BRIDGE_SANITIZE})
    endif()
    if(BRIDGE_BUILD_FUZZERS)
        # Coverage feedback for the fuzzers from the bridge's own code; the fuzz targets add the
        # libFuzzer runtime themselves.
        target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
    endif()
endfunction()

# Each folder of the bridge is a layer with a library of its own, and a file names another's
# header as "folder/name.h". That path resolves only through the libraries of the header's folder:
# their include root holds one link, named for the folder, to the folder itself. So a file sees
# the headers of exactly the layers its library links, and an include that points up a layer, or
# to a layer the build does not name, fails to compile.
function(bridge_layer_headers target folder)
    set(root ${PROJECT_BINARY_DIR}/layers/${folder})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
    target_include_directories(${target} PUBLIC ${root})
endfunction()

# The library of the layer in `folder`, bridge_<folder>, from the sources that follow. Before it
# builds, every file of the folder, headers included, is checked to include only the layers the
# library links directly (cmake/check_layer_includes.cmake; BRIDGE_LAYERS names the layers),
# again whenever one of them changes.
function(bridge_layer_library folder)
    set(library bridge_${folder})
    add_library(${library} STATIC ${ARGN})
    bridge_layer_headers(${library} ${folder})
    bridge_target_options(${library})

    set(check ${PROJECT_SOURCE_DIR}/cmake/check_layer_includes.cmake)
    file(GLOB_RECURSE files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*)
    list(JOIN BRIDGE_LAYERS "|" layers)
    # The folder's listing, rewritten only when it changes: a file added, even a link to an older
    # file, has the check run again.
    set(listing ${CMAKE_CURRENT_BINARY_DIR}/layer_files.txt)
    file(CONFIGURE OUTPUT ${listing} CONTENT "${files}" @ONLY)
    set(stamp ${CMAKE_CURRENT_BINARY_DIR}/layer_includes.checked)
    add_custom_command(OUTPUT ${stamp}
        COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DFOLDER=${folder}
                -DLAYERS=${layers}
                "-DLINKED=$<JOIN:$<TARGET_PROPERTY:${library},LINK_LIBRARIES>,|>" -P ${check}
        COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
        DEPENDS ${files} ${listing} ${check}
        COMMENT "Checking that ${folder}/ includes only the layers ${library} links"
        VERBATIM)
    add_custom_target(${library}_includes DEPENDS ${stamp})
    add_dependencies(${library} ${library}_includes)
endfunction()
