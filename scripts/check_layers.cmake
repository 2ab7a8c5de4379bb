# Fails when a source of FOLDER includes a header of a folder that is not
# in ALLOWED (a comma-separated list: the folder itself and those below
# it); writes STAMP when every include is allowed. Run by the build.
#
# An include is followed the way the compiler finds it: a quoted name
# beside the including file first, then (quoted or in angle brackets) in
# the source tree, which is on every library's include path. So
# `"session/x.h"`, `<session/x.h>`, `"../session/x.h"` and
# `"common/../session/x.h"` all count as session. An include that names no
# header (a macro) cannot be followed and fails the check.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "," ";" allowed "${ALLOWED}")
cmake_path(GET FOLDER PARENT_PATH src)
file(GLOB files ${FOLDER}/*.cpp ${FOLDER}/*.h)
set(wrong "")

# The folder under src that `path` (absolute, normalised) lies in, or ""
# when it lies outside every folder of src.
function(folder_of path out)
  set(folder "")
  cmake_path(IS_PREFIX src "${path}" NORMALIZE inside)
  if(inside)
    file(RELATIVE_PATH rel "${src}" "${path}")
    if(rel MATCHES "^([^/]+)/")
      set(folder "${CMAKE_MATCH_1}")
    endif()
  endif()
  set(${out} "${folder}" PARENT_SCOPE)
endfunction()

foreach(f ${files})
  file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include")
  foreach(line ${lines})
    if(line MATCHES "^[ \t]*#[ \t]*include(_next)?[ \t]*\"([^\"]*)\"")
      set(name "${CMAKE_MATCH_2}")
      set(candidates "${FOLDER}/${name}" "${src}/${name}")
    elseif(line MATCHES "^[ \t]*#[ \t]*include(_next)?[ \t]*<([^>]*)>")
      set(name "${CMAKE_MATCH_2}")
      set(candidates "${src}/${name}")
    else()
      file(RELATIVE_PATH rel ${src}/.. ${f})
      string(APPEND wrong "  ${rel}: ${line} (names no header that can be checked)\n")
      continue()
    endif()
    # the first candidate that exists is the one the compiler takes; when
    # none does (a header not there yet), a name that begins with a folder
    # of src still means it: the candidate from src counts first, as the
    # one beside the including file always lies in the folder itself
    set(used "")
    set(found OFF)
    foreach(c ${candidates})
      cmake_path(NORMAL_PATH c)
      if(EXISTS "${c}" AND NOT IS_DIRECTORY "${c}")
        folder_of("${c}" used)
        set(found ON)
        break()
      endif()
    endforeach()
    if(NOT found)
      list(REVERSE candidates)
      foreach(c ${candidates})
        cmake_path(NORMAL_PATH c)
        folder_of("${c}" maybe)
        if(maybe AND IS_DIRECTORY "${src}/${maybe}")
          set(used "${maybe}")
          break()
        endif()
      endforeach()
    endif()
    if(used AND NOT used IN_LIST allowed)
      file(RELATIVE_PATH rel ${src}/.. ${f})
      string(APPEND wrong "  ${rel}: ${line}\n")
    endif()
  endforeach()
endforeach()
if(wrong)
  message(FATAL_ERROR "includes against the folder order (allowed here: ${ALLOWED}):\n${wrong}")
endif()
get_filename_component(dir ${STAMP} DIRECTORY)
file(MAKE_DIRECTORY ${dir})
file(TOUCH ${STAMP})
