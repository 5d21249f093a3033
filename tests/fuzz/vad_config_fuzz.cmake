veritalk_fuzz(vad_config_fuzz LIBS quor_vad)
# Seeds with a model and in the settings form: written when the target is built (model files
# and binary seeds are never committed).
add_custom_command(TARGET vad_config_fuzz POST_BUILD
  COMMAND ${VERITALK_PYTHON} ${VERITALK_ROOT}/tools/vad/vad_models.py fuzz-seed
          ${VERITALK_BINARY_ROOT}/corpus/vad_config_fuzz/energy.bin
  COMMAND ${VERITALK_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/binary_seeds.py vad-json
          ${VERITALK_BINARY_ROOT}/corpus/vad_config_fuzz/json.bin
  VERBATIM)
