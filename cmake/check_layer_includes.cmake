# Fails when a file of the layer in FOLDER includes what its library does not link: a header of a
# layer above, or of one beside it that the build does not name (LINKED: the library's direct link
# libraries, separated by '|'), or any path that climbs with "..". The compiler already refuses
# "folder/name.h" for a layer the library cannot see; this also covers what it cannot refuse:
# a path through "..", and a header that only files of a higher layer include.
# Usage: cmake -DSOURCE_DIR=... -DFOLDER=face -DLINKED='bridge_wire|bridge_platform' -P this file
cmake_minimum_required(VERSION 3.20)
set(layers platform wire face avatar discovery tracking app steamvr)
string(REPLACE "|" ";" linked "${LINKED}")
set(allowed ${FOLDER})
foreach(library IN LISTS linked)
    if(library MATCHES "^bridge_(.+)$" AND CMAKE_MATCH_1 IN_LIST layers)
        list(APPEND allowed ${CMAKE_MATCH_1})
    endif()
endforeach()

file(GLOB_RECURSE files ${SOURCE_DIR}/${FOLDER}/*.h ${SOURCE_DIR}/${FOLDER}/*.cpp)
set(problems "")
foreach(file IN LISTS files)
    file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    file(RELATIVE_PATH shown ${SOURCE_DIR} ${file})
    foreach(line IN LISTS includes)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]*)[>\"].*$" "\\1" path "${line}")
        if(path MATCHES "(^|/)\\.\\.(/|$)")
            string(APPEND problems "  ${shown}: \"${path}\" climbs with ..\n")
        elseif(path MATCHES "^([^/]+)/" AND CMAKE_MATCH_1 IN_LIST layers
               AND NOT CMAKE_MATCH_1 IN_LIST allowed)
            string(APPEND problems "  ${shown}: \"${path}\" is in ${CMAKE_MATCH_1}/, which "
                                   "bridge_${FOLDER} does not link\n")
        endif()
    endforeach()
endforeach()
if(problems)
    message(FATAL_ERROR "includes that leave the layers bridge_${FOLDER} links:\n${problems}")
endif()
