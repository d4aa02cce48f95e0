# The rescue media: cmake --build --preset i386-static --target rescue. It
# fetches Debian 12's packages and source packages once into the media's
# cache (rescue/make_image.py), and builds the media, floppyfmt among them,
# in a Debian 12 i386 build root of their own there (rescue/build_media.py). Its maker is Python, which the
# plain build does not need: make_rescue.cmake asks for it when the target
# runs. The media's paths are relative: they land in the build folder the
# target runs in, a copy of this one too.
set(floppyfmt_rescue floppyfmt-rescue-${PROJECT_VERSION}-i386.iso)
set(floppyfmt_rescue_floppy floppyfmt-rescue-${PROJECT_VERSION}-i386.img)
add_custom_target(rescue
  COMMAND ${CMAKE_COMMAND} -DMAKER=${CMAKE_SOURCE_DIR}/rescue/make_image.py
          "-DARGS=--version;${PROJECT_VERSION};--epoch;${floppyfmt_epoch};--out;${floppyfmt_rescue};--floppy;${floppyfmt_rescue_floppy}"
          -P ${CMAKE_SOURCE_DIR}/cmake/make_rescue.cmake
  BYPRODUCTS ${CMAKE_BINARY_DIR}/${floppyfmt_rescue} ${CMAKE_BINARY_DIR}/${floppyfmt_rescue_floppy} USES_TERMINAL
  VERBATIM)
