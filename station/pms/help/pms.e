Your details:
  EN name  the name the mailbox greets you with
  EH bbs   your home mailbox, where your mail is forwarded
  X        expert mode: short prompt, no statistics at logon
  P        pause long listings every page
