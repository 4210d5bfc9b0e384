Killing messages:
  K n      kill message n
  KM       kill every message to you that you have read
