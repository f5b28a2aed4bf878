# cmake -DJAVA=... -DJAR=... -DARCHIVE=... -DSTAMP=... -P class_archive.cmake
# Runs the application once up to main (which returns at once) and keeps the
# classes it loaded in ARCHIVE. A VM that cannot make the archive leaves none:
# the application then starts without it.
file(REMOVE ${ARCHIVE})
execute_process(
  COMMAND ${JAVA} -XX:ArchiveClassesAtExit=${ARCHIVE} -Xlog:cds=off,cds+dynamic=off
    -XX:+UseSerialGC -XX:-UsePerfData
    -cp ${JAR} com.fernhollowlab.kestrelon.Kestrelon --end-main
  RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
if(NOT result EQUAL 0)
  message(STATUS "No class-data archive of the application (the VM said ${result})")
  file(REMOVE ${ARCHIVE})
endif()
file(TOUCH ${STAMP})
