# What the tests, the fuzz targets and the benchmarks share: the in-memory
# system, the helpers that spell ABK files and the check that the inspector
# reads the converter's output back as sound. It needs no GoogleTest, so
# the fuzz and bench builds have it with the tests off; nothing builds it
# unless a target links it.
add_library(zorvane_testing STATIC EXCLUDE_FROM_ALL
  ${CMAKE_CURRENT_LIST_DIR}/abk_builder.cc
  ${CMAKE_CURRENT_LIST_DIR}/memory_os.cc
  ${CMAKE_CURRENT_LIST_DIR}/round_trip.cc
)
target_include_directories(zorvane_testing PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(zorvane_testing PUBLIC zorvane_core)
