veritalk_fuzz(fe_config_fuzz LIBS quor_fe)
