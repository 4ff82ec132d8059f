# Sub-pixel access, containers, resamplers, transfers, geometric operations
# and persistence of the raster graphics library.

target_sources(tolvane_graphics_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/core/Raster_SubPixel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core/Raster_ResamplerBindings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core/Raster_TransferUnits.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core/Raster_Containers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core/Raster_OrdinalMaps.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core/Raster_Resamplers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core/Raster_Transfers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core/Raster_Drawing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core/Raster_Streams.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core/Raster_FrameworkGraphics.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core/Raster_Persistence.cpp)

tolvane_add_test(graphics_transfer_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/TransferTestMain.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/SubPixelTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/ContainersTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/KernelsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/TransfersTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/DrawingTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/PersistenceTest.cpp
  LIBS tolvane_graphics_core)
