veritalk_fuzz(kaldi_tree_fuzz LIBS quor_kaldi)
