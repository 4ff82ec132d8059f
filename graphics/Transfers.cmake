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
  ${CMAKE_CURRENT_LIST_DIR}/core/Raster_FrameworkGraphics.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core/Raster_DibReader.cpp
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
    ${CMAKE_CURRENT_LIST_DIR}/tests/DibReaderTest.cpp
  LIBS tolvane_graphics_core)

# Bounded fuzzing of the BMP and "Data" readers, native only (sanitizers).
if(TOLVANE_NATIVE)
  tolvane_add_test(graphics_reader_fuzz
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/tests/TransferTestMain.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/ReaderFuzzTest.cpp
    LIBS tolvane_graphics_core)
endif()

# Comparison with independent references: Pillow and numpy (Debian's
# python3-pil and python3-numpy, run by the system's python3).
if(TOLVANE_NATIVE)
  add_executable(graphics_reference_images ${CMAKE_CURRENT_LIST_DIR}/tests/ReferenceImages.cpp)
  target_link_libraries(graphics_reference_images PRIVATE tolvane_graphics_core)
  find_program(TOLVANE_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
  if(TOLVANE_SYSTEM_PYTHON)
    add_test(NAME graphics_pillow_reference
             COMMAND ${TOLVANE_SYSTEM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/tests/compare_with_pillow.py
                     $<TARGET_FILE:graphics_reference_images> ${CMAKE_CURRENT_BINARY_DIR}/reference_images)
    tolvane_test_timeout(120 graphics_pillow_reference)
  endif()
endif()

# Device-context drawing of TBitmap32 (GDI) and bitmap resources.
if(TOLVANE_WINDOWS)
  enable_language(RC)
  target_sources(tolvane_graphics_win PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/win/Raster_DrawingDC.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win/Raster_Resources.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win/Raster_TransferWinUnits.cpp)
  tolvane_add_test(graphics_dc_tests
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/tests/TransferWinTestMain.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/DrawingDCTest.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/TransferResources.rc
    LIBS tolvane_graphics_win)
endif()
