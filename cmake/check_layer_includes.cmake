# Fails when a file of the layer in FOLDER includes what its library does not link: a header of a
# layer above, or of one beside it that the build does not name. The compiler already refuses
# "folder/name.h" for a layer the library cannot see; this also covers what it cannot refuse: a
# header that only files of a higher layer include, a path through "..", a link out of the folder.
# So that what is read is what the compiler reads, an include is one plain line, #include "x" or
# #include <x>: one spelled otherwise (a macro, a continued line, a comment inside) is refused.
# Usage: cmake -DSOURCE_DIR=... -DFOLDER=face -DLAYERS='platform|wire|...'
#              -DLINKED='bridge_wire|bridge_platform' -P this file
# (LAYERS: every layer's folder; LINKED: the library's direct link libraries.)
cmake_minimum_required(VERSION 3.20)
string(REPLACE "|" ";" layers "${LAYERS}")
string(REPLACE "|" ";" linked "${LINKED}")
set(allowed ${FOLDER})
foreach(library IN LISTS linked)
    if(library MATCHES "^bridge_(.+)$" AND CMAKE_MATCH_1 IN_LIST layers)
        list(APPEND allowed ${CMAKE_MATCH_1})
    endif()
endforeach()

string(ASCII 11 12 verticalTabFormFeed)
set(space "[ \t${verticalTabFormFeed}]*")
set(problems "")
file(GLOB_RECURSE files LIST_DIRECTORIES true ${SOURCE_DIR}/${FOLDER}/*)
foreach(file IN LISTS files)
    file(RELATIVE_PATH shown ${SOURCE_DIR} ${file})
    if(IS_SYMLINK ${file})
        string(APPEND problems "  ${shown}: a link, which may lead out of the folder\n")
        continue()
    elseif(IS_DIRECTORY ${file} OR shown MATCHES "/CMakeLists\\.txt$")
        continue()
    endif()
    file(READ ${file} text)
    # Lines as the preprocessor joins them, without block comments; ';', '[' and ']' would
    # otherwise change how CMake splits the text into lines.
    string(REPLACE "\\\n" "" text "${text}")
    string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" " " text "${text}")
    string(REGEX REPLACE "[][;]" "_" text "${text}")
    string(REPLACE "\n" ";" lines "${text}")
    foreach(line IN LISTS lines)
        if(NOT line MATCHES "^${space}(#|%:)${space}(include|import)")
            continue()
        endif()
        if(NOT line MATCHES "^${space}#include ([\"<])([^\">]+)[\">]${space}(//.*)?$")
            string(APPEND problems "  ${shown}: \"${line}\" is not a plain #include line\n")
            continue()
        endif()
        set(path ${CMAKE_MATCH_2})
        if(path MATCHES "(^|/)\\.\\.?(/|$)" OR path MATCHES "^(/|[A-Za-z]:)")
            string(APPEND problems "  ${shown}: \"${path}\" leaves the layers' folder form\n")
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
