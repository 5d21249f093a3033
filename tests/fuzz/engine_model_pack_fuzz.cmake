veritalk_fuzz(engine_model_pack_fuzz LIBS engine_core_util)
# Seeds: the test packs (empty and repeated member names among them), written when the target
# is built (no binary seed is committed for them).
add_custom_command(TARGET engine_model_pack_fuzz POST_BUILD
  COMMAND ${VERITALK_PYTHON} ${VERITALK_ROOT}/tests/common/engine_core/gen/make_pack.py
          ${VERITALK_BINARY_ROOT}/corpus/engine_model_pack_fuzz
  VERBATIM)
