Files:
  W [area]          list the file areas, or the files of one
  D area file       download a file as text (DY: with YAPP)
  U area file       upload a file as text (UY: with YAPP)
