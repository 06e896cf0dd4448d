# In sanitizer builds our plug-in modules call into the sanitizer run-time, which only a program
# that has it can provide. Our own programs have it; GStreamer's tools and its plug-in scanner
# do not, and would refuse the modules. The build therefore writes wrappers into
# sanitizer-tools/ that start those programs with the run-time preloaded; the tests put that
# folder first on PATH and name the scanner wrapper to GStreamer (tests/support).
if(NOT VANTRY_SANITIZE OR DEFINED VANTRY_SANITIZER_TOOLS_DIR)
  return()
endif()

if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(runtime_names libclang_rt.asan-${CMAKE_SYSTEM_PROCESSOR}.so)
else()
  set(runtime_names libasan.so libubsan.so)
endif()
set(runtime)
foreach(name ${runtime_names})
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${name}
    OUTPUT_VARIABLE file OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${file}" OR NOT EXISTS "${file}")
    message(FATAL_ERROR "The sanitizer run-time ${name} of ${CMAKE_CXX_COMPILER} is missing")
  endif()
  list(APPEND runtime ${file})
endforeach()
list(JOIN runtime ":" runtime)

set(VANTRY_SANITIZER_TOOLS_DIR ${CMAKE_BINARY_DIR}/sanitizer-tools)
file(MAKE_DIRECTORY ${VANTRY_SANITIZER_TOOLS_DIR})

function(vantry_sanitizer_wrapper name real)
  # Leaks of GStreamer's own programs are not ours to report; the run-time is only there for
  # our modules.
  file(WRITE ${VANTRY_SANITIZER_TOOLS_DIR}/${name}
"#!/bin/sh
# Written by the sanitizer build: ${real} with the sanitizer run-time our plug-ins need.
LD_PRELOAD=\"${runtime}\${LD_PRELOAD:+:\$LD_PRELOAD}\" \\
ASAN_OPTIONS=\"\${ASAN_OPTIONS:+\$ASAN_OPTIONS:}detect_leaks=0\" \\
exec '${real}' \"\$@\"
")
  file(CHMOD ${VANTRY_SANITIZER_TOOLS_DIR}/${name}
    PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endfunction()

foreach(tool gst-launch-1.0 gst-inspect-1.0 gst-discoverer-1.0 gst-typefind-1.0 gst-play-1.0)
  string(MAKE_C_IDENTIFIER ${tool} id)
  find_program(VANTRY_TOOL_${id} ${tool})
  if(VANTRY_TOOL_${id})
    vantry_sanitizer_wrapper(${tool} ${VANTRY_TOOL_${id}})
  endif()
endforeach()

pkg_get_variable(gst_scanner_dir gstreamer-1.0 pluginscannerdir)
if(NOT EXISTS "${gst_scanner_dir}/gst-plugin-scanner")
  message(FATAL_ERROR "GStreamer's plug-in scanner is not in '${gst_scanner_dir}'")
endif()
vantry_sanitizer_wrapper(gst-plugin-scanner ${gst_scanner_dir}/gst-plugin-scanner)
