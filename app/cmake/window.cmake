# The window: the runner in src/app/qt and the program's entry point, on top of the core and the
# window's widgets (plimbar_views, views.cmake).
if(NOT TARGET plimbar_core OR NOT TARGET plimbar_views)
  return()
endif()
find_package(Qt6 REQUIRED COMPONENTS Widgets DBus Test)

file(GLOB PLIMBAR_WINDOW_SRCS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/app/qt/*.cpp)
add_library(plimbar_window STATIC ${PLIMBAR_WINDOW_SRCS})
target_link_libraries(plimbar_window PUBLIC plimbar_views plimbar_core Qt6::Widgets Qt6::DBus)

plimbar_executable(plimbar SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/main.cpp
                   LIBS plimbar_window plimbar_views plimbar_core Qt6::Widgets)

# Tests of the running window: keys through real widgets (offscreen), and the real program under
# a virtual X server.
file(GLOB PLIMBAR_WINDOW_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/window/*_test.cpp)
if(PLIMBAR_WINDOW_TESTS)
  plimbar_tests(plimbar_window_tests
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/window/window_test_main.cpp ${PLIMBAR_WINDOW_TESTS}
    LIBS plimbar_window Qt6::Test
    ENV QT_QPA_PLATFORM=offscreen)
  if(TARGET plimbar_window_tests)
    add_dependencies(plimbar_window_tests plimbar)
  endif()
endif()
if(TARGET plimbar_window_tests AND TARGET zipwell)
  add_dependencies(plimbar_window_tests zipwell)
endif()
