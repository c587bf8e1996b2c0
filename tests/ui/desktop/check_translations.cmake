# cmake -DLUPDATE=... -DOPTIONS=... -DSOURCES=<src> -DTS=<file.ts> -DWORK=<folder> -P ...
# Runs lupdate over the sources into a copy of the .ts: the copy must come out unchanged (no
# text added, changed or gone), and no text may be left without its translation.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
get_filename_component(name ${TS} NAME)
set(copy ${WORK}/${name})
file(COPY_FILE ${TS} ${copy})
execute_process(COMMAND ${LUPDATE} ${SOURCES} -extensions h,cpp ${OPTIONS} -ts ${copy}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "lupdate failed:\n${output}")
endif()
file(READ ${TS} before)
file(READ ${copy} after)
if(NOT before STREQUAL after)
  execute_process(COMMAND diff -u ${TS} ${copy} OUTPUT_VARIABLE difference)
  message(FATAL_ERROR "${name} is not what lupdate makes of the sources (cmake --build build "
                      "--target update_translations, then translate):\n${difference}")
endif()
string(REGEX MATCHALL "<source>[^<]*</source>[ \n]*<translation type=\"unfinished\"" unfinished
       "${after}")
if(unfinished)
  message(FATAL_ERROR "texts without their translation in ${name}:\n${unfinished}")
endif()
message(STATUS "${name}: every text translated\n${output}")
