# Script mode (cmake -P): writes OUT from the page IN, with @COMMANDS@
# replaced by what PROGRAM __man-commands prints (its command table in roff).
execute_process(COMMAND ${PROGRAM} __man-commands OUTPUT_VARIABLE commands RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${PROGRAM} __man-commands failed")
endif()
file(READ ${IN} text)
string(REPLACE "@COMMANDS@\n" "${commands}" text "${text}")
file(WRITE ${OUT} "${text}")
