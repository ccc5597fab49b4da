# Benchmark executables: they print figures and are not tests.
#   build/bench-grouping   duplicate grouping of 10,000 to 100,000 synthetic fingerprints
#                          and one fingerprint extraction of a 5-minute signal
#   build/bench-decode     analysis-signal decode of a 5-minute FLAC and MP3 against FFmpeg
#                          decoding them alone; 8000 Hz decode, waveform analysis and its JSON

add_executable(bench-grouping ${CMAKE_SOURCE_DIR}/bench/bench_grouping.cpp)
target_link_libraries(bench-grouping PRIVATE kl_api)
set_target_properties(bench-grouping PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

add_executable(bench-decode ${CMAKE_SOURCE_DIR}/bench/bench_decode.cpp)
target_link_libraries(bench-decode PRIVATE kl_api)
set_target_properties(bench-decode PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

#   build/bench-scan [FOLDER]  cold deep scan, warm rescan and FFmpeg decoding alone, for each
#                          storage profile; without a folder it generates one
add_executable(bench-scan ${CMAKE_SOURCE_DIR}/bench/bench_scan.cpp)
target_link_libraries(bench-scan PRIVATE kl_api)
set_target_properties(bench-scan PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

#   build/bench-vault [LIBRARY [OTHER_VOLUME [FILE_KIB]]]  quarantine and restore of 1,000 files
#                          with the vault on the same volume and on another (/dev/shm by default)
add_executable(bench-vault ${CMAKE_SOURCE_DIR}/bench/bench_vault.cpp)
target_link_libraries(bench-vault PRIVATE kl_api)
set_target_properties(bench-vault PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

#   build/bench-player     play latency per format and for 60-minute files, replacing a playing
#                          file, and the output's steadiness while a deep scan runs on every core
add_executable(bench-player ${CMAKE_SOURCE_DIR}/bench/bench_player.cpp)
target_link_libraries(bench-player PRIVATE kl_api)
set_target_properties(bench-player PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# Every benchmark answers --help with its usage and runs nothing.
set(KL_BENCHMARKS bench-grouping bench-decode bench-scan bench-vault bench-player)
set(KL_BENCHMARK_FILES "")
foreach(bench IN LISTS KL_BENCHMARKS)
  list(APPEND KL_BENCHMARK_FILES $<TARGET_FILE:${bench}>)
endforeach()
add_test(NAME bench_help
  COMMAND ${CMAKE_COMMAND} "-DBENCHES=${KL_BENCHMARK_FILES}" -P ${CMAKE_SOURCE_DIR}/cmake/check_bench_help.cmake)
