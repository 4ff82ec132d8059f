# Text output, the paint-box and image controls, layers, theme handles and
# the micro-tiles repaint optimiser of the raster graphics library.

target_sources(tolvane_graphics_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/core/Raster_Layers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core/Raster_RepaintOpt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core/Raster_ImageCore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core/Raster_MicroTiles.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core/Raster_ControlUnits.cpp)

tolvane_add_test(graphics_controls_core_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/ControlsTestMain.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/ImageCoreTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/LayersTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/MicroTilesTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/FormsTest.cpp
  LIBS tolvane_graphics_core)

if(TOLVANE_WINDOWS)
  target_sources(tolvane_graphics_win PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/win/Controls.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win/Raster_Backends_VCL_Text.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win/Raster_Backends_VCL_Paint.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win/Raster_Bitmap32_Text.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win/Raster_Image.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win/Raster_XPThemes.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win/Raster_ControlWinUnits.cpp)

  tolvane_add_test(graphics_controls_win_tests
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/tests/ControlsTestMain.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/ScreenTestUtil.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/PaintBoxTest.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/TextTest.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/ThemesTest.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/ImageTest.cpp
    LIBS tolvane_graphics_win)
endif()
if(TARGET graphics_controls_win_tests)
  target_compile_definitions(graphics_controls_win_tests PRIVATE RASTER_WIN_UNITS)
endif()
