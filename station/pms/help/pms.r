Reading messages:
  R n      read message n (several numbers may follow)
  RM       read every unread message to you
  V n      read message n with its routing lines
