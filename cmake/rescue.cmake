# The rescue media, from the i386 static build: cmake --build --preset
# i386-static --target rescue. It fetches Debian 12's packages and source
# packages once into the cache the VM rig uses too, and builds the media's
# programs there. Its maker is Python, which the plain build does not need:
# make_rescue.cmake asks for it when the target runs.
set(floppyfmt_rescue ${CMAKE_BINARY_DIR}/floppyfmt-rescue-${PROJECT_VERSION}-i386.iso)
set(floppyfmt_rescue_floppy ${CMAKE_BINARY_DIR}/floppyfmt-rescue-${PROJECT_VERSION}-i386.img)
add_custom_target(rescue
  COMMAND ${CMAKE_COMMAND} -DMAKER=${CMAKE_SOURCE_DIR}/rescue/make_image.py
          "-DARGS=--floppyfmt;$<TARGET_FILE:floppyfmt>;--version;${PROJECT_VERSION};--epoch;${floppyfmt_epoch};--out;${floppyfmt_rescue};--floppy;${floppyfmt_rescue_floppy}"
          -P ${CMAKE_SOURCE_DIR}/cmake/make_rescue.cmake
  DEPENDS floppyfmt BYPRODUCTS ${floppyfmt_rescue} ${floppyfmt_rescue_floppy} USES_TERMINAL VERBATIM)
