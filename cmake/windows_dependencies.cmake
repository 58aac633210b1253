# Dependencies of the Windows cross build. Debian packages oscpack, spdlog and fmt only for the
# build machine, so: oscpack is built here from its Debian source package (fetched and patched by
# scripts/build-windows.sh), spdlog, fmt and nlohmann-json are used header-only from Debian's
# headers, and GoogleTest is built from the sources Debian installs.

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

# A folder that holds only spdlog/, fmt/ and nlohmann/, so the cross compiler never
# sees the build machine's other headers. Debian's spdlog is configured for an external fmt (its
# tweakme.h).
set(BRIDGE_STAGED_INCLUDE_DIR ${BRIDGE_WINDOWS_DEPS_DIR}/include)
foreach(library spdlog fmt nlohmann)
    if(NOT EXISTS /usr/include/${library})
        message(FATAL_ERROR "/usr/include/${library} missing; run scripts/build-windows.sh")
    endif()
    file(MAKE_DIRECTORY ${BRIDGE_STAGED_INCLUDE_DIR})
    file(CREATE_LINK /usr/include/${library} ${BRIDGE_STAGED_INCLUDE_DIR}/${library} SYMBOLIC)
endforeach()
add_library(bridge_json INTERFACE)
target_include_directories(bridge_json SYSTEM INTERFACE ${BRIDGE_STAGED_INCLUDE_DIR})
add_library(nlohmann_json::nlohmann_json ALIAS bridge_json)
add_library(bridge_spdlog INTERFACE)
target_include_directories(bridge_spdlog SYSTEM INTERFACE ${BRIDGE_STAGED_INCLUDE_DIR})
# Wide file names keep every character of the user's profile path in the log file's path.
target_compile_definitions(bridge_spdlog INTERFACE
    SPDLOG_HEADER_ONLY FMT_HEADER_ONLY SPDLOG_WCHAR_FILENAMES)
add_library(spdlog::spdlog ALIAS bridge_spdlog)

if(BRIDGE_BUILD_TESTS)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    # Listing the tests means starting Wine; do it when ctest runs, not at every build.
    set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
endif()
