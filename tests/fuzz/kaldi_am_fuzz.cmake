veritalk_fuzz(kaldi_am_fuzz LIBS quor_am)
