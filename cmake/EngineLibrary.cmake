# Everything of the engine but main() lives in one static library, so that the
# app, the tests and the benchmarks share a single compiled copy.

find_package(cppzmq CONFIG REQUIRED)
find_package(RapidJSON CONFIG REQUIRED)
pkg_check_modules(FLUIDSYNTH REQUIRED IMPORTED_TARGET fluidsynth)
pkg_check_modules(JACK REQUIRED IMPORTED_TARGET jack)

file(GLOB VANTOREL_ENGINE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Source/*/*.cpp)
list(REMOVE_ITEM VANTOREL_ENGINE_SOURCES ${CMAKE_SOURCE_DIR}/Source/app/Main.cpp)

add_library(vantorel_engine STATIC ${VANTOREL_ENGINE_SOURCES})
target_include_directories(vantorel_engine
  PUBLIC ${CMAKE_SOURCE_DIR}/Source ${RapidJSON_INCLUDE_DIRS} ${RAPIDJSON_INCLUDE_DIRS})
# The version lives in the project() line only; the code reads it from here.
target_compile_definitions(vantorel_engine PUBLIC RAPIDJSON_HAS_STDSTRING=1 VANTOREL_VERSION="${PROJECT_VERSION}")
target_link_libraries(vantorel_engine
  PUBLIC juce_modules cppzmq PkgConfig::FLUIDSYNTH PkgConfig::JACK Threads::Threads)
