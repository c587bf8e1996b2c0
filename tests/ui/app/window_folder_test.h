// The base of the window tests: each runs in a fresh working folder of its own (the
// configuration file lands there) with the relay at an address where nobody listens, and the
// folder it came from is the working folder again afterwards.
#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QString>
#include <cstdlib>

#include "support/environment.h"
#include "support/temp_folder.h"

class WindowFolderTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(folder.Path().empty());
        previousFolder = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(folder.Path().string())));
        environment.Set("OSTAVEL_RELAY_HOST", "127.0.0.1");
        environment.Set("OSTAVEL_RELAY_PORT", "1");
    }
    void TearDown() override { QDir::setCurrent(previousFolder); }

    TempFolder folder;
    QString previousFolder;
    ScopedEnvironment environment;
};
