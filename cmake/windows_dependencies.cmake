# Dependencies of the Windows cross build. Debian packages oscpack, spdlog and fmt only for the
# build machine, so they are built here from their Debian source packages (fetched, and oscpack
# patched, by scripts/build-windows.sh): fmt and spdlog as the compiled libraries their own builds
# make, so that their code is compiled once and linked once rather than expanded in every file
# that logs. nlohmann-json is used from Debian's headers, and GoogleTest is built from the sources
# Debian installs.

set(BRIDGE_WINDOWS_DEPS_DIR ${CMAKE_BINARY_DIR}/_deps CACHE PATH
    "Where scripts/build-windows.sh puts the fetched sources of the Windows dependencies")
set(OSCPACK_SOURCE_DIR ${BRIDGE_WINDOWS_DEPS_DIR}/oscpack CACHE PATH
    "oscpack source tree, with cmake/oscpack-int64.patch applied")

if(NOT EXISTS ${OSCPACK_SOURCE_DIR}/osc/OscTypes.h)
    message(FATAL_ERROR "No oscpack sources in ${OSCPACK_SOURCE_DIR}; run scripts/build-windows.sh")
endif()
file(READ ${OSCPACK_SOURCE_DIR}/osc/OscTypes.h oscpackTypes)
if(NOT oscpackTypes MATCHES "!defined\\(_WIN32\\)")
    message(FATAL_ERROR "${OSCPACK_SOURCE_DIR} lacks cmake/oscpack-int64.patch: "
                        "its int64 is 32 bits on 64-bit Windows")
endif()

add_library(oscpack STATIC
    ${OSCPACK_SOURCE_DIR}/ip/IpEndpointName.cpp
    ${OSCPACK_SOURCE_DIR}/ip/win32/NetworkingUtils.cpp
    ${OSCPACK_SOURCE_DIR}/ip/win32/UdpSocket.cpp
    ${OSCPACK_SOURCE_DIR}/osc/OscTypes.cpp
    ${OSCPACK_SOURCE_DIR}/osc/OscReceivedElements.cpp
    ${OSCPACK_SOURCE_DIR}/osc/OscPrintReceivedElements.cpp
    ${OSCPACK_SOURCE_DIR}/osc/OscOutboundPacketStream.cpp)
target_include_directories(oscpack SYSTEM PUBLIC ${OSCPACK_SOURCE_DIR})
target_link_libraries(oscpack PUBLIC ws2_32 winmm)
add_library(oscpack::oscpack ALIAS oscpack)

foreach(library fmt spdlog)
    string(TOUPPER ${library} upper)
    set(${upper}_SOURCE_DIR ${BRIDGE_WINDOWS_DEPS_DIR}/${library} CACHE PATH
        "${library} source tree from its Debian source package")
    if(NOT EXISTS ${${upper}_SOURCE_DIR}/src)
        message(FATAL_ERROR "No ${library} sources in ${${upper}_SOURCE_DIR}; "
                            "run scripts/build-windows.sh")
    endif()
endforeach()

# fmt's own library source: the out-of-line formatting code and its explicit instantiations.
add_library(fmt STATIC ${FMT_SOURCE_DIR}/src/format.cc)
target_include_directories(fmt SYSTEM PUBLIC ${FMT_SOURCE_DIR}/include)
add_library(fmt::fmt ALIAS fmt)

# spdlog's library as its own build lists it (src/fmt.cpp is only for its bundled fmt: Debian's
# spdlog is configured for an external one, in its tweakme.h). The registry alone reaches the
# console sinks and the periodic flusher, so nothing less links.
add_library(spdlog STATIC)
foreach(source spdlog stdout_sinks color_sinks file_sinks async cfg)
    target_sources(spdlog PRIVATE ${SPDLOG_SOURCE_DIR}/src/${source}.cpp)
endforeach()
target_include_directories(spdlog SYSTEM PUBLIC ${SPDLOG_SOURCE_DIR}/include)
# Wide file names keep every character of the user's profile path in the log file's path.
target_compile_definitions(spdlog PUBLIC SPDLOG_COMPILED_LIB SPDLOG_WCHAR_FILENAMES)
target_link_libraries(spdlog PUBLIC fmt::fmt Threads::Threads)
add_library(spdlog::spdlog ALIAS spdlog)

foreach(library oscpack fmt spdlog)
    bridge_link_time_optimisation(${library})
endforeach()

# A folder that holds only nlohmann/, so the cross compiler never sees the build machine's other
# headers.
set(BRIDGE_STAGED_INCLUDE_DIR ${BRIDGE_WINDOWS_DEPS_DIR}/include)
if(NOT EXISTS /usr/include/nlohmann)
    message(FATAL_ERROR "/usr/include/nlohmann missing; run scripts/build-windows.sh")
endif()
file(MAKE_DIRECTORY ${BRIDGE_STAGED_INCLUDE_DIR})
file(CREATE_LINK /usr/include/nlohmann ${BRIDGE_STAGED_INCLUDE_DIR}/nlohmann SYMBOLIC)
add_library(bridge_json INTERFACE)
target_include_directories(bridge_json SYSTEM INTERFACE ${BRIDGE_STAGED_INCLUDE_DIR})
add_library(nlohmann_json::nlohmann_json ALIAS bridge_json)

if(BRIDGE_BUILD_TESTS)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    # Listing the tests means starting Wine; do it when ctest runs, not at every build.
    set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
endif()
