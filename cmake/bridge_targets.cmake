# Per-target build settings: warnings and the optional sanitizers.

set(BRIDGE_SANITIZE "" CACHE STRING "Sanitizers to build with: empty, 'address,undefined' or 'thread'")
option(BRIDGE_BUILD_FUZZERS "Build the libFuzzer targets (Clang only); instruments every target for coverage" OFF)

function(bridge_target_options target)
    target_compile_features(${target} PUBLIC cxx_std_20)
    if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
        target_compile_options(${target} PRIVATE -Wall -Wextra -Wconversion -pedantic)
    endif()
    if(MINGW)
        # The Windows programs link the C++ runtime statically: sections nothing refers to are
        # dropped, for the releases' size limit (the linker's script keeps the CRT and TLS ones).
        target_link_options(${target} PRIVATE -Wl,--gc-sections)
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
