veritalk_fuzz(vad_init_fuzz LIBS quor_vad)
# The option text and energy model of the detector's tools, in this target's layout (folder 1).
add_custom_command(TARGET vad_init_fuzz POST_BUILD
  COMMAND ${VERITALK_PYTHON} ${VERITALK_ROOT}/tools/vad/vad_models.py fuzz-seed
          ${VERITALK_BINARY_ROOT}/corpus/vad_init_fuzz/energy.bin
  VERBATIM)
