veritalk_fuzz(lex_lexicon_fuzz LIBS quor_lex)
