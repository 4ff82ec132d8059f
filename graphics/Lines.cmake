# Whole-pixel, sub-pixel and anti-aliased lines of the bitmap.
target_sources(tolvane_graphics_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/core/Raster_Lines.cpp)

tolvane_add_test(graphics_lines_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/RasterTestMain.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/LinesTest.cpp
  LIBS tolvane_graphics_core)
