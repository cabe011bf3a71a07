#pragma once

#include <QByteArray>
#include <QString>

namespace veltrano::test
{

// A pseudo-terminal pair standing in for a serial line: the program under
// test opens the slave by its path, the test writes into the master.
class Pty
{
public:
    Pty();
    ~Pty();
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;

    bool isValid() const { return m_master >= 0; }
    QString slavePath() const { return m_slavePath; }

    void send(const QByteArray &bytes) const;
    // The device goes away, as an unplugged adapter does.
    void hangUp();

private:
    int m_master = -1;
    int m_slave = -1;
    QString m_slavePath;
};

} // namespace veltrano::test
