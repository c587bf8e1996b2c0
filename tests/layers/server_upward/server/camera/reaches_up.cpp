// The camera port takes its settings from the program's options: an include up to app/.
#include "app/relay_options.h"
