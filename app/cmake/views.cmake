# The window's widgets (src/ui/qt): file lists, panels, main content and main window, built into
# `plimbar_views` on top of plimbar_core and the own widgets of libs/ui-widgets.
# The window executable links plimbar_views; its own list of qt/ sources leaves src/ui/qt out.
if(NOT TARGET plimbar_core OR NOT TARGET ui_widgets)
  return()
endif()
find_package(Qt6 REQUIRED COMPONENTS Widgets Test)

file(GLOB PLIMBAR_VIEWS_SRCS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/ui/qt/*.cpp)
add_library(plimbar_views STATIC ${PLIMBAR_VIEWS_SRCS})
set_target_properties(plimbar_views PROPERTIES AUTOMOC ON)
target_link_libraries(plimbar_views PUBLIC plimbar_core ui_widgets Qt6::Widgets)

# Widget tests live in tests/qt/ so that the core test binary stays free of Qt.
file(GLOB PLIMBAR_VIEWS_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/qt/*_test.cpp)
if(PLIMBAR_VIEWS_TESTS)
  plimbar_tests(plimbar_views_tests
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/qt/qt_test_main.cpp ${PLIMBAR_VIEWS_TESTS}
    LIBS plimbar_views Qt6::Test
    ENV QT_QPA_PLATFORM=offscreen)
endif()
