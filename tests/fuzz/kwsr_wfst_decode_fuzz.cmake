# Needs the keyword test kit, which the test build writes.
get_property(_kws_kit GLOBAL PROPERTY VERITALK_KWS_KIT_DIR)
if(_kws_kit)
  veritalk_fuzz(kwsr_wfst_decode_fuzz LIBS quor_kwsr quor_am)
  add_dependencies(kwsr_wfst_decode_fuzz kws_kit)
  target_compile_definitions(kwsr_wfst_decode_fuzz PRIVATE KWS_KIT_DIR="${_kws_kit}")
endif()
