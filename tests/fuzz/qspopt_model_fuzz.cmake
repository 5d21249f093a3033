veritalk_fuzz(qspopt_model_fuzz LIBS frontend_dsp)
# Seeds: the generator's small models of every layer kind, written into the corpus folder when
# the target is built (model files are never committed).
add_custom_command(TARGET qspopt_model_fuzz POST_BUILD
  COMMAND ${VERITALK_PYTHON} ${VERITALK_ROOT}/frontend_dsp/tools/qspopt.py seeds
          ${VERITALK_BINARY_ROOT}/corpus/qspopt_model_fuzz
  VERBATIM)
