// The lowest layer reaching up: the layer check must refuse this tree.
#include "ui/app/main_window.h"
