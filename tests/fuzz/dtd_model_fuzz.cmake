veritalk_fuzz(dtd_model_fuzz LIBS frontend_dsp)
