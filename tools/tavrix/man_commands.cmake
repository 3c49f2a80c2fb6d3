# Writes the COMMANDS section of the manual page, for help2man's --include, from each command's
# own --help (without the common options, which the page lists once).
# Arguments: TOOL (the built program), OUTPUT (the file to write).
set(commands scan unlock lock set-key "custom-data write" "custom-data read" params log version
             call "sim show" "sim reset" "sim set-password" "sim set-secret" "sim set-log")
set(page "[COMMANDS]\n")
foreach(command IN LISTS commands)
  separate_arguments(words UNIX_COMMAND "${command}")
  execute_process(COMMAND ${TOOL} ${words} --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "tavrix ${command} --help failed (${rc})")
  endif()
  string(FIND "${help}" "Common options" end)
  if(end GREATER -1)
    string(SUBSTRING "${help}" 0 ${end} help)
  endif()
  string(STRIP "${help}" help)
  # Roff: backslashes escaped, and no line may start with a control character.
  string(REPLACE "\\" "\\e" help "${help}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
  string(APPEND page ".SS \"tavrix ${command}\"\n.nf\n${help}\n.fi\n")
endforeach()
file(WRITE ${OUTPUT} "${page}")
