# Writes the help2man include file for the talon tool: one subsection per
# command, holding that command's --help text, so the man page says what
# the tool itself says. Run as cmake -DTALON=... -DOUTPUT=... [-DDOCDIR=...] -P man.cmake.
execute_process(COMMAND ${TALON} --help OUTPUT_VARIABLE overview RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${TALON} --help failed")
endif()
string(REGEX MATCHALL "\n  [a-z]+ " entries "${overview}")
set(text "[COMMANDS]\n")
foreach(entry IN LISTS entries)
  string(STRIP "${entry}" command)
  execute_process(COMMAND ${TALON} ${command} --help OUTPUT_VARIABLE usage RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${TALON} ${command} --help failed")
  endif()
  # roff: a backslash is \e, a minus (options) \-; a line starting with .
  # or ' would be a request.
  string(REPLACE "\\" "\\e" usage "${usage}")
  string(REPLACE "-" "\\-" usage "${usage}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" usage "${usage}")
  string(APPEND text ".SS talon ${command}\n.nf\n${usage}.fi\n")
endforeach()
# DOCDIR: where the README and the docs/ topics are installed, as the
# build's CMAKE_INSTALL_DOCDIR gives it (relative to the prefix, as a rule).
if(NOT DEFINED DOCDIR)
  set(DOCDIR share/doc/talon)
endif()
set(where "in ${DOCDIR} under the installation prefix")
if(IS_ABSOLUTE "${DOCDIR}")
  set(where "in ${DOCDIR}")
endif()
string(APPEND text "[SEE ALSO]\nThe README and the docs/ topics (limits, result codes, wire format, ...) "
  "installed ${where}, and the API reference built by \\fBmake docs\\fR.\n")
file(WRITE ${OUTPUT} "${text}")
