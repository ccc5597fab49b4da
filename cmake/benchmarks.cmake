# Benchmark executables: they print figures and are not tests.
#   build/bench-grouping   duplicate grouping of 10,000 to 100,000 synthetic fingerprints
#                          and one fingerprint extraction of a 5-minute signal
#   build/bench-decode     analysis-signal decode of a 5-minute FLAC and MP3 against FFmpeg
#                          decoding them alone; 8000 Hz decode, waveform analysis and its JSON
#   build/bench-scan [--quick-only] [FOLDER]  cold deep scan, warm rescan and FFmpeg decoding
#                          alone, then quick scans alone (exact pass, member details, whole),
#                          for each storage profile; without a folder it generates its own
#   build/bench-vault [LIBRARY [OTHER_VOLUME [FILE_KIB]]]  quarantine and restore of 1,000 files
#                          with the vault on the same volume and on another (/dev/shm by default)
#   build/bench-player     play latency per format and for 60-minute files, replacing a playing
#                          file, and the output's steadiness while a deep scan runs on every core
set(KL_BENCHMARKS grouping decode scan vault player)

set(KL_BENCHMARK_FILES "")
foreach(name IN LISTS KL_BENCHMARKS)
  add_executable(bench-${name} ${CMAKE_SOURCE_DIR}/bench/bench_${name}.cpp)
  target_link_libraries(bench-${name} PRIVATE kl_api)
  set_target_properties(bench-${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  list(APPEND KL_BENCHMARK_FILES $<TARGET_FILE:bench-${name}>)
endforeach()
# Every benchmark answers --help with its usage and runs nothing.
add_test(NAME bench_help
  COMMAND ${CMAKE_COMMAND} "-DBENCHES=${KL_BENCHMARK_FILES}" -P ${CMAKE_SOURCE_DIR}/cmake/check_bench_help.cmake)
