# Which folder may include which. The layers, lowest first:
#   common -> link -> hex | cx3 -> record -> serial -> job -> front ends (cli, ui -> app)
# A folder includes only its own layer's headers and those below it; hex and cx3 stand side by
# side and include neither each other. The core (common up to job) includes no Qt; the command
# line includes no window code; the window's dialog (ui) does not include the application (app)
# that builds on it. Run as: cmake -DSOURCE_DIR=... -P layers.cmake
set(qt "<Q[A-Za-z]*>|<Qt[A-Za-z]*/")
set(fronts "cli|ui|app")
# folder|forbidden include pattern
set(rules
  "common|\"(link|hex|cx3|record|serial|job|${fronts})/|${qt}"
  "link|\"(hex|cx3|record|serial|job|${fronts})/|${qt}"
  "hex|\"(cx3|record|serial|job|${fronts})/|${qt}"
  "cx3|\"(hex|record|serial|job|${fronts})/|${qt}"
  "record|\"(serial|job|${fronts})/|${qt}"
  "serial|\"(job|${fronts})/|${qt}"
  "job|\"(${fronts})/|${qt}"
  "cli|\"(ui|app)/|<Q[A-Za-z]*>"
  "ui|\"(app|cli)/"
  "app|\"cli/")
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
