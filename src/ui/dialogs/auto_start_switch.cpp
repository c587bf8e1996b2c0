#include "ui/dialogs/auto_start_switch.h"

#include "config/auto_start.h"
#include "platform/program_folder.h"
#include "ui/desktop/gbk_text.h"
#include "ui/desktop/message_box.h"
#include "ui/dialogs/settings_dialog.h"

bool IsAutoStartEnabledForProgram() {
    return IsAutoStartEnabled(AutoStartPlaceOfThisUser());
}

void EnableAutoStartForProgram() {
    // A failure says nothing here: the dialog shows the state it reads back.
    EnableAutoStart(AutoStartPlaceOfThisUser(), ProgramFilePath());
}

void DisableAutoStartForProgram(QWidget* parent) {
    if (!DisableAutoStart(AutoStartPlaceOfThisUser())) {
        ShowMessage(parent, SettingsDialog::tr(kAutoStartDisableFailedText));
    }
}
