# Which folder may include which: the core (common, cx3, hex, link, serial, job) includes neither Qt
# nor a front end; the command line includes no window code; the window's dialog (ui) does not
# include the application (app) that builds on it. Run as: cmake -DSOURCE_DIR=... -P layers.cmake
set(core_forbidden "\"(ui|app|cli)/|<Q[A-Za-z]*>|<Qt[A-Za-z]*/")
set(rules
  "common|${core_forbidden}" "cx3|${core_forbidden}" "hex|${core_forbidden}" "link|${core_forbidden}"
  "serial|${core_forbidden}" "job|${core_forbidden}"
  "cli|\"(ui|app)/|<Q[A-Za-z]*>"
  "ui|\"(app|cli)/")
set(failures "")
foreach(rule IN LISTS rules)
  string(FIND "${rule}" "|" bar)
  string(SUBSTRING "${rule}" 0 ${bar} folder)
  math(EXPR rest "${bar} + 1")
  string(SUBSTRING "${rule}" ${rest} -1 forbidden)
  file(GLOB_RECURSE files "${SOURCE_DIR}/src/${folder}/*.cpp" "${SOURCE_DIR}/src/${folder}/*.hpp"
       "${SOURCE_DIR}/src/${folder}/*.hpp.in")
  if(NOT files)
    list(APPEND failures "src/${folder}: no sources found")
  endif()
  foreach(file IN LISTS files)
    file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include")
    foreach(line IN LISTS includes)
      if(line MATCHES "${forbidden}")
        file(RELATIVE_PATH rel "${SOURCE_DIR}" "${file}")
        list(APPEND failures "${rel}: ${line}")
      endif()
    endforeach()
  endforeach()
endforeach()
if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "includes across the layers:\n  ${text}")
endif()
message(STATUS "layers: every include stays within its layer")
