/*
 * Applies the start-at-login operations to the running program, looking up this user's autostart
 * place anew on each call.
 */
#include "ui/dialogs/auto_start_switch.h"

#include <filesystem>
#include <system_error>

#include "config/auto_start.h"
#include "platform/program_folder.h"
#include "ui/desktop/gbk_text.h"
#include "ui/desktop/message_box.h"
#include "ui/dialogs/settings_dialog.h"

bool IsAutoStartEnabledForProgram() {
    return IsAutoStartEnabled(AutoStartPlaceOfThisUser());
}

void EnableAutoStartForProgram(const std::vector<std::string>& arguments) {
    std::error_code error;
    // The error_code overload does not throw; if the working folder cannot be read, an empty
    // folder is passed on.
    const std::filesystem::path folder = std::filesystem::current_path(error);
    // A failure says nothing here: the dialog shows the state it reads back.
    EnableAutoStart(AutoStartPlaceOfThisUser(),
                    {ProgramFilePath(), arguments, error ? std::string() : folder.string()});
}

void DisableAutoStartForProgram(QWidget* parent) {
    if (!DisableAutoStart(AutoStartPlaceOfThisUser())) {
        // The text is marked for translation in the SettingsDialog context, so it is looked up
        // there.
        ShowMessage(parent, SettingsDialog::tr(kAutoStartDisableFailedText));
    }
}
