# Whole-pixel, sub-pixel and anti-aliased lines of the bitmap.
target_sources(tolvane_graphics_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/core/Raster_Lines.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core/Raster_LinesAA.cpp)

# The test program starts the core units and the gamma table's unit.
tolvane_add_test(graphics_lines_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/TransferTestMain.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/LinesTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/LinesAATest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/SafeEdgesTest.cpp
  LIBS tolvane_graphics_core)
