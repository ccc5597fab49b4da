# Runs each benchmark given in BENCHES (a ;-list of executables) with --help: each must end
# with status 0 and print its usage line, without running anything.
foreach(bench IN LISTS BENCHES)
  get_filename_component(name ${bench} NAME)
  execute_process(COMMAND ${bench} --help RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 20)
  if(NOT status EQUAL 0)
    message(SEND_ERROR "${name} --help ended with ${status}: ${err}")
  elseif(NOT out MATCHES "^usage: ${name}")
    message(SEND_ERROR "${name} --help printed no usage line: ${out}")
  endif()
endforeach()
