# Debian's liboscpack-dev ships headers and a library but no CMake package, so locate them by hand.
# A cross build may point OSCPACK_ROOT at an oscpack tree it built itself.

find_path(OSCPACK_INCLUDE_DIR osc/OscOutboundPacketStream.h
          HINTS ${OSCPACK_ROOT} PATH_SUFFIXES oscpack include/oscpack include REQUIRED)
find_library(OSCPACK_LIBRARY oscpack HINTS ${OSCPACK_ROOT} PATH_SUFFIXES lib REQUIRED)

add_library(oscpack::oscpack UNKNOWN IMPORTED)
set_target_properties(oscpack::oscpack PROPERTIES
    IMPORTED_LOCATION "${OSCPACK_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${OSCPACK_INCLUDE_DIR}")
if(WIN32)
    set_property(TARGET oscpack::oscpack APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 winmm)
endif()
