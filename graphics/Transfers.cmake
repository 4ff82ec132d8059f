# Sub-pixel access, containers, resamplers, transfers, geometric operations
# and persistence of the raster graphics library.

target_sources(tolvane_graphics_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/core/Raster_SubPixel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core/Raster_ResamplerBindings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core/Raster_TransferUnits.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core/Raster_Containers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core/Raster_OrdinalMaps.cpp)

tolvane_add_test(graphics_transfer_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/TransferTestMain.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/SubPixelTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/ContainersTest.cpp
  LIBS tolvane_graphics_core)
