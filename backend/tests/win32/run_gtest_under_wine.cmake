# Runs one GoogleTest program of the Windows build and prints what it wrote; the program's exit
# code is the test's result. Its streams go to a file rather than to CTest's pipe: a Windows
# process that outlives the test (under Wine, the console host of a helper the test ended by force)
# would otherwise hold that pipe open, and CTest would wait for it past the test's limit.
#   cmake -DEMULATOR=<wine> -DPROGRAM=<test.exe> -DOUTPUT=<file> -DFILTER=<gtest filter>
#         -P run_gtest_under_wine.cmake
file(REMOVE ${OUTPUT})
execute_process(COMMAND ${EMULATOR} ${PROGRAM} --gtest_filter=${FILTER} RESULT_VARIABLE result
    OUTPUT_FILE ${OUTPUT} ERROR_FILE ${OUTPUT})
if(EXISTS ${OUTPUT})
    file(READ ${OUTPUT} output)
    message("${output}")
endif()
if(NOT result EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} ended with ${result}")
endif()
