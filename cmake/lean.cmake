# How the agent's own code is compiled for size (OVEK_LEAN, on by default;
# off under the sanitizers, the fuzzer and in Debug builds).
# Included after every subsystem folder, so that it sees their targets.
if(NOT OVEK_LEAN OR OVEK_SANITIZE OR OVEK_FUZZ OR CMAKE_BUILD_TYPE STREQUAL "Debug")
  return()
endif()

# Most of the agent is cold code (command handlers, the simulated device,
# start-up) that runs a few times a day: it is optimised for size. The loop,
# the framing, the record layer and file transfers carry every frame and keep
# the build type's speed.
foreach(t ovek_platform ovek_accounts ovek_devconf ovek_programs ovek_fwformat ovek_firmware
          ovek_agent ovekagent)
  if(TARGET ${t})
    target_compile_options(${t} PRIVATE -Os)
  endif()
endforeach()

# No agent code throws: errors are return values, and the only exception that
# can reach it, std::bad_alloc, ends the process uncaught with or without
# exception tables. So the agent's code carries neither landing pads nor
# unwind tables. The libraries ovekctl and ovekweb share (platform, the image
# format, the record layer) call back into nothing that throws, so an
# exception of theirs never passes through these functions either. The image
# check alone catches std::bad_alloc (an image with more entries than memory)
# and keeps its exceptions.
foreach(t ovek_platform ovek_core ovek_protocol ovek_record ovek_channel ovek_crypto_lazy ovek_accounts
          ovek_devconf ovek_files ovek_programs ovek_fwformat ovek_firmware ovek_agent ovekagent)
  if(TARGET ${t})
    target_compile_options(${t} PRIVATE -fno-exceptions -fno-asynchronous-unwind-tables -fno-unwind-tables)
  endif()
endforeach()
set_source_files_properties(firmware/fw_image.cpp TARGET_DIRECTORY ovek_fwformat
                            PROPERTIES COMPILE_OPTIONS -fexceptions)
# The link-time compilation takes the flag from the link line.
if(TARGET ovekagent AND OVEK_LTO)
  target_link_options(ovekagent PRIVATE -fno-asynchronous-unwind-tables)
endif()
