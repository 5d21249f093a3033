veritalk_fuzz(kaldi_io_fuzz LIBS quor_kaldi)
