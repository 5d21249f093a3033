veritalk_fuzz(cc_scp_fuzz LIBS quor_kwsr)
