// The YAPP engine's run: states, waits and the status window.
#include "yapp/yapp.h"

namespace korvax::yapp {}  // namespace korvax::yapp
