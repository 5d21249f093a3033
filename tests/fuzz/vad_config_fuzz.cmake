veritalk_fuzz(vad_config_fuzz LIBS quor_vad)
# Seed with a model: written when the target is built (model files are never committed).
add_custom_command(TARGET vad_config_fuzz POST_BUILD
  COMMAND ${VERITALK_PYTHON} ${VERITALK_ROOT}/tools/vad/vad_models.py fuzz-seed
          ${VERITALK_BINARY_ROOT}/corpus/vad_config_fuzz/energy.bin
  VERBATIM)
