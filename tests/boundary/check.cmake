# Builds the boundary's probes in BUILD: the plug-in's include path reaches
# the interface and the plug-in's own headers, and neither the host's nor
# the protocol's.
function(probe target expect)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD} --target ${target}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(expect STREQUAL "builds" AND NOT status EQUAL 0)
    message(FATAL_ERROR "${target} should build:\n${out}")
  elseif(NOT expect STREQUAL "builds")
    if(status EQUAL 0)
      message(FATAL_ERROR "${target} built: the plug-in's include path reaches ${expect}")
    elseif(NOT out MATCHES "${expect}: No such file or directory")
      message(FATAL_ERROR "${target} failed for another reason than ${expect}:\n${out}")
    endif()
  endif()
endfunction()

probe(boundary_plugin_sees_interface builds)
probe(boundary_plugin_sees_host host/image/image.h)
probe(boundary_plugin_sees_protocol protocol/wire.h)
