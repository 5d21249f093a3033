veritalk_fuzz(fe_feature_ark_fuzz LIBS quor_fe)
