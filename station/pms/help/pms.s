Sending messages:
  S call            a message to call (SP: private, SB: bulletin)
  S call @ bbs      to call at his home mailbox
  SR                reply to the message you read last
The mailbox asks for a subject, then the text: end it with /EX
alone on a line, or with Ctrl-Z.
