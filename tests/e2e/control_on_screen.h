// Where a person clicks a control of a dialog template on the test's X server.
#pragma once

#include "support/x_desktop.h"
#include "ui/templates/dialog_templates.h"

// The middle of the rectangle the template gives the control, at the scale of a 96 DPI
// screen, from the window's top left corner; a failed expectation when there is no such
// control.
ScreenPoint ControlMiddle(ScreenPoint window, const DialogTemplate& dialogTemplate, int id);
