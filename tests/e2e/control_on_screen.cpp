/*
 * Converts a control's template rectangle to pixels with the template's own font, then offsets its
 * centre by the window's corner.
 */
#include "control_on_screen.h"

#include <gtest/gtest.h>

#include "ui/templates/dialog_builder.h"

ScreenPoint ControlMiddle(ScreenPoint window, const DialogTemplate& dialogTemplate, int id) {
    const ControlTemplate* control = FindControl(dialogTemplate, id);
    EXPECT_NE(control, nullptr) << id;
    // EXPECT_NE records the failure without stopping, so null needs this return.
    if (control == nullptr) {
        return window;
    }
    const DialogBaseUnits base =
        BaseUnitsForFont(dialogTemplate.fontFace, dialogTemplate.fontPointSize);
    const QRect rect = DialogRectToPixels(control->rect, base, 1.0);
    return {window.x + rect.center().x(), window.y + rect.center().y()};
}
