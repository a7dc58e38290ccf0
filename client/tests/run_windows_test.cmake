# Runs one QtTest program of the Windows build and prints its report. Under Wine a QtTest
# program's standard output does not reach the caller, so the report goes to a file, which is
# printed here; the program's exit code is the test's result. The program's own streams go to a
# file too: a Windows process it leaves running would otherwise hold CTest's pipe open.
# The Windows program does not see QT_QPA_PLATFORM from the test's environment under Wine, so a
# window test names its platform on the command line (PLATFORM).
#   cmake -DEMULATOR=<wine or empty> -DPROGRAM=<test.exe> -DREPORT=<file> [-DPLATFORM=<platform>]
#         -P run_windows_test.cmake
file(REMOVE ${REPORT})
set(arguments -o ${REPORT},txt)
if(PLATFORM)
    list(APPEND arguments -platform ${PLATFORM})
endif()
execute_process(COMMAND ${EMULATOR} ${PROGRAM} ${arguments} RESULT_VARIABLE result
    OUTPUT_FILE ${REPORT}.streams ERROR_FILE ${REPORT}.streams)
if(EXISTS ${REPORT})
    file(READ ${REPORT} report)
    message("${report}")
endif()
if(NOT result EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} ended with ${result}")
endif()
