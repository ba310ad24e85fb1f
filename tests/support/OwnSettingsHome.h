#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtGlobal>

namespace kestrovalen::test {

// Gives this test program a settings folder of its own for its run. Test
// programs run side by side and would otherwise share one settings file,
// where one program's change can be lost to another's write at the same
// moment. Made before the application object, gone after it.
class OwnSettingsHome {
public:
    OwnSettingsHome()
        : m_dir((qEnvironmentVariableIsEmpty("XDG_CONFIG_HOME") ? QDir::tempPath()
                                                                : qEnvironmentVariable("XDG_CONFIG_HOME"))
              + QStringLiteral("/kestrovalen-test-XXXXXX"))
    {
        if (m_dir.isValid())
            qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir.path()));
    }

private:
    QTemporaryDir m_dir;
};

} // namespace kestrovalen::test
