#pragma once

#include <QByteArray>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kestrovalen::test {

// Gives each test its own application-data folder, so that the one account
// file of the user does not collide between tests running side by side.
class PrivateDataHome : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_previous = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_home.path()));
    }
    void TearDown() override { qputenv("XDG_DATA_HOME", m_previous); }

    QTemporaryDir m_home;

private:
    QByteArray m_previous;
};

} // namespace kestrovalen::test
