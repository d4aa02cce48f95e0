# cmake -DMAKER=make_image.py -DARGS=ARG;... -P make_rescue.cmake: runs the
# rescue image's maker with python3, or names the package that brings it.
find_program(python3 python3)
if(NOT python3)
  message(FATAL_ERROR "the rescue image is made by a Python program: apt-get install python3")
endif()
execute_process(COMMAND ${python3} ${MAKER} ${ARGS} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${MAKER} failed (${status})")
endif()
